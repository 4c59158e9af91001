// The frame check of every border (VerifySizePrefixedSignalFrame) on ordinary frames and on the
// costliest crafted ones, at about 1 KB, 3 KB and 1 MB: frames checked per second, and the ratio
// of the worst crafted frame's time to the ordinary frame's with the most tables for its size.
//   ordinary, one array: one Float array [2, n], as a radar source writes it
//   ordinary, many tables: signals of Int32 [4] arrays, the most tables a writer makes per byte
//   crafted, nested: offsets reused three vectors deep (signals, arrays, strings)
//   crafted, overlapping: String arrays whose vectors of offsets overlap (no offset reused)
//   crafted, one table: one vector of offsets that all lead to one Signal
//   shared, one vector: five signals that lead to one vector of Int32 [1] arrays
//   shared, strings: arrays of an Int32 value each that all lead to one vector of strings, as the
//     layout apart writes a frame whose slots lead to one such array (each part once past size / 4)
// "+ timestamp": the check as the file source and the ZeroMQ and multicast sources run it, which
// also tells whether the frame's timestamp is its own (RootFieldStandsAlone, then the plain check
// where it is not), and its time over the plain check's. "apart": the look before a write in place
// (ArrayValuesApart), looks per second and its answer, and the ratio of the worst crafted or shared
// frame's look to the ordinary frame's with the most tables. Each figure is the median of batches.
//
//   taskset -c 2 build/bench/bench_frame_check [repeats=15]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "Core/Serialization/ApartLayout.hpp"
#include "Core/Serialization/Schema.hpp"
#include "bench/BenchSupport.hpp"
#include "tests/fuzz/CraftedFrames.hpp"
#include "tests/fuzz/RelayoutFrames.hpp"

namespace {

namespace ser = Quillon::Serialization;
namespace fuzz = Quillon::Corvane::Fuzz;

std::vector<uint8_t> Finished(flatbuffers::FlatBufferBuilder& b) {
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

std::vector<uint8_t> OneArray(size_t n) {
  std::vector<float> values(2 * n, 0.25f);
  return Bench::TarnFloatFrame(7, 1000, 2, static_cast<uint16_t>(std::min<size_t>(n, 65535)), values);
}

// `count` Int32 [4] arrays in signals of 8.
std::vector<uint8_t> ManyTables(size_t count) {
  flatbuffers::FlatBufferBuilder b;
  std::vector<flatbuffers::Offset<ser::Signal>> signals;
  for (size_t s = 0; s * 8 < count; ++s) {
    std::vector<flatbuffers::Offset<ser::SignalArray>> arrays;
    for (size_t a = 0; a < 8 && s * 8 + a < count; ++a) {
      const int32_t values[] = {1, 2, 3, 4};
      const uint16_t dims[] = {4};
      auto shape = b.CreateVector(dims, 1);
      auto data = b.CreateVector(values, 4);
      arrays.push_back(ser::CreateSignalArray(b, static_cast<uint32_t>(a + 1),
                                              ser::CreateVariantArray(b, ser::VariantType::Int32, shape, 0, 0, data)));
    }
    signals.push_back(ser::CreateSignal(b, static_cast<uint32_t>(s + 1), b.CreateVector(arrays)));
  }
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, 7, 1000, 0, 0, b.CreateVector(signals)));
  return Finished(b);
}

std::vector<uint8_t> OneTable(size_t count) {
  flatbuffers::FlatBufferBuilder b;
  const auto signal = ser::CreateSignal(b, 1);
  b.StartVector(count, sizeof(flatbuffers::uoffset_t));
  for (size_t i = 0; i < count; ++i) b.PushElement(signal);
  const flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<ser::Signal>>> signals(b.EndVector(count));
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, 1, 2, 0, 0, signals));
  return Finished(b);
}

std::vector<uint8_t> Overlapping(size_t n) {
  return fuzz::OverlappingVectorsFrame(static_cast<uint32_t>(n), static_cast<uint32_t>(256 * (1 + n / 1024)));
}

// StringsSharedByTablesFrame(n, n) laid out apart: n arrays of their own values, one vector of n
// strings that each leads to.
std::vector<uint8_t> SharedStrings(size_t n) {
  const std::vector<uint8_t> frame =
      fuzz::StringsSharedByTablesFrame(static_cast<uint32_t>(n), static_cast<uint32_t>(n));
  flatbuffers::FlatBufferBuilder b;
  if (!ser::LayOutApart(frame, b)) return frame;
  return Finished(b);
}

// The smallest parameter from 1 on, doubling then halving, whose frame reaches `bytes`.
std::vector<uint8_t> OfSize(const std::function<std::vector<uint8_t>(size_t)>& make, size_t bytes) {
  size_t high = 1;
  while (make(high).size() < bytes) high *= 2;
  size_t low = high / 2;
  while (low + 1 < high) {
    const size_t middle = (low + high) / 2;
    (make(middle).size() < bytes ? low : high) = middle;
  }
  return make(high);
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
  struct Shape {
    const char* name;
    bool crafted;
    std::function<std::vector<uint8_t>(size_t)> make;
  };
  const Shape shapes[] = {
      {"ordinary, one array", false, OneArray},
      {"ordinary, many tables", false, ManyTables},
      {"crafted, nested", true, [](size_t n) { return fuzz::NestedSharingFrame(static_cast<uint32_t>(n)); }},
      {"crafted, overlapping", true, Overlapping},
      {"crafted, one table", true, OneTable},
      {"shared, one vector", true,
       [](size_t n) { return fuzz::SignalsSharingOneVectorFrame(5, static_cast<uint32_t>(n)); }},
      {"shared, strings", true, SharedStrings},
  };
  std::printf("frames checked per second, median of %d batches\n", repeats);
  std::printf("%-24s %9s %9s %14s %10s %14s %7s %14s %6s\n", "frame", "size", "bytes", "frames/s", "verdict",
              "+ timestamp/s", "ratio", "apart/s", "apart");
  for (const size_t size : {size_t{1} << 10, size_t{3} << 10, size_t{1} << 20}) {
    double tables = 0, worst = 0, lookTables = 0, lookWorst = 0;
    for (const Shape& shape : shapes) {
      // Held 8-aligned, as a record holds its frame.
      const std::vector<uint8_t> made = OfSize(shape.make, size);
      std::vector<uint64_t> storage(made.size() / 8 + 1);
      std::memcpy(storage.data(), made.data(), made.size());
      const std::span<const uint8_t> frame(reinterpret_cast<const uint8_t*>(storage.data()), made.size());
      bool sound = false;
      const double ns = Bench::MedianBatchedNs([&] { sound = ser::VerifySizePrefixedSignalFrame(frame); }, repeats);
      bool taken = false;
      const double told = Bench::MedianBatchedNs(
          [&] {
            taken = ser::RootFieldStandsAlone(frame, ser::SignalFrame::VT_TIMESTAMP) ||
                    ser::VerifySizePrefixedSignalFrame(frame);
          },
          repeats);
      if (taken != sound) std::printf("the two checks disagree on the next frame\n");
      bool apart = false;
      const double look = Bench::MedianBatchedNs([&] { apart = ser::ArrayValuesApart(frame); }, repeats);
      std::printf("%-24s %9zu %9zu %14.0f %10s %14.0f %7.2f %14.0f %6s\n", shape.name, size, frame.size(), 1e9 / ns,
                  sound ? "sound" : "refused", 1e9 / told, told / ns, 1e9 / look, apart ? "yes" : "no");
      if (!shape.crafted) tables = std::max(tables, ns), lookTables = std::max(lookTables, look);
      if (shape.crafted) worst = std::max(worst, ns), lookWorst = std::max(lookWorst, look);
    }
    std::printf("%-24s %9zu %9s %14.1f  (worst crafted / ordinary, many tables)\n", "ratio", size, "", worst / tables);
    std::printf("%-24s %9zu %9s %14.1f  (worst crafted or shared / ordinary, many tables)\n", "apart ratio", size, "",
                lookWorst / lookTables);
  }
  return 0;
}
