/*
 * Implements the filter arithmetic and parameter and size checks shared by the IIR static removal
 * nodes. DcCoefficientRamp::Step advances the coefficient once per frame, and the node then passes
 * that coefficient to FilterStep together with the block of running means that belongs to the
 * frame. The Check functions throw a flow process error and name the node, so a frame whose layout
 * does not match the means is refused before any mean is touched.
 */
#include "Nodes/StaticRemoval/IirStaticRemoval.hpp"

#include <boost/numeric/conversion/cast.hpp>
#include <cmath>

#include "Core/CorvaneExceptions.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Nodes/RadarSupport/KeyLimits.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

void DcCoefficientRamp::Step() {
  // The counter stops at steadyStateCount, which is an int32_t, so this cast cannot overflow. With
  // N <= 0 no step ever runs and the coefficient keeps its 0.
  const auto done = boost::numeric_cast<int32_t>(counter);
  if (done < steadyStateCount) {
    // With target 0.9 and N = 3, the coefficient is 0.9^3 = 0.729 on frame 1, 0.9^1.5 ≈ 0.854 on
    // frame 2 and 0.9^1 = 0.9 on frame 3. Later frames skip this line and keep 0.9.
    coefficient = ::powf(target, static_cast<float>(steadyStateCount) / static_cast<float>(counter + 1));
    ++counter;
  }
}

namespace StaticRemoval {

void FilterStep(std::span<const float> x, std::span<float> means, float c, float* y) {
  // With c = 0, g is 0.5 and keep is 1, so y = (x - previous x) / 2. A constant lane x = 4 gives y
  // = 2 on the first frame (m starts at 0) and 0 from then on.
  const float g = (c + 1.0f) * 0.5f;
  const float keep = 1.0f - c;
  const float* in = x.data();
  float* m = means.data();
  for (size_t i = 0, n = x.size(); i < n; ++i) {
    const float value = in[i];  // read before y[i], which may be the same float
    y[i] = (value - m[i]) * g;
    // The mean is updated after y is computed, so y always subtracts the mean from before this
    // frame.
    m[i] = keep * value + c * m[i];
  }
}

void DcOutputStep(std::span<const float> x, std::span<float> means, float c, float* y) {
  const float keep = 1.0f - c;
  const float* in = x.data();
  float* m = means.data();
  for (size_t i = 0, n = x.size(); i < n; ++i) {
    // Here the mean is updated first and the new value is output. With c = 0.5, m = 0 and x = 4, y
    // is 2.
    m[i] = keep * in[i] + c * m[i];
    y[i] = m[i];
  }
}

void ReadSmoothingKeys(const ser::ParameterSection* section, float& smoothCoeff, int32_t* steadyStateCount,
                       std::string_view who) {
  static constexpr KeyLimit kLimits[] = {FloatWithin("DCEstimationSmoothCoeff", 0.0, 1.0)};
  // Limits are checked before any value is read, so an out-of-range coefficient throws and leaves
  // smoothCoeff as it was. An absent key also leaves its variable unchanged.
  CheckKeyLimits(section, kLimits, who);
  if (auto v = ser::GetFloatAt(ser::FindParameterValue(section, "DCEstimationSmoothCoeff"), 0)) smoothCoeff = *v;
  // A caller that has no ramp counter passes null and gets only the coefficient.
  if (steadyStateCount == nullptr) return;
  if (auto v = ser::GetInt32At(ser::FindParameterValue(section, "SmoothCoeff_SteadyStateCtr"), 0))
    *steadyStateCount = *v;
}

void CheckWrenSize(size_t channels, size_t bins, size_t initChannels, size_t initBins, const char* nodeName,
                   uint32_t nodeId) {
  if (channels != initChannels || bins != initBins)
    ThrowFlowProcessError(NodeErrorPrefix(nodeName, nodeId) + "frame of " + std::to_string(channels) +
                          " channels and " + std::to_string(bins) +
                          " bins refused, the running means were set up for " + std::to_string(initChannels) +
                          " channels and " + std::to_string(initBins) + " bins");
}

void CheckTxIndex(size_t txIndex, size_t blockCount, const char* nodeName, uint32_t nodeId) {
  if (txIndex >= blockCount)
    ThrowFlowProcessError(NodeErrorPrefix(nodeName, nodeId) + "Tx index " + std::to_string(txIndex) +
                          " refused, the running means hold " + std::to_string(blockCount) +
                          " Tx blocks (channel_count)");
}

}  // namespace StaticRemoval

}  // namespace Quillon::Corvane
