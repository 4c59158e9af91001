/*
 * Evaluates a piecewise-linear table: FindSegment picks the segment for x, clamped to the first or
 * last segment outside the table, and Interpolate applies that segment's line.
 */
#include "Nodes/RadarDSP_Legacy/LinearInterpolator.hpp"

#include <stdexcept>
#include <utility>

LinearInterpolator::LinearInterpolator(std::vector<float> xs, std::vector<float> ys)
    : xs(std::move(xs)), ys(std::move(ys)) {}

int64_t LinearInterpolator::FindSegment(float x) const {
  const auto size = static_cast<int64_t>(xs.size());
  if (size == 0 || x < xs[0]) return 0;
  if (x > xs[size - 1]) return size - 2;
  for (int64_t i = 1; i < size; ++i) {
    if (xs[i - 1] <= x && x <= xs[i]) return i - 1;
  }
  return 0;
}

float LinearInterpolator::Interpolate(float x) const {
  const int64_t i = FindSegment(x);
  if (i < 0 || i + 1 >= static_cast<int64_t>(xs.size()) || i + 1 >= static_cast<int64_t>(ys.size())) {
    throw std::out_of_range("invalid vector subscript");
  }
  // Example: xs {0, 2}, ys {10, 20} and x = 3 give segment 0, slope 5 and 10 + 5 * 3 = 25.
  return ys[i] + (ys[i + 1] - ys[i]) / (xs[i + 1] - xs[i]) * (x - xs[i]);
}

void LinearInterpolator::InterpolateAll(std::span<const float> xValues, std::span<float> out) const {
  if (out.size() < xValues.size()) throw std::out_of_range("invalid vector subscript");
  for (size_t i = 0; i < xValues.size(); ++i) out[i] = Interpolate(xValues[i]);
}
