#pragma once
// "rangeDecimationBasic": output bin i is the sum of the first M bins of input group i (D bins per
// group), divided by sqrt(M).
// Needs its parents' frames: rangeDecimationBasic.
//
//   key                    type   unit   default  valid
//   DecimFactor            Int32  bins   0        >= 1 at set-up; 1 passes frames through unchanged
//   NumRangeBinsToCombine  Int32  bins   1        1 <= M <= DecimFactor
//
// Input: SIGNAL_SEMANTIC_RADAR_TARN / ARRAY_SEMANTIC_BBIQ_FLOAT32, Float [2, NumberOfBins], at most
// 300 bins. See RangeDecimationBase.hpp for the frames and the range information.
#include <cstdint>

#include "Nodes/RangeDecimation/RangeDecimationBase.hpp"

namespace Quillon::Corvane {

class RangeDecimationBasic : public RangeDecimationBase {
 public:
  explicit RangeDecimationBasic(uint32_t nodeId) : RangeDecimationBase(nodeId, "rangeDecimationBasic") {}
  ~RangeDecimationBasic() override = default;

 protected:
  void ReadKeys(const Serialization::ParameterSection* section) override;
  void SetUp(uint32_t inputBins) override;
  void DecimateRow(const float* x, float* y) override;
  void WarnIgnoredChanges() override;

 private:
  int32_t NumRangeBinsToCombine = 1;
  int32_t setUpCombine_ = 1;
  uint32_t inputBins_ = 0;
  float scale_ = 1.0f;
};

}  // namespace Quillon::Corvane
