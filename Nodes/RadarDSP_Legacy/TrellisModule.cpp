/*
 * Advances one track's trellis by one frame. UpdateTrack expands edges from each active node into
 * detection nodes for each accepted candidate cluster and into the three missed nodes 0 to 2.
 * SelectSurvivors then keeps the cheapest incoming edge per target node, and ApplySurvivors turns
 * the winners into Kalman-updated or predicted node states before status, walk test and mode
 * change run. The per-edge working tables (edgeFlags, predicted states and covariances, gate
 * distances) are members shared by these steps and rebuilt for each track, so the three steps must
 * run in that order. SetLayout and Reset set the node layout and the gate scales the steps read.
 */
#include "Nodes/RadarDSP_Legacy/TrellisModule.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"

namespace {

// Transition or lock probabilities below this value give no edge in ExpandNodes.
constexpr float kMinProbability = 1e-6f;
// Metric of a target node that no edge reaches; it sits above kMetricCap, so any reached node
// beats it.
constexpr float kUnreachedMetric = 99.9f;
// Accumulated metrics are clamped here, which keeps every reached node below kUnreachedMetric.
constexpr float kMetricCap = 99.8f;

}  // namespace

void EdgeCostFrom(float u, float p, float llrMin, float llrMax, float& cost, float& llrStep) {
  cost = u - std::log(p);
  llrStep = std::max(llrMin, llrMax - u);
}

// Takes the smaller of the miss penalty b and the closest competing detection, then adds offset.
// For example, b = 4, competing {3, 5} and offset 2 give 3 + 2 = 5, while count 0 gives b +
// offset.
float MissedDistance(float b, const float* competing, std::size_t count, float offset) {
  float u = b;
  if (count > 0) {
    float smallest = competing[0];
    for (std::size_t i = 1; i < count; ++i) smallest = std::min(smallest, competing[i]);
    u = std::min(b, smallest);
  }
  return u + offset;
}

// Maps a node to one of the six TrProb row and column classes: the mode 0..2 for non-detection
// nodes, 3 plus the mode for detection nodes. Detection node 7 gives 3 + 1 = 4.
uint32_t TrellisModule::NodeClass(const NodeLayoutPair& l, uint32_t node) {
  return IsDetectionNode(l, node) ? 3 + node % 3 : node % 3;
}

// Missed groups come first, so the first detection group index equals the miss group count. Status
// and mode-change logic receive a pointer to this member layout rather than a copy, and Reserve
// runs only after that pointer is set.
void TrellisModule::SetLayout(int32_t detectionGroupCount, int32_t missGroupCount, int32_t limit) {
  detectionGroups = detectionGroupCount;
  missGroups = missGroupCount;
  candidateLimit = limit;
  firstDetectionGroup = missGroupCount;
  layout = NodeLayoutPair{detectionGroupCount, missGroupCount};
  NodeLayout = layout;
  if (statusLogic != nullptr) statusLogic->layout = &layout;
  if (modeChangeLogic != nullptr) {
    modeChangeLogic->layout = &layout;
    modeChangeLogic->Reserve();
  }
}

// Each gate scale is the largest first entry over the three modes of the range or speed gain
// table, squared. The 1e-20 floor keeps it positive without a filter or with zero gains; gains
// 0.3, 0.5 and 0.2 give gateMaxRange2 = 0.25.
void TrellisModule::Reset() {
  currentTime = 0.0;
  currentFrame = 0;
  float range = 1e-20f;
  float speed = 1e-20f;
  if (kalman_ != nullptr) {
    for (std::size_t m = 0; m < 3; ++m) {
      range = std::max(range, kalman_->K_range_1D[m][0]);
      speed = std::max(speed, kalman_->K_speed_1D[m][0]);
    }
  }
  gateMaxRange2 = range * range;
  gateMaxSpeed2 = speed * speed;
}

void TrellisModule::Release() {
  if (modeChangeLogic != nullptr) modeChangeLogic->Release();
  if (kalman_ != nullptr) {
    CVLOG(Quillon::LogLevel::Debug) << "TrellisModule::kalman_->maxDiff: " << kalman_->maxDiff;
  }
}

// Each entry must lie in 0..kTrackClustersPerList, since UpdateTrack uses it as the per-list count
// of parallel detections; the first entry out of range throws a configuration error.
void TrellisModule::CheckLimits() const {
  for (std::size_t i = 0; i < MaxDetsInParallel.size(); ++i) {
    const int32_t v = MaxDetsInParallel[i];
    if (v < 0 || v > static_cast<int32_t>(kTrackClustersPerList))
      Quillon::Corvane::ThrowFlowConfigurationError("TrellisRadar.MaxDetsInParallel[" + std::to_string(i) +
                                                    "] = " + std::to_string(v) + " is out of range: need 0..2");
  }
}

// Map 0 always yields mode 0. Otherwise a speed magnitude inside the inclusive DetFilterInit_Speed
// row 1 range yields mode 1, and any other speed yields mode 2; a range of [0.2, 1.5] and a speed
// of -1.0 give mode 1.
uint32_t TrellisModule::ModeForSpeed(float speed, int32_t mapIndex) const {
  if (mapIndex == 0) return 0;
  const float s = std::fabs(speed);
  return DetFilterInit_Speed[1][0] <= s && s <= DetFilterInit_Speed[1][1] ? 1u : 2u;
}

// Before WalkTestInit_InitTime_s the init set takes precedence; after it the regular set is used,
// with the init set as fallback. UpdateTrack calls this only when at least one of the two is set.
const WalkTestConfig& TrellisModule::WalkTestFor() const {
  if (currentTime < WalkTestInit_InitTime_s && walkTestInit != nullptr) return *walkTestInit;
  return walkTest != nullptr ? *walkTest : *walkTestInit;
}

// Three nodes per group, up to the last candidate group: firstDetectionGroup 1 and candidateLimit
// 2 give 9. The product is computed in 64 bits and clamped into 0..kNodes.
uint32_t TrellisModule::TargetEnd() const {
  const int64_t end = 3 * (static_cast<int64_t>(firstDetectionGroup) + candidateLimit);
  return static_cast<uint32_t>(std::clamp<int64_t>(end, 0, kNodes));
}

// Only ids still in sharedClusterIds are considered. Such a cluster stays out of the pool while
// any list given to SetFrameLists contains it, and with no lists set nothing is kept.
bool TrellisModule::KeepOutOfPool(const Cluster& cluster) const {
  if (frameLists_ == nullptr || !sharedClusterIds.contains(static_cast<uint32_t>(cluster.id))) return false;
  for (const ClusterList& list : *frameLists_)
    if (ClusterListContains(list, &cluster)) return true;
  return false;
}

// Group 0 expands into the missed nodes 0 to 2. Any other group expands into detection nodes of
// that group: mode 0 for a cluster of list 0, modes 1 and 2 otherwise. Returns whether at least
// one edge was flagged.
bool TrellisModule::ExpandNodes(TrackRecord& track, int32_t group, Cluster* cluster) {
  const float dt = static_cast<float>(currentTime - track.lastUpdateTime);
  uint32_t targets[3];
  std::size_t targetCount = 0;
  const bool detection = group != 0;
  if (!detection) {
    targets[targetCount++] = 0;
    targets[targetCount++] = 1;
    targets[targetCount++] = 2;
  } else if (TrackClusterListOf(*cluster) == 0) {
    targets[targetCount++] = 3 * static_cast<uint32_t>(group);
  } else {
    targets[targetCount++] = 3 * static_cast<uint32_t>(group) + 1;
    targets[targetCount++] = 3 * static_cast<uint32_t>(group) + 2;
  }
  const float absSpeed = detection ? std::fabs(cluster->GetRadialSpeed()) : 0.0f;
  const auto& trProb = TrProb.at(track.trellisState);
  const auto& lockProb = ModeLock_Prob.at(track.trellisState);
  const uint32_t firstDetectionNode = 3 * static_cast<uint32_t>(std::max(firstDetectionGroup, 0));
  bool any = false;

  for (uint32_t d = 0; d < kNodes; ++d) {
    const TrellisNode& source = track.nodes[d];
    if (!source.active) continue;
    for (std::size_t ti = 0; ti < targetCount; ++ti) {
      const uint32_t tau = targets[ti];
      if (tau >= kNodes) continue;
      const uint32_t mode = tau % 3;
      bool locked = false;
      // An edge from the locked node into an inactive detection node may pass on the mode-lock
      // probability even where the transition table forbids it. Such edges are flagged 2, so
      // EdgeCost uses the lock probability.
      if (d == track.lockedNode && tau >= firstDetectionNode && !track.nodes[tau].active)
        locked = lockProb[track.lockedNode % 3][mode] > kMinProbability;
      if (!(trProb[NodeClass(layout, d)][NodeClass(layout, tau)] >= kMinProbability) && !locked) continue;
      // A detection whose speed magnitude falls outside the target mode's DetFilter_Speed range
      // gets no edge.
      if (detection && (absSpeed < DetFilter_Speed[mode][0] || absSpeed > DetFilter_Speed[mode][1])) continue;

      // The decay uses the frames since the source's last detection minus one, so a detection in
      // the previous frame gives 0.
      kalman_->DecayFactors(mode,
                            static_cast<int32_t>(static_cast<int64_t>(currentFrame) - source.lastDetectionFrame - 1));
      float F[9];
      float Q[9];
      kalman_->TransitionAndNoise(dt, mode, F, Q);
      KalmanFilter::Predict(source.state, source.covariance, F, Q, predictedState[d][tau], predictedCovariance[d][tau]);

      // Edges into missed nodes need no gating; the prediction alone is kept.
      if (!detection) {
        edgeFlags[d][tau] = 1;
        any = true;
        continue;
      }
      bool pass = false;
      // An unassociated track is gated as a pair with the earlier cluster held for the source's
      // group (list 0 for mode 0, list 1 otherwise). Sources in missed groups give a negative k,
      // have no such cluster and fail.
      if (track.status == TrackStatus::Unassociated) {
        const int64_t k = static_cast<int64_t>(d / 3) - missGroups;
        Cluster* earlier = k >= 0 ? track.GetCluster(d % 3 == 0 ? 0 : 1, static_cast<std::size_t>(k)) : nullptr;
        pass = earlier != nullptr && kalman_->GatePair(dt, *earlier, *cluster, mode, edgeD2[d][tau], edgeGate2[d][tau]);
      } else {
        // Established tracks gate the edge prediction using the first two state values of the best
        // node.
        const TrellisNode& best = track.Node(track.bestNode);
        pass = kalman_->Gate(dt, predictedState[d][tau], best.state[0], best.state[1], *cluster, mode, edgeD2[d][tau],
                             edgeGate2[d][tau]);
      }
      if (pass) {
        edgeFlags[d][tau] = locked ? 2 : 1;
        any = true;
      }
    }
  }
  return any;
}

// Into a detection node the distance is the mean of the two gate distances. Into a missed node it
// is MissedDistance of the penalty b and the best competing same-mode detection from the same
// source. For example, weights 0.5 with gate scales 4 and 2 give b = 3. The offset is
// missPenaltyOffsets[1] from detection sources and [0] from missed ones.
void TrellisModule::EdgeCost(const TrackRecord& track, uint32_t d, uint32_t tau, float& cost, float& llrStep) const {
  const float b = missPenaltyWeights[0] * gateMaxRange2 + missPenaltyWeights[1] * gateMaxSpeed2;
  const float p = edgeFlags[d][tau] == 2 ? ModeLock_Prob.at(track.trellisState)[d % 3][tau % 3]
                                         : TrProb.at(track.trellisState)[NodeClass(layout, d)][NodeClass(layout, tau)];
  float u;
  if (IsDetectionNode(layout, tau)) {
    u = (edgeD2[d][tau][0] + edgeD2[d][tau][1]) / 2.0f;
  } else {
    float competing[kTrackClustersPerList + 1];
    std::size_t n = 0;
    for (int32_t i = 0; i < candidateLimit && n < kTrackClustersPerList + 1; ++i) {
      // Candidate detection node of tau's mode in group firstDetectionGroup + i: tau 1,
      // firstDetectionGroup 1 and i 0 give node 4.
      const int64_t e = tau % 3 + 3 * (static_cast<int64_t>(firstDetectionGroup) + i);
      if (e < 0 || e >= static_cast<int64_t>(kNodes) || edgeFlags[d][e] == 0) continue;
      competing[n++] = (edgeD2[d][e][0] + edgeD2[d][e][1]) / 2.0f;
    }
    u = MissedDistance(b, competing, n, IsDetectionNode(layout, d) ? missPenaltyOffsets[1] : missPenaltyOffsets[0]);
  }
  EdgeCostFrom(u, p, LLRv.at(0), LLRv.at(1), cost, llrStep);
}

// For each flagged target below TargetEnd, keeps the predecessor with the lowest capped
// accumulated metric, and on ties the lower source index. Unreached targets keep predecessor -1
// and kUnreachedMetric.
void TrellisModule::SelectSurvivors(TrackRecord& track) {
  for (std::size_t t = 0; t < kNodes; ++t) {
    survivorPredecessor[t] = -1;
    survivorMetric[t] = kUnreachedMetric;
    survivorLLR[t] = 0.0f;
  }
  const uint32_t end = TargetEnd();
  for (uint32_t tau = 0; tau < end; ++tau) {
    int32_t winner = -1;
    float winnerMetric = 0.0f;
    float winnerLLR = 0.0f;
    for (uint32_t d = 0; d < kNodes; ++d) {
      if (edgeFlags[d][tau] == 0) continue;
      float cost;
      float llrStep;
      EdgeCost(track, d, tau, cost, llrStep);
      const float metric = std::min(cost + track.nodes[d].accMetric, kMetricCap);
      const float llr = llrStep + track.nodes[d].accLLR;
      if (winner < 0 || metric < winnerMetric) {
        winner = static_cast<int32_t>(d);
        winnerMetric = metric;
        winnerLLR = llr;
      }
    }
    if (winner >= 0) {
      survivorPredecessor[tau] = winner;
      survivorMetric[tau] = winnerMetric;
      survivorLLR[tau] = winnerLLR;
    }
  }
  // Metrics are shifted so the smallest becomes 0, which keeps them from growing across frames:
  // {1.5, 3.0, 99.9} become {0, 1.5, 98.4}.
  float smallest = survivorMetric[0];
  for (std::size_t t = 1; t < kNodes; ++t) smallest = std::min(smallest, survivorMetric[t]);
  for (std::size_t t = 0; t < kNodes; ++t) survivorMetric[t] -= smallest;
}

// Targets without a survivor are deactivated. The others take the prediction along their winning
// edge, updated by the accepted cluster of their list and slot when there is one.
void TrellisModule::ApplySurvivors(TrackRecord& track) {
  for (uint32_t tau = 0; tau < kNodes; ++tau) {
    const int32_t a = survivorPredecessor[tau];
    if (a < 0) {
      track.DeactivateNode(tau);
      continue;
    }
    track.ActivateNode(tau);
    TrellisNode& node = track.nodes[tau];
    const float* xPred = predictedState[a][tau];
    const float* PPred = predictedCovariance[a][tau];
    Cluster* cluster = nullptr;
    const bool detection = IsDetectionNode(layout, tau);
    if (detection) {
      // Subtracting missGroups from the group gives the accepted slot. Mode 0 reads list 0, and
      // modes 1 and 2 read list 1.
      const int64_t k = static_cast<int64_t>(tau / 3) - missGroups;
      if (k >= 0 && k < static_cast<int64_t>(kTrackClustersPerList))
        cluster = acceptedClusters[tau % 3 == 0 ? 0 : 1][static_cast<std::size_t>(k)];
    }
    if (cluster != nullptr) {
      kalman_->Update(*cluster, tau % 3, xPred, PPred, node.state, node.covariance);
      node.lastDetectionFrame = currentFrame;
    } else {
      std::memcpy(node.state, xPred, sizeof node.state);
      std::memcpy(node.covariance, PPred, sizeof node.covariance);
      // Without a cluster, a detection node still counts as detected this frame, while a missed
      // node takes lastDetectionFrame from node a.
      node.lastDetectionFrame = detection ? currentFrame : track.nodes[a].lastDetectionFrame;
    }
    node.accMetric = survivorMetric[tau];
    node.accLLR = survivorLLR[tau];
  }
  // With no active node, no best or locked node is chosen.
  if (track.activeNodeCount == 0) return;

  // The best node has the lowest metric overall, first index on ties. The locked node keeps its
  // mode and moves to that mode's lowest-metric node: mode 1 compares nodes 1, 4, 7 and so on.
  uint32_t best = 0;
  for (uint32_t t = 1; t < kNodes; ++t)
    if (survivorMetric[t] < survivorMetric[best]) best = t;
  track.bestNode = best;

  const uint32_t lockedMode = track.lockedNode % 3;
  uint32_t locked = lockedMode;
  for (uint32_t t = lockedMode + 3; t < kNodes; t += 3)
    if (survivorMetric[t] < survivorMetric[locked]) locked = t;
  track.lockedNode = locked;

  // Nodes whose accumulated metric exceeds NodeMaxAccMet are pruned, except the locked node.
  for (uint32_t t = 0; t < kNodes; ++t)
    if (track.nodes[t].active && t != track.lockedNode && track.nodes[t].accMetric > NodeMaxAccMet)
      track.DeactivateNode(t);
}

// Candidates of each list are offered in order until the parallel limit is reached. A candidate is
// accepted only if ExpandNodes flagged an edge, and the j-th accepted one occupies group
// firstDetectionGroup + j. Missed edges are expanded last.
void TrellisModule::UpdateTrack(double t, int32_t frame, TrackRecord& track,
                                const std::vector<std::vector<Cluster*>>& candidates, const ClusterList& fastList,
                                const DopplerPowerProfile& profile) {
  acceptedCount = {};
  acceptedCandidates = {};
  acceptedClusters = {};
  currentTime = t;
  currentFrame = frame;
  std::memset(edgeFlags, 0, sizeof edgeFlags);

  // At most as many parallel detections per list as a track has detection groups.
  const int32_t parallel =
      std::min<int32_t>(MaxDetsInParallel.at(track.status), std::min<int32_t>(detectionGroups, kTrackClustersPerList));
  // Lists beyond the fixed table capacity are ignored.
  const std::size_t lists = std::min(candidates.size(), kTrackClusterLists);
  for (std::size_t i = 0; i < lists; ++i) {
    int32_t j = 0;
    for (std::size_t k = 0; k < candidates[i].size(); ++k) {
      if (j >= parallel) break;
      Cluster* c = candidates[i][k];
      if (ExpandNodes(track, firstDetectionGroup + j, c)) {
        acceptedCandidates[i][acceptedCount[i]++] = static_cast<uint32_t>(k);
        ++j;
        // An accepted cluster leaves sharedClusterIds, so KeepOutOfPool no longer holds it back.
        sharedClusterIds.erase(static_cast<uint32_t>(c->id));
      }
    }
  }
  ExpandNodes(track, 0, nullptr);

  SelectSurvivors(track);
  // Accepted clusters are resolved before ApplySurvivors, which reads them by list and slot.
  for (std::size_t i = 0; i < lists; ++i)
    for (std::size_t j = 0; j < acceptedCount[i]; ++j) acceptedClusters[i][j] = candidates[i][acceptedCandidates[i][j]];
  ApplySurvivors(track);

  // The previous clusters are released with this module as the guard that decides on pool return,
  // and only then are the accepted ones added.
  track.ReleaseClusters(this);
  for (std::size_t i = 0; i < lists; ++i)
    for (std::size_t j = 0; j < acceptedCount[i]; ++j)
      track.AddCluster(acceptedClusters[i][j], static_cast<uint32_t>(frame));
  track.MarkUpdated(t, static_cast<uint32_t>(frame));

  // A track the status logic marks deleted skips the walk test; the mode-change logic runs for
  // every status.
  const uint32_t s = statusLogic->Decide(track, static_cast<uint32_t>(frame));
  if (s != TrackStatus::Deleted && (walkTest != nullptr || walkTestInit != nullptr))
    WalkTest::Step(track, WalkTestFor(), fastList, profile, layout);
  modeChangeLogic->Update(track, s);
}
