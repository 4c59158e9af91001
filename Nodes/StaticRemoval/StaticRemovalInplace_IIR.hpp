#pragma once
// "StaticRemovalInplace_IIR": takes the static part out of single-channel baseband frames, in the
// parent's frame (the flow must set processInplace). See IirStaticRemoval.hpp for the filter.
// Needs its parents' frames: StaticRemovalInplace_IIR.
//
//   key                         type   unit    default  valid
//   DCEstimationSmoothCoeff     Float  -       0.0      0 .. 1; the coefficient after the ramp
//   SmoothCoeff_SteadyStateCtr  Int32  frames  0        N, frames of the start-up ramp; <= 0: no ramp (c = 0)
//
// Input: SIGNAL_SEMANTIC_RADAR_TARN / ARRAY_SEMANTIC_BBIQ_FLOAT32, Float [2, NumberOfBins].
// Frames before the first one carrying range information return Break, untouched. Both values
// are taken when the range information arrives; later parameter changes do not reach the filter.
#include <cstdint>
#include <span>
#include <vector>

#include "Core/Corvane.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Core/RangeInfoWait.hpp"
#include "Nodes/StaticRemoval/IirStaticRemoval.hpp"

namespace Quillon::Corvane {

class StaticRemovalInplace_IIR : public FlowNode {
 public:
  explicit StaticRemovalInplace_IIR(uint32_t nodeId, const char* typeName = "StaticRemovalInplace_IIR")
      : FlowNode(nodeId), typeName_(typeName) {}
  ~StaticRemovalInplace_IIR() override = default;

  void BuildUp() override;
  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;

  const DcCoefficientRamp& Ramp() const { return ramp_; }
  std::span<const float> Means() const { return means_; }

 protected:
  // Starts the filter once the range information is there (2 x NumberOfBins x `lanesPerValue`
  // zeroed means); false while it is not.
  bool StartOnRangeInfo(FrameRecord& input, size_t lanesPerValue, const char* logName);

  std::vector<float> means_;
  bool initialised_ = false;
  RangeInfo rangeInfo_;
  RangeInfoWait rangeWait_;  // says once that no frame brought the range information yet
  DcCoefficientRamp ramp_;
  float dcEstimationSmoothCoeff_ = 0.0f;
  int32_t smoothCoeffSteadyStateCtr_ = 0;
  const char* typeName_ = nullptr;  // the registered type, as refusals name it
};

}  // namespace Quillon::Corvane
