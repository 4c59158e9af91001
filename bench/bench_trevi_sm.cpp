// Microseconds per step of the Trevi state-machine core, with every M-of-N window 512 long (one
// ring) and 65535 long (the longest walk, 128 rings), on a seeded detection sequence. Prints:
//   N <window> us/step <time> ratio <time / time at N 512>
//
//   bench_trevi_sm [steps]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "BenchSupport.hpp"
#include "trevi_state_machine.h"

namespace {

double MicrosecondsPerStep(uint16_t n, long steps) {
  TreviMofN table[25];
  TreviWindow windows[5][5] = {};
  for (auto& e : table) e = {static_cast<uint16_t>(n / 4), n};
  for (auto& row : windows) {
    row[3] = {-0.5f, 0.5f};
    row[4] = {-0.3f, 0.3f};
  }
  const int32_t order[5] = {0, 1, 0, 1, 0};
  const float coefficients[2] = {0.25f, 0.4f};
  TreviStateMachineCore core;
  std::memset(&core, 0, sizeof core);
  trevi_sm_init(&core, 10, table, windows, order, 0.0f, 0.1f);
  trevi_sm_set_range_scale(&core, coefficients, 0.0f, 0.1f);
  std::mt19937 rng(7);
  volatile float sink = 0.0f;
  const auto start = Bench::Clock::now();
  for (long t = 0; t < steps; ++t) {
    const uint32_t r = rng();
    int32_t state = 0;
    float confidence = 0.0f, distance = 0.0f;
    trevi_sm_step(&core, r & 1u, (r >> 1) & 1u, static_cast<uint8_t>((r >> 8) % 18),
                  static_cast<uint8_t>((r >> 16) % 18), &state, &confidence);
    sink = sink + trevi_sm_distance(&core, static_cast<uint32_t>(state), static_cast<uint8_t>((r >> 16) % 18),
                                    static_cast<uint8_t>((r >> 8) % 18), 3.0f, &distance);
  }
  return Bench::Seconds(start) * 1e6 / static_cast<double>(steps);
}

}  // namespace

int main(int argc, char** argv) {
  const long steps = argc > 1 ? std::atol(argv[1]) : 20000;
  const double base = MicrosecondsPerStep(512, steps);
  std::printf("N 512 us/step %.3f ratio 1.00\n", base);
  const double longest = MicrosecondsPerStep(65535, steps / 20 + 1);
  std::printf("N 65535 us/step %.3f ratio %.2f\n", longest, longest / base);
  return 0;
}
