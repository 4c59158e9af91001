#pragma once
// What the presence deciders share: the ring of per-frame flags behind their M-of-N rules, the
// presence event they publish when their decision changes, the semantic ids of their frames, and
// the saturating float-to-integer cut of their outputs.
#include <flatbuffers/flatbuffers.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "Core/FlowNodeHelper.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"

namespace Quillon::Corvane {

class FlowNode;

namespace PresenceSemantics {
using RadarSemantics::kArrayClusterPd1;
using RadarSemantics::kArrayNodeId;
using RadarSemantics::kSignalCluster;
constexpr uint32_t kSignalHumanPresence =
    RadarSemantics::kSignalAppOutput;  // SIGNAL_SEMANTIC_HUMAN_PRESENCE (app output)
constexpr uint32_t kArrayDetection2D = RadarSemantics::kArrayDetection2D;  // ARRAY_SEMANTIC_DETECTION_2D
constexpr uint32_t kArrayZonePositions = 0x2BFEBE3Cu;                      // ARRAY_SEMANTIC_ZONE_POSITIONS
constexpr uint32_t kArrayAppLogicState = RadarSemantics::kArrayAppState;   // ARRAY_SEMANTIC_APP_LOGIC_STATE (app state)
constexpr uint32_t kArrayPowerPerBin = RadarSemantics::kArrayPowerPerBin;  // ARRAY_SEMANTIC_POWER_PER_BIN
constexpr uint32_t kPresenceStateSection = 0xF06A2259u;                    // "PresenceState"
constexpr uint32_t kPresenceStateToggle = 0x0CBE12F9u;                     // "PresenceStateToggle"
constexpr uint32_t kTagFast = 0x029402AFu;                                 // frame tag of the fast map kind
constexpr uint32_t kTagSlow = 0x6D9542B8u;                                 // frame tag of the slow map kind
}  // namespace PresenceSemantics

// The K most recent per-frame flags. Starts empty; Fill makes it full of one value.
template <size_t K>
class MofNHistory {
  static_assert(K > 0);

 public:
  static constexpr size_t Capacity = K;

  void Push(uint8_t flag) {
    if (++count_ > K) {
      count_ = K;
      start_ = (start_ + 1) % K;
    }
    flags_[writeIndex_] = flag;
    writeIndex_ = (writeIndex_ + 1) % K;
  }

  void Fill(uint8_t flag) {
    for (size_t i = 0; i < K; ++i) Push(flag);
  }

  void Clear() { *this = MofNHistory(); }

  // How many of the n most recent entries equal `flag`; 0 when n is 0 or more than are held.
  uint32_t CountLast(uint64_t n, uint8_t flag) const {
    if (n == 0 || n > count_) return 0;
    uint32_t found = 0;
    const uint64_t first = count_ + start_ - n;
    for (uint64_t i = 0; i < n; ++i) found += flags_[(first + i) % K] == flag ? 1u : 0u;
    return found;
  }

  uint64_t Count() const { return count_; }

 private:
  std::array<uint8_t, K> flags_{};
  uint64_t start_ = 0;
  uint64_t writeIndex_ = 0;
  uint64_t count_ = 0;
};

// Truncation toward zero into Int, saturating at its limits; NaN gives 0.
template <class Int>
Int SaturatingTruncate(float value) {
  if (std::isnan(value)) return 0;
  if (value >= static_cast<float>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
  if (value <= static_cast<float>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
  return static_cast<Int>(value);
}

// Finishes, size-prefixed in `builder`, a ParameterSet of semantic 0 with one section `sectionId`
// holding one parameter `key`: a Bool array of shape [1] with `value`.
void BuildPresenceStateFrame(flatbuffers::FlatBufferBuilder& builder, uint32_t sectionId, uint32_t key, bool value);

// Publishes the presence event ("PresenceState" / "PresenceStateToggle" = true) with `node` as
// sender. It says only that the decision changed; receivers keep their own state.
void PublishPresenceState(FlowNode& node);

}  // namespace Quillon::Corvane
