// "tracker": cluster frames built by hand become tracker frames; tracker time, the slow/fast
// interplay, the row layout and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "TrackerNodeTestSupport.hpp"
#include "kit/ErrorText.hpp"
#include "kit/LogCapture.hpp"

using namespace TrackerNodeTest;
using Quillon::Corvane::TestKit::ErrorText;
using Quillon::Corvane::TestKit::LogCapture;

namespace {

// Ranges (column 3) of the cluster entries of every row of the matrix.
std::set<float> EntryRanges(const TestKit::radar::ArrayView& matrix, float list) {
  std::set<float> ranges;
  // Each row holds 46 floats. The condition is the same as r < row count. Four cluster entries of
  // 6 floats start at column 22, so entry k of row r begins at r × 46 + 22 + 6k; for r = 1 and k =
  // 2 that is 80.
  for (size_t r = 0; r + 1 <= matrix.floats.size() / 46; ++r)
    for (size_t k = 0; k < 4; ++k) {
      const float* e = matrix.floats.data() + r * 46 + 22 + 6 * k;
      // e[0] is the entry's map index (1 for the fast map in the row layout test) and e[3] its
      // range. An entry with range 0 is treated as empty.
      if (e[3] != 0.0f && e[0] == list) ranges.insert(e[3]);
    }
  return ranges;
}

}  // namespace

TEST(TrackerNode, WritesTheThreeArraysWithTrackerTimeFromSequenceNumbers) {
  Rig rig(MapSections(20.0f) + TrackingKeys());
  // Sequence 10 at 20 frames per second, with the range information attached.
  ASSERT_EQ(rig.Fast(10, Row(1, 2.0f, 10.0f), true), ProcessResult::Continue);
  auto matrix = rig.Out(kMatrix);
  auto dead = rig.Out(kDeadIds);
  auto time = rig.Out(kTime);
  EXPECT_EQ(matrix.type, ser::VariantType::Float);
  EXPECT_EQ(matrix.shape, (std::vector<uint16_t>{1, 46}));
  EXPECT_EQ(dead.type, ser::VariantType::UInt32);
  EXPECT_EQ(dead.shape, (std::vector<uint16_t>{1, 0}));
  EXPECT_EQ(time.type, ser::VariantType::Double);
  EXPECT_EQ(time.shape, (std::vector<uint16_t>{1}));
  const auto* frame = rig.records[3].GetSignalFrame();
  EXPECT_EQ(frame->sequence_number(), 10u);
  EXPECT_EQ(frame->timestamp(), 9010u);
  EXPECT_EQ(frame->state_changes(), nullptr);
  // The arrays come in this fixed order: dead ids, time, matrix. That is why Get(1) below is the
  // tracker time.
  EXPECT_EQ(TestKit::radar::ArraySemantics(rig.records[3]), (std::vector<uint32_t>{kDeadIds, kTime, kMatrix}));
  const auto* tracker = frame->signals()->Get(0)->arrays()->Get(1)->array();
  // 10 / 20 = 0.5 s.
  EXPECT_DOUBLE_EQ(tracker->data_double()->Get(0), 0.5);

  ASSERT_EQ(rig.Fast(12, Row(2, 2.0f, 10.0f)), ProcessResult::Continue);
  // Sequence 12 gives 12 / 20 = 0.6 s.
  EXPECT_DOUBLE_EQ(rig.records[3].GetSignalFrame()->signals()->Get(0)->arrays()->Get(1)->array()->data_double()->Get(0),
                   0.6);
  EXPECT_DOUBLE_EQ(rig.node.TrackerTime(), 0.6);
}

TEST(TrackerNode, AWrappingSequenceCounterStillAdvancesTheTime) {
  Rig rig(MapSections(20.0f) + TrackingKeys());
  ASSERT_EQ(rig.Fast(4294967295u, {}, true), ProcessResult::Continue);
  // 4294967295 / 20 = 214748364.75 s.
  const double first = 4294967295.0 / 20.0;
  EXPECT_DOUBLE_EQ(rig.node.TrackerTime(), first);
  // Sequence 0 follows 4294967295 as the next step, adding 1/20 s instead of jumping back to 0.
  ASSERT_EQ(rig.Fast(0, {}), ProcessResult::Continue);
  EXPECT_DOUBLE_EQ(rig.node.TrackerTime(), first + 1.0 / 20.0);
}

TEST(TrackerNode, BeforeTheRangeSectionItBreaksAndTheFrameCarryingItIsTracked) {
  Rig rig(MapSections() + TrackingKeys());
  {
    LogCapture log;
    // Without any range information the node cannot set itself up, so it gives Break and logs the
    // failed check.
    EXPECT_EQ(rig.Fast(1, {}), ProcessResult::Break);
    EXPECT_TRUE(log.Contains("!Tracker.isConfigured_"));
  }
  EXPECT_FALSE(rig.node.IsConfigured());
  EXPECT_EQ(rig.records[3].revision, 1u);  // nothing written
  LogCapture log;
  // The frame that carries the range section is set up and tracked in the same call.
  ASSERT_EQ(rig.Fast(2, Row(5, 2.0f, 10.0f), true), ProcessResult::Continue);
  EXPECT_TRUE(log.Contains("initialising tracker node"));
  EXPECT_FALSE(log.Contains("!Tracker.isConfigured_"));
  EXPECT_TRUE(rig.node.IsConfigured());
  EXPECT_EQ(rig.Out(kMatrix).shape, (std::vector<uint16_t>{1, 46}));
}

TEST(TrackerNode, WithoutTracksTheEmptyArraysAreStillWritten) {
  Rig rig(MapSections());  // the default capacity is 0 tracks
  ASSERT_EQ(rig.Fast(3, Rows({Row(1, 2.0f, 10.0f), Row(2, 4.0f, -10.0f)}), true), ProcessResult::Continue);
  // Zero tracks: the matrix has no rows but keeps its 46 columns.
  EXPECT_EQ(rig.Out(kMatrix).shape, (std::vector<uint16_t>{0, 46}));
  EXPECT_EQ(rig.Out(kDeadIds).shape, (std::vector<uint16_t>{1, 0}));
  // Every cluster went back: the free list is full again.
  EXPECT_EQ(rig.node.Adapter()->Pool()->freeList.count, 1000);
}

TEST(TrackerNode, ASlowFrameBreaksAndItsClustersJoinEveryLaterFastUpdate) {
  Rig rig(MapSections() + TrackingKeys({8, 8, 8}));
  ASSERT_EQ(rig.Fast(1, {}, true), ProcessResult::Continue);
  const uint32_t written = rig.records[3].revision;
  // The slow frame gives Break and writes nothing, so the revision stays the same. Its two
  // clusters are held.
  EXPECT_EQ(rig.Slow(2, Rows({Row(11, 1.5f, 20.0f), Row(12, 5.5f, -20.0f)})), ProcessResult::Break);
  EXPECT_EQ(rig.records[3].revision, written);
  EXPECT_EQ(rig.node.Adapter()->HeldSlowClusters().count, 2);

  ASSERT_EQ(rig.Fast(3, Row(1, 3.0f, 0.5f)), ProcessResult::Continue);
  // Map 0 entries hold the held slow clusters and map 1 entries hold this frame's fast cluster.
  EXPECT_EQ(EntryRanges(rig.Out(kMatrix), 0.0f), (std::set<float>{1.5f, 5.5f}));
  EXPECT_EQ(EntryRanges(rig.Out(kMatrix), 1.0f), (std::set<float>{3.0f}));
  // The next fast frame gets copies of the same slow set again.
  ASSERT_EQ(rig.Fast(4, Row(2, 3.0f, 0.5f)), ProcessResult::Continue);
  EXPECT_EQ(rig.node.Adapter()->HeldSlowClusters().count, 2);
  EXPECT_FALSE(EntryRanges(rig.Out(kMatrix), 0.0f).empty());
}

TEST(TrackerNode, FastThenSlowInOneTickBreaksAndTheFastClustersJoinTheNextUpdate) {
  Rig rig(MapSections() + TrackingKeys({8, 8, 8}));
  ASSERT_EQ(rig.Fast(1, {}, true), ProcessResult::Continue);
  // Both parents carry a frame in the same tick, the fast one in slot 1 and the slow one in slot
  // 2.
  WriteClusters(rig.records[1], 2, kPd1, Row(1, 2.0f, 0.5f));
  WriteClusters(rig.records[2], 2, kPd0, Row(2, 6.0f, 0.5f));
  EXPECT_EQ(rig.Run({1, 2}), ProcessResult::Break);
  // The fast cluster stays on list 1 for the next update instead of being released.
  EXPECT_EQ(rig.node.Lists()[1].count, 1);
  EXPECT_EQ(rig.node.Lists()[0].count, 0);

  ASSERT_EQ(rig.Fast(3, Row(3, 4.0f, 0.5f)), ProcessResult::Continue);
  // The next update carries the earlier fast cluster at 2.0 m along with the new one at 4.0 m.
  EXPECT_EQ(EntryRanges(rig.Out(kMatrix), 1.0f), (std::set<float>{2.0f, 4.0f}));
  EXPECT_EQ(EntryRanges(rig.Out(kMatrix), 0.0f), (std::set<float>{6.0f}));
}

TEST(TrackerNode, AParentThatBrokeIsSkippedAndAFrameOfAnotherSignalBreaks) {
  Rig rig(MapSections() + TrackingKeys());
  WriteClusters(rig.records[1], 1, kPd1, Row(1, 2.0f, 0.5f), true);
  // This parent broke, so its frame is skipped and not even its range information is read.
  rig.records[1].lastResult = static_cast<uint32_t>(ProcessResult::Break);
  EXPECT_EQ(rig.Run(), ProcessResult::Break);
  EXPECT_FALSE(rig.node.IsConfigured());
  // A frame of another signal, 0x12345678, that carries range information. It gives Break but
  // still sets the node up.
  TestKit::radar::WriteFrame(rig.records[1], 2, 0, 0x12345678, {{kPd1, {0, 10}, {}}}, {}, {},
                             TestKit::radar::RangeInfoSet(64, 0.0f, 0.1f));
  rig.records[1].lastResult = 0;
  EXPECT_EQ(rig.Run(), ProcessResult::Break);
  EXPECT_TRUE(rig.node.IsConfigured());  // the range section still sets the node up
  EXPECT_EQ(rig.records[3].revision, 1u);
  // Once set up, a call whose parents all broke updates nothing.
  rig.records[1].lastResult = static_cast<uint32_t>(ProcessResult::Break);
  // All parents broke: no frame is written and the tracker time stays at 0.
  EXPECT_EQ(rig.Run(), ProcessResult::Break);
  EXPECT_EQ(rig.records[3].revision, 1u);
  EXPECT_EQ(rig.node.TrackerTime(), 0.0);
}

// Two roots, one ending early, feed a tracker under AnyParent: once the short slow-map root's data
// ended its last frame is not read again (read, it would hold back every update), so each later pass
// updates with the fast-map root's frame alone.
TEST(TrackerNode, AnEndedParentsLastFrameIsNotReadAgain) {
  const std::vector<uint32_t> updates =
      UpdatesFromTwoRoots<TrackerNode>(MapSections() + TrackingKeys(), Row(1, 2.0f, -0.5f), 2, 6);
  EXPECT_EQ(updates, (std::vector<uint32_t>{203, 204, 205, 206}));
}

TEST(TrackerNode, ARunOfFramesEstablishesOneTrackNearItsCluster) {
  Rig rig(MapSections() + TrackingKeys());
  // A target at 2 m, receding slowly (Doppler -0.5 Hz is +0.01 m/s).
  for (uint32_t n = 1; n <= 12; ++n) ASSERT_EQ(rig.Fast(n, Row(n, 2.0f, -0.5f), n == 1), ProcessResult::Continue);
  const auto matrix = rig.Out(kMatrix);
  ASSERT_EQ(matrix.shape[0], 1u);
  // Column 4 is the status. The row layout test packs a Tentative track as 1 there.
  EXPECT_EQ(matrix.floats[4], 2.0f);  // established
  // Column 15 is the best node's first state value.
  EXPECT_NEAR(matrix.floats[15], 2.0f, 0.05f);
  EXPECT_EQ(matrix.floats[11], 2.0f);
  EXPECT_EQ(matrix.floats[12], 1.0f);
  // Established at a tracker time, split into whole seconds and milliseconds.
  EXPECT_GE(matrix.floats[9] * 1000 + matrix.floats[10], 100.0f);
}

TEST(TrackerNode, IncompleteThresholdingParametersEndTheRunWithTheirText) {
  Rig rig(MapSections(20.0f, false) + TrackingKeys());
  // MapSections with false lacks the threshold tables, so the first frame is refused with this
  // text.
  EXPECT_EQ(ErrorText([&] { rig.Fast(1, Row(1, 2.0f, 1.0f), true); }),
            "not all thresholding parameters set in trackernode");
  // A frame with no cluster array is checked against the fast kind too.
  Rig other(MapSections(20.0f, false));
  // The array semantic 0x11111111 is no cluster array, yet the frame is still checked against the
  // fast kind and refused.
  TestKit::radar::WriteFrame(other.records[1], 1, 0, kCluster, {{0x11111111, {1}, {0.0f}}});
  other.records[1].lastResult = 0;
  EXPECT_THROW(other.Run(), FlowConfigurationError);
}

TEST(TrackerNode, TrackSortListsAreReadOnlyOnceSetUpAndOnlyInPairsOfEqualLength) {
  const SectionList sort{{"TrackSort", {{"IDVec", U(std::vector<uint32_t>{3, 4})}, {"PriorityVec", F({1.0f, 2.0f})}}}};
  Rig rig(MapSections() + TrackingKeys() + sort);
  // TrackSort is not read before set-up; the lists stay empty until the first frame.
  EXPECT_TRUE(rig.node.Tracker().IDVec.empty());
  ASSERT_EQ(rig.Fast(1, {}, true), ProcessResult::Continue);
  // The same set sent again after set-up is now taken over.
  rig.Configure(sort);
  EXPECT_EQ(rig.node.Tracker().IDVec, (std::vector<uint32_t>{3, 4}));
  EXPECT_EQ(rig.node.Tracker().PriorityVec, (std::vector<float>{1.0f, 2.0f}));
  {
    LogCapture log;
    // Three ids against one priority: the whole set is ignored and the earlier lists stay.
    rig.Configure({{"TrackSort", {{"IDVec", U(std::vector<uint32_t>{5, 6, 7})}, {"PriorityVec", F({9.0f})}}}});
    EXPECT_TRUE(log.Contains("TrackSort IDVec holds 3 ids but PriorityVec 1 priorities; the set is ignored"));
  }
  EXPECT_EQ(rig.node.Tracker().IDVec, (std::vector<uint32_t>{3, 4}));
  // Another type is ignored silently; only the other key after set-up.
  rig.Configure(
      {{"TrackSort", {{"IDVec", I(std::vector<int32_t>{8})}}}, {"Tracker", {{"MaxTracksVec", I({1, 1, 1})}}}});
  EXPECT_EQ(rig.node.Tracker().IDVec, (std::vector<uint32_t>{3, 4}));
  // Still the {4, 4, 4} the node was set up with.
  EXPECT_EQ(rig.node.Tracker().MaxTracksVec, (std::vector<int32_t>{4, 4, 4}));
  // The run goes on with the lists in place.
  EXPECT_EQ(rig.Fast(2, Row(1, 2.0f, 0.5f)), ProcessResult::Continue);
}

TEST(TrackerNode, RefusesTheSetUpForBadFrameRatesAndNegativeCapacities) {
  struct Case {
    SectionList sections;
    std::string text;
  };
  const std::vector<Case> cases{
      {MapSections(0.0f), "FPS = 0.000000 of the fast range-Doppler section (ChipTarn) refused"},
      {MapSections(-20.0f), "FPS = -20.000000"},
      {MapSections(std::numeric_limits<float>::quiet_NaN()), "FPS = nan"},
      {MapSections(std::numeric_limits<float>::infinity()), "FPS = inf"},
      {MapSections() + SectionList{{"Tracker", {{"MaxTracksVec", I({4, -2, 1})}}}},
       "Tracker.MaxTracksVec entry 1 = -2 refused"},
      {MapSections() + SectionList{{"Tracker", {{"MaxTracksVec", I({2000000000, 0, 0})}}}},
       "Tracker.MaxTracksVec sums to 2000000000 tracks, refused"},
  };
  for (const auto& c : cases) {
    // A fresh rig for each case, torn down at the end of the case.
    Rig rig(c.sections);
    const std::string text = ErrorText([&] {
      try {
        rig.Fast(1, {}, true);
      } catch (const FlowConfigurationError&) {
        throw;
      } catch (...) {
        // FAIL returns only from the lambda, so a throw of the wrong type leaves text empty and
        // the checks below fail too.
        FAIL() << "not a FlowConfigurationError";
      }
    });
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    EXPECT_NE(text.find("tracker node 7"), std::string::npos) << text;
    rig.node.TearDown();
  }
}

TEST(TrackerNode, ANodeWithoutParametersRefusesItsFirstFrameAndTearsDownQuietly) {
  // A tracker that never got a parameter set.
  auto owner = MakeTracker();
  std::vector<FrameRecord> records(2);
  WriteClusters(records[0], 1, kPd1, Row(1, 2.0f, 1.0f), true);
  const std::vector<uint32_t> parents{0};
  const std::string text = ErrorText([&] { owner->Process(records, parents, 1); });
  EXPECT_NE(text.find("tracker node 7: no parameter set received"), std::string::npos) << text;
  // The refusal comes again on every later frame and is not remembered as done.
  EXPECT_THROW(owner->Process(records, parents, 1), FlowConfigurationError);
  EXPECT_NO_THROW(owner->TearDown());
  EXPECT_NO_THROW(MakeTracker()->TearDown());
}

TEST(TrackerNode, AFrameBeyondThePoolIsTrackedWithOneWarningNamingTheDroppedRows) {
  Rig rig(MapSections() + TrackingKeys());
  std::vector<std::vector<float>> rows;
  // 1500 rows against the pool's 1000 records: 500 are dropped, and a single warning names them.
  for (int i = 0; i < 1500; ++i) rows.push_back(Row(static_cast<float>(i), 1.0f + 0.01f * i, 0.5f));
  LogCapture log;
  ASSERT_EQ(rig.Fast(1, Rows(rows), true), ProcessResult::Continue);
  size_t warnings = 0;
  for (const auto& line : log.Lines())
    if (line.find("cluster pool empty: 500 cluster rows") != std::string::npos) ++warnings;
  EXPECT_EQ(warnings, 1u) << log.Text();
  EXPECT_EQ(rig.Out(kMatrix).shape[1], 46u);
  EXPECT_GT(rig.Out(kMatrix).shape[0], 0u);
  rig.node.TearDown();
}

TEST(TrackerNode, MalformedClusterArraysAreRefusedByName) {
  struct Case {
    std::vector<uint16_t> shape;
    size_t values;
    std::string text;
  };
  const std::vector<Case> cases{
      {{2, 9}, 18, "ARRAY_SEMANTIC_CLUSTER_PD1: cluster rows must be 10 values wide, got shape [2, 9]"},
      {{3}, 30, "ARRAY_SEMANTIC_CLUSTER_PD1: cluster rows must be 10 values wide, got shape of 1 dimensions"},
      {{4, 10}, 25, "ARRAY_SEMANTIC_CLUSTER_PD1: shape [4, 10] needs 40 values, the array holds 25"},
  };
  for (const auto& c : cases) {
    Rig rig(MapSections() + TrackingKeys());
    // The values and the shape are written independently, so the array can disagree with its own
    // shape.
    WriteClusters(rig.records[1], 1, kPd1, std::vector<float>(c.values, 1.0f), true, c.shape);
    const std::string text = ErrorText([&] {
      try {
        rig.Run();
      } catch (const FlowProcessError&) {
        throw;
      } catch (...) {
        FAIL() << "not a FlowProcessError";
      }
    });
    // Malformed arrays give a FlowProcessError, not a configuration error, and the text names the
    // array.
    EXPECT_EQ(text, c.text);
  }
}

TEST(TrackerNode, RowsBeforeAnyRangeSectionAreRefusedNamingTheNode) {
  Rig rig(MapSections() + TrackingKeys());
  EXPECT_THROW(rig.Fast(1, Row(1, 2.0f, 1.0f)), FlowProcessError);
  // The node is still not set up after the first refusal, so the second frame is refused with the
  // full text too.
  EXPECT_EQ(ErrorText([&] { rig.Fast(1, Row(1, 2.0f, 1.0f)); }),
            "tracker node 7: cluster rows in data slot 1 came before any parent's frame carried the range "
            "information (a range section in its state changes): the first frame holding clusters must carry it or "
            "follow one that did");
}

// --- the row layout --------------------------------------------------------------------------

TEST(TrackerRow, PacksTheFieldsOfATrackHoldingOnlyAFastCluster) {
  RangeDopplerConfig fast;
  // Map index 1 is what row[22] carries for the cluster entry.
  fast.mapIndex = 1;
  fast.carrierFrequency = kCarrier;
  Cluster c;
  // Id 77, range 3.25, Doppler 20, power 50 and noise 2. Row[27] comes out as 25, which is 50 over
  // 2.
  c.InitFromInput(&fast, 77, 3.25f, 20.0f, 50.0f, 2.0f, 0.01f, 0.1f);
  TrackRecord t;
  t.InitNew(9, nullptr);
  t.numUpdates = 4;
  t.lastUpdateFrame = 6;
  t.lastDetectionFrame = 5;
  t.status = TrackStatus::Tentative;
  t.trellisState = 6;
  t.sortScore = 1.25f;
  t.lastUpdateTime = 12.3456;
  t.bestNode = 4;
  t.nodes[4].state[0] = 3.2f;
  t.nodes[4].state[1] = -0.4f;
  t.nodes[4].accMetric = 7.5f;
  t.lockedNode = 7;
  t.nodes[7].state[0] = 3.1f;
  t.nodes[7].state[1] = -0.3f;
  t.nodes[7].accMetric = 8.5f;
  t.walkTest.state = 1;
  ASSERT_TRUE(t.AddCluster(&c, 6));
  // Set again after AddCluster, so that column 3 reads 5 whatever AddCluster wrote.
  t.lastDetectionFrame = 5;

  std::array<float, 46> row{};
  // Filled with -1 first, so any cell packTrackRow leaves untouched would show up as -1 in the
  // checks.
  row.fill(-1.0f);
  TrackerNode::packTrackRow(t, row);
  const std::vector<float> head(row.begin(), row.begin() + 22);
  const auto [s, ms] = splitSeconds(12.3456);
  EXPECT_EQ(
      head,
      (std::vector<float>{
          9,    4,     6,    5, 1,    6,     1.25f, static_cast<float>(s), static_cast<float>(ms), 0, 0, 2, 1, 1, 4,
          3.2f, -0.4f, 7.5f, 7, 3.1f, -0.3f, 8.5f}));
  EXPECT_EQ(row[22], 1.0f);
  EXPECT_EQ(row[23], 0.0f);
  EXPECT_EQ(row[24], 77.0f);
  EXPECT_EQ(row[25], 3.25f);
  EXPECT_FLOAT_EQ(row[26], -20.0f * 3e8f / (2.0f * kCarrier));
  EXPECT_EQ(row[27], 25.0f);
  // With a single cluster, entries 1 to 3 (columns 28 to 45) are zeroed.
  for (size_t i = 28; i < 46; ++i) EXPECT_EQ(row[i], 0.0f) << i;
}

TEST(TrackerRow, SplitSecondsTruncatesAndGivesZeroForTimesThatAreNoNumbers) {
  struct Case {
    double seconds;
    uint32_t whole, millis;
  };
  // NaN, both infinities and 1e300 all give 0 and 0. Times are truncated, so 12.3456 gives 345 ms,
  // not 346. Whole seconds keep only their low 32 bits. A negative time gives -1 and -500 read as
  // unsigned.
  const std::vector<Case> cases{
      {std::numeric_limits<double>::quiet_NaN(), 0, 0},
      {std::numeric_limits<double>::infinity(), 0, 0},
      {-std::numeric_limits<double>::infinity(), 0, 0},
      {1e300, 0, 0},
      {0.0, 0, 0},
      {1.5, 1, 500},
      {12.3456, 12, 345},
      {4294967296.25, 0, 250},  // the low 32 bits of the whole seconds
      {-1.5, 0xFFFFFFFFu, static_cast<uint32_t>(-500)},
  };
  for (const auto& c : cases) {
    const auto [whole, millis] = splitSeconds(c.seconds);
    EXPECT_EQ(whole, c.whole) << c.seconds;
    EXPECT_EQ(millis, c.millis) << c.seconds;
  }
}
