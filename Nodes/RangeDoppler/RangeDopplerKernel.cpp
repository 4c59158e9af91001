#include "Nodes/RangeDoppler/RangeDopplerKernel.hpp"

#include <arm_math.h>

#include <cstring>

namespace Quillon::Corvane::RangeDopplerKernel {

namespace {

// Four floats at a time with the compiler's vector types: the element-wise products and sums are
// those of the scalar loops (no fused multiply-add in standard C++ mode), only done four at once.
using Float4 = float __attribute__((vector_size(16)));

Float4 Load(const float* p) {
  Float4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void Store(float* p, Float4 v) { std::memcpy(p, &v, sizeof v); }

}  // namespace

void WindowInterleave(std::span<const float> i, std::span<const float> q, std::span<const float> window, float* x) {
  const float* w = window.data();
  const size_t n = i.size();
  size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    const Float4 wk = Load(w + k);
    const Float4 re = Load(i.data() + k) * wk;
    const Float4 im = Load(q.data() + k) * wk;
    Store(x + 2 * k, __builtin_shufflevector(re, im, 0, 4, 1, 5));
    Store(x + 2 * k + 4, __builtin_shufflevector(re, im, 2, 6, 3, 7));
  }
  for (; k < n; ++k) {
    x[2 * k] = i[k] * w[k];
    x[2 * k + 1] = q[k] * w[k];
  }
}

void MagSquaredInPlace(float* x, uint32_t fftSize) {
  // As arm_cmplx_mag_squared_f32 computes it, (re * re) + (im * im). In place: a block's values are
  // loaded before its results are stored, and results land at or before what is still to be read.
  size_t k = 0;
  for (; k + 4 <= fftSize; k += 4) {
    const Float4 a = Load(x + 2 * k);
    const Float4 b = Load(x + 2 * k + 4);
    const Float4 re = __builtin_shufflevector(a, b, 0, 2, 4, 6);
    const Float4 im = __builtin_shufflevector(a, b, 1, 3, 5, 7);
    Store(x + k, re * re + im * im);
  }
  if (k < fftSize) arm_cmplx_mag_squared_f32(x + 2 * k, x + k, fftSize - static_cast<uint32_t>(k));
}

void FftShiftRow(const float* row, size_t rowLength, float* out) {
  const size_t half = rowLength / 2;
  std::memcpy(out, row + half, (rowLength - half) * sizeof(float));
  std::memcpy(out + (rowLength - half), row, half * sizeof(float));
}

}  // namespace Quillon::Corvane::RangeDopplerKernel
