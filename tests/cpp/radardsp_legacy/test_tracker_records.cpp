// Track records, the score term, the Doppler power profile.
#include <gtest/gtest.h>

#include <cmath>

#include "TrackerTestSupport.hpp"

using namespace TrackerTest;

// Status 4 is what the mode-change test compares as TrackStatus::New. Trellis state 15 has an
// empty suffix, and establishedTime stays NaN until SetStatus establishes the track.
TEST(TrackRecords, default_record_is_new_with_no_state_and_no_clusters) {
  TrackRecord t;
  EXPECT_EQ(t.status, 4u);
  EXPECT_EQ(t.trellisState, 15u);
  EXPECT_TRUE(std::isnan(t.establishedTime));
  EXPECT_EQ(t.TotalClusterCount(), 0u);
  EXPECT_EQ(t.idHackCounter, -1);
  EXPECT_EQ(t.activeNodeCount, 0u);
}

// Only the step from Tentative to Established stamps lastUpdateTime. Setting Established again on
// an established track keeps the first time, 12.5.
TEST(TrackRecords, establishing_a_tentative_track_records_its_time_once) {
  TrackRecord t;
  t.status = TrackStatus::Tentative;
  t.lastUpdateTime = 12.5;
  t.SetStatus(TrackStatus::Established);
  EXPECT_EQ(t.establishedTime, 12.5);
  t.lastUpdateTime = 20.0;
  t.SetStatus(TrackStatus::Established);
  EXPECT_EQ(t.establishedTime, 12.5);
}

// The rows cover a value above maxValue (3 against 1), one inside it, and a negative value giving
// 0. The weight 5e-5 gives 0 whatever the value.
TEST(TrackRecords, score_term_table) {
  struct Case {
    float value, weight, maxValue, expected;
  };
  const Case cases[] = {{3, 2, 1, 4}, {0.5f, 2, 1, 3}, {-1, 2, 1, 0}, {7, 5e-5f, 1, 0}, {0.5f, 5e-5f, 1, 0}};
  for (const Case& c : cases) EXPECT_FLOAT_EQ(ScoreTerm(c.value, c.weight, c.maxValue), c.expected) << c.value;
}

TEST(TrackRecords, state_codes_name_their_parameter_suffixes) {
  EXPECT_STREQ(TrellisStateSuffix(0), "UnA_M0");
  EXPECT_STREQ(TrellisStateSuffix(7), "Norm_M1");
  EXPECT_STREQ(TrellisStateSuffix(14), "MC_M21");
  EXPECT_STREQ(TrellisStateSuffix(15), "");
}

// flag counts the tracks holding a cluster. After the first Release it drops from 2 to 1 and the
// free count is unchanged. Only the last holder's Release returns the cluster, and it is appended
// at the tail of the free list.
TEST(TrackRecords, cluster_held_by_two_tracks_returns_after_both_release_it) {
  ClusterSource src(4);
  Cluster* c = src.Make(1, 2.0f, 0.5f);
  TrackRecord a;
  TrackRecord b;
  a.InitNew(1, &src.pool);
  b.InitNew(2, &src.pool);
  ASSERT_TRUE(a.AddCluster(c, 7));
  ASSERT_TRUE(b.AddCluster(c, 7));
  EXPECT_EQ(c->flag, 2);
  EXPECT_EQ(a.lastDetectionFrame, 7u);
  // GetCluster(1, 0) is the first cluster of group 1, the group passed to Make.
  EXPECT_EQ(a.GetCluster(1, 0), c);
  const int32_t free = src.FreeCount();
  a.Release();
  EXPECT_EQ(c->flag, 1);
  EXPECT_EQ(src.FreeCount(), free);
  b.Release();
  EXPECT_EQ(c->flag, 0);
  EXPECT_EQ(src.FreeCount(), free + 1);
  EXPECT_EQ(src.pool.freeList.tail, c);
}

// At a holder count of 255, AddCluster refuses and returns false; neither the flag nor the track's
// cluster count changes.
TEST(TrackRecords, holder_count_never_wraps) {
  ClusterSource src(2);
  Cluster* c = src.Make(0, 1.0f, 0.0f);
  c->flag = 255;
  TrackRecord t;
  t.InitNew(1, &src.pool);
  EXPECT_FALSE(t.AddCluster(c, 1));
  EXPECT_EQ(c->flag, 255);
  EXPECT_EQ(t.TotalClusterCount(), 0u);
}

// InitNew clears values set before it, such as node 3's 5.0. Node indices run 0–8, so Node(9)
// throws.
TEST(TrackRecords, new_track_has_nine_cleared_nodes_and_counts_active_ones) {
  TrackRecord t;
  t.nodes[3].accLLR = 5.0f;
  t.InitNew(9, nullptr);
  EXPECT_EQ(t.trackId, 9);
  EXPECT_EQ(t.nodeCount, 9u);
  EXPECT_EQ(t.nodes[3].accLLR, 0.0f);
  t.ActivateNode(4);
  t.ActivateNode(4);
  t.ActivateNode(0);
  EXPECT_EQ(t.activeNodeCount, 2u);
  t.DeactivateNode(4);
  EXPECT_EQ(t.activeNodeCount, 1u);
  EXPECT_THROW(t.Node(9), std::out_of_range);
}

// Take removes from the head and GiveBack appends at the tail, so the record just returned is not
// the next one out; block + 1 is.
TEST(TrackRecords, track_pool_is_first_in_first_out) {
  TrackPool pool;
  TrackRecord* block = TrackPoolCreate(pool, 3);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(pool.freeList.count, 3);
  TrackRecord* first = TrackPoolTake(pool);
  EXPECT_EQ(first, block);
  TrackPoolGiveBack(pool, first);
  EXPECT_EQ(pool.freeList.tail, first);
  EXPECT_EQ(TrackPoolTake(pool), block + 1);
  TrackPoolDestroy(pool, block);
  EXPECT_EQ(pool.capacity, 0);
}

// 10 bins from offset 1.0 m, 0.5 m each. 0.4 m is below the offset and clamps to bin 0 (leaving,
// speed +1). 100 m clamps to bin 9 (approaching). Speed 0.05 is under StationaryLim 0.1, so that
// cluster goes to the standstill bin (2.0 - 1.0)/0.5 = 2.
TEST(DopplerPowerProfileTest, cluster_below_range_offset_accumulates_into_bin_zero) {
  ClusterSource src(8);
  StationaryLim = 0.1f;
  DopplerPowerProfile p(10, 1.0f, 0.5f);
  p.Resize();
  ClusterList list;
  Cluster* near = src.Make(1, 0.4f, 1.0f, 0.01f, 0.01f, 3.0f);
  Cluster* far = src.Make(1, 100.0f, -1.0f, 0.01f, 0.01f, 2.0f);
  Cluster* still = src.Make(1, 2.0f, 0.05f, 0.01f, 0.01f, 4.0f);
  list.PushBack(near);
  list.PushBack(far);
  list.PushBack(still);
  p.Accumulate(list);
  EXPECT_EQ(p.leaving[0], 3.0f);
  EXPECT_EQ(p.approaching[9], 2.0f);  // beyond the map: the last bin
  EXPECT_EQ(p.standstill[2], 4.0f);   // (2.0 - 1.0) / 0.5
  // With these data, the first Sum argument 2 finds the leaving power, 1 the standstill power and
  // 0 the approaching list, which has nothing near 2 m.
  EXPECT_EQ(p.Sum(2, 1.0f, 0.5f), 3.0f);
  EXPECT_EQ(p.Sum(1, 2.0f, 0.0f), 4.0f);
  EXPECT_EQ(p.Sum(0, 2.0f, 0.1f), 0.0f);
  src.pool.GiveAll(list);
}

// With zero bins there is no bin to clamp into: Accumulate stores nothing, and Sum gives 0 on any
// side.
TEST(DopplerPowerProfileTest, profile_of_no_bins_sums_to_zero_and_accumulates_nothing) {
  ClusterSource src(2);
  DopplerPowerProfile p(0, 0.0f, 0.5f);
  p.Resize();
  ClusterList list;
  list.PushBack(src.Make(1, 3.0f, 1.0f));
  p.Accumulate(list);
  EXPECT_EQ(p.Sum(2, 3.0f, 10.0f), 0.0f);
  EXPECT_EQ(p.Sum(0, 3.0f, 10.0f), 0.0f);
  src.pool.GiveAll(list);
}

TEST(DopplerPowerProfileTest, uses_its_own_bin_length_whatever_the_library_value) {
  ClusterSource src(2);
  const float saved = LibraryBinLength;
  LibraryBinLength = 0.0f;
  DopplerPowerProfile p(10, 0.0f, 0.25f);
  p.Resize();
  ClusterList list;
  list.PushBack(src.Make(1, 1.0f, 1.0f, 0.01f, 0.01f, 6.0f));
  p.Accumulate(list);
  EXPECT_EQ(p.leaving[4], 6.0f);
  LibraryBinLength = saved;
  src.pool.GiveAll(list);
}
