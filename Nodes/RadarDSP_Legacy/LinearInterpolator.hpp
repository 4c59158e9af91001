#pragma once
// A piecewise-linear table y(x); x values ascending. Outside the table the first or last segment
// extends linearly.
#include <cstdint>
#include <span>
#include <vector>

struct LinearInterpolator {
  std::vector<float> xs;
  std::vector<float> ys;

  LinearInterpolator(std::vector<float> xs, std::vector<float> ys);
  // 0 below the table, the last segment above it, otherwise the first segment i with
  // xs[i] <= x <= xs[i + 1] (0 when none holds x). -1 for a table of one point above its x.
  int64_t FindSegment(float x) const;
  // std::out_of_range "invalid vector subscript" when the segment's end is beyond either vector (a
  // table of fewer than two points, or ys shorter than xs).
  float Interpolate(float x) const;
  // out[i] = Interpolate(xValues[i]); out must hold at least as many elements.
  void InterpolateAll(std::span<const float> xValues, std::span<float> out) const;
};
