// Input throughput of the Trevi emulation decimator (3-byte counters, 64 bins, windows of 4 frames
// with 2 summed and range groups of 2), in MB/s of input bytes, against memcpy of the same bytes.
// Prints: decimator <MB/s> memcpy <MB/s> ratio <decimator / memcpy>
//
//   bench_trevi_decimator [frames]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "BenchSupport.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Nodes/Trevi/TreviEmulationDecimator.hpp"

namespace ser = Quillon::Serialization;
using namespace Quillon::Corvane;

// Feeds one fixed input frame of 64 * 2 * 3 = 384 random bytes to the decimator 200000 times by
// default, then copies the same bytes as often with memcpy.
int main(int argc, char** argv) {
  const long frames = argc > 1 ? std::atol(argv[1]) : 200000;
  constexpr uint16_t bins = 64, width = 3;
  std::vector<uint8_t> bytes(bins * 2 * width);
  std::mt19937 rng(3);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());

  TreviEmulationDecimator node(1);
  node.DecimationFactor = 4;
  node.NumFramesToDecimate = 2;
  node.RangeDecimFactor = 2;
  node.BytesPerCounter = width;
  node.FPS = 64.0f;
  std::vector<FrameRecord> records(2);
  {
    auto& b = records[0].builder;
    const auto changes = WriteRangeInfo(b, RangeInfo{true, bins, -0.3f, 0.05f, 1});
    const uint16_t dims[] = {bins, 2, width};
    const auto shape = b.CreateVector(dims, 3);
    const auto data = b.CreateVector(bytes);
    const auto array = ser::CreateVariantArray(b, ser::VariantType::Binary, shape, 0, 0, 0, 0, 0, 0, data);
    std::vector<flatbuffers::Offset<ser::SignalArray>> arrays{
        ser::CreateSignalArray(b, TreviEmulationIds::kArrayBbiqBytes, array)};
    std::vector<flatbuffers::Offset<ser::Signal>> signals{ser::CreateSignal(b, 0x5AF51478u, b.CreateVector(arrays))};
    b.FinishSizePrefixed(ser::CreateSignalFrame(b, 1, 1, 0, changes, b.CreateVector(signals)));
    records[0].MarkWritten();
  }
  const std::vector<uint32_t> parent{0};
  auto start = Bench::Clock::now();
  for (long t = 0; t < frames; ++t) node.Process(records, parent, 1);
  // The input rate is frames * 384 bytes over the elapsed seconds, in millions of bytes per
  // second.
  const double decimator = static_cast<double>(frames) * bytes.size() / Bench::Seconds(start) / 1e6;

  std::vector<uint8_t> target(bytes.size());
  volatile uint8_t sink = 0;
  start = Bench::Clock::now();
  for (long t = 0; t < frames; ++t) {
    // Changing one byte and reading one copied byte into the volatile sink gives each copy a
    // result that is used.
    bytes[0] = static_cast<uint8_t>(t);
    std::memcpy(target.data(), bytes.data(), bytes.size());
    sink = sink + target[static_cast<size_t>(t) % target.size()];
  }
  const double copy = static_cast<double>(frames) * bytes.size() / Bench::Seconds(start) / 1e6;
  // A ratio below 1 means the decimator takes in fewer bytes per second than memcpy copies.
  std::printf("decimator %.1f memcpy %.1f ratio %.4f\n", decimator, copy, decimator / copy);
  return 0;
}
