// Records holding raw bytes (the raw RF buffer of a fileSource with OutputRawBuffer, a device
// buffer) instead of a frame: frame readers see no frame and refuse them with an error naming
// the reader; nodes that only pass records on keep them raw.
//
// The raw bytes used here start with the words 8 and 0x7F000000: read as a size-prefixed frame
// they would pass for a 12-byte frame whose root table lies 2 GiB behind the buffer.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FlowRunDriver.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Nodes/Buffers/FrameBuffer.hpp"
#include "Nodes/Buffers/SignalFrameBuffer.hpp"
#include "Nodes/FileIO/FileSource.hpp"
#include "Nodes/FrameUtils/CheckSequenceNumber.hpp"
#include "Nodes/FrameUtils/FrameConfigurator.hpp"
#include "Nodes/FrameUtils/FrameDecimator.hpp"
#include "Nodes/FrameUtils/PassthroughNode.hpp"
#include "Nodes/FrameUtils/ProfileFrameStats.hpp"
#include "Nodes/Sync/SyncBuffer.hpp"
#include "Nodes/Sync/SyncGate.hpp"
#include "data/recordings/RecordingWriters.hpp"
#include "flowfile/ParameterText.hpp"
#include "kit/PublisherNode.hpp"
#include "kit/TestNodes.hpp"

namespace {

using namespace Quillon::Corvane;
using TestKit::InMemoryFlow;
namespace ser = Quillon::Serialization;
using Bytes = std::vector<uint8_t>;

// Section the reader cases are declared with; the parameter text given to them is headed "[cfg]"
// to match the name hashed here.
constexpr SectionRef kConfig{0, ser::Fnv1a32("cfg")};

// Three samples (words 8, 0x7F000000, 1.0f), Tx mask 1, Rx mask 3.
Bytes CrashingRawBuffer() {
  // Five 32-bit words make 20 bytes, which is the size every expected refusal text in this file
  // names.
  const uint32_t words[] = {8, 0x7F000000, 0x3F800000, 1, 3};
  // The words are copied in host byte order, so on a little-endian host the buffer starts with the
  // bytes of 8 and then of 0x7F000000.
  Bytes bytes(sizeof(words));
  std::memcpy(bytes.data(), words, sizeof(words));
  return bytes;
}

// Builds the exact refusal text expected from a frame reader: `where` names the reader or tap,
// node and slot, and `bytes` is the raw buffer's size.
std::string RawBufferText(const std::string& where, size_t bytes) {
  return where + " holds a raw buffer of " + std::to_string(bytes) +
         " bytes, not a SignalFrame; only a raw-buffer reader can take it";
}

// Turns flowfile parameter text into the serialized parameter bytes that SetParameters takes.
Bytes ParameterText(const std::string& text) {
  Bytes bytes;
  ser::ParseParameterText(bytes, text);
  return bytes;
}

// --- the record ----------------------------------------------------------------------------------

TEST(RawBufferRecord, ReadsAsNoFrameAndKeepsItsBytesForRawReaders) {
  FrameRecord r;
  // A frame is written first, so the test also shows that AssignRaw replaces an existing frame
  // rather than only filling an empty record.
  TestKit::WriteCountingFrame(r, 7, 1234, 5);
  const Bytes raw = CrashingRawBuffer();
  r.AssignRaw(raw);
  EXPECT_TRUE(r.HoldsRawBuffer());
  // Both revision counters must agree after the frame write and the raw assignment; the test pins
  // them at 3.
  EXPECT_EQ(r.revision, 3u);
  EXPECT_EQ(r.flatbufferRevision, 3u);
  // The frame view reports nothing instead of reading the leading words as a size prefix and a
  // root offset.
  EXPECT_TRUE(r.GetFrameBytes().empty());
  EXPECT_EQ(r.GetSignalFrame(), nullptr);
  EXPECT_EQ(r.GetSequenceNumber(), 0u);
  EXPECT_EQ(r.GetTimestamp(), 0u);
  r.SetTimestamp(99);  // no frame: nothing written into the raw bytes
  r.SetSequenceNumber(99);
  // The raw bytes come back unchanged, so the two setters above wrote nothing into them.
  const auto bytes = r.GetBufferBytes();
  EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), raw);
}

TEST(RawBufferRecord, RefusalNamesTheReaderTheSlotAndTheSize) {
  FrameRecord r;
  r.AssignRaw(CrashingRawBuffer());
  try {
    // Reader name, node id 12 and data slot 4 all appear in the message, followed by the 20-byte
    // size of the buffer.
    r.RefuseRawBuffer("PassthroughNode", 12, 4);
    FAIL() << "accepted";
  } catch (const FlowProcessError& e) {
    EXPECT_EQ(std::string(e.what()), RawBufferText("PassthroughNode node 12: data slot 4", 20));
  }
}

TEST(RawBufferRecord, AFrameWrittenAfterwardsIsReadAgain) {
  // Each writer is a different way of putting a frame back into a record that held raw bytes; each
  // must leave a readable frame and clear the raw state.
  std::vector<std::pair<const char*, std::function<void(FrameRecord&)>>> writers = {
      {"writer protocol", [](FrameRecord& r) { TestKit::WriteCountingFrame(r, 4, 40, 44); }},
      {"assign",
       [](FrameRecord& r) {
         FrameRecord source;
         TestKit::WriteCountingFrame(source, 4, 40, 44);
         // Assigning another record's frame bytes must also count as writing a frame.
         r.Assign(source.GetFrameBytes());
       }},
  };
  // A converter that fills the builder and keeps the revisions itself, without MarkWritten.
  writers.push_back({"converter", [](FrameRecord& r) {
                       FrameRecord source;
                       TestKit::WriteCountingFrame(source, 4, 40, 44);
                       const auto bytes = source.GetFrameBytes();
                       r.Clear();
                       r.builder.PushFlatBuffer(bytes.data(), bytes.size());
                     }});
  // A fresh raw record is used for each writer so that one writer's result cannot hide another's
  // failure.
  for (const auto& [name, write] : writers) {
    FrameRecord r;
    r.AssignRaw(CrashingRawBuffer());
    write(r);
    // After any of the writers the record reads as the frame with sequence 4 and counting value
    // 44.
    EXPECT_FALSE(r.HoldsRawBuffer()) << name;
    EXPECT_EQ(r.GetSequenceNumber(), 4u) << name;
    EXPECT_EQ(TestKit::ReadCountingValue(r), 44) << name;
    // For a record holding a frame, RefuseRawBuffer does not throw.
    EXPECT_NO_THROW(r.RefuseRawBuffer("Reader", 1, 0)) << name;
  }
}

TEST(RawBufferRecord, ANativeFrameConvertedLaterIsAFrame) {
  // A native writer after a raw one: the converter leaves a frame, which readers take.
  SignalFrameConverterRegistry::Register(
      1, [](std::unique_ptr<NativeFrame>*, FrameRecord& record) { TestKit::WriteCountingFrame(record, 9, 90, 99); },
      nullptr);
  FrameRecord r;
  r.AssignRaw(CrashingRawBuffer());
  // Raising the revision and setting nativeRevision to it marks a native writer as the latest one
  // after the raw assignment.
  r.revision += 1;
  r.nativeRevision = r.revision;
  // Reading the value runs the converter, which leaves a frame in place of the raw bytes.
  EXPECT_EQ(TestKit::ReadCountingValue(r), 99);
  EXPECT_FALSE(r.HoldsRawBuffer());
}

// --- frame readers -------------------------------------------------------------------------------

struct ReaderCase {
  // Test-name suffix, also printed by PrintTo.
  const char* name;
  // Name that starts the expected refusal text.
  const char* className;  // as the reader names itself
  // Flowfile parameter text for the [cfg] section; empty means no parameters are set.
  std::string parameters;
  // Adds the reader to the flow and returns it as a FlowNode.
  std::function<FlowNode&(InMemoryFlow&, InMemoryFlow::NodeSpec)> add;
};
// Makes gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const ReaderCase& c, std::ostream* out) { *out << c.name; }

template <class Node>
std::function<FlowNode&(InMemoryFlow&, InMemoryFlow::NodeSpec)> Adder() {
  // Every reader gets node id 40, which is the "node 40" in the expected message.
  return
      [](InMemoryFlow& flow, InMemoryFlow::NodeSpec node) -> FlowNode& { return flow.Add<Node>(std::move(node), 40u); };
}

class RawBufferReaders : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(RawBufferReaders, RefuseARawParentRecordNamingTheNode) {
  const ReaderCase& c = GetParam();
  InMemoryFlow flow(3);
  // The reader takes record 1 as its parent and writes record 2, out of the flow's three records.
  FlowNode& node = c.add(flow, InMemoryFlow::NodeSpec({1}, 2, 0, ProcessPolicy::AllParents, {kConfig}));
  flow.Attach();
  if (!c.parameters.empty()) node.SetParameters({}, ParameterText("[cfg] " + c.parameters), node.sections);
  node.BuildUp();
  // The parent record holds the raw bytes and is given the result Continue, as a parent that
  // produced output would leave it.
  flow.records[1].AssignRaw(CrashingRawBuffer());
  flow.records[1].lastResult = static_cast<uint32_t>(ProcessResult::Continue);
  // The reader's own record gets a frame with value 1, so the check at the end can tell whether
  // the reader overwrote it.
  TestKit::WriteCountingFrame(flow.records[2], 1, 1, 1);
  try {
    node.Process(flow.records, node.inputs, node.dataSlot);
    FAIL() << c.name << ": a raw record was read as a frame";
  } catch (const FlowProcessError& e) {
    // Data slot 1 is the raw parent record; the size 20 is the raw buffer's length.
    EXPECT_EQ(std::string(e.what()), RawBufferText(std::string(c.className) + " node 40: data slot 1", 20));
  }
  // The own record is not overwritten with anything taken from the raw bytes.
  EXPECT_EQ(TestKit::ReadCountingValue(flow.records[2]), 1);
}

// FrameConfigurator appears twice so that both its forwarding path and its manual-config path are
// covered.
INSTANTIATE_TEST_SUITE_P(
    Nodes, RawBufferReaders,
    ::testing::Values(ReaderCase{"passthrough", "PassthroughNode", "", Adder<PassthroughNode>()},
                      ReaderCase{"ProfileFrameStats", "ProfileFrameStats", "", Adder<ProfileFrameStats>()},
                      ReaderCase{"frameConfiguratorForwarding", "FrameConfigurator",
                                 "RangeBins = 3; RangeOffset = 0.0; BinLength = 1.0;", Adder<FrameConfigurator>()},
                      ReaderCase{"frameConfiguratorManual", "FrameConfigurator",
                                 "UseManualConfig = true; RangeBins = 3; RangeOffset = 0.0; BinLength = 1.0;",
                                 Adder<FrameConfigurator>()},
                      ReaderCase{"frameDecimator", "FrameDecimator", "DecimationFactor = 2; DecimationIndex = 1;",
                                 Adder<FrameDecimator>()},
                      ReaderCase{"checkSequenceNumber", "CheckSequenceNumber", "", Adder<CheckSequenceNumber>()},
                      ReaderCase{"frameBuffer", "FrameBuffer", "FrameBufferLength = 3;", Adder<FrameBuffer>()},
                      ReaderCase{"SignalFrameBuffer", "SignalFrameBuffer", "BufferSizeFrames = 3;",
                                 Adder<SignalFrameBufferNode>()},
                      ReaderCase{"syncBuffer", "SyncBuffer", "", Adder<SyncBuffer>()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RawBufferForwarding, ASyncGatePassesRawBytesOnAsRawBytes) {
  InMemoryFlow flow(3);
  // SyncGate with node id 41 reads record 1 and writes record 2.
  auto& gate = flow.Add<SyncGate>({{1}, 2}, 41u);
  flow.Attach();
  const Bytes raw = CrashingRawBuffer();
  flow.records[1].AssignRaw(raw);
  // Unlike the readers above, the gate returns Continue instead of refusing the raw record.
  ASSERT_EQ(gate.Process(flow.records, gate.inputs, gate.dataSlot), ProcessResult::Continue);
  EXPECT_TRUE(flow.records[2].HoldsRawBuffer());
  const auto bytes = flow.records[2].GetBufferBytes();
  EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), raw);
  EXPECT_TRUE(flow.records[2].GetFrameBytes().empty());
}

// --- a raw-buffer file source in flows -----------------------------------------------------------

// A recording of two Wren frames whose first samples are the words 8 and 0x7F000000.
std::string WriteCrashingRecording(RecordingWriters::TempDir& dir) {
  // bit_cast keeps the first two samples as the exact bit patterns 8 and 0x7F000000; the third is
  // 1.0f.
  const std::vector<float> samples{std::bit_cast<float>(uint32_t{8}), std::bit_cast<float>(uint32_t{0x7F000000}), 1.0f};
  Bytes file;
  for (int i = 0; i < 2; ++i)
    RecordingWriters::Append(file, RecordingWriters::WrenFrameRecord(3, {1}, {3}, ser::VariantType::Float, samples));
  RecordingWriters::WriteFile(dir.File("wren.bin"), file);
  return dir.File("wren.bin");
}

struct RawFlowResult {
  // Whether RunFlow marked the run as failed.
  bool failed = false;
  // Everything RunFlow wrote to its error stream.
  std::string errors;
  // How many times the output tap callback was called.
  size_t tapped = 0;
};

// The source, node 5, writes record 1; the optional PassthroughNode, node 6, reads record 1 and
// writes record 2.
RawFlowResult RunRawSourceInto(bool tapSource, bool withPassthrough) {
  RecordingWriters::TempDir dir;
  const std::string path = WriteCrashingRecording(dir);
  InMemoryFlow flow(3);
  // With TapOutput, the source's record is also offered to the runner's output tap.
  auto& source = flow.Add<CorvaneSource>({{0}, 1, NodeFlags::Root | (tapSource ? NodeFlags::TapOutput : 0u)}, 5u);
  if (withPassthrough) flow.Add<PassthroughNode>({{1}, 2}, 6u);
  flow.Attach();
  source.SetParameters(
      FlowContext{"/", "raw"},
      RecordingWriters::ParameterSetWriter().String("Path", path).Bool("OutputRawBuffer", true).Finish(),
      source.sections);
  RawFlowResult result;
  // The tap counts each call and returns true.
  flow.runner.SetOutputTap([&](uint32_t, std::span<const uint8_t>) {
    ++result.tapped;
    return true;
  });
  RunState state;
  std::ostringstream err;
  // Errors from the run go to `err` rather than being thrown to the test.
  RunFlow(flow.runner, state, {}, err);
  result.failed = state.failed;
  result.errors = err.str();
  return result;
}

TEST(RawBufferFlows, TappingARawBufferSourceStopsTheRunNamingTheTap) {
  const RawFlowResult r = RunRawSourceInto(true, false);
  EXPECT_TRUE(r.failed);
  // The refusal happens before the callback is called, so the tap is never reached.
  EXPECT_EQ(r.tapped, 0u);
  // The refusal names the tap of source node 5 and the source's data slot 1.
  EXPECT_NE(r.errors.find(RawBufferText("output tap of node 5: data slot 1", 20)), std::string::npos) << r.errors;
}

TEST(RawBufferFlows, APassthroughAfterARawBufferSourceStopsTheRunNamingIt) {
  const RawFlowResult r = RunRawSourceInto(false, true);
  EXPECT_TRUE(r.failed);
  // The passthrough, node 6, refuses its raw parent record in slot 1 and the whole run fails.
  EXPECT_NE(r.errors.find(RawBufferText("PassthroughNode node 6: data slot 1", 20)), std::string::npos) << r.errors;
}

TEST(RawBufferFlows, ARawBufferSourceAloneRunsToTheEnd) {
  const RawFlowResult r = RunRawSourceInto(false, false);
  // With nothing that reads the raw bytes as a frame, both records pass and the run ends without
  // failing.
  EXPECT_FALSE(r.failed) << r.errors;
}

}  // namespace
