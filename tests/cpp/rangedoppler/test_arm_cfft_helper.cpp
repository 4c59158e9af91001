/*
 * Checks the in-place complex FFT helper on buffers of interleaved real and imaginary floats. For
 * every supported size it compares the runtime-size entry against a double-precision direct DFT
 * and against the compile-time instance of the same size. It also checks that any other size
 * throws a fixed message and leaves the buffer untouched. The supported sizes are the powers of
 * two from 16 to 4096, which kSizes lists and the static asserts bound.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Nodes/RangeDoppler/arm_cfft_helper.hpp"

using namespace Quillon::Corvane;

namespace {

// Every size the tests loop over. The fixed-size fold in the second test must name the same list.
constexpr uint32_t kSizes[] = {16, 32, 64, 128, 256, 512, 1024, 2048, 4096};

// Gives 2 n standard-normal floats, so n complex samples. The same seed always gives the same
// input, so a failure can be repeated.
std::vector<float> RandomInterleaved(uint32_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<float> x(2 * n);
  for (float& v : x) v = normal(rng);
  return x;
}

// X[k] = sum_n x[n] e^(-j 2 pi k n / N), in double, twiddles from one table indexed by k n mod N.
std::vector<std::complex<double>> DirectDft(const std::vector<float>& interleaved) {
  // Integer division: a trailing odd float is ignored.
  const size_t n = interleaved.size() / 2;
  std::vector<std::complex<double>> twiddle(n), out(n);
  for (size_t i = 0; i < n; ++i) twiddle[i] = std::polar(1.0, -2.0 * std::numbers::pi * double(i) / double(n));
  for (size_t k = 0; k < n; ++k) {
    std::complex<double> sum;
    // Indexing by k i mod n keeps every angle in one period. For example n 16, k 3, i 7 uses
    // twiddle[21 mod 16] = twiddle[5].
    for (size_t i = 0; i < n; ++i)
      sum += std::complex<double>(interleaved[2 * i], interleaved[2 * i + 1]) * twiddle[k * i % n];
    out[k] = sum;
  }
  return out;
}

// The fold calls arm_cfft_f32<N> only for the N equal to n. A size in none of the N calls nothing,
// so the buffer stays as it was and the equality check below fails.
template <uint32_t... N>
void FixedSize(uint32_t n, float* data) {
  ((n == N ? arm_cfft_f32<N>(data) : void()), ...);
}

}  // namespace

// IsSupportedFFTSize must be usable at compile time. It accepts both ends of the range.
static_assert(IsSupportedFFTSize(16) && IsSupportedFFTSize(4096));
// Refused: zero, below 16, sizes that are not powers of two, and above 4096.
static_assert(!IsSupportedFFTSize(0) && !IsSupportedFFTSize(8) && !IsSupportedFFTSize(100) &&
              !IsSupportedFFTSize(8192) && !IsSupportedFFTSize(3072));

// The seed differs from the next test's, so each test sees other data.
TEST(ArmCfftHelper, ForwardUnnormalisedNaturalOrderForEverySupportedSize) {
  for (uint32_t n : kSizes) {
    SCOPED_TRACE(n);
    auto x = RandomInterleaved(n, 1000 + n);
    const auto expected = DirectDft(x);
    // The result overwrites x in natural bin order with no 1/N scaling, since the reference is the
    // unscaled sum.
    arm_cfft_f32(n, x.data());
    double peak = 0, worst = 0;
    for (uint32_t k = 0; k < n; ++k) {
      peak = std::max(peak, std::abs(expected[k]));
      worst = std::max(worst, std::abs(std::complex<double>(x[2 * k], x[2 * k + 1]) - expected[k]));
    }
    // Float error grows with the number of butterfly stages. For example n 1024 allows 2e-6 × 10 =
    // 2e-5 of the peak magnitude.
    EXPECT_LE(worst, 2e-6 * peak * std::log2(double(n)));
  }
}

// The runtime dispatch must reach the very same per-size code, so the results are compared bit for
// bit.
TEST(ArmCfftHelper, FixedInstancesGiveTheDispatchedResultExactly) {
  for (uint32_t n : kSizes) {
    SCOPED_TRACE(n);
    auto dispatched = RandomInterleaved(n, n);
    auto fixed = dispatched;
    arm_cfft_f32(n, dispatched.data());
    FixedSize<16, 32, 64, 128, 256, 512, 1024, 2048, 4096>(n, fixed.data());
    EXPECT_EQ(fixed, dispatched);
  }
}

// Zero, one, the neighbours of both ends, sizes that are not powers of two, and sizes above the
// range.
TEST(ArmCfftHelper, RefusesUnsupportedSizesWithoutTouchingTheData) {
  for (uint32_t n : {0u, 1u, 8u, 15u, 17u, 100u, 3072u, 4095u, 8192u, 65536u}) {
    SCOPED_TRACE(n);
    // At least one complex sample, so data() points into a real buffer even for n 0.
    auto x = RandomInterleaved(std::max(n, 1u), n);
    const auto before = x;
    try {
      arm_cfft_f32(n, x.data());
      // Reaching here means the size was taken without a throw.
      ADD_FAILURE() << "size accepted";
    } catch (const FlowConfigurationError& e) {
      EXPECT_EQ(std::string(e.what()), "fftsize not supported in rangedoppler node: FFTSize " + std::to_string(n) +
                                           ", expected 16, 32, 64, 128, 256, 512, 1024, 2048 or 4096");
    }
    // Checked whether or not the call threw: a refused size must not write.
    EXPECT_EQ(x, before);
  }
}
