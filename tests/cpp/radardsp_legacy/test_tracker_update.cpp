// The tracker's frame update: pre-filter, crude association, limits, creation, id hack, deletion,
// configuration refusals.
#include <gtest/gtest.h>

#include <algorithm>

#include "Core/CorvaneExceptions.hpp"
#include "TrackerTestSupport.hpp"

using namespace TrackerTest;

namespace {

// Bundles a cluster source, a tracker rig and the two cluster lists that the tracker's Update
// reads. Step advances the shared clock before each update. The constructor only stores the
// per-kind track limits; the rig has to be wired, by Configure or by hand as one test does, before
// AddTrack or Step touches its pools.
struct UpdateFixture {
  ClusterSource src;
  TrackerRig rig;
  // Holds one list per cluster kind, indexed 0 and 1 as the second argument of ClusterSource::Add.
  // With tracking disabled, Update hands every cluster back and leaves both lists empty.
  std::vector<ClusterList> lists{2};
  double time = 0.0;

  // The limits are moved into the tracker before Configure runs. The default {4, 4, 4} sums to 12,
  // which is the track count that the 1000-cluster test ends with.
  explicit UpdateFixture(int32_t poolCapacity = 64, std::vector<int32_t> maxTracks = {4, 4, 4}) : src(poolCapacity) {
    rig.tracker.MaxTracksVec = std::move(maxTracks);
  }
  void Configure() { rig.Configure(src.pool); }
  // Time is advanced before the update, so the first Step runs at 0.1 and every later frame has a
  // strictly later timestamp.
  void Step(double dt = 0.1) {
    time += dt;
    rig.tracker.Update(lists, time, rig.profile);
  }
  // A track put in place as if earlier frames had made it: one active node at `node`.
  TrackRecord* AddTrack(uint32_t status, uint32_t node, float range, float speed) {
    TrackRecord* t = TrackPoolTake(rig.trackPool);
    // Taking the id as ++lastTrackId means the next track the tracker creates gets the following
    // id. With low = n and high = n + 1, a new track is n + 2.
    t->InitNew(++rig.tracker.lastTrackId, &src.pool);
    t->status = status;
    t->numUpdates = 2;
    t->lastUpdateTime = time;
    // Made in the previous frame.
    t->lastDetectionFrame = static_cast<uint32_t>(rig.tracker.frameCounter - 1);
    t->ActivateNode(node);
    // Best and locked node both start on the single active node, so the trellis step has one node
    // to extend.
    t->bestNode = t->lockedNode = node;
    t->nodes[node].state[0] = range;
    t->nodes[node].state[1] = speed;
    t->nodes[node].covariance[0] = 0.05f;
    t->nodes[node].covariance[4] = 0.05f;
    t->nodes[node].lastDetectionFrame = rig.tracker.frameCounter - 1;
    // Both mode arguments come from node % 3: node 4 gives (1, 1, status) and nodes 0 and 3 both
    // give (0, 0, status).
    t->trellisState = TrellisStateCode(node % 3, node % 3, status);
    // Appending puts the track on the list that Update walks and that ActiveIds reports, in list
    // order.
    TrackListAppend(rig.tracker.activeTracks, t);
    return t;
  }
  std::vector<int32_t> ActiveIds() const {
    std::vector<int32_t> ids;
    for (TrackRecord* t : rig.Active()) ids.push_back(t->trackId);
    return ids;
  }
};

}  // namespace

TEST(TrackerUpdate, crude_example_cluster_is_a_candidate) {
  UpdateFixture f;
  f.Configure();
  TrackRecord* t = f.AddTrack(TrackStatus::Tentative, 4, 2.0f, 0.5f);
  t->lastUpdateTime = 1.0;
  // Row 1 holds the kind-1 gates: 0.2 for range and 0.1 for speed.
  f.rig.tracker.Crude_Thresholds[1][0] = 0.2f;
  f.rig.tracker.Crude_Thresholds[1][1] = 0.1f;
  // The range is off by at most 0.055 and the speed by 0.05, so both differences are inside their
  // gates.
  Cluster* c = f.src.Add(f.lists, 1, 2.055f, 0.55f, 0.01f, 0.01f);
  // Crude association runs at 1.1, 0.1 after the track's last update, and fills candidates[1] for
  // kind 1.
  f.rig.tracker.CrudeAssociate(*t, 1, f.lists[1], 1.1);
  ASSERT_EQ(f.rig.tracker.candidates[1].size(), 1u);
  EXPECT_EQ(f.rig.tracker.candidates[1][0], c);
  // Outside the speed threshold: no candidate.
  c->doppler = -0.65f;
  f.rig.tracker.CrudeAssociate(*t, 1, f.lists[1], 1.1);
  EXPECT_TRUE(f.rig.tracker.candidates[1].empty());
  // No Update ran to consume the clusters, so the test gives them back to the pool itself.
  f.src.pool.GiveAll(f.lists[1]);
}

TEST(TrackerUpdate, best_two_candidates_in_ascending_score) {
  UpdateFixture f;
  f.Configure();
  TrackRecord* t = f.AddTrack(TrackStatus::Tentative, 4, 2.0f, 0.5f);
  // dv = 0.05 and dr = 0: the score is 0.0025 / speed variance.
  Cluster* s3 = f.src.Add(f.lists, 1, 2.0f, 0.55f, 1.0f, 0.0025f / 3.0f);
  Cluster* s1 = f.src.Add(f.lists, 1, 2.0f, 0.55f, 1.0f, 0.0025f);
  Cluster* s2 = f.src.Add(f.lists, 1, 2.0f, 0.55f, 1.0f, 0.0025f / 2.0f);
  // Associating at the track's own update time means no time passes, so the track's range stays at
  // 2.0 and dr is 0.
  f.rig.tracker.CrudeAssociate(*t, 1, f.lists[1], t->lastUpdateTime);
  // Only the two best are kept, lowest score first: s1 scores 1 and s2 scores 2.
  const std::vector<Cluster*> expected{s1, s2};
  EXPECT_EQ(f.rig.tracker.candidates[1], expected);
  EXPECT_NEAR(f.rig.tracker.candidateScores[0], 1.0f, 1e-4f);
  EXPECT_NEAR(f.rig.tracker.candidateScores[1], 2.0f, 1e-4f);
  (void)s3;
  f.src.pool.GiveAll(f.lists[1]);
}

TEST(TrackerUpdate, fully_held_cluster_is_never_a_candidate_even_when_shared) {
  UpdateFixture f;
  f.Configure();
  TrackRecord* t = f.AddTrack(TrackStatus::Tentative, 4, 2.0f, 0.5f);
  Cluster* c = f.src.Add(f.lists, 1, 2.0f, 0.5f);
  // A flag of 255 marks the cluster as fully held. Being in the shared set does not make it a
  // candidate again.
  c->flag = 255;
  f.rig.trellis.sharedClusterIds.insert(static_cast<uint32_t>(c->id));
  f.rig.tracker.CrudeAssociate(*t, 1, f.lists[1], t->lastUpdateTime);
  EXPECT_TRUE(f.rig.tracker.candidates[1].empty());
  c->flag = 1;  // held once, shared: offered whatever MaxTracksPerDetection says
  f.rig.tracker.CrudeAssociate(*t, 1, f.lists[1], t->lastUpdateTime);
  EXPECT_EQ(f.rig.tracker.candidates[1].size(), 1u);
  c->flag = 0;
  f.rig.trellis.sharedClusterIds.clear();
  f.src.pool.GiveAll(f.lists[1]);
}

TEST(TrackerUpdate, overflow_track_is_readmitted_when_room_is_left) {
  UpdateFixture f(64, {1, 1, 1});
  f.Configure();
  // Every entry of TrackConfThr is raised to 100 for this test.
  for (auto& w : f.rig.status.TrackConfThr) w = 100.0f;
  TrackRecord* low = f.AddTrack(TrackStatus::Tentative, 0, 2.0f, 0.0f);
  TrackRecord* high = f.AddTrack(TrackStatus::Tentative, 3, 4.0f, 0.0f);
  // The ids are paired with the priorities by position: low gets 5 and high gets 7. Nodes 0 and 3
  // both give mode 0, and its limit is 1.
  f.rig.tracker.IDVec = {static_cast<uint32_t>(low->trackId), static_cast<uint32_t>(high->trackId)};
  f.rig.tracker.PriorityVec = {5.0f, 7.0f};
  f.Step();
  // The active list comes out in descending priority. Both tracks stay, because the total room of
  // 3 still fits them.
  EXPECT_EQ(f.ActiveIds(), (std::vector<int32_t>{high->trackId, low->trackId}));
  EXPECT_TRUE(f.rig.tracker.deadTrackIds.empty());
  // Update consumes IDVec, so priorities last for one frame only.
  EXPECT_TRUE(f.rig.tracker.IDVec.empty());
}

TEST(TrackerUpdate, overflow_track_is_dropped_for_new_tracks_and_listed_dead) {
  // The limits {2, 1, 0} still total 3, but the new track seeded below takes a place. The
  // lower-priority track (5 against 7) loses its place.
  UpdateFixture f(64, {2, 1, 0});
  f.Configure();
  for (auto& w : f.rig.status.TrackConfThr) w = 100.0f;
  TrackRecord* low = f.AddTrack(TrackStatus::Tentative, 0, 2.0f, 0.0f);
  TrackRecord* high = f.AddTrack(TrackStatus::Tentative, 3, 4.0f, 0.0f);
  const int32_t lowId = low->trackId;
  f.rig.tracker.IDVec = {static_cast<uint32_t>(lowId), static_cast<uint32_t>(high->trackId)};
  f.rig.tracker.PriorityVec = {5.0f, 7.0f};
  // This fast-list cluster at range 7.0 is far from both tracks, so it seeds a new track.
  f.src.Add(f.lists, 1, 7.0f, 1.0f);
  f.Step();
  EXPECT_EQ(f.rig.tracker.deadTrackIds, std::vector<int32_t>{lowId});
  const auto ids = f.ActiveIds();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], high->trackId);
  EXPECT_EQ(ids[1], lowId + 2);  // the new track
  // CheckInvariants returns an empty string when the cluster pool, the rig and the lists agree
  // with each other.
  EXPECT_EQ(CheckInvariants(f.src.pool, f.rig, f.lists), "");
}

TEST(TrackerUpdate, readmission_drop_is_not_listed_dead) {
  UpdateFixture f(64, {1, 1, 1});
  f.Configure();
  for (auto& w : f.rig.status.TrackConfThr) w = 100.0f;
  TrackRecord* a = f.AddTrack(TrackStatus::Tentative, 0, 2.0f, 0.0f);
  TrackRecord* b = f.AddTrack(TrackStatus::Tentative, 3, 4.0f, 0.0f);
  TrackRecord* c = f.AddTrack(TrackStatus::Tentative, 6, 6.0f, 0.0f);
  const int32_t lowest = c->trackId;
  // Step empties IDVec, so the same id-priority pairing is set again before every frame.
  auto priorities = [&] {
    f.rig.tracker.IDVec = {static_cast<uint32_t>(a->trackId), static_cast<uint32_t>(b->trackId),
                           static_cast<uint32_t>(lowest)};
    f.rig.tracker.PriorityVec = {7.0f, 6.0f, 5.0f};
  };
  priorities();
  f.Step();
  ASSERT_EQ(f.ActiveIds().size(), 3u);
  // The capacity shrinks: one overflow track finds no room.
  f.rig.tracker.MaxTracksVec = {1, 1, 0};
  // The track capacity is a sum kept by the tracker. Without this call it would stay at 3 after
  // the limits shrink to a total of 2.
  f.rig.tracker.SumTrackCapacity();
  priorities();
  f.Step();
  EXPECT_EQ(f.ActiveIds(), (std::vector<int32_t>{a->trackId, b->trackId}));
  EXPECT_TRUE(f.rig.tracker.deadTrackIds.empty());
  // The dropped track c, with the lowest priority of 5, is released straight to the tail of the
  // track pool's free list and never reported dead.
  EXPECT_EQ(f.rig.trackPool.freeList.tail->trackId, lowest);
}

TEST(TrackerUpdate, short_priority_list_adds_only_where_both_have_entries) {
  UpdateFixture f;
  f.Configure();
  for (auto& w : f.rig.status.TrackConfThr) w = 100.0f;
  TrackRecord* a = f.AddTrack(TrackStatus::Tentative, 0, 2.0f, 0.0f);
  TrackRecord* b = f.AddTrack(TrackStatus::Tentative, 3, 4.0f, 0.0f);
  f.rig.tracker.IDVec = {static_cast<uint32_t>(a->trackId), static_cast<uint32_t>(b->trackId)};
  f.rig.tracker.PriorityVec = {};
  // Two ids but a single priority: only the first id, b, is paired. So b scores 3, a keeps 0, and
  // the Step must not read past the shorter vector.
  f.rig.tracker.IDVec = {static_cast<uint32_t>(b->trackId), static_cast<uint32_t>(a->trackId)};
  f.rig.tracker.PriorityVec = {3.0f};
  EXPECT_NO_THROW(f.Step());
  EXPECT_FLOAT_EQ(b->sortScore, 3.0f);
  EXPECT_FLOAT_EQ(a->sortScore, 0.0f);
  EXPECT_EQ(f.ActiveIds(), (std::vector<int32_t>{b->trackId, a->trackId}));
}

TEST(TrackerUpdate, id_hack_replaces_the_id_three_frames_after_walk_turns_still) {
  UpdateFixture f;
  f.Configure();
  f.rig.tracker.HackEnabled = 1;
  f.rig.tracker.HackTimeout = 3;
  // Entry 4 with M = N = 1 makes the pending WF to SS change take effect on the first frame.
  f.rig.modeChange.ModeChange_M_N[4][0] = 1;  // WF -> SS at once
  f.rig.modeChange.ModeChange_M_N[4][1] = 1;
  TrackRecord* t = f.AddTrack(TrackStatus::Established, 2, 3.0f, 0.0f);  // WF, missed
  t->trellisState = 13;                                                  // a pending WF -> SS change
  t->modeChangeM = 1;
  t->modeChangeN = 1;
  const int32_t oldId = t->trackId;
  std::vector<int32_t> idsPerFrame;
  for (int frame = 0; frame < 5; ++frame) {
    // Each frame adds a slow-list cluster at the track's range and zero speed, so the track keeps
    // being detected.
    f.src.Add(f.lists, 0, 3.0f, 0.0f);
    f.Step();
    ASSERT_EQ(f.ActiveIds().size(), 1u) << frame;
    idsPerFrame.push_back(t->trackId);
    if (frame == 0) {
      // In frame 0 the locked node already has node % 3 == 0, and the hack counter starts at 0.
      EXPECT_EQ(t->lockedNode % 3, 0u);
      EXPECT_EQ(t->idHackCounter, 0);
    }
    if (frame == 3)
      EXPECT_EQ(f.rig.tracker.deadTrackIds, std::vector<int32_t>{oldId});
    else
      EXPECT_TRUE(f.rig.tracker.deadTrackIds.empty()) << frame;
  }
  // The counter reaches HackTimeout = 3 in frame 3. There the track takes the next id, oldId + 1,
  // and the old id is listed dead for that frame only.
  EXPECT_EQ(idsPerFrame, (std::vector<int32_t>{oldId, oldId, oldId, oldId + 1, oldId + 1}));
}

TEST(TrackerUpdate, deleted_track_is_listed_in_its_frame) {
  UpdateFixture f;
  f.Configure();
  // With every transition probability at 0, no edge survives, so the track is deleted in its first
  // frame.
  for (auto& table : f.rig.trellis.TrProb) FillTable(table, 0.0f);
  TrackRecord* t = f.AddTrack(TrackStatus::Tentative, 4, 2.0f, 0.5f);
  const int32_t id = t->trackId;
  const int32_t freeTracks = f.rig.trackPool.freeList.count;
  f.Step();
  EXPECT_EQ(f.rig.tracker.deadTrackIds, std::vector<int32_t>{id});
  EXPECT_TRUE(f.ActiveIds().empty());
  // The deleted track's record goes back to the pool, which raises the free count by one.
  EXPECT_EQ(f.rig.trackPool.freeList.count, freeTracks + 1);
  f.Step();
  // deadTrackIds holds only the current frame's deletions, so it is empty again one frame later.
  EXPECT_TRUE(f.rig.tracker.deadTrackIds.empty());
}

TEST(TrackerUpdate, disabled_tracking_returns_every_cluster_and_keeps_dead_ids) {
  UpdateFixture f;
  f.Configure();
  f.rig.tracker.EnableTracking = 0;
  f.rig.tracker.deadTrackIds = {42};
  for (int i = 0; i < 5; ++i) f.src.Add(f.lists, i % 2, 2.0f + static_cast<float>(i), 0.5f);
  // With EnableTracking at 0, Update gives every cluster back to the pool, leaves deadTrackIds as
  // it was and does not advance frameCounter.
  f.Step();
  EXPECT_EQ(f.src.FreeCount(), f.src.pool.capacity);
  EXPECT_EQ(f.rig.tracker.deadTrackIds, std::vector<int32_t>{42});
  EXPECT_EQ(f.rig.tracker.frameCounter, 0);
  EXPECT_TRUE(f.ActiveIds().empty());
  EXPECT_EQ(f.lists[0].count + f.lists[1].count, 0);
}

TEST(TrackerUpdate, cluster_below_speed_window_reaches_neither_track_nor_seed) {
  UpdateFixture f;
  f.Configure();
  // Kind-1 clusters need an absolute radial speed of at least 0.5. The cluster at 0.3 is removed
  // before both association and seeding.
  f.rig.tracker.MinMaxAbsRadSpeed[1][0] = 0.5f;
  TrackRecord* t = f.AddTrack(TrackStatus::Tentative, 4, 2.0f, 0.3f);
  f.src.Add(f.lists, 1, 2.0f, 0.3f);
  f.Step();
  EXPECT_EQ(t->TotalClusterCount(), 0u);
  // The track survives the frame without clusters, and no new track is seeded.
  EXPECT_EQ(f.ActiveIds(), std::vector<int32_t>{t->trackId});
  EXPECT_EQ(f.src.FreeCount(), f.src.pool.capacity);
}

TEST(TrackerUpdate, equal_seed_scores_keep_list_order) {
  UpdateFixture f;
  f.Configure();
  // The three clusters get equal seed scores, so tracks are created in list order: list 0 first,
  // then list 1 in insertion order, with ids 1 to 3.
  Cluster* slow = f.src.Add(f.lists, 0, 5.0f, 0.0f);
  Cluster* fastA = f.src.Add(f.lists, 1, 3.0f, 1.0f);
  Cluster* fastB = f.src.Add(f.lists, 1, 8.0f, -1.0f);
  f.Step();
  const auto active = f.rig.Active();
  ASSERT_EQ(active.size(), 3u);
  EXPECT_EQ(active[0]->GetCluster(0, 0), slow);
  EXPECT_EQ(active[1]->GetCluster(1, 0), fastA);
  EXPECT_EQ(active[2]->GetCluster(1, 0), fastB);
  EXPECT_EQ(active[0]->trackId, 1);
  EXPECT_EQ(active[2]->trackId, 3);
  // A freshly seeded track starts as Unassociated.
  EXPECT_EQ(active[1]->status, TrackStatus::Unassociated);
  EXPECT_EQ(active[1]->trellisState, 10u);  // 1 m/s is beyond the SF start window: WF
  EXPECT_EQ(active[0]->trellisState, 0u);
}

TEST(TrackerUpdate, higher_seed_score_makes_the_first_track) {
  UpdateFixture f;
  f.Configure();
  f.rig.tracker.TrackSortWeightUnAssoc[3] = 1.0f;  // the range term
  // TrackSortMaxRange is a global, so it is reset after the Step.
  TrackSortMaxRange = 10.0f;
  f.src.Add(f.lists, 1, 3.0f, 1.0f);
  Cluster* far = f.src.Add(f.lists, 1, 8.0f, 1.0f);
  f.Step();
  // The reset comes before any ASSERT, so an early return from a failed assertion cannot leave the
  // global at 10 for other tests.
  TrackSortMaxRange = 1.0f;
  const auto active = f.rig.Active();
  ASSERT_EQ(active.size(), 2u);
  // The far cluster scores higher on the range term. It becomes the first track and gets id 1,
  // although it was added second.
  EXPECT_EQ(active[0]->GetCluster(1, 0), far);
  EXPECT_EQ(active[0]->trackId, 1);
  EXPECT_FLOAT_EQ(active[0]->sortScore, 1.8f);
}

TEST(TrackerUpdate, frame_with_more_clusters_than_the_maps_configure_fits) {
  UpdateFixture f(1000, {4, 4, 4});
  // The rig is wired by hand so that Configure can be given cluster maxima of 8 while the pool
  // holds 1000.
  f.rig.tracker.SumTrackCapacity();
  // The track pool is created with the capacity summed just before, 4 + 4 + 4 = 12 records.
  f.rig.trackBlock = TrackPoolCreate(f.rig.trackPool, f.rig.tracker.trackCapacity);
  f.rig.trellis.SetKalman(&f.rig.kalman);
  f.rig.trellis.SetStatusLogic(&f.rig.status);
  f.rig.trellis.SetModeChangeLogic(&f.rig.modeChange);
  f.rig.trellis.SetWalkTest(&f.rig.walk);
  f.rig.trellis.SetWalkTestInit(&f.rig.walkInit);
  f.rig.tracker.SetPools(&f.src.pool, &f.rig.trackPool);
  f.rig.tracker.SetTrellis(&f.rig.trellis);
  f.rig.tracker.Configure(2, 0.0f, 8);  // the maps' maxima: 8 clusters
  f.rig.profile.Resize();
  // The score buffer is already sized for the 1000-cluster pool after configuration, not for the 8
  // given to Configure.
  EXPECT_GE(f.rig.tracker.scores.size(), 1000u);
  for (int i = 0; i < 1000; ++i) f.src.Add(f.lists, i % 2, 1.0f + 0.01f * static_cast<float>(i), 0.5f);
  f.Step();
  // The 1000 clusters can seed far more tracks than fit, so the track count is capped at the total
  // capacity of 12.
  EXPECT_EQ(f.ActiveIds().size(), 12u);
  EXPECT_EQ(CheckInvariants(f.src.pool, f.rig, f.lists), "");
}

TEST(TrackerConfiguration, refuses_limits_beyond_the_nodes_of_a_track) {
  struct Case {
    std::vector<int32_t> dets;
    int32_t crude;
    const char* text;
  };
  // Each value has to lie within 0..2, and the error text names the key, the value and the range.
  const Case cases[] = {
      {{0, 3, 0}, 2, "TrellisRadar.MaxDetsInParallel[1] = 3 is out of range: need 0..2"},
      {{-1, 2, 2}, 2, "TrellisRadar.MaxDetsInParallel[0] = -1 is out of range: need 0..2"},
      {{2, 2, 2}, 5, "Tracker.MaxCrudeDets2Trellis = 5 is out of range: need 0..2"},
      {{2, 2, 2}, -1, "Tracker.MaxCrudeDets2Trellis = -1 is out of range: need 0..2"},
  };
  for (const Case& c : cases) {
    // Each case builds its own source and rig, so a refused configuration leaves nothing behind
    // for the next case.
    ClusterSource src(4);
    TrackerRig rig;
    rig.trellis.MaxDetsInParallel = c.dets;
    rig.tracker.MaxCrudeDets2Trellis = c.crude;
    try {
      rig.Configure(src.pool);
      // ADD_FAILURE records the failure without leaving the loop, so the remaining cases still
      // run.
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const Quillon::Corvane::FlowConfigurationError& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

TEST(TrackerConfiguration, release_returns_every_track_and_cluster) {
  UpdateFixture f;
  f.Configure();
  for (int i = 0; i < 3; ++i) f.src.Add(f.lists, 1, 2.0f + static_cast<float>(i), 1.0f);
  f.Step();
  ASSERT_EQ(f.ActiveIds().size(), 3u);
  // Release gives back every track together with the clusters it held. Both free counts then equal
  // their pool capacities.
  f.rig.tracker.Release();
  EXPECT_EQ(f.src.FreeCount(), f.src.pool.capacity);
  EXPECT_EQ(f.rig.trackPool.freeList.count, f.rig.trackPool.capacity);
}
