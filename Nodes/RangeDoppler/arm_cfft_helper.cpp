/*
 * Maps each supported FFT size to CMSIS-DSP's constant instance and runs the forward,
 * natural-order transform in place. The template form picks the instance at compile time. The
 * run-time form switches the size to one of the nine instantiated templates and throws
 * FlowConfigurationError for any other size.
 */
#include "Nodes/RangeDoppler/arm_cfft_helper.hpp"

#include <arm_const_structs.h>
#include <arm_math.h>

#include <string>

#include "Core/CorvaneExceptions.hpp"

namespace Quillon::Corvane {

namespace {

// Only supported sizes reach this, under the requires clause on arm_cfft_f32, so exactly one
// branch returns.
template <uint32_t N>
constexpr const arm_cfft_instance_f32* Instance() {
  if constexpr (N == 16) return &arm_cfft_sR_f32_len16;
  if constexpr (N == 32) return &arm_cfft_sR_f32_len32;
  if constexpr (N == 64) return &arm_cfft_sR_f32_len64;
  if constexpr (N == 128) return &arm_cfft_sR_f32_len128;
  if constexpr (N == 256) return &arm_cfft_sR_f32_len256;
  if constexpr (N == 512) return &arm_cfft_sR_f32_len512;
  if constexpr (N == 1024) return &arm_cfft_sR_f32_len1024;
  if constexpr (N == 2048) return &arm_cfft_sR_f32_len2048;
  if constexpr (N == 4096) return &arm_cfft_sR_f32_len4096;
}

constexpr uint8_t kForward = 0;
constexpr uint8_t kNaturalOrder = 1;

}  // namespace

template <uint32_t N>
requires(IsSupportedFFTSize(N)) void arm_cfft_f32(float* data) {
  ::arm_cfft_f32(Instance<N>(), data, kForward, kNaturalOrder);
}

// These explicit instantiations match the header's extern declarations, so callers need no CMSIS
// headers.
template void arm_cfft_f32<16>(float*);
template void arm_cfft_f32<32>(float*);
template void arm_cfft_f32<64>(float*);
template void arm_cfft_f32<128>(float*);
template void arm_cfft_f32<256>(float*);
template void arm_cfft_f32<512>(float*);
template void arm_cfft_f32<1024>(float*);
template void arm_cfft_f32<2048>(float*);
template void arm_cfft_f32<4096>(float*);

void arm_cfft_f32(uint32_t fftSize, float* data) {
  switch (fftSize) {
    case 16:
      return arm_cfft_f32<16>(data);
    case 32:
      return arm_cfft_f32<32>(data);
    case 64:
      return arm_cfft_f32<64>(data);
    case 128:
      return arm_cfft_f32<128>(data);
    case 256:
      return arm_cfft_f32<256>(data);
    case 512:
      return arm_cfft_f32<512>(data);
    case 1024:
      return arm_cfft_f32<1024>(data);
    case 2048:
      return arm_cfft_f32<2048>(data);
    case 4096:
      return arm_cfft_f32<4096>(data);
    default:
      // Example: 100 or 8192 land here before the data is touched.
      ThrowFlowConfigurationError("fftsize not supported in rangedoppler node: FFTSize " + std::to_string(fftSize) +
                                  ", expected 16, 32, 64, 128, 256, 512, 1024, 2048 or 4096");
  }
}

}  // namespace Quillon::Corvane
