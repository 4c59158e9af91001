/*
 * Tests the frame-utility flow nodes (passthrough, sequence-number checking, decimation, frame
 * configuration and profile statistics) and checks that their type names are registered. Helpers
 * build size-prefixed flatbuffer parameter sets and signal frames by hand. A test then either
 * calls a node's Process on a small vector of FrameRecords, or wires the node into a three-node
 * in-memory flow: a feeder, the node under test and a Recorder. That flow's output tap keeps every
 * frame the feeder and the node forward, so the test can compare bytes. RunCaptured runs the flow
 * and captures the stdout log text and the error stream, so tests compare whole messages.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FlowRunDriver.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistry.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Nodes/FrameUtils/CheckSequenceNumber.hpp"
#include "Nodes/FrameUtils/FrameConfigurator.hpp"
#include "Nodes/FrameUtils/FrameDecimator.hpp"
#include "Nodes/FrameUtils/PassthroughNode.hpp"
#include "Nodes/FrameUtils/ProfileFrameStats.hpp"
#include "kit/LogCapture.hpp"
#include "kit/PublisherNode.hpp"
#include "kit/SemanticIds.hpp"
#include "kit/TestNodes.hpp"

using namespace Quillon::Corvane;
namespace ser = Quillon::Serialization;
using ser::Fnv1a32;
using TestKit::CountingSource;
using TestKit::InMemoryFlow;
using TestKit::Recorder;

namespace {

constexpr uint32_t kTarn = TestKit::radar::kTarn;
constexpr uint32_t kBbiq = TestKit::radar::kBbiq;
// Signal and array semantics of a statistics frame, used to build one and to mark an Int32 stats
// array in the refusal test.
constexpr uint32_t kStatsSignal = 0xBDC81695;
constexpr uint32_t kStatsArray = 0xB399A7DC;
using Bytes = std::vector<uint8_t>;

// ---- parameter sets, built by hand ----

using Value = std::variant<int32_t, uint32_t, float, bool>;
using Parameters = std::vector<std::pair<std::string, Value>>;

// Builds a size-prefixed ParameterSet with one section per entry. Section names and parameter keys
// are stored as their Fnv1a32 hashes. Each value becomes a one-element VariantArray of shape [1]
// whose data sits in the vector slot matching its type.
Bytes MakeSet(const std::vector<std::pair<std::string, Parameters>>& sections) {
  flatbuffers::FlatBufferBuilder b(512);
  std::vector<flatbuffers::Offset<ser::ParameterSection>> sectionOffsets;
  for (const auto& [name, parameters] : sections) {
    std::vector<flatbuffers::Offset<ser::Parameter>> offsets;
    for (const auto& [key, value] : parameters) {
      // Every parameter is a single value, so its shape is one dimension of length 1.
      const uint16_t one = 1;
      auto shape = b.CreateVector(&one, 1);
      flatbuffers::Offset<ser::VariantArray> array;
      if (auto* i = std::get_if<int32_t>(&value)) {
        // The leading zeros leave the earlier data vectors empty, so each type's value lands in
        // its own field: bool, then uint32, then int32, then float.
        array = ser::CreateVariantArray(b, ser::VariantType::Int32, shape, 0, 0, b.CreateVector(i, 1));
      } else if (auto* u = std::get_if<uint32_t>(&value)) {
        array = ser::CreateVariantArray(b, ser::VariantType::UInt32, shape, 0, b.CreateVector(u, 1));
      } else if (auto* f = std::get_if<float>(&value)) {
        array = ser::CreateVariantArray(b, ser::VariantType::Float, shape, 0, 0, 0, b.CreateVector(f, 1));
      } else {
        // A bool travels as one byte holding 0 or 1.
        const uint8_t byte = std::get<bool>(value) ? 1 : 0;
        array = ser::CreateVariantArray(b, ser::VariantType::Bool, shape, b.CreateVector(&byte, 1));
      }
      offsets.push_back(ser::CreateParameter(b, Fnv1a32(key), array));
    }
    // Sorted tables are ordered by key, which LookupByKey needs to find a parameter by its hashed
    // name.
    sectionOffsets.push_back(ser::CreateParameterSection(b, Fnv1a32(name), b.CreateVectorOfSortedTables(&offsets)));
  }
  // The size prefix matches the VerifySizePrefixed and GetSizePrefixedRoot readers used by the
  // nodes and by ReadRangeSection.
  b.FinishSizePrefixed(ser::CreateParameterSet(b, b.CreateVectorOfSortedTables(&sectionOffsets), 0));
  // Copies the finished bytes out, since the builder and its buffer are destroyed on return.
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// Section list naming the "cfg" hash; Chain hands it to the node under test, so a set built by
// Configure is read as configured parameters.
const std::vector<SectionRef> kSections{{0, Fnv1a32("cfg")}};

void Configure(FlowNode& node, const Parameters& parameters) {
  // Configure and Publish differ only in the section list: with kSections the node reads "cfg",
  // while an empty list is the path the tests below treat as a published set.
  node.SetParameters(FlowContext{}, MakeSet({{"cfg", parameters}}), kSections);
}
void Publish(FlowNode& node, const Parameters& parameters) {
  // The section is named "anything" to show that a published set is not looked up by name.
  node.SetParameters(FlowContext{}, MakeSet({{"anything", parameters}}), {});
}

// ---- frames, built by hand ----

struct ArrayIn {
  uint32_t semantic = 0;
  // Stored as given and never checked against the value count, so a test can build a shape that
  // claims more values than the array holds.
  std::vector<uint16_t> shape;
  std::vector<float> floats;
  std::vector<int32_t> ints;  // used when `floats` is empty
};

// Builds a size-prefixed SignalFrame with one signal of the given semantic holding the given
// arrays.
Bytes MakeFrame(uint32_t sequence, uint64_t timestamp, uint32_t signal, const std::vector<ArrayIn>& arrays) {
  flatbuffers::FlatBufferBuilder b(512);
  std::vector<flatbuffers::Offset<ser::SignalArray>> offsets;
  for (const ArrayIn& a : arrays) {
    auto shape = b.CreateVector(a.shape);
    // An ArrayIn with neither floats nor ints yields an empty Int32 array.
    auto array = a.floats.empty()
                     ? ser::CreateVariantArray(b, ser::VariantType::Int32, shape, 0, 0, b.CreateVector(a.ints))
                     : ser::CreateVariantArray(b, ser::VariantType::Float, shape, 0, 0, 0, b.CreateVector(a.floats));
    // Arrays are keyed by semantic and sorted below, so each semantic can appear at most once per
    // signal.
    offsets.push_back(ser::CreateSignalArray(b, a.semantic, array));
  }
  std::vector<flatbuffers::Offset<ser::Signal>> signals{
      ser::CreateSignal(b, signal, b.CreateVectorOfSortedTables(&offsets))};
  b.ForceDefaults(true);  // keep sequence 0 and time stamp 0 stored, as a stamped frame has them
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, sequence, timestamp, 7, 0, b.CreateVector(signals)));
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// A [2, bins] baseband frame: row 0 holds 0, 1, 2, ..., row 1 holds 1000, 1001, ...
Bytes MakeBasebandFrame(uint32_t sequence, uint16_t bins) {
  // For bins = 3 the data is 0, 1, 2, 1000, 1001, 1002: row 0 first, then row 1, each bins values
  // long.
  ArrayIn iq{kBbiq, {2, bins}, {}, {}};
  for (int row = 0; row < 2; ++row)
    for (uint16_t k = 0; k < bins; ++k) iq.floats.push_back(static_cast<float>(row * 1000 + k));
  // The time stamp is a fixed base plus the sequence number, so frame 21 carries
  // 1'700'000'000'021, which the configurator test checks.
  return MakeFrame(sequence, 1'700'000'000'000ull + sequence, kTarn, {iq});
}

// Feeds the given frames, one per tick, then ends its data.
class ScriptedSource : public FlowNode {
 public:
  // Takes the frames by value and moves them in; each frame is copied into a record once.
  ScriptedSource(uint32_t id, std::vector<Bytes> frames) : FlowNode(id), frames_(std::move(frames)) {}
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t>, uint32_t slot) override {
    // Once all frames have been handed out, every later call answers EndOfData, which ends a run.
    if (next_ >= frames_.size()) return ProcessResult::EndOfData;
    // Writes into the source's own slot; the node's inputs are not read.
    records[slot].Assign(frames_[next_++]);
    return ProcessResult::Continue;
  }

 private:
  std::vector<Bytes> frames_;
  size_t next_ = 0;
};

// feeder (slot 1) -> node under test (slot 2, tapped) -> Recorder (slot 3).
template <class Node>
struct Chain {
  // Makes a fresh flow with four record slots and adds three nodes with ids 1, 2 and 3. It
  // attaches them and installs a tap that appends each tapped node's output bytes under its id.
  // `flags` is ORed into the node under test, and `args` go to the feeder's constructor.
  template <class Feeder, class... FeederArgs>
  static Chain Make(std::unique_ptr<InMemoryFlow>& flow, uint32_t flags, FeederArgs&&... args) {
    flow = std::make_unique<InMemoryFlow>(4);
    Chain chain;
    // The feeder is tapped too, so tapped[1] is the reference that the node's output in tapped[2]
    // is compared with.
    chain.feeder = &flow->template Add<Feeder>({{0}, 1, NodeFlags::Root | NodeFlags::TapOutput}, 1,
                                               std::forward<FeederArgs>(args)...);
    // The node under test reads kSections, so Configure's "cfg" section reaches it; Configure must
    // be called before the run.
    chain.node = &flow->template Add<Node>({{1}, 2, NodeFlags::TapOutput | flags, 0, kSections}, 2);
    // The Recorder is not tapped; its inputValues show which frames reached the end of the chain.
    chain.collector = &flow->template Add<Recorder>({{2}, 3}, 3);
    flow->Attach();
    // The lambda captures the shared_ptr by value, so the map it fills stays alive however the
    // Chain is copied or moved.
    flow->runner.SetOutputTap([tapped = chain.tapped](uint32_t id, std::span<const uint8_t> bytes) {
      (*tapped)[id].emplace_back(bytes.begin(), bytes.end());
      return true;
    });
    return chain;
  }
  FlowNode* feeder = nullptr;
  Node* node = nullptr;
  Recorder* collector = nullptr;
  using Tapped = std::map<uint32_t, std::vector<Bytes>>;  // node id -> frames, in order
  // Shared rather than a plain member, because the returned Chain is a copy while the tap kept by
  // the runner must write into the same map the test reads.
  std::shared_ptr<Tapped> tapped = std::make_shared<Tapped>();
};

struct RunResult {
  bool failed = false;
  std::string err;
  std::string out;  // log lines
};

// Runs the flow to its end. Everything printed to stdout during the run, including log lines at
// the level a LevelGuard allows, goes to `out`, and the runner's error text goes to `err`.
RunResult RunCaptured(InMemoryFlow& flow) {
  RunResult result;
  RunState state;
  std::ostringstream err;
  testing::internal::CaptureStdout();
  RunFlow(flow.runner, state, {}, err);
  result.out = testing::internal::GetCapturedStdout();
  result.failed = state.failed;
  result.err = err.str();
  return result;
}

// Takes the first value each frame brought to the Recorder. For CountingSource frames that is the
// count 0, 1, 2, and so on; for SequenceFrames it is the sequence number. at(0) throws on an input
// with no values.
std::vector<int32_t> Collected(const Recorder& recorder) {
  std::vector<int32_t> values;
  for (const auto& seen : recorder.inputValues) values.push_back(seen.at(0));
  return values;
}

using TestKit::LevelGuard;

// Copies the bytes so a later write to the record cannot change the value being compared.
Bytes RecordBytes(FrameRecord& record) {
  auto bytes = record.GetFrameBytes();
  return {bytes.begin(), bytes.end()};
}

}  // namespace

// ---- passthrough ----

TEST(Passthrough, ForwardsEveryFrameByteForByte) {
  std::unique_ptr<InMemoryFlow> flow;
  // A CountingSource emitting 5 frames feeds the passthrough; equal tapped vectors mean every
  // frame left byte for byte unchanged.
  auto chain = Chain<PassthroughNode>::Make<CountingSource>(flow, 0, 5u);
  const RunResult run = RunCaptured(*flow);
  EXPECT_FALSE(run.failed) << run.err;
  EXPECT_EQ(Collected(*chain.collector), (std::vector<int32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ((*chain.tapped)[2], (*chain.tapped)[1]);
  EXPECT_EQ((*chain.tapped)[2].size(), 5u);
}

// For each parent result other than Continue the node answers Break. It leaves its own slot
// untouched: the revision is the same and the old value 22 stays. Only a Continue parent makes it
// copy the frame.
TEST(Passthrough, ParentThatDidNotContinueGivesBreakAndKeepsTheRecord) {
  PassthroughNode node(1);
  std::vector<FrameRecord> records(3);
  TestKit::WriteCountingFrame(records[1], 1, 0, 11);
  TestKit::WriteCountingFrame(records[2], 2, 0, 22);
  const uint32_t inputs[] = {1};
  for (ProcessResult parent : {ProcessResult::Break, ProcessResult::EndOfData, ProcessResult::SubgraphBreak}) {
    // lastResult is stored as a plain uint32_t, so the enum is cast in.
    records[1].lastResult = static_cast<uint32_t>(parent);
    const uint32_t revision = records[2].revision;
    EXPECT_EQ(node.Process(records, inputs, 2), ProcessResult::Break);
    EXPECT_EQ(records[2].revision, revision);
    EXPECT_EQ(TestKit::ReadCountingValue(records[2]), 22);
  }
  records[1].lastResult = static_cast<uint32_t>(ProcessResult::Continue);
  EXPECT_EQ(node.Process(records, inputs, 2), ProcessResult::Continue);
  EXPECT_EQ(RecordBytes(records[2]), RecordBytes(records[1]));
}

TEST(Passthrough, RefusesAnythingButOneInput) {
  PassthroughNode node(1);
  std::vector<FrameRecord> records(3);
  // Both no input and two inputs are refused with a configuration error, not a processing error.
  const std::vector<std::vector<uint32_t>> inputLists{{}, {0, 1}};
  for (const auto& inputs : inputLists) {
    try {
      node.Process(records, inputs, 2);
      ADD_FAILURE() << "not refused";
    } catch (const FlowConfigurationError& e) {
      EXPECT_STREQ(e.what(), "Passthrough node supports only one input");
    }
  }
}

// Slot 1 is both input and output, so the in-place case must not disturb the frame it would copy
// onto itself.
TEST(Passthrough, InPlaceLeavesTheSharedRecordIntact) {
  PassthroughNode node(1);
  std::vector<FrameRecord> records(2);
  TestKit::WriteCountingFrame(records[1], 4, 0, 44);
  records[1].lastResult = static_cast<uint32_t>(ProcessResult::Continue);
  const Bytes before = RecordBytes(records[1]);
  const uint32_t inputs[] = {1};
  EXPECT_EQ(node.Process(records, inputs, 1), ProcessResult::Continue);
  EXPECT_EQ(RecordBytes(records[1]), before);
}

// The parent claims Continue but its record was never written. The error names the node id 5 and
// the parent slot 1.
TEST(Passthrough, ParentWithoutAFrameIsAnError) {
  PassthroughNode node(5);
  std::vector<FrameRecord> records(3);
  records[1].lastResult = static_cast<uint32_t>(ProcessResult::Continue);
  const uint32_t inputs[] = {1};
  try {
    node.Process(records, inputs, 2);
    ADD_FAILURE() << "not refused";
  } catch (const FlowProcessError& e) {
    EXPECT_STREQ(e.what(), "PassthroughNode node 5: parent slot 1 holds no frame to forward");
  }
}

// ---- checkSequenceNumber ----

namespace {

// Each frame carries sequence n, time stamp 0, signal 1 and one Int32 array of shape [1] holding
// n, so Collected returns the sequence numbers.
std::vector<Bytes> SequenceFrames(const std::vector<uint32_t>& numbers) {
  std::vector<Bytes> frames;
  for (uint32_t n : numbers) frames.push_back(MakeFrame(n, 0, 1, {{1, {1}, {}, {static_cast<int32_t>(n)}}}));
  return frames;
}

}  // namespace

TEST(CheckSequenceNumber, ReportsIrregularStepsAndBackwardNumbers) {
  struct Case {
    std::vector<uint32_t> numbers;
    std::string log;
  };
  // In the first case the steps are 2, 2, 3, 2. Number 17 logs 3 against 2, and then 19 logs 2
  // against 3, so the expected step follows the latest step. 4294967295 followed by 0 is reported
  // as lower, not taken as a wrap.
  const std::vector<Case> cases{
      {{10, 12, 14, 17, 19},
       "Sequence number diff 3 was different from previous diff 2 on sequence number 17\n"
       "Sequence number diff 2 was different from previous diff 3 on sequence number 19\n"},
      {{5, 4}, "Sequence number 4 was lower than previous 5\n"},
      {{1, 2, 3, 4, 5}, ""},
      {{7, 7, 7}, ""},  // a step of 0 is a step
      // A backward number resets only the last number: 6 - 4 is the expected step again.
      {{3, 5, 4, 6}, "Sequence number 4 was lower than previous 5\n"},
      // Before the step is known a backward number keeps the node waiting for it.
      {{9, 8, 10, 12}, "Sequence number 8 was lower than previous 9\n"},
      {{0, 4294967295u}, ""},
      {{4294967295u, 0}, "Sequence number 0 was lower than previous 4294967295\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.numbers));
    std::unique_ptr<InMemoryFlow> flow;
    auto chain = Chain<CheckSequenceNumber>::Make<ScriptedSource>(flow, 0, SequenceFrames(c.numbers));
    // At Warning level, only the node's fault messages reach `out`, so it can be compared whole; a
    // clean sequence must print nothing.
    LevelGuard level(Quillon::LogLevel::Warning);
    const RunResult run = RunCaptured(*flow);
    EXPECT_FALSE(run.failed) << run.err;
    EXPECT_EQ(run.out, c.log);
    // Every frame is forwarded unchanged, faults included.
    EXPECT_EQ((*chain.tapped)[2], (*chain.tapped)[1]);
    // Faults do not drop frames: the Recorder sees as many frames as were fed.
    EXPECT_EQ(chain.collector->inputValues.size(), c.numbers.size());
  }
}

TEST(CheckSequenceNumber, ThrowExceptionOnMissingStopsTheFlowAtTheFirstFault) {
  std::unique_ptr<InMemoryFlow> flow;
  auto chain = Chain<CheckSequenceNumber>::Make<ScriptedSource>(flow, 0, SequenceFrames({10, 12, 14, 17, 19}));
  // Set after Make and before the run. The throw at 17 ends the run, so only 10, 12 and 14 reach
  // the Recorder. The runner reports the exception with its "Unknown std::exception node 2 in
  // Process" prefix.
  Configure(*chain.node, {{"ThrowExceptionOnMissing", true}});
  EXPECT_TRUE(chain.node->ThrowsOnMissing());
  const RunResult run = RunCaptured(*flow);
  EXPECT_TRUE(run.failed);
  EXPECT_EQ(run.err, "Unknown std::exception node 2 in Process: CheckSequenceNumber node detected frame drops\n");
  EXPECT_EQ(Collected(*chain.collector), (std::vector<int32_t>{10, 12, 14}));
}

TEST(CheckSequenceNumber, ReadsEverySectionInOrder) {
  CheckSequenceNumber node(1);
  const std::vector<SectionRef> sections{{0, Fnv1a32("a")}, {0, Fnv1a32("b")}};
  // Sections are read in list order. Here "b" holds no value, so "a"'s true stays.
  node.SetParameters(FlowContext{}, MakeSet({{"a", {{"ThrowExceptionOnMissing", true}}}, {"b", {}}}), sections);
  EXPECT_TRUE(node.ThrowsOnMissing());
  // Now "b" sets false after "a" set true, so the later section wins.
  node.SetParameters(FlowContext{},
                     MakeSet({{"a", {{"ThrowExceptionOnMissing", true}}}, {"b", {{"ThrowExceptionOnMissing", false}}}}),
                     sections);
  EXPECT_FALSE(node.ThrowsOnMissing());
  // Published sets are not read.
  Publish(node, {{"ThrowExceptionOnMissing", true}});
  EXPECT_FALSE(node.ThrowsOnMissing());
}

// Unlike Passthrough, a wrong input count here raises FlowProcessError.
TEST(CheckSequenceNumber, NeedsExactlyOneParent) {
  CheckSequenceNumber node(1);
  std::vector<FrameRecord> records(3);
  const std::vector<std::vector<uint32_t>> inputLists{{}, {0, 1}};
  for (const auto& inputs : inputLists) {
    try {
      node.Process(records, inputs, 2);
      ADD_FAILURE() << "not refused";
    } catch (const FlowProcessError& e) {
      EXPECT_STREQ(e.what(), "CheckSequenceNumber node needs exactly one signal frame.");
    }
  }
}

// ---- frameDecimator ----

TEST(FrameDecimator, PassesOneFrameOfEachCycle) {
  // The cases agree with frame k passing when k modulo the factor equals the index. For factor 3
  // and index 1 that gives 1, 4, 7; for factor 4 and index 3 it gives 3, 7. No parameters behaves
  // like factor 1, and an index of 3 or -1 with factor 3 lets nothing pass.
  struct Case {
    Parameters parameters;
    std::vector<int32_t> passed;  // of frames 0..9
  };
  const std::vector<Case> cases{
      {{{"DecimationFactor", int32_t{3}}, {"DecimationIndex", int32_t{1}}}, {1, 4, 7}},
      {{{"DecimationFactor", int32_t{3}}, {"DecimationIndex", int32_t{0}}}, {0, 3, 6, 9}},
      {{{"DecimationFactor", uint32_t{4}}, {"DecimationIndex", uint32_t{3}}}, {3, 7}},
      {{{"DecimationFactor", int32_t{1}}}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {{}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {{{"DecimationFactor", int32_t{3}}, {"DecimationIndex", int32_t{3}}}, {}},
      {{{"DecimationFactor", int32_t{3}}, {"DecimationIndex", int32_t{-1}}}, {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    std::unique_ptr<InMemoryFlow> flow;
    auto chain = Chain<FrameDecimator>::Make<CountingSource>(flow, 0, 10u);
    // Swallows the warning that out-of-range indices print while configuring, so it does not leak
    // into the test output.
    testing::internal::CaptureStdout();
    Configure(*chain.node, cases[i].parameters);
    testing::internal::GetCapturedStdout();
    const RunResult run = RunCaptured(*flow);
    EXPECT_FALSE(run.failed) << run.err;
    EXPECT_EQ(Collected(*chain.collector), cases[i].passed);
    ASSERT_EQ((*chain.tapped)[2].size(), cases[i].passed.size());
    for (size_t k = 0; k < cases[i].passed.size(); ++k)
      EXPECT_EQ((*chain.tapped)[2][k], (*chain.tapped)[1][cases[i].passed[k]]);
  }
}

// The warning spells out the valid index range 0..factor-1 and that no frame will pass.
TEST(FrameDecimator, WarnsWhenTheIndexLiesOutsideTheCycle) {
  FrameDecimator node(4);
  LevelGuard level(Quillon::LogLevel::Warning);
  testing::internal::CaptureStdout();
  Configure(node, {{"DecimationFactor", int32_t{3}}, {"DecimationIndex", int32_t{3}}});
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "FrameDecimator node 4: DecimationIndex 3 is outside 0..2 of DecimationFactor 3: no frame will pass\n");
}

TEST(FrameDecimator, RefusesFactorsBelowOne) {
  // Zero, a negative factor and an unsigned zero are all refused. The node keeps its factor of 1,
  // which shows a refused set leaves the previous factor in place.
  for (Value factor : {Value{int32_t{0}}, Value{int32_t{-3}}, Value{uint32_t{0}}}) {
    FrameDecimator node(4);
    try {
      Configure(node, {{"DecimationFactor", factor}, {"DecimationIndex", int32_t{0}}});
      ADD_FAILURE() << "not refused";
    } catch (const FlowConfigurationError& e) {
      const std::string text = e.what();
      EXPECT_TRUE(text == "FrameDecimator node 4: DecimationFactor = 0 refused, expected a factor >= 1" ||
                  text == "FrameDecimator node 4: DecimationFactor = -3 refused, expected a factor >= 1")
          << text;
    }
    EXPECT_EQ(node.Factor(), 1);
  }
}

// Factor 3, index 0: the first frame is position 0 and passes, the second is position 1 and
// breaks. Publishing restarts the cycle at 0, giving Continue then Break again.
TEST(FrameDecimator, PublishedSetsRestartTheCycleAndBadOnesAreIgnored) {
  FrameDecimator node(4);
  std::vector<FrameRecord> records(3);
  TestKit::WriteCountingFrame(records[1], 0, 0, 0);
  const uint32_t inputs[] = {1};
  auto pass = [&] { return node.Process(records, inputs, 2); };

  Configure(node, {{"DecimationFactor", int32_t{3}}, {"DecimationIndex", int32_t{0}}});
  EXPECT_EQ(pass(), ProcessResult::Continue);
  EXPECT_EQ(pass(), ProcessResult::Break);
  Publish(node, {{"DecimationIndex", int32_t{0}}});  // restarts: the next frame is position 0
  EXPECT_EQ(pass(), ProcessResult::Continue);
  EXPECT_EQ(pass(), ProcessResult::Break);

  LevelGuard level(Quillon::LogLevel::Warning);
  testing::internal::CaptureStdout();
  // A published set with a bad factor is logged rather than thrown. The node keeps factor 3 and
  // its cycle position, which is now 2.
  Publish(node, {{"DecimationFactor", int32_t{0}}});   // refused: kept factor 3 and the cycle position
  node.SetParameters(FlowContext{}, MakeSet({}), {});  // no section: nothing to read
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "FrameDecimator node 4: published parameters ignored: FrameDecimator node 4: DecimationFactor = 0 "
            "refused, expected a factor >= 1\n");
  EXPECT_EQ(node.Factor(), 3);
  // Position 2 breaks and the next frame returns to position 0 and passes, so the cycle was not
  // reset by the ignored set.
  EXPECT_EQ(pass(), ProcessResult::Break);
  EXPECT_EQ(pass(), ProcessResult::Continue);
}

// Without a parent the decimator raises a configuration error naming its node id.
TEST(FrameDecimator, RefusesANodeWithoutParent) {
  FrameDecimator node(4);
  std::vector<FrameRecord> records(2);
  try {
    node.Process(records, {}, 1);
    ADD_FAILURE() << "not refused";
  } catch (const FlowConfigurationError& e) {
    EXPECT_STREQ(e.what(), "FrameDecimator node 4 needs a parent, got none");
  }
}

// ---- frameConfigurator / identity ----

namespace {

// The range section of a frame's state changes, read by hand.
struct RangeSection {
  uint32_t bins = 0;
  float offset = 0;
  float binLength = 0;
  int32_t decimation = 0;
};

// Reads the nested size-prefixed ParameterSet in the frame's state changes and finds the range
// section under the key the configurator writes it with. The section must hold exactly four
// parameters, and each is read from its typed data vector. Returns nullopt when the frame has no
// state changes or no such section.
std::optional<RangeSection> ReadRangeSection(const ser::SignalFrame* frame) {
  if (!frame->state_changes()) return std::nullopt;
  std::span<const uint8_t> bytes(frame->state_changes()->data(), frame->state_changes()->size());
  EXPECT_TRUE(ser::VerifySizePrefixedParameterSet(bytes));
  const auto* set = ser::GetSizePrefixedRoot<ser::ParameterSet>(bytes.data());
  const auto* section = set->array()->LookupByKey(0x5287C15Au);
  if (!section) return std::nullopt;
  RangeSection r;
  const auto* p = section->parameters();
  EXPECT_EQ(p->size(), 4u);
  r.bins = p->LookupByKey(Fnv1a32("NumberOfBins"))->values()->data_uint32()->Get(0);
  r.offset = p->LookupByKey(Fnv1a32("RangeOffset"))->values()->data_float()->Get(0);
  r.binLength = p->LookupByKey(Fnv1a32("BinLength"))->values()->data_float()->Get(0);
  r.decimation = p->LookupByKey(Fnv1a32("DecimationFactor"))->values()->data_int32()->Get(0);
  return r;
}

// Manual mode with 100 range bins, offset 0.25 and bin length 0.0714; used with inputs of exactly
// 100 and of 120 bins.
const Parameters kManual100{
    {"UseManualConfig", true}, {"RangeBins", int32_t{100}}, {"RangeOffset", 0.25f}, {"BinLength", 0.0714f}};

}  // namespace

// Only the first frame is rewritten. Frames two and three leave byte-identical to their inputs.
TEST(FrameConfigurator, ManualModeRewritesTheFirstFrameOnly) {
  for (uint16_t inputBins : {uint16_t{100}, uint16_t{120}}) {
    SCOPED_TRACE(inputBins);
    std::unique_ptr<InMemoryFlow> flow;
    const std::vector<Bytes> input{MakeBasebandFrame(21, inputBins), MakeBasebandFrame(22, inputBins),
                                   MakeBasebandFrame(23, inputBins)};
    auto chain = Chain<FrameConfigurator>::Make<ScriptedSource>(flow, 0, input);
    Configure(*chain.node, kManual100);
    const RunResult run = RunCaptured(*flow);
    EXPECT_FALSE(run.failed) << run.err;
    const auto& out = (*chain.tapped)[2];
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1], input[1]);
    EXPECT_EQ(out[2], input[2]);

    ASSERT_TRUE(ser::VerifySizePrefixedSignalFrame(out[0]));
    const auto* frame = ser::GetSizePrefixedRoot<ser::SignalFrame>(out[0].data());
    // The rewritten frame keeps the input's sequence number and time stamp, has tag 0 and gains a
    // range section with decimation factor 1.
    EXPECT_EQ(frame->sequence_number(), 21u);
    EXPECT_EQ(frame->timestamp(), 1'700'000'000'021ull);
    EXPECT_EQ(frame->tag(), 0u);
    const auto range = ReadRangeSection(frame);
    ASSERT_TRUE(range.has_value());
    EXPECT_EQ(range->bins, 100u);
    EXPECT_EQ(range->offset, 0.25f);
    EXPECT_EQ(range->binLength, 0.0714f);
    EXPECT_EQ(range->decimation, 1);
    ASSERT_EQ(frame->signals()->size(), 1u);
    EXPECT_EQ(frame->signals()->Get(0)->signal_semantic(), kTarn);
    ASSERT_EQ(frame->signals()->Get(0)->arrays()->size(), 1u);
    EXPECT_EQ(frame->signals()->Get(0)->arrays()->Get(0)->array_semantic(), kBbiq);
    const auto* array = frame->signals()->Get(0)->arrays()->Get(0)->array();
    EXPECT_EQ(array->type(), ser::VariantType::Float);
    EXPECT_EQ(std::vector<uint16_t>(array->shape()->begin(), array->shape()->end()), (std::vector<uint16_t>{2, 100}));
    // Row 0 keeps in-phase 0..99, row 1 quadrature 1000..1099, whatever the input's width.
    ASSERT_EQ(array->data_float()->size(), 200u);
    // With 120 input bins, row 1 began at index 120 in the input. In the output it starts at index
    // 100, so each row is cut to RangeBins rather than the flat data being cut.
    for (uint32_t k = 0; k < 100; ++k) {
      EXPECT_EQ(array->data_float()->Get(k), static_cast<float>(k));
      EXPECT_EQ(array->data_float()->Get(100 + k), static_cast<float>(1000 + k));
    }
  }
}

TEST(FrameConfigurator, ManualModeWorksInPlace) {
  FrameConfigurator node(2);
  node.flags = NodeFlags::InPlace;
  // In place with 4 input bins and RangeBins 3: each row keeps its first three values, giving 0,
  // 1, 2, 1000, 1001, 1002 in the same record.
  Configure(node, {{"UseManualConfig", true}, {"RangeBins", int32_t{3}}, {"RangeOffset", 0.0f}, {"BinLength", 1.0f}});
  std::vector<FrameRecord> records(2);
  records[1].Assign(MakeBasebandFrame(5, 4));
  const uint32_t inputs[] = {1};
  EXPECT_EQ(node.Process(records, inputs, 1), ProcessResult::Continue);
  const auto* array = records[1].GetSignalFrame()->signals()->Get(0)->arrays()->Get(0)->array();
  EXPECT_EQ(std::vector<float>(array->data_float()->begin(), array->data_float()->end()),
            (std::vector<float>{0, 1, 2, 1000, 1001, 1002}));
}

// A valid range without UseManualConfig leaves every frame unchanged.
TEST(FrameConfigurator, WithoutManualModeForwardsEveryFrame) {
  std::unique_ptr<InMemoryFlow> flow;
  auto chain = Chain<FrameConfigurator>::Make<CountingSource>(flow, 0, 4u);
  Configure(*chain.node, {{"RangeBins", int32_t{10}}, {"RangeOffset", 0.0f}, {"BinLength", 0.5f}});
  const RunResult run = RunCaptured(*flow);
  EXPECT_FALSE(run.failed) << run.err;
  EXPECT_EQ(Collected(*chain.collector), (std::vector<int32_t>{0, 1, 2, 3}));
  EXPECT_EQ((*chain.tapped)[2], (*chain.tapped)[1]);
}

TEST(FrameConfigurator, IncompleteConfigurationStopsTheFlowAtTheFirstFrame) {
  // No keys at all, no RangeBins, and manual mode without RangeOffset all fail on the first frame
  // with one message; configuring alone does not fail.
  const std::vector<Parameters> cases{
      {},
      {{"RangeOffset", 0.0f}, {"BinLength", 0.5f}},
      {{"UseManualConfig", true}, {"RangeBins", int32_t{10}}, {"BinLength", 0.5f}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    std::unique_ptr<InMemoryFlow> flow;
    auto chain = Chain<FrameConfigurator>::Make<CountingSource>(flow, 0, 4u);
    Configure(*chain.node, cases[i]);
    const RunResult run = RunCaptured(*flow);
    EXPECT_TRUE(run.failed);
    EXPECT_EQ(run.err,
              "Configuration error: node 2 in Process: FrameConfigurator: Incomplete configuration. RangeBins, "
              "RangeOffset and BinLength must all be set.\n");
    // The run stops before the first frame reaches the Recorder.
    EXPECT_TRUE(chain.collector->inputValues.empty());
  }
}

// A later set holding only RangeBins updates the bin count but keeps the earlier offset and the
// valid state.
TEST(FrameConfigurator, ACallWithoutAllThreeKeysKeepsThePreviousValidity) {
  FrameConfigurator node(2);
  Configure(node, {{"RangeBins", int32_t{10}}, {"RangeOffset", 1.0f}, {"BinLength", 0.5f}});
  ASSERT_TRUE(node.GetRangeInfo().valid);
  Configure(node, {{"RangeBins", int32_t{20}}});
  EXPECT_TRUE(node.GetRangeInfo().valid);
  EXPECT_EQ(node.GetRangeInfo().NumberOfBins, 20u);
  EXPECT_EQ(node.GetRangeInfo().RangeOffset, 1.0f);
}

TEST(FrameConfigurator, RefusesRangeValuesWithoutMeaning) {
  struct Case {
    Parameters parameters;
    std::string text;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Bins must lie in 1..300, and the offset and bin length must be finite. The messages print the
  // refused value as nan or -inf.
  const std::vector<Case> cases{
      {{{"RangeBins", int32_t{301}}},
       "FrameConfigurator node 2: RangeBins = 301 refused, expected 1 to 300 range bins"},
      {{{"RangeBins", int32_t{0}}}, "FrameConfigurator node 2: RangeBins = 0 refused, expected 1 to 300 range bins"},
      {{{"RangeBins", int32_t{-4}}}, "FrameConfigurator node 2: RangeBins = -4 refused, expected 1 to 300 range bins"},
      {{{"RangeOffset", nan}}, "FrameConfigurator node 2: RangeOffset = nan refused, expected a finite range"},
      {{{"BinLength", -std::numeric_limits<float>::infinity()}},
       "FrameConfigurator node 2: BinLength = -inf refused, expected a finite range step"},
  };
  for (const Case& c : cases) {
    FrameConfigurator node(2);
    try {
      Configure(node, c.parameters);
      ADD_FAILURE() << "not refused: " << c.text;
    } catch (const FlowConfigurationError& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
  // A published set is only warned about.
  FrameConfigurator node(2);
  testing::internal::CaptureStdout();
  Publish(node, {{"RangeBins", int32_t{301}}, {"RangeOffset", 0.0f}, {"BinLength", 1.0f}});
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(node.GetRangeInfo().valid);
}

TEST(FrameConfigurator, ManualModeRefusesInputsItCannotFill) {
  struct Case {
    Bytes input;
    Parameters parameters;
    std::string text;
  };
  const Parameters manual10{
      {"UseManualConfig", true}, {"RangeBins", int32_t{10}}, {"RangeOffset", 0.0f}, {"BinLength", 0.5f}};
  // Refusals in manual mode: a [2, 6] array is narrower than 10 bins; a [1, 40] array has one row;
  // a [2, 12] shape claims 24 values but holds 20; a non-baseband frame has the wrong semantics;
  // and a zero bin length needs a step above 0.
  const std::vector<Case> cases{
      {MakeBasebandFrame(1, 6), manual10,
       "FrameConfigurator node 2: input ARRAY_SEMANTIC_BBIQ_FLOAT32 [2, 6] with 12 values refused, expected [2, B] "
       "with B >= RangeBins 10"},
      {MakeFrame(1, 0, kTarn, {{kBbiq, {1, 40}, std::vector<float>(40, 1.0f), {}}}), manual10,
       "FrameConfigurator node 2: input ARRAY_SEMANTIC_BBIQ_FLOAT32 [1, 40] with 40 values refused, expected [2, B] "
       "with B >= RangeBins 10"},
      // A shape that claims more values than the array holds.
      {MakeFrame(1, 0, kTarn, {{kBbiq, {2, 12}, std::vector<float>(20, 1.0f), {}}}), manual10,
       "FrameConfigurator node 2: input ARRAY_SEMANTIC_BBIQ_FLOAT32 [2, 12] with 20 values refused, expected [2, B] "
       "with B >= RangeBins 10"},
      {MakeFrame(1, 0, 1, {{1, {1}, {}, {3}}}), manual10,
       "FrameConfigurator expected signal SIGNAL_SEMANTIC_RADAR_TARN / ARRAY_SEMANTIC_BBIQ_FLOAT32 see Semantics"},
      {MakeBasebandFrame(1, 20),
       {{"UseManualConfig", true}, {"RangeBins", int32_t{10}}, {"RangeOffset", 0.0f}, {"BinLength", 0.0f}},
       "FrameConfigurator node 2: BinLength = 0 refused, expected a range step > 0 with UseManualConfig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::unique_ptr<InMemoryFlow> flow;
    auto chain = Chain<FrameConfigurator>::Make<ScriptedSource>(flow, 0, std::vector<Bytes>{c.input});
    Configure(*chain.node, c.parameters);
    const RunResult run = RunCaptured(*flow);
    EXPECT_TRUE(run.failed);
    // A substring match, because the runner prefixes the node's message with its own text.
    EXPECT_NE(run.err.find(c.text), std::string::npos) << run.err;
    EXPECT_TRUE(chain.collector->inputValues.empty());
  }
}

// A published set with no section list is read from its first section only, so "b"'s 9 bins are
// ignored. A later empty set changes nothing.
TEST(FrameConfigurator, PublishedSetsReadTheirFirstSection) {
  FrameConfigurator node(2);
  node.SetParameters(FlowContext{},
                     MakeSet({{"a", {{"RangeBins", int32_t{7}}, {"RangeOffset", 0.0f}, {"BinLength", 1.0f}}},
                              {"b", {{"RangeBins", int32_t{9}}}}}),
                     {});
  EXPECT_TRUE(node.GetRangeInfo().valid);
  EXPECT_EQ(node.GetRangeInfo().NumberOfBins, 7u);
  node.SetParameters(FlowContext{}, MakeSet({}), {});
  EXPECT_EQ(node.GetRangeInfo().NumberOfBins, 7u);
}

// ---- ProfileFrameStats ----

namespace {

// Copies an id's bits into a float unchanged, so a stats array can carry a node id that a float
// could not hold as a value, such as 4000000000.
float IdBits(uint32_t id) { return std::bit_cast<float>(id); }

}  // namespace

TEST(ProfileFrameStats, PrintsEveryCompleteRecordAndConsumesTheFrame) {
  struct Case {
    std::vector<float> values;
    std::string log;
  };
  const std::string header = "STATS: Stats frame\n\n**** ProcessStats ****\n";
  const std::string block17 = "Node:    17\nMean:    1.5\nStDev:   0.25\nMax:     3\nMin:     -1\nSamples: 12\n\n";
  // Each record is six floats: id bits, mean, standard deviation, max, min and sample count. A
  // record with 0 samples prints nan for all four statistics whatever they hold. A remainder
  // shorter than six values is dropped, so three values print only the header.
  const std::vector<Case> cases{
      {{IdBits(17), 1.5f, 0.25f, 3.0f, -1.0f, 12.0f, IdBits(4000000000u), 9.0f, 9.0f, 9.0f, 9.0f, 0.0f},
       header + block17 +
           "Node:    4000000000\nMean:    nan\nStDev:   nan\nMax:     nan\nMin:     nan\nSamples: 0\n\n"},
      {{IdBits(17), 1.5f, 0.25f, 3.0f, -1.0f, 12.0f, 1.0f, 2.0f}, header + block17},  // the remainder is ignored
      {{1.0f, 2.0f, 3.0f}, header},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values.size());
    const Bytes stats = MakeFrame(1, 0, kStatsSignal, {{kStatsArray, {1, 12}, c.values, {}}});
    {
      // The text, from the node alone (a run loop traces its passes at the same level).
      ProfileFrameStats node(6);
      std::vector<FrameRecord> records(3);
      records[1].Assign(stats);
      const uint32_t inputs[] = {1};
      // The statistics text is logged only at this level, so anything lower would leave the
      // captured output empty.
      LevelGuard level(Quillon::LogLevel::Everything);
      testing::internal::CaptureStdout();
      // Break means the stats frame is consumed: in the flow below neither the tap of node 2 nor
      // the Recorder sees it.
      EXPECT_EQ(node.Process(records, inputs, 2), ProcessResult::Break);
      EXPECT_EQ(testing::internal::GetCapturedStdout(), c.log);
    }
    std::unique_ptr<InMemoryFlow> flow;
    auto chain = Chain<ProfileFrameStats>::Make<ScriptedSource>(flow, 0, std::vector<Bytes>{stats});
    const RunResult run = RunCaptured(*flow);
    EXPECT_FALSE(run.failed) << run.err;
    EXPECT_TRUE((*chain.tapped)[2].empty());
    EXPECT_TRUE(chain.collector->inputValues.empty());
  }
}

// Frames that are not stats frames pass through unchanged and reach the Recorder.
TEST(ProfileFrameStats, ForwardsEveryOtherFrame) {
  std::unique_ptr<InMemoryFlow> flow;
  auto chain = Chain<ProfileFrameStats>::Make<CountingSource>(flow, 0, 3u);
  const RunResult run = RunCaptured(*flow);
  EXPECT_FALSE(run.failed) << run.err;
  EXPECT_EQ(Collected(*chain.collector), (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ((*chain.tapped)[2], (*chain.tapped)[1]);
}

TEST(ProfileFrameStats, RefusesWhatItCannotHandle) {
  ProfileFrameStats node(6);
  std::vector<FrameRecord> records(4);
  TestKit::WriteCountingFrame(records[1], 1, 0, 1);
  // Carries the stats semantics but holds Int32 data, to reach the datatype check.
  TestKit::WriteCountingFrame(records[2], 1, 0, 1, kStatsSignal, kStatsArray);  // an Int32 stats array
  const uint32_t two[] = {1, 1};
  const uint32_t badType[] = {2};
  try {
    // Two inputs give a processing error, no input gives a configuration error, and an Int32 stats
    // array gives a runtime_error whose text starts with the datatype message.
    node.Process(records, two, 3);
    ADD_FAILURE() << "not refused";
  } catch (const FlowProcessError& e) {
    EXPECT_STREQ(e.what(), "Stats: Unhandled input size");
  }
  try {
    node.Process(records, {}, 3);
    ADD_FAILURE() << "not refused";
  } catch (const FlowConfigurationError& e) {
    EXPECT_STREQ(e.what(), "ProfileFrameStats node 6 needs a parent, got none");
  }
  try {
    node.Process(records, badType, 3);
    ADD_FAILURE() << "not refused";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Semantic has bad datatype. ", 0), 0u) << e.what();
  }
}

// ---- registration ----

TEST(FrameUtils, TypeNamesCreateTheirClasses) {
  // Looks a factory up by the hashed type name and builds a node with id 31. A missing name fails
  // the EXPECT and yields nullptr, so the dynamic_cast checks below also fail.
  auto make = [](const char* name) {
    auto factory = NodeRegistry::Instance().Find(Fnv1a32(name));
    EXPECT_TRUE(factory) << name;
    return factory ? factory(31) : nullptr;
  };
  EXPECT_NE(dynamic_cast<PassthroughNode*>(make("passthrough").get()), nullptr);
  EXPECT_NE(dynamic_cast<CheckSequenceNumber*>(make("checkSequenceNumber").get()), nullptr);
  EXPECT_NE(dynamic_cast<FrameDecimator*>(make("frameDecimator").get()), nullptr);
  EXPECT_NE(dynamic_cast<FrameConfigurator*>(make("frameConfigurator").get()), nullptr);
  // "identity" is a second name for FrameConfigurator.
  EXPECT_NE(dynamic_cast<FrameConfigurator*>(make("identity").get()), nullptr);
  EXPECT_NE(dynamic_cast<ProfileFrameStats*>(make("ProfileFrameStats").get()), nullptr);
  // The id given to the factory becomes the node's id.
  EXPECT_EQ(make("identity")->id, 31u);
}
