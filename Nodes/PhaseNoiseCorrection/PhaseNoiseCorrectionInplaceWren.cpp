/*
 * Corrects phase noise in place in the parent's frame for a Wren radar array of two receive
 * channels. SetParameters only stores the keys. Process checks the BBIQ array and the Tx and Rx
 * masks on every frame. It calls Initialise only on the first frame that brings valid range
 * information. Initialise builds channel_count × 2 correctors and the IIR settings. From then on,
 * each frame picks a Tx index from the Tx mask and, for both receive channels, stores a reference
 * frame on its reference frame number, applies the corrector and tracks against the reference. The
 * correctors, rangeInfo_ and initialised_ persist from frame to frame.
 */
#include "Nodes/PhaseNoiseCorrection/PhaseNoiseCorrectionInplaceWren.hpp"

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/PhaseNoiseCorrection/PhaseNoiseTarn.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"
#include "Nodes/RadarSupport/RadarFrames.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

namespace {

constexpr const char* kNodeName = "phaseNoiseCorrectionInplaceWren";
constexpr uint32_t kSignalRadarWren = RadarSemantics::kSignalRadarWren;
constexpr uint32_t kArrayTxMask = RadarSemantics::kArrayTxMask;
constexpr uint32_t kArrayRxMask = RadarSemantics::kArrayRxMask;
// The first BBIQ dimension must equal this count, and the correctors are indexed Tx × 2 + channel.
constexpr size_t kReceiveChannels = 2;

// Returns the first UInt32 of the array with this semantic on the Wren signal and throws when that
// array is missing or empty; any further elements are not read.
uint32_t ReadMask(const ser::SignalFrame* frame, uint32_t semantic, const char* name, uint32_t nodeId) {
  const auto view = ser::GetSignalHelper<ser::VariantType::UInt32>(frame, kSignalRadarWren, semantic);
  if (view.data.empty())
    ThrowFlowProcessError(NodeErrorPrefix(kNodeName, nodeId) + name +
                          " missing or empty, expected UInt32 [1] on every frame");
  return view.data[0];
}

}  // namespace

void PhaseNoiseCorrectionInplaceWren::SetParameters(const FlowContext& /*context*/,
                                                    std::span<const uint8_t> parameterSet,
                                                    std::span<const SectionRef> sections) {
  // Each member changes only when its key is present with a value of the expected type at index 0;
  // a missing key leaves the member as it was.
  ForEachNodeSection(parameterSet, sections, [this](const ser::ParameterSection* section) {
    auto value = [section](const char* key) { return ser::FindParameterValue(section, key); };
    if (auto v = ser::GetBoolAt(value("EnablePhaseCorr"), 0)) EnablePhaseCorr = *v;
    if (auto v = ser::GetBoolAt(value("EnableAmpCorr"), 0)) EnableAmpCorr = *v;
    if (auto v = ser::GetInt32At(value("ReferenceRangeBinPhaseCorrection"), 0)) ReferenceRangeBinPhaseCorrection = *v;
    if (auto v = ser::GetInt32At(value("FrameCtrStoreReferenceFrame"), 0)) FrameCtrStoreReferenceFrame = *v;
    if (auto v = ser::GetBoolAt(value("EnablePhaseCorrIIR"), 0)) EnablePhaseCorrIIR = *v;
    if (auto v = ser::GetInt32At(value("ReferenceRangeBinIIRPhaseCorrection"), 0))
      ReferenceRangeBinIIRPhaseCorrection = *v;
    if (auto v = ser::GetInt32At(value("StartBinIIRPhaseCorrection"), 0)) StartBinIIRPhaseCorrection = *v;
    if (auto v = ser::GetFloatAt(value("PhaseCorrIIRWeight"), 0)) PhaseCorrIIRWeight = *v;
    if (auto v = ser::GetFloatAt(value("PhaseCorrFastIIRWeight"), 0)) PhaseCorrFastIIRWeight = *v;
    // channel_count is not checked here; Process refuses zero and negative counts before
    // Initialise can use it.
    if (auto v = ser::GetInt32At(value("channel_count"), 0)) channel_count = *v;
  });
}

void PhaseNoiseCorrectionInplaceWren::Initialise() {
  CVLOG(LogLevel::Debug3) << "initialising phasenoisecorrection node " << id;
  // Marking the range information invalid makes the next Process read it again and call Initialise
  // again, instead of running with a refused setup.
  if (ReferenceRangeBinPhaseCorrection < 0) {
    rangeInfo_.valid = false;
    ThrowFlowConfigurationError(PhaseNoise::Texts::ReferenceBeforeOffset);
  }
  // Rebuilds every corrector, which drops any stored reference frame and captured amplitude; for
  // example, channel_count 2 gives correctors 0 and 1 for Tx 0 and 2 and 3 for Tx 1.
  correctors_.assign(static_cast<size_t>(channel_count) * kReceiveChannels,
                     PhaseNoiseCorrector(ReferenceRangeBinPhaseCorrection, EnableAmpCorr, EnablePhaseCorr));
  iir_ = {EnablePhaseCorrIIR, ReferenceRangeBinIIRPhaseCorrection, StartBinIIRPhaseCorrection, PhaseCorrIIRWeight,
          PhaseCorrFastIIRWeight};
  PhaseNoise::LogBothOff(EnablePhaseCorr, EnableAmpCorr);
  initialised_ = true;
}

ProcessResult PhaseNoiseCorrectionInplaceWren::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                                       uint32_t dataSlot) {
  // With no input there is nothing to correct, so the records are left untouched.
  if (inputs.empty()) return ProcessResult::Break;
  records[inputs[0]].RefuseRawBuffer(kNodeName, id, inputs[0]);
  // The work record is prepared for writing before the array is read from it, so the floats
  // changed below belong to the record this node works in.
  FrameRecord& input = InPlaceWorkRecord(records, inputs[0], dataSlot);
  input.PrepareInPlaceWrite(kNodeName, id);
  const auto bbiq = ReadBbiq(input, kSignalRadarWren,
                             "PNCORR expected signal SIGNAL_SEMANTIC_X/ / ARRAY_SEMANTIC_BBIQ_FLOAT32 see Semantics");
  if (bbiq.shape.size() != 3)
    ThrowFlowProcessError(NodeErrorPrefix(kNodeName, id) + "ARRAY_SEMANTIC_BBIQ_FLOAT32 of " +
                          std::to_string(bbiq.shape.size()) + " dimensions refused, expected [2, 2, bins]");
  // The first dimension is the receive channel; only two are accepted.
  if (bbiq.shape[0] != kReceiveChannels)
    RefuseBadFloatData("ARRAY_SEMANTIC_BBIQ_FLOAT32", bbiq.shape, bbiq.data.size(), "[2, 2, range bins]");
  const size_t bins = bbiq.shape[2];
  if (bins > PhaseNoise::kMaxBins) RefuseTooMuchFloatData(bins, PhaseNoise::kMaxBins);
  CheckWrenShape(bbiq, kNodeName, id);

  const auto* frame = input.GetSignalFrame();
  // Only the two low bits of the Tx mask matter for the Tx choice below; the Rx mask must be
  // present on every frame, or ReadMask throws.
  const uint32_t txWord = ReadMask(frame, kArrayTxMask, "ARRAY_SEMANTIC_TX_MASK", id) & 3u;
  ReadMask(frame, kArrayRxMask, "ARRAY_SEMANTIC_RX_MASK", id);
  // These checks run before Initialise can be reached, so the correctors are never sized from a
  // zero or negative count.
  if (channel_count == 0) ThrowFlowProcessError("number of tx channels=0");
  if (channel_count < 0)
    ThrowFlowProcessError(NodeErrorPrefix(kNodeName, id) + "channel_count " + std::to_string(channel_count) +
                          " refused, expected the number of Tx channels (1 or 2)");

  // Range information is read only until one frame brings it; until then each frame returns Break
  // without correction.
  if (!initialised_ && !rangeInfo_.valid) {
    rangeInfo_ = ReadRecordRangeInfo(input);
    if (rangeInfo_.valid)
      Initialise();
    else
      rangeWait_.Note(kNodeName, id);
  }
  if (!initialised_) return ProcessResult::Break;
  // A second shape check, now against the bin count from the range information.
  CheckWrenShape(bbiq, rangeInfo_.NumberOfBins, kNodeName, id);

  // Bit 1 wins over bit 0: a mask of 3 or 2 gives Tx 1, a mask of 1 gives Tx 0, and a mask of 0
  // throws.
  size_t tx = 0;
  if (txWord & 2u)
    tx = 1;
  else if (!(txWord & 1u))
    ThrowFlowProcessError("No active Tx channel in tx_mask in downconverter node");
  // For example, Tx 1 with channel_count 1 is refused, since only correctors 0 and 1 exist.
  if (tx >= static_cast<size_t>(channel_count))
    ThrowFlowProcessError(NodeErrorPrefix(kNodeName, id) + "Tx index " + std::to_string(tx) +
                          " refused, channel_count " + std::to_string(channel_count) +
                          " sets up correctors for Tx indices below it");

  const uint64_t sequence = input.GetSequenceNumber();
  const auto first = static_cast<uint64_t>(static_cast<int64_t>(FrameCtrStoreReferenceFrame));
  // Frames numbered below the configured reference frame pass unchanged.
  if (sequence < first) return ProcessResult::Continue;
  float* data = bbiq.data.data();
  for (size_t channel = 0; channel < kReceiveChannels; ++channel) {
    float* i = data + channel * 2 * bins;
    float* q = i + bins;
    PhaseNoiseCorrector& corrector = correctors_[tx * kReceiveChannels + channel];
    // Tx 0 stores its reference on frame first and Tx 1 on frame first + 1; it is stored before
    // Apply, so it holds the frame as received.
    if (sequence == first + tx) corrector.StoreReference(i, q, bins);
    corrector.Apply(i, q, bins, 0);
    // Tracking does nothing until this corrector holds a reference of the same bin count.
    corrector.TrackIir(iir_, i, q, bins);
  }
  return ProcessResult::Continue;
}

}  // namespace Quillon::Corvane

CORVANE_REGISTER_NODE("phaseNoiseCorrectionInplaceWren", InPlace::Supported,
                      Quillon::Corvane::PhaseNoiseCorrectionInplaceWren)
