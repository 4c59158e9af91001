#pragma once
// "FrameRateDecimator": lowers the frame rate of single-channel baseband frames by a whole factor.
// Out of every block of FPSDecimFactor frames it writes one, the window-weighted sum of the block's
// first NumFramesToDecimate frames (see FrameRateWindow.hpp).
// Needs its parents' frames: FrameRateDecimator.
//
// Parameters through its FPSDecimHelper (section tagged `__semantic_fpsdecim`):
//   key                      type   unit    default  valid
//   FPSDecimFactor           Int32  frames  0        >= NumFramesToDecimate
//   NumFramesToDecimate      Int32  frames  0        1 .. 265
//   WindowType               Int32  -       0        0 rectangular, 2 Hann-box, 3 Gaussian
//   HannboxPercent           Float  %       0        0 .. 100
//   GausswinAlphaFactor      Float  -       0        Gaussian width factor
//   UseFrameCtrAtOutputRate  Bool   -       false    number outputs with the node's own counter
//
// Input: SIGNAL_SEMANTIC_RADAR_TARN / ARRAY_SEMANTIC_BBIQ_FLOAT32, Float [2, NumberOfBins]. Frames
// before the first one carrying range information return Break; so do the frames inside a block.
// The output (same signal and array) carries the timestamp of the frame that completes the block
// and the range information on the first output only. With UseFrameCtrAtOutputRate the first output
// is numbered (sequence number of the set-up frame) + 1.
#include <cstdint>
#include <span>
#include <vector>

#include "Core/Corvane.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Core/RangeInfoWait.hpp"
#include "Nodes/RadarSupport/Parameter2DHelperBase.hpp"
#include "Nodes/RadarSupport/RegisterParameterAdapter.hpp"

namespace Quillon::Corvane {

class FrameRateDecimator : public FlowNode, public RegisterParameter::Adapter {
 public:
  explicit FrameRateDecimator(uint32_t nodeId) : FlowNode(nodeId) {}
  ~FrameRateDecimator() override = default;

  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;

  std::span<const float> Window() const { return window_; }

 private:
  FPSDecimHelper helper_;
  std::vector<float> window_;
  std::vector<float> accumulator_;
  uint64_t factor_ = 1;  // FPSDecimFactor as set up; later changes would break the blocks
  uint64_t frameCounter_ = 0;
  uint64_t outputCounter_ = 0;
  RangeInfo rangeInfo_;
  RangeInfoWait rangeWait_;  // says once that no frame brought the range information yet
  bool initialised_ = false;
  bool rangeInfoSent_ = false;
};

}  // namespace Quillon::Corvane
