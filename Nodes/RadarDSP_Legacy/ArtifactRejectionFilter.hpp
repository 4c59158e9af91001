#pragma once
// The artifact rejection filter: range windows opened around walking tracks, through which a
// stationary track earns the right to stay active; stationary tracks without a walk latch are
// silenced.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "Nodes/RadarDSP_Legacy/PresenceRecords.hpp"

// Configuration, filled from the "ArtifactRejectionFilter." keys.
struct ArtifactRejectionFilterConfig {
  bool Enable = false;
  float MaxWindowWidth = 0.0f;                                  // m
  std::array<float, 2> WindowDeltaRange{0.0f, 0.0f};            // m, start and stop offsets
  std::array<int32_t, 3> TriggerNumUpdates{0, 0, 0};            // per mode SS, SF, WF
  std::array<int32_t, 3> TrackStatusAllowedToTrigger{0, 0, 0};  // per status U, T, E
  std::array<float, 3> TimeStampDelta{0.0f, 0.0f, 0.0f};        // s, per mode
  int32_t MaxFilterAgeForOOCSpecialTreatment = 0;               // stored only
  bool SendJSONDebug = false;                                   // stored only
  int32_t FadingTimeout = 0;
  int32_t OpenTimeout = 0;
  int32_t ExtendedOpenTimeout = 0;               // copied into windows only
  std::array<int32_t, 3> DeleteAgeLim{0, 0, 0};  // copied into windows only
  float ClosedDeltaRange = 0.0f;                 // m
  float MaxClosedWidth = 0.0f;                   // m
};

namespace ArfState {
constexpr int32_t Following = 0;
constexpr int32_t Occupied = 1;
constexpr int32_t Fading = 2;
constexpr int32_t Expired = 3;
}  // namespace ArfState

struct ArfWindow {
  int32_t owner = 0;  // id of the track that opened it
  int32_t FadingTimeout = 0;
  int32_t OpenTimeout = 0;
  int32_t ExtendedOpenTimeout = 0;
  std::array<int32_t, 3> DeleteAgeLim{0, 0, 0};
  float ClosedDeltaRange = 0.0f;
  float MaxClosedWidth = 0.0f;
  int32_t age = 0;
  double timeStamp = 0.0;
  int32_t emptyCount = 0;
  float lo = 0.0f;
  float hi = 0.0f;
  int32_t hitCount = 0;
  int32_t state = ArfState::Following;
  int32_t inOpen = 1;
  float minRange = std::numeric_limits<float>::infinity();
  float maxRange = -std::numeric_limits<float>::infinity();
};

constexpr std::size_t kMaxArfWindows = 50;
constexpr float kArfMinRange = 0.0f;
constexpr float kArfMaxRange = 100.0f;
constexpr float kArfMinWindowWidth = 0.01f;

struct ArfWindowBounds {
  float lo = 0.0f;
  float hi = 0.0f;
};

class ArtifactRejectionFilter {
 public:
  using StateMap = std::vector<std::pair<uint32_t, PresenceTrackState>>;

  void Reserve() { windows.reserve(kMaxArfWindows); }
  void Release() {
    windows.clear();
    windows.shrink_to_fit();
  }
  // One update over the states (ascending id, each bound to this frame's record).
  void Update(StateMap& states, const std::vector<uint32_t>& deadIds, float timeStep);
  // The window a track would open or follow now.
  ArfWindowBounds TrackWindow(const PresenceTrackState& state, float timeStep) const;

  ArtifactRejectionFilterConfig config;
  std::vector<ArfWindow> windows;  // creation order
};
