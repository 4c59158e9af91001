#pragma once
// "phaseNoiseCorrectionInplaceWren": phase-noise correction of multi-channel baseband frames in the
// parent's frame, one corrector per (Tx index, receive channel) (index Tx x 2 + channel), with the
// optional tracking against a reference frame stored per corrector. See PhaseNoiseCorrector.hpp.
// Needs its parents' frames: phaseNoiseCorrectionInplaceWren.
//
//   key                                  type   unit    default  valid
//   EnablePhaseCorr                      Bool   -       true
//   EnableAmpCorr                        Bool   -       false
//   ReferenceRangeBinPhaseCorrection     Int32  bin     0        >= 0
//   FrameCtrStoreReferenceFrame          Int32  frame   0        reference of Tx index 0 (Tx 1: this + 1);
//                                                                 frames numbered below it pass unchanged
//   EnablePhaseCorrIIR                   Bool   -       false    tracking against the reference frame
//   ReferenceRangeBinIIRPhaseCorrection  Int32  bin     0        its current phase starts the tracking
//   StartBinIIRPhaseCorrection           Int32  bin     0        first bin the tracking may start at
//   PhaseCorrIIRWeight                   Float  -       0.0      weight of the previous phase estimate
//   PhaseCorrFastIIRWeight               Float  -       0.0      weight of the previous bin along range
//   channel_count                        Int32  -       0        Tx channels (sets of correctors), > 0
//
// Input: SIGNAL_SEMANTIC_RADAR_WREN with ARRAY_SEMANTIC_BBIQ_FLOAT32 Float [2, 2, NumberOfBins] (two
// receive channels, at most 300 bins) and the Tx and Rx masks, UInt32 [1] each, on every frame.
// Frames before the first one carrying range information return Break untouched. A Tx index with
// no stored reference frame is corrected but not tracked.
#include <cstdint>
#include <span>
#include <vector>

#include "Core/Corvane.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Core/RangeInfoWait.hpp"
#include "Nodes/PhaseNoiseCorrection/PhaseNoiseCorrector.hpp"

namespace Quillon::Corvane {

class PhaseNoiseCorrectionInplaceWren : public FlowNode {
 public:
  explicit PhaseNoiseCorrectionInplaceWren(uint32_t nodeId) : FlowNode(nodeId) {}
  ~PhaseNoiseCorrectionInplaceWren() override = default;

  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;

  const std::vector<PhaseNoiseCorrector>& Correctors() const { return correctors_; }
  const PhaseNoiseIirSettings& IirSettings() const { return iir_; }

 private:
  void Initialise();

  RangeInfo rangeInfo_;
  RangeInfoWait rangeWait_;  // says once that no frame brought the range information yet
  std::vector<PhaseNoiseCorrector> correctors_;
  bool initialised_ = false;
  bool EnablePhaseCorr = true;
  bool EnableAmpCorr = false;
  int32_t ReferenceRangeBinPhaseCorrection = 0;
  int32_t FrameCtrStoreReferenceFrame = 0;
  bool EnablePhaseCorrIIR = false;
  int32_t ReferenceRangeBinIIRPhaseCorrection = 0;
  int32_t StartBinIIRPhaseCorrection = 0;
  float PhaseCorrIIRWeight = 0.0f;
  float PhaseCorrFastIIRWeight = 0.0f;
  int32_t channel_count = 0;
  PhaseNoiseIirSettings iir_;
};

}  // namespace Quillon::Corvane
