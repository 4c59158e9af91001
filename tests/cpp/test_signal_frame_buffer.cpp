// The SignalFrameBuffer node: buffering, replay on enable, the enable period bounded by frames or
// time, the published flush time, and its refusals; alone and inside a subgraph range of a flow.
#include <gtest/gtest.h>

#include <boost/numeric/conversion/converter_policies.hpp>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FlowRunner.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Nodes/Buffers/SignalFrameBuffer.hpp"
#include "cpp/ParameterTestSupport.hpp"
#include "flowfile/ParameterText.hpp"
#include "kit/PublisherNode.hpp"
#include "kit/TestNodes.hpp"

using namespace Quillon::Corvane;
namespace ser = Quillon::Serialization;
using ParameterTest::LogCapture;
using TestKit::InMemoryFlow;

namespace {

constexpr SectionRef kConfig{0, ser::Fnv1a32("cfg")};
constexpr uint32_t kEnableSemantic = 9;

std::vector<uint8_t> ParameterText(const std::string& text) {
  std::vector<uint8_t> bytes;
  ser::ParseParameterText(bytes, text);
  return bytes;
}

// An enable request as another node would publish it: one section holding one key.
std::vector<uint8_t> EnableForFrames(int32_t frames) {
  return TestKit::BuildParameterSet(kEnableSemantic, ser::Fnv1a32("enable"), ser::Fnv1a32("EnableForFrames"), frames);
}
std::vector<uint8_t> EnableForTime(float seconds) {
  flatbuffers::FlatBufferBuilder b;
  auto values = ParameterTest::Floats({seconds})(b);
  std::vector<flatbuffers::Offset<ser::Parameter>> parameters{
      ser::CreateParameter(b, ser::Fnv1a32("EnableForTime"), values)};
  auto parameterVector = b.CreateVector(parameters);
  std::vector<flatbuffers::Offset<ser::ParameterSection>> sections{
      ser::CreateParameterSection(b, ser::Fnv1a32("enable"), parameterVector)};
  b.FinishSizePrefixed(ser::CreateParameterSet(b, b.CreateVector(sections), kEnableSemantic));
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// The FlushTime values of the published flush-time sets a subscriber received; checks their form.
std::vector<uint32_t> FlushTimes(const TestKit::PublisherNode& subscriber) {
  std::vector<uint32_t> times;
  for (const auto& set : subscriber.received) {
    const auto* root = ser::GetSizePrefixedRoot<ser::ParameterSet>(set.data());
    EXPECT_EQ(root->semantic(), 0u);
    EXPECT_EQ(root->array()->size(), 1u);
    const auto* section = root->array()->Get(0);
    EXPECT_EQ(section->name(), ser::Fnv1a32("SignalFrameBufferPublish"));
    EXPECT_EQ(section->parameters()->size(), 1u);
    const auto* parameter = section->parameters()->Get(0);
    EXPECT_EQ(parameter->name(), ser::Fnv1a32("FlushTime"));
    EXPECT_EQ(parameter->values()->type(), ser::VariantType::UInt32);
    EXPECT_EQ(ParameterTest::ToVector(parameter->values()->shape()), std::vector<uint16_t>{1});
    const auto values = ParameterTest::ToVector(parameter->values()->data_uint32());
    EXPECT_EQ(values.size(), 1u);
    if (!values.empty()) times.push_back(values[0]);
  }
  return times;
}

// A buffer alone (parent slot 1, own slot 2, section "cfg"), with a subscriber that takes only sets
// of semantic 0 (the flush time, not the enable requests).
struct Rig {
  explicit Rig(const std::optional<std::string>& parameterText) : flow(4) {
    node = &flow.Add<SignalFrameBufferNode>(InMemoryFlow::NodeSpec({1}, 2, NodeFlags::Subscribe, 0, {kConfig}), 21u);
    subscriber =
        &flow.Add<TestKit::PublisherNode>(InMemoryFlow::NodeSpec({0}, 3, NodeFlags::Subscribe, 0, {kConfig}, {0}), 22u,
                                          std::vector<uint8_t>{}, TestKit::PublisherNode::Options{false, false, false});
    flow.Attach();
    if (parameterText) node->SetParameters({}, ParameterText("[cfg] " + *parameterText), node->sections);
  }
  // Writes frame `value` (sequence = value, timestamp given) into the parent slot and processes it.
  ProcessResult Feed(int32_t value, uint64_t timestamp) {
    TestKit::WriteCountingFrame(flow.records[1], static_cast<uint32_t>(value), timestamp, value);
    return Again();
  }
  ProcessResult Feed(int32_t value) { return Feed(value, 1000ull * static_cast<uint64_t>(value)); }
  // Another pass with the same input.
  ProcessResult Again() { return node->Process(flow.records, node->inputs, node->dataSlot); }
  void Publish(const std::vector<uint8_t>& set) { flow.runner.Publish(nullptr, set); }
  int32_t Replayed() { return TestKit::ReadCountingValue(flow.records[2]); }

  InMemoryFlow flow;
  SignalFrameBufferNode* node = nullptr;
  TestKit::PublisherNode* subscriber = nullptr;
};

constexpr auto Continue = ProcessResult::Continue;
constexpr auto SubgraphBreak = ProcessResult::SubgraphBreak;
constexpr auto EndOfSubgraphData = ProcessResult::EndOfSubgraphData;

}  // namespace

TEST(SignalFrameBuffer, ReplaysTheHeldFramesThenPassesFramesForTheEnabledCount) {
  LogCapture log;
  Rig rig("BufferSizeFrames = 3;");
  for (int32_t frame = 1; frame <= 5; ++frame) EXPECT_EQ(rig.Feed(frame), SubgraphBreak) << frame;
  EXPECT_TRUE(rig.flow.records[2].GetFrameBytes().empty());

  rig.Publish(EnableForFrames(2));
  // Frame 6: frames 3, 4, 5 replayed in three passes, then frame 6 taken in.
  EXPECT_EQ(rig.Feed(6), Continue);
  EXPECT_EQ(rig.Replayed(), 3);
  EXPECT_EQ(rig.flow.records[2].GetTimestamp(), 3000u);  // the frame is copied unchanged
  EXPECT_EQ(rig.Again(), Continue);
  EXPECT_EQ(rig.Replayed(), 4);
  EXPECT_EQ(rig.Again(), Continue);
  EXPECT_EQ(rig.Replayed(), 5);
  EXPECT_TRUE(rig.subscriber->received.empty());
  EXPECT_EQ(rig.Again(), SubgraphBreak);
  EXPECT_EQ(FlushTimes(*rig.subscriber).size(), 1u);  // the replay of three frames is done
  // Frame 7: frame 6 passed one call late, frame 7 taken in.
  EXPECT_EQ(rig.Feed(7), Continue);
  EXPECT_EQ(rig.Replayed(), 6);
  EXPECT_EQ(rig.Again(), SubgraphBreak);
  // Frame 8: frame 7 passed, then the period ends without taking frame 8 in.
  EXPECT_EQ(rig.Feed(8), Continue);
  EXPECT_EQ(rig.Replayed(), 7);
  EXPECT_EQ(rig.Again(), EndOfSubgraphData);
  EXPECT_EQ(rig.Replayed(), 7);                       // the own record is written by replays only
  EXPECT_EQ(FlushTimes(*rig.subscriber).size(), 1u);  // single frames are not timed

  // Buffering again; a new enable replays only what came after the period.
  EXPECT_EQ(rig.Feed(9), SubgraphBreak);
  rig.Publish(EnableForFrames(0));
  EXPECT_EQ(rig.Feed(10), Continue);
  EXPECT_EQ(rig.Replayed(), 9);
  EXPECT_EQ(rig.Again(), EndOfSubgraphData);

  const std::string text = log.Text();
  for (const char* line : {"Buffering frame 1\n", "CorvaneBuffer enabling for 2\n", "Flushing frame 3 with size ",
                           "Enabled for frame 6 with timestamp 6000\n", "Publish flush time\n",
                           "Flush and enabling done\n", "CorvaneBuffer enabling for 0\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

TEST(SignalFrameBuffer, EnableForFramesFromTheConfigurationIsPendingAtOnce) {
  Rig rig("EnableForFrames = 1;");        // capacity 0: one frame is held at a time
  EXPECT_EQ(rig.Feed(1), SubgraphBreak);  // nothing held: frame 1 passes (count 1 -> 0) into the history
  EXPECT_EQ(rig.Feed(2), Continue);
  EXPECT_EQ(rig.Replayed(), 1);
  EXPECT_EQ(rig.Again(), EndOfSubgraphData);
}

TEST(SignalFrameBuffer, SmallCapacitiesHoldOneFrame) {
  for (const char* capacity : {"0", "1"}) {
    SCOPED_TRACE(capacity);
    Rig rig(std::string("BufferSizeFrames = ") + capacity + ";");
    for (int32_t frame = 1; frame <= 3; ++frame) rig.Feed(frame);
    rig.Publish(EnableForFrames(0));
    EXPECT_EQ(rig.Feed(4), Continue);
    EXPECT_EQ(rig.Replayed(), 3);
    EXPECT_EQ(rig.Again(), EndOfSubgraphData);
    EXPECT_TRUE(rig.subscriber->received.empty());  // one frame: no flush time
  }
}

TEST(SignalFrameBuffer, ASecondEnableWarnsAndRestartsTheCount) {
  LogCapture log;
  Rig rig("BufferSizeFrames = 2;");
  rig.Publish(EnableForFrames(3));
  rig.Publish(EnableForFrames(1));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"CorvaneBuffer enabling for 3",
                                                   "Enabling requested while already enabled (extending it)!",
                                                   "CorvaneBuffer enabling for 1"}));
  EXPECT_EQ(rig.Feed(1), SubgraphBreak);  // count 1 -> 0, frame taken in
  EXPECT_EQ(rig.Feed(2), Continue);
  EXPECT_EQ(rig.Again(), EndOfSubgraphData);
}

TEST(SignalFrameBuffer, ATimeWindowHoldsTheFramesNewerThanIt) {
  Rig rig("BufferSizeTime = 0.25;");  // 250 ms
  for (int32_t frame = 1; frame <= 4; ++frame) EXPECT_EQ(rig.Feed(frame, 900 + 100 * frame), SubgraphBreak);
  // 1300 - 1000 >= 250: frame 1 dropped; frames 2, 3, 4 held.
  rig.Publish(EnableForTime(0.15f));  // 150 ms
  EXPECT_EQ(rig.Feed(5, 1400), Continue);
  EXPECT_EQ(rig.Replayed(), 2);
  EXPECT_EQ(rig.Again(), Continue);
  EXPECT_EQ(rig.Replayed(), 3);
  EXPECT_EQ(rig.Again(), Continue);
  EXPECT_EQ(rig.Replayed(), 4);
  EXPECT_EQ(rig.Again(), SubgraphBreak);  // first enabled frame: the reference starts unset
  EXPECT_EQ(FlushTimes(*rig.subscriber).size(), 1u);
  EXPECT_EQ(rig.Feed(6, 1500), Continue);
  EXPECT_EQ(rig.Replayed(), 5);
  EXPECT_EQ(rig.Again(), SubgraphBreak);  // reference := 1500, 0 ms passed
  EXPECT_EQ(rig.Feed(7, 1600), Continue);
  EXPECT_EQ(rig.Replayed(), 6);
  EXPECT_EQ(rig.Again(), SubgraphBreak);  // 100 ms < 150 ms
  EXPECT_EQ(rig.Feed(8, 1700), Continue);
  EXPECT_EQ(rig.Replayed(), 7);
  EXPECT_EQ(rig.Again(), EndOfSubgraphData);  // 200 ms: done

  // With the period over, the window applies again.
  Rig zero("BufferSizeTime = 0.0;");
  EXPECT_EQ(zero.Feed(1), SubgraphBreak);  // stored and dropped at once
  zero.Publish(EnableForTime(1.0f));
  EXPECT_EQ(zero.Feed(2), SubgraphBreak);  // nothing to replay
  EXPECT_TRUE(zero.flow.records[2].GetFrameBytes().empty());
}

TEST(SignalFrameBuffer, RefusesConfigurationsItCannotUse) {
  struct Case {
    const char* text;
    std::string error;
  };
  const Case processErrors[] = {
      {"BufferSizeFrames = 3; BufferSizeTime = 1.0;", "Cannot mix Frames and Time settings in SignalFrameBuffer"},
      {"EnableForFrames = 1; EnableForTime = 1.0;", "Cannot mix Frames and Time settings in SignalFrameBuffer"},
      {"Other = 1;", "Must configure SignalFrameBuffer for Frames or Time"},
      {"BufferSizeFrames = 3.0; EnableForTime = true;", "Must configure SignalFrameBuffer for Frames or Time"},
  };
  for (const Case& c : processErrors) {
    SCOPED_TRACE(c.text);
    Rig rig(std::nullopt);
    try {
      rig.node->SetParameters({}, ParameterText(std::string("[cfg] ") + c.text), rig.node->sections);
      ADD_FAILURE() << "accepted";
    } catch (const FlowProcessError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  for (const char* text : {"BufferSizeFrames = -1;", "EnableForFrames = -2;"}) {
    SCOPED_TRACE(text);
    Rig rig(std::nullopt);
    EXPECT_THROW(rig.node->SetParameters({}, ParameterText(std::string("[cfg] ") + text), rig.node->sections),
                 boost::numeric::negative_overflow);
  }
  for (const char* text : {"BufferSizeTime = -0.5;", "EnableForTime = -1.0;"}) {
    SCOPED_TRACE(text);
    Rig rig(std::nullopt);
    EXPECT_THROW(rig.node->SetParameters({}, ParameterText(std::string("[cfg] ") + text), rig.node->sections),
                 FlowConfigurationError);
  }
  Rig rig("BufferSizeFrames = 2;");
  // Through the runner, which names the node before the conversion's text.
  try {
    rig.Publish(EnableForFrames(-1));
    ADD_FAILURE() << "EnableForFrames = -1 accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(std::string_view(e.what()).ends_with(": bad numeric conversion: negative overflow")) << e.what();
  }
  const uint32_t inputs[2] = {1, 1};
  try {
    rig.node->Process(rig.flow.records, inputs, 2);
    ADD_FAILURE() << "two inputs accepted";
  } catch (const FlowProcessError& e) {
    EXPECT_STREQ(e.what(), "SignalFrameBuffer requires exactly one input.");
  }
}

TEST(SignalFrameBuffer, AnUnconfiguredNodeIsRefused) {
  Rig rig(std::nullopt);
  const auto expectRefused = [](const std::function<void()>& call) {
    try {
      call();
      ADD_FAILURE() << "accepted";
    } catch (const FlowConfigurationError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("SignalFrameBuffer not configured (node 21)")) << e.what();
    }
  };
  expectRefused([&] { rig.node->BuildUp(); });
  expectRefused([&] { rig.Feed(1); });
  expectRefused([&] { rig.Publish(EnableForFrames(1)); });
  // A set that does not hold the node's section configures nothing.
  rig.node->SetParameters({}, ParameterText("[other] BufferSizeFrames = 3;"), rig.node->sections);
  expectRefused([&] { rig.node->BuildUp(); });
  rig.node->SetParameters({}, ParameterText("[cfg] BufferSizeFrames = 3;"), rig.node->sections);
  EXPECT_NO_THROW(rig.node->BuildUp());
}

TEST(SignalFrameBuffer, ANewConfigurationDropsTheHistoryAndThePendingEnable) {
  Rig rig("BufferSizeFrames = 3;");
  rig.Feed(1);
  rig.Feed(2);
  rig.node->SetParameters({}, ParameterText("[other] BufferSizeFrames = 1;"), rig.node->sections);  // not ours
  rig.Publish(EnableForFrames(0));
  EXPECT_EQ(rig.Feed(3), Continue);
  EXPECT_EQ(rig.Replayed(), 1);  // the history survived the other node's set

  rig.node->SetParameters({}, ParameterText("[cfg] BufferSizeFrames = 3;"), rig.node->sections);
  EXPECT_EQ(rig.Feed(4), SubgraphBreak);  // no enable pending any more: buffered
  rig.Publish(EnableForFrames(0));
  EXPECT_EQ(rig.Feed(5), Continue);
  EXPECT_EQ(rig.Replayed(), 4);  // frame 2 went with the old configuration
}

namespace {

// Counting frames 1, 2, ... (sequence = value, timestamp = 1000 x value); EndOfData after `count`.
class Source : public FlowNode {
 public:
  Source(uint32_t id, int32_t count) : FlowNode(id), count_(count) {}
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t>, uint32_t slot) override {
    if (sent_ == count_) return ProcessResult::EndOfData;
    ++sent_;
    TestKit::WriteCountingFrame(records[slot], static_cast<uint32_t>(sent_), 1000ull * static_cast<uint64_t>(sent_),
                                sent_);
    return ProcessResult::Continue;
  }

 private:
  int32_t count_ = 0;
  int32_t sent_ = 0;
};

}  // namespace

TEST(SignalFrameBuffer, InASubgraphRangeTheReplayReachesTheNextNodeAndTheFlushTimeASubscriber) {
  // Slots: 0 tick, 1 source, 2 buffer, 3 collector, 4 subscriber.
  InMemoryFlow flow(5);
  auto& source = flow.Add<Source>(InMemoryFlow::NodeSpec({0}, 1, NodeFlags::Root), 1u, 8);
  auto& subscriber =
      flow.Add<TestKit::PublisherNode>(InMemoryFlow::NodeSpec({0}, 4, NodeFlags::Subscribe, 0, {kConfig}, {0}), 2u,
                                       std::vector<uint8_t>{}, TestKit::PublisherNode::Options{false, false, false});
  auto& buffer = flow.Add<SignalFrameBufferNode>(
      InMemoryFlow::NodeSpec({1}, 2, NodeFlags::Subscribe | NodeFlags::SubgraphFirst, 0, {kConfig}), 3u);
  auto& collector = flow.Add<TestKit::Recorder>(InMemoryFlow::NodeSpec({2}, 3, NodeFlags::SubgraphLast), 4u);
  flow.ranges = {{0, 2, false}, {2, 4, true}};
  flow.Attach();
  buffer.SetParameters({}, ParameterText("[cfg] BufferSizeFrames = 3;"), buffer.sections);
  flow.runner.BuildUp();

  const auto tick = [&] { return flow.runner.Process(flow.records, {}, 0); };
  for (int frame = 1; frame <= 5; ++frame) tick();
  EXPECT_TRUE(collector.inputValues.empty());
  flow.runner.Publish(&source, EnableForFrames(2));
  tick();  // frame 6
  EXPECT_EQ(collector.inputValues, (std::vector<std::vector<int32_t>>{{3}, {4}, {5}}));
  EXPECT_EQ(FlushTimes(subscriber).size(), 1u);
  tick();  // frame 7
  tick();  // frame 8
  EXPECT_EQ(collector.inputValues, (std::vector<std::vector<int32_t>>{{3}, {4}, {5}, {6}, {7}}));
  EXPECT_EQ(tick(), ProcessResult::EndOfData);
  EXPECT_EQ(FlushTimes(subscriber).size(), 1u);
}
