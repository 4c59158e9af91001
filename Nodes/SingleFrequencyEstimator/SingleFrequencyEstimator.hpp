#pragma once
// "SingleFrequencyEstimator" (in place): every bin of a single-channel baseband frame ([2, n], I row
// then Q row) becomes the lag product x_t conj(x_{t-1}) smoothed over frames, so that its phase is
// the bin's phase step per frame and a later node reads the frequency from it.
// Needs its parents' frames: SingleFrequencyEstimator.
//
//   key          type   unit  default  range
//   SmoothCoeff  Float  -     0.0      weight of the previous smoothed value (0: none); finite
//
// Frames wait (Break, untouched) for the range information; its NumberOfBins sizes the stores, and
// a frame that is not [2, NumberOfBins] is refused. The first frame after that gives 0 (no previous
// frame).
#include <cstdint>
#include <span>
#include <vector>

#include "Core/Corvane.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Core/RangeInfoWait.hpp"

namespace Quillon::Corvane {

class SingleFrequencyEstimator : public FlowNode {
 public:
  explicit SingleFrequencyEstimator(uint32_t nodeId) : FlowNode(nodeId) {}
  ~SingleFrequencyEstimator() override = default;

  void BuildUp() override;
  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;

  float SmoothCoeff() const { return smoothCoeff_; }

 private:
  // Both laid out [I row, Q row] with rows of NumberOfBins, whatever a frame's bin count.
  std::vector<float> previous_;
  std::vector<float> smoothed_;
  RangeInfo rangeInfo_;
  RangeInfoWait rangeWait_;  // says once that no frame brought the range information yet
  bool initialised_ = false;
  float smoothCoeff_ = 0.0f;
};

}  // namespace Quillon::Corvane
