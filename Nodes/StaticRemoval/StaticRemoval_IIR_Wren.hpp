#pragma once
// "staticRemoval_IIR_Wren": IIR static removal for multi-channel baseband frames into a new frame,
// one block of running means per transmitter. The frames are expected to cycle Tx1, Tx2, ... with
// both receivers; a frame out of that order is logged (Warning) and filtered all the same.
// Needs its parents' frames: staticRemoval_IIR_Wren.
//
//   key                      type   unit  default  valid
//   DCEstimationSmoothCoeff  Float  -     0.0      0 .. 1; used as it stands on each frame (no ramp)
//   channel_count            Int32  -     0        >= 1, Tx channels that alternate
//   EnableDCOutput           Bool   -     false    output the running mean (the static part)
//
// Input: SIGNAL_SEMANTIC_RADAR_WREN with BBIQ Float [channels, 2, bins] and the Tx/Rx masks;
// channels and bins are fixed by the first frame. Output: the same signal with the masks copied
// and the filtered BBIQ; sequence number, time stamp and state changes of the input.
#include <cstdint>
#include <span>
#include <vector>

#include "Core/Corvane.hpp"
#include "Nodes/RadarSupport/WrenBBFrameHelper.hpp"
#include "Nodes/StaticRemoval/IirStaticRemoval.hpp"

namespace Quillon::Corvane {

class StaticRemoval_IIR_Wren : public FlowNode {
 public:
  explicit StaticRemoval_IIR_Wren(uint32_t nodeId) : FlowNode(nodeId), helper_(nodeId) {}
  ~StaticRemoval_IIR_Wren() override = default;

  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;

  std::span<const float> Means() const { return means_; }

 private:
  std::vector<float> means_;
  bool initialised_ = false;
  WrenBBFrameHelper helper_;
  float DCEstimationSmoothCoeff = 0.0f;
  int32_t channel_count = 0;
  bool EnableDCOutput = false;
  size_t initChannels_ = 0;
  size_t initBins_ = 0;
};

}  // namespace Quillon::Corvane
