// exampleGain on the test-node kit: its parameters, and its Process inside a small in-memory flow.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FlowRunDriver.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/Schema.hpp"
#include "examples/node/ExampleGain.hpp"
#include "kit/LogCapture.hpp"
#include "kit/PublisherNode.hpp"
#include "kit/TestNodes.hpp"

namespace {

using namespace Quillon::Corvane;
using Example::ExampleGain;
namespace fb = ::flatbuffers;
namespace ser = ::Quillon::Serialization;

// Error messages name this id, as in "exampleGain node 7: ...".
constexpr uint32_t kNodeId = 7;
// Every set built here uses this section id, and the node is given it as its one SectionRef.
const uint32_t kSection = ser::Fnv1a32("exampleGain.g");

// The message of an exception of type E that `f` throws; anything else fails the test.
template <class E, class F>
std::string Thrown(F&& f) {
  // If f throws nothing, the result is "<no exception>", which matches no expected message, so the
  // EXPECT fails. An exception of another type escapes and fails the test.
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no exception>";
}

using ValueMaker = std::function<fb::Offset<ser::VariantArray>(fb::FlatBufferBuilder&)>;

ValueMaker FloatValue(float v) {
  // The value is returned as a closure so that it is built inside the set's own builder. The data
  // goes into the Float slot, the sixth argument; Int32Value below uses the fifth.
  return [v](fb::FlatBufferBuilder& b) {
    auto data = b.CreateVector(&v, 1);
    return ser::CreateVariantArray(b, ser::VariantType::Float, 0, 0, 0, 0, data);
  };
}
ValueMaker Int32Value(int32_t v) {
  return [v](fb::FlatBufferBuilder& b) {
    auto data = b.CreateVector(&v, 1);
    return ser::CreateVariantArray(b, ser::VariantType::Int32, 0, 0, 0, data);
  };
}

// A size-prefixed set with one section holding the given parameters (sorted by key id, as the
// builders of the system write them).
std::vector<uint8_t> Set(uint32_t section, std::vector<std::pair<std::string, ValueMaker>> parameters) {
  fb::FlatBufferBuilder b;
  std::vector<fb::Offset<ser::Parameter>> built;
  // The order of the given parameters does not matter, because CreateVectorOfSortedTables sorts
  // them by key id.
  for (auto& [key, value] : parameters) built.push_back(ser::CreateParameter(b, ser::Fnv1a32(key), value(b)));
  auto params = b.CreateVectorOfSortedTables(&built);
  std::vector<fb::Offset<ser::ParameterSection>> sections{ser::CreateParameterSection(b, section, params)};
  b.FinishSizePrefixed(ser::CreateParameterSet(b, b.CreateVectorOfSortedTables(&sections), 0));
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

struct ParameterCase {
  std::string title;
  std::vector<std::pair<std::string, ValueMaker>> parameters;
  float gain;
  float offset;
  // gain and offset are the settings the node must hold after the call, whether it was accepted or
  // refused.
  std::string error;  // empty: accepted
};

TEST(ExampleGain, ParametersAreCheckedAgainstTheirTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // In the last case Gain 3.0 is read and staged before Offset 2e6 is refused. Because staged
  // settings are only committed after every key passes, gain stays 1.0. std::to_string writes NaN
  // as "nan" and 2e6 as "2000000.000000".
  const std::vector<ParameterCase> cases = {
      {"nothing set keeps the defaults", {}, 1.0f, 0.0f, ""},
      {"both set", {{"Gain", FloatValue(2.5f)}, {"Offset", FloatValue(-1.0f)}}, 2.5f, -1.0f, ""},
      {"the limits themselves", {{"Gain", FloatValue(-1e6f)}, {"Offset", FloatValue(1e6f)}}, -1e6f, 1e6f, ""},
      {"another type",
       {{"Gain", Int32Value(2)}},
       1.0f,
       0.0f,
       "exampleGain node 7: Gain refused, expected a Float value"},
      {"not a number",
       {{"Gain", FloatValue(nan)}},
       1.0f,
       0.0f,
       "exampleGain node 7: Gain = nan refused, expected a finite value within +-1e6"},
      {"out of range, the other key accepted first",
       {{"Gain", FloatValue(3.0f)}, {"Offset", FloatValue(2e6f)}},
       1.0f,
       0.0f,
       "exampleGain node 7: Offset = 2000000.000000 refused, expected a finite value within +-1e6"},
  };
  const std::vector<SectionRef> sections{{0, kSection}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // A fresh node per case keeps one case's settings out of the next.
    ExampleGain node(kNodeId);
    const auto set = Set(kSection, c.parameters);
    if (c.error.empty()) {
      // An accepted set must not throw; any exception here escapes and fails the test.
      node.SetParameters({}, set, sections);
    } else {
      EXPECT_EQ(Thrown<FlowConfigurationError>([&] { node.SetParameters({}, set, sections); }), c.error);
    }
    // A refused set leaves every setting as it was.
    EXPECT_EQ(node.settings().gain, c.gain);
    EXPECT_EQ(node.settings().offset, c.offset);
  }
}

TEST(ExampleGain, OnlyTheNodesOwnSectionsAreRead) {
  ExampleGain node(kNodeId);
  const std::vector<SectionRef> sections{{0, kSection}};
  // The set's only section is "other", which FindSection does not match against kSection, so Gain
  // 5 is never read.
  node.SetParameters({}, Set(ser::Fnv1a32("other"), {{"Gain", FloatValue(5.0f)}}), sections);
  EXPECT_EQ(node.settings().gain, 1.0f);
}

TEST(ExampleGain, ARefusedPublishedSetIsAWarningAndLeavesTheSettings) {
  ExampleGain node(kNodeId);
  const std::vector<SectionRef> own{{0, kSection}};
  // Published sets, which come with an empty section list, are read from node.sections, so they
  // must be set first.
  node.sections = own;
  // The empty section list takes the published path, and this valid set is committed.
  node.SetParameters({}, Set(kSection, {{"Gain", FloatValue(4.0f)}}), {});
  EXPECT_EQ(node.settings().gain, 4.0f);

  TestKit::LogCapture log;
  // An Int32 Gain makes ReadSection throw. On the published path the error is logged as a Warning
  // with " (published set ignored)" appended, and the node returns before committing, so gain
  // stays 4.
  node.SetParameters({}, Set(kSection, {{"Gain", Int32Value(9)}}), {});
  EXPECT_EQ(node.settings().gain, 4.0f);
  EXPECT_TRUE(log.Contains("exampleGain node 7: Gain refused, expected a Float value (published set ignored)"))
      << log.Text();
}

// Writes one frame with a Float array {1, 2, 3} and the kit's Int32 counting value beside it.
class FloatSource : public FlowNode {
 public:
  FloatSource(uint32_t id, uint32_t count) : FlowNode(id), count_(count) {}
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t>, uint32_t slot) override {
    // After count frames the source returns EndOfData, which ends the run; with count 2 that gives
    // sequences 1 and 2.
    if (produced_ == count_) return ProcessResult::EndOfData;
    ++produced_;
    FrameRecord& own = records[slot];
    own.Clear();
    auto& b = own.builder;
    const std::vector<float> samples{1.0f, 2.0f, 3.0f};
    const int32_t counter = static_cast<int32_t>(produced_);
    // Array 1 is the Int32 counter, which the node must pass unchanged. Array 2 is the Float
    // samples it scales.
    std::vector<fb::Offset<ser::SignalArray>> arrays{
        ser::CreateSignalArray(
            b, 1, ser::CreateVariantArray(b, ser::VariantType::Int32, 0, 0, 0, b.CreateVector(&counter, 1))),
        ser::CreateSignalArray(
            b, 2, ser::CreateVariantArray(b, ser::VariantType::Float, 0, 0, 0, 0, b.CreateVector(samples)))};
    std::vector<fb::Offset<ser::Signal>> signals{ser::CreateSignal(b, 9, b.CreateVector(arrays))};
    b.FinishSizePrefixed(ser::CreateSignalFrame(b, produced_, 1000u + produced_, 0, 0, b.CreateVector(signals)));
    own.MarkWritten();
    return ProcessResult::Continue;
  }

 private:
  uint32_t count_;
  uint32_t produced_ = 0;
};

TEST(ExampleGain, ScalesFloatArraysAndPassesTheRestInAFlow) {
  TestKit::InMemoryFlow flow(3);
  flow.Add<FloatSource>({{0}, 1, NodeFlags::Root}, 1, 2);
  auto& gain =
      flow.Add<ExampleGain>({{1}, 2, NodeFlags::TapOutput, ProcessPolicy::AllParents, {{0, kSection}}}, kNodeId);
  flow.Attach();
  // The node's own sections are passed explicitly, so this is the direct path, where a refusal
  // would throw.
  gain.SetParameters({}, Set(kSection, {{"Gain", FloatValue(2.0f)}, {"Offset", FloatValue(0.5f)}}), gain.sections);

  std::vector<std::vector<float>> floats;
  std::vector<int32_t> counters;
  std::vector<uint32_t> sequences;
  // Each frame reaching the tap is decoded by position: signal 0, array 0 for the counter and
  // array 1 for the floats.
  flow.runner.SetOutputTap([&](uint32_t node, std::span<const uint8_t> bytes) {
    EXPECT_EQ(node, kNodeId);
    const auto* frame = ser::GetSizePrefixedRoot<ser::SignalFrame>(bytes.data());
    sequences.push_back(frame->sequence_number());
    const auto* arrays = frame->signals()->Get(0)->arrays();
    counters.push_back(arrays->Get(0)->array()->data_int32()->Get(0));
    const auto* data = arrays->Get(1)->array()->data_float();
    floats.emplace_back(data->begin(), data->end());
    return true;
  });
  RunState state;
  RunFlow(flow.runner, state);
  EXPECT_FALSE(state.failed);
  EXPECT_EQ(sequences, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(counters, (std::vector<int32_t>{1, 2}));
  // Gain 2 and Offset 0.5 map {1, 2, 3} to {2.5, 4.5, 6.5} in both frames. The counters and
  // sequence numbers arrive unchanged.
  EXPECT_EQ(floats, (std::vector<std::vector<float>>{{2.5f, 4.5f, 6.5f}, {2.5f, 4.5f, 6.5f}}));
}

TEST(ExampleGain, ProcessErrorsNameTheNode) {
  // Record 2 is the node's own slot in every call below.
  std::vector<FrameRecord> records(3);
  ExampleGain node(kNodeId);
  const std::vector<uint32_t> two{0, 1};
  // Two parents are refused before any record is read.
  EXPECT_EQ(Thrown<FlowProcessError>([&] { node.Process(records, two, 2); }),
            "exampleGain node 7: needs exactly one parent");
  const std::vector<uint32_t> one{1};
  records[1].lastResult = static_cast<uint32_t>(ProcessResult::Continue);
  // With lastResult set to Continue but nothing written to record 1, GetSignalFrame finds no
  // frame.
  EXPECT_EQ(Thrown<FlowProcessError>([&] { node.Process(records, one, 2); }),
            "exampleGain node 7: parent slot 1 holds no frame");
  // A parent that did not continue is a Break, and the own record stays untouched.
  records[1].lastResult = static_cast<uint32_t>(ProcessResult::Break);
  // Break is returned before the own record is cleared, so record 2 stays empty.
  EXPECT_EQ(node.Process(records, one, 2), ProcessResult::Break);
  EXPECT_TRUE(records[2].GetFrameBytes().empty());
}

}  // namespace
