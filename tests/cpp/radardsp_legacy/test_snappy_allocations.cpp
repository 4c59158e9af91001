// Once its detectors are set up, the snappy presence logic allocates nothing per frame, also while
// crude tracks come and go.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "Nodes/RadarDSP_Legacy/SnappyAppLogic.hpp"
#include "TrackerTestSupport.hpp"
#include "kit/AllocationCounter.hpp"

namespace {

// Counting starts at frame 2, after two warm-up frames; every later frame, with tracks made and
// deleted, must allocate nothing.
TEST(SnappyAppLogicAllocations, no_allocation_per_frame_after_set_up) {
  TrackerTest::ClusterSource source(256);
  std::vector<ClusterList> lists(2);
  const std::vector<float> window{0.0f, 100.0f};
  SnappyAppLogic logic;
  logic.enabled = true;
  logic.stateMode = 0;
  logic.smoothRange = true;
  logic.rangeSmoothingCoeff = 0.7f;
  logic.rangeSmoothingSteadyStateCtr = 5;
  logic.InitRangeSmoother();
  for (auto* t : {&logic.mFast, &logic.mSlow, &logic.mCrude}) {
    (*t)[0][1] = 2;
    (*t)[1][0] = 3;
  }
  for (auto* t : {&logic.nFast, &logic.nSlow, &logic.nCrude}) {
    (*t)[0][1] = 3;
    (*t)[1][0] = 5;
  }
  logic.combineAbsent[1][1] = logic.combineAbsent[0][1] = 1;
  logic.combinePresent[1][1] = logic.combinePresent[0][1] = logic.combinePresent[1][0] = 1;
  logic.crudeAssociationThresholds = {0.5f, 0.5f};
  logic.SetFastThresholds({0.0f, 100.0f}, {3.0f, 3.0f});
  logic.SetSlowThresholds({0.0f, 100.0f}, {3.0f, 3.0f});
  logic.SetCrudeThresholds({0.0f, 100.0f}, {3.0f, 3.0f});

  uint64_t before = 0;
  uint32_t created = 0;
  for (uint32_t frame = 0; frame < 300; ++frame) {
    if (frame == 2) before = Quillon::Corvane::TestKit::allocationCount.load();
    // Walkers that come and go, so tracks are made, confirmed and deleted.
    for (uint32_t w = 0; w < 6; ++w)
      if ((frame / (7 + w)) % 2 == 0) source.Add(lists, 1, 1.0f + w + 0.01f * static_cast<float>(frame % 50), 0.5f);
    // A slow-list cluster every eighth frame keeps the slow detector working as well.
    if (frame % 8 == 0) source.Add(lists, 0, 2.0f, 0.0f);
    logic.Process(frame, 0.05 * frame, 0, lists, window);
    logic.Process(frame, 0.05 * frame, 1, lists, window);
    created = std::max(created, static_cast<uint32_t>(logic.crudeTracks->size()));
    // Clusters go back to the pool each frame, so later Adds reuse them rather than allocating.
    for (ClusterList& l : lists) source.pool.GiveAll(l);
  }
  EXPECT_EQ(Quillon::Corvane::TestKit::allocationCount.load() - before, 0u);
  // More than two crude tracks at once shows the tracker really ran, so a zero count does not come
  // from idle frames.
  EXPECT_GT(created, 2u);
}

}  // namespace
