#pragma once
// "rangeDecimation": low-pass FIR filter over range, then every D-th filtered value. With the full
// linear convolution c = x * h (N + K - 1 values), output bin i is c[floor(K / 2) + i D], the
// filtered value centred on input bin i D.
// Needs its parents' frames: rangeDecimation.
//
//   key          type        unit   default  valid
//   DecimFactor  Int32       bins   0        >= 1 at set-up; 1 passes frames through unchanged
//   CoeffsVec    Float list  -      empty    1 .. 11 coefficients h[0 .. K-1] at set-up; at most 600 stored
//
// Input: SIGNAL_SEMANTIC_RADAR_TARN / ARRAY_SEMANTIC_BBIQ_FLOAT32, Float [2, NumberOfBins], at most
// 300 bins. See RangeDecimationBase.hpp for the frames and the range information.
#include <array>
#include <cstdint>
#include <vector>

#include "Nodes/RangeDecimation/RangeDecimationBase.hpp"

namespace Quillon::Corvane {

class RangeDecimation : public RangeDecimationBase {
 public:
  static constexpr size_t MaxStoredCoefficients = 600;
  static constexpr size_t MaxFilterCoefficients = 11;

  explicit RangeDecimation(uint32_t nodeId) : RangeDecimationBase(nodeId, "rangeDecimation") {}
  ~RangeDecimation() override = default;

  std::span<const float> Coefficients() const { return {coeffs_.data(), coeffCount_}; }

 protected:
  void ReadKeys(const Serialization::ParameterSection* section) override;
  void SetUp(uint32_t inputBins) override;
  void DecimateRow(const float* x, float* y) override;
  void WarnIgnoredChanges() override;

 private:
  std::array<float, MaxStoredCoefficients> coeffs_{};
  size_t coeffCount_ = 0;
  std::vector<float> filter_;  // the coefficients taken at set-up
  uint32_t inputBins_ = 0;
  std::vector<float> convolution_;  // N + K - 1
};

}  // namespace Quillon::Corvane
