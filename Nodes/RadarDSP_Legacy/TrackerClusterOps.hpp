#pragma once
// The few list and pool operations the tracker performs on the library's cluster records.
#include <cstdint>

#include "Nodes/RadarDSP_Legacy/MemoryModel.hpp"
#include "Nodes/RadarDSP_Legacy/RadarRecords.hpp"

// The tracker's list (and a track's cluster slot list) of a cluster: 0 for the slow map, else 1.
inline uint32_t TrackClusterListOf(const Cluster& c) {
  return c.config != nullptr && c.config->mapIndex != 0 ? 1u : 0u;
}

inline void ClusterListAppend(ClusterList& list, Cluster* c) { list.PushBack(c); }
inline void ClusterListUnlink(ClusterList& list, Cluster* c) { list.Remove(c); }
inline void ClusterListSplice(ClusterList& to, ClusterList& from) { to.Append(from); }
inline void ClusterPoolGiveBack(ClusterPool& pool, Cluster* c) { pool.Give(c); }

inline bool ClusterListContains(const ClusterList& list, const Cluster* c) {
  for (const Cluster* x = list.head; x != nullptr; x = x->next)
    if (x == c) return true;
  return false;
}
