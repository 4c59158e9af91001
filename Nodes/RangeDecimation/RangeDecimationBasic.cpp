/*
 * Supplies the summing hooks of the range decimation base. ReadKeys reads NumRangeBinsToCombine
 * (M). SetUp checks 1 <= M <= DecimFactor, fixes M and derives the divisor sqrt(M). DecimateRow
 * adds the first M bins of each group of D bins and divides the sum by that divisor.
 * WarnIgnoredChanges compares the keys with the values taken at set-up.
 */
#include "Nodes/RangeDecimation/RangeDecimationBasic.hpp"

#include <cmath>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

void RangeDecimationBasic::ReadKeys(const ser::ParameterSection* section) {
  if (auto v = ser::GetInt32At(ser::FindParameterValue(section, "NumRangeBinsToCombine"), 0))
    NumRangeBinsToCombine = *v;
}

void RangeDecimationBasic::SetUp(uint32_t inputBins) {
  // Thrown as process errors; the base marks the range information invalid and rethrows them.
  if (NumRangeBinsToCombine == 0) ThrowFlowProcessError("number of bins to combine cant be zero");
  if (DecimFactor < NumRangeBinsToCombine) ThrowFlowProcessError("number of bins to combine must be <= DecimFactor");
  // A negative M is always below a DecimFactor of at least 1, so it reaches only this check.
  if (NumRangeBinsToCombine < 0)
    ThrowFlowProcessError(Prefix() + "NumRangeBinsToCombine " + std::to_string(NumRangeBinsToCombine) +
                          " refused, expected 1 to DecimFactor");
  setUpCombine_ = NumRangeBinsToCombine;
  inputBins_ = inputBins;
  // Example: M = 4 gives a divisor of 2.
  scale_ = std::sqrt(static_cast<float>(setUpCombine_));
}

void RangeDecimationBasic::DecimateRow(const float* x, float* y) {
  const size_t d = static_cast<size_t>(setUpFactor_);
  const size_t m = static_cast<size_t>(setUpCombine_);
  const size_t outBins = inputBins_ / d;
  for (size_t i = 0; i < outBins; ++i) {
    float sum = 0.0f;
    // Because M <= D, the highest index i*D + M - 1 stays inside group i and below outBins*D <= N.
    // Example: D = 4, M = 2 gives y[i] = (x[4i] + x[4i+1]) / sqrt(2).
    for (size_t j = 0; j < m; ++j) sum += x[i * d + j];
    y[i] = sum / scale_;
  }
}

void RangeDecimationBasic::WarnIgnoredChanges() {
  if (DecimFactor != setUpFactor_ || NumRangeBinsToCombine != setUpCombine_) {
    CVLOG(LogLevel::Warning) << Prefix()
                             << "DecimFactor and NumRangeBinsToCombine are taken at set-up; the change is ignored";
  }
}

}  // namespace Quillon::Corvane

CORVANE_REGISTER_NODE("rangeDecimationBasic", InPlace::Supported, Quillon::Corvane::RangeDecimationBasic)
