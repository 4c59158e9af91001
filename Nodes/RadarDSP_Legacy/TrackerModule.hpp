#pragma once
// The trellis tracker's frame driver: pre-filtering, crude association, the per-track trellis
// step, id hack, deletion, score limits, track creation and the return of unheld clusters.
#include <cstdint>
#include <vector>

#include "Nodes/RadarDSP_Legacy/TrellisModule.hpp"

class TrackerModule {
 public:
  int32_t EnableTracking = 1;
  std::vector<int32_t> MaxTracksVec{0, 0, 0};
  std::vector<int32_t> MaxTracksPerDetection{1, 1, 1};
  int32_t MaxCrudeDets2Trellis = 2;
  FixedTable<float, 3, 2> Crude_InitThresholds{{0.2f, 0.1f}, {2.5f, 0.5f}, {0.0f, 0.0f}};
  FixedTable<float, 3, 2> Crude_Thresholds{{0.2f, 0.1f}, {2.5f, 0.5f}, {0.0f, 0.0f}};
  FixedTable<float, 3, 2> MinMaxAbsRadSpeed{};
  FixedTable<float, 3, 2> MinMaxRange{};
  std::vector<float> TrackSortWeightUnAssoc = std::vector<float>(15, 0.0f);
  std::vector<float> TrackSortWeightTent = std::vector<float>(17, 0.0f);
  std::vector<float> TrackSortWeightEstab = std::vector<float>(22, 0.0f);
  std::vector<uint32_t> IDVec;
  std::vector<float> PriorityVec;
  int32_t HackEnabled = 0;
  int32_t HackTimeout = 0;
  int32_t lastTrackId = 0;
  int32_t frameCounter = 0;
  double lastUpdateTime = -1.0;
  int32_t trackCapacity = 0;
  TrellisModule* trellis = nullptr;
  TrackList activeTracks{};
  std::vector<TrackRecord*> sortScratch;
  ClusterPool* clusterPool = nullptr;
  TrackPool* trackPool = nullptr;
  std::vector<std::vector<Cluster*>> candidates;
  std::vector<float> candidateScores;
  std::vector<int32_t> deadTrackIds;
  std::vector<float> scores;
  std::vector<TrackRecord*> keptTracks;
  std::vector<TrackRecord*> overflowTracks;
  std::vector<Cluster*> seeds;

  void SumTrackCapacity();
  void SetPools(ClusterPool* clusters, TrackPool* tracks) {
    clusterPool = clusters;
    trackPool = tracks;
  }
  void SetTrellis(TrellisModule* t) { trellis = t; }
  // Refuses limits that would address nodes beyond a track's nine, then reserves every working
  // vector so that updates allocate nothing.
  void Configure(uint32_t listCount, float unused, int32_t maxClusters);
  void Update(std::vector<ClusterList>& lists, double time, DopplerPowerProfile& profile);
  void Release();

  // Steps of the update, reachable for tests.
  void PreFilter(ClusterList& list);
  void CrudeAssociate(const TrackRecord& track, std::size_t listIndex, ClusterList& list, double time);
  float SeedScore(Cluster& c, uint32_t mode) const;
  float TrackScore(const TrackRecord& track) const;

  // Descending stable bubble sort of `items` by the parallel `keys`.
  template <class T>
  static void BubbleSortDescending(std::vector<T>& items, std::vector<float>& keys, std::size_t n);
  // Ascending quick sort (last element as pivot) of the candidates by their scores.
  static void QuickSortAscending(std::vector<Cluster*>& items, std::vector<float>& keys, int64_t lo, int64_t hi);

 private:
  std::vector<uint8_t> seedLists_;
  std::vector<uint32_t> seedModes_;
  void SortTrackList(TrackList& list);
  void ApplyPriorities();
  void LimitTracks();
  void CollectSeeds(std::vector<ClusterList>& lists);
  void CreateTracks(std::vector<ClusterList>& lists, double time, DopplerPowerProfile& profile);
  void Readmit();
  void DeleteTrack(TrackRecord* track, std::vector<ClusterList>& lists);
  void ShareClusters(const TrackRecord& track);
};

template <class T>
void TrackerModule::BubbleSortDescending(std::vector<T>& items, std::vector<float>& keys, std::size_t n) {
  std::size_t end = n;
  while (end > 1) {
    std::size_t lastSwap = 0;
    for (std::size_t i = 1; i < end; ++i) {
      if (keys[i] > keys[i - 1]) {
        std::swap(keys[i], keys[i - 1]);
        std::swap(items[i], items[i - 1]);
        lastSwap = i;
      }
    }
    end = lastSwap;
  }
}
