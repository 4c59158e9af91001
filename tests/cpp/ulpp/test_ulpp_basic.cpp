// "ULPP_Basic": fast and slow detections, each with its M-of-N rule, decide presence in a zone;
// entering and leaving publish the presence event. Frames are written by hand into parent records.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistry.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/ULPP/ULPP_Basic.hpp"
#include "cpp/ulpp/PresenceTestSupport.hpp"
#include "kit/ErrorText.hpp"

using namespace Quillon::Corvane;
using namespace Quillon::Corvane::TestKit::presence;
using Quillon::Corvane::TestKit::ErrorText;
namespace ser = Quillon::Serialization;

namespace {

// Polar (r, theta) rows: 1.414 m at +0.785 rad lands near (1, 1), inside the 2 by 2 square, and at
// -0.785 rad near (1, -1), outside it. They are reported as about 100 and +-100.
constexpr std::pair<float, float> kInside{1.414f, 0.785f};    // about (1, 1) in the square
constexpr std::pair<float, float> kOutside{1.414f, -0.785f};  // about (1, -1)
// A tag that is neither the fast nor the slow tag.
constexpr uint32_t kOtherTag = 0x12345678;

const std::vector<SectionRef> kSections{{0, ser::Fnv1a32("zone")},
                                        {ser::Fnv1a32("ULPPParamsFast"), ser::Fnv1a32("fast")},
                                        {ser::Fnv1a32("ULPPParamsSlow"), ser::Fnv1a32("slow")}};

// The points are x, y pairs for (0,0), (2,0), (2,2), (0,2). The index buffer {0} is one zone
// starting at vertex 0. With MNLogic {3, 5, 4, 6} for both kinds, the tests expect entry on the
// third inside frame and exit on the fourth outside frame.
std::vector<uint8_t> Settings(std::vector<float> points = {0, 0, 2, 0, 2, 2, 0, 2}, std::vector<int32_t> index = {0},
                              std::vector<int32_t> fast = {3, 5, 4, 6}, std::vector<int32_t> slow = {3, 5, 4, 6}) {
  return MakeSet({{"zone", {{"DetectionZoneXYPoints", points}, {"DetectionZoneXYIndexBuffer", index}}},
                  {"fast", {{"MNLogic", fast}}},
                  {"slow", {{"MNLogic", slow}}}});
}

// Records: 0 tick, 1 and 2 parents, 3 own.
struct Bench {
  // Services are attached before parameters and build-up.
  explicit Bench(const std::vector<uint8_t>& settings = Settings()) : node(42) {
    node.services = &services;
    node.SetParameters({}, settings, kSections);
    node.BuildUp();
  }
  // By default, records 1 and 2 are the fast and slow parents and record 3 is the node's output.
  ProcessResult Pass(std::vector<uint32_t> inputs = {1, 2}) { return node.Process(records, inputs, 3); }
  // One pass with one row (or none) per kind.
  Int16Table Step(std::optional<std::pair<float, float>> fast, std::optional<std::pair<float, float>> slow) {
    // The slow frame's sequence is offset by 100, so tests can tell which parent supplied the
    // output header.
    ++sequence;
    std::vector<std::pair<float, float>> fastRows, slowRows;
    if (fast) fastRows.push_back(*fast);
    if (slow) slowRows.push_back(*slow);
    // A kind with no row still gets a tagged [0, 3] frame.
    WriteDetections(records[1], sequence, kFastTag, fastRows);
    WriteDetections(records[2], 100 + sequence, kSlowTag, slowRows);
    EXPECT_EQ(Pass(), ProcessResult::Continue);
    return ReadPositions(records[3]);
  }

  RecordingServices services;
  ULPP_Basic node;
  std::vector<FrameRecord> records = std::vector<FrameRecord>(4);
  uint32_t sequence = 0;
};

// [mark, about 100, about +-100, 0]
void ExpectRow(const Int16Table& table, int16_t mark, int ySign, const std::string& what) {
  ASSERT_EQ(table.shape, (std::vector<uint16_t>{1, 4})) << what;
  EXPECT_EQ(table.values[0], mark) << what;
  EXPECT_LE(std::abs(table.values[1] - 100), 1) << what;
  EXPECT_LE(std::abs(table.values[2] - ySign * 100), 1) << what;
  EXPECT_EQ(table.values[3], 0) << what;
}

}  // namespace

TEST(ULPP_Basic, EntersOnTheThirdInsideFrameAndLeavesOnTheFourthOutsideFrame) {
  Bench bench;
  // Absent: the fast position row (both kinds hold one row).
  for (int k = 0; k < 2; ++k) {
    // With fast inside and slow outside, the absent row is the fast one, with y near +100.
    ExpectRow(bench.Step(kInside, kOutside), 0, +1, "building up");
    EXPECT_EQ(bench.node.State(), 0);
  }
  ExpectRow(bench.Step(kInside, kOutside), 1, +1, "third inside frame");
  EXPECT_EQ(bench.node.State(), 1);
  // Entering publishes exactly one presence event, sent by the node itself.
  ASSERT_EQ(bench.services.published.size(), 1u);
  EXPECT_TRUE(IsPresenceEvent(bench.services.published[0]));
  EXPECT_EQ(bench.services.senders[0], &bench.node);

  for (int k = 1; k <= 3; ++k) {
    ExpectRow(bench.Step(kOutside, kOutside), 1, +1, "outside frame " + std::to_string(k) + " keeps the last row");
    EXPECT_EQ(bench.node.State(), 1);
  }
  EXPECT_EQ(bench.services.published.size(), 1u);
  // Leaving publishes the same toggle event again, and the row switches to the latest fast
  // detection, which is outside.
  ExpectRow(bench.Step(kOutside, kOutside), 0, -1, "fourth outside frame");
  EXPECT_EQ(bench.node.State(), 0);
  ASSERT_EQ(bench.services.published.size(), 2u);
  EXPECT_TRUE(IsPresenceEvent(bench.services.published[1]));
}

TEST(ULPP_Basic, TheFastKindWinsWhenBothArePresentAndTheSlowKindDecidesAlone) {
  Bench both;
  // r 1.0 at 0.5 rad is about (0.88, 0.48), also inside, so both kinds see presence.
  for (int k = 0; k < 3; ++k) both.Step(kInside, std::make_pair(1.0f, 0.5f));
  EXPECT_EQ(both.node.State(), 1);
  const Int16Table out = ReadPositions(both.records[3]);
  ExpectRow(out, 1, +1, "fast presence row");
  EXPECT_EQ(both.services.published.size(), 1u);

  Bench slowOnly;
  for (int k = 0; k < 3; ++k) slowOnly.Step(kOutside, kInside);
  // Presence from the slow kind alone shows as state 2, and the row comes from the slow detection.
  EXPECT_EQ(slowOnly.node.State(), 2);
  ExpectRow(ReadPositions(slowOnly.records[3]), 1, +1, "slow presence row");
}

TEST(ULPP_Basic, AbsentOutputIsThePositionListOfTheKindWithMoreRows) {
  Bench bench;
  ExpectRow(bench.Step(kOutside, std::nullopt), 0, -1, "one fast row, no slow rows");
  ExpectRow(bench.Step(std::nullopt, kOutside), 0, -1, "one slow row, no fast rows");
  // Even with no rows from either kind, the output holds an Int16 array of shape [0, 4].
  const Int16Table none = bench.Step(std::nullopt, std::nullopt);
  EXPECT_TRUE(none.present);
  EXPECT_EQ(none.shape, (std::vector<uint16_t>{0, 4}));
}

TEST(ULPP_Basic, FramesWithAnotherTagContributeNothing) {
  Bench bench;
  for (uint32_t k = 1; k <= 6; ++k) {
    // Fast frames with another tag are ignored, so only slow outside rows count and the state
    // stays 0.
    WriteDetections(bench.records[1], k, kOtherTag, {kInside});
    WriteDetections(bench.records[2], 100 + k, kSlowTag, {kOutside});
    bench.Pass();
    EXPECT_EQ(bench.node.State(), 0);
    // The header comes from the slow frame, the only tagged one.
    EXPECT_EQ(bench.records[3].GetSequenceNumber(), 100 + k);
    EXPECT_EQ(bench.records[3].GetTimestamp(), 5100u + k);
  }
  EXPECT_TRUE(bench.services.published.empty());
  // A pass with no fast- or slow-tagged detection frame has no header to copy.
  WriteDetections(bench.records[2], 200, kOtherTag, {kInside});
  const std::string text = ErrorText([&] { bench.Pass(); });
  EXPECT_NE(text.find("no parent frame carries"), std::string::npos) << text;
  // The same pass fails again, so the error does not depend on the earlier attempt.
  EXPECT_THROW(bench.Pass(), FlowProcessError);
}

TEST(ULPP_Basic, HeaderAndStateChangesComeFromTheLastTaggedParent) {
  Bench bench;
  const std::vector<uint8_t> changes = MakeSet({{"range", {{"NumberOfBins", std::vector<int32_t>{12}}}}});
  WriteDetections(bench.records[1], 7, kFastTag, {kInside});
  // The slow frame is written after the fast one and carries the state changes; its header (9,
  // 5009) must be copied, with tag 0.
  WriteClusterFrame(bench.records[2], 9, kSlowTag, {{kDetection2D, {1, 3}, {1.414f, 0, -0.785f}}}, changes);
  bench.Pass();
  auto& own = bench.records[3];
  EXPECT_EQ(own.GetSequenceNumber(), 9u);
  EXPECT_EQ(own.GetTimestamp(), 5009u);
  EXPECT_EQ(own.GetSignalFrame()->tag(), 0u);
  const auto carried = ser::GetStateChangeBytes(own);
  EXPECT_EQ(std::vector<uint8_t>(carried.begin(), carried.end()), changes);
}

TEST(ULPP_Basic, StoredInputIsACopyThatSurvivesTheParentRewritingItsRecord) {
  Bench bench;
  // This first pass gives the fast kind its one inside row.
  WriteDetections(bench.records[1], 1, kFastTag, {kInside});
  WriteDetections(bench.records[2], 1, kSlowTag, {kOutside});
  bench.Pass();
  for (uint32_t k = 2; k <= 3; ++k) {
    // The fast parent now writes a large frame of another tag: its builder grows, the old buffer
    // is released; the fast kind is evaluated from its stored row.
    std::vector<float> junk(20000 + 3 * k, 50.0f);
    WriteClusterFrame(bench.records[1], k, kOtherTag,
                      {{kDetection2D, {static_cast<uint16_t>(junk.size() / 3), 3}, junk}});
    WriteDetections(bench.records[2], k, kSlowTag, {kOutside});
    bench.Pass();
  }
  // The stored inside row counts on all three passes, which makes three inside frames and so
  // presence.
  EXPECT_EQ(bench.node.State(), 1);
  ExpectRow(ReadPositions(bench.records[3]), 1, +1, "row of the stored fast input");
}

TEST(ULPP_Basic, KindsThatHaveDeliveredNothingCountAsNoRows) {
  Bench bench;
  for (uint32_t k = 1; k <= 3; ++k) {
    WriteDetections(bench.records[1], k, kFastTag, {kInside});
    // Only the fast parent is listed; the slow kind, never delivered, counts as empty, and three
    // inside frames still enter.
    bench.Pass({1});
  }
  EXPECT_EQ(bench.node.State(), 1);
}

TEST(ULPP_Basic, ZoneAndSettingFaultsAreConfigurationErrors) {
  struct Case {
    const char* what;
    std::vector<float> points;
    std::vector<int32_t> index;
    std::string text;
  };
  const std::vector<Case> cases{
      {"two zones", {0, 0, 2, 0, 2, 2, 0, 2}, {0, 2}, "ULPP_Basic node only supports one detection zone"},
      {"two vertices", {0, 0, 2, 0}, {0}, "ULPP_Basic node needs atleast 3 points for  coverage zone "},
      {"start past the vertices", {0, 0, 2, 0, 2, 2}, {5}, "ULPP_Basic node 42: DetectionZoneXYIndexBuffer entry 5"},
      {"negative start", {0, 0, 2, 0, 2, 2}, {-1}, "ULPP_Basic node 42: DetectionZoneXYIndexBuffer entry -1"}};
  // These zones pass build-up and are refused at the first Process. Only the start of the message
  // is compared.
  for (const Case& c : cases) {
    Bench bench(Settings(c.points, c.index));
    WriteDetections(bench.records[1], 1, kFastTag, {kInside});
    WriteDetections(bench.records[2], 1, kSlowTag, {kInside});
    std::string text;
    try {
      bench.Pass();
    } catch (const FlowConfigurationError& e) {
      text = e.what();
    }
    EXPECT_EQ(text.substr(0, c.text.size()), c.text) << c.what;
  }

  ULPP_Basic node(42);
  // A three-entry MNLogic is refused as soon as the parameters are set.
  EXPECT_THROW(node.SetParameters({}, Settings({0, 0, 2, 0, 2, 2}, {0}, {3, 5, 4}), kSections), FlowConfigurationError);
  // Without MNLogic for a kind the first pass refuses to run.
  ULPP_Basic bare(42);
  bare.SetParameters({}, MakeSet({{"zone", {{"DetectionZoneXYPoints", std::vector<float>{0, 0, 2, 0, 2, 2}}}}}),
                     kSections);
  bare.BuildUp();
  std::vector<FrameRecord> records(2);
  WriteDetections(records[0], 1, kFastTag, {kInside});
  EXPECT_THROW(bare.Process(records, std::vector<uint32_t>{0}, 1), FlowConfigurationError);
}

// A row width of 2 is refused, as is a [2, 3] shape holding only three values. An empty parent
// list returns Break instead of throwing.
TEST(ULPP_Basic, MalformedRowsAreProcessErrorsAndNoParentsIsABreak) {
  Bench bench;
  WriteClusterFrame(bench.records[1], 1, kFastTag, {{kDetection2D, {1, 2}, {1, 2}}});
  WriteDetections(bench.records[2], 1, kSlowTag, {kInside});
  EXPECT_THROW(bench.Pass(), FlowProcessError);
  WriteClusterFrame(bench.records[1], 1, kFastTag, {{kDetection2D, {2, 3}, {1, 2, 3}}});
  EXPECT_THROW(bench.Pass(), FlowProcessError);
  EXPECT_EQ(bench.node.Process(bench.records, std::vector<uint32_t>{}, 3), ProcessResult::Break);
}

TEST(ULPP_Basic, IsRegisteredUnderItsTypeName) {
  const auto factory = NodeRegistry::Instance().Find(ser::Fnv1a32("ULPP_Basic"));
  ASSERT_TRUE(factory);
  // The factory builds a node with the id it is given.
  EXPECT_EQ(factory(5)->id, 5u);
}
