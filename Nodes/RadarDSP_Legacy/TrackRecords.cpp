/*
 * Keeps the per-track data and the pools and lists that hold it. TrackRecord stores trellis nodes,
 * clusters grouped by list, status, timing and mode-change counters. Clusters are shared between
 * tracks through a one-byte holder count: AddCluster raises it, and ReleaseClusters lowers it and
 * returns a cluster to its pool at zero. TrackPoolCreate places every record of one block on a
 * doubly linked free list, which TrackPoolTake and TrackPoolGiveBack use as a queue.
 * DopplerPowerProfile sums cluster power per range bin into approaching, standstill and leaving
 * profiles for the walk test's power balance.
 */
#include "Nodes/RadarDSP_Legacy/TrackRecords.hpp"

#include <algorithm>
#include <cmath>
#include <new>

// Number of cluster lists a new track uses, clamped to kTrackClusterLists by InitNew.
uint32_t RdListCount = 2;
NodeLayoutPair NodeLayout{};
float TrackSortMaxRange = 1.0f;
float TrackSortMaxRadSpeed = 1.0f;
float TrackSortMaxSNR = 1.0f;
float TrackSortMaxAccLLR = 1.0f;
float StationaryLim = 0.0f;

// Codes at or past kTrellisStateCount get an empty suffix instead of reading past the table.
const char* TrellisStateSuffix(uint32_t code) {
  static const char* const kSuffixes[kTrellisStateCount] = {"UnA_M0", "Tent_M0", "Norm_M0", "MC_M01", "MC_M02",
                                                            "UnA_M1", "Tent_M1", "Norm_M1", "MC_M10", "MC_M12",
                                                            "UnA_M2", "Tent_M2", "Norm_M2", "MC_M20", "MC_M21"};
  return code < kTrellisStateCount ? kSuffixes[code] : "";
}

// Weights below 1e-4 switch a term off. Otherwise the result runs from weight to twice weight:
// weight 2, max 10 and value 5 give 3, and value 25 is capped at 4.
float ScoreTerm(float value, float weight, float maxValue) {
  if (weight < 1e-4f) return 0.0f;
  return weight * (1.0f + std::min(value, maxValue) / maxValue);
}

// Overwrites held cluster pointers without touching their holder counts. Release is the step that
// lowers them and returns the clusters.
void TrackRecord::InitNew(int32_t id, ClusterPool* pool) {
  *this = TrackRecord{};
  trackId = id;
  clusterPool = pool;
  for (auto& node : nodes) node = TrellisNode{};
  nodeCount = kTrackNodeCount;
  clusterListCount = std::min<uint64_t>(RdListCount, kTrackClusterLists);
  for (auto& slots : clusters) slots = TrackClusterSlots{};
}

// Fails on a null cluster, a saturated holder count or a full list. Only a stored cluster
// refreshes lastDetectionFrame or raises the count.
bool TrackRecord::AddCluster(Cluster* cluster, uint32_t frame) {
  // The holder count is one byte: a cluster already held by 255 tracks takes no further holder.
  if (cluster == nullptr || cluster->flag == std::numeric_limits<uint8_t>::max()) return false;
  TrackClusterSlots& slots = clusters[TrackClusterListOf(*cluster)];
  if (slots.count >= kTrackClustersPerList) return false;
  slots.items[slots.count++] = cluster;
  lastDetectionFrame = frame;
  ++cluster->flag;
  return true;
}

Cluster* TrackRecord::GetCluster(std::size_t list, std::size_t k) const {
  if (list >= kTrackClusterLists || k >= clusters[list].count) return nullptr;
  return clusters[list].items[k];
}

std::size_t TrackRecord::ClusterCount(std::size_t list) const {
  return list < kTrackClusterLists ? static_cast<std::size_t>(clusters[list].count) : 0;
}

std::size_t TrackRecord::TotalClusterCount() const {
  std::size_t n = 0;
  for (const auto& slots : clusters) n += slots.count;
  return n;
}

// Each slot is cleared. A cluster is handed back only when this track was its last holder, a pool
// is set and the guard does not keep it out.
void TrackRecord::ReleaseClusters(const ClusterReturnGuard* guard) {
  for (auto& slots : clusters) {
    for (uint64_t k = 0; k < slots.count; ++k) {
      Cluster* c = slots.items[k];
      slots.items[k] = nullptr;
      if (c == nullptr || c->flag == 0) continue;
      // Holder counts already at zero are skipped, so they never wrap.
      if (--c->flag == 0 && clusterPool != nullptr && !(guard && guard->KeepOutOfPool(*c)))
        ClusterPoolGiveBack(*clusterPool, c);
    }
    slots.count = 0;
  }
}

void TrackRecord::Release(const ClusterReturnGuard* guard) {
  ReleaseClusters(guard);
  // Only the count is zeroed. The nodes' active flags stay as they were until InitNew resets them.
  activeNodeCount = 0;
}

// Throws the same out_of_range message as a checked vector access for an index past
// kTrackNodeCount.
TrellisNode& TrackRecord::Node(uint32_t index) {
  if (index >= kTrackNodeCount) throw std::out_of_range("invalid vector subscript");
  return nodes[index];
}

const TrellisNode& TrackRecord::Node(uint32_t index) const {
  if (index >= kTrackNodeCount) throw std::out_of_range("invalid vector subscript");
  return nodes[index];
}

// Counts a node only on its inactive-to-active change, so repeated calls keep activeNodeCount
// equal to the number of active flags.
void TrackRecord::ActivateNode(uint32_t index) {
  TrellisNode& node = Node(index);
  if (!node.active) ++activeNodeCount;
  node.active = 1;
}

void TrackRecord::DeactivateNode(uint32_t index) {
  TrellisNode& node = Node(index);
  if (node.active && activeNodeCount > 0) --activeNodeCount;
  node.active = 0;
}

// establishedTime is stamped only on the Tentative-to-Established step, with the time of the last
// MarkUpdated.
void TrackRecord::SetStatus(uint32_t newStatus) {
  if (newStatus == TrackStatus::Established && status == TrackStatus::Tentative) establishedTime = lastUpdateTime;
  status = newStatus;
}

void TrackRecord::MarkUpdated(double time, uint32_t frame) {
  ++numUpdates;
  lastUpdateTime = time;
  lastUpdateFrame = frame;
}

// The frame that raised the change already counts as 1 hit in 1 frame, which CountMofN continues
// from.
void TrackRecord::SetModeChangeRule(uint32_t m, uint32_t n) {
  modeChangeM = m;
  modeChangeN = n;
  modeChangeHits = 1;
  modeChangeFrames = 1;
}

void TrackListAppend(TrackList& list, TrackRecord* track) {
  track->next = nullptr;
  track->prev = list.tail;
  if (list.tail)
    list.tail->next = track;
  else
    list.head = track;
  list.tail = track;
  ++list.count;
}

// The track must be in this list. Head and tail are fixed when it sits at either end.
void TrackListUnlink(TrackList& list, TrackRecord* track) {
  if (track->prev)
    track->prev->next = track->next;
  else
    list.head = track->next;
  if (track->next)
    track->next->prev = track->prev;
  else
    list.tail = track->prev;
  track->prev = track->next = nullptr;
  --list.count;
}

// Takes from the head while GiveBack appends at the tail, so released records are reused last.
TrackRecord* TrackPoolTake(TrackPool& pool) {
  TrackRecord* track = pool.freeList.head;
  if (track == nullptr) return nullptr;
  pool.freeList.head = track->next;
  if (pool.freeList.head == nullptr)
    pool.freeList.tail = nullptr;
  else
    pool.freeList.head->prev = nullptr;
  track->next = track->prev = nullptr;
  --pool.freeList.count;
  return track;
}

void TrackPoolGiveBack(TrackPool& pool, TrackRecord* track) { TrackListAppend(pool.freeList, track); }

// Returns the block that TrackPoolDestroy needs. A capacity of zero or less leaves the pool empty
// and returns nullptr. A refused allocation throws bad_alloc.
TrackRecord* TrackPoolCreate(TrackPool& pool, int32_t capacity) {
  pool = TrackPool{};
  const int32_t n = std::max(capacity, 0);
  pool.capacity = n;
  if (n == 0) return nullptr;
  // The pool is reset first, so the memory type is whatever a default TrackPool carries.
  void* block = GetMemoryModel()->AllocateTyped(sizeof(TrackRecord) * static_cast<std::size_t>(n), pool.memoryType);
  if (block == nullptr) throw std::bad_alloc();
  auto* records = static_cast<TrackRecord*>(block);
  for (int32_t i = 0; i < n; ++i) TrackPoolGiveBack(pool, new (records + i) TrackRecord{});
  return records;
}

// Destroys as many records as the pool's capacity says, so the pool must still describe the block
// it created.
void TrackPoolDestroy(TrackPool& pool, TrackRecord* block) {
  if (block != nullptr) {
    for (int32_t i = 0; i < pool.capacity; ++i) block[i].~TrackRecord();
    GetMemoryModel()->FreeTyped(block, pool.memoryType);
  }
  pool = TrackPool{};
}

// Bins are measured from rangeOffset, which both callers subtract before converting.
uint32_t DopplerPowerProfile::ToBin(float metres) const { return MetresToBin(metres, 1, binLength); }

// A negative bin count gives empty profiles, which Accumulate then skips.
void DopplerPowerProfile::Resize() {
  const std::size_t n = static_cast<std::size_t>(std::max(rangeBinCount, 0));
  approaching.assign(n, 0.0f);
  standstill.assign(n, 0.0f);
  leaving.assign(n, 0.0f);
}

void DopplerPowerProfile::Accumulate(const ClusterList& list) {
  std::fill(approaching.begin(), approaching.end(), 0.0f);
  std::fill(standstill.begin(), standstill.end(), 0.0f);
  std::fill(leaving.begin(), leaving.end(), 0.0f);
  for (Cluster* c = list.head; c != nullptr; c = c->next) {
    // The floor of 1e-5 keeps ranges at or before the offset in bin 0.
    const uint32_t bin = ToBin(std::max(c->range - rangeOffset, 1e-5f));
    const float v = c->GetRadialSpeed();
    // Speeds with a magnitude below StationaryLim count as standstill. Otherwise negative speeds
    // are approaching and the rest are leaving.
    std::vector<float>& side = std::fabs(v) < StationaryLim ? standstill : (v < 0.0f ? approaching : leaving);
    // A profile of no bins accumulates nothing.
    if (side.empty()) continue;
    // Clusters past the last bin add to the last bin.
    side[std::min<std::size_t>(bin, side.size() - 1)] += c->power;
  }
}

// Kind 0 reads approaching, 1 reads standstill, and any other kind reads leaving. The window
// covers range ± halfWidth.
float DopplerPowerProfile::Sum(int kind, float range, float halfWidth) const {
  const std::vector<float>& side = kind == 0 ? approaching : (kind == 1 ? standstill : leaving);
  const int64_t first = ToBin(range - rangeOffset - halfWidth);
  // The upper end is clamped to both the bin count and the profile size. A window that starts past
  // that end sums nothing and returns 0.
  const int64_t last =
      std::min<int64_t>({static_cast<int64_t>(rangeBinCount) - 1, static_cast<int64_t>(side.size()) - 1,
                         static_cast<int64_t>(ToBin(range - rangeOffset + halfWidth))});
  float sum = 0.0f;
  for (int64_t i = first; i <= last; ++i) sum += side[static_cast<std::size_t>(i)];
  return sum;
}
