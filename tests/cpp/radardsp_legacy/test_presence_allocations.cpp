// After Init, an update of the presence logic allocates nothing while the live tracks stay within
// the total it was given: every operator new of this test program is counted.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "PresenceTestSupport.hpp"
#include "kit/AllocationCounter.hpp"

using namespace PresenceTest;

// AllocationCounter counts every operator new in the program. The frames and dead lists are
// therefore built before the baseline is read, so only the 60 updates fall inside the measured
// span.
TEST(PresenceAllocations, updates_with_churn_allocate_nothing) {
  constexpr int32_t kTotal = 16;
  PresenceAppLogic logic;
  WideFilter(logic, 1, 1, TrackTag::Active).MN_test = {2, 4};
  WideFilter(logic, 2, 0, TrackTag::Silent4Ever, 1).RangeLim = {8.0f, 9.0f};
  logic.trackListOutput.MaxNumTracksInList = {4, 4};
  logic.trackListOutput.SortWeightActive[3] = 1.0f;
  logic.appLogic.TrackModePresenceTimeout_NumUpdates = {3, 3, 3};
  ArtifactRejectionFilterConfig& arf = logic.artifactRejectionFilter;
  arf.Enable = true;
  arf.MaxWindowWidth = 1.0f;
  arf.WindowDeltaRange = {-0.5f, 0.5f};
  arf.TriggerNumUpdates = {2, 2, 2};
  arf.TrackStatusAllowedToTrigger = {1, 1, 1};
  arf.FadingTimeout = 2;
  arf.OpenTimeout = 3;
  arf.ClosedDeltaRange = 0.3f;
  arf.MaxClosedWidth = 1.0f;
  logic.Init(kTotal);

  // Frames built beforehand: tracks come and go, walkers open windows that outlive them.
  std::vector<std::vector<PresenceTrackRecord>> frames;
  std::vector<std::vector<uint32_t>> dead;
  for (int32_t f = 0; f < 60; ++f) {
    std::vector<PresenceTrackRecord> rows;
    std::vector<uint32_t> gone;
    for (int32_t k = 0; k < kTotal; ++k) {
      // Each slot k moves to a new generation every 10 frames, offset by k, so its id changes on a
      // schedule. For example, at f=3 and k=7 the generation is 1 and the id is 24, and id 8 from
      // the old generation is reported dead in that same frame.
      const int32_t generation = (f + k) / 10;
      const int32_t id = 1 + k + kTotal * generation;
      if ((f + k) % 10 == 0 && generation > 0) gone.push_back(static_cast<uint32_t>(id - kTotal));
      PresenceTrackRecord r = Track(id, 1.0f + 0.5f * k + 0.01f * f, k % 3, k % 3 == 2 ? 1.0f : 0.0f, 2, f);
      r.walkTestState = k % 3 == 2 ? 2 : 0;
      // Every third frame looks like a missed detection, so M-of-N histories and window following
      // see misses as well.
      if (f % 3 == 0) r.lastDetectionFrame = f - 1;
      rows.push_back(r);
    }
    frames.push_back(std::move(rows));
    dead.push_back(std::move(gone));
  }

  const uint64_t before = Quillon::Corvane::TestKit::allocationCount;
  for (std::size_t f = 0; f < frames.size(); ++f) {
    logic.ClearRecordReferences();
    logic.Update(frames[f], dead[f], static_cast<uint32_t>(f), 0.05 * f);
  }
  // No allocation across all updates, even with ids replaced and windows opening and fading. The
  // state count stays within the total of 16 given to Init.
  EXPECT_EQ(Quillon::Corvane::TestKit::allocationCount - before, 0u);
  EXPECT_LE(logic.GetStates().size(), static_cast<std::size_t>(kTotal));
  EXPECT_FALSE(logic.GetArfWindows().empty());
  EXPECT_EQ(logic.output.GetPresent(), 1u);
}
