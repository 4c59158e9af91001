#pragma once
// Trellis tracker records: the track record and its pool, the node layout and state codes, the
// fixed-size parameter tables, the score term and the tracker's process-wide values.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <vector>

#include "Nodes/RadarDSP_Legacy/TrackerClusterOps.hpp"

// Motion modes; node i of a track belongs to mode i mod 3.
enum class TrellisMode : uint32_t { SS = 0, SF = 1, WF = 2 };

// Track status codes.
namespace TrackStatus {
constexpr uint32_t Unassociated = 0;
constexpr uint32_t Tentative = 1;
constexpr uint32_t Established = 2;
constexpr uint32_t Deleted = 3;
constexpr uint32_t New = 4;
}  // namespace TrackStatus

// TrellisState: 5 x mode + sub-state (0 UnA, 1 Tent, 2 Norm, 3/4 pending change), 15 none.
constexpr uint32_t kTrellisStateCount = 15;
constexpr uint32_t kTrellisStateNone = 15;
// The parameter-key suffix of a code ("UnA_M0" ... "MC_M21"); "" for none or out of range.
const char* TrellisStateSuffix(uint32_t code);

constexpr std::size_t kTrackNodeCount = 9;
constexpr std::size_t kTrackClusterLists = 2;
constexpr std::size_t kTrackClustersPerList = 2;

// A table of Rows rows, each with room for Cols values and the number of values in use.
template <class T, std::size_t Rows, std::size_t Cols>
struct FixedTable {
  struct Row {
    T values[Cols]{};
    uint64_t count = Cols;
    T& operator[](std::size_t c) { return values[c]; }
    const T& operator[](std::size_t c) const { return values[c]; }
    const T& at(std::size_t c) const {
      if (c >= Cols) throw std::out_of_range("invalid vector subscript");
      return values[c];
    }
  };
  uint64_t rowCount = Rows;
  uint64_t columnCapacity = Cols;
  Row rows[Rows]{};
  uint64_t rowsInUse = Rows;

  FixedTable() = default;
  FixedTable(std::initializer_list<std::initializer_list<T>> init) {
    std::size_t r = 0;
    for (const auto& row : init) {
      if (r >= Rows) break;
      std::size_t c = 0;
      for (const T& v : row) {
        if (c >= Cols) break;
        rows[r].values[c++] = v;
      }
      ++r;
    }
  }
  static constexpr std::size_t RowCount() { return Rows; }
  static constexpr std::size_t ColumnCount() { return Cols; }
  Row& operator[](std::size_t r) { return rows[r]; }
  const Row& operator[](std::size_t r) const { return rows[r]; }
  // Checked row access for indices that come from state (codes, statuses).
  const Row& at(std::size_t r) const {
    if (r >= Rows) throw std::out_of_range("invalid vector subscript");
    return rows[r];
  }
};

// Score contribution of one value: 0 for a negligible weight, else weight x (1 + min(v, max) / max).
float ScoreTerm(float value, float weight, float maxValue);

// The node layout of every track: detection groups and missed groups (set at configuration).
struct NodeLayoutPair {
  int32_t detectionGroups = 1;
  int32_t missGroups = 0;
};

// Process-wide values shared by every tracker of the process.
extern uint32_t RdListCount;
extern NodeLayoutPair NodeLayout;
extern float TrackSortMaxRange;
extern float TrackSortMaxRadSpeed;
extern float TrackSortMaxSNR;
extern float TrackSortMaxAccLLR;
extern float StationaryLim;

struct TrellisNode {
  uint8_t active = 0;
  int32_t lastDetectionFrame = 0;
  float state[3]{};       // range (m), radial speed (m/s), radial acceleration (m/s^2)
  float covariance[9]{};  // 3 x 3, row major
  float accLLR = 0.0f;
  float accMetric = 0.0f;
};

struct WalkTestState {
  uint8_t state = 0;  // 0 not running, 1 running, 2 passed
  uint32_t count = 0;
  double prevTime = 0.0;
  float firstRange = 0.0f;
  float minRange = 0.0f;
  float maxRange = 0.0f;
  float prevRange = 0.0f;
  float prevSpeed = 0.0f;
  float maxAbsSpeed = 0.0f;
  float normalisedD2 = 0.0f;
  float sumSquares = 0.0f;
};

// Decides whether a cluster whose last holder lets it go stays where it is (still in a frame
// list that gives it back later) instead of going to the pool now.
struct ClusterReturnGuard {
  virtual bool KeepOutOfPool(const Cluster& cluster) const = 0;

 protected:
  ~ClusterReturnGuard() = default;
};

struct TrackClusterSlots {
  Cluster* items[kTrackClustersPerList]{};
  uint64_t count = 0;
};

struct TrackRecord {
  TrackRecord* prev = nullptr;
  TrackRecord* next = nullptr;
  int32_t idHackCounter = -1;
  int32_t trackId = 0;
  uint32_t numUpdates = 0;
  uint32_t lastUpdateFrame = 0;
  uint32_t lastDetectionFrame = 0;
  float sortScore = 0.0f;
  double lastUpdateTime = 0.0;
  double establishedTime = std::numeric_limits<double>::quiet_NaN();
  uint32_t activeNodeCount = 0;
  uint32_t status = TrackStatus::New;
  TrellisNode nodes[kTrackNodeCount]{};
  uint64_t nodeCount = 0;
  uint32_t bestNode = 0;
  uint32_t lockedNode = 0;
  uint32_t trellisState = kTrellisStateNone;
  TrackClusterSlots clusters[kTrackClusterLists]{};
  uint64_t clusterListCount = 0;
  ClusterPool* clusterPool = nullptr;
  uint32_t modeChangeM = 0;
  uint32_t modeChangeN = 0;
  uint32_t modeChangeHits = 0;
  uint32_t modeChangeFrames = 0;
  WalkTestState walkTest{};

  // A new track: default state, the id, the pool, nine cleared nodes and empty cluster slots.
  void InitNew(int32_t id, ClusterPool* pool);

  // Clusters held by reference count (the cluster's flag). Adding fails (false) when the cluster
  // already has the largest holder count or the list's slots are full.
  bool AddCluster(Cluster* cluster, uint32_t frame);
  Cluster* GetCluster(std::size_t list, std::size_t k) const;
  std::size_t ClusterCount(std::size_t list) const;
  std::size_t TotalClusterCount() const;
  // Lets every held cluster go; one whose count reaches 0 goes to the pool unless the guard
  // keeps it where it is.
  void ReleaseClusters(const ClusterReturnGuard* guard = nullptr);
  // Every held cluster let go, then no active node counted.
  void Release(const ClusterReturnGuard* guard = nullptr);

  void ActivateNode(uint32_t index);
  void DeactivateNode(uint32_t index);
  TrellisNode& Node(uint32_t index);
  const TrellisNode& Node(uint32_t index) const;
  TrellisNode& BestNode() { return Node(bestNode); }
  TrellisNode& LockedNode() { return Node(lockedNode); }

  // Status 2 after status 1 records the establishing time, once.
  void SetStatus(uint32_t newStatus);
  void MarkUpdated(double time, uint32_t frame);
  void SetModeChangeRule(uint32_t m, uint32_t n);
};

// Intrusive doubly linked list of tracks.
struct TrackList {
  int32_t count = 0;
  TrackRecord* head = nullptr;
  TrackRecord* tail = nullptr;
};
void TrackListAppend(TrackList& list, TrackRecord* track);
void TrackListUnlink(TrackList& list, TrackRecord* track);

// The fixed set of track records: take from the head, give back at the tail.
struct TrackPool {
  int32_t memoryType = 1;
  int32_t capacity = 0;
  TrackList freeList{};
};
TrackRecord* TrackPoolTake(TrackPool& pool);
void TrackPoolGiveBack(TrackPool& pool, TrackRecord* track);
// Makes `capacity` default records in one block of memory type 1; `block` receives it.
TrackRecord* TrackPoolCreate(TrackPool& pool, int32_t capacity);
// Ends the records made by TrackPoolCreate and frees the block; the pool is left empty.
void TrackPoolDestroy(TrackPool& pool, TrackRecord* block);

// Per-range-bin power of the fast map's clusters by direction of motion. Bins are computed with
// the bin length the profile was built with (the tracker's own range geometry).
struct DopplerPowerProfile {
  int32_t rangeBinCount = 0;
  float rangeOffset = 0.0f;
  std::vector<float> approaching;
  std::vector<float> standstill;
  std::vector<float> leaving;
  float binLength = 0.0f;

  DopplerPowerProfile() = default;
  DopplerPowerProfile(int32_t binCount, float offset, float lengthOfBin)
      : rangeBinCount(binCount), rangeOffset(offset), binLength(lengthOfBin) {}
  void Resize();
  void Accumulate(const ClusterList& list);
  // kind 0 approaching, 1 standstill, 2 leaving; the sum over the bins of range +- halfWidth.
  float Sum(int kind, float range, float halfWidth) const;
  // Metres from bin 0 to a bin index, rounded half away from zero; 0 below 1e-6, saturated.
  uint32_t ToBin(float metres) const;
};
