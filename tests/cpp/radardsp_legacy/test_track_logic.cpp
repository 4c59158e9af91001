// Track status decisions, mode changes and the walk test.
#include <gtest/gtest.h>

#include "TrackerTestSupport.hpp"

using namespace TrackerTest;

namespace {

// Namespace-scope constant with static storage, so the pointers that the status logic, the
// mode-change logic and the walk-test step keep to it stay valid for the whole run.
const NodeLayoutPair kLayout{2, 1};

// Limits of 100 frames without detection, an LLR floor of -100 and a confirmation threshold of 100
// are far outside the values these tests use, so a track keeps its status until a test lowers the
// single field it exercises.
TrackStatusLogic KeepingStatusLogic() {
  TrackStatusLogic s;
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t c = 0; c < 3; ++c) {
      s.DeleteTrackNoDetUpdate[r][c] = 100;
      s.DeleteTrackAccLLR[r][c] = -100.0f;
    }
  s.TrackConfThr = {100.0f, 100.0f, 100.0f};
  s.layout = &kLayout;
  return s;
}

}  // namespace

// Threshold 4 is met by the best node's 5, so the track is established. Active LLRs are then
// shifted so the largest, 5, lands on the start value 2: the shift is -3, giving 5 → 2 and 3 → 0.
// Node 5 holds 9 but is inactive, so it neither sets the shift nor moves.
TEST(TrackStatus, confirmation_rebases_active_llrs_on_the_largest) {
  TrackStatusLogic s = KeepingStatusLogic();
  s.TrackConfThr = {4.0f, 4.0f, 4.0f};
  s.TrackConfStart = {2.0f, 2.0f, 2.0f};
  TrackRecord t;
  t.InitNew(1, nullptr);
  t.status = TrackStatus::Tentative;
  t.numUpdates = 3;
  t.ActivateNode(3);
  t.ActivateNode(4);
  t.bestNode = 3;
  t.nodes[3].accLLR = 5.0f;
  t.nodes[4].accLLR = 3.0f;
  t.nodes[5].accLLR = 9.0f;  // inactive: neither counted nor moved
  EXPECT_EQ(s.Decide(t, 1), TrackStatus::Established);
  EXPECT_FLOAT_EQ(t.nodes[3].accLLR, 2.0f);
  EXPECT_FLOAT_EQ(t.nodes[4].accLLR, 0.0f);
  EXPECT_FLOAT_EQ(t.nodes[5].accLLR, 9.0f);
}

// Best LLR -1 is above the threshold -2, so the track is established. With every active LLR
// negative, each one is raised by the start value 2 (-1 → 1, -1.5 → 0.5). Rebasing on the largest
// would instead have added 3.
TEST(TrackStatus, all_negative_llrs_are_raised_by_the_start_value) {
  TrackStatusLogic s = KeepingStatusLogic();
  s.TrackConfThr = {-2.0f, -2.0f, -2.0f};
  s.TrackConfStart = {2.0f, 2.0f, 2.0f};
  TrackRecord t;
  t.InitNew(1, nullptr);
  t.status = TrackStatus::Tentative;
  t.ActivateNode(3);
  t.ActivateNode(6);
  t.bestNode = 3;
  t.nodes[3].accLLR = -1.0f;
  t.nodes[6].accLLR = -1.5f;
  EXPECT_EQ(s.Decide(t, 1), TrackStatus::Established);
  EXPECT_FLOAT_EQ(t.nodes[3].accLLR, 1.0f);
  EXPECT_FLOAT_EQ(t.nodes[6].accLLR, 0.5f);
}

// The test writes each returned status back into the record itself, so that the next Decide call
// starts from that status.
TEST(TrackStatus, status_path_and_deletion_rules) {
  TrackStatusLogic s = KeepingStatusLogic();
  TrackRecord t;
  t.InitNew(1, nullptr);
  t.ActivateNode(3);
  t.bestNode = 3;
  t.numUpdates = 1;
  EXPECT_EQ(s.Decide(t, 0), TrackStatus::Unassociated);  // new, first update
  t.status = TrackStatus::Unassociated;
  t.numUpdates = 2;
  EXPECT_EQ(s.Decide(t, 1), TrackStatus::Tentative);
  t.status = TrackStatus::Tentative;
  // Only this cell of the frame-count limits is lowered, and it is the cell that deletes the
  // tentative track below.
  s.DeleteTrackNoDetUpdate[0][1] = 3;
  t.lastDetectionFrame = 10;
  // Last detection at frame 10: frame 12 is a gap of 2, under the limit 3, and frame 13 is a gap
  // of 3, which deletes. Deletion therefore fires when the gap equals the limit.
  EXPECT_EQ(s.Decide(t, 12), TrackStatus::Tentative);
  EXPECT_EQ(s.Decide(t, 13), TrackStatus::Deleted);
  s.DeleteTrackAccLLR[0][1] = 0.0f;
  EXPECT_EQ(s.Decide(t, 10), TrackStatus::Deleted);  // accLLR 0 is not above the limit
  t.DeactivateNode(3);
  // The LLR floor is restored so that only the missing active node can cause this deletion.
  s.DeleteTrackAccLLR[0][1] = -100.0f;
  EXPECT_EQ(s.Decide(t, 10), TrackStatus::Deleted);  // no active node
}

// Each row is (a, b, status) → code. Pairs such as (2,0,0)/(2,0,2), (0,2,1)/(0,2,2) and
// (2,2,0)/(2,2,4) give one code each, so for these inputs the status argument does not change the
// result.
TEST(TrackStatus, state_code_table) {
  struct Case {
    uint32_t a, b, status, code;
  };
  const Case cases[] = {{1, 1, 2, 7}, {2, 0, 0, 13}, {2, 0, 2, 13}, {0, 2, 1, 4}, {0, 2, 2, 4},  {0, 1, 2, 3},
                        {1, 0, 2, 8}, {1, 2, 0, 9},  {2, 1, 1, 14}, {0, 0, 1, 1}, {2, 2, 0, 10}, {2, 2, 4, 10}};
  // The three inputs are streamed into the failure message so that a failing row identifies
  // itself.
  for (const Case& c : cases) EXPECT_EQ(TrellisStateCode(c.a, c.b, c.status), c.code) << c.a << c.b << c.status;
}

namespace {

// Established track in trellis state 2 with nodes 0 and 4 active. Row 0 of the M-of-N table is set
// to 2 hits within 3 frames, and only that row matters here.
struct ModeChangeFixture {
  ModeChangeLogic logic;
  TrackRecord t;
  ModeChangeFixture() {
    logic.layout = &kLayout;
    logic.ModeChange_M_N[0][0] = 2;  // SS -> SF: 2 of 3
    logic.ModeChange_M_N[0][1] = 3;
    t.InitNew(1, nullptr);
    t.status = TrackStatus::Established;
    t.trellisState = 2;  // Norm_M0
    t.ActivateNode(0);
    t.ActivateNode(4);
  }
  // The best hypothesis is an SF detection while the locked SS hypothesis is a miss.
  void SeenInFast() {
    t.bestNode = 4;
    t.lockedNode = 0;
    // ActivateNode on an already active node does not raise activeNodeCount (see the record
    // tests), so repeated calls keep the count steady.
    t.ActivateNode(4);
  }
};

}  // namespace

// First sighting: state 2 goes to 3, M and N are copied from row 0, and hits and frames are both
// 1. Second sighting: hits reach M = 2 inside N = 3, so the lock moves to node 4, the state
// becomes 7 and the hit counter is cleared.
TEST(ModeChange, change_seen_twice_in_a_row_is_accepted) {
  ModeChangeFixture f;
  f.SeenInFast();
  f.logic.Update(f.t, TrackStatus::Established);
  EXPECT_EQ(f.t.trellisState, 3u);
  EXPECT_EQ(f.t.modeChangeM, 2u);
  EXPECT_EQ(f.t.modeChangeN, 3u);
  EXPECT_EQ(f.t.modeChangeHits, 1u);
  EXPECT_EQ(f.t.modeChangeFrames, 1u);
  f.SeenInFast();
  f.logic.Update(f.t, TrackStatus::Established);
  EXPECT_EQ(f.t.lockedNode, 4u);
  EXPECT_EQ(f.t.trellisState, 7u);
  EXPECT_EQ(f.t.modeChangeHits, 0u);
}

// A detection back in the locked mode after one pending hit undoes the change. The state returns
// to 2, the best node falls back to the locked node 0, node 3 is deactivated, node 0's accumulated
// metric drops from 4 to 0, and both counters restart.
TEST(ModeChange, detection_in_the_locked_mode_abandons_the_change) {
  ModeChangeFixture f;
  f.SeenInFast();
  f.logic.Update(f.t, TrackStatus::Established);
  ASSERT_EQ(f.t.trellisState, 3u);
  f.t.ActivateNode(3);
  f.t.bestNode = 3;  // detected in SS again
  f.t.lockedNode = 0;
  f.t.nodes[0].accMetric = 4.0f;
  f.logic.Update(f.t, TrackStatus::Established);
  EXPECT_EQ(f.t.trellisState, 2u);
  EXPECT_EQ(f.t.bestNode, 0u);
  EXPECT_FALSE(f.t.nodes[3].active);
  EXPECT_EQ(f.t.nodes[0].accMetric, 0.0f);
  EXPECT_EQ(f.t.modeChangeHits, 0u);
  EXPECT_EQ(f.t.modeChangeFrames, 0u);
  EXPECT_EQ(f.t.lockedNode, 0u);
}

// A Deleted update leaves the trellis state at 2. A default record in state 15, the code whose
// suffix is empty, keeps both that state and its status.
TEST(ModeChange, deletion_only_stores_the_status_and_none_stays_none) {
  ModeChangeFixture f;
  f.logic.Update(f.t, TrackStatus::Deleted);
  EXPECT_EQ(f.t.status, TrackStatus::Deleted);
  EXPECT_EQ(f.t.trellisState, 2u);
  TrackRecord fresh;
  f.logic.Update(fresh, TrackStatus::Unassociated);
  EXPECT_EQ(fresh.trellisState, 15u);
  EXPECT_EQ(fresh.status, TrackStatus::New);
}

namespace {

// A 32-cluster pool, with all three config rows equal. The profile has 100 bins starting at 0 m,
// each 0.1 m long, so range 2.1 m falls in bin 21, which the power-balance test fills.
struct WalkFixture {
  ClusterSource src{32};
  WalkTestConfig config;
  TrackRecord t;
  ClusterList fast;
  DopplerPowerProfile profile{100, 0.0f, 0.1f};
  WalkFixture() {
    config.mode_used = {1, 1, 1};
    config.sigma_V = {1.0f, 1.0f, 1.0f};
    config.sigma_R = {1.0f, 1.0f, 1.0f};
    config.MaxD2 = {100.0f, 100.0f, 100.0f};
    config.MinRadSpeed = {0.1f, 0.1f, 0.1f};
    config.MaxAge = {100, 100, 100};
    config.MinAge = {5, 5, 5};
    profile.Resize();
    t.InitNew(1, &src.pool);
    t.lockedNode = 5;  // WF, first detection group
    t.ActivateNode(5);
  }
  // The track's hold on its clusters is released before the list hands them back to the pool, the
  // same order Sample uses.
  ~WalkFixture() {
    t.Release();
    src.pool.GiveAll(fast);
  }
  // One frame: the locked node's cluster walks 0.1 m per 0.1 s at 1 m/s.
  void Sample(int i, float speed = 1.0f, bool echo = false) {
    t.ReleaseClusters();
    src.pool.GiveAll(fast);
    Cluster* c = src.Make(1, 2.0f + 0.1f * static_cast<float>(i), speed);
    fast.PushBack(c);
    t.AddCluster(c, static_cast<uint32_t>(i));
    if (echo) fast.PushBack(src.Make(1, c->range, -speed));
    t.lastUpdateTime = 0.1 * i;
    WalkTest::Step(t, config, fast, profile, kLayout);
  }
};

}  // namespace

// With MinAge 5, samples 0–3 leave the test running (state 1). Sample 4 is the fifth, so it passes
// (state 2, count 5), and later samples no longer change the count.
TEST(WalkTestSteps, passes_on_the_sample_that_reaches_min_age) {
  WalkFixture f;
  for (int i = 0; i < 4; ++i) {
    f.Sample(i);
    EXPECT_EQ(f.t.walkTest.state, 1) << i;
  }
  f.Sample(4);
  EXPECT_EQ(f.t.walkTest.state, 2);
  EXPECT_EQ(f.t.walkTest.count, 5u);
  f.Sample(5);
  EXPECT_EQ(f.t.walkTest.count, 5u);  // passed is final
}

// The first sample only starts the test, so even with MinAge 0 the pass comes on the second
// sample.
TEST(WalkTestSteps, min_age_zero_still_needs_two_samples) {
  WalkFixture f;
  f.config.MinAge = {0, 0, 0};
  f.Sample(0);
  EXPECT_EQ(f.t.walkTest.state, 1);
  f.Sample(1);
  EXPECT_EQ(f.t.walkTest.state, 2);
}

// Speed tolerances of 0 mean only an echo at exactly -1.0 against 1.0 counts, and its range
// difference of 0 is within 0.5. Three samples build a count of 3, and the echo resets both the
// count and the state to 0.
TEST(WalkTestSteps, echo_at_exactly_the_opposite_speed_resets_the_test) {
  WalkFixture f;
  f.config.RunSymmetryTest = 1;
  f.config.SymmetryTest_MinRadSpeed = 0.1f;
  f.config.SymmetryTest_MaxRangeDiff = 0.5f;
  f.config.SymmetryTest_MaxRadSpeedDiff = 0.0f;
  f.config.HarmonicTest_MaxRadSpeedDiff = 0.0f;
  for (int i = 0; i < 3; ++i) f.Sample(i);
  EXPECT_EQ(f.t.walkTest.count, 3u);
  f.Sample(3, 1.0f, true);
  EXPECT_EQ(f.t.walkTest.state, 0);
  EXPECT_EQ(f.t.walkTest.count, 0u);
}

// At 0.05 m/s the sample is below MinRadSpeed 0.1 and ends the test. Later, locking onto missed
// node 2 ends it again.
TEST(WalkTestSteps, missed_locked_node_or_slow_target_is_not_a_sample) {
  WalkFixture f;
  f.Sample(0);
  f.Sample(1, 0.05f);  // below MinRadSpeed
  EXPECT_EQ(f.t.walkTest.state, 0);
  f.Sample(2);
  f.t.lockedNode = 2;  // a missed node
  f.Sample(3);
  EXPECT_EQ(f.t.walkTest.state, 0);
}

// Step is run without advancing lastUpdateTime, so both the time and the range differences are 0.
// With sigmas of 0 the normalised distance is 0/0, which is NaN and fails the sample.
TEST(WalkTestSteps, distance_that_is_not_a_number_fails_the_sample) {
  WalkFixture f;
  f.config.sigma_V = {0.0f, 0.0f, 0.0f};
  f.config.sigma_R = {0.0f, 0.0f, 0.0f};
  f.config.MinAge = {0, 0, 0};
  f.Sample(0);
  // Same time and place again: 0 / 0.
  f.t.ReleaseClusters();
  f.src.pool.GiveAll(f.fast);
  Cluster* c = f.src.Make(1, 2.0f, 1.0f);
  f.fast.PushBack(c);
  f.t.AddCluster(c, 1);
  WalkTest::Step(f.t, f.config, f.fast, f.profile, kLayout);
  EXPECT_EQ(f.t.walkTest.state, 0);
}

TEST(WalkTestSteps, power_balance_needs_the_own_side_to_dominate) {
  WalkFixture f;
  f.config.RunPowerBalanceTest = 1;
  f.config.PowerBalanceTest_RangeDiff = 0.3f;
  f.config.PowerBalanceTest_OppositeThr_dB = 3.0f;
  f.config.UpdateOppositeThreshold();
  // 3 dB as a power ratio is 10^(3/10) ≈ 1.9953.
  EXPECT_NEAR(f.config.oppositeThreshold, 1.9953f, 1e-3f);
  f.Sample(0);
  f.profile.leaving[21] = 10.0f;
  f.profile.approaching[21] = 1.0f;
  // Leaving power in bin 21 is 10 against an opposite side of 1, which clears 1.9953 · 1.
  f.Sample(1);  // at 2.1 m, leaving
  EXPECT_EQ(f.t.walkTest.state, 1);
  f.profile.approaching[22] = 6.0f;
  // Own side 10 against opposite 1 + 6 = 7 inside the 0.3 m window; 10 is below 1.9953 · 7 ≈
  // 13.97, so the sample fails and the test resets.
  f.Sample(2);  // own 10 against 7 in the window
  EXPECT_EQ(f.t.walkTest.state, 0);
}
