// Per-frame cost of the trellis tracker's frame update: synthetic walkers, sitters and clutter,
// C clusters per list (slow and fast) and a track capacity of T. After 200 warm-up frames it
// reports the median and 99th percentile of one Update in microseconds, the heap allocations per
// frame (none are expected once configured) and the active tracks. The numpy baseline that
// gates the same number of tracks against the same number of clusters and runs their Kalman
// predict/update vectorised is bench/bench_tracker_update_numpy.py, which also prints the ratios.
//
//   bench_tracker_update [measured frames=500]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "../tests/kit/AllocationCounter.hpp"
#include "Nodes/RadarDSP_Legacy/TrackerModule.hpp"

// Every global operator new of this program is counted.
namespace {
// Allocations are counted by taking this counter before and after each Update.
std::atomic<uint64_t>& g_allocations = Quillon::Corvane::TestKit::allocationCount;
}

namespace {

using Clock = std::chrono::steady_clock;

// Both maps have 200 bins of 0.1 m, that is 20 m, which covers targets bouncing between 0.5 m and
// 18 m and clutter up to 18.5 m.
RangeDopplerConfig MapConfig(int32_t mapIndex) {
  RangeDopplerConfig c;
  c.mapIndex = mapIndex;
  c.carrierFrequency = 1.5e8f;  // speed = -doppler
  c.integrationTime = 1.0f;
  c.pulseWidth = 2.0f / 3e8f;
  c.binLength = 0.1f;
  c.rangeBinCount = 200;
  return c;
}

struct Target {
  float range;
  float speed;
  bool sitter;
};

struct Result {
  double medianUs = 0, p99Us = 0, allocationsPerFrame = 0, activeTracks = 0;
};

// Configures a tracker for a capacity of T, feeds it warmUp + measured frames of C clusters per
// list, and times only Update.
Result Run(int clustersPerList, int capacity, int measured) {
  RangeDopplerConfig slow = MapConfig(0);
  RangeDopplerConfig fast = MapConfig(1);
  ClusterPool pool;
  // For C = 1000 and T = 128 this is 2000 + 512 + 16 = 2528 records; each frame takes 2 * C of
  // them.
  pool.AllocateRecords(2 * clustersPerList + 4 * capacity + 16, 1);

  KalmanFilter kalman;
  TrackStatusLogic status;
  ModeChangeLogic modeChange;
  WalkTestConfig walk;
  WalkTestConfig walkInit;
  TrellisModule trellis;
  TrackerModule tracker;
  TrackPool trackPool;
  // The three class limits add up to the capacity: 8 gives {2, 2, 4} and 128 gives {32, 32, 64}.
  tracker.MaxTracksVec = {std::max(1, capacity / 4), std::max(1, capacity / 4),
                          capacity - 2 * std::max(1, capacity / 4)};
  tracker.MaxTracksPerDetection = {1, 1, 2};
  // Each of the three rows gets an upper speed of 5 and an upper range of 20, above every target
  // speed (at most 1.5), every clutter speed (at most 2) and every range used here.
  for (std::size_t r = 0; r < 3; ++r) {
    tracker.MinMaxAbsRadSpeed[r][1] = 5.0f;
    tracker.MinMaxRange[r][1] = 20.0f;
    trellis.DetFilter_Speed[r][1] = 5.0f;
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
    for (std::size_t c = 0; c < 3; ++c) {
      status.DeleteTrackNoDetUpdate[r][c] = 6;
      status.DeleteTrackAccLLR[r][c] = -20.0f;
    }
  }
  tracker.TrackSortWeightUnAssoc[3] = 1.0f;
  tracker.TrackSortWeightEstab[6] = 1.0f;
  trellis.DetFilterInit_Speed[1][1] = 0.3f;
  for (auto& t : trellis.TrProb)
    for (std::size_t r = 0; r < 6; ++r)
      for (std::size_t c = 0; c < 6; ++c) t[r][c] = 0.5f;
  trellis.MaxDetsInParallel = {1, 2, 2};
  trellis.LLRv = {-1.0f, 2.0f};
  status.TrackConfThr = {3.0f, 3.0f, 3.0f};
  for (std::size_t row = 0; row < 6; ++row) {
    modeChange.ModeChange_M_N[row][0] = 2;
    modeChange.ModeChange_M_N[row][1] = 3;
  }
  walk.mode_used = {0, 1, 1};
  walk.sigma_V = {0.5f, 0.5f, 0.5f};
  walk.sigma_R = {0.1f, 0.1f, 0.1f};
  walk.MaxD2 = {4.0f, 4.0f, 4.0f};
  walk.MinRadSpeed = {0.2f, 0.2f, 0.2f};
  walk.MaxAge = {50, 50, 50};
  walk.MinAge = {5, 5, 5};
  walk.RunSymmetryTest = 1;
  walk.SymmetryTest_MinRadSpeed = 0.2f;
  walk.SymmetryTest_MaxRangeDiff = 0.5f;
  walk.SymmetryTest_MaxRadSpeedDiff = 0.1f;
  walk.HarmonicTest_MaxRadSpeedDiff = 0.1f;
  walkInit = walk;

  // The sum must follow MaxTracksVec and come before TrackPoolCreate, which sizes the track block
  // from trackCapacity.
  tracker.SumTrackCapacity();
  TrackRecord* block = TrackPoolCreate(trackPool, tracker.trackCapacity);
  trellis.SetKalman(&kalman);
  trellis.SetStatusLogic(&status);
  trellis.SetModeChangeLogic(&modeChange);
  trellis.SetWalkTest(&walk);
  trellis.SetWalkTestInit(&walkInit);
  trellis.SetLayout(2, 1, tracker.MaxCrudeDets2Trellis);
  tracker.SetPools(&pool, &trackPool);
  tracker.SetTrellis(&trellis);
  // The third argument equals the total clusters pushed per frame, C in each of the two lists.
  tracker.Configure(2, 0.0f, 2 * clustersPerList);
  // Same bin count and bin length as MapConfig, so the profile spans the same 20 m.
  DopplerPowerProfile profile(200, 0.0f, 0.1f);
  profile.Resize();

  std::mt19937 rng(1234);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::normal_distribution<float> jitter(0.0f, 0.02f);
  std::vector<Target> targets(static_cast<std::size_t>(capacity));
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // Every third target sits still with speed 0; the others walk at 0.5 to 1.5 m/s in either
    // direction. For T = 8, targets 0, 3 and 6 sit.
    const bool sitter = i % 3 == 0;
    targets[i] = {1.0f + 15.0f * unit(rng), sitter ? 0.0f : (unit(rng) < 0.5f ? -1.0f : 1.0f) * (0.5f + unit(rng)),
                  sitter};
  }
  std::vector<ClusterList> lists(2);
  int32_t nextId = 1;
  // When the pool is empty the cluster is dropped; ids keep rising across frames.
  auto add = [&](int list, float range, float speed, float power) {
    Cluster* c = pool.Take();
    if (c == nullptr) return;
    c->InitFromInput(list == 0 ? &slow : &fast, nextId++, range, -speed, power, 1.0f, 0.02f, 0.02f);
    lists[static_cast<std::size_t>(list)].PushBack(c);
  };

  const int warmUp = 200;
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(measured));
  uint64_t allocations = 0;
  double activeSum = 0;
  double time = 0.0;
  for (int frame = 0; frame < warmUp + measured; ++frame) {
    int fastCount = 0;
    int slowCount = 0;
    for (Target& t : targets) {
      // Each frame is 0.1 s, matching the time step below. A target past a bound turns back, but
      // its range is not clamped that frame.
      t.range += t.speed * 0.1f;
      if (t.range < 0.5f || t.range > 18.0f) t.speed = -t.speed;
      // Each list is capped at C, so C = 0 runs Update on empty lists.
      if (t.sitter && slowCount < clustersPerList) {
        add(0, t.range + jitter(rng), 0.0f, 20.0f);
        ++slowCount;
      } else if (!t.sitter && fastCount < clustersPerList) {
        add(1, t.range + jitter(rng), t.speed + jitter(rng), 30.0f);
        ++fastCount;
      }
    }
    // Each list is padded to exactly C with clutter of power 2 to 7, weaker than sitters (20) and
    // walkers (30).
    for (; slowCount < clustersPerList; ++slowCount) add(0, 0.5f + 18.0f * unit(rng), 0.0f, 2.0f + 5.0f * unit(rng));
    for (; fastCount < clustersPerList; ++fastCount)
      add(1, 0.5f + 18.0f * unit(rng), 4.0f * (unit(rng) - 0.5f), 2.0f + 5.0f * unit(rng));
    profile.Accumulate(lists[1]);
    time += 0.1;
    // Only Update is inside the count and the timer, and only frames after the warm-up are kept.
    const uint64_t before = g_allocations;
    const auto start = Clock::now();
    tracker.Update(lists, time, profile);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (frame >= warmUp) {
      times.push_back(us);
      allocations += g_allocations - before;
      activeSum += tracker.activeTracks.count;
    }
  }
  // Release runs before the track block and the cluster records it was given are torn down.
  tracker.Release();
  TrackPoolDestroy(trackPool, block);
  pool.ReleaseRecords();

  std::sort(times.begin(), times.end());
  Result r;
  // For 500 times the median is element 250 and the 99th percentile element 495; the min keeps the
  // index inside the vector.
  r.medianUs = times[times.size() / 2];
  r.p99Us = times[std::min(times.size() - 1, times.size() * 99 / 100)];
  r.allocationsPerFrame = static_cast<double>(allocations) / measured;
  r.activeTracks = activeSum / measured;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  // At least 10 frames are measured.
  const int measured = argc > 1 ? std::max(10, std::atoi(argv[1])) : 500;
  std::printf("# clusters_per_list track_capacity median_us p99_us allocations_per_frame mean_active_tracks\n");
  for (int capacity : {8, 32, 128})
    for (int clusters : {0, 8, 32, 128, 1000}) {
      const Result r = Run(clusters, capacity, measured);
      std::printf("%d %d %.2f %.2f %.3f %.1f\n", clusters, capacity, r.medianUs, r.p99Us, r.allocationsPerFrame,
                  r.activeTracks);
      // Each row is flushed as soon as its case ends.
      std::fflush(stdout);
    }
  return 0;
}
