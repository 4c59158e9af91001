#pragma once
// "Detector1D_Wren": the presence detector of the multi-channel chain. Per frame, on channel 0 of
// a baseband frame ([channels, 2, bins], I row then Q row), the nearest bin in 1 .. bins - 2 that
// is a local power peak (>= both neighbours) at or above noise floor x SNR threshold, its range not
// negative; the per-frame yes/no goes through an M-of-N rule whose M and N depend on the current
// presence state. While presence holds, every processed frame publishes the presence-state toggle
// ("PresenceState" / PresenceStateToggle = true) before its output is written.
// Needs its parents' frames: Detector1D_Wren.
//
//   key                       type     unit  default  range
//   SupportedModePresetIndex  Int32    -     1        frames are processed only in this mode preset
//   RangeOffset               Float    m     0.0      range of bin 0
//   BinLength                 Float    m     0.0      range step per bin
//   RangeDecimation           Int32    -     1        kept, no effect
//   ThrRangeVec               Float[]  m     empty    >= 2 ascending points (needed to process)
//   ThrSNR_dB                 Float[]  dB    empty    at least one value per ThrRangeVec point
//   MaxAbsNoiseFloorVal       Float    -     0.0      replaced at initialisation; later only profile row 3
//   MaxAbsNoiseFloorVal_dB    Float    dB    0.0      noise floor of every bin, 10^(value / 10)
//   M                         Int32[]  -     0 0 0 0  <= 4 values >= 0: agreeing decisions to leave state s
//   N                         Int32[]  -     0 0 0 0  <= 4 values >= 0: recent decisions examined in state s
// and from any set given (input frames' state changes included):
//   section "ModeChange":  ModePresetIndex (Int32), the current mode preset
//
// Output: SIGNAL_SEMANTIC_APP_OUTPUT with ARRAY_SEMANTIC_DETECTION_1D Float [1, 6] (detected,
// bin, range, 0, power, noise floor; a miss clears only the flag), ARRAY_SEMANTIC_APP_STATE
// Int32 [1, 5] (state, bin, 100, truncated SNR, 0), ARRAY_SEMANTIC_DETECTION_PROFILE Float
// [4, bins] (range, threshold factor, noise floor, MaxAbsNoiseFloorVal) and
// ARRAY_SEMANTIC_POWER_PER_BIN Float [1, bins]; sequence number, timestamp and state changes of
// the input. The per-bin tables and the bin count are fixed by the first processed frame; a frame
// with another bin count is refused.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Core/Corvane.hpp"
#include "Nodes/RadarSupport/PresenceCommon.hpp"
#include "Nodes/RadarSupport/WrenBBFrameHelper.hpp"

namespace Quillon::Corvane {

class Detector1D_Wren : public FlowNode {
 public:
  static constexpr size_t StateCount = 4;
  static constexpr size_t HistoryLength = 16;

  explicit Detector1D_Wren(uint32_t nodeId) : FlowNode(nodeId), helper_(nodeId) {}
  ~Detector1D_Wren() override = default;

  void BuildUp() override;
  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;

  struct Settings {
    uint32_t SupportedModePresetIndex = 1;
    float RangeOffset = 0.0f;
    float BinLength = 0.0f;
    int32_t RangeDecimation = 1;
    std::vector<float> ThrRangeVec;
    std::vector<float> ThrSNR_dB;
    float MaxAbsNoiseFloorVal = 0.0f;
    float MaxAbsNoiseFloorVal_dB = 0.0f;
    std::array<uint32_t, StateCount> M{};
    std::array<uint32_t, StateCount> N{};
  };
  struct Detection {
    bool detected = false;
    int32_t bin = 0;
    float range = 0.0f;
    int32_t reserved = 0;
    float power = 0.0f;
    float noise = 0.0f;
  };

  const Settings& GetSettings() const { return settings_; }
  uint32_t CurrentModePreset() const { return currentModePreset_; }
  uint8_t PresenceState() const { return presenceState_; }
  const Detection& LastDetection() const { return detection_; }
  bool Initialised() const { return initialised_; }
  uint32_t Bins() const { return bins_; }

 private:
  void ApplyParameters(std::span<const uint8_t> parameterSet, std::span<const SectionRef> sections);
  // What is wrong with the threshold tables; empty when they can be interpolated.
  std::string ThresholdTableFault() const;
  void Initialise(uint64_t bins);

  WrenBBFrameHelper helper_;
  Settings settings_;
  uint32_t currentModePreset_ = 0;
  bool initialised_ = false;
  uint32_t bins_ = 0;
  std::vector<float> range_;
  std::vector<float> thresholdFactor_;
  std::vector<float> noise_;
  std::vector<float> power_;
  Detection detection_;
  MofNHistory<HistoryLength> history_;
  uint8_t presenceState_ = 0;
  std::array<int32_t, 5> stateRecord_{};
  std::array<float, 6> detectionOut_{};
  std::vector<float> profile_;
};

}  // namespace Quillon::Corvane
