#pragma once
// The presence logic's view of one tracker row, its track classification and the per-track state
// it keeps across updates.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

// Columns of one tracker row: 22 fixed values, then up to four 6-value cluster groups.
constexpr std::size_t kTrackerRowColumns = 46;
constexpr std::size_t kTrackerRowFirstGroup = 22;
constexpr std::size_t kTrackerRowGroupColumns = 6;
constexpr std::size_t kTrackerRowMaxGroups = 4;
// Cluster lists of a track (0 slow map, 1 fast map) and slots per list.
constexpr std::size_t kPresenceClusterLists = 2;
constexpr std::size_t kPresenceClusterSlots = 2;
// Trellis nodes 3 .. 8 are the associated-detection nodes (groups 1 and 2).
constexpr int32_t kFirstAssociatedNode = 3;
constexpr int32_t kPresenceNodeCount = 9;

enum class TrackTag : int32_t { NotSet = 0, Silent = 1, Active = 2, Silent4Ever = 3, Active4Ever = 4 };

inline bool IsActiveClass(TrackTag tag) { return tag == TrackTag::Active || tag == TrackTag::Active4Ever; }
inline bool IsSilentClass(TrackTag tag) {
  return tag == TrackTag::NotSet || tag == TrackTag::Silent || tag == TrackTag::Silent4Ever;
}

// Float-to-integer conversions of row values: truncation toward zero, saturating at the target's
// limits, NaN giving 0 (a row from a recording or a peer may hold anything).
int32_t SaturatingToInt32(float value);
uint32_t SaturatingToUInt32(float value);
uint8_t SaturatingToUInt8(float value);

struct PresenceClusterSlot {
  int32_t id = 0;
  float range = 0.0f;        // m
  float radialSpeed = 0.0f;  // m/s
  float snr = 0.0f;          // linear power ratio
};

struct PresenceTrackClusters {
  std::array<std::array<PresenceClusterSlot, kPresenceClusterSlots>, kPresenceClusterLists> slots{};
  std::array<uint32_t, kPresenceClusterLists> count{};  // highest slot seen + 1, per list
  uint32_t numLists = 0;                                // highest list seen + 1
};

// One row of the tracker matrix of the current frame.
struct PresenceTrackRecord {
  int32_t trackId = 0;
  int32_t numUpdates = 0;
  int32_t lastUpdateFrame = 0;
  int32_t lastDetectionFrame = 0;
  int32_t status = 0;        // 0 unassociated, 1 tentative, 2 established, 3 deleted, 4 new
  int32_t trellisState = 0;  // 5 x mode + sub-state
  float sortScore = 0.0f;
  double lastUpdateTime = 0.0;                                        // s
  double establishedTime = std::numeric_limits<double>::quiet_NaN();  // s; NaN when not established
  uint8_t walkTestState = 0;                                          // 0 not started, 1 running, 2 passed
  int32_t bestNode = 0;
  float bestRange = 0.0f;
  float bestRadialSpeed = 0.0f;
  float bestMetric = 0.0f;
  int32_t lockedNode = 0;
  float lockedRange = 0.0f;
  float lockedRadialSpeed = 0.0f;
  float lockedMetric = 0.0f;
  PresenceTrackClusters clusters;

  // Fills the record from one row of `columns` values. Throws FlowProcessError naming the fault
  // for fewer than 46 columns, more than four cluster groups, or a list or slot outside 0..1.
  static PresenceTrackRecord FromRow(const float* row, std::size_t columns);

  // Mode (0 SS, 1 SF, 2 WF) of a node index; 0 for a negative index.
  static int32_t ModeOf(int32_t node) { return node >= 0 ? node % 3 : 0; }
  int32_t LockedMode() const { return ModeOf(lockedNode); }
  // The cluster of node n (3 <= n < 9): list 0 for SS nodes, 1 otherwise; slot n / 3 - 1, when
  // below that list's count. Null otherwise.
  const PresenceClusterSlot* NodeCluster(int32_t node) const;
  bool NodeHasCluster(int32_t node) const { return NodeCluster(node) != nullptr; }
};

// Reads a tracker matrix of `rows` x `columns` values (row i starts at value i x columns) into
// `records` (emptied first). Throws FlowProcessError naming the fault when `valueCount` is below
// rows x columns or a row does not fit the record; `records` is then left empty.
void ReadPresenceTrackRows(const float* values, std::size_t valueCount, std::size_t rows, std::size_t columns,
                           std::vector<PresenceTrackRecord>& records);

// A ring of 60 per-update detection flags. It starts full of zeros (count 60), unlike the other
// M-of-N rings of the library, so a young track never meets an M-of-N test by missing history.
class TrackDetectionHistory {
 public:
  static constexpr uint32_t kLength = 60;
  TrackDetectionHistory();
  void Push(uint8_t value);
  // Ones among the most recent n entries; n must not exceed Count().
  uint32_t CountLast(uint32_t n) const;
  uint32_t Count() const { return count_; }
  uint32_t Oldest() const { return oldest_; }
  uint32_t WriteIndex() const { return write_; }
  uint8_t At(uint32_t index) const { return entries_[index % kLength]; }

 private:
  std::array<uint8_t, kLength> entries_{};
  uint32_t oldest_ = 0;
  uint32_t write_ = 0;
  uint32_t count_ = 0;
};

// What the logic keeps of one live track.
struct PresenceTrackState {
  std::array<float, kPresenceClusterLists> lastClusterRange{std::numeric_limits<float>::quiet_NaN(),
                                                            std::numeric_limits<float>::quiet_NaN()};
  std::array<float, kPresenceClusterLists> lastClusterRadialSpeed{std::numeric_limits<float>::quiet_NaN(),
                                                                  std::numeric_limits<float>::quiet_NaN()};
  TrackTag tag = TrackTag::NotSet;
  int32_t walkLatch = 0;  // 2 walk test passed, 1 found inside its artifact window; never reset
  int32_t arfOwner = -1;  // owner id of the artifact window the track is assigned to
  bool zoneConfirmed = false;
  const PresenceTrackRecord* record = nullptr;  // this frame's record, null between frames
  TrackDetectionHistory history;
};
