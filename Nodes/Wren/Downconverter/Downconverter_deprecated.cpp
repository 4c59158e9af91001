/*
 * Implements IF_DownConv_Node, which downconverts IF frames to calibrated baseband I/Q with cosine
 * and sine tables instead of the quarter-rate mixer. ApplyParameters stages every setting in a
 * copy of Settings, from the node's sections and from the calibration section of any set,
 * including a frame's state changes. The first frame that Process receives fixes the shape, builds
 * the mixing tables scaled by AmpScaling, loads the filter and sizes the per-transmitter range
 * flags from channel_count. Each frame after that is mixed, filtered and multiplied by the
 * calibration factor of its transmitter and channel.
 */
#include "Nodes/Wren/Downconverter/Downconverter_deprecated.hpp"

#include <arm_math.h>

#include <algorithm>
#include <boost/container/throw_exception.hpp>
#include <string>

#include "Common/CheckedAccess.hpp"
#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/RadarSupport/WrenBBFrameHelper.hpp"
#include "Nodes/RadarSupport/WrenNodeSupport.hpp"
#include "Nodes/Wren/Downconverter/Downconverter.hpp"
#include "Nodes/Wren/Downconverter/DownconverterSingleTxRx.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;
using namespace WrenSemantics;

namespace {
constexpr const char* kNodeName = "IF_DownConv_Node";
constexpr const char* kMissingRf =
    "Downconverter expected signal SIGNAL_SEMANTIC_RADAR_WREN / ARRAY_SEMANTIC_RF_FLOAT32 see Semantics";
constexpr float kTwoPi = 6.2831855f;
constexpr int32_t kMaxTransmitters = 2;
}  // namespace

void DownconverterDeprecated::BuildUp() {
  if (settings_.UseCustomCalibrationParameters &&
      (settings_.AmpPhase_Calib_Re.empty() || settings_.AmpPhase_Calib_Im.empty()))
    ThrowFlowProcessError(
        "UseCustomCalibrationParameters is true but one or more of AmpPhase_Calib_Re or AmpPhase_Calib_Im are not "
        "set");
  // channel_count sets how many transmitters get range flags. With 0 every frame would be refused
  // at the transmitter check, so it is refused here.
  if (settings_.channel_count == 0) ThrowFlowProcessError("DownconverterDeprecated: channel_count is 0");
}

void DownconverterDeprecated::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                            std::span<const SectionRef> sections) {
  // Errors from the node's own sections propagate; only a published set has its configuration
  // errors logged and dropped.
  if (!sections.empty()) return ApplyParameters(parameterSet, sections);
  // A set published by another node: a value refused there must not end the run.
  try {
    ApplyParameters(parameterSet, sections);
  } catch (const FlowConfigurationError& e) {
    CVLOG(LogLevel::Warning) << e.what() << " (published set ignored)";
  }
}

void DownconverterDeprecated::ApplyParameters(std::span<const uint8_t> parameterSet,
                                              std::span<const SectionRef> sections) {
  Settings next = settings_;
  // Calibration arrives either under the hashed key names in a node section or under the fixed ids
  // of the calibration section. The one read last wins.
  auto readCalibration = [&](const ser::ParameterSection* section, uint32_t reId, uint32_t imId) {
    if (auto v =
            WrenNodes::ReadFloatArray(section, reId, "AmpPhase_Calib_Re", WrenCalibration::Capacity, kNodeName, id))
      next.AmpPhase_Calib_Re = std::move(*v);
    if (auto v =
            WrenNodes::ReadFloatArray(section, imId, "AmpPhase_Calib_Im", WrenCalibration::Capacity, kNodeName, id))
      next.AmpPhase_Calib_Im = std::move(*v);
  };
  ForEachNodeSection(parameterSet, sections, [&](const ser::ParameterSection* section) {
    auto value = [section](const char* key) { return ser::FindParameterValue(section, key); };
    if (auto v = ser::GetFloatAt(value("range_offset"), 0)) next.range_offset = *v;
    if (auto v = WrenNodes::ReadFloatArray(section, ser::Fnv1a32("LP_filter"), "LP_filter", FirFilter::MaxTaps,
                                           kNodeName, id))
      next.LP_filter = std::move(*v);
    if (auto v = ser::GetInt32At(value("channel_count"), 0)) {
      // Because channel_count is a count of transmitters, 0 to 2 is accepted; 3 or -1 is refused
      // and settings_ stays unchanged.
      if (*v < 0 || *v > kMaxTransmitters)
        ThrowFlowConfigurationError(NodeErrorPrefix(kNodeName, id) + "channel_count = " + std::to_string(*v) +
                                    " refused, expected 0 to 2 transmitters");
      next.channel_count = *v;
    }
    if (auto v = ser::GetFloatAt(value("AmpScaling"), 0)) next.AmpScaling = *v;
    if (auto v = ser::GetBoolAt(value("UseCustomCalibrationParameters"), 0)) next.UseCustomCalibrationParameters = *v;
    readCalibration(section, ser::Fnv1a32("AmpPhase_Calib_Re"), ser::Fnv1a32("AmpPhase_Calib_Im"));
  });
  if (const auto* set = ParameterSetOf(parameterSet))
    readCalibration(ser::FindSection(set, WrenCalibration::Section), WrenCalibration::Re, WrenCalibration::Im);
  settings_ = std::move(next);
}

ProcessResult DownconverterDeprecated::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                               uint32_t dataSlot) {
  if (inputs.empty()) return ProcessResult::Break;
  FrameRecord& input = records[inputs[0]];
  input.RefuseRawBuffer(kNodeName, id, inputs[0]);
  const auto rf = WrenNodes::ReadWrenFloatArray(input, ARRAY_SEMANTIC_RF_FLOAT32, 2, kMissingRf, kNodeName, id);
  const size_t samples = rf.shape[1];
  const size_t channels = rf.shape[0];
  const uint32_t txMask = WrenNodes::ReadMask(input, true)[0];
  const uint32_t rxMask = WrenNodes::ReadMask(input, false)[0];

  // Applied before the first-frame setup, so a frame's state changes can still change
  // range_offset, taps and AmpScaling before they are frozen.
  if (ser::GetStateChanges(input) != nullptr && !settings_.UseCustomCalibrationParameters)
    ApplyParameters(ser::GetStateChangeBytes(input), {});

  if (!initialised_) {
    // The tables are built for the first frame's sample count, which must fit MaxSamples.
    if (samples > MaxSamples)
      ThrowFlowProcessError(NodeErrorPrefix(kNodeName, id) + std::to_string(samples) +
                            " samples refused, the mixing tables hold at most " + std::to_string(MaxSamples));
    if (settings_.LP_filter.empty())
      ThrowFlowProcessError(NodeErrorPrefix(kNodeName, id) +
                            "LP_filter is empty, the low-pass filter needs at least one tap");
    rangeInfo_ = {true, static_cast<uint32_t>(samples), settings_.range_offset, kDownconverterBinLength, 1};
    channels_ = channels;
    rangeWritten_.assign(static_cast<size_t>(std::max(settings_.channel_count, 0)), false);
    cosine_.resize(samples);
    sine_.resize(samples);
    // Phase of sample n is 2 pi CarrierFrequency n / SamplingFrequency, so I + jQ = x[n]
    // AmpScaling e^(-j phase). At n = 0 the cosine entry is AmpScaling and the sine entry is 0.
    const float step = CarrierFrequency * kTwoPi;
    for (size_t n = 0; n < samples; ++n) {
      const float phase = step * (static_cast<float>(n) / SamplingFrequency);
      cosine_[n] = arm_cos_f32(phase) * settings_.AmpScaling;
      // Taking the negative sine gives the downward shift, like the j^n sign pattern of
      // QuarterRateMix.
      sine_[n] = -settings_.AmpScaling * arm_sin_f32(phase);
    }
    filter_.initialise(settings_.LP_filter);
    CVLOG(LogLevel::Debug2) << "downconverter initialised";
    initialised_ = true;
  }

  const uint32_t tx = WrenNodes::TxIndex(txMask & 3u, "No active Tx channel in tx_mask in downconverter node");
  // For example, with channel_count 1 a frame in which Tx index 1 fired is refused; with
  // channel_count 2 both indices pass.
  if (tx >= rangeWritten_.size()) boost::container::throw_out_of_range("vector::at out of range");
  RangeInfo range;
  if (!rangeWritten_[tx]) {
    range = rangeInfo_;
    rangeWritten_[tx] = true;
  }
  // The output and the tables keep the first frame's shape: another size would not fit them.
  if (samples != cosine_.size() || channels != channels_) ThrowFlowProcessError("number of rangebins has changed");
  std::vector<bool> active(channels);
  for (size_t c = 0; c < channels; ++c) active[c] = CheckedBitTest<2>(rxMask & 3u, c);
  const auto& re = settings_.AmpPhase_Calib_Re;
  const auto& im = settings_.AmpPhase_Calib_Im;
  // If both tables are empty, every row of the output stays zero. If only one is empty, the check
  // below refuses any recorded channel.
  const bool uncalibrated = re.empty() && im.empty();  // factors 0: active rows stay zero
  for (size_t c = 0; c < channels && !uncalibrated; ++c) {
    // Layout is [transmitter][channel]. For example, Tx 1 with 2 channels makes channel 0 use
    // index 2.
    const size_t at = tx * channels + c;
    if (active[c] && (at >= re.size() || at >= im.size()))
      ThrowFlowProcessError(NodeErrorPrefix(kNodeName, id) + "calibration index " + std::to_string(at) + " (Tx " +
                            std::to_string(tx) + ", channel " + std::to_string(c) +
                            ") refused, AmpPhase_Calib_Re holds " + std::to_string(re.size()) +
                            " and AmpPhase_Calib_Im " + std::to_string(im.size()) + " values");
  }

  // These equal channels and samples here, because the shape check above refuses any other size.
  const size_t outChannels = channels_;
  const size_t outSamples = rangeInfo_.NumberOfBins;
  std::vector<float> kept;
  const std::span<const float> samplesIn =
      WrenNodes::KeepWhenInPlace(rf.data.first(channels * samples), dataSlot == inputs[0], kept);
  auto fill = [&](float* out) {
    std::fill(out, out + outChannels * 2 * outSamples, 0.0f);
    if (uncalibrated) return;
    for (size_t c = 0; c < channels; ++c) {
      if (!active[c]) continue;
      const float* x = samplesIn.data() + c * samples;
      float* i = out + c * 2 * samples;
      float* q = i + samples;
      // Each sample is multiplied by the frozen tables, so an AmpScaling set after the first frame
      // has no effect.
      for (size_t n = 0; n < samples; ++n) {
        i[n] = x[n] * cosine_[n];
        q[n] = x[n] * sine_[n];
      }
      filter_.filter({i, samples});
      filter_.filter({q, samples});
      const size_t at = tx * channels + c;
      // Scaling runs after filtering, so the calibration factor applies to the low-passed baseband
      // signal.
      ComplexScale({i, samples}, {q, samples}, re[at], im[at]);
    }
  };
  std::vector<WrenNodes::OutputArray> arrays(3);
  arrays[0] = {ARRAY_SEMANTIC_RX_MASK, WrenNodes::OutputArray::Kind::UInt32, {1}, {&rxMask, 1}, {}, 0, {}};
  arrays[1] = {ARRAY_SEMANTIC_TX_MASK, WrenNodes::OutputArray::Kind::UInt32, {1}, {&txMask, 1}, {}, 0, {}};
  arrays[2] = {ARRAY_SEMANTIC_BBIQ_FLOAT32,
               WrenNodes::OutputArray::Kind::Float,
               {static_cast<uint16_t>(outChannels), 2, static_cast<uint16_t>(outSamples)},
               {},
               {},
               outChannels * 2 * outSamples,
               fill};
  WrenNodes::WriteFrame(records[dataSlot], input.GetSequenceNumber(), input.GetTimestamp(), SIGNAL_SEMANTIC_RADAR_WREN,
                        std::move(arrays), range);
  return ProcessResult::Continue;
}

}  // namespace Quillon::Corvane

CORVANE_REGISTER_NODE("IF_DownConv_Node", InPlace::Supported, Quillon::Corvane::DownconverterDeprecated)
