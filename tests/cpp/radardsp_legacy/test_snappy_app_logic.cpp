// The snappy presence logic: M-of-N detectors on their rings, the combined state, hold counters,
// the crude tracker's confirm/delete windows and association gate, smoothing and percentages.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Nodes/RadarDSP_Legacy/SnappyAppLogic.hpp"
#include "TrackerTestSupport.hpp"

namespace {

using TrackerTest::ClusterSource;

constexpr float kSnr = 10.0f;  // 10 dB over the 0 dB table below

// Sets the absent-to-present entry [0][1] and the present-to-absent entry [1][0]; used for M and N
// alike, so M Table(2,1) with N Table(3,1) turns present on two hits in three frames.
SnappyTable Table(uint32_t a01, uint32_t a10) {
  SnappyTable t;
  t[0][1] = a01;
  t[1][0] = a10;
  return t;
}

// Enabled, thresholds of 0 dB everywhere, the window 0..100 m.
struct Logic {
  SnappyAppLogic logic;
  // Pool of 256 clusters; the lists borrow from it and every Step gives them back.
  ClusterSource source{256};
  std::vector<ClusterList> lists = std::vector<ClusterList>(2);
  std::vector<float> window{0.0f, 100.0f};
  uint32_t frame = 0;
  double time = 0.0;

  explicit Logic(int32_t mode) {
    logic.enabled = true;
    logic.stateMode = mode;
    logic.SetFastThresholds({0.0f, 100.0f}, {0.0f, 0.0f});
    logic.SetSlowThresholds({0.0f, 100.0f}, {0.0f, 0.0f});
    logic.SetCrudeThresholds({0.0f, 100.0f}, {0.0f, 0.0f});
  }
  // Returns clusters still in the lists so the pool has them all back when the fixture ends.
  ~Logic() {
    for (ClusterList& l : lists) source.pool.GiveAll(l);
  }
  Cluster* Add(int32_t map, float range, float speed = 0.5f, float power = kSnr) {
    return source.Add(lists, map, range, speed, 0.01f, 0.01f, power, 1.0f);
  }
  // One call for `index` on what the lists hold; the lists are emptied afterwards.
  void Step(uint32_t index) {
    // Each call is one frame 0.05 s after the last; emptying the lists afterwards makes every
    // frame start with no clusters.
    ++frame;
    time += 0.05;
    logic.Process(frame, time, index, lists, window);
    for (ClusterList& l : lists) source.pool.GiveAll(l);
  }
  // A fast frame with clusters at these ranges (speed 0.5 m/s).
  void Fast(std::vector<float> ranges, float speed = 0.5f) {
    for (float r : ranges) Add(1, r, speed);
    Step(1);
  }
  // nullptr means no track with that id exists, for example after deletion.
  const CrudeTrack* Track(uint32_t id) const {
    for (const CrudeTrack& t : *logic.crudeTracks)
      if (t.id == id) return &t;
    return nullptr;
  }
};

// A disabled logic returns before touching counters, time or its initialised flag, so the preset
// frame counter 77 survives.
TEST(SnappyAppLogic, disabled_logic_leaves_outputs_and_time_alone) {
  Logic l(0);
  l.logic.enabled = false;
  l.logic.rdOutput.SetFrameCounter(77);
  l.Fast({2.0f});
  EXPECT_EQ(l.logic.rdOutput.GetFrameCounter(), 77u);
  EXPECT_EQ(l.logic.crudeOutput.GetFrameCounter(), 0u);
  EXPECT_EQ(l.logic.rdOutput.GetPresent(), 0u);
  EXPECT_EQ(l.logic.now, 0.0);
  EXPECT_EQ(l.logic.initialised, 0);
}

// With M and N both 0, zero hits out of zero frames meet either transition, so the state toggles
// on every call even with no clusters.
TEST(SnappyAppLogic, zero_tables_flip_the_state_every_call) {
  for (const int32_t mode : {2, 3}) {
    Logic l(mode);
    std::vector<uint32_t> present;
    for (int i = 0; i < 4; ++i) {
      l.Fast({});
      present.push_back(l.logic.rdOutput.GetPresent());
    }
    EXPECT_EQ(present, (std::vector<uint32_t>{1, 0, 1, 0})) << "mode " << mode;
  }
}

// M is 1 but N exceeds the ring, and counting over more entries than the ring holds gives 0, so
// the state stays absent though every frame qualifies.
TEST(SnappyAppLogic, an_n_beyond_the_ring_never_counts) {
  struct Case {
    int32_t mode;
    uint32_t index;
    uint32_t n;
  };
  for (const Case c : {Case{2, 1, 481}, Case{1, 0, 13}}) {
    Logic l(c.mode);
    l.logic.mFast = l.logic.mSlow = Table(1, 1);
    l.logic.nFast = l.logic.nSlow = Table(c.n, 1);
    for (int i = 0; i < 600; ++i) {
      l.Add(static_cast<int32_t>(c.index), 2.0f);
      l.Step(c.index);
      ASSERT_EQ(l.logic.records[c.index].state, 0) << "N " << c.n << " frame " << i;
    }
    EXPECT_TRUE(l.logic.records[c.index].valid);
  }
}

// Hit, miss, hit: only the third frame has two hits among the last three.
TEST(SnappyAppLogic, ring_order_m_two_of_three) {
  Logic l(2);
  l.logic.mFast = Table(2, 1);
  l.logic.nFast = Table(3, 1);
  std::vector<uint8_t> states;
  for (const bool seen : {true, false, true}) {
    l.Fast(seen ? std::vector<float>{2.0f} : std::vector<float>{});
    states.push_back(l.logic.records[1].state);
  }
  EXPECT_EQ(states, (std::vector<uint8_t>{0, 0, 1}));
  EXPECT_EQ(l.logic.rdOutput.GetPresent(), 1u);
  EXPECT_EQ(l.logic.rdOutput.GetConfidence(), 5u);
  // The range reported is the latest qualified detection, 2 m; the frame counter follows Step's
  // count.
  EXPECT_FLOAT_EQ(l.logic.rdOutput.GetRange(), 2.0f);
  EXPECT_EQ(l.logic.rdOutput.GetFrameCounter(), 3u);
}

// Four entries, all 0 at start; CountLast(n, v) counts entries equal to v among the n newest, and
// gives 0 for n of 0 or beyond the size.
TEST(SnappyAppLogic, history_ring_counts_the_last_n_entries) {
  HistoryRing<4> ring;
  EXPECT_EQ(ring.Size(), 4u);
  EXPECT_EQ(ring.CountLast(4, 0), 4u);
  // After five pushes the ring holds the last four, 1, 0, 1, 1 with the newest last: one 1 in the
  // newest one, two in the newest three, three in all four.
  for (const uint8_t v : {1, 1, 0, 1, 1}) ring.Push(v);
  EXPECT_EQ(ring.CountLast(1, 1), 1u);
  EXPECT_EQ(ring.CountLast(3, 1), 2u);
  EXPECT_EQ(ring.CountLast(4, 1), 3u);
  EXPECT_EQ(ring.CountLast(5, 1), 0u);
  EXPECT_EQ(ring.CountLast(0, 1), 0u);
}

// hold[i].done stays true until index i first sees a detection, then false for good, even after 20
// empty frames bring the state back to 0; index 0 never detects, so it stays true.
TEST(SnappyAppLogic, hold_is_done_until_the_first_detection_and_never_after) {
  Logic l(0);
  l.logic.mFast = l.logic.mSlow = Table(1, 1);
  l.logic.nFast = l.logic.nSlow = Table(1, 1);
  for (int i = 0; i < 3; ++i) {
    l.Step(0);
    l.Fast({});
    EXPECT_TRUE(l.logic.hold[0].done);
    EXPECT_TRUE(l.logic.hold[1].done);
  }
  l.Fast({3.0f});
  EXPECT_FALSE(l.logic.hold[1].done);
  EXPECT_TRUE(l.logic.hold[0].done);
  for (int i = 0; i < 20; ++i) l.Fast({});
  EXPECT_FALSE(l.logic.hold[1].done);
  EXPECT_EQ(l.logic.records[1].state, 0);
}

TEST(SnappyAppLogic, combined_state_goes_through_the_two_tables) {
  Logic l(0);
  // Slow detector always present after one hit; fast detector follows each frame.
  l.logic.mSlow = Table(1, 100);
  l.logic.nSlow = Table(1, 12);
  l.logic.mFast = Table(1, 1);
  l.logic.nFast = Table(1, 1);
  // Absent -> present only when both are present; present stays while either is.
  l.logic.combineAbsent[1][1] = 1;
  l.logic.combinePresent[0][1] = 1;
  l.logic.combinePresent[1][0] = 1;
  l.logic.combinePresent[1][1] = 1;
  l.Add(0, 4.0f);
  l.Step(0);
  EXPECT_EQ(l.logic.combinedState, 0);
  // The fast cluster at 2.5 m, approaching at -0.5 m/s, makes both detectors present, so
  // combineAbsent[1][1] turns the combined state on.
  l.Fast({2.5f}, -0.5f);
  EXPECT_EQ(l.logic.combinedState, 1);
  // The fast record is the current one; approaching gives movement 1.
  EXPECT_FLOAT_EQ(l.logic.rdOutput.GetRange(), 2.5f);
  EXPECT_EQ(l.logic.rdOutput.GetDirection(), 1);
  l.Fast({});
  EXPECT_EQ(l.logic.combinedState, 1);  // slow still present
  // A table entry counts by its low byte only.
  l.logic.combinePresent[1][0] = 0x100;
  l.Fast({});
  // Index order is [slow][fast]; 0x100 has low byte 0, so slow present with fast absent now turns
  // the combined state off.
  EXPECT_EQ(l.logic.combinedState, 0);
  EXPECT_EQ(l.logic.rdOutput.GetPresent(), 0u);
  EXPECT_EQ(l.logic.rdOutput.GetConfidence(), 0u);
}

// No detection means no current record, so range and direction stay 0 even with smoothing on.
TEST(SnappyAppLogic, present_without_any_detection_outputs_range_and_movement_zero) {
  Logic l(2);  // zero tables: present on the first call with nothing seen
  l.logic.smoothRange = true;
  l.Fast({});
  EXPECT_EQ(l.logic.rdOutput.GetPresent(), 1u);
  EXPECT_EQ(l.logic.current, nullptr);
  EXPECT_EQ(l.logic.rdOutput.GetRange(), 0.0f);
  EXPECT_EQ(l.logic.rdOutput.GetDirection(), 0);
}

TEST(SnappyAppLogic, qualification_by_window_speed_and_snr) {
  struct Case {
    float range, speed, power;
    bool qualifies;
  };
  // Cases: inside the window, beyond 100 m, slower than 0.25 m/s, approaching at 0.3 m/s (the
  // magnitude counts), and power 1.5 under the 3 dB threshold.
  for (const Case c : {Case{2.0f, 0.5f, 10.0f, true}, Case{120.0f, 0.5f, 10.0f, false}, Case{2.0f, 0.1f, 10.0f, false},
                       Case{2.0f, -0.3f, 10.0f, true}, Case{2.0f, 0.5f, 1.5f, false}}) {
    Logic l(2);
    l.logic.mFast = Table(1, 1);
    l.logic.nFast = Table(1, 1);
    l.logic.radialSpeedLimit = {0.0f, 0.25f};
    l.logic.SetFastThresholds({0.0f, 100.0f}, {3.0f, 3.0f});
    l.Add(1, c.range, c.speed, c.power);
    l.Step(1);
    EXPECT_EQ(l.logic.records[1].valid, c.qualifies) << c.range << " " << c.speed << " " << c.power;
  }
}

// Confirming needs two hits in three frames and deleting three misses in five; the gates are 0.5 m
// in range and 1.0 m/s in speed.
TEST(SnappyAppLogic, crude_track_confirms_and_deletes_by_its_windows) {
  Logic l(3);
  l.logic.mCrude = Table(2, 3);
  l.logic.nCrude = Table(3, 5);
  l.logic.crudeAssociationThresholds = {0.5f, 1.0f};
  l.Fast({2.0f}, 0.0f);
  ASSERT_EQ(l.logic.crudeTracks->size(), 1u);
  const uint32_t id = l.logic.crudeTracks->front().id;
  EXPECT_EQ(l.Track(id)->state, SnappyAppLogic::CrudeTentative);
  EXPECT_EQ(l.logic.crudeOutput.GetPresent(), 0u);
  l.Fast({2.0f}, 0.0f);
  ASSERT_NE(l.Track(id), nullptr);
  EXPECT_EQ(l.Track(id)->state, SnappyAppLogic::CrudeConfirmed);
  EXPECT_EQ(l.logic.crudeOutput.GetPresent(), 1u);
  EXPECT_EQ(l.logic.crudeOutput.GetConfidence(), 7u);
  EXPECT_EQ(l.logic.ChosenCrudeTrackId(), id);
  EXPECT_FLOAT_EQ(l.logic.GetCrudePresencePercent(), 100.0f);

  // Two misses, then hits until the third miss can no longer come within the five frames: the
  // miss window restarts.
  l.Fast({});
  l.Fast({});
  EXPECT_EQ(l.Track(id)->count, 2u);
  // The presence percent is (1 - misses / N) × 100: 2 misses of 5 give 60.
  EXPECT_FLOAT_EQ(l.logic.GetCrudePresencePercent(), (1.0f - 2.0f / 5.0f) * 100.0f);
  l.Fast({2.0f}, 0.0f);
  l.Fast({2.0f}, 0.0f);
  // count holds the misses and window the frames of the current miss window: two misses and two
  // hits make four frames.
  EXPECT_EQ(l.Track(id)->window, 4u);
  l.Fast({2.0f}, 0.0f);
  ASSERT_NE(l.Track(id), nullptr);
  EXPECT_EQ(l.Track(id)->count, 0u);
  EXPECT_EQ(l.Track(id)->window, 0u);
  // Three misses in a fresh window delete it.
  l.Fast({});
  l.Fast({});
  ASSERT_NE(l.Track(id), nullptr);
  l.Fast({});
  EXPECT_EQ(l.Track(id), nullptr);
  EXPECT_EQ(l.logic.crudeOutput.GetPresent(), 0u);
  EXPECT_EQ(l.logic.ChosenCrudeTrackId(), 0u);
}

// After a hit and two misses only one frame of three remains, so two hits are out of reach and the
// track is deleted.
TEST(SnappyAppLogic, tentative_track_that_cannot_reach_m_is_deleted) {
  Logic l(3);
  l.logic.mCrude = Table(2, 3);
  l.logic.nCrude = Table(3, 5);
  l.logic.crudeAssociationThresholds = {0.5f, 1.0f};
  l.Fast({2.0f}, 0.0f);
  l.Fast({});
  EXPECT_EQ(l.logic.crudeTracks->size(), 1u);
  l.Fast({});
  EXPECT_TRUE(l.logic.crudeTracks->empty());
}

// Speeds 0.5 and 2.0 m/s differ far beyond the 0.1 m/s speed gate, so each keeps its own track;
// reversing their order in the second frame checks association by gate, not by position.
TEST(SnappyAppLogic, equal_ranges_choose_the_lower_id) {
  Logic l(3);
  l.logic.mCrude = Table(1, 3);
  l.logic.nCrude = Table(1, 5);
  l.logic.crudeAssociationThresholds = {0.2f, 0.1f};
  l.logic.maxCrudeTracksPerDetection = 1;
  // Two targets far apart in speed at one range.
  l.Add(1, 3.0f, 0.5f);
  l.Add(1, 3.0f, 2.0f);
  l.Step(1);
  l.Add(1, 3.0f, 2.0f);
  l.Add(1, 3.0f, 0.5f);
  l.Step(1);
  ASSERT_EQ(l.logic.crudeTracks->size(), 2u);
  const uint32_t lower = l.logic.crudeTracks->front().id;
  EXPECT_LT(lower, l.logic.crudeTracks->back().id);
  EXPECT_EQ(l.logic.ChosenCrudeTrackId(), lower);
}

// Both tracks lie within the 1 m gates of the 2.1 m cluster; the first takes it, the second only
// when maxCrudeTracksPerDetection allows two holders.
TEST(SnappyAppLogic, a_taken_cluster_starts_no_track_and_holder_limit_applies) {
  for (const int32_t perDetection : {1, 2}) {
    Logic l(3);
    l.logic.mCrude = Table(5, 3);
    l.logic.nCrude = Table(9, 5);
    l.logic.crudeAssociationThresholds = {1.0f, 1.0f};
    l.logic.maxCrudeTracksPerDetection = perDetection;
    // Two tracks at nearly one place.
    l.Add(1, 2.0f, 0.0f);
    l.Add(1, 2.2f, 0.0f);
    l.Step(1);
    ASSERT_EQ(l.logic.crudeTracks->size(), 2u);
    // One cluster both could take.
    l.Fast({2.1f}, 0.0f);
    const CrudeTrack& first = l.logic.crudeTracks->front();
    const CrudeTrack& second = l.logic.crudeTracks->back();
    EXPECT_EQ(first.count, 2u);
    EXPECT_EQ(second.count, perDetection == 2 ? 2u : 1u) << perDetection;
    // Taken: no third track, and the holder counts are back to 0.
    EXPECT_EQ(l.logic.crudeTracks->size(), 2u);
  }
}

// Five far-apart clusters would each start a track, but storage is sized to maxCrudeTracks, so
// three are kept and capacity is exactly 3.
TEST(SnappyAppLogic, crude_tracks_stay_within_their_storage) {
  Logic l(3);
  l.logic.maxCrudeTracks = 3;
  l.logic.mCrude = Table(5, 3);
  l.logic.nCrude = Table(9, 5);
  l.logic.crudeAssociationThresholds = {0.01f, 0.01f};
  l.Fast({1.0f, 2.0f, 3.0f, 4.0f, 5.0f});
  EXPECT_EQ(l.logic.crudeTracks->size(), 3u);
  EXPECT_EQ(l.logic.crudeTracks->capacity(), 3u);
}

// A capacity of -1 makes the track storage refuse on the first frame with this length_error text.
TEST(SnappyAppLogic, a_negative_track_capacity_is_refused_with_the_allocator_text) {
  Logic l(3);
  l.logic.maxCrudeTracks = -1;
  try {
    l.Fast({});
    FAIL();
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "get_next_capacity, allocator's max size reached");
  }
}

// Three mismatched sizes surface as out_of_range: index 2 with two records, a one-value window
// once a cluster is checked, and one gate value once a track exists to gate against.
TEST(SnappyAppLogic, size_faults_are_out_of_range) {
  {
    Logic l(2);
    try {
      l.Step(2);
      FAIL();
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "invalid vector<bool> subscript");
    }
  }
  {
    Logic l(2);
    l.window = {0.0f};
    l.Add(1, 2.0f);
    EXPECT_THROW(l.Step(1), std::out_of_range);
  }
  {
    Logic l(3);
    l.logic.crudeAssociationThresholds = {0.5f};
    // The first frame only creates a track, which needs no gate, so the throw comes on the second.
    l.Fast({2.0f});
    l.Add(1, 2.0f);
    EXPECT_THROW(l.Step(1), std::out_of_range);
  }
}

// With coefficient 0.8 and steady count 3, the first smoothed step uses alpha 0.8^3 = 0.512 and
// the second 0.8^1.5 ≈ 0.716; an absent frame restarts from the raw range.
TEST(SnappyAppLogic, smoothing_starts_raw_then_settles_and_restarts_when_absent) {
  Logic l(2);
  l.logic.mFast = Table(1, 1);
  l.logic.nFast = Table(1, 1);
  l.logic.smoothRange = true;
  l.logic.rangeSmoothingCoeff = 0.8f;
  l.logic.rangeSmoothingSteadyStateCtr = 3;
  l.logic.InitRangeSmoother();
  l.Fast({2.0f});
  EXPECT_FLOAT_EQ(l.logic.rdOutput.GetRange(), 2.0f);
  l.Fast({3.0f});
  const float a1 = std::pow(0.8f, 3.0f);
  // (1 - 0.512) × 3 + 0.512 × 2 = 2.488 m.
  const float v1 = (1.0f - a1) * 3.0f + a1 * 2.0f;
  EXPECT_FLOAT_EQ(l.logic.rdOutput.GetRange(), v1);
  l.Fast({4.0f});
  const float a2 = std::pow(0.8f, 1.5f);
  EXPECT_FLOAT_EQ(l.logic.rdOutput.GetRange(), (1.0f - a2) * 4.0f + a2 * v1);
  l.Fast({});
  EXPECT_EQ(l.logic.rdOutput.GetPresent(), 0u);
  // After the absent frame the smoother starts over: raw 5 m, then alpha back to 0.512.
  l.Fast({5.0f});
  EXPECT_FLOAT_EQ(l.logic.rdOutput.GetRange(), 5.0f);
  l.Fast({6.0f});
  EXPECT_FLOAT_EQ(l.logic.rdOutput.GetRange(), (1.0f - a1) * 6.0f + a1 * 5.0f);
}

TEST(SnappyAppLogic, presence_percentages) {
  Logic l(0);
  l.logic.mSlow = Table(1, 3);
  l.logic.nSlow = Table(1, 4);
  l.logic.mFast = Table(1, 8);
  l.logic.nFast = Table(1, 10);
  l.logic.combineAbsent[1][1] = 1;
  l.logic.combinePresent[1][1] = 1;
  l.logic.combinePresent[0][1] = 1;
  l.logic.combinePresent[1][0] = 1;
  // Before any call the rings hold only zeros, so the percent is 0.
  EXPECT_EQ(l.logic.GetRdPresencePercent(), 0.0f);
  l.Add(0, 4.0f);
  l.Step(0);
  l.Fast({2.0f});
  ASSERT_EQ(l.logic.rdOutput.GetPresent(), 1u);
  // Rings start full of zeros. Fast: 9 zeros in the last 10 -> 10 %; slow: 3 in the last 4 -> 25 %.
  EXPECT_FLOAT_EQ(l.logic.GetRdPresencePercent(), 25.0f);
  for (int i = 0; i < 5; ++i) l.Fast({2.0f});
  // Five more fast hits give 6 of 10, 60 %, while slow stays at 25 %; in mode 0 the expected
  // values match the larger of the two.
  EXPECT_FLOAT_EQ(l.logic.GetRdPresencePercent(), 60.0f);
  // An N of 0 divides zero by zero, as designed.
  l.logic.stateMode = 2;
  l.logic.nFast[1][0] = 0;
  EXPECT_TRUE(std::isnan(l.logic.GetRdPresencePercent()));
}

// Ids come from one counter shared by every SnappyAppLogic in the process: two separate instances
// get consecutive ids after the value read first.
TEST(SnappyAppLogic, crude_track_ids_come_from_one_process_wide_counter) {
  const uint32_t before = NextCrudeTrackId();
  Logic a(3), b(3);
  a.logic.mCrude = b.logic.mCrude = Table(5, 3);
  a.logic.nCrude = b.logic.nCrude = Table(9, 5);
  a.Fast({2.0f});
  b.Fast({2.0f});
  EXPECT_EQ(a.logic.crudeTracks->front().id, before + 1);
  EXPECT_EQ(b.logic.crudeTracks->front().id, before + 2);
}

// The association gate against tests/data/snappy/association_gate.csv, made by the numpy script
// beside it from the gate's formulas.
TEST(SnappyAppLogic, association_gate_matches_the_numpy_reference) {
  // Each CSV row holds track range and speed, cluster range and speed, time step, maximum
  // unambiguous speed, unwrap flag, range gate, speed gate and the expected outcome.
  std::ifstream in(std::string(CORVANE_TEST_DATA_DIR) + "/snappy/association_gate.csv");
  ASSERT_TRUE(in.good());
  std::string line;
  std::getline(in, line);  // header
  int cases = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<double> v;
    for (std::string field; std::getline(fields, field, ',');) v.push_back(std::stod(field));
    ASSERT_EQ(v.size(), 10u) << line;
    const float trackRange = static_cast<float>(v[0]), trackSpeed = static_cast<float>(v[1]);
    const float range = static_cast<float>(v[2]), speed = static_cast<float>(v[3]);
    const double dt = v[4];
    const float maxSpeed = static_cast<float>(v[5]);
    const bool unwrap = v[6] != 0.0;
    const float rangeGate = static_cast<float>(v[7]), speedGate = static_cast<float>(v[8]);
    const bool expected = v[9] != 0.0;

    Logic l(3);
    l.logic.unwrapRadialSpeed = unwrap;
    l.logic.maxUnambiguousSpeed = maxSpeed;
    l.logic.crudeAssociationThresholds = {rangeGate, speedGate};
    l.logic.mCrude = Table(5, 3);
    l.logic.nCrude = Table(9, 5);
    l.Fast({trackRange}, trackSpeed);
    ASSERT_EQ(l.logic.crudeTracks->size(), 1u);
    const uint32_t id = l.logic.crudeTracks->front().id;
    l.Add(1, range, speed);
    ++l.frame;
    // Step adds 0.05 s itself, so the second frame lands exactly dt after the first.
    l.time += dt - 0.05;
    l.Step(1);
    ASSERT_NE(l.Track(id), nullptr);
    // count reaches 2 only when the cluster passes the gate and adds a second hit to the track.
    EXPECT_EQ(l.Track(id)->count == 2u, expected) << line;
    ++cases;
  }
  // At least 20 rows keep a truncated or empty file from passing.
  EXPECT_GE(cases, 20);
}

}  // namespace
