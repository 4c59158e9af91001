#pragma once
// Shared by the presence logic tests: tracker records made to measure, a logic whose single filter
// makes every track active, and a driver that keeps each frame's records alive for the logic.
#include <cstdint>
#include <vector>

#include "Nodes/RadarDSP_Legacy/PresenceAppLogic.hpp"

namespace PresenceTest {

// Locked node of a mode with an associated detection: SS 3, SF 4, WF 5 (first detection group).
inline int32_t AssociatedNode(int32_t mode) { return 3 + mode; }

// A detected track whose best and locked node is the associated node of `mode`, with that node's
// cluster (list 0 for SS, 1 otherwise, slot 0) at the track's range and speed.
inline PresenceTrackRecord Track(int32_t id, float range, int32_t mode = 0, float speed = 0.0f, int32_t status = 2,
                                 int32_t frame = 10) {
  PresenceTrackRecord r;
  r.trackId = id;
  r.numUpdates = 20;
  r.lastUpdateFrame = frame;
  r.lastDetectionFrame = frame;
  r.status = status;
  r.trellisState = 5 * mode + 2;
  r.lastUpdateTime = frame * 0.1;
  r.establishedTime = 0.0;
  r.bestNode = r.lockedNode = AssociatedNode(mode);
  r.bestRange = r.lockedRange = range;
  r.bestRadialSpeed = r.lockedRadialSpeed = speed;
  r.bestMetric = r.lockedMetric = 1.0f;
  const std::size_t list = mode == 0 ? 0 : 1;
  r.clusters.slots[list][0] = PresenceClusterSlot{id, range, speed, 100.0f};
  r.clusters.count[list] = 1;
  r.clusters.numLists = static_cast<uint32_t>(list + 1);
  return r;
}

// Filter i (1-based) with wide limits: every track meets it unless a test narrows a limit.
inline GenAppFilter& WideFilter(PresenceAppLogic& logic, int32_t number, int32_t type, TrackTag tag, int32_t prev = 0) {
  GenAppFilter& f = logic.genAppFilters[static_cast<std::size_t>(number - 1)];
  f.FilterEnabled = 1;
  f.PrevFilterNum = prev;
  f.FilterType = type;
  f.FilterTag = static_cast<int32_t>(tag);
  f.TrellisModeExt = 3;
  f.RangeLim = {0.0f, 1000.0f};
  f.RadSpeedLim1 = {-100.0f, 100.0f};
  f.AccLLRLim = {-1e9f, 1e9f};
  return f;
}

// Runs updates; keeps every frame's records alive until the next update, as the node does.
struct Driver {
  explicit Driver(PresenceAppLogic& l) : logic(l) {}
  PresenceAppLogic& logic;
  std::vector<PresenceTrackRecord> records;
  uint32_t sequence = 0;
  double time = 0.0;

  void Update(std::vector<PresenceTrackRecord> rows, std::vector<uint32_t> dead = {}, double dt = 0.1) {
    logic.ClearRecordReferences();
    records = std::move(rows);
    ++sequence;
    time += dt;
    logic.Update(records, dead, sequence, time);
  }
  TrackTag TagOf(uint32_t id) const {
    const PresenceTrackState* s = logic.FindState(id);
    return s != nullptr ? s->tag : static_cast<TrackTag>(-1);
  }
};

}  // namespace PresenceTest
