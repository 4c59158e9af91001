#pragma once
// "pnCorrInplace": the correction of "pnCorr" applied to the parent's own values (the flow gives
// the node the parent's slot; the flag itself is not checked).
// Needs its parents' frames: pnCorrInplace.
//
//   key                            type   unit    default   valid
//   EnablePhaseCorr                Bool   -       true
//   EnableAmpCorr                  Bool   -       false
//   ReferenceRangePhaseCorrection  Float  m       -10000.0  at or after the range offset
//
// Input as "pnCorr"; frames before the first one carrying range information return Break untouched.
#include <cstdint>
#include <span>

#include "Core/Corvane.hpp"
#include "Nodes/PhaseNoiseCorrection/PhaseNoiseTarn.hpp"

namespace Quillon::Corvane {

class PhaseNoiseCorrectionInplace : public FlowNode {
 public:
  explicit PhaseNoiseCorrectionInplace(uint32_t nodeId) : FlowNode(nodeId) {}
  ~PhaseNoiseCorrectionInplace() override = default;

  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;

  const PhaseNoise::TarnSettings& Settings() const { return settings_; }
  const PhaseNoise::TarnState& State() const { return state_; }

 private:
  PhaseNoise::TarnSettings settings_;
  PhaseNoise::TarnState state_;
};

}  // namespace Quillon::Corvane
