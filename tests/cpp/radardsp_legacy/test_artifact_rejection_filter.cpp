// The artifact rejection filter: windows opened by walking tracks, their life after the owner dies,
// and the silencing of stationary tracks without a walk latch.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "PresenceTestSupport.hpp"

using namespace PresenceTest;

namespace {

// Every track Active; the filter enabled with windows that open from established walking tracks.
void Configure(PresenceAppLogic& logic) {
  WideFilter(logic, 1, 1, TrackTag::Active);
  ArtifactRejectionFilterConfig& c = logic.artifactRejectionFilter;
  c.Enable = true;
  c.MaxWindowWidth = 2.0f;
  c.WindowDeltaRange = {-0.5f, 0.5f};
  c.TriggerNumUpdates = {1, 1, 1};
  c.TrackStatusAllowedToTrigger = {0, 0, 1};
  c.OpenTimeout = 100;
  c.ClosedDeltaRange = 0.25f;
  c.MaxClosedWidth = 1.0f;
}

// A stationary track established after every window of these tests opened.
PresenceTrackRecord Standing(int32_t id, float range, int32_t mode = 0) {
  PresenceTrackRecord r = Track(id, range, mode);
  r.establishedTime = 5.0;
  return r;
}

PresenceTrackRecord Walker(int32_t id, float range, float speed = 1.0f) {
  PresenceTrackRecord r = Track(id, range, 2, speed);
  r.walkTestState = 2;
  return r;
}

}  // namespace

TEST(ArtifactRejection, disabled_filter_opens_nothing_and_silences_nothing) {
  PresenceAppLogic logic;
  Configure(logic);
  logic.artifactRejectionFilter.Enable = false;
  logic.Init(8);
  Driver d{logic};
  d.Update({Walker(1, 5.0f), Track(2, 3.0f)});
  EXPECT_TRUE(logic.GetArfWindows().empty());
  EXPECT_EQ(d.TagOf(2), TrackTag::Active);
  EXPECT_EQ(logic.FindState(1)->walkLatch, 2);
}

TEST(ArtifactRejection, defaults_silence_every_stationary_track_without_a_passed_walk_test) {
  PresenceAppLogic logic;
  WideFilter(logic, 1, 1, TrackTag::Active);
  logic.artifactRejectionFilter.Enable = true;
  logic.artifactRejectionFilter.TrackStatusAllowedToTrigger = {1, 1, 1};
  logic.Init(8);
  Driver d{logic};
  PresenceTrackRecord latched = Track(4, 3.0f, 1);
  latched.walkTestState = 2;
  for (int i = 0; i < 3; ++i) {
    d.Update({Walker(1, 5.0f), Track(2, 3.0f, 0), Track(3, 3.0f, 1), latched});
    EXPECT_TRUE(logic.GetArfWindows().empty());  // MaxWindowWidth 0: every window too narrow
    EXPECT_EQ(d.TagOf(1), TrackTag::Active);
    EXPECT_EQ(d.TagOf(2), TrackTag::Silent);
    EXPECT_EQ(d.TagOf(3), TrackTag::Silent);
    EXPECT_EQ(d.TagOf(4), TrackTag::Active);
  }
}

TEST(ArtifactRejection, one_window_per_owner_and_never_more_than_fifty) {
  PresenceAppLogic logic;
  Configure(logic);
  logic.Init(64);
  Driver d{logic};
  std::vector<PresenceTrackRecord> rows;
  for (int32_t id = 1; id <= 55; ++id) rows.push_back(Walker(id, 1.0f + 0.1f * id));
  rows.push_back(Track(60, 2.0f, 2, 1.0f, 1));  // tentative: not allowed to trigger
  for (int i = 0; i < 3; ++i) {
    d.Update(rows);
    ASSERT_EQ(logic.GetArfWindows().size(), 50u);
    std::set<int32_t> owners;
    for (const ArfWindow& w : logic.GetArfWindows()) owners.insert(w.owner);
    EXPECT_EQ(owners.size(), 50u);
    EXPECT_EQ(*owners.rbegin(), 50);
  }
  const ArfWindow& w = logic.GetArfWindows()[0];
  // Followed: after the first update the walker's speed x time step extends the leading end.
  EXPECT_NEAR(w.lo, 0.6f, 1e-5f);
  EXPECT_NEAR(w.hi, 1.7f, 1e-5f);
  EXPECT_EQ(w.state, ArfState::Following);
  EXPECT_EQ(w.age, 3);
}

TEST(ArtifactRejection, open_timeout_zero_recentres_on_the_owner_at_once) {
  for (int32_t openTimeout : {0, 5}) {
    PresenceAppLogic logic;
    Configure(logic);
    logic.artifactRejectionFilter.OpenTimeout = openTimeout;
    logic.Init(8);
    Driver d{logic};
    PresenceTrackRecord owner = Walker(1, 5.0f);
    owner.lockedRange = 5.2f;  // the cluster range steers the track window, the locked range the closed one
    d.Update({owner});
    ASSERT_EQ(logic.GetArfWindows().size(), 1u);
    const ArfWindow& w = logic.GetArfWindows()[0];
    if (openTimeout == 0) {
      EXPECT_FLOAT_EQ(w.lo, 4.95f);
      EXPECT_FLOAT_EQ(w.hi, 5.45f);
    } else {
      EXPECT_FLOAT_EQ(w.lo, 4.5f);
      EXPECT_FLOAT_EQ(w.hi, 5.5f);
    }
  }
}

TEST(ArtifactRejection, an_empty_window_fades_then_expires_after_the_fading_timeout) {
  for (int32_t fading : {0, 1, 3}) {
    PresenceAppLogic logic;
    Configure(logic);
    logic.artifactRejectionFilter.FadingTimeout = fading;
    logic.Init(8);
    Driver d{logic};
    d.Update({Walker(1, 5.0f)});
    ASSERT_EQ(logic.GetArfWindows().size(), 1u);
    d.Update({}, {1});  // owner dies: Occupied, then empty: first empty update
    ASSERT_EQ(logic.GetArfWindows().size(), 1u);
    EXPECT_EQ(logic.GetArfWindows()[0].state, ArfState::Fading);
    for (int32_t k = 2; k <= fading + 1; ++k) {
      d.Update({});
      ASSERT_EQ(logic.GetArfWindows().size(), 1u) << "F " << fading << " empty update " << k;
      EXPECT_EQ(logic.GetArfWindows()[0].state, ArfState::Fading);
      EXPECT_EQ(logic.GetArfWindows()[0].emptyCount, k - 1);
    }
    d.Update({});
    EXPECT_TRUE(logic.GetArfWindows().empty()) << "F " << fading;
  }
}

TEST(ArtifactRejection, a_stationary_track_inside_the_window_earns_a_latch_and_narrows_it) {
  PresenceAppLogic logic;
  Configure(logic);
  logic.artifactRejectionFilter.OpenTimeout = 0;
  logic.artifactRejectionFilter.MaxWindowWidth = 4.0f;
  logic.artifactRejectionFilter.WindowDeltaRange = {-2.0f, 2.0f};
  logic.artifactRejectionFilter.ClosedDeltaRange = 0.5f;
  logic.artifactRejectionFilter.MaxClosedWidth = 10.0f;
  logic.artifactRejectionFilter.FadingTimeout = 5;
  logic.Init(8);
  Driver d{logic};
  // Opening at 5 m: re-centred to [4.5, 5.5] at once (OpenTimeout 0), then the walker moves on
  // and dies, leaving the window Occupied.
  d.Update({Walker(1, 5.0f)});
  d.Update({}, {1});
  ASSERT_EQ(logic.GetArfWindows().size(), 1u);
  EXPECT_EQ(logic.GetArfWindows()[0].state, ArfState::Fading);

  // Two stationary tracks appear inside; both are assigned and kept active.
  d.Update({Standing(2, 4.6f), Standing(3, 5.4f, 1)});
  ASSERT_EQ(logic.GetArfWindows().size(), 1u);
  const ArfWindow& w = logic.GetArfWindows()[0];
  EXPECT_EQ(w.state, ArfState::Occupied);
  EXPECT_EQ(w.hitCount, 2);
  EXPECT_FLOAT_EQ(w.lo, 4.1f);
  EXPECT_FLOAT_EQ(w.hi, 5.9f);
  EXPECT_EQ(d.TagOf(2), TrackTag::Active);
  EXPECT_EQ(d.TagOf(3), TrackTag::Active);
  EXPECT_EQ(logic.FindState(2)->walkLatch, 1);
  EXPECT_EQ(logic.FindState(2)->arfOwner, 1);

  // A stationary track outside every window is silenced.
  d.Update({Standing(2, 4.6f), Standing(3, 5.4f, 1), Standing(4, 8.0f)});
  EXPECT_EQ(d.TagOf(4), TrackTag::Silent);
  EXPECT_EQ(d.TagOf(2), TrackTag::Active);

  // Closed windows wider than MaxClosedWidth shrink symmetrically about their centre.
  logic.arf.windows[0].MaxClosedWidth = 1.0f;
  d.Update({Standing(2, 4.6f), Standing(3, 5.4f, 1)});
  EXPECT_FLOAT_EQ(logic.GetArfWindows()[0].lo, 4.5f);
  EXPECT_FLOAT_EQ(logic.GetArfWindows()[0].hi, 5.5f);
}

TEST(ArtifactRejection, a_window_cut_to_the_maximum_width_keeps_the_end_the_track_moves_towards) {
  struct Case {
    const char* name;
    int32_t mode;
    float speed;
    float lo, hi;
  };
  // Range 5, offsets (-1, 2), width 3 cut to 1; WF adds speed x time step x 1 to the leading offset.
  const Case cases[] = {
      {"receding", 0, 0.5f, 6.0f, 7.0f},
      {"approaching", 0, -0.5f, 4.0f, 5.0f},
      {"receding walker", 2, 2.0f, 7.0f, 8.0f},      // d = (-1, 2 + 2 x 0.5)
      {"approaching walker", 2, -2.0f, 3.0f, 4.0f},  // d = (-1 - 1, 2)
      {"near zero", 0, -0.5f, 0.0f, 1.0f},
  };
  for (const Case& c : cases) {
    ArtifactRejectionFilter arf;
    arf.config.WindowDeltaRange = {-1.0f, 2.0f};
    arf.config.MaxWindowWidth = 1.0f;
    PresenceTrackRecord r = Track(1, std::string(c.name) == "near zero" ? 0.5f : 5.0f, c.mode, c.speed);
    PresenceTrackState s;
    s.record = &r;
    s.lastClusterRange = {r.lockedRange, r.lockedRange};
    s.lastClusterRadialSpeed = {c.speed, c.speed};
    const ArfWindowBounds b = arf.TrackWindow(s, 0.5f);
    EXPECT_FLOAT_EQ(b.lo, c.lo) << c.name;
    EXPECT_FLOAT_EQ(b.hi, c.hi) << c.name;
  }

  // Without a cluster on the locked node the locked range and speed are used; beyond 100 m clipped.
  ArtifactRejectionFilter arf;
  arf.config.WindowDeltaRange = {-1.0f, 2.0f};
  arf.config.MaxWindowWidth = 10.0f;
  PresenceTrackRecord r = Track(1, 99.5f, 0, 0.0f);
  r.lockedNode = 0;
  PresenceTrackState s;
  s.record = &r;
  const ArfWindowBounds b = arf.TrackWindow(s, 0.5f);
  EXPECT_FLOAT_EQ(b.lo, 98.5f);
  EXPECT_FLOAT_EQ(b.hi, 100.0f);
}

TEST(ArtifactRejection, a_track_established_before_the_window_opened_is_not_assigned) {
  PresenceAppLogic logic;
  Configure(logic);
  logic.artifactRejectionFilter.FadingTimeout = 5;
  logic.Init(8);
  Driver d{logic};
  d.Update({Walker(1, 5.0f)});
  d.Update({}, {1});
  d.Update({Track(2, 5.0f)});  // established at 0 s, the window stamped at 1 s
  EXPECT_EQ(logic.FindState(2)->arfOwner, -1);
  EXPECT_EQ(d.TagOf(2), TrackTag::Silent);
  EXPECT_EQ(logic.GetArfWindows()[0].state, ArfState::Fading);
}

TEST(ArtifactRejection, an_owner_that_returns_active_takes_its_window_back) {
  PresenceAppLogic logic;
  Configure(logic);
  logic.artifactRejectionFilter.FadingTimeout = 3;
  logic.Init(8);
  Driver d{logic};
  d.Update({Walker(1, 5.0f)});
  // Missed too often to be followed: the window stays where it was.
  PresenceTrackRecord missed = Walker(1, 5.0f);
  missed.lastDetectionFrame = missed.lastUpdateFrame - 5;
  missed.clusters.slots[1][0].range = 9.0f;
  d.Update({missed});
  EXPECT_FLOAT_EQ(logic.GetArfWindows()[0].lo, 4.5f);
  d.Update({}, {1});
  d.Update({});
  EXPECT_EQ(logic.GetArfWindows()[0].state, ArfState::Fading);
  EXPECT_EQ(logic.GetArfWindows()[0].emptyCount, 1);
  d.Update({Walker(1, 5.0f)});
  EXPECT_EQ(logic.GetArfWindows()[0].state, ArfState::Following);
  EXPECT_EQ(logic.GetArfWindows()[0].emptyCount, 0);

  // A record with a status outside 0..4 opens nothing and does not stall the filter.
  PresenceTrackRecord odd = Walker(2, 7.0f);
  odd.status = 9;
  d.Update({Walker(1, 5.0f), odd});
  EXPECT_EQ(logic.GetArfWindows().size(), 1u);
}
