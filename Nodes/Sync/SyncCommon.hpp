#pragma once
// What the sync and wait nodes share: the sync time computed from a frame's timestamp with the
// synchronisation parameters (shared with the file source, Nodes/RadarFormats/SyncParameters.hpp), the
// sync-point parameter set the sync buffer publishes and the sync gate reads, and small helpers
// around records and values.
#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "Core/Corvane.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Nodes/RadarFormats/SyncParameters.hpp"

namespace Quillon::Serialization {
struct ParameterSection;
struct ParameterSet;
struct VariantArray;
}  // namespace Quillon::Serialization

namespace Quillon::Corvane {

class FrameRecord;

// (timestamp + offset) as a signed 64-bit number, divided by the denominator and multiplied by the
// nominator in double precision, truncated toward zero. Throws FlowProcessError when the result
// does not fit a signed 64-bit number (or the denominator is 0).
int64_t ComputeSyncTime(uint64_t timestamp, const SyncParameters& parameters);

// The sync-point parameter set: semantic = the sync buffer's node id, section 0xA0FBEA0C
// ("SyncPoint") with parameter 0xDFE4E404 ("Time") = UInt32 [low 32 bits, high 32 bits].
namespace SyncPointIds {
constexpr uint32_t Section = 0xA0FBEA0Cu;
constexpr uint32_t Time = 0xDFE4E404u;
}  // namespace SyncPointIds

// Builds the set into `builder` (cleared first) and returns the finished size-prefixed bytes,
// valid until the builder is used again.
std::span<const uint8_t> BuildSyncPointSet(flatbuffers::FlatBufferBuilder& builder, uint32_t semantic,
                                           uint64_t syncTime);

// The sync time of a sync-point set whose semantic is `bufferId`. Absent when the set has another
// semantic or no sync-point section or time; a time with fewer than two UInt32 values is ignored
// with a Warning.
std::optional<uint64_t> ReadSyncPointSet(const Serialization::ParameterSet* set, uint32_t bufferId);

// The first text of a String value; absent for null, no text, or another type (with the usual
// "Parameter type mismatch" Warning).
std::optional<std::string_view> GetFirstString(const Serialization::VariantArray* value);

// Copies the frame of record `from` unchanged into record `to` (nothing when both are the same
// record; a record without a frame leaves `to` without one; raw bytes stay raw bytes).
void ForwardFrame(std::span<FrameRecord> records, uint32_t from, uint32_t to);

}  // namespace Quillon::Corvane
