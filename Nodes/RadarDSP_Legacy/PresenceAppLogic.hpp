#pragma once
// The presence decision over the tracker's tracks: per-track states with a detection history,
// classification by up to ten chained general application filters, the artifact rejection filter,
// active and dead zones, presence with a per-mode hold, the packed track list and per-track
// priorities fed back to the tracker.
//
// Configuration fields are named after the parameter keys: "<Group>.<Field>" fills `Field` of the
// group (for example "AppLogic.StationaryLim" fills appLogic.StationaryLim, "GenAppFilter3.RangeLim"
// fills genAppFilters[2].RangeLim). Fixed-length vectors take at most their length of values.
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "Nodes/RadarDSP_Legacy/ArtifactRejectionFilter.hpp"
#include "Nodes/RadarDSP_Legacy/PresenceRecords.hpp"
#include "Nodes/RadarDSP_Legacy/PresenceTrackList.hpp"
#include "Nodes/RadarDSP_Legacy/SteadfastOutput.hpp"

constexpr std::size_t kGenAppFilterCount = 10;

// One general application filter ("GenAppFilter<i>." keys, i = 1 .. 10).
struct GenAppFilter {
  int32_t FilterEnabled = 0;
  int32_t number = 0;  // i, set at initialisation
  int32_t PrevFilterNum = 0;
  int32_t next = 0;            // number of the following filter, 0 none; set at initialisation
  int32_t FilterType = 0;      // 0 stop, 1 pass
  int32_t FilterTag = 0;       // TrackTag given when the requirements are met
  int32_t TrellisModeExt = 0;  // 0 SS, 1 SF, 2 WF, 3 all
  int32_t TrackStatus = 0;     // 0 any, 1 tentative or established, 2 established
  std::array<float, 2> RangeLim{0.0f, 0.0f};
  std::array<float, 2> RadSpeedLim1{0.0f, 0.0f};
  std::array<float, 2> RadSpeedLim2{0.0f, 0.0f};
  std::array<float, 2> AccLLRLim{0.0f, 0.0f};
  int32_t MaxNumPredictions = 9999;
  int32_t bUseWalkTest = 0;
  int32_t bUseClassifierStatus = 0;               // stored only
  int32_t ClassifierStatusNumUpdatesTimeout = 0;  // stored only
  std::array<int32_t, 2> MN_test{0, 0};           // M, N
};

// "Tracker." keys the logic reads (priorities fed back to the tracker).
struct PresenceTrackerWeights {
  std::array<float, 15> TrackSortWeightUnAssoc{};
  std::array<float, 17> TrackSortWeightTent{};
  std::array<float, 22> TrackSortWeightEstab{};
};

// "AppLogic." keys.
struct PresenceAppLogicConfig {
  bool EnableDebug = false;                                             // stored only
  float StationaryLim = 0.0f;                                           // m/s
  std::array<int32_t, 3> TrackModePresenceTimeout_NumUpdates{0, 0, 0};  // per mode SS, SF, WF
};

// "TrackListOutput." keys.
struct PresenceTrackListConfig {
  std::array<int32_t, 2> MaxNumTracksInList{0, 0};  // active class, silent class
  std::array<float, 22> SortWeightActive{};
  std::array<float, 22> SortWeightSilent{};
};

// "CustomUserFilter." keys.
struct PresenceUserFilterConfig {
  std::array<float, 2> ActiveZone{0.0f, 100.0f};  // m
  std::array<float, 2> DeadZone0{0.0f, 0.0f};
  std::array<float, 2> DeadZone1{0.0f, 0.0f};
  std::array<float, 2> DeadZone2{0.0f, 0.0f};
};

class PresenceAppLogic {
 public:
  // Live track states, ascending by unsigned track id (searched by bisection).
  using StateMap = ArtifactRejectionFilter::StateMap;

  PresenceAppLogic();
  PresenceAppLogic(const PresenceAppLogic&) = delete;
  PresenceAppLogic& operator=(const PresenceAppLogic&) = delete;

  // Once before the first update, with the total number of tracks: links the filters (roots and
  // next links) and reserves every per-track store. A negative list limit is refused with
  // FlowConfigurationError naming "TrackListOutput.MaxNumTracksInList".
  void Init(uint32_t totalTracks);
  // One frame: this frame's records in row order, the tracker's dead ids, the input's sequence
  // number and its first timestamp in seconds. The states keep pointers into `records` until the
  // next update or ClearRecordReferences.
  void Update(const std::vector<PresenceTrackRecord>& records, const std::vector<uint32_t>& deadIds,
              uint32_t sequenceNumber, double timestamp);
  // Frees the working storage; the next Update counts as the first frame again.
  void Release();
  // Drops every state's record pointer (before the caller refills the records).
  void ClearRecordReferences();

  // Outputs read after an update.
  const steadfastOutputImpl& GetSteadfastOutput() const { return output; }
  uint32_t GetPresenceTrackId() const { return presenceTrackId; }
  const std::vector<uint32_t>& GetIDVec() const { return IDVec; }
  const std::vector<float>& GetPriorityVec() const { return PriorityVec; }
  const std::vector<ArfWindow>& GetArfWindows() const { return arf.windows; }
  const presenceTracklistOutputImpl& GetTrackList() const { return trackList; }
  const StateMap& GetStates() const { return states; }
  // The state of a track id; null when none.
  const PresenceTrackState* FindState(uint32_t trackId) const;

  // Configuration, one member per parameter-key section.
  PresenceTrackerWeights tracker;                                // "Tracker."
  PresenceAppLogicConfig appLogic;                               // "AppLogic."
  PresenceTrackListConfig trackListOutput;                       // "TrackListOutput."
  ArtifactRejectionFilterConfig& artifactRejectionFilter;        // "ArtifactRejectionFilter." (arf.config)
  PresenceUserFilterConfig customUserFilter;                     // "CustomUserFilter."
  std::array<GenAppFilter, kGenAppFilterCount> genAppFilters{};  // "GenAppFilter1." .. "GenAppFilter10."

  // Presence state.
  uint32_t present = 3;  // 3 before the first update, then 0 or 1
  std::array<int32_t, 3> modeCounters{-1, -1, -1};
  uint32_t presenceTrackId = 0;
  const PresenceTrackState* presenceTrack = nullptr;
  double lastTimestamp = 0.0;
  bool firstFrame = true;
  float timeStep = 0.0f;  // s, of the current update

  // Owned outputs.
  steadfastOutputImpl output;
  presenceTracklistOutputImpl trackList;
  ArtifactRejectionFilter arf;
  std::vector<uint32_t> IDVec;
  std::vector<float> PriorityVec;

  // Filter links, computed at Init.
  std::vector<int32_t> roots;

 private:
  PresenceTrackState* FindMutable(uint32_t trackId);
  void MaintainStates(const std::vector<PresenceTrackRecord>& records, const std::vector<uint32_t>& deadIds);
  void ComputePriorities();
  void Tag();
  TrackTag TagState(const PresenceTrackState& state);
  bool MeetsRequirements(const GenAppFilter& f, const PresenceTrackState& state) const;
  void ApplyZones();
  void DecidePresence();
  void WriteOutput();
  void BuildTrackList(uint32_t sequenceNumber);

  StateMap states;
  std::vector<TrackTag> tagList_;
  std::vector<std::pair<float, std::size_t>> sortBuffer_;  // score, state index
  std::vector<std::size_t> deferred_;
};
