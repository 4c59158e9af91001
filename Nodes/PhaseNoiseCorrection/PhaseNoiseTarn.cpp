/*
 * Holds the set-up that the single-channel phase-noise nodes share. Callers call
 * TarnState::Initialise on each frame until it returns true. It waits for valid range information,
 * turns the reference range in metres into a bin and creates the corrector. CheckedBbiq then
 * checks the I/Q array against the NumberOfBins kept by Initialise, so it relies on that earlier
 * call.
 */
#include "Nodes/PhaseNoiseCorrection/PhaseNoiseTarn.hpp"

#include <cmath>
#include <limits>
#include <sstream>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"
#include "Nodes/RadarSupport/RadarFrames.hpp"

namespace Quillon::Corvane::PhaseNoise {

using namespace RadarSemantics;

bool TarnState::Initialise(FrameRecord& input, const TarnSettings& settings, const char* nodeName, uint32_t nodeId) {
  // Once set up, later frames neither re-read the range information nor rebuild the corrector.
  if (initialised) return true;
  rangeInfo = ReadRecordRangeInfo(input);
  if (!rangeInfo.valid) {
    rangeWait.Note(nodeName, nodeId);
    return false;
  }
  CVLOG(LogLevel::Debug3) << "initialising phasenoisecorrection node " << nodeId;
  // The negated comparison also refuses a NaN bin length.
  if (!(rangeInfo.BinLength > 0.0f) || !std::isfinite(rangeInfo.BinLength)) {
    std::ostringstream text;
    text << NodeErrorPrefix(nodeName, nodeId) << "BinLength " << rangeInfo.BinLength
         << " of the range information refused, expected a positive bin length to find the reference bin";
    rangeInfo.valid = false;
    ThrowFlowConfigurationError(text.str());
  }
  // For example, a reference of 5 m with offset 1 m and bin length 0.5 m gives position 8.
  const float position = (settings.ReferenceRangePhaseCorrection - rangeInfo.RangeOffset) / rangeInfo.BinLength;
  if (std::isnan(position)) {
    rangeInfo.valid = false;
    ThrowFlowConfigurationError(NodeErrorPrefix(nodeName, nodeId) +
                                "ReferenceRangePhaseCorrection is not a number, expected a range in metres");
  }
  // A reference far beyond the frame stays beyond it (no correction), without overflowing the bin.
  const long bin = position >= 1e9f    ? std::numeric_limits<int32_t>::max()
                   : position <= -0.5f ? -1
                                       : std::lround(position);
  // Only positions of -0.5 or below are refused; -0.3 rounds to bin 0 and is accepted.
  if (bin < 0) {
    rangeInfo.valid = false;
    ThrowFlowConfigurationError(Texts::ReferenceBeforeOffset);
  }
  // A bin at or beyond the frame length makes Apply return early, so such a reference leaves
  // frames unchanged.
  corrector.emplace(static_cast<int32_t>(bin), settings.EnableAmpCorr, settings.EnablePhaseCorr);
  LogBothOff(settings.EnablePhaseCorr, settings.EnableAmpCorr);
  initialised = true;
  return true;
}

BbiqArray TarnState::CheckedBbiq(FrameRecord& input, const char* nodeName, uint32_t nodeId) const {
  const auto bbiq = ReadBbiq(input, kSignalRadarTarn,
                             "PNCORR expected signal SIGNAL_SEMANTIC_TARN / ARRAY_SEMANTIC_BBIQ_FLOAT32 see Semantics");
  if (bbiq.shape.size() != 2 || bbiq.shape[0] != 2)
    RefuseBadFloatData("ARRAY_SEMANTIC_BBIQ_FLOAT32", bbiq.shape, bbiq.data.size(), "[2, range bins]");
  const uint32_t n = bbiq.shape[1];
  if (n > kMaxBins) RefuseTooMuchFloatData(n, kMaxBins);
  // Compares against the bin count read by Initialise.
  CheckTarnShape(bbiq, rangeInfo.NumberOfBins, nodeName, nodeId);
  return bbiq;
}

void LogBothOff(bool phase, bool amplitude) {
  if (!phase && !amplitude) {
    CVLOG(LogLevel::Debug)
        << "phasenoisecorrection: Both phase and amplitude correction turned off, this node not needed or not "
           "configured";
  }
}

}  // namespace Quillon::Corvane::PhaseNoise
