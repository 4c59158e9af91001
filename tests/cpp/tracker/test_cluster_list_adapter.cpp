// The cluster list adapter: cluster frames of either map into cluster records on the two lists,
// the held slow set and its copies, the pool accounting and its limits.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Nodes/RadarSupport/ClusterListAdapter.hpp"
#include "Nodes/RadarSupport/RangeDopplerKinds.hpp"
#include "TrackerNodeTestSupport.hpp"
#include "kit/ErrorText.hpp"
#include "kit/LogCapture.hpp"

using namespace TrackerNodeTest;
using Quillon::Corvane::TestKit::ErrorText;
using Quillon::Corvane::TestKit::LogCapture;

namespace {

const std::vector<uint32_t> kTags{kFast, kSlow};

RangeInfo Geometry() {
  RangeInfo info;
  info.valid = true;
  info.NumberOfBins = 64;
  info.RangeOffset = 0.25f;
  info.BinLength = 0.1f;
  return info;
}

// An adapter with its own pool: MaxNumClusters 20 per map gives 20 + 2 x 20 records.
struct AdapterRig {
  ClusterListAdapter adapter;
  std::vector<ClusterList> lists = std::vector<ClusterList>(2);
  FrameRecord record;

  explicit AdapterRig(int32_t maxClusters = 20, std::vector<uint32_t> tags = kTags) : adapter(tags, NodeSections()) {
    const Bytes set = Set(MapSections(20.0f, true, maxClusters));
    adapter.SetParameters(set);
    adapter.Initialise(Geometry(), true);
  }
  ~AdapterRig() { adapter.ReleaseLists(lists); }
  ClusterReadResult Read(uint32_t array, const std::vector<float>& rows) {
    WriteClusters(record, 1, array, rows);
    return adapter.ReadClusters(record, lists);
  }
  int32_t Free() const { return adapter.Pool()->freeList.count; }
};

std::vector<int32_t> Ids(const ClusterList& list) {
  std::vector<int32_t> ids;
  for (const Cluster* c = list.head; c != nullptr; c = c->next) ids.push_back(c->id);
  return ids;
}

}  // namespace

TEST(ClusterListAdapter, RowsBecomeRecordsEqualToTheirColumnsBoundToTheirMap) {
  AdapterRig rig;
  EXPECT_EQ(rig.adapter.Pool()->capacity, 60);
  EXPECT_EQ(rig.adapter.Pool()->memoryType, 1);
  const auto result = rig.Read(kPd1, Rows({{7, 1.5f, -3.0f, 0, 0.02f, 0.3f, 0, 40.0f, 2.0f, 5}, Row(8, 2.5f, 4.0f)}));
  EXPECT_EQ(result.skip, 0u);
  EXPECT_EQ(result.kind, RD_FAST);
  ASSERT_EQ(rig.lists[1].count, 2);
  const Cluster& c = *rig.lists[1].head;
  EXPECT_EQ(c.id, 7);
  EXPECT_EQ(c.range, 1.5f);
  EXPECT_EQ(c.doppler, -3.0f);
  EXPECT_EQ(c.rangeVariance, 0.02f);
  EXPECT_EQ(c.dopplerVariance, 0.3f);
  EXPECT_EQ(c.power, 40.0f);
  EXPECT_EQ(c.noise, 2.0f);
  ASSERT_NE(c.config, nullptr);
  EXPECT_EQ(c.config->mapIndex, 1);
  EXPECT_EQ(c.config->binLength, 0.1f);
  EXPECT_EQ(c.config->rangeOffset, 0.25f);
  EXPECT_EQ(c.config->dopplerFftSize, 64u);
  EXPECT_EQ(c.config->rangeBinCount, 64);
  EXPECT_FLOAT_EQ(c.config->dopplerSampleRate, 20.0f);
  EXPECT_EQ(rig.adapter.Configs().at(RD_SLOW).mapIndex, 0);
  EXPECT_EQ(rig.Free(), 58);
}

TEST(ClusterListAdapter, FramesOfEachKindMoveTheHeldSlowSetAsTheTrackerNeedsIt) {
  {  // both arrays: read as a slow frame only
    AdapterRig rig;
    WriteClusters(rig.record, 1, kPd0, Row(1, 1.0f, 0.0f));
    TestKit::radar::WriteFrame(rig.record, 1, 0, kCluster,
                               {{kPd0, {1, 10}, Row(1, 1.0f, 0.0f)}, {kPd1, {1, 10}, Row(2, 2.0f, 0.0f)}});
    const auto r = rig.adapter.ReadClusters(rig.record, rig.lists);
    EXPECT_EQ(r.skip, 1u);
    EXPECT_EQ(r.kind, RD_SLOW);
    EXPECT_EQ(Ids(rig.adapter.HeldSlowClusters()), (std::vector<int32_t>{1}));
    EXPECT_TRUE(rig.lists[0].Empty());
    EXPECT_TRUE(rig.lists[1].Empty());
  }
  {  // neither array: nothing changes
    AdapterRig rig;
    rig.Read(kPd0, Row(1, 1.0f, 0.0f));
    TestKit::radar::WriteFrame(rig.record, 2, 0, kCluster, {{0x22222222, {1}, {0.0f}}});
    const auto r = rig.adapter.ReadClusters(rig.record, rig.lists);
    EXPECT_EQ(r.skip, 1u);
    EXPECT_EQ(r.kind, RD_FAST);
    EXPECT_EQ(rig.Free(), 59);
    EXPECT_EQ(rig.adapter.HeldSlowClusters().count, 1);
    EXPECT_TRUE(rig.lists[0].Empty() && rig.lists[1].Empty());
  }
  {  // two slow frames: the first set goes back, the second is held
    AdapterRig rig;
    rig.Read(kPd0, Rows({Row(1, 1.0f, 0.0f), Row(2, 2.0f, 0.0f)}));
    rig.Read(kPd0, Rows({Row(3, 3.0f, 0.0f)}));
    EXPECT_EQ(Ids(rig.adapter.HeldSlowClusters()), (std::vector<int32_t>{3}));
    EXPECT_EQ(rig.Free(), 59);
  }
  {  // a fast frame before any slow frame: slot 0 stays empty
    AdapterRig rig;
    const auto r = rig.Read(kPd1, Row(4, 1.0f, 0.0f));
    EXPECT_EQ(r.skip, 0u);
    EXPECT_TRUE(rig.lists[0].Empty());
    EXPECT_EQ(Ids(rig.lists[1]), (std::vector<int32_t>{4}));
  }
  {  // an empty fast array still delivers copies of the held set
    AdapterRig rig;
    rig.Read(kPd0, Rows({Row(1, 1.0f, 0.0f), Row(2, 2.0f, 0.0f)}));
    const auto r = rig.Read(kPd1, {});
    EXPECT_EQ(r.skip, 0u);
    EXPECT_EQ(r.kind, RD_FAST);
    EXPECT_EQ(Ids(rig.lists[0]), (std::vector<int32_t>{1, 2}));
    EXPECT_NE(rig.lists[0].head, rig.adapter.HeldSlowClusters().head);  // copies, not the held records
    EXPECT_TRUE(rig.lists[1].Empty());
    EXPECT_EQ(rig.Free(), 56);
    rig.adapter.ReleaseLists(rig.lists);
    EXPECT_TRUE(rig.lists[0].Empty());
    EXPECT_EQ(rig.Free(), 58);
  }
}

TEST(ClusterListAdapter, ASlowFrameAfterAFastOneInTheSameTickLeavesNoOldCopyBehind) {
  AdapterRig rig;
  rig.Read(kPd0, Row(1, 1.0f, 0.0f));
  rig.Read(kPd1, Row(2, 2.0f, 0.0f));  // slot 0 now holds a copy of cluster 1
  rig.Read(kPd0, Row(3, 3.0f, 0.0f));
  EXPECT_EQ(Ids(rig.adapter.HeldSlowClusters()), (std::vector<int32_t>{3}));
  EXPECT_TRUE(rig.lists[0].Empty());
  EXPECT_EQ(Ids(rig.lists[1]), (std::vector<int32_t>{2}));
  rig.Read(kPd1, {});
  EXPECT_EQ(Ids(rig.lists[0]), (std::vector<int32_t>{3}));
}

TEST(ClusterListAdapter, ReleasingTheListsBringsTheFreeCountBackToCapacity) {
  AdapterRig rig;
  rig.Read(kPd1, Rows({Row(1, 1.0f, 0.0f), Row(2, 2.0f, 0.0f), Row(3, 3.0f, 0.0f)}));
  EXPECT_EQ(rig.Free(), 57);
  rig.adapter.ReleaseLists(rig.lists);
  EXPECT_EQ(rig.Free(), 60);
  EXPECT_TRUE(rig.lists[1].Empty());
  rig.adapter.ReleasePool();
  EXPECT_EQ(rig.adapter.Pool(), nullptr);
  rig.adapter.ReleasePool();  // nothing left to release
  rig.adapter.ReleaseLists(rig.lists);
}

TEST(ClusterListAdapter, RowsBeyondThePoolAreDroppedWithOneWarning) {
  AdapterRig rig(2);  // 2 + 2 x 2 records
  rig.Read(kPd0, Rows({Row(1, 1.0f, 0.0f), Row(2, 1.5f, 0.0f), Row(3, 1.7f, 0.0f)}));
  std::vector<std::vector<float>> rows;
  for (int i = 0; i < 6; ++i) rows.push_back(Row(static_cast<float>(10 + i), 2.0f + i, 0.0f));
  LogCapture log;
  const auto r = rig.Read(kPd1, Rows(rows));
  EXPECT_EQ(r.skip, 0u);
  EXPECT_EQ(r.rowsRead, 3u);
  EXPECT_EQ(r.rowsDropped, 6u);  // 3 rows and 3 held copies
  EXPECT_EQ(rig.lists[1].count, 3);
  EXPECT_EQ(rig.lists[0].count, 0);
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u) << log.Text();
  EXPECT_NE(lines[0].find("cluster pool empty: 6 cluster rows and held slow-map copies of ARRAY_SEMANTIC_CLUSTER_PD1 "
                          "dropped (pool capacity 6)"),
            std::string::npos)
      << lines[0];
}

TEST(ClusterListAdapter, RowsWithoutANumberAreDroppedWithAWarning) {
  AdapterRig rig;
  LogCapture log;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto r = rig.Read(kPd1, Rows({Row(1, nan, 0.0f), Row(2, 2.0f, 0.0f), Row(nan, 1.0f, 1.0f)}));
  EXPECT_EQ(Ids(rig.lists[1]), (std::vector<int32_t>{2}));
  EXPECT_EQ(r.rowsDropped, 2u);
  EXPECT_TRUE(
      log.Contains("ARRAY_SEMANTIC_CLUSTER_PD1: 2 of 3 cluster rows with a non-finite id, range or Doppler "
                   "dropped"));
}

TEST(ClusterListAdapter, KeepsOneHelperPairPerKindAndRefusesUnknownTags) {
  ClusterListAdapter twice(std::vector<uint32_t>{kFast, kFast}, NodeSections());
  EXPECT_EQ(twice.HelperPairCount(), 1u);
  EXPECT_EQ(ErrorText([] {
              ClusterListAdapter bad(std::vector<uint32_t>{kFast, 0x1234u}, NodeSections());
            }),
            "invalid map<K, T> key");
  // A handed-over pool goes with a refused adapter (the sanitizer build checks the leak).
  EXPECT_THROW(ClusterListAdapter(std::vector<uint32_t>{0x1234u}, NodeSections(), CreateClusterPool(4, 1)),
               std::out_of_range);
}

// Once the geometry is known, a kind no listed section configures is a section missing from the
// node's list (a section="fst slow" for the file's [fast]): its rows are refused naming the node,
// the map and the section it needs.
TEST(ClusterListAdapter, RowsOfAKindNoListedSectionConfiguresNameTheNodeAndTheSectionMissing) {
  ClusterListAdapter adapter(kTags, NodeSections());
  adapter.SetOwner("tracker node 7 (tracker.t)");
  SectionList sections = MapSections();
  sections.erase(sections.begin() + 1);  // [fast] is not among the node's sections
  adapter.SetParameters(Set(sections));
  adapter.Initialise(Geometry(), true);
  std::vector<ClusterList> lists(2);
  FrameRecord record;
  WriteClusters(record, 1, kPd0, Row(1, 1.0f, 0.0f));
  EXPECT_EQ(adapter.ReadClusters(record, lists).kind, RD_SLOW);  // the slow map is configured
  WriteClusters(record, 2, kPd1, Row(2, 1.0f, 0.0f));
  EXPECT_EQ(ErrorText([&] {
              try {
                adapter.ReadClusters(record, lists);
              } catch (const FlowConfigurationError&) {
                throw;
              } catch (...) {
                ADD_FAILURE() << "not a FlowConfigurationError";
              }
            }),
            "tracker node 7 (tracker.t): cluster rows of the fast map came, but no section the node lists gives that "
            "map's clustering settings (a listed section holding __semantic_cluster = 0x21F989B2 with VarRange_Min, "
            "VarRange_Max, VarDoppler_Min and VarDoppler_Max)");
  adapter.ReleaseLists(lists);
}

TEST(ClusterListAdapter, AKindWithoutConfigurationRefusesRows) {
  ClusterListAdapter adapter(kTags, NodeSections());
  std::vector<ClusterList> lists(2);
  FrameRecord record;
  WriteClusters(record, 1, kPd1, Row(1, 1.0f, 0.0f));
  EXPECT_EQ(ErrorText([&] { adapter.ReadClusters(record, lists); }), "invalid map<K, T> key");
  // Rows of 0 need no configuration.
  WriteClusters(record, 2, kPd1, {});
  EXPECT_EQ(adapter.ReadClusters(record, lists).skip, 0u);
}
