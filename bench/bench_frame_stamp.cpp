// Cost of restamping a frame as a fileSource in sync mode and a syncBuffer do for every frame: the
// frame copied into a record (FrameRecord::Assign), then its timestamp set. "write" sets it with the
// plain flatbuffers mutator, in place whatever else shares its bytes; "SetTimestamp" is the record's
// own call on a copy that carries what its source knew of the layout (a frame laid out by a
// builder: its fields are its own), as a syncBuffer's copy of its parent's frame does; "unknown"
// the same for a copy of bytes of unknown layout (a record written from a file or a socket), which
// the setter looks at once; "verify" is one frame check of the same frame, for scale. Each figure
// is the median of batches, in ns per frame, the copy included. Then the run loop's stamp of the
// tick frame, both fields each tick, written with the mutators and with the record's setters; last
// the syncBuffer node itself, ns per frame it passes on, from a parent whose frames its builder
// laid out and from one whose frames came as bytes through a file source's or a socket's check
// (a source that does not restamp them itself): the node alone, the parent holding what that check
// told of the frame, and the check and the parent's copy of every frame with it.
//
//   taskset -c 2 build/bench/bench_frame_stamp [repeats=31]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Core/Corvane.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Nodes/Sync/SyncBuffer.hpp"
#include "bench/BenchSupport.hpp"

namespace {

using namespace Quillon::Corvane;
namespace ser = Quillon::Serialization;

// The tick frame's shape: a sequence number and a timestamp.
std::vector<uint8_t> TickFrame() {
  flatbuffers::FlatBufferBuilder b;
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, 0xDEADBEEFu, 0xDEADBEEFDEADBEEFull, 0));
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

std::vector<uint8_t> FloatFrame(uint16_t columns) {
  std::vector<float> values(2 * size_t{columns}, 0.5f);
  return Bench::TarnFloatFrame(7, 1000, 2, columns, values);
}

// Many small tables: `signals` signals of `arrays` Int32 arrays [4] each.
std::vector<uint8_t> ManyTablesFrame(uint32_t signals, uint32_t arrays) {
  flatbuffers::FlatBufferBuilder b;
  std::vector<flatbuffers::Offset<ser::Signal>> signalOffsets;
  for (uint32_t s = 0; s < signals; ++s) {
    std::vector<flatbuffers::Offset<ser::SignalArray>> arrayOffsets;
    for (uint32_t a = 0; a < arrays; ++a) {
      const int32_t values[] = {1, 2, 3, 4};
      const uint16_t dims[] = {4};
      auto shape = b.CreateVector(dims, 1);
      auto data = b.CreateVector(values, 4);
      auto array = ser::CreateVariantArray(b, ser::VariantType::Int32, shape, 0, 0, data);
      arrayOffsets.push_back(ser::CreateSignalArray(b, a + 1, array));
    }
    signalOffsets.push_back(ser::CreateSignal(b, s + 1, b.CreateVector(arrayOffsets)));
  }
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, 7, 1000, 0, 0, b.CreateVector(signalOffsets)));
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// The tick frame's shape laid out by hand with the timestamp's low half on the sequence number.
std::vector<uint8_t> SharedFrame() {
  std::vector<uint8_t> bytes(32, 0);
  const auto put = [&](size_t at, uint32_t value, size_t width) { std::memcpy(bytes.data() + at, &value, width); };
  put(0, 28, 4);   // size
  put(4, 12, 4);   // root offset: table at 16
  put(8, 8, 2);    // vtable: 8 bytes,
  put(10, 16, 2);  // a table of 16,
  put(12, 8, 2);   // the sequence number and
  put(14, 8, 2);   // the timestamp both at 8
  put(16, 8, 4);   // table: its vtable 8 bytes before it
  put(24, 7, 4);
  return bytes;
}

#if CORVANE_BENCH_BASE != 0 && CORVANE_BENCH_BASE != 0x02c3be1 && CORVANE_BENCH_BASE != 0x68e6f92
#error "bench_frame_stamp knows the border check of no such revision (bench/BenchBase.hpp)"
#endif

// What the check of a source that does not restamp tells the record `parent` it copies a frame
// from a file or a socket into, read by a syncBuffer.
uint8_t BorderFacts(const FrameRecord& parent, std::span<const uint8_t> frame) {
#if CORVANE_BENCH_BASE == 0x02c3be1
  (void)parent;  // every check looked at the timestamp's bytes
  const std::optional<uint8_t> facts = FrameRecord::CheckIncoming(frame);
#elif CORVANE_BENCH_BASE == 0x68e6f92
  (void)parent;  // only the check of a source that restamps looked
  const std::optional<uint8_t> facts = FrameRecord::CheckIncoming(frame, false);
#else
  // Looked at where a reader restamps (the syncBuffer says so on the record at its calls).
  const std::optional<uint8_t> facts = FrameRecord::CheckIncoming(frame, parent.RestampedByReader());
#endif
  if (!facts) {
    std::fprintf(stderr, "the border check refuses the frame\n");
    std::exit(1);
  }
  return *facts;
}

void Row(const char* name, const std::vector<uint8_t>& frame, bool built, int repeats) {
  if (!ser::VerifySizePrefixedSignalFrame(frame)) {
    std::fprintf(stderr, "%s: the frame does not verify\n", name);
    std::exit(1);
  }
  FrameRecord record;
  const uint8_t known = built ? FrameRecord::kBuiltLayout : 0;
  uint64_t time = 1;
  const double write = Bench::MedianBatchedNs(
      [&] {
        record.Assign(frame);
        auto* root = flatbuffers::GetMutableSizePrefixedRoot<ser::SignalFrame>(
            const_cast<uint8_t*>(record.GetFrameBytes().data()));
        root->mutate_timestamp(++time);
        Bench::Keep(record.GetTimestamp());
      },
      repeats);
  const double stamp = Bench::MedianBatchedNs(
      [&] {
        record.Assign(frame, known);
        record.SetTimestamp(++time);
        Bench::Keep(record.GetTimestamp());
      },
      repeats);
  const double unknown = Bench::MedianBatchedNs(
      [&] {
        record.Assign(frame);
        record.SetTimestamp(++time);
        Bench::Keep(record.GetTimestamp());
      },
      repeats);
  const double verify =
      Bench::MedianBatchedNs([&] { Bench::Keep(ser::VerifySizePrefixedSignalFrame(frame)); }, repeats);
  std::printf("%-34s %9zu %10.1f %13.1f %9.1f %8.1f %8.1f\n", name, frame.size(), write, stamp, stamp - write, unknown,
              verify);
}

// Services for a syncBuffer alone: its sync points and published sets go nowhere.
struct NoClock : Quillon::Corvane::FlowClock {
  uint64_t Now() override { return 0; }
  uint32_t SequenceNumber() override { return 0; }
  void AddSyncPoint(uint64_t) override {}
};
struct NoEvents : Quillon::Corvane::FlowEvents {
  void Publish(Quillon::Corvane::FlowNode*, std::span<const uint8_t>) override {}
};
struct QuietServices : Quillon::Corvane::FlowServices {
  Quillon::Corvane::FlowEvents& GetEvents() override { return events; }
  Quillon::Corvane::FlowClock& GetClock() override { return clock; }
  Quillon::Corvane::IFlowSharedMemory* GetSharedMemory() override { return nullptr; }
  bool TapFrame(uint32_t, std::span<const uint8_t>) override { return true; }
  NoClock clock;
  NoEvents events;
};

// A syncBuffer between a parent (slot 1) holding `frame`, which its builder laid out or which was
// copied in as bytes, and its own record (slot 2): ns per frame it passes on; for bytes copied in,
// also with the source's check and copy of every frame.
void SyncBufferRow(const char* name, const std::vector<uint8_t>& frame, bool built, int repeats) {
  QuietServices services;
  SyncBuffer node(1);
  node.services = &services;
  node.BuildUp();
  std::vector<FrameRecord> records(3);
  FrameRecord& parent = records[1];
  if (built) {
    parent.Clear();
    flatbuffers::FlatBufferBuilder& b = parent.builder;
    std::unique_ptr<ser::SignalFrameT> unpacked(
        flatbuffers::GetSizePrefixedRoot<ser::SignalFrame>(frame.data())->UnPack());
    b.FinishSizePrefixed(ser::SignalFrame::Pack(b, unpacked.get()));
    parent.MarkBuilt();
  }
  const uint32_t inputs[] = {1};
  const auto pass = [&] {
    Bench::Keep(node.Process(records, inputs, 2));
    Bench::Keep(records[2].GetTimestamp());
  };
  // As a file source or a socket's source copies it in, with what its check found.
  const auto receive = [&] { parent.Assign(frame, BorderFacts(parent, frame)); };
  if (!built) {
    receive();
    pass();  // the node's first call: from here on the source's check goes by what it said
    receive();
  }
  const double ns = Bench::MedianBatchedNs(pass, repeats);
  if (built) {
    std::printf("%-34s %9zu %10.1f %10s\n", name, frame.size(), ns, "-");
    return;
  }
  const double withSource = Bench::MedianBatchedNs(
      [&] {
        receive();
        pass();
      },
      repeats);
  std::printf("%-34s %9zu %10.1f %10.1f\n", name, frame.size(), ns, withSource);
}

// The run loop's stamp of the tick frame: its timestamp and sequence number set every tick in a
// record written once.
void TickRow(int repeats) {
  const std::vector<uint8_t> frame = TickFrame();
  FrameRecord record;
  record.Assign(frame);
  uint32_t tick = 1;
  const double write = Bench::MedianBatchedNs(
      [&] {
        auto* root = flatbuffers::GetMutableSizePrefixedRoot<ser::SignalFrame>(
            const_cast<uint8_t*>(record.GetFrameBytes().data()));
        root->mutate_timestamp(++tick);
        root->mutate_sequence_number(tick);
        Bench::Keep(record.GetTimestamp());
      },
      repeats);
  const double set = Bench::MedianBatchedNs(
      [&] {
        record.SetTimestamp(++tick);
        record.SetSequenceNumber(tick);
        Bench::Keep(record.GetTimestamp());
      },
      repeats);
  std::printf("%-34s %9zu %10.1f %13.1f %9.1f\n", "tick frame, every tick", frame.size(), write, set, set - write);
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(3, std::atoi(argv[1])) : 31;
  Bench::PrintBase();
  std::printf("ns per frame, median of %d batches: assign + write / assign + SetTimestamp\n", repeats);
  std::printf("%-34s %9s %10s %13s %9s %8s %8s\n", "frame", "bytes", "write", "SetTimestamp", "added", "unknown",
              "verify");
  Row("tick frame", TickFrame(), true, repeats);
  Row("[2, 256] Float (2 KiB)", FloatFrame(256), true, repeats);
  Row("[2, 16384] Float (128 KiB)", FloatFrame(16384), true, repeats);
  Row("16 signals x 8 Int32 arrays", ManyTablesFrame(16, 8), true, repeats);
  Row("timestamp over sequence number", SharedFrame(), false, repeats);
  std::printf("ns per tick: both fields written / SetTimestamp + SetSequenceNumber\n");
  TickRow(repeats);
  std::printf("ns per frame through a syncBuffer: the node alone, and with its source's check and copy\n");
  std::printf("%-34s %9s %10s %10s\n", "frame", "bytes", "syncBuffer", "+ source");
  SyncBufferRow("syncBuffer, [2, 256], built", FloatFrame(256), true, repeats);
  SyncBufferRow("syncBuffer, [2, 256], copied in", FloatFrame(256), false, repeats);
  SyncBufferRow("syncBuffer, 16 x 8 Int32, built", ManyTablesFrame(16, 8), true, repeats);
  SyncBufferRow("syncBuffer, 16 x 8 Int32, copied in", ManyTablesFrame(16, 8), false, repeats);
  return 0;
}
