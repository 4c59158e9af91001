// Complex FFT, N = 16 .. 4096: the CMSIS-DSP dispatch the range-Doppler nodes use against FFTW
// (single precision, FFTW_MEASURE plans), both in place on the same aligned buffers. Per size:
// median ns per transform and the maximum error relative to max|X| against a float64 transform.
// Each timed transform first restores its input (in-place transforms of their own output would
// overflow), so the time of that copy alone is measured too and taken off both.
//
//   build/bench/bench_cfft [--json]        (python3 bench/bench_cfft.py adds numpy and the ratios)
#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Nodes/RangeDoppler/arm_cfft_helper.hpp"
#include "bench/BenchSupport.hpp"

namespace {

using Bench::Clock;
using Bench::Keep;

template <class F>
double MedianNs(F&& call, int repeats = 201) {
  return Bench::MedianBatchedNs(call, repeats);
}

double MaxRelativeError(const float* got, const fftw_complex* reference, uint32_t n) {
  double peak = 0, worst = 0;
  for (uint32_t k = 0; k < n; ++k) {
    const std::complex<double> r(reference[k][0], reference[k][1]);
    peak = std::max(peak, std::abs(r));
    worst = std::max(worst, std::abs(std::complex<double>(got[2 * k], got[2 * k + 1]) - r));
  }
  return worst / peak;
}

}  // namespace

int main(int argc, char** argv) {
  const bool json = argc > 1 && std::strcmp(argv[1], "--json") == 0;
  if (!json)
    std::printf("%6s %10s %10s %10s %8s %12s %12s\n", "N", "copy ns", "cmsis ns", "fftwf ns", "cmsis/fftwf",
                "cmsis err", "fftwf err");
  for (uint32_t n = 16; n <= 4096; n *= 2) {
    // The input: seeded complex float32; the reference: its float64 transform.
    std::mt19937 rng(n);
    std::normal_distribution<float> normal;
    auto* input = static_cast<float*>(fftwf_malloc(sizeof(float) * 2 * n));
    auto* work = static_cast<float*>(fftwf_malloc(sizeof(float) * 2 * n));
    auto* reference = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * n));
    // FFTW_MEASURE overwrites the buffer while planning: plan before filling it.
    fftwf_plan plan = fftwf_plan_dft_1d(static_cast<int>(n), reinterpret_cast<fftwf_complex*>(work),
                                        reinterpret_cast<fftwf_complex*>(work), FFTW_FORWARD, FFTW_MEASURE);
    fftw_plan referencePlan = fftw_plan_dft_1d(static_cast<int>(n), reference, reference, FFTW_FORWARD, FFTW_ESTIMATE);
    for (uint32_t i = 0; i < 2 * n; ++i) input[i] = normal(rng);
    for (uint32_t i = 0; i < n; ++i) {
      reference[i][0] = input[2 * i];
      reference[i][1] = input[2 * i + 1];
    }
    fftw_execute(referencePlan);

    std::memcpy(work, input, sizeof(float) * 2 * n);
    Quillon::Corvane::arm_cfft_f32(n, work);
    const double cmsisError = MaxRelativeError(work, reference, n);
    std::memcpy(work, input, sizeof(float) * 2 * n);
    fftwf_execute(plan);
    const double fftwError = MaxRelativeError(work, reference, n);

    const double copyNs = MedianNs([&] {
      std::memcpy(work, input, sizeof(float) * 2 * n);
      Keep(work[0]);
    });
    const double cmsisNs = MedianNs([&] {
                             std::memcpy(work, input, sizeof(float) * 2 * n);
                             Quillon::Corvane::arm_cfft_f32(n, work);
                             Keep(work[0]);
                           }) -
                           copyNs;
    const double fftwNs = MedianNs([&] {
                            std::memcpy(work, input, sizeof(float) * 2 * n);
                            fftwf_execute(plan);
                            Keep(work[0]);
                          }) -
                          copyNs;

    if (json)
      std::printf(
          "{\"n\": %u, \"copy_ns\": %.1f, \"cmsis_ns\": %.1f, \"fftwf_ns\": %.1f, \"cmsis_error\": %.3e, "
          "\"fftwf_error\": %.3e}\n",
          n, copyNs, cmsisNs, fftwNs, cmsisError, fftwError);
    else
      std::printf("%6u %10.1f %10.1f %10.1f %8.2f %12.2e %12.2e\n", n, copyNs, cmsisNs, fftwNs, cmsisNs / fftwNs,
                  cmsisError, fftwError);
    std::fflush(stdout);
    fftwf_destroy_plan(plan);
    fftw_destroy_plan(referencePlan);
    fftwf_free(input);
    fftwf_free(work);
    fftw_free(reference);
  }
  fftwf_cleanup();
  fftw_cleanup();
  return 0;
}
