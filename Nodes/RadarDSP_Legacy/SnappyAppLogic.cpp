/*
 * Turns each frame's slow and fast cluster lists into two presence outputs. Process creates a
 * detector's rings and crude track storage on the first call for that index, then routes the call
 * by stateMode. UpdateRdLogic runs one M-of-N detector step, merges the two detector states into
 * combinedState and writes rdOutput. UpdateCrudeTracker gates fast clusters to short-lived tracks
 * and writes crudeOutput. Within one call each cluster's `flag` counts the tracks holding it, and
 * every candidate's flag is set back to 0 before the call returns.
 */
#include "Nodes/RadarDSP_Legacy/SnappyAppLogic.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace {

// Shared by every snappy tracker of the process, also across threads.
std::atomic<uint32_t> crudeTrackIdCounter{0};

// Every size check in this file ends here, so each wrong size throws std::out_of_range with this
// one text.
[[noreturn]] void ThrowInvalidSubscript() { throw std::out_of_range("invalid vector subscript"); }

const ClusterList& ListAt(const std::vector<ClusterList>& lists, size_t index) {
  if (index >= lists.size()) ThrowInvalidSubscript();
  return lists[index];
}

// Linear ratio with no guard on noise: under IEEE float division a zero noise gives infinity, or
// NaN when power is also 0.
float Snr(const Cluster& cluster) { return cluster.power / cluster.noise; }

// Movement code of a radial speed: 0 within the stationary limit, 2 receding, 1 approaching.
uint8_t MovementCode(float radialSpeed, float stationaryLimit) {
  // The limit itself counts as stationary: with a limit of 0.5, a speed of -0.5 gives 0 and -0.6
  // gives 1.
  if (std::fabs(radialSpeed) <= stationaryLimit) return 0;
  return radialSpeed > 0.0f ? 2 : 1;
}

}  // namespace

// fetch_add returns the value before the increment, so ids start at 0. Relaxed order is enough
// because only the count itself is shared.
uint32_t NextCrudeTrackId() { return crudeTrackIdCounter.fetch_add(1, std::memory_order_relaxed); }

// --- crude tracks and smoother ----------------------------------------------------------------

void CrudeTrack::Hit(double at, const Cluster& cluster) {
  // `count` counts hits only while the track is tentative; a confirmed track counts its misses in
  // Miss instead. `window` grows on every frame either way.
  time = at;
  clusterId = static_cast<uint32_t>(cluster.id);
  range = cluster.range;
  radialSpeed = cluster.GetRadialSpeed();
  snr = Snr(cluster);
  ++window;
  if (state == SnappyAppLogic::CrudeTentative) ++count;
  ++updates;
}

void CrudeTrack::Miss() {
  ++window;
  if (state == SnappyAppLogic::CrudeConfirmed) ++count;
  ++updates;
}

// The first value passes through unsmoothed and `steps` stays 0, so the Step that follows starts
// the warm-up ramp.
void RangeSmoother::Start(float x) {
  value = x;
  started = true;
}

// While steps < steadySteps, alpha = steadyAlpha^(steadySteps / steps). With steadyAlpha 0.8 and
// steadySteps 4, steps 1..4 give 0.41, 0.64, 0.74 and 0.8. A low alpha weights the new value more,
// so early ranges follow the input closely. Step always increments `steps` first, so the division
// never sees 0.
float RangeSmoother::Step(float x) {
  const float previous = started ? value : 0.0f;
  started = true;
  ++steps;
  alpha = steps < steadySteps ? std::pow(steadyAlpha, static_cast<float>(steadySteps) / static_cast<float>(steps))
                              : steadyAlpha;
  value = (1.0f - alpha) * x + alpha * previous;
  return value;
}

// `value` stays, but because `started` is false the next present frame calls Start, which
// overwrites it.
void RangeSmoother::Reset() {
  steps = 0;
  started = false;
}

// --- set-up -------------------------------------------------------------------------------------

SnappyAppLogic::SnappyAppLogic() = default;

void SnappyAppLogic::SetFastThresholds(std::vector<float> ranges, std::vector<float> thresholds) {
  fastThresholds = std::make_unique<LinearInterpolator>(std::move(ranges), std::move(thresholds));
}

void SnappyAppLogic::SetSlowThresholds(std::vector<float> ranges, std::vector<float> thresholds) {
  slowThresholds = std::make_unique<LinearInterpolator>(std::move(ranges), std::move(thresholds));
}

void SnappyAppLogic::SetCrudeThresholds(std::vector<float> ranges, std::vector<float> thresholds) {
  crudeThresholds = std::make_unique<LinearInterpolator>(std::move(ranges), std::move(thresholds));
}

// Reads rangeSmoothingCoeff and rangeSmoothingSteadyStateCtr, so it must run after they are set.
void SnappyAppLogic::InitRangeSmoother() {
  rangeSmoother = RangeSmoother{rangeSmoothingCoeff, 0.0f, 0, rangeSmoothingCoeff, rangeSmoothingSteadyStateCtr, false};
}

void SnappyAppLogic::InitDetector(uint32_t index) {
  // Casting to unsigned keeps negative modes out: only modes 0 and 1 get a slow ring.
  if (index == 0 && static_cast<uint32_t>(stateMode) < 2) slowHistory.emplace();
  if (index == 1 && stateMode != 1) {
    fastHistory.emplace();
    // The storage the design gives the map refuses a negative size with this text.
    if (maxCrudeTracks < 0) throw std::length_error("get_next_capacity, allocator's max size reached");
    // Reserving the full capacity lets the inserts in UpdateCrudeTracker stay within this storage,
    // because new tracks stop at crudeTrackCapacity.
    crudeTracks.emplace();
    crudeTracks->reserve(static_cast<size_t>(maxCrudeTracks));
    crudeTrackCapacity = static_cast<size_t>(maxCrudeTracks);
    chosenCrudeTrack = nullptr;
    candidates.reserve(static_cast<size_t>(std::max(maxCandidates, 0)));
  }
  // The hold target is copied only here, so later changes to holdTarget have no effect on a
  // detector already set up.
  if (holdEnabled[index]) hold[index].target = holdTarget[index];
  initialised |= static_cast<uint8_t>(1u << index);
}

// --- per frame ----------------------------------------------------------------------------------

std::pair<steadfastOutputImpl&, steadfastOutputImpl&> SnappyAppLogic::Process(uint32_t frameCounter, double time,
                                                                              uint32_t index,
                                                                              std::vector<ClusterList>& clusterLists,
                                                                              const std::vector<float>& rangeWindow) {
  // When disabled, both outputs keep what was last written.
  if (!enabled) return {rdOutput, crudeOutput};
  if (index > 1) throw std::out_of_range("invalid vector<bool> subscript");
  if (!IsInitialised(index)) InitDetector(index);
  now = time;
  // Mode 0 runs both detectors and adds the crude tracker on fast calls; mode 1 runs only the slow
  // detector; mode 2 only the fast one; mode 3 the fast one plus the crude tracker. Any other mode
  // leaves the outputs unchanged.
  switch (stateMode) {
    case 0:
      UpdateRdLogic(frameCounter, index, clusterLists, rangeWindow);
      if (index == 1) UpdateCrudeTracker(frameCounter, clusterLists, rangeWindow);
      break;
    case 1:
      if (index == 0) UpdateRdLogic(frameCounter, 0, clusterLists, rangeWindow);
      break;
    case 2:
      if (index == 1) UpdateRdLogic(frameCounter, 1, clusterLists, rangeWindow);
      break;
    case 3:
      if (index == 1) {
        UpdateRdLogic(frameCounter, 1, clusterLists, rangeWindow);
        UpdateCrudeTracker(frameCounter, clusterLists, rangeWindow);
      }
      break;
    default:
      break;
  }
  return {rdOutput, crudeOutput};
}

bool SnappyAppLogic::Qualifies(const Cluster& cluster, const LinearInterpolator* thresholds,
                               const std::vector<float>& rangeWindow, float speedLimit) const {
  if (rangeWindow.size() < 2) ThrowInvalidSubscript();
  // The window [min, max] is inclusive, and a NaN range fails it.
  if (!(rangeWindow[0] <= cluster.range && cluster.range <= rangeWindow[1])) return false;
  // Written as a negation so that a NaN speed fails; a limit of 0 passes every other speed.
  if (!(std::fabs(cluster.GetRadialSpeed()) >= speedLimit)) return false;
  // A detector without a table was never set up for this map: it cannot qualify anything.
  if (thresholds == nullptr) return false;
  // Compares in dB. With a threshold of 12 dB at the cluster's range, an SNR of 20 (13.0 dB)
  // qualifies.
  return thresholds->Interpolate(cluster.range) <= 10.0f * std::log10(Snr(cluster));
}

void SnappyAppLogic::DetectorStep(uint32_t index, const ClusterList& list, const std::vector<float>& rangeWindow) {
  const LinearInterpolator* thresholds = index == 0 ? slowThresholds.get() : fastThresholds.get();
  const Cluster* found = nullptr;
  // The first qualifying cluster in list order wins, not the strongest one. The speed limit
  // follows the cluster's own mapIndex (0 when it has no config), while the threshold table
  // follows the detector index.
  for (const Cluster* c = list.head; c != nullptr; c = c->next) {
    const int32_t mapIndex = c->config != nullptr ? c->config->mapIndex : 0;
    if (mapIndex < 0 || mapIndex > 1) ThrowInvalidSubscript();
    if (Qualifies(*c, thresholds, rangeWindow, radialSpeedLimit[static_cast<size_t>(mapIndex)])) {
      found = c;
      break;
    }
  }
  DetectionRecord& record = records[index];
  // With no qualifying cluster the record keeps its last detection unchanged.
  if (found != nullptr) {
    record.valid = true;
    record.clusterId = static_cast<uint32_t>(found->id);
    record.range = found->range;
    record.radialSpeed = found->GetRadialSpeed();
    record.snr = Snr(*found);
    record.time = now;
  }
  const uint8_t flag = found != nullptr ? 1 : 0;
  if (index == 0) {
    // A detector without a ring pushes nothing and keeps its state.
    if (!slowHistory) return;
    slowHistory->Push(flag);
    record.state = NextDetectorState(record.state, *slowHistory, mSlow, nSlow);
  } else {
    if (!fastHistory) return;
    fastHistory->Push(flag);
    record.state = NextDetectorState(record.state, *fastHistory, mFast, nFast);
  }
}

void SnappyAppLogic::UpdateRdLogic(uint32_t frameCounter, uint32_t index, std::vector<ClusterList>& lists,
                                   const std::vector<float>& rangeWindow) {
  switch (stateMode) {
    case 0:
      if (index == 0) DetectorStep(0, ListAt(lists, 0), rangeWindow);
      if (index == 1) DetectorStep(1, ListAt(lists, 1), rangeWindow);
      break;
    case 1:
      if (index != 1) DetectorStep(0, ListAt(lists, 0), rangeWindow);
      break;
    case 2:
    case 3:
      if (index != 0) {
        if (lists.size() < 2) ThrowInvalidSubscript();
        DetectorStep(1, lists[1], rangeWindow);
      }
      break;
    default:
      break;
  }

  if (stateMode == 0) {
    for (size_t i = 0; i < 2; ++i) {
      HoldCounter& counter = hold[i];
      // A counter runs up only while its detector has never recorded a detection and is not
      // present. It stops once it equals its target; any other frame resets it.
      if (!records[i].valid && records[i].state != 1) {
        if (!counter.done) {
          ++counter.count;
          if (counter.count == counter.target) counter.done = true;
        }
      } else {
        counter.done = false;
        counter.count = 0;
      }
    }
  }

  switch (stateMode) {
    case 0: {
      const uint8_t s0 = records[0].state;
      const uint8_t s1 = records[1].state;
      // Only the low byte of a combination entry counts.
      if (combinedState == 0)
        combinedState = static_cast<uint8_t>(combineAbsent.at(s0).at(s1));
      else if (combinedState == 1)
        combinedState = static_cast<uint8_t>(combinePresent.at(s0).at(s1));
      else
        combinedState = 0;
      break;
    }
    case 1:
      combinedState = records[0].state;
      break;
    case 2:
    case 3:
      combinedState = records[1].state;
      break;
    default:
      combinedState = 0;
      break;
  }

  // The fast record is chosen whenever it has ever been valid, even when its detection is old,
  // ahead of the slow record.
  current = records[1].valid ? &records[1] : (records[0].valid ? &records[0] : nullptr);

  rdOutput.SetFrameCounter(frameCounter);
  float range = 0.0f;
  uint8_t movement = 0;
  // A present state reached through an M of 0 may have no detection behind it: range and
  // movement then stay 0.
  if (combinedState == 1 && current != nullptr) {
    range = current->range;
    if (smoothRange) {
      // The first present frame outputs the raw range; smoothing applies from the second present
      // frame on.
      if (!rangeSmoother.started)
        rangeSmoother.Start(range);
      else
        range = rangeSmoother.Step(range);
    }
    movement = MovementCode(current->radialSpeed, stationarySpeedLimit);
  }
  rdOutput.SetRange(range);
  rdOutput.SetDirection(movement);
  // Any nonzero combined state counts as present, but only state 1 gives confidence 5 and a range.
  rdOutput.SetPresent(combinedState != 0 ? 1u : 0u);
  rdOutput.SetConfidence(combinedState == 1 ? 5u : 0u);
  // Resetting on absence makes the next presence begin the warm-up again.
  if (combinedState == 0) rangeSmoother.Reset();
}

bool SnappyAppLogic::AssociationGate(CrudeTrack& track, Cluster& cluster) {
  const float dt = static_cast<float>(now - track.time);
  const float speed = cluster.GetRadialSpeed();
  float dv = std::fabs(speed - track.radialSpeed);
  if (unwrapRadialSpeed) {
    constexpr float twoPi = 2.0f * std::numbers::pi_v<float>;
    const float span = 2.0f * maxUnambiguousSpeed;
    // The speed difference is wrapped into ±maxUnambiguousSpeed through its phase. With a maximum
    // of 10, a track at -9 and a cluster at 9 give a raw dv of 18 but a wrapped dv of 2.
    const float phi = (speed - track.radialSpeed) * twoPi / span;
    dv = std::min(std::fabs(std::atan2(std::sin(phi), std::cos(phi)) * span / twoPi), dv);
  }
  if (crudeAssociationThresholds.size() < 2) ThrowInvalidSubscript();
  const float rangeGate = crudeAssociationThresholds[0];
  const float speedGate = crudeAssociationThresholds[1];
  if (dv > speedGate) return false;
  // The cluster's range, moved back by its own speed, must match the track, and the track's range,
  // moved forward by its speed, must match the cluster. Track 5 m at -1 m/s, dt 0.5 s, cluster 4.6
  // m at -1 m/s: both misses are 0.1, inside a 0.2 gate.
  const bool back = std::fabs(std::fabs(cluster.range - speed * dt) - track.range) <= rangeGate;
  const bool forward = std::fabs(std::fabs(dt * track.radialSpeed + track.range) - cluster.range) <= rangeGate;
  if (!(back && forward)) return false;
  ++cluster.flag;
  track.Hit(now, cluster);
  return true;
}

void SnappyAppLogic::UpdateCrudeTrackStates() {
  for (CrudeTrack& t : *crudeTracks) {
    // Unsigned on purpose: a window past its N wraps and counts as lost.
    const bool lost = (t.n - t.window < t.m - t.count) || (t.n <= t.window && t.count < t.m);
    const bool reached = t.m <= t.window && t.m <= t.count;
    // A confirmed track is deleted when its misses reach M; when M misses can no longer occur in
    // the window, the window simply restarts.
    if (t.state == CrudeTentative) {
      if (lost) {
        t.deleteFlag = true;
      } else if (reached) {
        t.state = CrudeConfirmed;
        t.m = mCrude[1][0];
        t.n = nCrude[1][0];
        t.count = 0;
        t.window = 0;
      }
    } else {
      if (lost) {
        t.count = 0;
        t.window = 0;
      } else if (reached) {
        t.deleteFlag = true;
        t.state = CrudeTentative;
      }
    }
  }
}

void SnappyAppLogic::UpdateCrudeTracker(uint32_t frameCounter, std::vector<ClusterList>& lists,
                                        const std::vector<float>& rangeWindow) {
  if (lists.size() < 2) ThrowInvalidSubscript();
  if (!crudeTracks) return;  // the fast detector was set up in mode 1: no crude map
  candidates.clear();
  const size_t limit = static_cast<size_t>(std::max(maxCandidates, 0));
  // Candidates point into the fast list and are valid only for this call.
  for (Cluster* c = lists[1].head; c != nullptr && candidates.size() < limit; c = c->next) {
    if (Qualifies(*c, crudeThresholds.get(), rangeWindow, crudeRadialSpeedLimit)) candidates.push_back(c);
  }

  // Each track takes at most the first candidate that passes its gate and is not yet held by
  // maxCrudeTracksPerDetection tracks. Tracks go in vector order, sorted by id.
  for (CrudeTrack& track : *crudeTracks) {
    bool hit = false;
    for (Cluster* c : candidates) {
      // The holder count is 8 bits wide: it saturates rather than wrap to "free".
      if (static_cast<int32_t>(c->flag) >= maxCrudeTracksPerDetection || c->flag == UINT8_MAX) continue;
      if (AssociationGate(track, *c)) {
        hit = true;
        break;
      }
    }
    if (!hit) track.Miss();
  }

  UpdateCrudeTrackStates();
  std::erase_if(*crudeTracks, [](const CrudeTrack& t) { return t.deleteFlag; });

  // New tracks come only from candidates that no track took, and only until the capacity is
  // reached. Each starts tentative with one hit in a window of one.
  for (Cluster* c : candidates) {
    if (crudeTracks->size() >= crudeTrackCapacity) break;
    if (c->flag != 0) continue;
    CrudeTrack track;
    track.id = NextCrudeTrackId();
    track.updates = 1;
    track.state = CrudeTentative;
    track.time = now;
    track.clusterId = static_cast<uint32_t>(c->id);
    track.range = c->range;
    track.radialSpeed = c->GetRadialSpeed();
    track.snr = Snr(*c);
    track.m = mCrude[0][1];
    track.n = nCrude[0][1];
    track.count = 1;
    track.window = 1;
    // Ids usually ascend, so the track lands at the end; after the counter wraps it sorts to the
    // front.
    const auto at = std::lower_bound(crudeTracks->begin(), crudeTracks->end(), track.id,
                                     [](const CrudeTrack& t, uint32_t id) { return t.id < id; });
    crudeTracks->insert(at, track);
  }

  chosenCrudeTrack = nullptr;
  for (const CrudeTrack& t : *crudeTracks) {
    if (t.state != CrudeConfirmed) continue;
    // Ascending ids: a later track wins only when strictly nearer.
    if (chosenCrudeTrack == nullptr || t.range < chosenCrudeTrack->range) chosenCrudeTrack = &t;
  }

  crudeOutput.SetFrameCounter(frameCounter);
  if (chosenCrudeTrack != nullptr) {
    crudeOutput.SetRange(chosenCrudeTrack->range);
    crudeOutput.SetPresent(1);
    crudeOutput.SetDirection(MovementCode(chosenCrudeTrack->radialSpeed, stationarySpeedLimit));
    crudeOutput.SetConfidence(7);
  } else {
    crudeOutput.SetRange(0.0f);
    crudeOutput.SetPresent(0);
    crudeOutput.SetDirection(0);
    crudeOutput.SetConfidence(0);
  }
  // Only candidates can have been counted up, because AssociationGate sees no other clusters.
  for (Cluster* c : candidates) c->flag = 0;
}

// --- percentages ----------------------------------------------------------------------------------

float SnappyAppLogic::GetRdPresencePercent() const {
  // Reports the share of frames with a detection among the last N[1][0]. With N 10 and 3 misses it
  // gives 70. When N exceeds the frames held, CountLast gives 0 and the result is 100. Modes 0 and
  // 1 take the larger of the fast and slow values.
  if (rdOutput.GetPresent() != 1) return 0.0f;
  float f = 0.0f;
  if (stateMode != 1 && IsInitialised(1) && fastHistory) {
    const uint32_t n = nFast[1][0];
    const float z = static_cast<float>(fastHistory->CountLast(n, 0));
    f = (1.0f - z / static_cast<float>(n)) * 100.0f;
  }
  if (stateMode != 0 && stateMode != 1) return f;
  if (IsInitialised(0) && slowHistory) {
    const uint32_t n = nSlow[1][0];
    const float z = static_cast<float>(slowHistory->CountLast(n, 0));
    f = std::max(f, (1.0f - z / static_cast<float>(n)) * 100.0f);
  }
  return f;
}

float SnappyAppLogic::GetCrudePresencePercent() const {
  if (crudeOutput.GetPresent() != 1 || chosenCrudeTrack == nullptr) return 0.0f;
  // A confirmed track's count holds its misses, so N 8 with 2 misses gives 75.
  return (1.0f - static_cast<float>(chosenCrudeTrack->count) / static_cast<float>(nCrude[1][0])) * 100.0f;
}
