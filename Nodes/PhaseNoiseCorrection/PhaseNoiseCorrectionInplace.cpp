/*
 * Applies the phase-noise correction directly to the values of the parent's frame. SetParameters
 * reads the three correction keys from each node section. Process refuses raw buffers on the
 * parent's record and takes the in-place work record. It then initialises state_ from that record
 * and applies the corrector to its two rows of n values. No new frame is built.
 */
#include "Nodes/PhaseNoiseCorrection/PhaseNoiseCorrectionInplace.hpp"

#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

void PhaseNoiseCorrectionInplace::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                                std::span<const SectionRef> sections) {
  ForEachNodeSection(parameterSet, sections, [this](const ser::ParameterSection* section) {
    auto value = [section](const char* key) { return ser::FindParameterValue(section, key); };
    // Only keys present in a section overwrite the settings, so a later section's value wins.
    if (auto v = ser::GetBoolAt(value("EnablePhaseCorr"), 0)) settings_.EnablePhaseCorr = *v;
    if (auto v = ser::GetBoolAt(value("EnableAmpCorr"), 0)) settings_.EnableAmpCorr = *v;
    if (auto v = ser::GetFloatAt(value("ReferenceRangePhaseCorrection"), 0))
      settings_.ReferenceRangePhaseCorrection = *v;
  });
}

ProcessResult PhaseNoiseCorrectionInplace::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                                   uint32_t dataSlot) {
  if (inputs.empty()) return ProcessResult::Break;
  // The raw-buffer check runs on the parent's record before the in-place work record is taken.
  records[inputs[0]].RefuseRawBuffer("pnCorrInplace", id, inputs[0]);
  FrameRecord& input = InPlaceWorkRecord(records, inputs[0], dataSlot);
  input.PrepareInPlaceWrite("pnCorrInplace", id);
  // Until range information arrives, the frame is left unchanged and Break is returned.
  if (!state_.Initialise(input, settings_, "pnCorrInplace", id)) return ProcessResult::Break;
  const auto bbiq = state_.CheckedBbiq(input, "pnCorrInplace", id);
  const size_t n = state_.rangeInfo.NumberOfBins;
  // Writes through the checked view, so the corrected values replace the input's own two rows.
  state_.corrector->Apply(bbiq.data.data(), bbiq.data.data() + n, n, 0);
  return ProcessResult::Continue;
}

}  // namespace Quillon::Corvane

// Registered as supporting in-place work.
CORVANE_REGISTER_NODE("pnCorrInplace", InPlace::Supported, Quillon::Corvane::PhaseNoiseCorrectionInplace)
