#pragma once
// "frameRateDecimator_Wren": the frame-rate decimation of "FrameRateDecimator" for multi-channel
// baseband frames, each transmitter's frames in a block of their own (expected order: Tx1, then
// Tx2, both with both receivers).
// Needs its parents' frames: frameRateDecimator_Wren.
//
//   key                           type   unit    default  valid
//   FPSDecimFactor                Int32  frames  0        >= NumFramesToDecimate
//   NumFramesToDecimate           Int32  frames  0        1 .. 265
//   WindowType                    Int32  -       0        0 rectangular, 2 Hann-box, 3 Gaussian
//   HannboxPercent                Float  %       0        0 .. 100
//   GausswinAlphaFactor           Float  -       0        Gaussian width factor
//   UseFrameCtrAtOutputRate       Bool   -       false    number outputs with the node's own counter
//   skipFirstNFramesPerTxChannel  Int32  frames  0        frames per transmitter dropped at the start
//
// Input: SIGNAL_SEMANTIC_RADAR_WREN with ARRAY_SEMANTIC_BBIQ_FLOAT32 [R, 2, NumberOfBins] and the
// Tx and Rx masks. The first frame must carry the range information (it sizes the blocks). Output:
// the same signal with the transmitter's block [R, 2, NumberOfBins] and the masks of the frame that
// completed it; the range information on the first output only. With UseFrameCtrAtOutputRate the
// first output is numbered with the set-up frame's sequence number.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "Core/Corvane.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Nodes/FrameDecimator/FrameRateWindow.hpp"
#include "Nodes/RadarSupport/WrenBBFrameHelper.hpp"

namespace Quillon::Corvane {

class FrameRateDecimator_Wren : public FlowNode {
 public:
  explicit FrameRateDecimator_Wren(uint32_t nodeId) : FlowNode(nodeId), helper_(nodeId) {}
  ~FrameRateDecimator_Wren() override = default;

  void BuildUp() override;
  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;

  std::span<const float> Window() const { return window_; }

 private:
  void SetUp(FrameRecord& input);

  FrameRateWindowSettings settings_;
  bool UseFrameCtrAtOutputRate = false;
  int32_t skipFirstNFramesPerTxChannel = 0;

  WrenBBFrameHelper helper_;
  std::vector<float> window_;
  std::vector<float> accumulator_;
  std::array<uint64_t, 2> frameCounter_{};
  uint64_t outputCounter_ = 0;
  uint64_t factor_ = 1;
  uint64_t txCount_ = 0;
  uint64_t channels_ = 0;
  uint32_t skipCount_ = 0;
  uint32_t skipped_ = 0;
  RangeInfo rangeInfo_;
  bool initialised_ = false;
  bool rangeInfoRead_ = false;
  bool rangeInfoSent_ = false;
};

}  // namespace Quillon::Corvane
