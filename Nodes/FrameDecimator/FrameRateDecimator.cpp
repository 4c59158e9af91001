/*
 * Sums blocks of single-channel baseband frames into one output frame per block, weighting the
 * first frames of each block by a window. Parameters go to the helper. The first frame carrying
 * valid range information builds the window, the factor and the accumulator. After that, each
 * frame adds into the accumulator until its block is complete; the sum is then written to the data
 * slot and the accumulator is zeroed.
 */
#include "Nodes/FrameDecimator/FrameRateDecimator.hpp"

#include <algorithm>
#include <array>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/FrameDecimator/FrameRateWindow.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"
#include "Nodes/RadarSupport/RadarFrames.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;
using namespace RadarSemantics;

void FrameRateDecimator::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                       std::span<const SectionRef> sections) {
  helper_.UseNodeSections(sections);  // only while it has none
  helper_.SetParameters(parameterSet);
}

ProcessResult FrameRateDecimator::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                          uint32_t dataSlot) {
  if (inputs.empty()) return ProcessResult::Break;
  FrameRecord& input = records[inputs[0]];
  input.RefuseRawBuffer("FrameRateDecimator", id, inputs[0]);
  const auto bbiq = ReadBbiq(
      input, kSignalRadarTarn,
      "FrameRateDecimator expected signal SIGNAL_SEMANTIC_RADAR_FRAME / ARRAY_SEMANTIC_BBIQ_FLOAT32 see Semantics.h");
  if (!initialised_) {
    rangeInfo_ = ReadRecordRangeInfo(input);
    if (!rangeInfo_.valid) {
      rangeWait_.Note("FrameRateDecimator", id);
      return ProcessResult::Break;
    }
    CVLOG(LogLevel::Debug3) << "initialising FrameRateDecimator node " << id;
    // A failed window build leaves the range information invalid and initialised_ false, so the
    // next frame reads it again and retries.
    try {
      window_ = BuildFrameRateWindow({helper_.FPSDecimFactor, helper_.NumFramesToDecimate, helper_.WindowType,
                                      helper_.HannboxPercent, helper_.GausswinAlphaFactor});
    } catch (...) {
      rangeInfo_.valid = false;
      throw;
    }
    factor_ = static_cast<uint64_t>(helper_.FPSDecimFactor);
    accumulator_.assign(size_t{2} * rangeInfo_.NumberOfBins, 0.0f);
    outputCounter_ = input.GetSequenceNumber();
    initialised_ = true;
  }
  CheckTarnShape(bbiq, rangeInfo_.NumberOfBins, "FrameRateDecimator", id);

  const uint64_t factor = factor_;
  // Example: factor 4 with a window of 2 weights frames 0 and 1 of each block, adds nothing for
  // frames 2 and 3, and writes the output after the fourth frame.
  const uint64_t j = frameCounter_ % factor;
  if (j < window_.size()) {
    const float w = window_[j];
    for (size_t i = 0; i < accumulator_.size(); ++i) accumulator_[i] += bbiq.data[i] * w;
  }
  ++frameCounter_;
  if (frameCounter_ % factor != 0) return ProcessResult::Break;

  ++outputCounter_;
  // outputCounter_ started at the set-up frame's sequence number, so the first output is numbered
  // that value + 1.
  const uint32_t sequenceNumber =
      helper_.UseFrameCtrAtOutputRate ? static_cast<uint32_t>(outputCounter_) : input.GetSequenceNumber();
  const uint64_t timestamp = input.GetTimestamp();
  FrameRecord& own = records[dataSlot];
  flatbuffers::FlatBufferBuilder& b = ser::ClearFrameRecord(own);
  flatbuffers::Offset<flatbuffers::Vector<uint8_t>> changes = 0;
  // Only the first output carries the range information; later ones pass no changes.
  if (!rangeInfoSent_) changes = WriteRangeInfo(b, rangeInfo_);
  const std::array<uint16_t, 2> shape{2, static_cast<uint16_t>(rangeInfo_.NumberOfBins)};
  b.FinishSizePrefixed(
      ser::CreateSignalFrameWithSignal(b, sequenceNumber, timestamp, changes, kSignalRadarTarn,
                                       {kArrayBbiqFloat32, shape, std::span<const float>(accumulator_)}));
  own.MarkWritten();
  rangeInfoSent_ = true;
  std::fill(accumulator_.begin(), accumulator_.end(), 0.0f);
  return ProcessResult::Continue;
}

}  // namespace Quillon::Corvane

CORVANE_REGISTER_NODE("FrameRateDecimator", InPlace::Supported, Quillon::Corvane::FrameRateDecimator)
