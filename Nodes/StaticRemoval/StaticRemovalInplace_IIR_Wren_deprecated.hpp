#pragma once
// "staticRemovalInplace_IIR_Wren": the in-place IIR static removal for multi-channel baseband
// frames of the older kind, with one block of running means per transmitter taken from the
// frame's Tx mask (Tx1 block 0, Tx2 block 1). Kept for old flows; new flows use
// "staticRemovalInplace_IIR_Wren_ulpp".
// Needs its parents' frames: staticRemovalInplace_IIR_Wren.
//
//   key                         type   unit    default  valid
//   DCEstimationSmoothCoeff     Float  -       0.0      0 .. 1; the coefficient after the ramp
//   SmoothCoeff_SteadyStateCtr  Int32  frames  0        N, frames of the start-up ramp
//   channel_count               Int32  -       0        Tx channels that alternate (blocks of means)
//
// Input: SIGNAL_SEMANTIC_RADAR_WREN with ARRAY_SEMANTIC_TX_MASK (UInt32, word 1 or 2) and
// ARRAY_SEMANTIC_BBIQ_FLOAT32 (Float [channels, 2, NumberOfBins]), changed in place.
#include <cstdint>

#include "Nodes/StaticRemoval/StaticRemovalInplace_IIR.hpp"

namespace Quillon::Corvane {

class StaticRemovalInplace_IIR_Wren_deprecated : public StaticRemovalInplace_IIR {
 public:
  explicit StaticRemovalInplace_IIR_Wren_deprecated(uint32_t nodeId)
      : StaticRemovalInplace_IIR(nodeId, "staticRemovalInplace_IIR_Wren") {}

  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;

 private:
  int32_t channel_count = 0;
  size_t initChannels_ = 0;  // channels of the frame that sized the means
};

}  // namespace Quillon::Corvane
