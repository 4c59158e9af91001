#pragma once
// What "presence3" sends besides its frame: the "RangeFreezeIntervals" sets for the noise maps, the
// "TrackSort" set for the tracker, and the bound that keeps the freeze intervals within what a
// noise map accepts.
#include <flatbuffers/flatbuffers.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "Nodes/RadarFormats/RadarSemantics.hpp"

namespace Quillon::Corvane::Presence3Sets {

constexpr uint32_t FreezeSetSemantic = RadarSemantics::kSetSemantic;  // Fnv1a32("semantic")
constexpr uint32_t FreezeIntervalsKey = 0xE30B0535u;      // Fnv1a32("RangeFreezeIntervals")
constexpr uint32_t TrackSortSection = 0x151FCD28u;        // Fnv1a32("TrackSort")
constexpr uint32_t TrackSortIdsKey = 0xD9322A32u;         // Fnv1a32("IDVec")
constexpr uint32_t TrackSortPrioritiesKey = 0x0423D7A1u;  // Fnv1a32("PriorityVec")
// A noise map keeps at most this many intervals (two values each) and refuses more.
constexpr size_t MaxPublishedIntervals = 10;

// Keeps `values` (start, stop pairs in build order) within `maxIntervals` pairs. Up to that many
// are left exactly as they are. Beyond it, intervals that overlap (or touch) are merged into one
// (lower start, higher stop) at the place of the earliest, and of what remains the first
// `maxIntervals` in build order are kept. An odd trailing value is dropped. Returns the number of
// intervals before bounding.
size_t BoundFreezeIntervals(std::vector<float>& values, size_t maxIntervals = MaxPublishedIntervals);

// A size-prefixed ParameterSet of semantic 0x20F63721 with the section `sectionId` holding
// "RangeFreezeIntervals" as Float [1, n]. The builder is cleared first.
std::span<const uint8_t> BuildFreezeIntervalsSet(flatbuffers::FlatBufferBuilder& builder, uint32_t sectionId,
                                                 std::span<const float> values);

// A size-prefixed ParameterSet of semantic 0 with the section "TrackSort" holding "IDVec" UInt32
// [1, n] and "PriorityVec" Float [1, n]. The builder is cleared first.
std::span<const uint8_t> BuildTrackSortSet(flatbuffers::FlatBufferBuilder& builder, std::span<const uint32_t> ids,
                                           std::span<const float> priorities);

}  // namespace Quillon::Corvane::Presence3Sets
