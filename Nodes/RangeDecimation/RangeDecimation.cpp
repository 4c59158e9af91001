/*
 * Supplies the FIR-filter hooks of the range decimation base. ReadKeys keeps a CoeffsVec of up to
 * 600 values in a fixed array. SetUp copies the first coeffCount_ of them into filter_ and sizes
 * the convolution buffer for N input bins. DecimateRow convolves one row with filter_ and picks
 * every D-th value, starting at K / 2. WarnIgnoredChanges compares the stored list with filter_,
 * because later key reads change only coeffs_.
 */
#include "Nodes/RangeDecimation/RangeDecimation.hpp"

#include <arm_math.h>

#include <algorithm>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

void RangeDecimation::ReadKeys(const ser::ParameterSection* section) {
  const ser::VariantArray* value = ser::FindParameterValue(section, "CoeffsVec");
  // A section without the key keeps the coefficients stored from an earlier section.
  if (value == nullptr) return;
  const auto values = ser::GetFloatValues(value);  // another type: "Parameter type mismatch" Warning
  // A value of another type leaves the stored coefficients as they were.
  if (value->type() != ser::VariantType::Float) return;
  // Checked before the copy, so coeffs_ is never written past its 600 slots.
  if (values.size() > MaxStoredCoefficients)
    ThrowFlowConfigurationError(Prefix() + "CoeffsVec of " + std::to_string(values.size()) +
                                " values refused, at most " + std::to_string(MaxStoredCoefficients) + " are stored");
  std::copy(values.begin(), values.end(), coeffs_.begin());
  coeffCount_ = values.size();
}

void RangeDecimation::SetUp(uint32_t inputBins) {
  // A list of 12 to 600 values passes ReadKeys and is refused only here, at set-up.
  if (coeffCount_ > MaxFilterCoefficients)
    ThrowFlowConfigurationError("Number of range decimation filter coefficients too big in rangedecimation node");
  if (coeffCount_ == 0)
    ThrowFlowConfigurationError(Prefix() + "CoeffsVec is empty, expected 1 to 11 filter coefficients");
  if (inputBins == 0) ThrowFlowConfigurationError(Prefix() + "NumberOfBins 0 of the range information refused");
  // filter_ stays fixed from here on; a later CoeffsVec reaches coeffs_ only.
  filter_.assign(coeffs_.begin(), coeffs_.begin() + static_cast<std::ptrdiff_t>(coeffCount_));
  inputBins_ = inputBins;
  // The full convolution has N + K - 1 values; for example N = 300 and K = 11 give 310.
  convolution_.assign(inputBins + filter_.size() - 1, 0.0f);
}

void RangeDecimation::DecimateRow(const float* x, float* y) {
  const size_t k = filter_.size();
  arm_conv_f32(x, inputBins_, filter_.data(), static_cast<uint32_t>(k), convolution_.data());
  const size_t d = static_cast<size_t>(setUpFactor_);
  const size_t outBins = inputBins_ / d;
  // Example: N = 10, D = 3 and K = 5 give 3 outputs, c[2], c[5] and c[8]. The largest index read,
  // K/2 + (outBins-1)D, stays below N + K - 1.
  for (size_t i = 0; i < outBins; ++i) y[i] = convolution_[k / 2 + i * d];
}

void RangeDecimation::WarnIgnoredChanges() {
  // A different count also counts as a change, even when the shared prefix is equal.
  const bool filterChanged =
      coeffCount_ != filter_.size() || !std::equal(filter_.begin(), filter_.end(), coeffs_.begin());
  if (DecimFactor != setUpFactor_ || filterChanged) {
    CVLOG(LogLevel::Warning) << Prefix() << "DecimFactor and CoeffsVec are taken at set-up; the change is ignored";
  }
}

}  // namespace Quillon::Corvane

CORVANE_REGISTER_NODE("rangeDecimation", InPlace::Supported, Quillon::Corvane::RangeDecimation)
