#pragma once
// Shared by the benchmarks: wall-clock timing and the frames the file benchmarks record and replay.
#include <flatbuffers/flatbuffers.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "Core/Serialization/Schema.hpp"
#include "bench/BenchBase.hpp"

namespace Bench {

// The first line of a benchmark built against an earlier revision (bench/BenchBase.hpp).
inline void PrintBase() {
  if (CORVANE_BENCH_BASE != 0)
    std::printf("built against the interface of revision %07x (CORVANE_BENCH_BASE)\n",
                static_cast<unsigned>(CORVANE_BENCH_BASE));
}

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// Keeps the compiler from dropping a computation whose result is otherwise unused.
template <class T>
void Keep(const T& value) {
  asm volatile("" : : "r,m"(value) : "memory");
}

// Median over `repeats` batches of the mean time per call, in ns; each batch lasts about 50 us.
template <class F>
double MedianBatchedNs(F&& call, int repeats) {
  int batch = 1;
  for (;;) {
    const auto start = Clock::now();
    for (int i = 0; i < batch; ++i) call();
    if (Seconds(start) > 50e-6 || batch >= (1 << 20)) break;
    batch *= 2;
  }
  std::vector<double> ns(repeats);
  for (double& t : ns) {
    const auto start = Clock::now();
    for (int i = 0; i < batch; ++i) call();
    t = Seconds(start) * 1e9 / batch;
  }
  std::nth_element(ns.begin(), ns.begin() + repeats / 2, ns.end());
  return ns[repeats / 2];
}

// A size-prefixed frame with one Tarn signal holding one BBIQ Float array [rows, columns] of
// `values` (rows * columns of them), and `changes` (a size-prefixed parameter set) as its state
// changes when given.
inline std::vector<uint8_t> TarnFloatFrame(uint32_t sequence, uint64_t timestamp, uint16_t rows, uint16_t columns,
                                           const std::vector<float>& values, const std::vector<uint8_t>& changes = {}) {
  namespace ser = Quillon::Serialization;
  flatbuffers::FlatBufferBuilder b(values.size() * sizeof(float) + changes.size() + 1024);
  const uint16_t dims[] = {rows, columns};
  auto shape = b.CreateVector(dims, 2);
  auto data = b.CreateVector(values);
  auto array = ser::CreateVariantArray(b, ser::VariantType::Float, shape, 0, 0, 0, data);
  std::vector<flatbuffers::Offset<ser::SignalArray>> arrays{ser::CreateSignalArray(b, 0x781AC48Bu, array)};
  auto arraysVec = b.CreateVector(arrays);
  std::vector<flatbuffers::Offset<ser::Signal>> signals{ser::CreateSignal(b, 0x5AF51478u, arraysVec)};
  flatbuffers::Offset<flatbuffers::Vector<uint8_t>> stateChanges = 0;
  if (!changes.empty()) {
    b.ForceVectorAlignment(changes.size(), 1, 8);
    stateChanges = b.CreateVector(changes);
  }
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, sequence, timestamp, 0, stateChanges, b.CreateVector(signals)));
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

}  // namespace Bench
