#pragma once
// Slow-time windows of the range-Doppler nodes and the frame-rate decimators. Weights are computed
// in single precision (Hann with 2 pi = 6.2831855f), as the devices that record our data do.
#include <cstddef>
#include <span>

namespace Quillon::Corvane {

// w[i-1] = (1 - cos(i * 2 pi / (L + 1))) / 2 for i = 1..L: neither end weight is zero (unlike
// numpy's hanning, whose denominator is L - 1).
void HanningWindow(std::span<float> window);

// A Hann taper of 2d weights split at its middle, ones between the halves: h = floor(L / 2),
// c = round(h * percent / 100) (halves away from zero), d = h - c. 100 % gives all ones, 0 % a
// Hann window whose halves meet in the middle. A percent outside 0..100 (or NaN) throws
// FlowConfigurationError naming the value.
void HannBoxWindow(std::span<float> window, float percent);

// w[i] = exp(-z^2 / 2), z = (i - (L - 1) / 2) / sigma, sigma = (L - 1) / (2 alpha): a Gaussian of
// width factor alpha centred on the window. A window of one weight is 1.
void GaussianWindow(std::span<float> window, float alpha);

// Sum of the weights added in index order, in single precision.
float WindowSum(std::span<const float> window);

}  // namespace Quillon::Corvane
