#pragma once
// One frame of one track's trellis: edges from the active nodes into missed and detection nodes,
// Kalman prediction and gating per edge, Viterbi survivors, measurement updates, then status, walk
// test and mode change.
#include <array>
#include <boost/container/flat_set.hpp>
#include <cstdint>
#include <vector>

#include "Nodes/RadarDSP_Legacy/KalmanFilter.hpp"
#include "Nodes/RadarDSP_Legacy/TrackLogic.hpp"

class TrellisModule : public ClusterReturnGuard {
 public:
  static constexpr std::size_t kNodes = kTrackNodeCount;
  static constexpr std::size_t kTargets = 15;

  // Configuration.
  std::vector<int32_t> MaxDetsInParallel{0, 0, 0};
  FixedTable<float, 3, 2> DetFilter_Speed{};
  FixedTable<float, 3, 2> DetFilterInit_Speed{};
  float WalkTestInit_InitTime_s = 0.0f;
  float NodeMaxAccMet = 20.0f;
  std::array<FixedTable<float, 6, 6>, kTrellisStateCount> TrProb{};
  std::array<FixedTable<float, 3, 3>, kTrellisStateCount> ModeLock_Prob{};
  std::vector<float> LLRv{0.0f, 0.0f};
  std::array<float, 2> missPenaltyWeights{0.5f, 0.5f};
  std::array<float, 2> missPenaltyOffsets{2.0f, 1.0f};

  KalmanFilter* kalman_ = nullptr;
  TrackStatusLogic* statusLogic = nullptr;
  ModeChangeLogic* modeChangeLogic = nullptr;
  WalkTestConfig* walkTest = nullptr;
  WalkTestConfig* walkTestInit = nullptr;

  int32_t detectionGroups = 0;
  int32_t missGroups = 0;
  int32_t candidateLimit = 0;
  int32_t firstDetectionGroup = 0;
  NodeLayoutPair layout{};

  // Clusters that an established track holds in parallel detection nodes of one mode this frame.
  boost::container::flat_set<uint32_t> sharedClusterIds;
  std::size_t sharedClusterCapacity = 0;

  double currentTime = 0.0;
  int32_t currentFrame = 0;

  // Working tables of the current track's step.
  uint8_t edgeFlags[kNodes][kTargets]{};
  float predictedState[kNodes][kTargets][3]{};
  float predictedCovariance[kNodes][kTargets][9]{};
  float edgeD2[kNodes][kTargets][2]{};
  float edgeGate2[kNodes][kTargets][2]{};
  std::array<std::array<uint32_t, kTrackClustersPerList>, kTrackClusterLists> acceptedCandidates{};
  std::array<std::size_t, kTrackClusterLists> acceptedCount{};
  std::array<std::array<Cluster*, kTrackClustersPerList>, kTrackClusterLists> acceptedClusters{};
  int32_t survivorPredecessor[kNodes]{};
  float survivorMetric[kNodes]{};
  float survivorLLR[kNodes]{};
  float gateMaxRange2 = 1e-40f;
  float gateMaxSpeed2 = 1e-40f;

  void SetKalman(KalmanFilter* k) { kalman_ = k; }
  void SetStatusLogic(TrackStatusLogic* s) { statusLogic = s; }
  void SetModeChangeLogic(ModeChangeLogic* m) { modeChangeLogic = m; }
  void SetWalkTest(WalkTestConfig* w) { walkTest = w; }
  void SetWalkTestInit(WalkTestConfig* w) { walkTestInit = w; }

  void SetLayout(int32_t detectionGroupCount, int32_t missGroupCount, int32_t limit);
  void Reset();
  void Release();
  uint32_t ModeForSpeed(float speed, int32_t mapIndex) const;

  // Advances one track by one frame. `candidates` holds one sorted vector per cluster list.
  void UpdateTrack(double t, int32_t frame, TrackRecord& track, const std::vector<std::vector<Cluster*>>& candidates,
                   const ClusterList& fastList, const DopplerPowerProfile& profile);

  // The walk-test set in force at the current time.
  const WalkTestConfig& WalkTestFor() const;

  // While a frame is updated: the frame lists whose clusters are given back by the update's end.
  // A shared cluster still in one of them is not given to the pool when its last holder lets go.
  void SetFrameLists(const std::vector<ClusterList>* lists) { frameLists_ = lists; }
  bool KeepOutOfPool(const Cluster& cluster) const override;

  bool ExpandNodes(TrackRecord& track, int32_t group, Cluster* cluster);
  void SelectSurvivors(TrackRecord& track);
  void ApplySurvivors(TrackRecord& track);
  // Cost and LLR step of the edge d -> tau.
  void EdgeCost(const TrackRecord& track, uint32_t d, uint32_t tau, float& cost, float& llrStep) const;

  // Largest node index a target can have in this layout (exclusive).
  uint32_t TargetEnd() const;
  // Refuses entries that would address nodes beyond the nine of a track.
  void CheckLimits() const;

 private:
  const std::vector<ClusterList>* frameLists_ = nullptr;
  static uint32_t NodeClass(const NodeLayoutPair& layout, uint32_t node);
};

// Cost and LLR step of one edge from its parts: u is the kinematic distance (the miss penalty, the
// competing detection and the offset already applied for a missed target), p the probability.
void EdgeCostFrom(float u, float p, float llrMin, float llrMax, float& cost, float& llrStep);
// Distance of an edge into a missed node: min(b, best competing detection) + offset.
float MissedDistance(float b, const float* competing, std::size_t count, float offset);
