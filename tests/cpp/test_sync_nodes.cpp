// The syncBuffer, syncGate and wait nodes: alone, with a runner's services, and in a flow loaded
// from a .cvl file and run by the run driver.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FlowRunDriver.hpp"
#include "Core/FlowRunner.hpp"
#include "Core/NodeRegistry.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Nodes/RadarFormats/SyncParameters.hpp"
#include "Nodes/Sync/SyncBuffer.hpp"
#include "Nodes/Sync/SyncGate.hpp"
#include "Nodes/Sync/Wait.hpp"
#include "Serializer/LinearFlowSerializer.hpp"
#include "cpp/ParameterTestSupport.hpp"
#include "flowfile/ParameterText.hpp"
#include "kit/OverlaidFrames.hpp"
#include "kit/PublisherNode.hpp"
#include "kit/ScratchFolder.hpp"
#include "kit/TestNodes.hpp"

using namespace Quillon::Corvane;
namespace ser = Quillon::Serialization;
namespace fs = std::filesystem;
using ParameterTest::LogCapture;
using TestKit::InMemoryFlow;

namespace {

std::vector<uint8_t> ParameterText(const std::string& text) {
  std::vector<uint8_t> bytes;
  ser::ParseParameterText(bytes, text);
  return bytes;
}

// A sync-point set built field by field: semantic, section 0xA0FBEA0C, parameter 0xDFE4E404 with
// the given UInt32 values.
std::vector<uint8_t> SyncPointSet(uint32_t semantic, std::vector<uint32_t> words) {
  flatbuffers::FlatBufferBuilder b;
  auto data = b.CreateVector(words);
  auto values = ser::CreateVariantArray(b, ser::VariantType::UInt32, 0, 0, data);
  std::vector<flatbuffers::Offset<ser::Parameter>> parameters{ser::CreateParameter(b, 0xDFE4E404u, values)};
  auto parameterVector = b.CreateVector(parameters);
  std::vector<flatbuffers::Offset<ser::ParameterSection>> sections{
      ser::CreateParameterSection(b, 0xA0FBEA0Cu, parameterVector)};
  auto sectionVector = b.CreateVector(sections);
  b.FinishSizePrefixed(ser::CreateParameterSet(b, sectionVector, semantic));
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// The time a published sync-point set carries, read field by field.
uint64_t SyncTimeOf(const std::vector<uint8_t>& set) {
  const auto* root = ser::GetSizePrefixedRoot<ser::ParameterSet>(set.data());
  const auto* parameter = root->array()->Get(0)->parameters()->Get(0);
  EXPECT_EQ(root->array()->Get(0)->name(), 0xA0FBEA0Cu);
  EXPECT_EQ(parameter->name(), 0xDFE4E404u);
  EXPECT_EQ(parameter->values()->type(), ser::VariantType::UInt32);
  EXPECT_EQ(parameter->values()->shape()->size(), 1u);
  EXPECT_EQ(parameter->values()->shape()->Get(0), 2u);
  const auto* words = parameter->values()->data_uint32();
  return (uint64_t{words->Get(1)} << 32) | words->Get(0);
}

bool HasTimestampField(FrameRecord& record) {
  const auto bytes = record.GetFrameBytes();
  const auto* table = flatbuffers::GetSizePrefixedRoot<flatbuffers::Table>(bytes.data());
  return table->CheckField(ser::SignalFrame::VT_TIMESTAMP);
}

const uint32_t kBufferId = ser::Fnv1a32("buf");
constexpr SectionRef kConfig{0, ser::Fnv1a32("cfg")};

// A sync buffer in an attached in-memory flow (input slot 1, own slot 2) with a subscriber that
// records what it publishes.
struct BufferRig {
  explicit BufferRig(const std::string& parameterText = "") : flow(3) {
    buffer = &flow.Add<SyncBuffer>(InMemoryFlow::NodeSpec({1}, 2, 0, 0, {kConfig}), kBufferId);
    listener =
        &flow.Add<TestKit::PublisherNode>(InMemoryFlow::NodeSpec({0}, 0, NodeFlags::Subscribe), 77u,
                                          std::vector<uint8_t>{}, TestKit::PublisherNode::Options{false, false, false});
    flow.Attach();
    if (!parameterText.empty()) {
      buffer->SetParameters({}, ParameterText("[cfg]\n" + parameterText), buffer->sections);
    }
    buffer->BuildUp();
  }
  ProcessResult Feed(uint64_t timestamp, int32_t value) {
    TestKit::WriteCountingFrame(flow.records[1], 100 + value, timestamp, value);
    return buffer->Process(flow.records, buffer->inputs, buffer->dataSlot);
  }
  InMemoryFlow flow;
  SyncBuffer* buffer = nullptr;
  TestKit::PublisherNode* listener = nullptr;
};

// Recording time (mode 0) <-> flow time (mode 1): flow = (recording + offset) / denominator *
// nominator, truncated toward zero; results no int64 holds saturate.
TEST(SyncParameters, MapsBetweenRecordingAndFlowTime) {
  constexpr int64_t Max = std::numeric_limits<int64_t>::max();
  constexpr int64_t Min = std::numeric_limits<int64_t>::min();
  struct Case {
    SyncParameters p;
    int32_t requested;
    int64_t expected;
  };
  const Case cases[] = {
      {{100, 0, 20, 3, 2}, 1, 180},    // (100 + 20) / 2 * 3
      {{101, 0, 20, 3, 2}, 1, 181},    // 181.5 truncated
      {{180, 1, 20, 3, 2}, 0, 100},    // 180 / 3 * 2 - 20
      {{181, 1, 20, 3, 2}, 0, 100},    // 100.67 truncated
      {{-7, 0, 0, 1, 2}, 1, -3},       // -3.5 truncated toward zero
      {{55, 1, 20, 3, 2}, 1, 55},      // same base: unchanged
      {{Max, 0, 1, 1, 1}, 1, Max},     // the sum overflows int64: saturated
      {{Max, 0, 0, 1000, 1}, 1, Max},  // the product overflows: saturated
      {{Min, 1, 1, 1, 1000}, 0, Min},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.p.Map(c.requested), c.expected) << c.p.time << " mode " << c.p.mode << " -> " << c.requested;
  }
}

TEST(SyncBuffer, PassesFramesOneCallLateStampedWithTheSyncTime) {
  BufferRig rig;
  FrameRecord& out = rig.flow.records[2];
  auto& clock = rig.flow.runner.Clock();

  EXPECT_EQ(rig.Feed(1000, 0), ProcessResult::Break);
  EXPECT_TRUE(out.GetFrameBytes().empty());  // untouched
  EXPECT_EQ(std::vector<uint64_t>(clock.PendingSyncPoints().begin(), clock.PendingSyncPoints().end()),
            (std::vector<uint64_t>{1000}));

  EXPECT_EQ(rig.Feed(1040, 1), ProcessResult::Continue);
  EXPECT_EQ(TestKit::ReadCountingValue(out), 0);
  EXPECT_EQ(out.GetSequenceNumber(), 100u);
  EXPECT_EQ(out.GetTimestamp(), 1000u);

  EXPECT_EQ(rig.Feed(1080, 2), ProcessResult::Continue);
  EXPECT_EQ(TestKit::ReadCountingValue(out), 1);
  EXPECT_EQ(out.GetTimestamp(), 1040u);
  EXPECT_EQ(std::vector<uint64_t>(clock.PendingSyncPoints().begin(), clock.PendingSyncPoints().end()),
            (std::vector<uint64_t>{1080, 1040, 1000}));

  ASSERT_EQ(rig.listener->received.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(TestKit::ParameterSetSemantic(rig.listener->received[i]), kBufferId);
    EXPECT_EQ(SyncTimeOf(rig.listener->received[i]), 1000u + 40u * i);
  }

  rig.buffer->BuildUp();  // a rebuild starts over
  EXPECT_EQ(rig.Feed(2000, 3), ProcessResult::Break);
}

TEST(SyncBuffer, MapsTimestampsWithOffsetAndDrift) {
  struct Case {
    const char* parameters;
    uint64_t timestamp;
    uint64_t expected;
  };
  const Case cases[] = {
      {"SyncOffset = 20;\nSyncDriftNominator = 3;\nSyncDriftDenominator = 2;\n", 101, 181},  // 121 / 2 * 3 = 181.5
      {"SyncOffset = -1000;\n", 5000, 4000},
      {"SyncDriftNominator = 1;\nSyncDriftDenominator = 1;\n", 7, 7},
      {"SyncDriftNominator = 2;\n", 0x100000000ull, 0x200000000ull},  // sync time above 32 bits
      {"SyncDriftDenominator = 3;\n", 10, 3},                         // 3.33 truncated
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parameters);
    BufferRig rig(c.parameters);
    rig.Feed(c.timestamp, 0);
    EXPECT_EQ(rig.buffer->SyncTime(), c.expected);
    ASSERT_EQ(rig.listener->received.size(), 1u);
    EXPECT_EQ(SyncTimeOf(rig.listener->received[0]), c.expected);
  }
}

TEST(SyncBuffer, FrameWithoutTimestampKeepsItAbsent) {
  BufferRig rig("SyncOffset = 5;\n");
  rig.Feed(0, 1);  // timestamp 0 is not stored in the frame
  rig.Feed(10, 2);
  FrameRecord& out = rig.flow.records[2];
  EXPECT_EQ(TestKit::ReadCountingValue(out), 1);
  EXPECT_FALSE(HasTimestampField(out));
  rig.Feed(20, 3);
  EXPECT_TRUE(HasTimestampField(out));
  EXPECT_EQ(out.GetTimestamp(), 15u);
}

// The buffer says on its parent's record that it restamps the frames there, so that a source
// writing them learns in its check where their timestamp lies (FrameRecord::CheckIncoming), and its
// copies carry what the parent's record knows to the restamp, which writes in place where the
// timestamp is its own.
TEST(SyncBuffer, TellsItsParentsWriterThatItRestampsAndCarriesWhatThatWriterFound) {
  for (const TestKit::OverlaidFrame& c : TestKit::OverlaidFrames()) {
    SCOPED_TRACE(c.what);
    BufferRig rig("SyncOffset = 5;\n");
    FrameRecord& parent = rig.flow.records[1];
    EXPECT_FALSE(parent.RestampedByReader());
    rig.Feed(1000, 0);
    EXPECT_TRUE(parent.RestampedByReader());
    const std::vector<uint8_t> given = c.Bytes();
    const std::optional<uint8_t> facts = FrameRecord::CheckIncoming(given, parent.RestampedByReader());
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(*facts, c.timestampAlone ? FrameRecord::kTimestampAlone : 0);
    parent.Assign(given, *facts);
    ASSERT_EQ(rig.buffer->Process(rig.flow.records, rig.buffer->inputs, rig.buffer->dataSlot), ProcessResult::Continue);
    ASSERT_EQ(rig.Feed(2000, 1), ProcessResult::Continue);  // passes `given` on
    FrameRecord& out = rig.flow.records[2];
    const auto* original = flatbuffers::GetSizePrefixedRoot<ser::SignalFrame>(given.data());
    const ser::SignalFrame* frame = out.GetSignalFrame();
    ASSERT_NE(frame, nullptr);
    if (c.timestampAlone) {
      EXPECT_EQ(out.KnownLayout(), FrameRecord::kTimestampAlone);  // what the parent's record knew
      EXPECT_EQ(frame->timestamp(), original->timestamp() + 5);
      EXPECT_EQ(out.GetFrameBytes().size(), given.size());  // in place: no root of its own
    }
    EXPECT_EQ(frame->sequence_number(), original->sequence_number());
  }
}

// Frames whose timestamp shares its bytes with another part (their sequence number, tag, vtable, a
// vector's length), as a peer may send them: passed on restamped with the sync time, every other
// field reading as it did. A frame without a timestamp keeps none.
TEST(SyncBuffer, RestampsAFrameWhoseTimestampSharesItsBytesAndNothingElse) {
  for (const TestKit::OverlaidFrame& c : TestKit::OverlaidFrames()) {
    SCOPED_TRACE(c.what);
    BufferRig rig("SyncOffset = 5;\n");
    const std::vector<uint8_t> given = c.Bytes();
    const auto* original = flatbuffers::GetSizePrefixedRoot<ser::SignalFrame>(given.data());
    rig.flow.records[1].Assign(given);
    ASSERT_EQ(rig.buffer->Process(rig.flow.records, rig.buffer->inputs, rig.buffer->dataSlot), ProcessResult::Break);
    ASSERT_EQ(rig.Feed(1000, 1), ProcessResult::Continue);
    FrameRecord& out = rig.flow.records[2];
    const auto held = out.GetFrameBytes();
    ASSERT_TRUE(ser::VerifySizePrefixedSignalFrame(held));
    const ser::SignalFrame* frame = out.GetSignalFrame();
    if (TestKit::StoresField(*original, ser::SignalFrame::VT_TIMESTAMP)) {
      EXPECT_EQ(frame->timestamp(), original->timestamp() + 5);
    } else {
      EXPECT_EQ(std::vector<uint8_t>(held.begin(), held.end()), given);
    }
    EXPECT_EQ(frame->sequence_number(), original->sequence_number());
    EXPECT_EQ(frame->tag(), original->tag());
    EXPECT_EQ(TestKit::ObjectBytes(*frame), TestKit::ObjectBytes(*original));
  }
}

TEST(SyncBuffer, RefusesBadConfigurationAndInputs) {
  BufferRig rig("SyncOffset = 7;\n");
  try {
    rig.buffer->SetParameters({}, ParameterText("[cfg]\nSyncDriftDenominator = 0;\n"), rig.buffer->sections);
    FAIL() << "accepted";
  } catch (const FlowConfigurationError& e) {
    EXPECT_NE(std::string(e.what()).find("SyncDriftDenominator must not be 0"), std::string::npos) << e.what();
  }
  EXPECT_EQ(rig.buffer->Parameters().denominator, 1);
  EXPECT_EQ(rig.buffer->Parameters().offset, 7);

  // Published sets carry no sections: ignored.
  rig.buffer->SetParameters({}, ParameterText("[cfg]\nSyncOffset = 9;\n"), {});
  EXPECT_EQ(rig.buffer->Parameters().offset, 7);

  SyncBuffer lonely(5);
  EXPECT_THROW(lonely.SetParameters({}, ParameterText("[cfg]\nSyncOffset = 9;\n"), {}), FlowConfigurationError);

  for (std::vector<uint32_t> inputs : {std::vector<uint32_t>{}, std::vector<uint32_t>{1, 1}}) {
    try {
      rig.buffer->Process(rig.flow.records, inputs, 2);
      ADD_FAILURE() << "accepted " << inputs.size() << " inputs";
    } catch (const FlowConfigurationError& e) {
      EXPECT_STREQ(e.what(), "SyncBuffer node must have exactly one input");
    }
  }

  // A sync time no signed 64-bit number holds is an error, not undefined behaviour.
  BufferRig huge("SyncDriftNominator = 4;\n");
  EXPECT_THROW(huge.Feed(0x7000000000000000ull, 0), FlowProcessError);
}

// A sync gate following "buf", configured and built up, own slot 2, input slot 1.
struct GateRig {
  GateRig() : records(3) {
    gate.inputs = inputs;
    gate.dataSlot = 2;
    gate.sections = sections;
    gate.SetParameters({}, ParameterText("[cfg]\nSyncBufferNode = \"buf\";\n"), gate.sections);
    gate.BuildUp();
  }
  ProcessResult Feed(uint64_t timestamp, int32_t value) {
    TestKit::WriteCountingFrame(records[1], 1, timestamp, value);
    return gate.Process(records, gate.inputs, gate.dataSlot);
  }
  std::vector<FrameRecord> records;
  std::vector<uint32_t> inputs{1};
  std::vector<SectionRef> sections{kConfig};
  SyncGate gate{9};
};

TEST(SyncGate, HoldsFramesBackUntilThePublishedSyncTimeArrives) {
  GateRig rig;
  EXPECT_EQ(rig.gate.BufferId(), kBufferId);
  EXPECT_TRUE(rig.gate.flags & NodeFlags::Subscribe);
  EXPECT_EQ(rig.Feed(4900, 1), ProcessResult::Continue);  // nothing awaited yet

  rig.gate.SetParameters({}, SyncPointSet(kBufferId, {5000, 0}), {});
  struct Step {
    uint64_t timestamp;
    ProcessResult result;
    int32_t ownValue;  // what the own record holds afterwards
  };
  const Step steps[] = {
      {4960, ProcessResult::Break, 1},    {4980, ProcessResult::Break, 1},    {5000, ProcessResult::Continue, 4},
      {5020, ProcessResult::Continue, 5}, {4000, ProcessResult::Continue, 6},
  };
  int32_t value = 2;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.timestamp);
    EXPECT_EQ(rig.Feed(step.timestamp, value++), step.result);
    EXPECT_EQ(TestKit::ReadCountingValue(rig.records[2]), step.ownValue);
  }
}

TEST(SyncGate, IgnoresSetsOfOtherBuffersAndShortSyncSets) {
  GateRig rig;
  rig.gate.SetParameters({}, SyncPointSet(ser::Fnv1a32("other"), {5000, 0}), {});
  EXPECT_FALSE(rig.gate.Awaited());
  rig.gate.SetParameters({}, ParameterText("[SyncPoint]\nTime = 0x5;\n"), {});  // semantic 0
  EXPECT_FALSE(rig.gate.Awaited());
  {
    LogCapture log;
    rig.gate.SetParameters({}, SyncPointSet(kBufferId, {5000}), {});
    EXPECT_NE(log.Text().find("needs 2; ignored"), std::string::npos) << log.Text();
  }
  EXPECT_FALSE(rig.gate.Awaited());
  rig.gate.SetParameters({}, SyncPointSet(kBufferId, {7, 1}), {});
  EXPECT_EQ(rig.gate.Awaited(), (uint64_t{1} << 32) + 7);
}

TEST(SyncGate, RefusesMissingBufferAndInputs) {
  SyncGate gate(3);
  std::vector<SectionRef> sections{kConfig};
  gate.sections = sections;
  gate.SetParameters({}, ParameterText("[cfg]\nOther = 1;\n"), gate.sections);
  try {
    gate.BuildUp();
    FAIL() << "built up";
  } catch (const FlowConfigurationError& e) {
    EXPECT_STREQ(e.what(), "Gate must be configured with Buffer");
  }

  SyncGate unconfigured(4);
  EXPECT_THROW(unconfigured.SetParameters({}, ParameterText("[cfg]\nSyncBufferNode = x;\n"), {}),
               FlowConfigurationError);

  GateRig rig;
  std::vector<FrameRecord> records(3);
  const uint32_t two[] = {1, 1};
  try {
    rig.gate.Process(records, two, 2);
    FAIL() << "accepted";
  } catch (const FlowConfigurationError& e) {
    EXPECT_STREQ(e.what(), "SyncGate node must have exactly one input");
  }
  rig.gate.TearDown();
  EXPECT_EQ(rig.gate.BufferId(), 0u);
}

TEST(SyncGate, LogsTheBufferItFollows) {
  LogCapture log;
  GateRig rig;
  EXPECT_NE(log.Text().find("Sync gate for buffer: buf\n"), std::string::npos) << log.Text();
}

TEST(SyncGate, ReceivesTheSyncBuffersPublishedSetsThroughTheRunner) {
  InMemoryFlow flow(4);
  auto& buffer = flow.Add<SyncBuffer>(InMemoryFlow::NodeSpec({1}, 2, 0, 0, {kConfig}), kBufferId);
  auto& gate = flow.Add<SyncGate>(InMemoryFlow::NodeSpec({1}, 3, 0, 0, {kConfig}), 9u);
  flow.Attach();
  gate.SetParameters({}, ParameterText("[cfg]\nSyncBufferNode = buf;\n"), gate.sections);
  gate.BuildUp();
  buffer.BuildUp();
  TestKit::WriteCountingFrame(flow.records[1], 1, 123456, 0);
  buffer.Process(flow.records, buffer.inputs, buffer.dataSlot);
  EXPECT_EQ(gate.Awaited(), 123456u);
}

TEST(Wait, ConfigurationIsCheckedAndAbsentKeysKeepTheirValues) {
  Wait wait(1);
  std::vector<SectionRef> sections{kConfig};
  wait.sections = sections;
  EXPECT_EQ(wait.Mode(), "Break");
  EXPECT_EQ(wait.WaitMs(), 1000u);
  wait.SetParameters({}, ParameterText("[cfg]\nMode = Continue;\n"), wait.sections);
  EXPECT_EQ(wait.Mode(), "Continue");
  EXPECT_EQ(wait.WaitMs(), 1000u);
  wait.SetParameters({}, ParameterText("[cfg]\nWaitMS = 3;\n"), wait.sections);
  EXPECT_EQ(wait.Mode(), "Continue");
  EXPECT_EQ(wait.WaitMs(), 3u);

  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"Mode = continue;", "Unrecognized mode. Should be Continue or Break."},
      {"Mode = \"Break \";", "Unrecognized mode. Should be Continue or Break."},
      {"WaitMS = 0;", "WaitMS must be positive."},
      {"WaitMS = -5;", "WaitMS must be positive."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      wait.SetParameters({}, ParameterText(std::string("[cfg]\n") + c.text + "\n"), wait.sections);
      ADD_FAILURE() << "accepted";
    } catch (const FlowConfigurationError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  EXPECT_EQ(wait.Mode(), "Continue");
  EXPECT_EQ(wait.WaitMs(), 3u);

  Wait lonely(2);
  EXPECT_THROW(lonely.SetParameters({}, ParameterText("[cfg]\nWaitMS = 3;\n"), {}), FlowConfigurationError);
}

TEST(Wait, ForwardsItsOptionalInputSleepsAndAnswersItsMode) {
  Wait wait(1);
  std::vector<SectionRef> sections{kConfig};
  wait.sections = sections;
  wait.SetParameters({}, ParameterText("[cfg]\nWaitMS = 2;\n"), wait.sections);
  std::vector<FrameRecord> records(3);
  TestKit::WriteCountingFrame(records[1], 5, 6, 77);

  const uint32_t one[] = {1};
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(wait.Process(records, one, 2), ProcessResult::Break);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(2));
  EXPECT_EQ(TestKit::ReadCountingValue(records[2]), 77);
  EXPECT_EQ(records[2].GetTimestamp(), 6u);

  wait.SetParameters({}, ParameterText("[cfg]\nMode = Continue;\n"), wait.sections);
  TestKit::WriteCountingFrame(records[2], 1, 1, 55);
  EXPECT_EQ(wait.Process(records, {}, 2), ProcessResult::Continue);
  EXPECT_EQ(TestKit::ReadCountingValue(records[2]), 55);  // no input: own record unchanged

  const uint32_t two[] = {1, 2};
  try {
    wait.Process(records, two, 2);
    FAIL() << "accepted";
  } catch (const FlowProcessError& e) {
    EXPECT_STREQ(e.what(), "Wait needs zero or one input(s).");
  }
}

// --- in a flow loaded from a .cvl file -------------------------------------------------------

const bool recorderRegistered = NodeRegistry::Register(
    ser::Fnv1a32("syncTest.recorder"),
    [](uint32_t id) -> std::shared_ptr<FlowNode> { return std::make_shared<TestKit::Recorder>(id); });

std::unique_ptr<ser::NodeModelT> FlowNodeRecord(const std::string& name, const std::string& type,
                                                std::vector<uint32_t> inputs, uint32_t slot, uint8_t flags,
                                                const std::string& parameters) {
  auto node = std::make_unique<ser::NodeModelT>();
  node->id = ser::Fnv1a32(name.c_str());
  node->name = name;
  node->type = type;
  node->inputs = std::move(inputs);
  node->data_slot = slot;
  node->flags = flags;
  node->sections = {ser::SectionRef(0, ser::Fnv1a32((name + "Cfg").c_str()))};
  if (!parameters.empty()) node->parameters = ParameterText("[" + name + "Cfg]\n" + parameters);
  return node;
}

// wait (root, tapped) -> syncGate following "buf" (tapped) ; wait -> syncBuffer "buf" -> recorder
// (in place, tapped).
ser::LinearFlowT SyncFlow(const std::string& waitParameters) {
  ser::LinearFlowT flow;
  flow.nodes.push_back(FlowNodeRecord("pause", "wait", {0}, 1, NodeFlags::Root | NodeFlags::TapOutput, waitParameters));
  flow.nodes.push_back(FlowNodeRecord("gate", "syncGate", {1}, 2, NodeFlags::TapOutput, "SyncBufferNode = buf;\n"));
  flow.nodes.push_back(FlowNodeRecord("buf", "syncBuffer", {1}, 3, 0, "SyncOffset = 1000;\n"));
  flow.nodes.push_back(
      FlowNodeRecord("rec", "syncTest.recorder", {3}, 3, NodeFlags::InPlace | NodeFlags::TapOutput, ""));
  flow.ranges = {ser::ProcessingRange(0, 4, false)};
  flow.record_count = 4;
  return flow;
}

struct Tapped {
  uint32_t node;
  uint32_t sequence;
  uint64_t timestamp;
};

}  // namespace

TEST(SyncFlow, SyncBufferRestampsFramesAndItsSyncPointsBecomeTheNextTicks) {
  ASSERT_TRUE(recorderRegistered);
  TestKit::ScratchFolder dir;
  LinearFlowSerializer built(nullptr);
  built.BuildLinearFlow(SyncFlow("Mode = Continue;\nWaitMS = 1;\n"));
  built.Save(dir.File("sync.cvl"));

  LinearFlowSerializer serializer(nullptr);
  serializer.Load(dir.File("sync.cvl"));
  FlowRunner runner;
  serializer.SetupRunner(runner);
  std::vector<Tapped> tapped;
  int recorded = 0;
  runner.SetOutputTap([&](uint32_t node, std::span<const uint8_t> bytes) {
    const auto* frame = ser::GetSizePrefixedRoot<ser::SignalFrame>(bytes.data());
    tapped.push_back({node, frame->sequence_number(), frame->timestamp()});
    return node != ser::Fnv1a32("rec") || ++recorded < 3;
  });
  RunState state;
  std::ostringstream err;
  RunFlow(runner, state, {}, err);
  EXPECT_EQ(err.str(), "");
  EXPECT_FALSE(state.failed);
  EXPECT_EQ(state.ticks, 4u);

  // Per tick: pause, gate, and from the second tick on rec (syncBuffer answers Break first).
  const uint32_t pause = ser::Fnv1a32("pause"), gate = ser::Fnv1a32("gate"), rec = ser::Fnv1a32("rec");
  ASSERT_EQ(tapped.size(), 2u + 3u * 3u);
  EXPECT_EQ(tapped[0].node, pause);
  EXPECT_EQ(tapped[1].node, gate);
  const uint64_t start = tapped[0].timestamp;
  size_t at = 2;
  for (uint32_t tick = 1; tick <= 3; ++tick) {
    SCOPED_TRACE(tick);
    ASSERT_EQ(tapped[at].node, pause);
    EXPECT_EQ(tapped[at].sequence, tick);
    EXPECT_EQ(tapped[at].timestamp, start + 1000 * tick);  // the sync point added one tick before
    ASSERT_EQ(tapped[at + 1].node, gate);                  // the tick carries the awaited time
    EXPECT_EQ(tapped[at + 1].timestamp, start + 1000 * tick);
    ASSERT_EQ(tapped[at + 2].node, rec);
    EXPECT_EQ(tapped[at + 2].sequence, tick - 1);              // the previous tick's frame ...
    EXPECT_EQ(tapped[at + 2].timestamp, start + 1000 * tick);  // ... re-stamped with its sync time
    at += 3;
  }
  const auto& gateNode = dynamic_cast<SyncGate&>(*serializer.Nodes()[1]);
  EXPECT_EQ(gateNode.Awaited(), start + 4000);  // published by the buffer named "buf"
  EXPECT_EQ(dynamic_cast<TestKit::Recorder&>(*serializer.Nodes()[3]).processCount, 3u);
}

TEST(SyncFlow, AWrongWaitModeFailsTheSetUp) {
  LinearFlowSerializer serializer(nullptr);
  serializer.BuildLinearFlow(SyncFlow("Mode = continue;\n"));
  FlowRunner runner;
  try {
    serializer.SetupRunner(runner);
    FAIL() << "accepted";
  } catch (const FlowConfigurationError& e) {
    EXPECT_STREQ(e.what(), "Error setting parameters: Unrecognized mode. Should be Continue or Break.");
  }
}
