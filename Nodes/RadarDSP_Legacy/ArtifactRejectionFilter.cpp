/*
 * Runs the artifact rejection filter once per frame. Update first sets windows whose owner died
 * from Following to Occupied. It then, for each track, opens a window, moves one along with its
 * owner, or assigns a stationary track to the nearest fitting window. Next it ages each window
 * through Occupied, Fading and Expired, narrowing it around its hits, and removes expired windows.
 * Last, it silences active stationary tracks without a walk latch. The state vector must be sorted
 * by ascending id for Find. TrackWindow gives the bounds a track would open or follow.
 */
#include "Nodes/RadarDSP_Legacy/ArtifactRejectionFilter.hpp"

#include <algorithm>
#include <cmath>

namespace {

// Binary search, so the states must be sorted by ascending id; returns null for an absent id.
const PresenceTrackState* Find(const ArtifactRejectionFilter::StateMap& states, uint32_t id) {
  auto it = std::lower_bound(states.begin(), states.end(), id,
                             [](const auto& entry, uint32_t key) { return entry.first < key; });
  return it != states.end() && it->first == id ? &it->second : nullptr;
}

// Modes 0 and 1 count as stationary; mode 2 is the walking mode that TrackWindow extends.
bool IsStationaryMode(int32_t mode) { return mode == 0 || mode == 1; }

// Keeps the centre; a window from 2 to 6 narrowed to width 2 becomes 3 to 5.
void NarrowTo(ArfWindow& w, float width) {
  const float c = w.lo + (w.hi - w.lo) / 2.0f;
  w.lo = c - width / 2.0f;
  w.hi = c + width / 2.0f;
}

void SetClosed(ArfWindow& w, float lo, float hi) {
  w.lo = lo;
  w.hi = hi;
  if (w.hi - w.lo > w.MaxClosedWidth) NarrowTo(w, w.MaxClosedWidth);
}

// Ages count updates for as long as a window lives; they stop at the largest value.
int32_t Older(int32_t& age) {
  // Returns the age before the step, so callers can compare the age the window had on entry.
  const int32_t old = age;
  if (age < std::numeric_limits<int32_t>::max()) ++age;
  return old;
}

uint32_t Predictions(const PresenceTrackRecord& r) {
  // Updates since the last detection, computed in uint32; update 120 after detection 117 gives 3.
  return static_cast<uint32_t>(r.lastUpdateFrame) - static_cast<uint32_t>(r.lastDetectionFrame);
}

}  // namespace

ArfWindowBounds ArtifactRejectionFilter::TrackWindow(const PresenceTrackState& state, float timeStep) const {
  const PresenceTrackRecord& r = *state.record;
  const int32_t mode = r.LockedMode();
  float range = r.lockedRange;
  float speed = r.lockedRadialSpeed;
  if (r.NodeHasCluster(r.lockedNode)) {
    // When the locked node has a cluster, its last cluster values replace the locked ones, at
    // index 0 for mode 0 and index 1 otherwise.
    const std::size_t k = mode == 0 ? 0 : 1;
    range = state.lastClusterRange[k];
    speed = state.lastClusterRadialSpeed[k];
  }
  float extension = 0.0f;
  // In the walking mode, 3 predictions at 0.1 s and 2 m/s add 0.6 m on the side the track moves
  // toward; a negative speed gives a negative extension, added to the start offset.
  if (mode == 2) extension = static_cast<float>(std::max<uint32_t>(1u, Predictions(r))) * timeStep * speed;
  std::array<float, 2> d = config.WindowDeltaRange;
  if (speed > 0.0f) {
    d[1] += extension;
  } else {
    d[0] += extension;
  }
  // Bounds are clamped to 0 to 100 m.
  const float lo = std::max(range + d[0], kArfMinRange);
  const float hi = std::min(range + d[1], kArfMaxRange);
  // An empty window comes back as 0 to 0, below the minimum width, so it is neither opened nor
  // moved.
  if (hi - lo < 0.0f) return {0.0f, 0.0f};
  // An over-wide window keeps the end the track moves toward; with hi 30 and a maximum of 10, a
  // receding track gets 20 to 30.
  if (hi - lo > config.MaxWindowWidth) {
    if (speed > 0.0f) return {hi - config.MaxWindowWidth, hi};
    return {lo, lo + config.MaxWindowWidth};
  }
  return {lo, hi};
}

void ArtifactRejectionFilter::Update(StateMap& states, const std::vector<uint32_t>& deadIds, float timeStep) {
  // Owner death: its window stops following and waits for stationary tracks.
  for (uint32_t dead : deadIds) {
    for (ArfWindow& w : windows) {
      if (static_cast<uint32_t>(w.owner) != dead) continue;
      if (w.state == ArfState::Following) w.state = ArfState::Occupied;
      // The opening check allows a track at most one window, so the search stops at the first
      // match.
      break;
    }
  }

  for (auto& [id, state] : states) {
    const PresenceTrackRecord& r = *state.record;
    const int32_t mode = r.LockedMode();
    const bool active = IsActiveClass(state.tag);
    const auto owned = [&](const ArfWindow& w) { return w.owner == r.trackId; };

    // Opening.
    const bool statusMayTrigger =
        r.status >= 0 && r.status <= 2 && config.TrackStatusAllowedToTrigger[static_cast<std::size_t>(r.status)] != 0;
    // Opening needs an active track whose status is allowed to trigger and whose walk latch is
    // set, no window owned by it yet, and fewer than 50 windows.
    if (active && statusMayTrigger && state.walkLatch != 0 && std::none_of(windows.begin(), windows.end(), owned) &&
        windows.size() < kMaxArfWindows) {
      const ArfWindowBounds b = TrackWindow(state, timeStep);
      if (b.hi - b.lo >= kArfMinWindowWidth) {
        ArfWindow w;
        w.owner = r.trackId;
        w.FadingTimeout = config.FadingTimeout;
        w.OpenTimeout = config.OpenTimeout;
        w.ExtendedOpenTimeout = config.ExtendedOpenTimeout;
        w.DeleteAgeLim = config.DeleteAgeLim;
        w.ClosedDeltaRange = config.ClosedDeltaRange;
        w.MaxClosedWidth = config.MaxClosedWidth;
        // Stationary tracks established at or after this time may join the window without a walk
        // latch.
        w.timeStamp = r.lastUpdateTime - static_cast<double>(config.TimeStampDelta[static_cast<std::size_t>(mode)]);
        w.lo = b.lo;
        w.hi = b.hi;
        windows.push_back(w);
      }
    }

    // Following the owner while it is still being detected.
    if (static_cast<int64_t>(Predictions(r)) <= config.TriggerNumUpdates[static_cast<std::size_t>(mode)]) {
      // Only a Following window still in its open phase moves; inOpen comes from the previous
      // update's window pass.
      for (ArfWindow& w : windows) {
        if (w.state != ArfState::Following || w.inOpen != 1 || !owned(w)) continue;
        const ArfWindowBounds b = TrackWindow(state, timeStep);
        if (b.hi - b.lo >= kArfMinWindowWidth) {
          w.lo = b.lo;
          w.hi = b.hi;
        }
      }
    }

    // Assignment of a stationary active track to a window.
    if (active && IsStationaryMode(mode)) {
      // A track keeps its window owner while a window of that owner exists; otherwise it takes the
      // non-Following window that contains its range and has the nearest centre, and on equal
      // distance the earlier window wins.
      const bool keep = state.arfOwner >= 0 && std::any_of(windows.begin(), windows.end(), [&](const ArfWindow& w) {
                          return w.owner == state.arfOwner;
                        });
      if (!keep) {
        state.arfOwner = -1;
        const ArfWindow* chosen = nullptr;
        float bestDistance = 0.0f;
        for (const ArfWindow& w : windows) {
          if (w.state == ArfState::Following) continue;
          if (!(w.lo <= r.lockedRange && r.lockedRange <= w.hi)) continue;
          if (!(r.establishedTime >= w.timeStamp || state.walkLatch != 0)) continue;
          const float distance = std::fabs((w.lo + w.hi) / 2.0f - r.lockedRange);
          if (chosen == nullptr || distance < bestDistance) {
            chosen = &w;
            bestDistance = distance;
          }
        }
        if (chosen != nullptr) state.arfOwner = chosen->owner;
      }
    }
  }

  for (ArfWindow& w : windows) {
    w.minRange = std::numeric_limits<float>::infinity();
    w.maxRange = -std::numeric_limits<float>::infinity();
    w.hitCount = 0;
    // The open phase lasts while the age is below OpenTimeout.
    w.inOpen = w.age < w.OpenTimeout ? 1 : 0;
    const PresenceTrackState* owner = Find(states, static_cast<uint32_t>(w.owner));
    const bool ownerActive = owner != nullptr && IsActiveClass(owner->tag);

    // Only the dead-owner step above moves a window out of Following; after the open phase, an
    // active owner pins the window to its locked range ± ClosedDeltaRange.
    if (w.state == ArfState::Following) {
      const int32_t oldAge = Older(w.age);
      if (oldAge < w.OpenTimeout) continue;
      if (ownerActive) {
        const float x = owner->record->lockedRange;
        SetClosed(w, x - w.ClosedDeltaRange, x + w.ClosedDeltaRange);
      }
      continue;
    }

    // A window whose owner is active again returns to Following; its age is not reset.
    if (ownerActive) {
      w.state = ArfState::Following;
      w.emptyCount = 0;
      continue;
    }
    // Hits are active tracks assigned to this window's owner that lie inside it, and each hit sets
    // the track's walk latch, which spares it from silencing.
    for (auto& [id, state] : states) {
      if (!IsActiveClass(state.tag) || state.arfOwner != w.owner) continue;
      const float range = state.record->lockedRange;
      if (!(w.lo <= range && range <= w.hi)) continue;
      ++w.hitCount;
      w.minRange = std::min(w.minRange, range);
      w.maxRange = std::max(w.maxRange, range);
      state.walkLatch = 1;
    }
    Older(w.age);
    // With FadingTimeout 2, a Fading window with no hits counts 1, then 2, and expires on the
    // third empty update; a single hit returns it to Occupied.
    if (w.state == ArfState::Occupied) {
      if (w.hitCount == 0) w.state = ArfState::Fading;
    } else if (w.state == ArfState::Fading) {
      if (w.hitCount != 0) {
        w.state = ArfState::Occupied;
        w.emptyCount = 0;
      } else if (w.emptyCount < w.FadingTimeout) {
        ++w.emptyCount;
      } else {
        w.state = ArfState::Expired;
      }
    }
    // After the open phase, an occupied window narrows to the span of its hits ± ClosedDeltaRange,
    // capped at MaxClosedWidth.
    if (w.inOpen == 0 && w.state == ArfState::Occupied && w.hitCount != 0)
      SetClosed(w, w.minRange - w.ClosedDeltaRange, w.maxRange + w.ClosedDeltaRange);
  }

  // Removal keeps the remaining windows in creation order.
  windows.erase(
      std::remove_if(windows.begin(), windows.end(), [](const ArfWindow& w) { return w.state == ArfState::Expired; }),
      windows.end());

  for (auto& [id, state] : states) {
    // Active stationary tracks that no window ever latched are silenced.
    if (IsActiveClass(state.tag) && state.walkLatch == 0 && IsStationaryMode(state.record->LockedMode()))
      state.tag = TrackTag::Silent;
  }
}
