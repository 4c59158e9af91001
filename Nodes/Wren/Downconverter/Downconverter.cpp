/*
 * Converts multi-channel IF sample frames into calibrated baseband I/Q for the node registered as
 * IF_DownConv_Node_ulpp. SetParameters and the state changes a frame carries both go through
 * ApplyParameters, which stages every value in a copy of Settings before replacing settings_.
 * Initialise picks the TxRx set that ModePresetIndex selects and loads the FIR taps; Process drops
 * frames until it has run once. After that, each recorded channel is mixed by QuarterRateMix, both
 * rows are low-pass filtered, and the result is scaled by ComplexScale with the factor for its
 * transmitter and channel. The filter, the frame helper and the per-set initialised_ map persist
 * from one frame to the next.
 */
#include "Nodes/Wren/Downconverter/Downconverter.hpp"

#include <algorithm>
#include <string>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/RadarSupport/WrenNodeSupport.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;
using namespace WrenSemantics;

namespace {
constexpr const char* kNodeName = "IF_DownConv_Node_ulpp";
}  // namespace

// Multiplies by j^n, so each group of four samples (a, b, c, d) becomes I = (a, 0, -c, 0) and Q =
// (0, b, 0, -d).
void QuarterRateMix(std::span<const float> x, float* i, float* q) {
  // The loop stops at the last full group of four, so a trailing 1 to 3 samples would be left
  // unwritten; Process refuses such sizes before this runs.
  for (size_t n = 0; n + 3 < x.size(); n += 4) {
    i[n] = x[n];
    q[n] = 0.0f;
    i[n + 1] = 0.0f;
    q[n + 1] = x[n + 1];
    i[n + 2] = -x[n + 2];
    q[n + 2] = 0.0f;
    i[n + 3] = 0.0f;
    q[n + 3] = -x[n + 3];
  }
}

// (a + jb)(re + j im) = (a re - b im) + j(a im + b re). For example, a = 1, b = 0, re = 0, im = 1
// gives I = 0 and Q = 1, a 90 degree turn.
void ComplexScale(std::span<float> i, std::span<float> q, float re, float im) {
  for (size_t n = 0; n < i.size(); ++n) {
    // Both inputs are read first because i[n] is overwritten before q[n] is computed.
    const float a = i[n];
    const float b = q[n];
    i[n] = a * re - b * im;
    q[n] = a * im + b * re;
  }
}

void Downconverter::BuildUp() {
  if (settings_.UseCustomCalibrationParameters &&
      (settings_.AmpPhase_Calib_Re.empty() || settings_.AmpPhase_Calib_Im.empty()))
    ThrowFlowProcessError(
        "UseCustomCalibrationParameters is true but one or more of AmpPhase_Calib_Re or AmpPhase_Calib_Im are not "
        "set");
  // Marks every supported set as not yet initialised, so the check in Process finds them false
  // instead of missing.
  for (int32_t set : settings_.SupportedTxRxSets) initialised_[set] = false;
  WarnIfInitialisingSetUnselectable(kNodeName, id, settings_.InitialiseOnTxRxChange, settings_.InitialisingTxRxSet,
                                    settings_.SupportedTxRxSets);
}

void Downconverter::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                  std::span<const SectionRef> sections) {
  // Values from the node's own sections are not caught, so a refused value ends the call with the
  // configuration error.
  if (!sections.empty()) return ApplyParameters(parameterSet, sections);
  // A set published by another node: a value refused there must not end the run.
  try {
    ApplyParameters(parameterSet, sections);
  } catch (const FlowConfigurationError& e) {
    CVLOG(LogLevel::Warning) << e.what() << " (published set ignored)";
  }
}

void Downconverter::ApplyParameters(std::span<const uint8_t> parameterSet, std::span<const SectionRef> sections) {
  // Staged: a refused value leaves every setting as it was.
  Settings next = settings_;
  // If a key appears in several node sections, the last section visited sets it.
  ForEachNodeSection(parameterSet, sections, [&](const ser::ParameterSection* section) {
    auto value = [section](const char* key) { return ser::FindParameterValue(section, key); };
    if (auto v = ser::GetBoolAt(value("InitialiseOnTxRxChange"), 0)) next.InitialiseOnTxRxChange = *v;
    if (auto v = ser::GetInt32At(value("InitialisingTxRxSet"), 0)) next.InitialisingTxRxSet = *v;
    if (auto v = WrenNodes::ReadInt32Array(section, "SupportedTxRxSets", MaxSupportedSets, kNodeName, id))
      next.SupportedTxRxSets = std::move(*v);
    if (auto v = WrenNodes::ReadFloatArray(section, ser::Fnv1a32("LP_filter"), "LP_filter", MaxTaps, kNodeName, id))
      next.LP_filter = std::move(*v);
    if (auto v = ser::GetBoolAt(value("UseCustomCalibrationParameters"), 0)) next.UseCustomCalibrationParameters = *v;
  });
  // ModeChange and the calibration section are looked up in the whole set, not only in the node's
  // sections, so a frame's state changes can switch the mode or replace the calibration.
  if (const auto* set = ParameterSetOf(parameterSet)) {
    const auto* mode = ser::FindSectionByName(set, "ModeChange");
    if (auto v = ser::GetInt32At(ser::FindParameterValue(mode, "ModePresetIndex"), 0)) next.ModePresetIndex = *v;
    const auto* calibration = ser::FindSection(set, WrenCalibration::Section);
    if (auto v = WrenNodes::ReadFloatArray(calibration, WrenCalibration::Re, "AmpPhase_Calib_Re",
                                           WrenCalibration::Capacity, kNodeName, id))
      next.AmpPhase_Calib_Re = std::move(*v);
    if (auto v = WrenNodes::ReadFloatArray(calibration, WrenCalibration::Im, "AmpPhase_Calib_Im",
                                           WrenCalibration::Capacity, kNodeName, id))
      next.AmpPhase_Calib_Im = std::move(*v);
  }
  settings_ = std::move(next);
}

void Downconverter::Initialise() {
  const auto& sets = settings_.SupportedTxRxSets;
  if (sets.size() > MaxSupportedSets)
    ThrowFlowConfigurationError("Maximum number of supported txrx config sets in Downconverter=2");
  const int32_t index = settings_.ModePresetIndex;
  // For example, with SupportedTxRxSets [0, 3] and ModePresetIndex 1, set 3 is chosen; index 2 or
  // -1 is refused.
  if (index < 0 || static_cast<size_t>(index) >= sets.size())
    ThrowFlowProcessError(NodeErrorPrefix(kNodeName, id) + "ModePresetIndex " + std::to_string(index) +
                          " refused, SupportedTxRxSets holds " + std::to_string(sets.size()) + " sets");
  if (settings_.LP_filter.empty())
    ThrowFlowProcessError(NodeErrorPrefix(kNodeName, id) +
                          "LP_filter is empty, the low-pass filter needs at least one tap");
  const int32_t set = sets[static_cast<size_t>(index)];
  helper_.AddTxRxSet(set);
  currentSet_ = set;
  filter_.initialise(settings_.LP_filter);
  CVLOG(LogLevel::Debug2) << "downconverter initialised";
  initialised_[set] = true;
  ++initialisations_;
}

ProcessResult Downconverter::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                     uint32_t dataSlot) {
  if (inputs.empty()) return ProcessResult::Break;
  FrameRecord& input = records[inputs[0]];
  input.RefuseRawBuffer(kNodeName, id, inputs[0]);
  helper_.UpdateSignalFrame(input, WrenBBFrameHelper::Form::RF);

  bool changed = false;
  // When UseCustomCalibrationParameters is true, state changes are neither applied nor counted as
  // a change.
  if (ser::GetStateChanges(input) != nullptr && !settings_.UseCustomCalibrationParameters) {
    ApplyParameters(ser::GetStateChangeBytes(input), {});
    changed = true;
  }
  // In this mode the state changes do not matter: Initialise runs while initialised_ has false for
  // InitialisingTxRxSet. operator[] adds a false entry for an unknown set, and Initialise only
  // marks the set it picked, so a set outside SupportedTxRxSets initialises again on every frame.
  if (!settings_.InitialiseOnTxRxChange) changed = !initialised_[settings_.InitialisingTxRxSet];
  if (changed) Initialise();
  // Nothing to filter with before the first initialisation.
  if (initialisations_ == 0) return ProcessResult::Break;

  const size_t channels = helper_.ChannelCount();
  const size_t samples = helper_.SampleCount();
  // The quarter-rate mixer works in groups of four samples.
  if (samples % 4 != 0)
    ThrowFlowProcessError(NodeErrorPrefix(kNodeName, id) + std::to_string(samples) +
                          " samples refused, numSamples must be divisble by 4");
  const uint32_t tx = helper_.TxChannel();
  std::vector<bool> active(channels);
  for (size_t c = 0; c < channels; ++c) {
    active[c] = helper_.IsRxChannelActive(c);
    if (!active[c]) continue;
    // Tables are laid out [transmitter][channel]. For example, Tx 1, 2 channels and channel 1 give
    // index 3, which needs at least 4 values in each table.
    const size_t at = tx * channels + c;
    // This check runs before anything is written, so a refused frame leaves the output record
    // untouched.
    if (at >= settings_.AmpPhase_Calib_Re.size() || at >= settings_.AmpPhase_Calib_Im.size()) {
      // Without any calibration data the factors are zero, as the stores would hold.
      if (settings_.AmpPhase_Calib_Re.empty() && settings_.AmpPhase_Calib_Im.empty()) continue;
      ThrowFlowProcessError(NodeErrorPrefix(kNodeName, id) + "calibration index " + std::to_string(at) + " (Tx " +
                            std::to_string(tx) + ", channel " + std::to_string(c) +
                            ") refused, AmpPhase_Calib_Re holds " + std::to_string(settings_.AmpPhase_Calib_Re.size()) +
                            " and AmpPhase_Calib_Im " + std::to_string(settings_.AmpPhase_Calib_Im.size()) + " values");
    }
  }

  // Copies: the input may be the record the frame is written into.
  const uint32_t txMask = helper_.GetTxMask()[0];
  const uint32_t rxMask = helper_.GetRxMask()[0];
  std::vector<float> kept;
  const float* rf =
      WrenNodes::KeepWhenInPlace({helper_.Data(), channels * samples}, dataSlot == inputs[0], kept).data();
  auto fill = [&](float* out) {
    std::fill(out, out + channels * 2 * samples, 0.0f);
    for (size_t c = 0; c < channels; ++c) {
      if (!active[c]) continue;
      const size_t at = tx * channels + c;
      const bool calibrated = at < settings_.AmpPhase_Calib_Re.size() && at < settings_.AmpPhase_Calib_Im.size();
      // Reached only when both tables are empty, because the check above throws on any other
      // shortfall.
      if (!calibrated) continue;  // factor 0: the rows stay zero
      float* i = out + c * 2 * samples;
      float* q = i + samples;
      QuarterRateMix({rf + c * samples, samples}, i, q);
      filter_.filter({i, samples});
      filter_.filter({q, samples});
      ComplexScale({i, samples}, {q, samples}, settings_.AmpPhase_Calib_Re[at], settings_.AmpPhase_Calib_Im[at]);
    }
  };
  const uint32_t sequenceNumber = input.GetSequenceNumber();
  const uint64_t timestamp = input.GetTimestamp();
  std::vector<WrenNodes::OutputArray> arrays(3);
  arrays[0] = {ARRAY_SEMANTIC_RX_MASK, WrenNodes::OutputArray::Kind::UInt32, {1}, {&rxMask, 1}, {}, 0, {}};
  arrays[1] = {ARRAY_SEMANTIC_TX_MASK, WrenNodes::OutputArray::Kind::UInt32, {1}, {&txMask, 1}, {}, 0, {}};
  arrays[2] = {ARRAY_SEMANTIC_BBIQ_FLOAT32,
               WrenNodes::OutputArray::Kind::Float,
               {static_cast<uint16_t>(channels), 2, static_cast<uint16_t>(samples)},
               {},
               {},
               channels * 2 * samples,
               fill};
  // The output frame carries the copied masks and the new BBIQ array; the RF array is not passed
  // on.
  WrenNodes::WriteFrame(records[dataSlot], sequenceNumber, timestamp, SIGNAL_SEMANTIC_RADAR_WREN, std::move(arrays));
  return ProcessResult::Continue;
}

}  // namespace Quillon::Corvane

CORVANE_REGISTER_NODE("IF_DownConv_Node_ulpp", InPlace::Supported, Quillon::Corvane::Downconverter)
