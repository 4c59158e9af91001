/*
 * Runs the per-frame presence decision over the tracker's records. Update refreshes the id-sorted
 * state vector from the records and dead ids. It then computes priorities from the tags left by
 * the previous frame, re-tags each track by walking the filter chains linked at Init, and runs the
 * artifact rejection filter. Next it applies active and dead zones, decides presence with a
 * per-mode hold, writes the steadfast output and builds the track list. States point into the
 * caller's records, so every step after MaintainStates relies on each state having this frame's
 * record.
 */
#include "Nodes/RadarDSP_Legacy/PresenceAppLogic.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"

namespace {

bool Within(float value, const std::array<float, 2>& lim) { return lim[0] <= value && value <= lim[1]; }

bool IsAssociatedNode(int32_t node) { return node >= kFirstAssociatedNode && node < kPresenceNodeCount; }

uint8_t MovementCode(float radialSpeed, float stationaryLim) {
  if (std::fabs(radialSpeed) <= stationaryLim) return 0;
  return radialSpeed > 0.0f ? 2 : 1;
}

// Combines a filter's tag into a chain's running tag.
TrackTag Combine(TrackTag running, TrackTag filterTag) {
  // NotSet takes the filter's tag. Silent can only rise to Silent4Ever. Active is replaced by any
  // filter tag that is set. Silent4Ever, Active4Ever and other values stay as they are.
  switch (running) {
    case TrackTag::NotSet:
      return filterTag;
    case TrackTag::Silent:
      return filterTag == TrackTag::Silent4Ever ? TrackTag::Silent4Ever : TrackTag::Silent;
    case TrackTag::Active:
      return filterTag == TrackTag::NotSet ? TrackTag::Active : filterTag;
    default:
      return running;
  }
}

// Rank of a chain's tag when several chains contribute: Silent4Ever, Silent, Active4Ever, Active.
int TagRank(TrackTag tag) {
  switch (tag) {
    case TrackTag::Silent4Ever:
      return 4;
    case TrackTag::Silent:
      return 3;
    case TrackTag::Active4Ever:
      return 2;
    case TrackTag::Active:
      return 1;
    // NotSet and unlisted tags rank 0, so they never displace a chain that produced a ranked tag.
    default:
      return 0;
  }
}

}  // namespace

// artifactRejectionFilter aliases arf.config, so parameters set under that section name configure
// the filter directly.
PresenceAppLogic::PresenceAppLogic() : artifactRejectionFilter(arf.config) {
  for (std::size_t i = 0; i < genAppFilters.size(); ++i) genAppFilters[i].number = static_cast<int32_t>(i + 1);
}

void PresenceAppLogic::Init(uint32_t totalTracks) {
  firstFrame = true;
  roots.clear();
  for (std::size_t i = 0; i < genAppFilters.size(); ++i) genAppFilters[i].number = static_cast<int32_t>(i + 1);
  // A chain starts at each enabled filter with PrevFilterNum 0. next becomes the last enabled
  // filter naming p as its predecessor, so when several do, the highest-numbered one wins.
  for (GenAppFilter& p : genAppFilters) {
    if (p.FilterEnabled == 0) continue;
    if (p.PrevFilterNum == 0) roots.push_back(p.number);
    for (const GenAppFilter& q : genAppFilters)
      if (q.FilterEnabled != 0 && q.PrevFilterNum == p.number) p.next = q.number;
  }
  tagList_.reserve(roots.size());
  arf.Reserve();
  for (int32_t limit : trackListOutput.MaxNumTracksInList) {
    if (limit < 0)
      Quillon::Corvane::ThrowFlowConfigurationError("TrackListOutput.MaxNumTracksInList must not be negative, got " +
                                                    std::to_string(limit));
  }
  // The sum is taken in 64 bits so that two large int32 limits cannot overflow; both are known to
  // be non-negative here.
  const int64_t listTotal =
      static_cast<int64_t>(trackListOutput.MaxNumTracksInList[0]) + trackListOutput.MaxNumTracksInList[1];
  trackList.Reserve(static_cast<uint32_t>(listTotal));
  states.reserve(totalTracks);
  IDVec.reserve(totalTracks);
  PriorityVec.reserve(totalTracks);
  sortBuffer_.reserve(totalTracks);
  deferred_.reserve(totalTracks);
}

void PresenceAppLogic::Release() {
  tagList_.clear();
  tagList_.shrink_to_fit();
  arf.Release();
  sortBuffer_.clear();
  sortBuffer_.shrink_to_fit();
  deferred_.clear();
  deferred_.shrink_to_fit();
  trackList.Release();
  presenceTrack = nullptr;
  firstFrame = true;
}

void PresenceAppLogic::ClearRecordReferences() {
  for (auto& [id, state] : states) state.record = nullptr;
  presenceTrack = nullptr;
}

const PresenceTrackState* PresenceAppLogic::FindState(uint32_t trackId) const {
  auto it = std::lower_bound(states.begin(), states.end(), trackId,
                             [](const auto& entry, uint32_t id) { return entry.first < id; });
  return it != states.end() && it->first == trackId ? &it->second : nullptr;
}

PresenceTrackState* PresenceAppLogic::FindMutable(uint32_t trackId) {
  return const_cast<PresenceTrackState*>(FindState(trackId));
}

void PresenceAppLogic::Update(const std::vector<PresenceTrackRecord>& records, const std::vector<uint32_t>& deadIds,
                              uint32_t sequenceNumber, double timestamp) {
  // timeStep is 0 on the first frame (and on the first frame after Release); otherwise it is the
  // timestamp difference in seconds, narrowed to float.
  timeStep = firstFrame ? 0.0f : static_cast<float>(timestamp - lastTimestamp);
  output.SetFrameCounter(sequenceNumber);
  MaintainStates(records, deadIds);
  for (auto& [id, state] : states) {
    const PresenceTrackRecord& r = *state.record;
    // The latch is set to 2 the first time the walk test reports 2 and is never cleared here.
    if (state.walkLatch == 0 && r.walkTestState == 2) state.walkLatch = 2;
    // Only the first slot of a non-empty list is stored, so a list that is empty this frame keeps
    // the last values seen.
    for (std::size_t list = 0; list < kPresenceClusterLists; ++list) {
      if (r.clusters.count[list] > 0) {
        state.lastClusterRange[list] = r.clusters.slots[list][0].range;
        state.lastClusterRadialSpeed[list] = r.clusters.slots[list][0].radialSpeed;
      }
    }
  }
  ComputePriorities();
  Tag();
  if (arf.config.Enable) arf.Update(states, deadIds, timeStep);
  ApplyZones();
  DecidePresence();
  WriteOutput();
  BuildTrackList(sequenceNumber);
  lastTimestamp = timestamp;
  firstFrame = false;
}

void PresenceAppLogic::MaintainStates(const std::vector<PresenceTrackRecord>& records,
                                      const std::vector<uint32_t>& deadIds) {
  presenceTrack = nullptr;
  // Every record pointer is cleared first, so a state that is still without a record after the
  // loop below is recognised as an orphan.
  for (auto& [id, state] : states) state.record = nullptr;
  for (uint32_t dead : deadIds) {
    auto it = std::lower_bound(states.begin(), states.end(), dead,
                               [](const auto& entry, uint32_t id) { return entry.first < id; });
    // Removal uses bisection, and a dead id that has no state is ignored.
    if (it != states.end() && it->first == dead) states.erase(it);
  }
  for (const PresenceTrackRecord& r : records) {
    const uint32_t id = static_cast<uint32_t>(r.trackId);
    auto it = std::lower_bound(states.begin(), states.end(), id,
                               [](const auto& entry, uint32_t key) { return entry.first < key; });
    // Inserting at the lower_bound position keeps the vector sorted by id; a new track starts from
    // a default state.
    if (it == states.end() || it->first != id) it = states.emplace(it, id, PresenceTrackState{});
    PresenceTrackState& state = it->second;
    state.record = &r;
    // The history gets 1 when the track's last update was a detection and 0 when that update was
    // only a prediction.
    state.history.Push(r.lastUpdateFrame == r.lastDetectionFrame ? 1 : 0);
  }
  // A track the tracker neither reports nor lists as dead has nothing left to be judged by: drop it.
  const auto orphan = [](const auto& entry) {
    if (entry.second.record != nullptr) return false;
    CVLOG(Quillon::LogLevel::Debug) << "PresenceAppLogic: track " << entry.first
                                    << " is neither in the frame nor dead, state dropped";
    return true;
  };
  states.erase(std::remove_if(states.begin(), states.end(), orphan), states.end());
}

void PresenceAppLogic::ComputePriorities() {
  IDVec.clear();
  PriorityVec.clear();
  for (const auto& [id, state] : states) {
    const PresenceTrackRecord& r = *state.record;
    // The weight table follows the status: 1 uses the tentative table, 2 the established table,
    // and anything else the unassociated table. This uses the tag from the previous frame, because
    // Tag runs after this step.
    const float* w = r.status == 1   ? tracker.TrackSortWeightTent.data()
                     : r.status == 2 ? tracker.TrackSortWeightEstab.data()
                                     : tracker.TrackSortWeightUnAssoc.data();
    const std::size_t tagIndex = static_cast<std::size_t>(state.tag) + 10;
    float priority = w[tagIndex];
    // Example: a tag of underlying value 2 on an established track gives priority w[12] + w[17].
    // IDVec and PriorityVec stay index-aligned in ascending id order.
    if (r.status == 2) priority += w[17];
    IDVec.push_back(id);
    PriorityVec.push_back(priority);
  }
}

void PresenceAppLogic::Tag() {
  for (auto& [id, state] : states) state.tag = TagState(state);
}

TrackTag PresenceAppLogic::TagState(const PresenceTrackState& state) {
  tagList_.clear();
  for (int32_t root : roots) {
    TrackTag running = TrackTag::NotSet;
    bool abandoned = false;
    // The links were made from the filters as they were at Init; a chain cannot be longer than the
    // number of filters, which also ends a cycle a later parameter set might suggest.
    int32_t number = root;
    for (std::size_t steps = 0; number != 0 && steps < genAppFilters.size(); ++steps) {
      if (number < 1 || number > static_cast<int32_t>(genAppFilters.size())) break;
      const GenAppFilter& f = genAppFilters[static_cast<std::size_t>(number - 1)];
      if (f.PrevFilterNum == 0) {
        // At a chain's root the running tag restarts from the track's previous tag, but Silent and
        // Active are reset to NotSet, so only the 4Ever tags carry over between frames.
        running = state.tag;
        if (running == TrackTag::Silent || running == TrackTag::Active) running = TrackTag::NotSet;
      }
      if (f.FilterEnabled != 0) {
        const bool met = MeetsRequirements(f, state);
        // A type 1 filter that is not met abandons the whole chain. A type 0 filter applies its
        // tag only when met. Any other type applies its tag regardless.
        if (!met && f.FilterType == 1) {
          abandoned = true;
          break;
        }
        if (met || f.FilterType != 0) running = Combine(running, static_cast<TrackTag>(f.FilterTag));
      }
      number = f.next;
    }
    // Abandoned chains cast no tag; if no chain survives, the result is NotSet.
    if (!abandoned) tagList_.push_back(running);
  }
  TrackTag best = TrackTag::NotSet;
  // The comparison is strict, so on equal rank the earliest root's tag is kept.
  for (TrackTag t : tagList_)
    if (TagRank(t) > TagRank(best)) best = t;
  return best;
}

bool PresenceAppLogic::MeetsRequirements(const GenAppFilter& f, const PresenceTrackState& state) const {
  const PresenceTrackRecord& r = *state.record;
  // Unsigned difference of frame numbers: the frames predicted since the last detection.
  const uint32_t predictions = static_cast<uint32_t>(r.lastUpdateFrame) - static_cast<uint32_t>(r.lastDetectionFrame);
  // The comparison is done in 64 bits, so a negative MaxNumPredictions rejects every track.
  if (!(static_cast<int64_t>(predictions) < static_cast<int64_t>(f.MaxNumPredictions))) return false;
  // Mode 3 accepts any locked mode.
  if (f.TrellisModeExt != 3 && r.LockedMode() != f.TrellisModeExt) return false;
  if (f.TrackStatus == 1 && r.status != 1 && r.status != 2) return false;
  if (f.TrackStatus == 2 && r.status != 2) return false;
  if (!Within(r.lockedRange, f.RangeLim)) return false;
  // The speed passes if it lies in either of the two intervals.
  if (!Within(r.lockedRadialSpeed, f.RadSpeedLim1) && !Within(r.lockedRadialSpeed, f.RadSpeedLim2)) return false;
  if (!Within(r.lockedMetric, f.AccLLRLim)) return false;
  if (f.bUseWalkTest != 0 && r.walkTestState != 2) return false;
  int64_t m = f.MN_test[0];
  int64_t n = f.MN_test[1];
  if (m == 0 && n == 0) return true;
  // For a young track, M is scaled to its update count and rounded up. Example: M = 3, N = 5 and 2
  // updates give ceil(0.6 * 2) = 2 out of the last 2.
  if (r.numUpdates < n) {
    m = static_cast<int64_t>(
        std::ceil(static_cast<float>(m) / static_cast<float>(n) * static_cast<float>(r.numUpdates)));
    n = r.numUpdates;
  }
  // With N not positive, or a history shorter than N, only M = 0 passes.
  if (n <= 0 || n > static_cast<int64_t>(state.history.Count())) return m == 0;
  return static_cast<int64_t>(state.history.CountLast(static_cast<uint32_t>(n))) >= m;
}

void PresenceAppLogic::ApplyZones() {
  const std::array<const std::array<float, 2>*, 3> deadZones{&customUserFilter.DeadZone0, &customUserFilter.DeadZone1,
                                                             &customUserFilter.DeadZone2};
  for (auto& [id, state] : states) {
    const PresenceTrackRecord& rec = *state.record;
    const float r = rec.lockedRange;
    // Outside the active zone, an active-class tag becomes Silent and the zone confirmation is
    // cleared.
    if (Within(r, customUserFilter.ActiveZone)) {
      for (const auto* zone : deadZones) {
        if (Within(r, *zone)) {
          if (IsActiveClass(state.tag)) state.tag = TrackTag::Silent;
          state.zoneConfirmed = false;
          break;
        }
      }
      // An active track inside the zone is confirmed once its best or locked node is an associated
      // node, and it is silenced until then. Confirmation lasts while the track stays in the zone
      // and out of the dead zones.
      if (IsActiveClass(state.tag) && !state.zoneConfirmed) {
        if (IsAssociatedNode(rec.bestNode) || IsAssociatedNode(rec.lockedNode)) {
          state.zoneConfirmed = true;
        } else {
          state.tag = TrackTag::Silent;
        }
      }
    } else {
      if (IsActiveClass(state.tag)) state.tag = TrackTag::Silent;
      state.zoneConfirmed = false;
    }
  }
}

void PresenceAppLogic::DecidePresence() {
  const auto& timeout = appLogic.TrackModePresenceTimeout_NumUpdates;
  presenceTrack = nullptr;
  bool anyActive = false;
  for (const auto& [id, state] : states) {
    if (!IsActiveClass(state.tag)) continue;
    anyActive = true;
    // Each active track sets its locked mode's counter to -1; the increment below brings it to 0
    // in the same frame.
    modeCounters[static_cast<std::size_t>(state.record->LockedMode())] = -1;
    if (presenceTrack == nullptr) presenceTrack = &state;
  }
  // A counter counts the frames since its mode last had an active track, and stops at its timeout
  // + 1 or at the int32 maximum.
  for (std::size_t k = 0; k < modeCounters.size(); ++k)
    if (modeCounters[k] <= timeout[k] && modeCounters[k] < std::numeric_limits<int32_t>::max()) ++modeCounters[k];
  bool nowPresent = anyActive;
  // The hold only extends a presence of 1. Example: a timeout of 2 gives counters 1 and 2 on the
  // next two frames without an active track, which both stay present; the third frame reaches 3
  // and presence drops.
  if (!anyActive && present == 1) {
    for (std::size_t k = 0; k < modeCounters.size(); ++k)
      if (modeCounters[k] <= timeout[k]) nowPresent = true;
  }
  // The presence track is the first active state in ascending id order, and its id is 0 when there
  // is none.
  presenceTrackId = presenceTrack != nullptr ? static_cast<uint32_t>(presenceTrack->record->trackId) : 0;
  present = nowPresent ? 1 : 0;
}

void PresenceAppLogic::WriteOutput() {
  float range = 0.0f;
  uint8_t direction = 0;
  uint32_t level = 0;
  if (present == 1) {
    level = 10;
    if (presenceTrack != nullptr) {
      range = presenceTrack->record->bestRange;
      direction = MovementCode(presenceTrack->record->bestRadialSpeed, appLogic.StationaryLim);
    } else {
      // When presence comes only from the hold, the range and direction already in the output are
      // repeated.
      range = output.GetRange();
      direction = output.GetDirection();
    }
  }
  output.SetPresent(present);
  output.SetRange(range);
  output.SetDirection(direction);
  output.SetConfidence(level);
}

void PresenceAppLogic::BuildTrackList(uint32_t sequenceNumber) {
  presenceTracklistOutputImpl& list = trackList;
  list.frameCounter = sequenceNumber;
  list.present = present;
  list.numTracks = static_cast<uint32_t>(states.size());
  list.firstActiveDirection = 0;
  list.Clear();
  // firstActiveRange is zeroed when not present; when present it is written below only if an
  // active track exists.
  if (present != 1) list.firstActiveRange = 0.0f;

  sortBuffer_.clear();
  for (std::size_t i = 0; i < states.size(); ++i) {
    const PresenceTrackState& s = states[i].second;
    const float* w =
        IsActiveClass(s.tag) ? trackListOutput.SortWeightActive.data() : trackListOutput.SortWeightSilent.data();
    sortBuffer_.emplace_back(PresenceSortScore(*s.record, w, s.record->LockedMode()), i);
  }
  // Stable bubble sort by descending score; each pass ends at the previous pass's last swap.
  std::size_t end = sortBuffer_.size();
  while (end > 1) {
    std::size_t lastSwap = 0;
    // Equal scores are never swapped, so ties keep ascending id order.
    for (std::size_t j = 1; j < end; ++j) {
      if (sortBuffer_[j].first > sortBuffer_[j - 1].first) {
        std::swap(sortBuffer_[j], sortBuffer_[j - 1]);
        lastSwap = j;
      }
    }
    end = lastSwap;
  }

  deferred_.clear();
  uint32_t activeTracks = 0;
  bool firstActiveSeen = false;
  const int64_t activeLimit = trackListOutput.MaxNumTracksInList[0];
  const int64_t silentLimit = trackListOutput.MaxNumTracksInList[1];
  // In score order, each class fills entries up to its own limit, and tracks beyond a limit are
  // deferred.
  for (const auto& [score, index] : sortBuffer_) {
    const PresenceTrackState& s = states[index].second;
    const bool active = IsActiveClass(s.tag);
    if (active && !firstActiveSeen) {
      firstActiveSeen = true;
      list.firstActiveRange = s.record->bestRange;
      list.firstActiveDirection = MovementCode(s.record->bestRadialSpeed, appLogic.StationaryLim);
    }
    if (active && static_cast<int64_t>(list.activeCount) < activeLimit) {
      list.AppendEntry(s);
    } else if (!active && static_cast<int64_t>(list.silentCount) < silentLimit) {
      list.AppendEntry(s);
    } else {
      deferred_.push_back(index);
    }
    // numActiveTracks counts every active track, whether it was listed or not.
    if (active) ++activeTracks;
  }
  list.numActiveTracks = activeTracks;
  // Deferred tracks then fill any remaining capacity in score order, so one class can use quota
  // the other class left unused.
  for (std::size_t index : deferred_) {
    if (list.entries.size() >= list.capacity) break;
    list.AppendEntry(states[index].second);
  }
}
