#include "Nodes/RangeDoppler/RangeDopplerKernel.hpp"

#include <arm_math.h>

#include <cstring>

namespace Quillon::Corvane::RangeDopplerKernel {

void WindowInterleave(std::span<const float> i, std::span<const float> q, std::span<const float> window, float* x) {
  const float* w = window.data();
  for (size_t k = 0, n = i.size(); k < n; ++k) {
    x[2 * k] = i[k] * w[k];
    x[2 * k + 1] = q[k] * w[k];
  }
}

void MagSquaredInPlace(float* x, uint32_t fftSize) { arm_cmplx_mag_squared_f32(x, x, fftSize); }

void FftShiftRow(const float* row, size_t rowLength, float* out) {
  const size_t half = rowLength / 2;
  std::memcpy(out, row + half, (rowLength - half) * sizeof(float));
  std::memcpy(out + (rowLength - half), row, half * sizeof(float));
}

}  // namespace Quillon::Corvane::RangeDopplerKernel
