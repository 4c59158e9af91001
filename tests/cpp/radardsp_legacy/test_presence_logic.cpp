// The presence logic: filter tagging, M-of-N, zones, held presence, the presence track, track states
// and the priorities fed back to the tracker.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "PresenceTestSupport.hpp"

using namespace PresenceTest;

// With no filters configured every track keeps the NotSet tag and nothing is present. The list
// still holds all three tracks, each with status 1, and none counts as active.
TEST(PresenceLogic, without_filters_every_track_is_not_set_and_silent) {
  PresenceAppLogic logic;
  logic.trackListOutput.MaxNumTracksInList = {0, 5};
  logic.Init(8);
  Driver d{logic};
  for (int i = 0; i < 3; ++i) {
    d.Update({Track(1, 2.0f), Track(2, 3.0f, 2, 1.0f), Track(3, 4.0f, 1)});
    for (uint32_t id : {1u, 2u, 3u}) EXPECT_EQ(d.TagOf(id), TrackTag::NotSet);
    EXPECT_EQ(logic.present, 0u);
    EXPECT_EQ(logic.output.GetPresent(), 0u);
    EXPECT_EQ(logic.output.GetConfidence(), 0u);
    EXPECT_EQ(logic.presenceTrackId, 0u);
    ASSERT_EQ(logic.trackList.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(logic.trackList.at(i).GetStatus(), 1u);
    EXPECT_EQ(logic.trackList.GetNumActiveTracks(), 0u);
  }
}

// The last argument makes filter 2 follow filter 1, so Init leaves filter 1 as the only root and
// links it to 2. A track meeting both filters takes filter 2's Silent4Ever tag.
TEST(PresenceLogic, a_chained_filter_turns_tracks_meeting_both_silent_for_good) {
  PresenceAppLogic logic;
  WideFilter(logic, 1, 1, TrackTag::Active);
  GenAppFilter& second = WideFilter(logic, 2, 0, TrackTag::Silent4Ever, 1);
  second.RangeLim = {5.0f, 6.0f};
  logic.Init(8);
  EXPECT_EQ(logic.roots, std::vector<int32_t>{1});
  EXPECT_EQ(logic.genAppFilters[0].next, 2);
  EXPECT_EQ(logic.genAppFilters[1].next, 0);
  Driver d{logic};

  d.Update({Track(1, 2.0f), Track(2, 5.5f)});
  EXPECT_EQ(d.TagOf(1), TrackTag::Active);
  EXPECT_EQ(d.TagOf(2), TrackTag::Silent4Ever);

  // Out of the second filter's range: still Silent4Ever while the chain contributes.
  d.Update({Track(1, 2.0f), Track(2, 2.5f)});
  EXPECT_EQ(d.TagOf(2), TrackTag::Silent4Ever);
  EXPECT_EQ(logic.presenceTrackId, 1u);

  // Failing the pass filter abandons the only chain: the tag falls back to NotSet.
  logic.genAppFilters[0].RangeLim = {0.0f, 2.2f};
  d.Update({Track(1, 2.0f), Track(2, 2.5f)});
  EXPECT_EQ(d.TagOf(1), TrackTag::Active);
  EXPECT_EQ(d.TagOf(2), TrackTag::NotSet);
}

// In each case the first update sets the current tag through the filter. The filter is then
// retyped and retagged, and optionally moved out of range, before a second update checks the
// combined result.
TEST(PresenceLogic, chains_combine_by_precedence_and_stop_filters_pass_failures_on) {
  struct Case {
    const char* name;
    TrackTag current;  // the tag the track had
    int32_t type1;
    bool meets1;
    TrackTag tag1;
    TrackTag expected;
  };
  const Case cases[] = {
      {"pass met", TrackTag::NotSet, 1, true, TrackTag::Active, TrackTag::Active},
      {"pass failed", TrackTag::NotSet, 1, false, TrackTag::Active, TrackTag::NotSet},
      {"stop failed keeps running tag", TrackTag::NotSet, 0, false, TrackTag::Active, TrackTag::NotSet},
      {"stop met", TrackTag::NotSet, 0, true, TrackTag::Silent, TrackTag::Silent},
      {"silent restarts", TrackTag::Silent, 0, false, TrackTag::Active, TrackTag::NotSet},
      {"active4ever stays", TrackTag::Active4Ever, 1, true, TrackTag::Silent, TrackTag::Active4Ever},
  };
  for (const Case& c : cases) {
    PresenceAppLogic logic;
    WideFilter(logic, 1, 1, c.current);  // first update sets the current tag
    logic.Init(4);
    Driver d{logic};
    d.Update({Track(1, 2.0f)});
    ASSERT_EQ(d.TagOf(1), c.current) << c.name;
    GenAppFilter& f = logic.genAppFilters[0];
    f.FilterType = c.type1;
    f.FilterTag = static_cast<int32_t>(c.tag1);
    if (!c.meets1) f.RangeLim = {10.0f, 20.0f};
    d.Update({Track(1, 2.0f)});
    EXPECT_EQ(d.TagOf(1), c.expected) << c.name;
  }

  // Two roots: the higher of Silent4Ever, Silent, Active4Ever, Active wins.
  PresenceAppLogic logic;
  WideFilter(logic, 1, 1, TrackTag::Active);
  WideFilter(logic, 3, 1, TrackTag::Silent);
  logic.Init(4);
  EXPECT_EQ(logic.roots, (std::vector<int32_t>{1, 3}));
  Driver d{logic};
  d.Update({Track(1, 2.0f)});
  EXPECT_EQ(d.TagOf(1), TrackTag::Silent);
}

// Each case changes one limit of a wide filter or one field of the record. A met requirement
// yields the filter's Active tag; a failed one leaves NotSet.
TEST(PresenceLogic, requirement_test_checks_each_limit) {
  struct Case {
    const char* name;
    void (*configure)(GenAppFilter&);
    void (*shape)(PresenceTrackRecord&);
    bool met;
  };
  const Case cases[] = {
      {"wide", [](GenAppFilter&) {}, [](PresenceTrackRecord&) {}, true},
      {"mode SS required, WF given", [](GenAppFilter& f) { f.TrellisModeExt = 0; },
       [](PresenceTrackRecord& r) { r.lockedNode = 5; }, false},
      {"mode WF required", [](GenAppFilter& f) { f.TrellisModeExt = 2; },
       [](PresenceTrackRecord& r) { r.lockedNode = 8; }, true},
      {"established required", [](GenAppFilter& f) { f.TrackStatus = 2; }, [](PresenceTrackRecord& r) { r.status = 1; },
       false},
      {"tentative accepted", [](GenAppFilter& f) { f.TrackStatus = 1; }, [](PresenceTrackRecord& r) { r.status = 1; },
       true},
      {"unassociated refused", [](GenAppFilter& f) { f.TrackStatus = 1; }, [](PresenceTrackRecord& r) { r.status = 0; },
       false},
      {"range edge inclusive",
       [](GenAppFilter& f) {
         // Equal lower and upper bounds still accept a range of exactly 2, so both limits are
         // inclusive.
         f.RangeLim = {2.0f, 2.0f};
       },
       [](PresenceTrackRecord&) {}, true},
      {"nan range fails", [](GenAppFilter&) {}, [](PresenceTrackRecord& r) { r.lockedRange = NAN; }, false},
      {"second speed zone",
       [](GenAppFilter& f) {
         // The speed lies outside the first zone but inside the second; meeting either zone is
         // enough.
         f.RadSpeedLim1 = {1.0f, 2.0f};
         f.RadSpeedLim2 = {-1.0f, 0.5f};
       },
       [](PresenceTrackRecord&) {}, true},
      {"no speed zone",
       [](GenAppFilter& f) {
         f.RadSpeedLim1 = {1.0f, 2.0f};
         f.RadSpeedLim2 = {-2.0f, -1.0f};
       },
       [](PresenceTrackRecord&) {}, false},
      {"metric",
       [](GenAppFilter& f) {
         // The record's accumulated metric falls outside [2, 3], so the requirement fails.
         f.AccLLRLim = {2.0f, 3.0f};
       },
       [](PresenceTrackRecord&) {}, false},
      {"walk test required", [](GenAppFilter& f) { f.bUseWalkTest = 1; }, [](PresenceTrackRecord&) {}, false},
      {"walk test passed", [](GenAppFilter& f) { f.bUseWalkTest = 1; },
       [](PresenceTrackRecord& r) { r.walkTestState = 2; }, true},
      {"too many predictions", [](GenAppFilter& f) { f.MaxNumPredictions = 3; },
       [](PresenceTrackRecord& r) { r.lastDetectionFrame = r.lastUpdateFrame - 3; }, false},
      {"few predictions", [](GenAppFilter& f) { f.MaxNumPredictions = 3; },
       [](PresenceTrackRecord& r) { r.lastDetectionFrame = r.lastUpdateFrame - 2; }, true},
      // Unsigned difference: a detection frame after the update frame is a huge count.
      {"detection after update", [](GenAppFilter&) {},
       [](PresenceTrackRecord& r) { r.lastDetectionFrame = r.lastUpdateFrame + 1; }, false},
  };
  for (const Case& c : cases) {
    PresenceAppLogic logic;
    c.configure(WideFilter(logic, 1, 1, TrackTag::Active));
    logic.Init(4);
    Driver d{logic};
    PresenceTrackRecord r = Track(1, 2.0f);
    c.shape(r);
    d.Update({r});
    EXPECT_EQ(d.TagOf(1), c.met ? TrackTag::Active : TrackTag::NotSet) << c.name;
  }
}

TEST(PresenceLogic, m_of_n_is_proportional_for_young_tracks) {
  PresenceAppLogic logic;
  WideFilter(logic, 1, 1, TrackTag::Active).MN_test = {3, 5};
  logic.Init(4);
  Driver d{logic};
  // Track 1 detected in both of its updates, track 2 missed in the second.
  PresenceTrackRecord a = Track(1, 2.0f), b = Track(2, 3.0f);
  // numUpdates tells the logic how young the track is, which scales down the M-of-N test below.
  a.numUpdates = b.numUpdates = 1;
  d.Update({a, b});
  a.numUpdates = b.numUpdates = 2;
  b.lastDetectionFrame = b.lastUpdateFrame - 1;
  d.Update({a, b});
  // ceil(3 / 5 x 2) = 2 of the last 2: met by track 1 only (3 of 5 would fail both).
  EXPECT_EQ(d.TagOf(1), TrackTag::Active);
  EXPECT_EQ(d.TagOf(2), TrackTag::NotSet);

  // Full test once the track is old enough: 3 of the last 5.
  a.numUpdates = 10;
  d.Update({a});
  EXPECT_EQ(d.TagOf(1), TrackTag::Active);
  a.lastDetectionFrame = a.lastUpdateFrame - 1;
  d.Update({a});  // history ... 1 1 1 0
  EXPECT_EQ(d.TagOf(1), TrackTag::Active);
  d.Update({a});  // ... 1 1 1 0 0
  EXPECT_EQ(d.TagOf(1), TrackTag::Active);
  d.Update({a});  // 1 1 0 0 0
  EXPECT_EQ(d.TagOf(1), TrackTag::NotSet);
}

TEST(PresenceLogic, m_of_n_edge_cases) {
  struct Case {
    int32_t m, n, numUpdates;
    bool met;
  };
  // The history starts with 60 zeros, so only the track's own detection counts.
  const Case cases[] = {
      {0, 0, 5, true},    {1, 1, 5, true},     {2, 1, 5, false},
      {0, 61, 100, true}, {1, 61, 100, false}, {1, 5, 0, true},  // ceil(1 / 5 x 0) = 0 of 0
      {5, 5, 3, false},                                          // 3 of the last 3

  };
  for (const Case& c : cases) {
    PresenceAppLogic logic;
    WideFilter(logic, 1, 1, TrackTag::Active).MN_test = {c.m, c.n};
    logic.Init(4);
    Driver d{logic};
    PresenceTrackRecord r = Track(1, 2.0f);
    r.numUpdates = c.numUpdates;
    d.Update({r});
    EXPECT_EQ(d.TagOf(1), c.met ? TrackTag::Active : TrackTag::NotSet) << c.m << " of " << c.n;
  }
}

// Presence from a track in the given mode is held, with its range, direction and confidence, for
// that mode's timeout after the track dies. presenceTrackId clears at once. A speed of -0.5 with
// StationaryLim 0.1 reports direction 1.
TEST(PresenceLogic, presence_is_held_per_mode_and_never_on_the_first_update) {
  struct Case {
    int32_t mode;
    int32_t timeout;
  };
  for (const Case c : {Case{0, 0}, Case{0, 2}, Case{1, 3}, Case{2, 1}}) {
    PresenceAppLogic logic;
    WideFilter(logic, 1, 1, TrackTag::Active);
    logic.appLogic.TrackModePresenceTimeout_NumUpdates = {0, 0, 0};
    logic.appLogic.TrackModePresenceTimeout_NumUpdates[c.mode] = c.timeout;
    logic.appLogic.StationaryLim = 0.1f;
    logic.Init(4);
    Driver d{logic};
    d.Update({Track(1, 2.5f, c.mode, -0.5f)});
    EXPECT_EQ(logic.output.GetPresent(), 1u);
    EXPECT_EQ(logic.output.GetConfidence(), 10u);
    EXPECT_EQ(logic.output.GetRange(), 2.5f);
    EXPECT_EQ(logic.output.GetDirection(), 1u);
    EXPECT_EQ(logic.presenceTrackId, 1u);
    d.Update({}, {1});
    for (int32_t k = 0; k < c.timeout; ++k) {
      EXPECT_EQ(logic.output.GetPresent(), 1u) << "mode " << c.mode << " hold " << k;
      EXPECT_EQ(logic.output.GetRange(), 2.5f);
      EXPECT_EQ(logic.output.GetDirection(), 1u);
      EXPECT_EQ(logic.output.GetConfidence(), 10u);
      EXPECT_EQ(logic.presenceTrackId, 0u);
      d.Update({});
    }
    EXPECT_EQ(logic.output.GetPresent(), 0u) << "mode " << c.mode;
    EXPECT_EQ(logic.output.GetRange(), 0.0f);
    EXPECT_EQ(logic.output.GetDirection(), 0u);
    EXPECT_EQ(logic.output.GetConfidence(), 0u);
  }

  // With timeouts of 50, Init sets present to 3. The first update still clears it to 0 and stamps
  // frame counter 1, so no presence is held from before any track was seen.
  PresenceAppLogic logic;
  logic.appLogic.TrackModePresenceTimeout_NumUpdates = {50, 50, 50};
  logic.Init(4);
  EXPECT_EQ(logic.present, 3u);
  Driver d{logic};
  d.Update({});
  EXPECT_EQ(logic.present, 0u);
  EXPECT_EQ(logic.output.GetFrameCounter(), 1u);
}

// Zones are checked in the same update that tags the track. Range 8.5 lies beyond the active
// zone's 8, and 6.0 on the edge of dead zone 2 is inside it. A track that fails a zone check is
// tagged Silent, gives no presence and gets no zoneConfirmed.
TEST(PresenceLogic, zones_silence_active_tracks_in_the_same_update) {
  struct Case {
    const char* name;
    float range;
    int32_t lockedNode, bestNode;
    bool active;
  };
  const Case cases[] = {
      {"inside", 2.0f, 3, 3, true},
      {"beyond active zone", 8.5f, 3, 3, false},
      {"dead zone 1", 4.0f, 3, 3, false},
      {"dead zone 2 edge", 6.0f, 3, 3, false},
      {"no associated node", 2.0f, 0, 1, false},
      {"best node associated", 2.0f, 0, 4, true},
  };
  for (const Case& c : cases) {
    PresenceAppLogic logic;
    WideFilter(logic, 1, 1, TrackTag::Active);
    logic.customUserFilter.ActiveZone = {0.5f, 8.0f};
    logic.customUserFilter.DeadZone1 = {3.5f, 4.5f};
    logic.customUserFilter.DeadZone2 = {6.0f, 7.0f};
    logic.Init(4);
    Driver d{logic};
    PresenceTrackRecord r = Track(1, c.range);
    r.lockedNode = c.lockedNode;
    r.bestNode = c.bestNode;
    d.Update({r});
    EXPECT_EQ(d.TagOf(1), c.active ? TrackTag::Active : TrackTag::Silent) << c.name;
    EXPECT_EQ(logic.output.GetPresent(), c.active ? 1u : 0u) << c.name;
    EXPECT_EQ(logic.FindState(1)->zoneConfirmed, c.active) << c.name;
  }
}

// Once zoneConfirmed is set, a later update with no associated node keeps the track Active.
TEST(PresenceLogic, a_confirmed_track_stays_active_without_an_associated_node) {
  PresenceAppLogic logic;
  WideFilter(logic, 1, 1, TrackTag::Active);
  logic.Init(4);
  Driver d{logic};
  PresenceTrackRecord r = Track(1, 2.0f);
  d.Update({r});
  r.lockedNode = r.bestNode = 0;  // missed detection
  d.Update({r});
  EXPECT_EQ(d.TagOf(1), TrackTag::Active);
}

// A sort weight puts track 9 first in the list, yet the presence track is the active track with
// the smallest id, 4. Its range is 3.0 and its speed 0.5 gives direction 2.
TEST(PresenceLogic, presence_track_is_the_smallest_active_id) {
  PresenceAppLogic logic;
  WideFilter(logic, 1, 1, TrackTag::Active);
  logic.trackListOutput.MaxNumTracksInList = {5, 0};
  logic.trackListOutput.SortWeightActive[1] = 5.0f;  // the SF track sorts first
  logic.Init(8);
  Driver d{logic};
  d.Update({Track(9, 6.0f, 1), Track(4, 3.0f, 0, 0.5f), Track(7, 5.0f)});
  EXPECT_EQ(logic.presenceTrackId, 4u);
  EXPECT_EQ(logic.output.GetRange(), 3.0f);
  EXPECT_EQ(logic.output.GetDirection(), 2u);
  EXPECT_EQ(logic.trackList.at(0).GetId(), 9u);
  EXPECT_EQ(logic.trackList.GetFirstActiveRange(), 6.0f);
  EXPECT_EQ(logic.trackList.GetFirstActiveDirection(), 0u);
}

// Four detected updates fill four history entries, and the walk latch copies walkTestState 2. Only
// the first cluster range slot is filled, so the second reads NaN.
TEST(PresenceLogic, states_follow_the_tracker_and_a_returning_id_starts_fresh) {
  PresenceAppLogic logic;
  logic.Init(8);
  Driver d{logic};
  PresenceTrackRecord r = Track(5, 2.0f, 0, 0.0f, 2, 10);
  r.walkTestState = 2;
  for (int i = 0; i < 4; ++i) d.Update({r, Track(6, 3.0f)});
  const PresenceTrackState* s = logic.FindState(5);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->history.CountLast(60), 4u);
  EXPECT_EQ(s->walkLatch, 2);
  EXPECT_EQ(s->lastClusterRange[0], 2.0f);
  EXPECT_TRUE(std::isnan(s->lastClusterRange[1]));

  // Dead ids without a state are ignored.
  d.Update({Track(6, 3.0f)}, {5, 77});
  EXPECT_EQ(logic.FindState(5), nullptr);
  EXPECT_EQ(logic.GetStates().size(), 1u);

  r.walkTestState = 0;
  r.lastDetectionFrame = r.lastUpdateFrame - 1;
  // The returning id 5 gets a fresh state: a full history of 60 entries with no detections in it,
  // the latch reset to the current walk test, and the tag NotSet.
  d.Update({r, Track(6, 3.0f)});
  s = logic.FindState(5);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->history.Count(), 60u);
  EXPECT_EQ(s->history.CountLast(60), 0u);
  EXPECT_EQ(s->walkLatch, 0);
  EXPECT_EQ(s->tag, TrackTag::NotSet);
}

// A state is also dropped when its id appears neither in the rows nor in the dead list. IDVec and
// the presence track then follow the remaining track 2.
TEST(PresenceLogic, a_state_missing_from_rows_and_dead_ids_is_dropped) {
  PresenceAppLogic logic;
  WideFilter(logic, 1, 1, TrackTag::Active);
  logic.Init(8);
  Driver d{logic};
  d.Update({Track(1, 2.0f), Track(2, 3.0f)});
  d.Update({Track(2, 3.0f)});  // track 1 vanished without being reported dead
  EXPECT_EQ(logic.FindState(1), nullptr);
  ASSERT_EQ(logic.GetStates().size(), 1u);
  EXPECT_EQ(logic.presenceTrackId, 2u);
  EXPECT_EQ(logic.IDVec, std::vector<uint32_t>{2});
}

TEST(PresenceLogic, priorities_use_the_previous_tag_and_the_status_weights) {
  PresenceAppLogic logic;
  WideFilter(logic, 1, 1, TrackTag::Active);
  for (std::size_t i = 0; i < 15; ++i) logic.tracker.TrackSortWeightUnAssoc[i] = 100.0f + i;
  for (std::size_t i = 0; i < 17; ++i) logic.tracker.TrackSortWeightTent[i] = 200.0f + i;
  for (std::size_t i = 0; i < 22; ++i) logic.tracker.TrackSortWeightEstab[i] = 300.0f + i;
  logic.Init(8);
  Driver d{logic};
  const auto rows = [] {
    return std::vector<PresenceTrackRecord>{Track(3, 2.0f, 0, 0.0f, 0), Track(1, 2.0f, 0, 0.0f, 1),
                                            Track(2, 2.0f, 0, 0.0f, 2)};
  };
  d.Update(rows());
  // IDVec lists ids in ascending order whatever their row order, and PriorityVec follows IDVec.
  EXPECT_EQ(logic.IDVec, (std::vector<uint32_t>{1, 2, 3}));
  // New tracks count as NotSet (index 10); established adds entry 17.
  EXPECT_EQ(logic.PriorityVec, (std::vector<float>{210.0f, 310.0f + 317.0f, 110.0f}));
  d.Update(rows());
  // The second update uses the tag from the previous update, now Active, which selects entry 12 of
  // each weight table.
  EXPECT_EQ(logic.PriorityVec, (std::vector<float>{212.0f, 312.0f + 317.0f, 112.0f}));
}

// Filters 5 and 7 both follow filter 2, and Init links 2 to 7, its last follower; 9 follows 7.
// Filter 4 names 2 as its predecessor but is disabled, so it is not linked. Init numbers all ten
// filters 1..10 by position.
TEST(PresenceLogic, init_links_the_last_follower_and_refuses_negative_list_limits) {
  PresenceAppLogic logic;
  WideFilter(logic, 2, 1, TrackTag::Active);
  WideFilter(logic, 5, 1, TrackTag::Active, 2);
  WideFilter(logic, 7, 1, TrackTag::Active, 2);
  WideFilter(logic, 9, 1, TrackTag::Active, 7);
  logic.genAppFilters[3].PrevFilterNum = 2;  // disabled: not a follower
  logic.Init(4);
  EXPECT_EQ(logic.roots, std::vector<int32_t>{2});
  EXPECT_EQ(logic.genAppFilters[1].next, 7);
  EXPECT_EQ(logic.genAppFilters[6].next, 9);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(logic.genAppFilters[i].number, static_cast<int32_t>(i + 1));

  PresenceAppLogic refused;
  refused.trackListOutput.MaxNumTracksInList = {2, -1};
  try {
    refused.Init(4);
    FAIL();
  } catch (const Quillon::Corvane::FlowConfigurationError& e) {
    // A negative list limit makes Init throw FlowConfigurationError with the offending setting
    // named in the message.
    EXPECT_NE(std::string(e.what()).find("TrackListOutput.MaxNumTracksInList"), std::string::npos);
  }
}

// After two updates timeStep reads 0.25. Release sets firstFrame again, and the next update leaves
// timeStep at 0, as on a first frame.
TEST(PresenceLogic, release_drops_the_working_storage_and_restarts_the_time_step) {
  PresenceAppLogic logic;
  logic.Init(4);
  Driver d{logic};
  d.Update({Track(1, 2.0f)}, {}, 0.5);
  d.Update({Track(1, 2.0f)}, {}, 0.25);
  EXPECT_FLOAT_EQ(logic.timeStep, 0.25f);
  logic.Release();
  EXPECT_TRUE(logic.firstFrame);
  d.Update({Track(1, 2.0f)}, {}, 0.25);
  EXPECT_EQ(logic.timeStep, 0.0f);
}
