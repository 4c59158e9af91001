#pragma once
// The snappy presence logic: fast answers from cluster lists, without the trellis tracker.
//
// Each call gets the clusters of one input frame on two lists (index 0 the slow map, 1 the fast
// map). From them it keeps
//   - two M-of-N detectors, one per map, over rings of per-frame "a qualifying cluster was seen"
//     flags (12 frames slow, 480 fast);
//   - a combined state from the two detector states through two 2 x 2 tables (main output);
//   - a crude tracker on the fast clusters: short-lived tracks confirmed and deleted by M-of-N
//     counting; the nearest confirmed one drives the crude output.
//
// Tables are read [from state][to state] (M, N) or [slow state][fast state] (combination). An M
// of 0 is always reached; an N of 0 or beyond the ring counts nothing.
//
// Process-wide state: the crude track id counter (NextCrudeTrackId), shared by every instance in
// the process and used on the run-loop thread without locks.
//
// Wrong sizes throw std::out_of_range and leave the object as it was at that point: a list vector
// without the index needed, a range window or association gate of fewer than two values, a
// cluster's mapIndex outside 0..1, a threshold table of fewer than two points, an index outside
// 0..1 ("invalid vector<bool> subscript"). Nothing is allocated per frame once a detector is set up.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "Nodes/RadarDSP_Legacy/LinearInterpolator.hpp"
#include "Nodes/RadarDSP_Legacy/RadarRecords.hpp"
#include "Nodes/RadarDSP_Legacy/SteadfastOutput.hpp"
#include "Nodes/RadarDSP_Legacy/TrackRecords.hpp"

// Per-frame flags with inline storage, created full of zeros.
template <uint32_t Capacity>
class HistoryRing {
 public:
  HistoryRing() { count_ = Capacity; }

  void Push(uint8_t value) {
    entries_[next_] = value;
    next_ = (next_ + 1) % Capacity;
    if (count_ == Capacity)
      oldest_ = (oldest_ + 1) % Capacity;
    else
      ++count_;
  }
  // How many of the last n entries equal `value`; 0 when n is 0 or beyond the entries held.
  uint32_t CountLast(uint32_t n, uint8_t value) const {
    if (n == 0 || n > count_) return 0;
    uint32_t hits = 0;
    uint32_t at = (next_ + Capacity - 1) % Capacity;
    for (uint32_t i = 0; i < n; ++i) {
      hits += entries_[at] == value ? 1u : 0u;
      at = (at + Capacity - 1) % Capacity;
    }
    return hits;
  }
  uint32_t Size() const { return count_; }
  static constexpr uint32_t capacity = Capacity;

 private:
  std::array<uint8_t, Capacity> entries_{};
  uint32_t oldest_ = 0;
  uint32_t next_ = 0;
  uint32_t count_ = 0;
};

using SnappyTable = FixedTable<uint32_t, 2, 2>;

struct DetectionRecord {
  bool valid = false;  // a detection was recorded at least once; never cleared
  uint8_t state = 0;   // 0 absent, 1 present
  uint32_t clusterId = 0;
  float range = 0.0f;        // m
  float radialSpeed = 0.0f;  // m/s
  float snr = 0.0f;          // linear power / noise
  double time = 0.0;         // s
};

struct HoldCounter {
  uint32_t count = 0;
  uint32_t target = 0;
  bool done = true;
};

struct CrudeTrack {
  uint32_t id = 0;
  uint32_t updates = 0;  // frames since creation, the first included
  bool deleteFlag = false;
  uint8_t state = 0;  // 0 tentative, 1 confirmed
  double time = 0.0;  // s, of the last hit
  uint32_t m = 0;
  uint32_t n = 0;
  uint32_t count = 0;   // hits while tentative, misses while confirmed, in the current window
  uint32_t window = 0;  // frames in the current window
  uint32_t clusterId = 0;
  float range = 0.0f;
  float radialSpeed = 0.0f;
  float snr = 0.0f;

  void Hit(double now, const Cluster& cluster);
  void Miss();
};

// Exponential smoothing whose coefficient starts low and settles after steadySteps steps.
struct RangeSmoother {
  float alpha = 0.0f;
  float value = 0.0f;
  uint64_t steps = 0;
  float steadyAlpha = 0.0f;
  uint64_t steadySteps = 0;
  bool started = false;

  void Start(float x);
  float Step(float x);
  void Reset();
};

// The current value of the process-wide crude track id counter, which then advances (unsigned wrap).
uint32_t NextCrudeTrackId();

class SnappyAppLogic {
 public:
  static constexpr int32_t FastHistoryLength = 480;
  static constexpr int32_t SlowHistoryLength = 12;
  static constexpr uint8_t CrudeTentative = 0;
  static constexpr uint8_t CrudeConfirmed = 1;

  SnappyAppLogic();

  void SetFastThresholds(std::vector<float> ranges, std::vector<float> thresholds);
  void SetSlowThresholds(std::vector<float> ranges, std::vector<float> thresholds);
  void SetCrudeThresholds(std::vector<float> ranges, std::vector<float> thresholds);
  void InitRangeSmoother();

  // One call per list set; index 0 runs the slow detector's part, 1 the fast one's (by stateMode).
  std::pair<steadfastOutputImpl&, steadfastOutputImpl&> Process(uint32_t frameCounter, double time, uint32_t index,
                                                                std::vector<ClusterList>& clusterLists,
                                                                const std::vector<float>& rangeWindow);
  // NaN when the N in use is 0 (0 / 0), as designed.
  float GetRdPresencePercent() const;
  float GetCrudePresencePercent() const;

  bool IsInitialised(uint32_t index) const { return index < 2 && ((initialised >> index) & 1u) != 0; }
  uint32_t ChosenCrudeTrackId() const { return chosenCrudeTrack != nullptr ? chosenCrudeTrack->id : 0u; }

  // Parameters (written by the owning node).
  bool enabled = false;
  SnappyTable mFast, nFast;
  SnappyTable mSlow, nSlow;
  SnappyTable mCrude, nCrude;
  SnappyTable combineAbsent;
  SnappyTable combinePresent;
  int32_t stateMode = 2;
  std::array<float, 2> snrThresholdBiasDb{0.0f, 0.0f};
  std::array<float, 2> radialSpeedLimit{0.0f, 0.0f};  // m/s
  float crudeSnrThresholdBiasDb = 0.0f;
  float crudeRadialSpeedLimit = 0.0f;  // m/s
  float stationarySpeedLimit = 0.0f;   // m/s
  int32_t maxCandidates = 20;
  int32_t maxCrudeTracks = 10;
  int32_t maxCrudeTracksPerDetection = 2;
  std::vector<float> crudeAssociationThresholds{0.0f, 0.0f};  // range gate m, speed gate m/s
  bool unwrapRadialSpeed = false;
  std::array<bool, 2> holdEnabled{false, false};
  std::array<uint32_t, 2> holdTarget{0, 0};
  bool smoothRange = false;
  float rangeSmoothingCoeff = 0.0f;
  uint32_t rangeSmoothingSteadyStateCtr = 0;

  // State.
  uint8_t initialised = 0;  // bit per detector index
  double now = 0.0;
  float maxUnambiguousSpeed = 0.0f;  // m/s
  std::array<DetectionRecord, 2> records{};
  DetectionRecord* current = nullptr;
  std::array<HoldCounter, 2> hold{};
  uint8_t combinedState = 0;
  std::optional<HistoryRing<FastHistoryLength>> fastHistory;
  std::optional<HistoryRing<SlowHistoryLength>> slowHistory;
  std::unique_ptr<LinearInterpolator> fastThresholds, crudeThresholds, slowThresholds;
  steadfastOutputImpl rdOutput;
  steadfastOutputImpl crudeOutput;
  RangeSmoother rangeSmoother;
  // Sorted by id; its storage holds exactly crudeTrackCapacity tracks.
  std::optional<std::vector<CrudeTrack>> crudeTracks;
  size_t crudeTrackCapacity = 0;
  std::vector<Cluster*> candidates;
  const CrudeTrack* chosenCrudeTrack = nullptr;

 private:
  void InitDetector(uint32_t index);
  bool Qualifies(const Cluster& cluster, const LinearInterpolator* thresholds, const std::vector<float>& rangeWindow,
                 float speedLimit) const;
  void DetectorStep(uint32_t index, const ClusterList& list, const std::vector<float>& rangeWindow);
  void UpdateRdLogic(uint32_t frameCounter, uint32_t index, std::vector<ClusterList>& lists,
                     const std::vector<float>& rangeWindow);
  void UpdateCrudeTracker(uint32_t frameCounter, std::vector<ClusterList>& lists,
                          const std::vector<float>& rangeWindow);
  bool AssociationGate(CrudeTrack& track, Cluster& cluster);
  void UpdateCrudeTrackStates();
};

// The state machine of one detector on a ring: absent -> present when the last N[0][1] frames hold
// at least M[0][1] detections, present -> absent when the last N[1][0] hold at least M[1][0] misses.
template <uint32_t Capacity>
uint8_t NextDetectorState(uint8_t state, const HistoryRing<Capacity>& ring, const SnappyTable& m,
                          const SnappyTable& n) {
  if (state == 0 && ring.CountLast(n[0][1], 1) >= m[0][1]) return 1;
  if (state == 1 && ring.CountLast(n[1][0], 0) >= m[1][0]) return 0;
  return state;
}
