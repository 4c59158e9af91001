#pragma once
// What the two single-channel phase-noise nodes ("pnCorr", "pnCorrInplace") share: the settings,
// the start on the first frame carrying range information, and the checks of the input array.
#include <cstdint>
#include <optional>
#include <span>

#include "Core/Corvane.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Core/RangeInfoWait.hpp"
#include "Nodes/PhaseNoiseCorrection/PhaseNoiseCorrector.hpp"
#include "Nodes/RadarSupport/RadarFrames.hpp"

namespace Quillon::Corvane::PhaseNoise {

constexpr uint32_t kMaxBins = 300;

struct TarnSettings {
  bool EnablePhaseCorr = true;
  bool EnableAmpCorr = false;
  float ReferenceRangePhaseCorrection = -10000.0f;  // metres; the nearest bin is the reference
};

class TarnState {
 public:
  // Reads the range information until it is valid, then creates the corrector: the reference bin
  // is the nearest to the reference range (halves away from zero). A bin before the range offset
  // and a bin length that is not positive are refused. False while not initialised.
  bool Initialise(FrameRecord& input, const TarnSettings& settings, const char* nodeName, uint32_t nodeId);

  // The Float BBIQ array of the input, refused unless it is [2, NumberOfBins] with n <= 300.
  BbiqArray CheckedBbiq(FrameRecord& input, const char* nodeName, uint32_t nodeId) const;

  bool initialised = false;
  RangeInfo rangeInfo;
  RangeInfoWait rangeWait;  // says once that no frame brought the range information yet
  std::optional<PhaseNoiseCorrector> corrector;
};

// Debug line when neither correction is on.
void LogBothOff(bool phase, bool amplitude);

// Texts of the set-up checks, shared with the multi-channel node (the input checks are those of
// Nodes/RadarSupport/RadarFrames.hpp).
namespace Texts {
constexpr const char* ReferenceBeforeOffset = "Phase-noise reference is before range offset.";
}  // namespace Texts

}  // namespace Quillon::Corvane::PhaseNoise
