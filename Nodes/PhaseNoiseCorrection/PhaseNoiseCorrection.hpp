#pragma once
// "pnCorr": phase-noise correction of single-channel baseband frames into a new frame. Every frame
// is rotated (and optionally scaled) so that the reference range bin has phase 0 (and the amplitude
// it had on the first corrected frame). See PhaseNoiseCorrector.hpp.
// Needs its parents' frames: pnCorr.
//
//   Dotted keys of the section AmpPhaseCorrection:
//   key                                               type   unit  default   valid
//   AmpPhaseCorrection.EnablePhaseCorr                Bool   -     true
//   AmpPhaseCorrection.EnableAmpCorr                  Bool   -     false
//   AmpPhaseCorrection.ReferenceRangePhaseCorrection  Float  m     -10000.0  at or after the range offset
//
// Input: SIGNAL_SEMANTIC_RADAR_TARN / ARRAY_SEMANTIC_BBIQ_FLOAT32, Float [2, NumberOfBins], at most
// 300 bins. Output: the same signal and array, corrected; the range information rides on the first
// output frame only. Frames before the first one carrying range information return Break. The
// settings are taken when the range information arrives; later changes do not reach the corrector.
#include <cstdint>
#include <span>
#include <vector>

#include "Core/Corvane.hpp"
#include "Nodes/PhaseNoiseCorrection/PhaseNoiseTarn.hpp"
#include "Nodes/RadarSupport/RegisterParameterAdapter.hpp"

namespace Quillon::Corvane {

class PhaseNoiseCorrection : public FlowNode, public RegisterParameter::Adapter {
 public:
  explicit PhaseNoiseCorrection(uint32_t nodeId) : FlowNode(nodeId) {}
  ~PhaseNoiseCorrection() override = default;

  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;

  const PhaseNoise::TarnSettings& Settings() const { return settings_; }
  const PhaseNoise::TarnState& State() const { return state_; }

 private:
  PhaseNoise::TarnSettings settings_;
  PhaseNoise::TarnState state_;
  bool rangeInfoWritten_ = false;
  std::vector<float> output_;
};

}  // namespace Quillon::Corvane
