// One track's trellis step: edges, survivors, edge costs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "TrackerTestSupport.hpp"

using namespace TrackerTest;

namespace {

// Wires a configured rig around one track initialised with id 1, two candidate lists (kinds 0 and
// 1) and a fast-cluster list that UpdateTrack is given. The destructor calls Release on the track.
struct StepFixture {
  ClusterSource src{16};
  TrackerRig rig;
  std::vector<std::vector<Cluster*>> candidates{2};
  ClusterList fast;
  TrackRecord t;
  StepFixture() {
    rig.Configure(src.pool);
    t.InitNew(1, &src.pool);
  }
  ~StepFixture() { t.Release(); }
};

}  // namespace

TEST(TrellisStep, zero_probabilities_and_no_locked_edge_deactivate_every_node) {
  StepFixture f;
  // With every transition probability at 0, no edge out of any active node exists.
  for (auto& table : f.rig.trellis.TrProb) FillTable(table, 0.0f);
  f.t.status = TrackStatus::Unassociated;
  f.t.numUpdates = 1;
  f.t.trellisState = 0;
  f.t.ActivateNode(3);
  f.t.bestNode = f.t.lockedNode = 3;
  f.t.ActivateNode(0);
  f.t.ActivateNode(1);
  f.candidates[0].push_back(f.src.Make(0, 2.0f, 0.0f));
  // The arguments are time 0.1, frame 1, the track, the per-kind candidates, the fast list and the
  // profile.
  f.rig.trellis.UpdateTrack(0.1, 1, f.t, f.candidates, f.fast, f.rig.profile);
  EXPECT_EQ(f.t.activeNodeCount, 0u);
  for (const auto& node : f.t.nodes) EXPECT_FALSE(node.active);
  // A track without edges keeps its best and locked nodes, and its status decision deletes it.
  EXPECT_EQ(f.t.bestNode, 3u);
  EXPECT_EQ(f.t.lockedNode, 3u);
  EXPECT_EQ(f.t.status, TrackStatus::Deleted);
  // The cluster came from Make and was never placed on a list, so the test returns it to the pool
  // itself.
  f.src.pool.Give(f.candidates[0][0]);
}

TEST(TrellisStep, missed_target_costs_the_better_of_penalty_and_detection_plus_offset) {
  StepFixture f;
  TrellisModule& tm = f.rig.trellis;
  ASSERT_FLOAT_EQ(tm.gateMaxRange2, 9.0f);
  // The penalty is 0.5 × 9 + 0.5 × 9 = 9. A competing detection with d2 (1, 3) costs 0.5 × 1 + 0.5
  // × 3 = 2, below the penalty. With (20, 30) it would cost 25, so it is capped at 9.
  const float b = 0.5f * 9.0f + 0.5f * 9.0f;
  const float lnp = std::log(0.5f);
  f.t.trellisState = 2;
  struct Case {
    uint32_t source;
    float d2Range, d2Speed;
    float expected;
  };
  const Case cases[] = {
      {3, 1.0f, 3.0f, 2.0f + 1.0f},  // detection source: offset 1
      {3, 20.0f, 30.0f, b + 1.0f},   // the penalty caps a worse detection
      {0, 1.0f, 3.0f, 2.0f + 2.0f},  // missed source: offset 2
  };
  for (const Case& c : cases) {
    // edgeFlags is cleared for each case, so only the two edges set below exist.
    std::memset(tm.edgeFlags, 0, sizeof tm.edgeFlags);
    tm.edgeFlags[c.source][6] = 1;  // SS detection of the second group
    tm.edgeD2[c.source][6][0] = c.d2Range;
    tm.edgeD2[c.source][6][1] = c.d2Speed;
    tm.edgeFlags[c.source][0] = 1;
    float cost, llr;
    tm.EdgeCost(f.t, c.source, 0, cost, llr);
    EXPECT_FLOAT_EQ(cost, c.expected - lnp) << c.source << " " << c.d2Range;
    // The log-likelihood ratio is 2 minus the cost before ln 0.5 is taken off, but never below -1.
    EXPECT_FLOAT_EQ(llr, std::max(-1.0f, 2.0f - c.expected));
    // Without the competing detection the penalty alone counts.
    tm.edgeFlags[c.source][6] = 0;
    tm.EdgeCost(f.t, c.source, 0, cost, llr);
    // With the detection edge off, the cost is the penalty of 9 plus the source's offset (2 for
    // missed source 0, 1 otherwise), minus ln 0.5.
    EXPECT_FLOAT_EQ(cost, b + (c.source == 0 ? 2.0f : 1.0f) - lnp);
  }
}

TEST(TrellisStep, equal_capped_metrics_go_to_the_lower_source) {
  StepFixture f;
  TrellisModule& tm = f.rig.trellis;
  f.t.trellisState = 2;
  f.t.ActivateNode(0);
  f.t.ActivateNode(1);
  f.t.nodes[0].accMetric = 200.0f;
  // Both accumulated metrics are capped at 99.8 before they are compared, so the two edges into
  // node 2 tie.
  f.t.nodes[1].accMetric = 150.0f;  // lower, but both capped at 99.8
  std::memset(tm.edgeFlags, 0, sizeof tm.edgeFlags);
  tm.edgeFlags[1][2] = 1;
  tm.edgeFlags[0][2] = 1;
  tm.SelectSurvivors(f.t);
  // On a tie the lower source index wins, so node 0 is the predecessor. An unreached node has -1.
  EXPECT_EQ(tm.survivorPredecessor[2], 0);
  EXPECT_EQ(tm.survivorPredecessor[0], -1);
  // Normalised: the one reached node has 0, the unreached keep their distance to it.
  EXPECT_FLOAT_EQ(tm.survivorMetric[2], 0.0f);
  // Node 0 is not reached and ends 0.1 above the reached node's 0.
  EXPECT_NEAR(tm.survivorMetric[0], 99.9f - 99.8f, 1e-4f);
}

TEST(TrellisStep, detection_updates_the_node_and_the_track_holds_the_cluster) {
  StepFixture f;
  f.t.status = TrackStatus::Tentative;
  f.t.numUpdates = 2;
  f.t.trellisState = TrellisStateCode(1, 1, 1);
  f.t.ActivateNode(4);  // SF detection
  f.t.bestNode = f.t.lockedNode = 4;
  f.t.nodes[4].state[0] = 2.0f;
  f.t.nodes[4].state[1] = 0.2f;
  f.t.nodes[4].covariance[0] = 0.05f;
  f.t.nodes[4].covariance[4] = 0.05f;
  f.t.lastUpdateTime = 0.0;
  // The measurement at range 2.03 and speed 0.2 lies close to the node's state of 2.0 and 0.2.
  Cluster* c = f.src.Make(1, 2.03f, 0.2f);
  f.candidates[1].push_back(c);
  f.fast.PushBack(c);
  f.rig.trellis.UpdateTrack(0.1, 1, f.t, f.candidates, f.fast, f.rig.profile);
  EXPECT_EQ(f.t.bestNode, 4u);
  EXPECT_EQ(f.t.lockedNode, 4u);
  EXPECT_TRUE(f.t.nodes[4].active);
  EXPECT_EQ(f.t.nodes[4].lastDetectionFrame, 1);
  // The Kalman update moves the range toward the measurement but not past 2.04.
  EXPECT_GT(f.t.nodes[4].state[0], 2.0f);
  EXPECT_LT(f.t.nodes[4].state[0], 2.04f);
  EXPECT_EQ(f.t.GetCluster(1, 0), c);
  // Taking the cluster sets its hold flag to 1, raises numUpdates from 2 to 3 and stamps frame 1
  // on both the node and the track.
  EXPECT_EQ(c->flag, 1);
  EXPECT_EQ(f.t.numUpdates, 3u);
  EXPECT_EQ(f.t.lastDetectionFrame, 1u);
  EXPECT_EQ(f.t.status, TrackStatus::Tentative);
  // The cluster is taken off the fast list before the fixture's destructor runs.
  f.fast.Remove(c);
}

TEST(TrellisStep, singular_measurement_leaves_a_finite_state) {
  StepFixture f;
  for (std::size_t m = 0; m < 3; ++m) {
    // With K_Rk at 0 for all three modes, the measurement adds no noise.
    f.rig.kalman.K_Rk[m][0] = 0.0f;
    f.rig.kalman.K_Rk[m][1] = 0.0f;
  }
  f.t.status = TrackStatus::Tentative;
  f.t.numUpdates = 2;
  f.t.trellisState = TrellisStateCode(1, 1, 1);
  f.t.ActivateNode(4);
  f.t.bestNode = f.t.lockedNode = 4;
  f.t.nodes[4].state[0] = 2.0f;  // zero covariance and no process noise over dt 0: S = 0
  f.rig.kalman.K_SigmaQ2 = {0.0f, 0.0f, 0.0f};
  // The cluster's two variances are 0, so nothing in the update adds to S.
  Cluster* c = f.src.Make(1, 2.0f, 0.0f, 0.0f, 0.0f);
  f.candidates[1].push_back(c);
  // Time 0.0 means no prediction step, which together with the zeroed noise leaves the innovation
  // S at exactly 0.
  f.rig.trellis.UpdateTrack(0.0, 1, f.t, f.candidates, f.fast, f.rig.profile);
  for (const auto& node : f.t.nodes) {
    for (float v : node.state) EXPECT_TRUE(std::isfinite(v));
    for (float v : node.covariance) EXPECT_TRUE(std::isfinite(v));
  }
}
