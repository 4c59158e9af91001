// "AppLogicSimpleNode": cluster/no-cluster flags through an M-of-N rule, the output block and the
// debug copies, and the refusals.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistry.hpp"
#include "Nodes/AppNodes/AppLogicSimple/AppLogicSimpleNode.hpp"
#include "cpp/ulpp/PresenceTestSupport.hpp"
#include "kit/AllocationCounter.hpp"
#include "kit/ErrorText.hpp"

using namespace Quillon::Corvane;
using namespace Quillon::Corvane::TestKit::presence;
using Quillon::Corvane::TestKit::ErrorText;
namespace ser = Quillon::Serialization;

namespace {

// Every SetParameters call in this file passes this one section, keyed by the FNV-1a 32 hash of
// "app", so the "app" set built with MakeSet is the one the node reads.
const std::vector<SectionRef> kSections{{0, ser::Fnv1a32("app")}};

// A cluster row is ten floats, all 0.5 except column 1 (range) and column 7 (power); the output
// test shows that only these two columns survive into the node's debug copy.
std::vector<float> ClusterRow(float range, float power) {
  std::vector<float> row(10, 0.5f);
  row[1] = range;
  row[7] = power;
  return row;
}

struct Bench {
  // An empty parameter list skips SetParameters entirely, so the node builds up with its defaults;
  // the first test relies on that.
  explicit Bench(Parameters parameters = {}) : node(0xABCDu) {
    if (!parameters.empty()) node.SetParameters({}, MakeSet({{"app", parameters}}), kSections);
    node.BuildUp();
  }
  // One pass with `clusters` cluster rows (all the same) and an optional power-per-bin array.
  void Step(uint16_t clusters, float range = 2.345f, float power = 1234.9f,
            std::vector<float> powerPerBin = {1, 2, 3}) {
    // The rows are laid end to end, so the flat data holds clusters × 10 floats and matches the
    // {clusters, 10} shape written below; zero clusters gives an empty array with shape {0, 10}.
    std::vector<float> values;
    for (uint16_t i = 0; i < clusters; ++i) {
      const auto row = ClusterRow(range, power);
      values.insert(values.end(), row.begin(), row.end());
    }
    // The sequence is bumped before writing, so the first frame carries 1, and the output record
    // is expected to echo it.
    ++sequence;
    WriteClusterFrame(records[0], sequence, 0,
                      {{kClusterPd1, {clusters, 10}, values},
                       {kPowerPerBin, {1, static_cast<uint16_t>(powerPerBin.size())}, powerPerBin}});
    // The node reads the frame from record 0, and the tests read everything it writes from record
    // 1.
    ASSERT_EQ(node.Process(records, std::vector<uint32_t>{0}, 1), ProcessResult::Continue);
  }
  // Returns an empty vector when the state array is absent or not int32, so a missing block fails
  // the comparison instead of crashing; when present, its shape must be {1, 5}.
  std::vector<int32_t> OutputBlock() {
    const auto* array = FindArray(records[1], kHumanPresence, kAppLogicState);
    if (!array || !array->data_int32()) return {};
    EXPECT_EQ(std::vector<uint16_t>(array->shape()->begin(), array->shape()->end()), (std::vector<uint16_t>{1, 5}));
    return {array->data_int32()->begin(), array->data_int32()->end()};
  }

  AppLogicSimpleNode node;
  // Record 0 holds the input frame and record 1 the node's output.
  std::vector<FrameRecord> records = std::vector<FrameRecord>(2);
  uint32_t sequence = 0;
};

}  // namespace

// Without M and N the getters report {0, 0}, and the state tracks each frame alone: 1 whenever
// that frame has any cluster, 0 otherwise.
TEST(AppLogicSimpleNode, WithTheDefaultsTheStateFollowsEveryFrame) {
  Bench bench;
  for (const uint16_t clusters : {1, 0, 2, 2, 0, 0, 1}) {
    bench.Step(clusters);
    EXPECT_EQ(bench.node.State(), clusters > 0 ? 1 : 0) << bench.sequence;
  }
}

// M = {3, 2} and N = {5, 4} mean entering needs 3 cluster frames within the last 5, and leaving
// needs 2 empty frames within the last 4.
TEST(AppLogicSimpleNode, EntersAfterThreeOfFiveAndLeavesAfterTwoOfFour) {
  Bench bench({{"M", std::vector<int32_t>{3, 2}}, {"N", std::vector<int32_t>{5, 4}}});
  struct Step {
    uint16_t clusters;
    uint8_t state;
  };
  // Entering counts clusters among the last five frames, leaving empty frames among the last four.
  // The 16 entries filled at build-up count as empty frames.
  const std::vector<Step> script{{1, 0}, {1, 0}, {1, 1}, {0, 1}, {1, 1}, {0, 0},
                                 {0, 0}, {0, 0}, {1, 0}, {1, 0}, {0, 0}, {1, 1}};
  // Trace: frame 2 is the third cluster frame in five, so it enters; frame 5 has empties at 3 and
  // 5 within frames 2..5, so it leaves; frames 6..10 never reach three clusters in five; frame 11
  // has clusters at 8, 9 and 11 and enters again.
  for (size_t i = 0; i < script.size(); ++i) {
    bench.Step(script[i].clusters);
    EXPECT_EQ(bench.node.State(), script[i].state) << "frame " << i;
  }
}

// M[0] = 3 exceeds N[0] = 2, so BuildUp refuses; a second BuildUp throws the same
// FlowProcessError, because the rejected configuration is still in place.
TEST(AppLogicSimpleNode, MAboveNFailsBuildUp) {
  AppLogicSimpleNode node(1);
  node.SetParameters({}, MakeSet({{"app", {{"M", std::vector<int32_t>{3, 2}}, {"N", std::vector<int32_t>{2, 4}}}}}),
                     kSections);
  EXPECT_EQ(ErrorText([&] { node.BuildUp(); }), "Invalid configuration of AppLogicSimpleNode: M > N");
  EXPECT_THROW(node.BuildUp(), FlowProcessError);
}

// M and N are taken only as a pair, both int32, with exactly two values each; any other
// combination leaves both at {0, 0}.
TEST(AppLogicSimpleNode, MAndNAreTakenOnlyTogetherWithTwoValuesEach) {
  struct Case {
    const char* what;
    Parameters parameters;
    std::array<int32_t, 2> m, n;
  };
  const std::vector<Case> cases{
      {"both", {{"M", std::vector<int32_t>{3, 2}}, {"N", std::vector<int32_t>{5, 4}}}, {3, 2}, {5, 4}},
      {"M alone", {{"M", std::vector<int32_t>{3, 2}}}, {0, 0}, {0, 0}},
      {"three values", {{"M", std::vector<int32_t>{3, 2, 1}}, {"N", std::vector<int32_t>{5, 4}}}, {0, 0}, {0, 0}},
      {"Float N", {{"M", std::vector<int32_t>{3, 2}}, {"N", std::vector<float>{5, 4}}}, {0, 0}, {0, 0}},
  };
  for (const Case& c : cases) {
    AppLogicSimpleNode node(1);
    node.SetParameters({}, MakeSet({{"app", c.parameters}}), kSections);
    EXPECT_EQ(node.GetM(), c.m) << c.what;
    EXPECT_EQ(node.GetN(), c.n) << c.what;
  }
  // EnableDebug is taken only as a bool; the float 0.0 that follows is ignored, so the earlier
  // true remains.
  AppLogicSimpleNode node(1);
  node.SetParameters({}, MakeSet({{"app", {{"EnableDebug", true}}}}), kSections);
  EXPECT_TRUE(node.DebugEnabled());
  node.SetParameters({}, MakeSet({{"app", {{"EnableDebug", 0.0f}}}}), kSections);  // another type: ignored
  EXPECT_TRUE(node.DebugEnabled());
}

// The block is {state, range × 100, 0, power, 0} from the first cluster, with fractions dropped:
// 2.345 gives 234 and 1234.9 gives 1234.
TEST(AppLogicSimpleNode, OutputHoldsRangeAndPowerOfTheFirstClusterAndRepeatsThemWhileEmpty) {
  Bench bench({{"EnableDebug", true}});
  bench.Step(2, 2.345f, 1234.9f, {7, 8, 9, 10});
  EXPECT_EQ(bench.OutputBlock(), (std::vector<int32_t>{1, 234, 0, 1234, 0}));
  const auto* id = FindArray(bench.records[1], kHumanPresence, kNodeId);
  ASSERT_TRUE(id && id->data_uint32());
  EXPECT_EQ(id->data_uint32()->Get(0), 0xABCDu);
  // With debug on, the cluster copy keeps only range and power, each at its own column, and zeros
  // the other eight columns that held 0.5 in the input.
  const auto* debug = FindArray(bench.records[1], kCluster, kClusterPd1);
  ASSERT_TRUE(debug && debug->data_float());
  EXPECT_EQ(std::vector<float>(debug->data_float()->begin(), debug->data_float()->end()),
            (std::vector<float>{0, 2.345f, 0, 0, 0, 0, 0, 1234.9f, 0, 0}));
  // The power-per-bin array is copied unchanged, and its shape is rewritten as {1, count}.
  const auto* power = FindArray(bench.records[1], kCluster, kPowerPerBin);
  ASSERT_TRUE(power && power->data_float());
  EXPECT_EQ(std::vector<float>(power->data_float()->begin(), power->data_float()->end()),
            (std::vector<float>{7, 8, 9, 10}));
  EXPECT_EQ(std::vector<uint16_t>(power->shape()->begin(), power->shape()->end()), (std::vector<uint16_t>{1, 4}));
  EXPECT_EQ(bench.records[1].GetSequenceNumber(), bench.sequence);

  // Present (M = N = 0 would leave at once; use a leave window) with an empty list: repeated values.
  Bench hold({{"EnableDebug", true}, {"M", std::vector<int32_t>{1, 2}}, {"N", std::vector<int32_t>{1, 2}}});
  // 3.5 × 100 gives 350, and 99.5 drops to 99.
  hold.Step(1, 3.5f, 99.5f);
  EXPECT_EQ(hold.OutputBlock(), (std::vector<int32_t>{1, 350, 0, 99, 0}));
  // One empty frame in the two-frame leave window keeps the state at 1, so the last range and
  // power are repeated, while the debug cluster copy is emitted with shape {0}.
  hold.Step(0);
  EXPECT_EQ(hold.node.State(), 1);
  EXPECT_EQ(hold.OutputBlock(), (std::vector<int32_t>{1, 350, 0, 99, 0}));
  const auto* empty = FindArray(hold.records[1], kCluster, kClusterPd1);
  ASSERT_TRUE(empty);
  EXPECT_EQ(std::vector<uint16_t>(empty->shape()->begin(), empty->shape()->end()), (std::vector<uint16_t>{0}));
  // The second empty frame completes the leave window, and the whole block goes to zero.
  hold.Step(0);
  EXPECT_EQ(hold.node.State(), 0);
  EXPECT_EQ(hold.OutputBlock(), (std::vector<int32_t>{0, 0, 0, 0, 0}));
}

// 3e7 × 100 = 3e9 is above INT32_MAX, so it clamps to 2147483647; -1e12 clamps to INT32_MIN; NaN
// becomes 0 in both fields.
TEST(AppLogicSimpleNode, OutOfRangeRangeAndPowerSaturate) {
  Bench bench;
  bench.Step(1, 3e7f, -1e12f);
  EXPECT_EQ(bench.OutputBlock(), (std::vector<int32_t>{1, 2147483647, 0, -2147483647 - 1, 0}));
  bench.Step(1, std::nanf(""), std::nanf(""));
  EXPECT_EQ(bench.OutputBlock(), (std::vector<int32_t>{1, 0, 0, 0, 0}));
}

// Only the start of each message is compared, so the texts may carry more after it. Each case uses
// a fresh node 9, and a refused frame must leave the state at 0.
TEST(AppLogicSimpleNode, MissingArraysAndShortDataAreProcessErrors) {
  struct Case {
    const char* what;
    bool debug;
    std::vector<FloatTable> tables;
    std::string text;
  };
  // A missing power-per-bin array is an error only with debug on, because only the debug copy
  // reads it. Five values in a present row fail because power sits at column 7 and needs at least
  // 8 values. 70000 values exceed what a 16-bit shape can hold. A {2, 10} shape needs 20 values.
  const std::vector<Case> cases{
      {"no cluster array",
       false,
       {{kDetection2D, {1, 3}, {1, 2, 3}}},
       "AppLogicSimpleNode expected signal SIGNAL_SEMANTIC_CLUSTER / ARRAY_SEMANTIC_CLUSTER_PD1."},
      {"no power per bin",
       true,
       {{kClusterPd1, {0, 10}, {}}},
       "AppLogicSimpleNode expected signal SIGNAL_SEMANTIC_CLUSTER / ARRAY_SEMANTIC_POWER_PER_BIN."},
      {"five values while present",
       false,
       {{kClusterPd1, {1, 5}, {1, 2, 3, 4, 5}}},
       "AppLogicSimpleNode node 9: ARRAY_SEMANTIC_CLUSTER_PD1 holds 5 values, expected at least 8"},
      {"power per bin too long to copy",
       true,
       {{kClusterPd1, {0, 10}, {}}, {kPowerPerBin, {1, 1}, std::vector<float>(70000, 1.0f)}},
       "AppLogicSimpleNode node 9: ARRAY_SEMANTIC_POWER_PER_BIN holds 70000 values, at most 65535"},
      {"data shorter than the shape",
       false,
       {{kClusterPd1, {2, 10}, std::vector<float>(10, 1.0f)}},
       "AppLogicSimpleNode node 9: ARRAY_SEMANTIC_CLUSTER_PD1 holds 10 values, its shape needs 20"},
  };
  for (const Case& c : cases) {
    AppLogicSimpleNode node(9);
    if (c.debug) node.SetParameters({}, MakeSet({{"app", {{"EnableDebug", true}}}}), kSections);
    node.BuildUp();
    std::vector<FrameRecord> records(2);
    WriteClusterFrame(records[0], 1, 0, c.tables);
    const std::string text = ErrorText([&] { node.Process(records, std::vector<uint32_t>{0}, 1); });
    EXPECT_EQ(text.substr(0, c.text.size()), c.text) << c.what;
    EXPECT_THROW(node.Process(records, std::vector<uint32_t>{0}, 1), FlowProcessError) << c.what;
    EXPECT_EQ(node.State(), 0) << c.what;  // a refused frame changes nothing
  }
  // An empty parent list is refused before any record is read.
  AppLogicSimpleNode node(9);
  node.BuildUp();
  std::vector<FrameRecord> records(2);
  EXPECT_EQ(ErrorText([&] { node.Process(records, std::vector<uint32_t>{}, 1); }),
            "Empty input to AppLogicSimpleNode.");
}

// The registry is keyed by the FNV-1a hash of the type name, and the factory passes its argument
// through as the node id.
TEST(AppLogicSimpleNode, IsRegisteredUnderItsTypeName) {
  const auto factory = NodeRegistry::Instance().Find(ser::Fnv1a32("AppLogicSimpleNode"));
  ASSERT_TRUE(factory);
  EXPECT_EQ(factory(5)->id, 5u);
}

// Cluster counts cycle 0, 1, 2 and ranges vary with k % 7, so each path runs repeatedly; the first
// ten frames are warm-up and are not counted.
TEST(AppLogicSimpleNode, AllocatesNothingPerFrameInSteadyState) {
  for (const bool debug : {false, true}) {
    SCOPED_TRACE(debug);
    Bench bench({{"EnableDebug", debug}});
    const std::vector<uint32_t> parent{0};
    uint64_t allocations = 0;
    for (uint32_t k = 0; k < 60; ++k) {
      const uint16_t clusters = static_cast<uint16_t>(k % 3);
      std::vector<float> values;
      for (uint16_t i = 0; i < clusters; ++i) {
        const auto row = ClusterRow(1.0f + 0.1f * static_cast<float>(k % 7), 100.0f);
        values.insert(values.end(), row.begin(), row.end());
      }
      const std::vector<float> perBin{1, 2, 3};
      WriteClusterFrame(bench.records[0], k + 1, 0,
                        {{kClusterPd1, {clusters, 10}, values}, {kPowerPerBin, {1, 3}, perBin}});
      // The count is sampled after WriteClusterFrame, so only Process's own allocations are
      // summed, and for both debug settings the sum must be zero.
      const uint64_t before = TestKit::allocationCount.load();
      ASSERT_EQ(bench.node.Process(bench.records, parent, 1), ProcessResult::Continue);
      if (k >= 10) allocations += TestKit::allocationCount.load() - before;
    }
    EXPECT_EQ(allocations, 0u);
  }
}
