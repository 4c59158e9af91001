#pragma once
// Helpers shared by node families: the range geometry that travels in a frame's state changes,
// and the range-Doppler kind tables (fast and slow map) with their lookups.
#include <flatbuffers/flatbuffers.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <utility>

#include "Common/CheckedAccess.hpp"

namespace Quillon::Serialization {
struct ParameterSet;
struct ParameterSection;
}  // namespace Quillon::Serialization

namespace Quillon::Corvane {

// --- range geometry -------------------------------------------------------------------------

struct RangeInfo {
  bool valid = false;  // the frame carried the range section; never stored
  uint32_t NumberOfBins = 0;
  float RangeOffset = 0.0f;
  float BinLength = 0.0f;
  int32_t DecimationFactor = 1;
};

namespace RangeInfoIds {
constexpr uint32_t Section = 0x5287C15Au;
constexpr uint32_t DecimationFactor = 0x3C0107C5u;
constexpr uint32_t NumberOfBins = 0x41424F0Bu;
constexpr uint32_t BinLength = 0x8A68A35Au;
constexpr uint32_t RangeOffset = 0xC861A815u;
}  // namespace RangeInfoIds

// Writes `info` as a nested size-prefixed ParameterSet into `frameBuilder` (aligned for its
// tables) and returns the byte vector to pass as CreateSignalFrame's state_changes.
flatbuffers::Offset<flatbuffers::Vector<uint8_t>> WriteRangeInfo(flatbuffers::FlatBufferBuilder& frameBuilder,
                                                                 const RangeInfo& info);

// Reads the range section of `set` (usually an input's state changes; may be null). Missing or
// mistyped fields keep their defaults; `valid` tells whether the section was there. More than
// 65535 bins, or an offset or bin length that is not finite, is refused with FlowProcessError.
RangeInfo ReadRangeInfo(const Serialization::ParameterSet* set);
// The refusal of ReadRangeInfo, for readers of the range section of their own.
void RefuseUnsoundRangeInfo(uint32_t numberOfBins, float rangeOffset, float binLength);

// Calls `read` for each of a node's sections that the size-prefixed set holds, in the node's
// order, so that a later section overrides an earlier one. A set too short to hold one does nothing.
struct SectionRef;
void ForEachNodeSection(std::span<const uint8_t> parameterSet, std::span<const SectionRef> sections,
                        const std::function<void(const Serialization::ParameterSection*)>& read);

// --- semantic ids the radar node families share ----------------------------------------------

namespace RadarSemantics {
constexpr uint32_t kSignalRadarTarn = 0x5AF51478u;     // single-channel radar frames
constexpr uint32_t kSignalFsb = 0xD4D5AD74u;           // slow-time frame of one range bin
constexpr uint32_t kSignalRangeDoppler = 0xC48F65B2u;  // range-Doppler rows and maps
constexpr uint32_t kSignalNoiseMap = 0x29D5606Du;      // noise-map rows and map
constexpr uint32_t kArrayBbiqFloat32 = 0x781AC48Bu;    // baseband I/Q, Float
constexpr uint32_t kArrayRangeBin = 0x760084CCu;       // Int32 range bin (and number of bins)
constexpr uint32_t kArrayRdPower = 0x28C9CB78u;        // Float [1, FFTSize] Doppler power row
constexpr uint32_t kArrayNodeId = 0x070C2575u;         // UInt32 [1] id of the producing node
constexpr uint32_t kArrayDopplerIndex = 0x91008961u;   // UInt32 [1, 4] Doppler bins of a noise-map row
constexpr uint32_t kSignalCluster = 0xBFC1474Du;       // cluster and detection lists
constexpr uint32_t kArrayClusterPd0 = 0x5FE47036u;     // Float [clusters, 10] of the slow map
constexpr uint32_t kArrayClusterPd1 = 0x60E471C9u;     // Float [clusters, 10] of the fast map
// Tracker frames; these ids are stored numbers, not hashes of the enumerator names.
constexpr uint32_t kSignalTracker = 0x2E86554Bu;          // Fnv1a32("tracker")
constexpr uint32_t kArrayDeadTrackIdVec = 0x0854A974u;    // UInt32 [1, n] ids of deleted tracks
constexpr uint32_t kArrayTimestampDouble = 0x53971349u;   // Double [1] tracker time, s
constexpr uint32_t kArrayBasicMatrixFloat = 0xB8CC6806u;  // Float [rows, 46] one row per track
}  // namespace RadarSemantics

// --- constant lookup tables -------------------------------------------------------------------

// A fixed map with ascending keys, usable at compile time. `at` throws std::out_of_range for a
// missing key; `find` returns end() instead.
template <class Key, class Value, size_t N>
class ConstantMap {
 public:
  using value_type = std::pair<Key, Value>;
  using const_iterator = const value_type*;

  constexpr explicit ConstantMap(std::array<value_type, N> entries) : entries_(entries) {
    for (size_t i = 1; i < N; ++i)
      if (!(entries_[i - 1].first < entries_[i].first)) throw std::logic_error("ConstantMap keys must ascend");
  }

  constexpr const_iterator begin() const { return entries_.data(); }
  constexpr const_iterator end() const { return entries_.data() + N; }
  constexpr size_t size() const { return N; }

  constexpr const_iterator find(const Key& key) const {
    const_iterator it =
        std::lower_bound(begin(), end(), key, [](const value_type& entry, const Key& k) { return entry.first < k; });
    return it != end() && it->first == key ? it : end();
  }
  constexpr bool contains(const Key& key) const { return find(key) != end(); }

  constexpr const Value& at(const Key& key) const {
    const_iterator it = find(key);
    if (it == end()) ThrowInvalidMapKey();
    return it->second;
  }

 private:
  std::array<value_type, N> entries_;
};

enum RangeDopplerKind : uint8_t {
  RD_FAST = 0,
  RD_SLOW = 1,
};

// Ids are Fnv1a32 of "rangedoppler.fast" and "rangedoppler.slow".
inline constexpr ConstantMap<uint32_t, RangeDopplerKind, 2> RangeDopplerKindById{{{
    {0x21F989B2u, RD_FAST},
    {0xE9F6F7E1u, RD_SLOW},
}}};

inline constexpr ConstantMap<RangeDopplerKind, const char*, 2> RangeDopplerKindNames{{{
    {RD_FAST, "RD_FAST"},
    {RD_SLOW, "RD_SLOW"},
}}};

// Per-kind slots are ordered slow first: index them through this table, not by the enumerator.
inline constexpr ConstantMap<RangeDopplerKind, int32_t, 2> RangeDopplerKindIndex{{{
    {RD_FAST, 1},
    {RD_SLOW, 0},
}}};

inline constexpr ConstantMap<RangeDopplerKind, const char*, 2> NoiseMapCtrlSectionNames{{{
    {RD_FAST, "NoiseMapCtrl.fast"},
    {RD_SLOW, "NoiseMapCtrl.slow"},
}}};

// The check the 2-D parameter helpers apply to their "__semantic_..." value: 0 is invalid
// silently; an id that names no range-Doppler kind is invalid and logged at level Error
// ("__semantic = <id> is invalid value"); any other id is valid.
bool IsValidRangeDopplerSemantic(uint32_t id);

}  // namespace Quillon::Corvane
