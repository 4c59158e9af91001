#pragma once
// "StaticRemovalInplace_MTI": static clutter removed in place by a moving-target-indication filter,
// a FIR of up to four taps along slow time, one lane per float of the Tarn frame [2, n]:
//   y_t = b_0 x_t + b_1 x_(t-1) + ... + b_(K-1) x_(t-K+1)   (history zero before the first frame)
// Taps that sum to zero cancel what every frame repeats. The lanes start with the first frame that
// carries range information; frames before it pass untouched (Break). "mtiPostScaling" nodes read
// the same taps to divide the filter's Doppler response out of the range-Doppler power.
// Needs its parents' frames: StaticRemovalInplace_MTI.
//
//   key                 type        default  meaning
//   MTIFilterCoeffsVec  Float[1..4] -        b_0 .. b_(K-1); copied into the lanes once, at start
#include <cstdint>
#include <span>
#include <vector>

#include "Core/Corvane.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Core/RangeInfoWait.hpp"

namespace Quillon::Corvane {

// One slow-time FIR lane (defined beside the node, with the CMSIS headers).
struct MtiLane;

class StaticRemovalInplace_MTI : public FlowNode {
 public:
  static constexpr size_t MaxTaps = 4;

  explicit StaticRemovalInplace_MTI(uint32_t nodeId);
  ~StaticRemovalInplace_MTI() override;

  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;

  bool IsInitialised() const { return rangeInfo_.valid; }
  size_t LaneCount() const;

  std::vector<float> MTIFilterCoeffsVec;

 private:
  std::vector<MtiLane> lanes_;
  RangeInfo rangeInfo_;
  RangeInfoWait rangeWait_;  // says once that no frame brought the range information yet
};

}  // namespace Quillon::Corvane
