/*
 * Corrects single-channel baseband frames into a new record. SetParameters registers the
 * correction settings through the adapter. Process lets state_ initialise from the input's range
 * information, then copies the first 2 x NumberOfBins values so the parent's frame stays
 * untouched. The corrector is applied to the copy's two rows of n values, and the result is
 * written as a [2, n] array in the node's own record. The range information is attached only to
 * the first written frame.
 */
#include "Nodes/PhaseNoiseCorrection/PhaseNoiseCorrection.hpp"

#include <algorithm>
#include <array>

#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

void PhaseNoiseCorrection::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                         std::span<const SectionRef> /*sections*/) {
  // The set is held only while the registerParameter calls run and is cleared afterwards, so no
  // span into the caller's bytes outlives this call.
  this->parameterSet = parameterSet;
  registerParameter("AmpPhaseCorrection.EnablePhaseCorr", 0, "", &settings_.EnablePhaseCorr,
                    "Enable/disable phasenoise correction");
  registerParameter("AmpPhaseCorrection.EnableAmpCorr", 0, "", &settings_.EnableAmpCorr,
                    "Enable/disable ampcorrection when using phasenoisecorr");
  registerParameter<float>("AmpPhaseCorrection.ReferenceRangePhaseCorrection", 0, "", 1u,
                           &settings_.ReferenceRangePhaseCorrection,
                           "The phase noise correction will choose rangebin closest to this range as correction bin");
  this->parameterSet = {};
}

ProcessResult PhaseNoiseCorrection::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                            uint32_t dataSlot) {
  if (inputs.empty()) return ProcessResult::Break;
  FrameRecord& input = records[inputs[0]];
  input.RefuseRawBuffer("pnCorr", id, inputs[0]);
  // Break until state_ has been initialised from a frame carrying range information.
  if (!state_.Initialise(input, settings_, "pnCorr", id)) return ProcessResult::Break;
  const auto bbiq = state_.CheckedBbiq(input, "pnCorr", id);
  const size_t n = state_.rangeInfo.NumberOfBins;
  output_.assign(bbiq.data.begin(), bbiq.data.begin() + 2 * n);
  // The two pointers are the copy's first and second rows of n values each.
  state_.corrector->Apply(output_.data(), output_.data() + n, n, 0);

  const uint32_t sequenceNumber = input.GetSequenceNumber();
  const uint64_t timestamp = input.GetTimestamp();
  FrameRecord& own = records[dataSlot];
  flatbuffers::FlatBufferBuilder& b = ser::ClearFrameRecord(own);
  flatbuffers::Offset<flatbuffers::Vector<uint8_t>> changes = 0;
  // The range information goes out once; rangeInfoWritten_ is set only after a frame has been
  // written.
  if (!rangeInfoWritten_) changes = WriteRangeInfo(b, state_.rangeInfo);
  const std::array<uint16_t, 2> shape{2, static_cast<uint16_t>(n)};
  b.FinishSizePrefixed(ser::CreateSignalFrameWithSignal(b, sequenceNumber, timestamp, changes,
                                                        RadarSemantics::kSignalRadarTarn,
                                                        {RadarSemantics::kArrayBbiqFloat32, shape, output_}));
  own.MarkWritten();
  rangeInfoWritten_ = true;
  return ProcessResult::Continue;
}

}  // namespace Quillon::Corvane

// Registered as refusing in-place work, so the own record differs from the input it copies from.
CORVANE_REGISTER_NODE("pnCorr", InPlace::Refused, Quillon::Corvane::PhaseNoiseCorrection)
