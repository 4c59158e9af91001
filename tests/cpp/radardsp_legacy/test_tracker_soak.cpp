// Long seeded run of the frame update with walkers, sitters, crossing targets, clutter and clusters
// shared between parallel detections, checking the pool and list invariants after every frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "TrackerTestSupport.hpp"

using namespace TrackerTest;

namespace {

// A simulated object. The range advances by speed · 0.1 each frame, life counts down in frames,
// and the object is dropped at 0 or when it leaves 0.3–11.5 m.
struct Target {
  float range;
  float speed;
  bool slow;  // a sitter seen in the slow map
  int life;
};

}  // namespace

TEST(TrackerSoak, ten_thousand_frames_keep_every_cluster_accounted_for) {
  ClusterSource src(160);
  TrackerRig rig;
  rig.tracker.MaxTracksVec = {3, 4, 5};
  rig.tracker.MaxTracksPerDetection = {1, 2, 2};
  // 15 sort weights, one for each of the 15 trellis state codes; only a few are non-zero, so
  // sorting depends on the state.
  rig.tracker.TrackSortWeightUnAssoc = std::vector<float>(15, 0.0f);
  rig.tracker.TrackSortWeightUnAssoc[3] = 1.0f;
  rig.tracker.TrackSortWeightTent[6] = 1.0f;
  rig.tracker.TrackSortWeightEstab[2] = 2.0f;
  rig.tracker.TrackSortWeightEstab[5] = 0.5f;
  rig.tracker.HackTimeout = 4;
  for (std::size_t r = 0; r < 3; ++r) {
    rig.tracker.MinMaxRange[r][0] = 0.2f;
    rig.tracker.MinMaxRange[r][1] = 12.0f;
    rig.tracker.MinMaxAbsRadSpeed[r][0] = 0.0f;
    rig.tracker.MinMaxAbsRadSpeed[r][1] = 4.0f;
  }
  // Frames without detection before deletion are 2, 4 and 8 across the three columns. Only column
  // 2 also deletes on an LLR below -6.
  rig.status.TrackConfThr = {2.0f, 2.0f, 2.0f};
  for (std::size_t r = 0; r < 3; ++r) {
    rig.status.DeleteTrackNoDetUpdate[r][0] = 2;
    rig.status.DeleteTrackNoDetUpdate[r][1] = 4;
    rig.status.DeleteTrackNoDetUpdate[r][2] = 8;
    rig.status.DeleteTrackAccLLR[r][2] = -6.0f;
  }
  for (std::size_t row = 0; row < 6; ++row) {
    rig.modeChange.ModeChange_M_N[row][0] = 2;
    rig.modeChange.ModeChange_M_N[row][1] = 3;
  }
  for (std::size_t s = 0; s < 15; ++s)
    for (std::size_t r = 0; r < 3; ++r)
      for (std::size_t c = 0; c < 3; ++c) rig.trellis.ModeLock_Prob[s][r][c] = 0.3f;
  rig.walk.mode_used = {0, 1, 1};
  rig.walk.sigma_V = {0.5f, 0.5f, 0.5f};
  rig.walk.sigma_R = {0.1f, 0.1f, 0.1f};
  rig.walk.MaxD2 = {4.0f, 4.0f, 4.0f};
  rig.walk.MinRadSpeed = {0.2f, 0.2f, 0.2f};
  rig.walk.MinRangeDiff = {0.3f, 0.3f, 0.3f};
  rig.walk.MaxAge = {50, 50, 50};
  rig.walk.MinAge = {5, 5, 5};
  rig.walk.RunSymmetryTest = 1;
  rig.walk.SymmetryTest_MinRadSpeed = 0.2f;
  rig.walk.SymmetryTest_MaxRangeDiff = 0.5f;
  rig.walk.SymmetryTest_MaxRadSpeedDiff = 0.1f;
  rig.walk.HarmonicTest_MaxRadSpeedDiff = 0.1f;
  rig.walk.RunPowerBalanceTest = 1;
  rig.walk.PowerBalanceTest_RangeDiff = 0.3f;
  rig.walk.PowerBalanceTest_OppositeThr_dB = 1.0f;
  // The derived threshold (1 dB ≈ 1.259) must be computed before the config is copied to walkInit,
  // so the copy carries it too.
  rig.walk.UpdateOppositeThreshold();
  rig.walkInit = rig.walk;
  rig.trellis.WalkTestInit_InitTime_s = 5.0f;
  rig.Configure(src.pool);

  // A fixed seed makes a failure repeat at the same frame on every run.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::normal_distribution<float> jitter(0.0f, 0.02f);
  std::vector<Target> targets;
  std::vector<ClusterList> lists(2);
  double time = 0.0;
  int sharedFrames = 0;
  int heldTwice = 0;

  for (int frame = 0; frame < 10000; ++frame) {
    // The hack is off for frames 0–999, on for 1000–1999, and so on.
    rig.tracker.HackEnabled = (frame / 1000) % 2;
    // Targets come and go: walkers, sitters and pairs crossing each other.
    if (targets.size() < 6 && unit(rng) < 0.05f) {
      const float kind = unit(rng);
      if (kind < 0.4f) {
        // Walkers start between 0.5 and 10.5 m, move at 0.4–1.4 m/s in either direction, and live
        // 50–350 frames.
        targets.push_back({0.5f + 10.0f * unit(rng), (unit(rng) < 0.5f ? -1.0f : 1.0f) * (0.4f + unit(rng)), false,
                           50 + static_cast<int>(300 * unit(rng))});
      } else if (kind < 0.7f) {
        targets.push_back({0.5f + 10.0f * unit(rng), 0.0f, true, 100 + static_cast<int>(400 * unit(rng))});
      } else {
        // The two walkers start 4 m apart and close at 1.6 m/s, so they meet after 2.5 s, 25
        // frames, well within their 60-frame life.
        const float meet = 2.0f + 6.0f * unit(rng);
        targets.push_back({meet - 2.0f, 0.8f, false, 60});
        targets.push_back({meet + 2.0f, -0.8f, false, 60});
      }
    }
    for (Target& t : targets) {
      t.range += t.speed * 0.1f;
      --t.life;
      if (t.range < 0.3f || t.range > 11.5f) t.life = 0;
      if (t.slow) {
        // Sitters show in the slow list every 8th frame or by chance, and at near-zero speed in
        // list 1 half the time.
        if (frame % 8 == 0 || unit(rng) < 0.3f) src.Add(lists, 0, t.range + jitter(rng), 0.0f, 0.02f, 0.02f, 20.0f);
        if (unit(rng) < 0.5f) src.Add(lists, 1, t.range + jitter(rng), 0.05f * jitter(rng), 0.02f, 0.02f, 5.0f);
      } else if (unit(rng) < 0.9f) {
        src.Add(lists, 1, t.range + jitter(rng), t.speed + jitter(rng), 0.02f, 0.02f, 30.0f);
        // A second cluster of the same person: parallel detections share clusters.
        if (unit(rng) < 0.5f)
          src.Add(lists, 1, t.range + 0.05f + jitter(rng), t.speed + jitter(rng), 0.02f, 0.02f, 10.0f);
      }
    }
    targets.erase(std::remove_if(targets.begin(), targets.end(), [](const Target& t) { return t.life <= 0; }),
                  targets.end());
    // 0–5 clutter clusters per frame, spread from 0.1 to 12.6 m, so some fall outside the 0.2–12 m
    // range limits.
    const int clutter = static_cast<int>(6 * unit(rng));
    for (int i = 0; i < clutter; ++i)
      src.Add(lists, unit(rng) < 0.3f ? 0 : 1, 0.1f + 12.5f * unit(rng), 5.0f * (unit(rng) - 0.5f), 0.05f, 0.05f,
              2.0f + 5.0f * unit(rng));
    // The profile takes list 1 before the update, so the power-balance check sees this frame's
    // power.
    rig.profile.Accumulate(lists[1]);

    // Steps of 0.1 s match the per-frame motion of the targets.
    time += 0.1;
    rig.tracker.Update(lists, time, rig.profile);

    // An empty string means every invariant held; the assert stops at the first frame that breaks
    // one.
    const std::string broken = CheckInvariants(src.pool, rig, lists);
    ASSERT_EQ(broken, "") << "frame " << frame;
    ASSERT_TRUE(rig.tracker.overflowTracks.empty());
    ASSERT_TRUE(rig.trellis.sharedClusterIds.empty());
    // Counts clusters held by more than one track in each frame.
    for (const Cluster* c = src.pool.records; c != src.pool.records + src.pool.capacity; ++c)
      if (c->flag > 1) ++heldTwice;
    for (TrackRecord* t : rig.Active())
      if (t->status == TrackStatus::Established && t->TotalClusterCount() > 1) ++sharedFrames;
  }
  // The scene reached what the soak is for.
  EXPECT_GT(rig.tracker.lastTrackId, 50);
  EXPECT_GT(sharedFrames, 100);
  EXPECT_GT(heldTwice, 10);
}
