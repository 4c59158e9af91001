#pragma once
// "StaticRemoval_IIR": as "StaticRemovalInplace_IIR", but the filtered values go into a new frame of
// the node's own (same sequence number, time stamp and state changes as the input, tag 0).
// Needs its parents' frames: StaticRemoval_IIR.
//
//   key                         type   unit    default  valid
//   DCEstimationSmoothCoeff     Float  -       0.0      0 .. 1; the coefficient after the ramp
//   SmoothCoeff_SteadyStateCtr  Int32  frames  0        N, frames of the start-up ramp; <= 0: no ramp (c = 0)
//
// Input and output: SIGNAL_SEMANTIC_RADAR_TARN / ARRAY_SEMANTIC_BBIQ_FLOAT32, Float [2, NumberOfBins];
// a frame of another bin count is refused (its bins would not match the running means).
#include <cstdint>
#include <span>
#include <vector>

#include "Core/Corvane.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Core/RangeInfoWait.hpp"
#include "Nodes/StaticRemoval/IirStaticRemoval.hpp"

namespace Quillon::Corvane {

class StaticRemoval_IIR : public FlowNode {
 public:
  explicit StaticRemoval_IIR(uint32_t nodeId) : FlowNode(nodeId) {}
  ~StaticRemoval_IIR() override = default;

  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;
  // Builds, finishes and marks written the output frame from the output buffer.
  virtual void WriteOutputFrame(FrameRecord& input, FrameRecord& own);

  const DcCoefficientRamp& Ramp() const { return ramp_; }

 private:
  std::vector<float> means_;
  std::vector<float> output_;
  bool initialised_ = false;
  RangeInfo rangeInfo_;
  RangeInfoWait rangeWait_;  // says once that no frame brought the range information yet
  float dcEstimationSmoothCoeff_ = 0.0f;
  int32_t smoothCoeffSteadyStateCtr_ = 0;
  DcCoefficientRamp ramp_;
};

}  // namespace Quillon::Corvane
