/*
 * Builds the objects the tracker tests need and checks their bookkeeping. ClusterSource hands out
 * clusters from its own ClusterPool and appends them to per-map frame lists. TrackerRig fills the
 * tuning tables of the tracker and its collaborators in its constructor. Its Configure wires them
 * together and must run once the cluster pool exists, before any tracking. CheckInvariants then
 * walks the cluster pool, the active track list and the track pool's free list to confirm the
 * holder counts and totals agree.
 */
#pragma once
// Shared by the tracker tests: clusters of a slow and a fast map whose Doppler is minus the radial
// speed (carrier 1.5e8 Hz), a fully wired tracker with permissive defaults, and pool accounting.
#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "Nodes/RadarDSP_Legacy/TrackerModule.hpp"

namespace TrackerTest {

inline RangeDopplerConfig MapConfig(int32_t mapIndex) {
  RangeDopplerConfig c;
  c.mapIndex = mapIndex;
  c.carrierFrequency = 1.5e8f;  // speed = -doppler, speed variance = Doppler variance
  c.integrationTime = 1.0f;     // speed resolution 1 m/s
  c.pulseWidth = 2.0f / 3e8f;   // range resolution 1 m
  c.decimationFactor = 1;
  c.binLength = 0.1f;
  c.rangeBinCount = 100;
  return c;
}

// A cluster pool and the two map geometries.
struct ClusterSource {
  RangeDopplerConfig slow = MapConfig(0);
  RangeDopplerConfig fast = MapConfig(1);
  ClusterPool pool;
  int32_t nextId = 1;

  // Records are allocated here and released in the destructor, so clusters taken from this pool
  // must not outlive the source.
  explicit ClusterSource(int32_t capacity = 64) { pool.AllocateRecords(capacity, 1); }
  ~ClusterSource() { pool.ReleaseRecords(); }
  ClusterSource(const ClusterSource&) = delete;
  ClusterSource& operator=(const ClusterSource&) = delete;

  Cluster* Make(int32_t map, float range, float speed, float rangeVariance = 0.01f, float speedVariance = 0.01f,
                float power = 10.0f, float noise = 1.0f) {
    Cluster* c = pool.Take();
    if (c == nullptr) return nullptr;
    // The speed is passed negated, so speed 2 goes in as -2. Any map other than 0 uses the fast
    // geometry, and ids rise from 1.
    c->InitFromInput(map == 0 ? &slow : &fast, nextId++, range, -speed, power, noise, rangeVariance, speedVariance);
    return c;
  }
  Cluster* Add(std::vector<ClusterList>& lists, int32_t map, float range, float speed, float rangeVariance = 0.01f,
               float speedVariance = 0.01f, float power = 10.0f, float noise = 1.0f) {
    Cluster* c = Make(map, range, speed, rangeVariance, speedVariance, power, noise);
    // The cluster goes into lists[map], so lists needs at least map + 1 entries; a null from an
    // empty pool leaves the lists untouched.
    if (c != nullptr) lists[static_cast<std::size_t>(map)].PushBack(c);
    return c;
  }
  int32_t FreeCount() const { return pool.freeList.count; }
};

inline void FillTable(FixedTable<float, 6, 6>& t, float v) {
  for (std::size_t r = 0; r < 6; ++r)
    for (std::size_t c = 0; c < 6; ++c) t[r][c] = v;
}

// Every tracker object, bound as the tracker node binds them.
struct TrackerRig {
  KalmanFilter kalman;
  TrackStatusLogic status;
  ModeChangeLogic modeChange;
  WalkTestConfig walk;
  WalkTestConfig walkInit;
  TrellisModule trellis;
  TrackerModule tracker;
  TrackPool trackPool;
  // Stays null until Configure creates the track pool.
  TrackRecord* trackBlock = nullptr;
  DopplerPowerProfile profile{100, 0.0f, 0.1f};

  TrackerRig() {
    // Each of the three rows gets range and speed windows of 0..100, so only values outside that
    // span are excluded unless a test narrows them.
    tracker.MaxTracksVec = {4, 4, 4};
    tracker.MaxTracksPerDetection = {1, 1, 1};
    for (std::size_t r = 0; r < 3; ++r) {
      tracker.MinMaxAbsRadSpeed[r][0] = 0.0f;
      tracker.MinMaxAbsRadSpeed[r][1] = 100.0f;
      tracker.MinMaxRange[r][0] = 0.0f;
      tracker.MinMaxRange[r][1] = 100.0f;
      trellis.DetFilter_Speed[r][0] = 0.0f;
      trellis.DetFilter_Speed[r][1] = 100.0f;
      kalman.K_range_1D[r][0] = 3.0f;
      kalman.K_range_1D[r][1] = 0.1f;
      kalman.K_range_1D[r][2] = 1.0f;
      kalman.K_speed_1D[r][0] = 3.0f;
      kalman.K_speed_1D[r][1] = 0.1f;
      kalman.K_speed_1D[r][2] = 1.0f;
      kalman.K_vr[r][0] = 1.0f;
      kalman.K_vr[r][1] = 1.0f;
      kalman.K_Rk[r][0] = 1.0f;
      kalman.K_Rk[r][1] = 1.0f;
      for (std::size_t c = 0; c < 3; ++c) status.DeleteTrackNoDetUpdate[r][c] = 5;
      for (std::size_t c = 0; c < 3; ++c) status.DeleteTrackAccLLR[r][c] = -100.0f;
    }
    trellis.DetFilterInit_Speed[1][0] = 0.0f;
    trellis.DetFilterInit_Speed[1][1] = 0.3f;
    for (auto& t : trellis.TrProb) FillTable(t, 0.5f);
    trellis.MaxDetsInParallel = {1, 2, 2};
    trellis.LLRv = {-1.0f, 2.0f};
    trellis.NodeMaxAccMet = 50.0f;
    status.TrackConfThr = {3.0f, 3.0f, 3.0f};
    status.TrackConfStart = {1.0f, 1.0f, 1.0f};
  }

  // The first-frame set-up of the tracker node.
  void Configure(ClusterPool& clusters) {
    // The capacity summed here sizes the track pool, so it must be computed before
    // TrackPoolCreate.
    tracker.SumTrackCapacity();
    trackBlock = TrackPoolCreate(trackPool, tracker.trackCapacity);
    trellis.SetKalman(&kalman);
    trellis.SetStatusLogic(&status);
    trellis.SetModeChangeLogic(&modeChange);
    trellis.SetWalkTest(&walk);
    trellis.SetWalkTestInit(&walkInit);
    // The trellis receives all its collaborators and its layout before the tracker is given it and
    // configured with the cluster capacity.
    trellis.SetLayout(2, 1, tracker.MaxCrudeDets2Trellis);
    tracker.SetPools(&clusters, &trackPool);
    tracker.SetTrellis(&trellis);
    tracker.Configure(2, 0.0f, clusters.capacity);
    profile.Resize();
  }
  ~TrackerRig() {
    // The tracker releases its hold before its track pool's block is destroyed.
    tracker.Release();
    TrackPoolDestroy(trackPool, trackBlock);
  }
  TrackerRig(const TrackerRig&) = delete;
  TrackerRig& operator=(const TrackerRig&) = delete;

  std::vector<TrackRecord*> Active() const {
    std::vector<TrackRecord*> out;
    for (TrackRecord* t = tracker.activeTracks.head; t != nullptr; t = t->next) out.push_back(t);
    return out;
  }
};

// Every cluster of the pool is free exactly once or held with a flag equal to its holders; free +
// held = capacity; no track in two lists; the frame lists are empty. Returns "" or what failed.
inline std::string CheckInvariants(const ClusterPool& pool, const TrackerRig& rig,
                                   const std::vector<ClusterList>& lists) {
  // A set catches a cluster listed twice in the free list before its size is compared with the
  // stored count.
  std::set<const Cluster*> free;
  for (const Cluster* c = pool.freeList.head; c != nullptr; c = c->next)
    if (!free.insert(c).second) return "cluster twice in the free list";
  if (static_cast<int32_t>(free.size()) != pool.freeList.count) return "free count differs from the free list";
  std::map<const Cluster*, int> holders;
  std::set<const TrackRecord*> tracks;
  for (const TrackRecord* t = rig.tracker.activeTracks.head; t != nullptr; t = t->next) {
    if (!tracks.insert(t).second) return "track twice in the active list";
    // Counts how many times each cluster appears across lists 0 and 1 of every active track.
    for (std::size_t l = 0; l < 2; ++l)
      for (std::size_t k = 0; k < t->ClusterCount(l); ++k) ++holders[t->GetCluster(l, k)];
  }
  for (const TrackRecord* t = rig.trackPool.freeList.head; t != nullptr; t = t->next)
    if (!tracks.insert(t).second) return "track in the pool and the active list";
  // Active tracks and free tracks together must add up to the pool capacity, with none in both.
  if (static_cast<int32_t>(tracks.size()) != rig.trackPool.capacity) return "tracks lost";
  for (const auto& [c, n] : holders) {
    if (free.count(c)) return "held cluster in the free list";
    if (c->flag != n) return "flag differs from the holder count";
  }
  if (static_cast<int32_t>(free.size() + holders.size()) != pool.capacity) return "free + held differs from capacity";
  // Scanning the contiguous record array finds any cluster that is in neither the free list nor a
  // track.
  for (const Cluster* c = pool.records; c != pool.records + pool.capacity; ++c)
    if (!free.count(c) && !holders.count(c)) return "cluster neither free nor held";
  for (const ClusterList& l : lists)
    if (l.head != nullptr || l.count != 0) return "frame list not empty";
  // An empty string means every check passed; otherwise the first failure found is returned.
  return "";
}

}  // namespace TrackerTest
