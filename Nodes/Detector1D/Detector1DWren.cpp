/*
 * Finds, per frame, the nearest bin that is a local power peak at or above the noise floor times
 * an interpolated SNR threshold, then smooths the yes/no result into a presence state with
 * per-state M-of-N counts. ApplyParameters stages all settings and the current mode preset and
 * commits them together; Process also feeds it each input frame's state-change bytes. Only frames
 * in the supported mode preset are processed, and the first of them fixes the bin count and the
 * per-bin tables through Initialise. Detection, presence state, profile and power arrays are then
 * written with the input's sequence number, timestamp and state changes.
 */
#include "Nodes/Detector1D/Detector1DWren.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/RadarDSP_Legacy/LinearInterpolator.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"
#include "Nodes/RadarSupport/WrenNodeSupport.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

namespace {

constexpr const char* kNodeName = "Detector1D_Wren";
// Signal and array identifiers written into the output frame.
constexpr uint32_t kSignalAppOutput = RadarSemantics::kSignalAppOutput;  // SIGNAL_SEMANTIC_APP_OUTPUT
constexpr uint32_t kArrayDetection1D = 0x9D5BDDA4u;       // ARRAY_SEMANTIC_DETECTION_1D
constexpr uint32_t kArrayAppState = RadarSemantics::kArrayAppState;                  // ARRAY_SEMANTIC_APP_STATE
constexpr uint32_t kArrayDetectionProfile = RadarSemantics::kArrayDetectionProfile;  // ARRAY_SEMANTIC_DETECTION_PROFILE
constexpr uint32_t kArrayPowerPerBin = RadarSemantics::kArrayPowerPerBin;            // ARRAY_SEMANTIC_POWER_PER_BIN

// Converts dB to linear power: 10 dB gives 10 and -30 dB gives 0.001.
float DbToLinear(float db) { return std::pow(10.0f, db / 10.0f); }

}  // namespace

void Detector1D_Wren::BuildUp() {
  history_.Fill(0);
  helper_.AddTxRxSet(1);
  // Refusing here stops a flow whose tables cannot be interpolated before any frame is processed.
  if (const std::string fault = ThresholdTableFault(); !fault.empty())
    ThrowFlowConfigurationError(NodeErrorPrefix(kNodeName, id) + fault);
}

std::string Detector1D_Wren::ThresholdTableFault() const {
  const size_t points = settings_.ThrRangeVec.size();
  // Linear interpolation needs at least one segment, so fewer than 2 range points are refused.
  if (points < 2)
    return "ThrRangeVec of " + std::to_string(points) + " points refused, the threshold table needs at least 2";
  // Extra SNR values beyond the range points are allowed. For example, 3 ranges and 2 SNR values
  // are refused.
  if (settings_.ThrSNR_dB.size() < points)
    return "ThrSNR_dB of " + std::to_string(settings_.ThrSNR_dB.size()) + " values refused, ThrRangeVec has " +
           std::to_string(points) + " points";
  return {};
}

void Detector1D_Wren::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                    std::span<const SectionRef> sections) {
  // Configured sections propagate errors to the caller. Only sets without sections (published sets
  // or frame state changes) have configuration errors logged and dropped.
  if (!sections.empty()) return ApplyParameters(parameterSet, sections);
  // A published set or a frame's state changes: a value refused there must not end the run.
  try {
    ApplyParameters(parameterSet, sections);
  } catch (const FlowConfigurationError& e) {
    CVLOG(LogLevel::Warning) << e.what() << " (set ignored)";
  }
}

void Detector1D_Wren::ApplyParameters(std::span<const uint8_t> parameterSet, std::span<const SectionRef> sections) {
  // Staged: a refused value leaves every setting as it was.
  Settings next = settings_;
  auto readCounts = [this](const ser::ParameterSection* section, const char* key,
                           std::array<uint32_t, StateCount>& entries) {
    // Reads up to StateCount entries; states without a given value keep their earlier count.
    const auto values = WrenNodes::ReadInt32Array(section, key, StateCount, kNodeName, id);
    if (!values) return;
    for (size_t s = 0; s < values->size(); ++s) {
      // A negative count is refused before the cast to uint32_t would wrap it.
      if ((*values)[s] < 0)
        ThrowFlowConfigurationError(NodeErrorPrefix(kNodeName, id) + key + " value " + std::to_string((*values)[s]) +
                                    " refused, counts are not negative");
      entries[s] = static_cast<uint32_t>((*values)[s]);
    }
  };
  ForEachNodeSection(parameterSet, sections, [&](const ser::ParameterSection* section) {
    auto value = [section](const char* key) { return ser::FindParameterValue(section, key); };
    if (auto v = ser::GetInt32At(value("SupportedModePresetIndex"), 0))
      next.SupportedModePresetIndex = static_cast<uint32_t>(*v);
    if (auto v = ser::GetFloatAt(value("RangeOffset"), 0)) next.RangeOffset = *v;
    if (auto v = ser::GetFloatAt(value("BinLength"), 0)) next.BinLength = *v;
    if (auto v = ser::GetInt32At(value("RangeDecimation"), 0)) next.RangeDecimation = *v;
    const auto ranges = ser::GetFloatValues(value("ThrRangeVec"));
    // An absent or empty array keeps the earlier table instead of clearing it.
    if (!ranges.empty()) next.ThrRangeVec.assign(ranges.begin(), ranges.end());
    const auto thresholds = ser::GetFloatValues(value("ThrSNR_dB"));
    if (!thresholds.empty()) next.ThrSNR_dB.assign(thresholds.begin(), thresholds.end());
    if (auto v = ser::GetFloatAt(value("MaxAbsNoiseFloorVal"), 0)) next.MaxAbsNoiseFloorVal = *v;
    if (auto v = ser::GetFloatAt(value("MaxAbsNoiseFloorVal_dB"), 0)) next.MaxAbsNoiseFloorVal_dB = *v;
    readCounts(section, "M", next.M);
    readCounts(section, "N", next.N);
  });
  uint32_t preset = currentModePreset_;
  // The ModeChange section is looked up in the whole set, whatever sections were requested.
  // Without it, the current preset is kept.
  if (const auto* set = ParameterSetOf(parameterSet)) {
    const auto* mode = ser::FindSectionByName(set, "ModeChange");
    if (auto v = ser::GetInt32At(ser::FindParameterValue(mode, "ModePresetIndex"), 0))
      preset = static_cast<uint32_t>(*v);
  }
  // Settings and preset are committed together, only after every section has been read without an
  // exception.
  settings_ = std::move(next);
  currentModePreset_ = preset;
}

void Detector1D_Wren::Initialise(uint64_t bins) {
  // Zero bins would leave no range tables and no room for the peak search.
  if (bins == 0) ThrowFlowProcessError(NodeErrorPrefix(kNodeName, id) + "frame without range bins refused");
  // Tables changed by a set after BuildUp are checked again before they are used.
  if (const std::string fault = ThresholdTableFault(); !fault.empty())
    ThrowFlowProcessError(NodeErrorPrefix(kNodeName, id) + fault);
  bins_ = static_cast<uint32_t>(bins);
  std::vector<float> xs = settings_.ThrRangeVec;
  // Shifting by the offset makes the interpolation at distance d correspond to range d +
  // RangeOffset.
  for (float& x : xs) x -= settings_.RangeOffset;
  const LinearInterpolator thresholds(std::move(xs), settings_.ThrSNR_dB);
  range_.resize(bins_);
  thresholdFactor_.resize(bins_);
  for (uint32_t i = 0; i < bins_; ++i) {
    const float d = static_cast<float>(i) * settings_.BinLength;
    thresholdFactor_[i] = DbToLinear(thresholds.Interpolate(d));
    range_[i] = d + settings_.RangeOffset;
  }
  // The linear value replaces any MaxAbsNoiseFloorVal given directly. For example, -30 dB gives
  // 0.001 for every bin's noise floor.
  settings_.MaxAbsNoiseFloorVal = DbToLinear(settings_.MaxAbsNoiseFloorVal_dB);
  noise_.assign(bins_, settings_.MaxAbsNoiseFloorVal);
  power_.assign(bins_, 0.0f);
  // Four rows of bins values: range and threshold factor are set here, while rows 2 and 3 are
  // rewritten on every frame.
  profile_.assign(4 * static_cast<size_t>(bins_), 0.0f);
  std::copy(range_.begin(), range_.end(), profile_.begin());
  std::copy(thresholdFactor_.begin(), thresholdFactor_.end(), profile_.begin() + bins_);
  initialised_ = true;
  CVLOG(LogLevel::Debug3) << "initialising Detector1D_Wren node " << id;
}

ProcessResult Detector1D_Wren::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                       uint32_t dataSlot) {
  if (inputs.empty()) return ProcessResult::Break;
  FrameRecord& input = records[inputs[0]];
  input.RefuseRawBuffer(kNodeName, id, inputs[0]);
  // Mode changes arrive in the input's state changes; only their "ModeChange" section counts here.
  const std::vector<uint8_t> stateChanges = WrenNodes::CopyFrameParameterBytes(input);
  // State changes are applied without sections, so a refused value is only logged and processing
  // continues.
  if (!stateChanges.empty()) SetParameters(FlowContext{}, stateChanges, {});
  // currentModePreset_ starts at 0 while the supported index defaults to 1, so frames are skipped
  // until a ModeChange selects preset 1.
  if (currentModePreset_ != settings_.SupportedModePresetIndex) return ProcessResult::Break;

  helper_.UpdateSignalFrame(input, WrenBBFrameHelper::Form::Baseband);
  const uint64_t bins = helper_.SampleCount();
  // The first processed frame fixes bins_; every later frame must have the same count.
  if (!initialised_) Initialise(bins);
  if (bins != bins_)
    ThrowFlowProcessError(NodeErrorPrefix(kNodeName, id) + "number of rangebins has changed from " +
                          std::to_string(bins_) + " to " + std::to_string(bins));

  const float* iRow = helper_.Data();
  const float* qRow = iRow + bins_;
  for (uint32_t i = 0; i < bins_; ++i) power_[i] = iRow[i] * iRow[i] + qRow[i] * qRow[i];

  detection_.detected = false;
  // Bins 0 and bins - 1 are skipped because each candidate needs two neighbours. The loop stops at
  // the first match, so the nearest qualifying bin wins, and on a plateau the first bin of the
  // plateau wins.
  for (uint32_t i = 1; i + 1 < bins_; ++i) {
    if (range_[i] >= 0.0f && power_[i] >= noise_[i] * thresholdFactor_[i] && power_[i] >= power_[i - 1] &&
        power_[i] >= power_[i + 1]) {
      detection_ = {true, static_cast<int32_t>(i), range_[i], 0, power_[i], noise_[i]};
      break;
    }
  }

  const uint8_t decision = detection_.detected ? 1 : 0;
  history_.Push(decision);
  // The counts are indexed by the current state. Since the state is only ever set to a 0/1
  // decision, it starts at 0 and stays 0 or 1.
  const uint32_t agreeing = history_.CountLast(settings_.N[presenceState_], decision);
  // The state switches to the new decision once at least M[state] of the last N[state] decisions
  // agree with it. With the default M of 0, the state simply follows every frame's decision.
  if (agreeing >= settings_.M[presenceState_]) presenceState_ = decision;

  // The SNR is linear power over noise, truncated with saturation to int32.
  stateRecord_ = {presenceState_, detection_.bin, 100, SaturatingTruncate<int32_t>(detection_.power / detection_.noise),
                  0};
  if (presenceState_ == 1) PublishPresenceState(*this);

  detectionOut_ = {detection_.detected ? 1.0f : 0.0f,
                   static_cast<float>(detection_.bin),
                   detection_.range,
                   0.0f,
                   detection_.power,
                   detection_.noise};
  std::copy(noise_.begin(), noise_.end(), profile_.begin() + 2 * bins_);
  std::fill(profile_.begin() + 3 * bins_, profile_.end(), settings_.MaxAbsNoiseFloorVal);

  const uint32_t sequenceNumber = input.GetSequenceNumber();
  const uint64_t timestamp = input.GetTimestamp();
  const uint16_t binExtent = static_cast<uint16_t>(bins_);
  // Each array gets a callback that copies its data into the destination buffer; the member
  // vectors must stay unchanged until WriteFrame has run.
  auto copyOf = [](const float* from, size_t n) { return [from, n](float* out) { std::copy_n(from, n, out); }; };
  std::vector<WrenNodes::OutputArray> arrays(4);
  arrays[0] = {
      kArrayDetection1D, WrenNodes::OutputArray::Kind::Float, {1, 6}, {}, {}, 6, copyOf(detectionOut_.data(), 6)};
  arrays[1] = {kArrayAppState, WrenNodes::OutputArray::Kind::Int32, {1, 5}, {}, stateRecord_, 0, {}};
  arrays[2] = {kArrayDetectionProfile, WrenNodes::OutputArray::Kind::Float,     {4, binExtent}, {}, {},
               profile_.size(),        copyOf(profile_.data(), profile_.size())};
  arrays[3] = {kArrayPowerPerBin, WrenNodes::OutputArray::Kind::Float, {1, binExtent}, {}, {},
               power_.size(),     copyOf(power_.data(), power_.size())};
  // The input's state changes are forwarded unchanged with the output frame.
  WrenNodes::WriteFrame(records[dataSlot], sequenceNumber, timestamp, kSignalAppOutput, std::move(arrays), {},
                        stateChanges);
  return ProcessResult::Continue;
}

}  // namespace Quillon::Corvane

CORVANE_REGISTER_NODE("Detector1D_Wren", InPlace::Refused, Quillon::Corvane::Detector1D_Wren)
