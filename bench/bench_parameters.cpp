// Speed of the helpers on every node's path: typed parameter getters, GetSignalHelper, the array
// builders against a plain memcpy of the same bytes, range info, and parsing a large parameter
// file. Also counts heap allocations of the per-frame paths once warm.
//
//   build/bench/bench_parameters [scale]     (scale multiplies the iteration counts; default 1)
#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "Core/FlowNodeHelper.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "bench/BenchSupport.hpp"
#include "flowfile/ParameterText.hpp"

namespace {

// The global count of calls to the replaced operator new; each benchmark reads it before and after
// its loop.
std::atomic<uint64_t> g_allocations{0};

}  // namespace

// Replaces the global operator new so that every heap allocation in the process is counted. A zero
// size is rounded up to 1 byte, and a failed malloc throws std::bad_alloc.
void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Both deletes free with std::free, pairing with the malloc in operator new.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

namespace ser = Quillon::Serialization;
namespace fb = flatbuffers;
using Bench::Clock;
using Bench::Keep;
using Bench::Seconds;

// A set of `sections` sections with `keys` Float parameters each, built as parameter text.
std::vector<uint8_t> MakeParameterSet(int sections, int keys) {
  // Builds lines such as "[Section2]" and "key3 = 3.5;". The keys are Float because every value
  // has a fractional part.
  std::string text;
  for (int s = 0; s < sections; ++s) {
    text += "[Section" + std::to_string(s) + "]\n";
    for (int k = 0; k < keys; ++k) text += "key" + std::to_string(k) + " = " + std::to_string(k) + ".5;\n";
  }
  std::vector<uint8_t> out;
  // The text is parsed into the size-prefixed set bytes that the benchmarks read.
  ser::ParseParameterText(out, text);
  return out;
}

// `indexed`: as a delivery hands the set to a node, with its section ids.
void BenchGetters(double scale, int sections, int keys, bool indexed = false) {
  const auto bytes = MakeParameterSet(sections, keys);
  const auto* set = fb::GetSizePrefixedRoot<ser::ParameterSet>(bytes.data());
  // In indexed mode, the set's section ids are published through ser::detail::indexedSet for the
  // lookups to use, and that global is cleared after the loop.
  const std::vector<uint32_t> ids = indexed ? ser::SectionIds(*set) : std::vector<uint32_t>();
  if (indexed) ser::detail::indexedSet = {set, ids};

  // Queries over the whole set: a large one is then read from memory, not from the cache.
  const size_t distinct = std::bit_ceil(std::max<size_t>(4096, size_t(sections) * 2));
  std::vector<std::pair<uint32_t, uint32_t>> queries;
  std::mt19937 rng(1);
  for (size_t i = 0; i < distinct; ++i) {
    // Names are hashed before timing starts, so the loop measures only the lookups.
    const int s = int(rng() % sections), k = int(rng() % keys);
    queries.emplace_back(ser::Fnv1a32(("Section" + std::to_string(s)).c_str()),
                         ser::Fnv1a32(("key" + std::to_string(k)).c_str()));
  }
  const uint64_t n = uint64_t(20'000'000 * scale);
  float sum = 0;
  const uint64_t allocationsBefore = g_allocations.load();
  const auto start = Clock::now();
  for (uint64_t i = 0; i < n; ++i) {
    // Since distinct is a power of two, the mask cycles through the queries without a modulo.
    const auto& [section, key] = queries[i & (distinct - 1)];
    const auto* value = ser::FindParameterValueById(ser::FindSection(set, section), key);
    // A missing value counts as 0, and the sum is kept so the loop cannot be removed.
    sum += ser::GetFloatAt(value, 0).value_or(0.0f);
  }
  const double t = Seconds(start);
  // Cleared so that later runs and benchmarks go back to unindexed lookups.
  ser::detail::indexedSet = {};
  Keep(sum);
  std::printf(
      "parameter getter (%dx%d set%s, FindSection+FindParameterValueById+GetFloatAt): %.1f M lookups/s, %.1f ns each, "
      "%llu allocations\n",
      sections, keys, indexed ? ", indexed" : "", n / t / 1e6, t / n * 1e9,
      (unsigned long long)(g_allocations.load() - allocationsBefore));
}

void BenchSignalHelper(double scale) {
  // 8 signals of 8 arrays each; look up the first and the last array.
  Quillon::Corvane::FrameRecord record;
  auto& b = ser::ClearFrameRecord(record);
  std::vector<float> data(16, 1.0f);
  const uint16_t shape[] = {16};
  std::vector<fb::Offset<ser::Signal>> signals;
  for (uint32_t s = 0; s < 8; ++s) {
    std::vector<fb::Offset<ser::SignalArray>> arrays;
    // Array ids 1 to 8 are placed in each of signals 1 to 8, and each array holds 16 floats.
    for (uint32_t a = 0; a < 8; ++a)
      arrays.push_back(ser::CreateVariantArrayFromData<ser::VariantType::Float>(b, {a + 1, shape, data}));
    signals.push_back(ser::CreateSignal(b, s + 1, b.CreateVector(arrays), 0));
  }
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, 1, 2, 0, 0, b.CreateVector(signals)));
  record.MarkWritten();
  const ser::SignalFrame* frame = record.GetSignalFrame();

  // Pair (1, 1) is found first and pair (8, 8) last among the 64 arrays, so the two timings bound
  // the cost of a lookup.
  for (auto [signal, array, label] : {std::tuple{1u, 1u, "first of 64"}, std::tuple{8u, 8u, "last of 64"}}) {
    const uint64_t n = uint64_t(20'000'000 * scale);
    size_t total = 0;
    const uint64_t allocationsBefore = g_allocations.load();
    const auto start = Clock::now();
    for (uint64_t i = 0; i < n; ++i) {
      auto view = ser::GetSignalHelper<ser::VariantType::Float>(frame, signal, array);
      total += view.data.size();
      Keep(view.data.data());
    }
    const double t = Seconds(start);
    Keep(total);
    std::printf("GetSignalHelper<Float> (%s): %.1f M lookups/s, %.1f ns each, %llu allocations\n", label, n / t / 1e6,
                t / n * 1e9, (unsigned long long)(g_allocations.load() - allocationsBefore));
  }
}

void BenchArrayBuilder(double scale) {
  // Payloads of 1 KiB, 64 KiB and 8 MiB.
  for (size_t bytes : {size_t(1) << 10, size_t(64) << 10, size_t(8) << 20}) {
    const size_t count = bytes / sizeof(float);
    std::vector<float> data(count, 0.5f);
    // At least 4096 floats become {4096, count / 4096}, so 8 MiB gives {4096, 512} and 64 KiB
    // gives {4096, 4}. A smaller count becomes {count, 1}, so 1 KiB gives {256, 1}.
    const uint16_t shape[] = {uint16_t(count >= 4096 ? 4096 : count), uint16_t(count >= 4096 ? count / 4096 : 1)};
    // About 2 GB of payload is moved per size, with a minimum of 8 frames: roughly 1,953,125
    // frames for 1 KiB and 238 for 8 MiB.
    const uint64_t iterations = std::max<uint64_t>(8, uint64_t(scale * (2e9 / bytes)));

    // A node's frame: clear the record, one Float array in one signal, finish, mark written.
    Quillon::Corvane::FrameRecord record;
    auto writeFrame = [&] {
      auto& b = ser::ClearFrameRecord(record);
      b.FinishSizePrefixed(ser::CreateSignalFrameWithSignal(b, 1, 2, 0, 7, {1, shape, data}));
      record.MarkWritten();
    };
    // The untimed first frame grows the builder, so the counted frames show only the allocations a
    // warm record still makes.
    writeFrame();  // warm: the builder keeps its memory
    const uint64_t allocationsBefore = g_allocations.load();
    auto start = Clock::now();
    for (uint64_t i = 0; i < iterations; ++i) writeFrame();
    const double tBuild = Seconds(start);
    const uint64_t allocations = g_allocations.load() - allocationsBefore;

    // The memcpy baseline copies the same bytes the same number of times.
    std::vector<float> target(count);
    start = Clock::now();
    for (uint64_t i = 0; i < iterations; ++i) {
      std::memcpy(target.data(), data.data(), bytes);
      Keep(target.data());
    }
    const double tCopy = Seconds(start);

    // Throughput is bytes × frames / seconds / 1e9. A ratio below 1 means building a frame is
    // slower than copying its payload.
    const double gbBuild = double(bytes) * iterations / tBuild / 1e9;
    const double gbCopy = double(bytes) * iterations / tCopy / 1e9;
    std::printf(
        "frame with one %7zu-byte Float array: %6.2f GB/s (%.0f ns/frame), memcpy %6.2f GB/s, ratio %.2f, %llu "
        "allocations in %llu frames\n",
        bytes, gbBuild, tBuild / iterations * 1e9, gbCopy, gbBuild / gbCopy, (unsigned long long)allocations,
        (unsigned long long)iterations);
  }
}

void BenchRangeInfo(double scale) {
  Quillon::Corvane::FrameRecord record;
  Quillon::Corvane::RangeInfo info;
  info.NumberOfBins = 512;
  info.BinLength = 0.05f;
  auto writeFrame = [&] {
    auto& b = ser::ClearFrameRecord(record);
    auto changes = Quillon::Corvane::WriteRangeInfo(b, info);
    b.FinishSizePrefixed(ser::CreateSignalFrame(b, 1, 2, 0, changes, 0));
    record.MarkWritten();
  };
  // Warms the builder, for the same reason as in BenchArrayBuilder.
  writeFrame();
  const uint64_t n = uint64_t(2'000'000 * scale);
  uint64_t allocationsBefore = g_allocations.load();
  auto start = Clock::now();
  for (uint64_t i = 0; i < n; ++i) writeFrame();
  double t = Seconds(start);
  std::printf("WriteRangeInfo frame: %.0f ns each, %llu allocations\n", t / n * 1e9,
              (unsigned long long)(g_allocations.load() - allocationsBefore));

  uint32_t bins = 0;
  allocationsBefore = g_allocations.load();
  start = Clock::now();
  // The same written frame is read back on every pass, and the summed bin counts are kept so the
  // reads are not removed.
  for (uint64_t i = 0; i < n; ++i) bins += Quillon::Corvane::ReadRangeInfo(ser::GetStateChanges(record)).NumberOfBins;
  t = Seconds(start);
  Keep(bins);
  std::printf("ReadRangeInfo of a frame (nested set verified): %.0f ns each, %llu allocations\n", t / n * 1e9,
              (unsigned long long)(g_allocations.load() - allocationsBefore));
}

void BenchParameterFile() {
  // 10,000 lines: 400 sections, scalars of every type, rows and a small matrix, comments.
  std::string text;
  int lines = 0;
  // Each section takes one header line plus 24 keys, 25 lines in all, so 10,000 lines give 400
  // sections. The inner condition stops exactly at 10,000.
  for (int s = 0; lines < 10000; ++s) {
    text += "[Node" + std::to_string(s) + "]   # section\n";
    ++lines;
    const char* values[] = {"42",
                            "-1.5e-3",
                            "0.25d",
                            "0xFF00FF00",
                            "true",
                            "\"a quoted string\"",
                            "bareString",
                            "{1, 2, 3, 4, 5, 6, 7, 8}",
                            "{0.5, 1.5}, {2.5, 3.5}",
                            "1, 2, 3"};
    // Keys cycle through the ten value forms by k % 10.
    for (int k = 0; k < 24 && lines < 10000; ++k, ++lines)
      text += "key_" + std::to_string(k) + " = " + values[k % 10] + ";\n";
  }
  std::vector<uint8_t> out;
  // Only the parse is timed, once, excluding the building of the text.
  const auto start = Clock::now();
  ser::ParseParameterText(out, text);
  const double t = Seconds(start);
  std::printf("parameter text of %d lines (%zu bytes) to a parameter set: %.1f ms\n", lines, text.size(), t * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  // The scale multiplies every count except the parameter file's, which is parsed once.
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  // Getter runs over sets of growing size: 4 x 8, 64 x 32, and 80000 x 2 both without and with the
  // section index.
  BenchGetters(scale, 4, 8);
  BenchGetters(scale, 64, 32);
  BenchGetters(scale, 80000, 2);
  BenchGetters(scale, 80000, 2, /*indexed=*/true);
  BenchSignalHelper(scale);
  BenchArrayBuilder(scale);
  BenchRangeInfo(scale);
  BenchParameterFile();
  return 0;
}
