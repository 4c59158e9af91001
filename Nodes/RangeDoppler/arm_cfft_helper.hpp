#pragma once
// The complex FFT of the range-Doppler family and of the nodes that share its sizes: CMSIS-DSP's
// arm_cfft_f32 through the library's constant instances for 16, 32, ..., 4096 points, forward
// (ifftFlag 0), unnormalised, in place, natural output order (bitReverseFlag 1):
//   X[k] = sum_n x[n] e^(-j 2 pi k n / N)
// on N interleaved (re, im) float pairs. The CMSIS headers stay in the .cpp.
#include <cstdint>

namespace Quillon::Corvane {

// 16, 32, 64, 128, 256, 512, 1024, 2048 or 4096.
constexpr bool IsSupportedFFTSize(uint32_t fftSize) noexcept {
  return fftSize >= 16 && fftSize <= 4096 && (fftSize & (fftSize - 1)) == 0;
}

// Dispatches on `fftSize` at run time; `data` holds 2 * fftSize floats. Any other size throws
// FlowConfigurationError "fftsize not supported in rangedoppler node" (then the size and the supported
// ones) and leaves `data` untouched.
void arm_cfft_f32(uint32_t fftSize, float* data);

// The N-point instance, chosen at compile time; other sizes do not compile.
template <uint32_t N>
requires(IsSupportedFFTSize(N)) void arm_cfft_f32(float* data);

extern template void arm_cfft_f32<16>(float*);
extern template void arm_cfft_f32<32>(float*);
extern template void arm_cfft_f32<64>(float*);
extern template void arm_cfft_f32<128>(float*);
extern template void arm_cfft_f32<256>(float*);
extern template void arm_cfft_f32<512>(float*);
extern template void arm_cfft_f32<1024>(float*);
extern template void arm_cfft_f32<2048>(float*);
extern template void arm_cfft_f32<4096>(float*);

}  // namespace Quillon::Corvane
