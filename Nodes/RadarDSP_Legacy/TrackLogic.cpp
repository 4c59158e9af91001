/*
 * Decides what a track becomes after each trellis step. TrackStatusLogic::Decide deletes a track,
 * or moves it from New through Unassociated and Tentative to Established, using per-mode tables
 * indexed by the best node's mode (node index mod 3). ModeChangeLogic::Update keeps TrellisState
 * codes in the range 0 to 14, five per locked mode. When an established track's best node leaves
 * the locked mode, it starts an M-of-N count from ModeChange_M_N; CountMofN then either locks the
 * new mode or gives up, and StateForKind turns that outcome into the next code. WalkTest::Step
 * collects samples from the cluster behind the locked node and latches state 2 once the samples
 * fit steady motion over enough range.
 */
#include "Nodes/RadarDSP_Legacy/TrackLogic.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

// Codes are 5a plus an offset: 0 for other statuses, 1 for tentative and 2 for established when
// the modes agree, and 3 or 4 for a change toward one of the other two modes. The suffix table in
// TrackRecords.cpp lists them in the same order.
uint32_t TrellisStateCode(uint32_t a, uint32_t b, uint32_t status) {
  if (a == b) {
    if (status == TrackStatus::Tentative) return 5 * a + 1;
    if (status == TrackStatus::Established) return 5 * a + 2;
    return 5 * a;
  }
  // For example, a = 1 and b = 2 give 9, and a = 2 and b = 0 give 13. A target mode outside 0 to 2
  // falls into the second code of its row.
  switch (a) {
    case 0:
      return b == 1 ? 3u : 4u;
    case 1:
      return b == 0 ? 8u : 9u;
    case 2:
      return b == 0 ? 13u : 14u;
    default:
      return 5 * a;
  }
}

// Nodes come in groups of three, one per mode, with the miss groups first. For 1 miss group and 2
// detection groups, indices 3 to 8 are detection nodes. The 64-bit sums cannot overflow.
bool IsDetectionNode(const NodeLayoutPair& layout, uint32_t index) {
  const int64_t first = 3 * static_cast<int64_t>(layout.missGroups);
  const int64_t end = 3 * (static_cast<int64_t>(layout.missGroups) + layout.detectionGroups);
  return static_cast<int64_t>(index) >= first && static_cast<int64_t>(index) < end;
}

namespace {

// The cluster behind a detection node: list of the node's mode, slot = group - missed groups.
Cluster* ClusterBehind(const TrackRecord& track, uint32_t node, const NodeLayoutPair& layout) {
  // With 1 miss group, node 7 is group 2, which gives slot 1. Since 7 mod 3 is 1, it reads cluster
  // list 1. Miss nodes give a negative slot and return nullptr.
  const int64_t k = static_cast<int64_t>(node / 3) - layout.missGroups;
  if (k < 0) return nullptr;
  return track.GetCluster(node % 3 == 0 ? 0 : 1, static_cast<std::size_t>(k));
}

}  // namespace

// Deletion is tested before the status switch, so a deleted track is never confirmed in the same
// call.
uint32_t TrackStatusLogic::Decide(TrackRecord& track, uint32_t frame) const {
  const uint32_t m = track.bestNode % 3;
  const uint32_t s = track.status;
  const TrellisNode& best = track.Node(track.bestNode);
  // A New track is never deleted here.
  if (s != TrackStatus::New) {
    if (track.activeNodeCount == 0) return TrackStatus::Deleted;
    // The difference is unsigned, so the frame counter must not be behind lastDetectionFrame.
    if (frame - track.lastDetectionFrame >= DeleteTrackNoDetUpdate.at(m).at(s)) return TrackStatus::Deleted;
    if (DeleteTrackAccLLR.at(m).at(s) >= best.accLLR) return TrackStatus::Deleted;
  }
  switch (s) {
    case TrackStatus::Unassociated:
      return track.numUpdates > 1 ? TrackStatus::Tentative : TrackStatus::New;
    case TrackStatus::Tentative: {
      // A best LLR at or above the threshold confirms the track. Every active node is then shifted
      // by the same amount, so the largest active LLR equals TrackConfStart and the gaps between
      // nodes are kept.
      if (best.accLLR >= TrackConfThr.at(m)) {
        const float start = TrackConfStart.at(m);
        // The largest value starts at 0. If every active LLR is negative, they all rise by exactly
        // TrackConfStart.
        float largest = 0.0f;
        for (const auto& node : track.nodes)
          if (node.active) largest = std::max(largest, node.accLLR);
        // Example: a largest LLR of 12 and a start of 5 take 7 off each active node.
        for (auto& node : track.nodes)
          if (node.active) node.accLLR += start - largest;
        return TrackStatus::Established;
      }
      return TrackStatus::Tentative;
    }
    case TrackStatus::Established:
      return TrackStatus::Established;
    case TrackStatus::New:
      // Exactly one update moves a New track to Unassociated. From there, more than one update
      // makes it Tentative.
      return track.numUpdates == 1 ? TrackStatus::Unassociated : TrackStatus::New;
    default:
      return TrackStatus::New;
  }
}

void ModeChangeLogic::Reserve() {
  pendingCodes.reserve(4);
  sameModeCodes.reserve(4);
}

void ModeChangeLogic::Release() {
  // Swapping with an empty vector frees the capacity, which clear would keep.
  std::vector<int32_t>().swap(pendingCodes);
  std::vector<int32_t>().swap(sameModeCodes);
}

// Without its own layout, the global NodeLayout is used.
const NodeLayoutPair& ModeChangeLogic::Layout() const { return layout != nullptr ? *layout : NodeLayout; }

void ModeChangeLogic::ComputePending(const TrackRecord& track, uint32_t status) {
  pendingCodes.clear();
  const uint32_t B = track.bestNode;
  const uint32_t L = track.lockedNode;
  // A pending change needs the best node to be a detection node in another mode while the locked
  // node is not a detection node. The code then names the move from the locked mode to the best
  // node's mode.
  if (B % 3 != L % 3 && IsDetectionNode(Layout(), B) && !IsDetectionNode(Layout(), L))
    pendingCodes.push_back(static_cast<int32_t>(TrellisStateCode(L % 3, B % 3, status)));
}

// Returns the kind for StateForKind: 1 to keep counting, 2 to lock the best node's mode, 3 to drop
// the change.
uint32_t ModeChangeLogic::CountMofN(TrackRecord& track, uint32_t s) {
  const uint32_t M = track.modeChangeM;
  const uint32_t N = track.modeChangeN;
  pendingCodes.clear();
  sameModeCodes.clear();
  const uint32_t B = track.bestNode;
  const uint32_t L = track.lockedNode;
  // A detection in the locked mode ends any change in progress.
  if (IsDetectionNode(Layout(), B) && B % 3 == L % 3)
    sameModeCodes.push_back(static_cast<int32_t>(TrellisStateCode(L % 3, L % 3, s)));
  ComputePending(track, s);
  track.SetStatus(s);
  if (!sameModeCodes.empty()) {
    track.modeChangeHits = track.modeChangeFrames = 0;
    return 3;
  }
  ++track.modeChangeFrames;
  // A hit needs the same pending change that the running trellis state encodes.
  if (!pendingCodes.empty() && static_cast<uint32_t>(pendingCodes.front()) == track.trellisState)
    ++track.modeChangeHits;
  const uint32_t hits = track.modeChangeHits;
  const uint32_t frames = track.modeChangeFrames;
  // Abandons the count as soon as the hits still needed exceed the frames still left.
  if (M - hits > N - frames) {
    track.modeChangeHits = track.modeChangeFrames = 0;
    return 3;
  }
  // Trace with M = 3 and N = 5, starting from 1 hit in 1 frame: a hit gives 2 of 2 and returns 1.
  // Another hit gives 3 of 3 and locks. With misses instead, 1 hit in 3 frames reaches this test
  // and falls through to the reset below.
  if (frames < M) return 1;
  // Locking copies the best node into lockedNode and clears the counters for the next change.
  if (hits >= M) {
    track.lockedNode = track.bestNode;
    track.modeChangeHits = track.modeChangeFrames = 0;
    return 2;
  }
  track.modeChangeHits = track.modeChangeFrames = 0;
  return 3;
}

// Kinds 0, 2 and 3 all encode the locked mode with no target. Kind 2 comes after CountMofN has
// already moved lockedNode.
uint32_t ModeChangeLogic::StateForKind(TrackRecord& track, uint32_t kind) const {
  switch (kind) {
    case 0:
      return TrellisStateCode(track.lockedNode % 3, track.lockedNode % 3, track.status);
    case 1:
      return track.trellisState;
    case 2:
      return TrellisStateCode(track.bestNode % 3, track.bestNode % 3, track.status);
    // Dropping a change deactivates the best node when it differs from the locked one, returns the
    // best node to the locked node and zeroes its accumulated metric.
    case 3:
      if (track.bestNode != track.lockedNode) {
        track.DeactivateNode(track.bestNode);
        track.bestNode = track.lockedNode;
        track.Node(track.bestNode).accMetric = 0.0f;
      }
      return TrellisStateCode(track.lockedNode % 3, track.lockedNode % 3, track.status);
    default:
      return kTrellisStateNone;
  }
}

// Codes past 14, such as kTrellisStateNone, are left unchanged by the switch.
void ModeChangeLogic::Update(TrackRecord& track, uint32_t s) {
  if (s == TrackStatus::Deleted) {
    track.SetStatus(s);
    return;
  }
  // Unassociated and tentative codes of each mode (5a and 5a + 1) only follow the status.
  switch (track.trellisState) {
    case 0:
    case 1:
    case 5:
    case 6:
    case 10:
    case 11:
      track.SetStatus(s);
      track.trellisState = TrellisStateCode(track.lockedNode % 3, track.lockedNode % 3, track.status);
      return;
    // Established codes. This is the only place where a mode-change count starts.
    case 2:
    case 7:
    case 12: {
      ComputePending(track, s);
      track.SetStatus(s);
      if (!pendingCodes.empty()) {
        const uint32_t code = static_cast<uint32_t>(pendingCodes.front());
        // Row of the change: two codes per locked mode, 5 apart.
        const uint32_t row = 2 * (code / 5) + (code % 5 == 4 ? 1 : 0);
        // Code 3 (0 to 1) selects row 0, 4 selects 1, 8 selects 2, 9 selects 3, 13 selects 4 and
        // 14 selects 5, matching the header's row order. Column 0 is M and column 1 is N.
        const auto& rule = ModeChange_M_N.at(row);
        track.SetModeChangeRule(static_cast<uint32_t>(rule[0]), static_cast<uint32_t>(rule[1]));
        track.trellisState = code;
      } else {
        track.trellisState = StateForKind(track, 0);
      }
      return;
    }
    // Codes 5a + 3 and 5a + 4 mean a change is being counted.
    case 3:
    case 4:
    case 8:
    case 9:
    case 13:
    case 14: {
      const uint32_t kind = CountMofN(track, s);
      track.trellisState = StateForKind(track, kind);
      return;
    }
    default:
      return;
  }
}

// 0 dB gives 1, 3 dB gives about 2, and 10 dB gives 10.
void WalkTestConfig::UpdateOppositeThreshold() {
  oppositeThreshold = std::pow(10.0f, PowerBalanceTest_OppositeThr_dB / 10.0f);
}

namespace WalkTest {

// Checks are in order: mode enabled, locked node is a detection node, cluster present, enough
// speed, symmetry test, power balance. The first one that fails rejects the sample.
bool SampleEligible(const TrackRecord& track, const WalkTestConfig& config, const ClusterList& fastList,
                    const DopplerPowerProfile& profile, const NodeLayoutPair& layout) {
  const uint32_t m = track.lockedNode % 3;
  // Miss nodes have no cluster behind them, so they cannot serve as a sample.
  if (config.mode_used.at(m) == 0 || !IsDetectionNode(layout, track.lockedNode)) return false;
  Cluster* c = ClusterBehind(track, track.lockedNode, layout);
  if (c == nullptr) return false;
  const float r = c->range;
  const float v = c->GetRadialSpeed();
  if (std::fabs(v) < config.MinRadSpeed.at(m)) return false;
  // Only comparatively fast clusters take part in the symmetry test, and only clusters close in
  // range are compared.
  if (config.RunSymmetryTest != 0 && std::fabs(v) >= config.SymmetryTest_MinRadSpeed) {
    for (Cluster* x = fastList.head; x != nullptr; x = x->next) {
      if (x == c) continue;
      const float vx = x->GetRadialSpeed();
      if (std::fabs(vx) < config.SymmetryTest_MinRadSpeed || std::fabs(x->range - r) > config.SymmetryTest_MaxRangeDiff)
        continue;
      // A mirror echo has nearly the opposite speed at nearly the same range. A harmonic has about
      // twice the speed.
      if (std::fabs(v + vx) <= config.SymmetryTest_MaxRadSpeedDiff) return false;         // mirror echo
      if (std::fabs(vx - 2.0f * v) <= config.HarmonicTest_MaxRadSpeedDiff) return false;  // harmonic
    }
  }
  // Only mode 2 runs the balance test. The own side follows the speed's sign: v = -1.5 compares
  // approaching power with leaving power.
  if (config.RunPowerBalanceTest != 0 && m == 2) {
    const int own = v >= 0.0f ? 2 : 0;
    const int other = v >= 0.0f ? 0 : 2;
    const float ownPower = profile.Sum(own, r, config.PowerBalanceTest_RangeDiff);
    const float oppositePower = profile.Sum(other, r, config.PowerBalanceTest_RangeDiff);
    // With no opposite power, a positive own power gives infinity and passes, while zero on both
    // sides gives NaN and fails.
    return ownPower / oppositePower >= config.oppositeThreshold;
  }
  return true;
}

void Step(TrackRecord& track, const WalkTestConfig& config, const ClusterList& fastList,
          const DopplerPowerProfile& profile, const NodeLayoutPair& layout) {
  WalkTestState& w = track.walkTest;
  // State 2 is latched, so a passed track is never sampled again.
  if (w.state == 2) return;
  if (!SampleEligible(track, config, fastList, profile, layout)) {
    w.state = 0;
    w.count = 0;
    return;
  }
  // The count includes the first sample, so after n samples count - 1 residuals have been summed.
  ++w.count;
  const uint32_t m = track.lockedNode % 3;
  Cluster* c = ClusterBehind(track, track.lockedNode, layout);
  const float r = c->range;
  const float v = c->GetRadialSpeed();
  // The first sample only sets the reference values. Distances are computed from the second sample
  // on.
  if (w.state == 0) {
    w.state = 1;
    w.prevTime = track.lastUpdateTime;
    w.firstRange = w.minRange = w.maxRange = w.prevRange = r;
    w.prevSpeed = v;
    w.maxAbsSpeed = std::fabs(v);
    w.normalisedD2 = w.sumSquares = 0.0f;
    return;
  }
  auto fail = [&w] {
    w.state = 0;
    w.count = 0;
  };
  // Too many samples without passing restarts the test. Its next eligible sample starts a new run.
  if (w.count > config.MaxAge.at(m)) return fail();
  w.minRange = std::min(w.minRange, r);
  w.maxRange = std::max(w.maxRange, r);
  w.maxAbsSpeed = std::max(w.maxAbsSpeed, std::fabs(v));
  const float dt = static_cast<float>(track.lastUpdateTime - w.prevTime);
  // The range change minus the trapezoid of the two speeds. From 10 m to 10.5 m with speeds 0.8
  // and 1.2 over dt 0.5, the prediction is 2.0 × 0.5 × 0.5 = 0.5, so the residual is 0.
  const float residual = (r - w.prevRange) - (v + w.prevSpeed) * dt * 0.5f;
  w.sumSquares += residual * residual;
  const float sv = config.sigma_V.at(m);
  const float sr = config.sigma_R.at(m);
  // The mean squared residual divided by its expected variance from speed noise over dt and range
  // noise at both ends.
  w.normalisedD2 = w.sumSquares / ((0.5f * dt * dt * sv * sv + 2.0f * sr * sr) * static_cast<float>(w.count - 1));
  // A distance that is not a number cannot pass.
  if (!std::isfinite(w.normalisedD2)) return fail();
  // While the range span is short, only the distance can fail the test. The track keeps sampling
  // but cannot pass yet.
  if (w.maxRange - w.minRange < config.MinRangeDiff.at(m)) {
    if (w.normalisedD2 > config.MaxD2.at(m)) return fail();
  } else {
    if (w.normalisedD2 > config.MaxD2.at(m) || w.maxAbsSpeed < config.MaxAbsSpeed.at(m)) return fail();
    // Passing needs a large enough span, enough speed and at least MinAge samples. Until then, the
    // sampling goes on.
    if (w.count >= config.MinAge.at(m)) w.state = 2;
  }
  // The previous values advance only for a sample that survived. Failed samples restart from state
  // 0.
  w.prevTime = track.lastUpdateTime;
  w.prevRange = r;
  w.prevSpeed = v;
}

}  // namespace WalkTest
