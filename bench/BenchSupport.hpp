#pragma once
// Shared by the benchmarks: wall-clock timing and the frames the file benchmarks record and replay.
#include <flatbuffers/flatbuffers.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "Core/Serialization/Schema.hpp"

namespace Bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// A size-prefixed frame with one Tarn signal holding one BBIQ Float array [rows, columns] of
// `values` (rows * columns of them).
inline std::vector<uint8_t> TarnFloatFrame(uint32_t sequence, uint64_t timestamp, uint16_t rows, uint16_t columns,
                                           const std::vector<float>& values) {
  namespace ser = Quillon::Serialization;
  flatbuffers::FlatBufferBuilder b(values.size() * sizeof(float) + 1024);
  const uint16_t dims[] = {rows, columns};
  auto shape = b.CreateVector(dims, 2);
  auto data = b.CreateVector(values);
  auto array = ser::CreateVariantArray(b, ser::VariantType::Float, shape, 0, 0, 0, data);
  std::vector<flatbuffers::Offset<ser::SignalArray>> arrays{ser::CreateSignalArray(b, 0x781AC48Bu, array)};
  auto arraysVec = b.CreateVector(arrays);
  std::vector<flatbuffers::Offset<ser::Signal>> signals{ser::CreateSignal(b, 0x5AF51478u, arraysVec)};
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, sequence, timestamp, 0, 0, b.CreateVector(signals)));
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

}  // namespace Bench
