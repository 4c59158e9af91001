/*
 * Fills caller-sized float spans with window weights in place, in single precision. Hann and
 * Hann-box share one helper that writes the first n weights of a Hann curve of length n. The box
 * variant builds a shorter Hann curve, splits it at its middle and puts ones between the halves.
 */
#include "Nodes/RadarSupport/Windows.hpp"

#include <cmath>
#include <sstream>

#include "Core/CorvaneExceptions.hpp"

namespace Quillon::Corvane {

namespace {

constexpr float kTwoPi = 6.2831855f;

// The first `length` weights of a Hann window of that length.
void HannInto(float* w, size_t length) {
  const float step = kTwoPi / static_cast<float>(length + 1);
  // The denominator is L + 1, so for L = 3 the weights are 0.5, 1 and 0.5, and no end weight is
  // zero.
  for (size_t i = 1; i <= length; ++i) w[i - 1] = (1.0f - std::cos(static_cast<float>(i) * step)) * 0.5f;
}

}  // namespace

void HanningWindow(std::span<float> window) { HannInto(window.data(), window.size()); }

void HannBoxWindow(std::span<float> window, float percent) {
  if (!(percent >= 0.0f && percent <= 100.0f)) {
    std::ostringstream text;
    text << "HannboxPercent = " << percent << " refused, expected a flat share of 0 to 100 percent";
    ThrowFlowConfigurationError(text.str());
  }
  const size_t length = window.size();
  const size_t half = length / 2;
  // For example, L = 10 and 40 %: half 5, flat round(2) = 2, taper 3. This gives six Hann weights,
  // the last three moved to w[7..9], and ones in w[3..6].
  const auto flat = static_cast<size_t>(std::round(static_cast<float>(half) * percent / 100.0f));
  const size_t taper = half - flat;
  float* w = window.data();
  HannInto(w, 2 * taper);
  // Downwards: with a short flat part the falling half's source and target overlap.
  for (size_t j = taper; j-- > 0;) w[length - taper + j] = w[taper + j];
  for (size_t i = taper; i < length - taper; ++i) w[i] = 1.0f;
}

void GaussianWindow(std::span<float> window, float alpha) {
  const size_t length = window.size();
  if (length <= 1) {
    for (float& w : window) w = 1.0f;
    return;
  }
  const float m = static_cast<float>(length - 1) / 2.0f;
  const float sigma = static_cast<float>(length - 1) / (2.0f * alpha);
  for (size_t i = 0; i < length; ++i) {
    const float z = (static_cast<float>(i) - m) / sigma;
    // For L = 5 and alpha 2, m = 2 and sigma = 1, so w = exp(-2), exp(-0.5), 1, exp(-0.5),
    // exp(-2).
    window[i] = std::exp(-0.5f * z * z);
  }
}

float WindowSum(std::span<const float> window) {
  float sum = 0.0f;
  for (float w : window) sum += w;
  return sum;
}

}  // namespace Quillon::Corvane
