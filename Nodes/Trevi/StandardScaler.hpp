#pragma once
// "StandardScaler": standardises one Float array of the first parent's frame, value by value,
// (x[i] - Mean[i]) * (1 / StandardDeviation[i]) in float32, into an array [n, 1] under the same
// signal and array ids. Settings come from the node's first section only, and every set holding
// that section is a whole configuration: it replaces the means and deviations held.
// Needs its parents' frames: StandardScaler.
// Reads its first listed section only: StandardScaler.
//
//   key                  type         default  valid
//   InputSignalSemantic  String       -        required; its Fnv1a32, or "0x..." the id itself
//   InputArraySemantic   String       -        required; likewise
//   Mean                 Float list   -        required, not empty
//   StandardDeviation    Float list   -        required, as many as Mean; 0 gives inf/NaN outputs
//
// Refused: an incomplete section (FlowConfigurationError), build-up without one, an input without
// the signal or the array, a non-Float input, or more input values than means (FlowProcessError).
#include <cstdint>
#include <span>
#include <vector>

#include "Core/Corvane.hpp"

namespace Quillon::Corvane {

class StandardScaler : public FlowNode {
 public:
  explicit StandardScaler(uint32_t nodeId);
  ~StandardScaler() override;

  void BuildUp() override;
  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;

  const std::vector<float>& Means() const { return means_; }
  const std::vector<float>& InverseDeviations() const { return inverseDeviations_; }
  uint32_t InputSignal() const { return inputSignal_; }
  uint32_t InputArray() const { return inputArray_; }
  bool Initialised() const { return initialised_; }

 private:
  std::vector<float> output_;
  bool initialised_ = false;
  std::vector<float> means_;
  std::vector<float> inverseDeviations_;
  uint32_t inputSignal_ = 0;
  uint32_t inputArray_ = 0;
};

}  // namespace Quillon::Corvane
