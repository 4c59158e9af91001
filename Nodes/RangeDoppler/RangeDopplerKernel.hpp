#pragma once
// The per-row steps of the range-Doppler nodes, also timed on their own by the benchmark: window
// and interleave, the CMSIS FFT, power in place, and the fft-shift of a row into a map.
#include <cstddef>
#include <cstdint>
#include <span>

#include "Nodes/RangeDoppler/arm_cfft_helper.hpp"

namespace Quillon::Corvane::RangeDopplerKernel {

// x[2k] = i[k] w[k], x[2k + 1] = q[k] w[k] for k < i.size().
void WindowInterleave(std::span<const float> i, std::span<const float> q, std::span<const float> window, float* x);

// N = 0: the size chosen at run time (unsupported sizes throw); N > 0: the N-point instance.
template <uint32_t N>
inline void ForwardFft(uint32_t fftSize, float* x) {
  if constexpr (N == 0) {
    arm_cfft_f32(fftSize, x);
  } else {
    arm_cfft_f32<N>(x);
  }
}

// The first fftSize floats become re^2 + im^2 of the fftSize bins (CMSIS, in place).
void MagSquaredInPlace(float* x, uint32_t fftSize);

// A row of `rowLength` floats with its halves swapped: zero Doppler moves to the middle. For
// complex rows the halves are whole (re, im) pairs.
void FftShiftRow(const float* row, size_t rowLength, float* out);

}  // namespace Quillon::Corvane::RangeDopplerKernel
