#pragma once
// What the two range decimation nodes share: the set-up on the first frame carrying range
// information, the input checks, the pass-through for factor 1 and the output frame. A node
// supplies how one row of N input bins becomes floor(N / D) output bins.
//
// Output range information: NumberOfBins floor(N / D), RangeOffset the input's, BinLength D x the
// input's, DecimationFactor D (not multiplied by the input's); written on the first output frame.
// DecimFactor and the node's own size parameter are taken at set-up; a later change is ignored
// with a Warning, so the output size and the reads from the input stay as set up.
#include <cstdint>
#include <span>
#include <vector>

#include "Core/Corvane.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Core/RangeInfoWait.hpp"

namespace Quillon::Serialization {
struct ParameterSection;
}

namespace Quillon::Corvane {

class RangeDecimationBase : public FlowNode {
 public:
  static constexpr uint32_t MaxBins = 300;

  RangeDecimationBase(uint32_t nodeId, const char* nodeName) : FlowNode(nodeId), nodeName_(nodeName) {}

  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;

  const RangeInfo& OutputRangeInfo() const { return outputRangeInfo_; }
  bool Initialised() const { return initialised_; }

 protected:
  // The node's own keys of one section.
  virtual void ReadKeys(const Serialization::ParameterSection* section) = 0;
  // Checks of the node's own settings and its filter, for N input bins; throws to refuse.
  virtual void SetUp(uint32_t inputBins) = 0;
  // y[0 .. outBins-1] from x[0 .. inputBins-1].
  virtual void DecimateRow(const float* x, float* y) = 0;
  // Warns when a setting taken at set-up was changed later.
  virtual void WarnIgnoredChanges() = 0;

  std::string Prefix() const;

  int32_t DecimFactor = 0;
  int32_t setUpFactor_ = 0;
  const char* nodeName_;

 private:
  RangeInfo inputRangeInfo_;
  RangeInfoWait rangeWait_;  // says once that no frame brought the range information yet
  RangeInfo outputRangeInfo_;
  bool initialised_ = false;
  bool rangeInfoSent_ = false;
  std::vector<float> output_;
};

}  // namespace Quillon::Corvane
