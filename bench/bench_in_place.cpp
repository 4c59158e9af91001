// What a write in place costs a frame: StaticRemovalInplace_IIR on a Tarn frame [2, 256] (2 KiB)
// and [2, 16384] (128 KiB) in its parent's record, the record written before each call as a source
// leaves it: built by its builder (as a tarnSource or a generator builds it), copied in as bytes of
// unknown layout (as a replay or a socket copies it; the first write in place looks at it once),
// and copied in with the array's vtable inside its own values (laid out apart before the write).
// "write" is the record's write alone, the yardstick; "node" the node's call after it; ns per
// frame, the median of batches.
//
//   taskset -c 2 build/bench/bench_in_place [repeats=31]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "Core/Corvane.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Nodes/StaticRemoval/StaticRemovalInplace_IIR.hpp"
#include "bench/BenchSupport.hpp"

namespace {

using namespace Quillon::Corvane;
namespace ser = Quillon::Serialization;

constexpr uint32_t kTarn = 0x5AF51478u, kBbiq = 0x781AC48Bu;

// A Tarn frame [2, bins] of `values` into `b`, with the range information when `info`.
void BuildTarn(flatbuffers::FlatBufferBuilder& b, uint16_t bins, const std::vector<float>& values, bool info) {
  flatbuffers::Offset<flatbuffers::Vector<uint8_t>> changes = 0;
  if (info) {
    RangeInfo range;
    range.valid = true;
    range.NumberOfBins = bins;
    range.RangeOffset = 0.5f;
    range.BinLength = 0.25f;
    changes = WriteRangeInfo(b, range);
  }
  const uint16_t dims[] = {2, bins};
  const auto shape = b.CreateVector(dims, 2);
  const auto data = b.CreateVector(values);
  const auto array =
      ser::CreateSignalArray(b, kBbiq, ser::CreateVariantArray(b, ser::VariantType::Float, shape, 0, 0, 0, data));
  const auto signal = ser::CreateSignal(b, kTarn, b.CreateVector(&array, 1));
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, 7, 1000, 0, changes, b.CreateVector(&signal, 1)));
}

std::vector<uint8_t> TarnBytes(uint16_t bins, const std::vector<float>& values) {
  flatbuffers::FlatBufferBuilder b;
  BuildTarn(b, bins, values, false);
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// The same frame with its first values holding the array's vtable, read from there.
std::vector<uint8_t> VtableInValues(uint16_t bins, std::vector<float> values) {
  const auto arrayOf = [](const std::vector<uint8_t>& frame) {
    return reinterpret_cast<const uint8_t*>(
        flatbuffers::GetSizePrefixedRoot<ser::SignalFrame>(frame.data())->signals()->Get(0)->arrays()->Get(0)->array());
  };
  std::vector<uint8_t> frame = TarnBytes(bins, values);
  const uint8_t* vtable = arrayOf(frame) - flatbuffers::ReadScalar<int32_t>(arrayOf(frame));
  std::memcpy(values.data(), vtable, flatbuffers::ReadScalar<uint16_t>(vtable));
  frame = TarnBytes(bins, values);
  const auto* table = arrayOf(frame);
  const auto* first = reinterpret_cast<const ser::VariantArray*>(table)->data_float()->data();
  flatbuffers::WriteScalar<int32_t>(const_cast<uint8_t*>(table),
                                    static_cast<int32_t>(table - reinterpret_cast<const uint8_t*>(first)));
  return frame;
}

void Rows(uint16_t bins, int repeats) {
  std::vector<float> values(2 * size_t{bins});
  for (size_t i = 0; i < values.size(); ++i) values[i] = 0.25f * static_cast<float>(i % 17) - 1.0f;
  const std::vector<uint8_t> bytes = TarnBytes(bins, values);
  const std::vector<uint8_t> overlaid = VtableInValues(bins, values);
  if (!ser::VerifySizePrefixedSignalFrame(bytes) || !ser::VerifySizePrefixedSignalFrame(overlaid)) {
    std::fprintf(stderr, "the frames do not verify\n");
    std::exit(1);
  }
  StaticRemovalInplace_IIR node(1);
  node.flags = NodeFlags::InPlace;
  node.BuildUp();
  std::vector<FrameRecord> records(2);
  const uint32_t inputs[] = {1};
  FrameRecord& record = records[1];
  record.Clear();
  BuildTarn(record.builder, bins, values, true);
  record.MarkWritten();
  node.Process(records, inputs, 1);  // the range information sets the node up

  const auto built = [&] {
    record.Clear();
    BuildTarn(record.builder, bins, values, false);
    record.MarkBuilt();
  };
  const auto copied = [&] { record.Assign(bytes); };
  const auto laidOver = [&] { record.Assign(overlaid); };
  for (const auto& [name, write] : {std::pair<const char*, std::function<void()>>{"built", built},
                                    {"copied in", copied},
                                    {"vtable in its values", laidOver}}) {
    const double alone = Bench::MedianBatchedNs(
        [&] {
          write();
          Bench::Keep(record.revision);
        },
        repeats);
    const double withNode = Bench::MedianBatchedNs(
        [&] {
          write();
          Bench::Keep(node.Process(records, inputs, 1));
        },
        repeats);
    std::printf("[2, %5u] %-24s %9zu %10.1f %10.1f %10.1f\n", bins, name, bytes.size(), alone, withNode,
                withNode - alone);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(3, std::atoi(argv[1])) : 31;
  std::printf("ns per frame, median of %d batches\n", repeats);
  std::printf("%-35s %9s %10s %10s %10s\n", "frame, its record written", "bytes", "write", "write+node", "node");
  Rows(256, repeats);
  Rows(16384, repeats);
  return 0;
}
