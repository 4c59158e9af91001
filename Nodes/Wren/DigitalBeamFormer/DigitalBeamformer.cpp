/*
 * Combines the receive channels of one transmitter into a single beam: each channel's BBIQ rows
 * are multiplied by a complex steering weight and summed. SetParameters collects the channel
 * count, beam index, enable flag and the phase and amplitude tables. The first pass with valid
 * range information runs Initialise, which turns those tables into complex weights in place;
 * earlier passes end with Break. Every later pass picks the weights for the transmitter in the Tx
 * mask and the channels in the Rx mask. It writes the masks, the [2, bins] beam and the beam index
 * into one frame, with range information only in the first.
 */
#include "Nodes/Wren/DigitalBeamFormer/DigitalBeamformer.hpp"

#include <arm_math.h>

#include <algorithm>
#include <array>
#include <string>

#include "Common/CheckedAccess.hpp"
#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"
#include "Nodes/RadarSupport/RadarFrames.hpp"
#include "Nodes/RadarSupport/WrenBBFrameHelper.hpp"
#include "Nodes/RadarSupport/WrenNodeSupport.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;
using namespace WrenSemantics;

namespace {
constexpr const char* kNodeName = "DigitalBeamformer";
constexpr float kDegreesToRadians = 0x1.1df46ap-6f;  // pi / 180, float bits 0x3C8EFA35
}  // namespace

void DigitalBeamformer::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                      std::span<const SectionRef> sections) {
  // Parameters are gathered into locals and stored only after the channel count passes its check,
  // so a refused set leaves the previous values untouched.
  int32_t count = channel_count;
  int32_t beam = BeamIndex;
  int32_t enable = SteeringEnable;
  std::vector<float> phase = SteeringPhase_;
  std::vector<float> amp = SteeringAmp_;
  ForEachNodeSection(parameterSet, sections, [&](const ser::ParameterSection* section) {
    auto value = [section](const char* key) { return ser::FindParameterValue(section, key); };
    // Each key takes its first Int32 value. A key absent from every section keeps its current
    // value, and a later section overrides an earlier one.
    if (auto v = ser::GetInt32At(value("channel_count"), 0)) count = *v;
    if (auto v = ser::GetInt32At(value("SteeringEnable"), 0)) enable = *v;
    if (auto v = ser::GetInt32At(value("BeamIndex"), 0)) beam = *v;
    if (auto v = WrenNodes::ReadFloatArray(section, ser::Fnv1a32("SteeringPhase"), "SteeringPhase", MaxWeights,
                                           kNodeName, id))
      phase = std::move(*v);
    if (auto v =
            WrenNodes::ReadFloatArray(section, ser::Fnv1a32("SteeringAmp"), "SteeringAmp", MaxWeights, kNodeName, id))
      amp = std::move(*v);
  });
  if (count < 0)
    ThrowFlowConfigurationError(NodeErrorPrefix(kNodeName, id) + "channel_count = " + std::to_string(count) +
                                " refused, expected 0 or more transmitters");
  channel_count = count;
  BeamIndex = beam;
  SteeringEnable = enable;
  SteeringPhase_ = std::move(phase);
  SteeringAmp_ = std::move(amp);
}

void DigitalBeamformer::Initialise(size_t channels) {
  CVLOG(LogLevel::Debug3) << "initialising DigitalBeamformer node " << id;
  // Missing amplitudes default to 1 for every phase, so the weights then only rotate the phase.
  if (SteeringAmp_.empty()) SteeringAmp_.assign(SteeringPhase_.size(), 1.0f);
  // The tables are indexed tx x channels + c, so channel_count rows of `channels` entries are
  // needed. Example: channel_count 2 with 2 channels needs 4 phases and 4 amplitudes.
  const size_t needed = static_cast<size_t>(channel_count) * channels;
  if (SteeringPhase_.size() < needed || SteeringAmp_.size() < needed)
    ThrowFlowProcessError(NodeErrorPrefix(kNodeName, id) + "steering tables of " +
                          std::to_string(SteeringPhase_.size()) + " phases and " + std::to_string(SteeringAmp_.size()) +
                          " amplitudes refused, channel_count " + std::to_string(channel_count) + " x " +
                          std::to_string(channels) + " channels need " + std::to_string(needed));
  // Only the first `needed` entries are converted, with phases taken in degrees. Afterwards
  // SteeringPhase_ holds the real part amp x cos(phase) and SteeringAmp_ the imaginary part amp x
  // sin(phase). Example: phase 90 and amplitude 2 give about (0, 2).
  for (size_t at = 0; at < needed; ++at) {
    const float phase = SteeringPhase_[at] * kDegreesToRadians;
    const float amp = SteeringAmp_[at];
    SteeringPhase_[at] = arm_cos_f32(phase) * amp;
    SteeringAmp_[at] = arm_sin_f32(phase) * amp;
  }
  // Initialise runs once; later passes reuse the converted tables.
  initialised_ = true;
}

ProcessResult DigitalBeamformer::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                         uint32_t dataSlot) {
  if (inputs.empty()) return ProcessResult::Break;
  FrameRecord& input = records[inputs[0]];
  input.RefuseRawBuffer(kNodeName, id, inputs[0]);
  const auto bbiq = WrenNodes::ReadWrenFloatArray(
      input, ARRAY_SEMANTIC_BBIQ_FLOAT32, 3,
      "Digitalbeamformer expected signal SIGNAL_SEMANTIC_FSB / ARRAY_SEMANTIC_BBIQ_FLOAT32 see Semantics", kNodeName,
      id);
  if (bbiq.shape[1] != 2)
    ThrowFlowProcessError(NodeErrorPrefix(kNodeName, id) + "ARRAY_SEMANTIC_BBIQ_FLOAT32 " + ShapeText(bbiq.shape) +
                          " refused, expected [channels, 2, bins]");
  const size_t channels = bbiq.shape[0];
  const size_t bins = bbiq.shape[2];
  // Only the first word of each mask is used.
  const uint32_t txMask = WrenNodes::ReadMask(input, true)[0];
  const uint32_t rxMask = WrenNodes::ReadMask(input, false)[0];

  if (!initialised_) {
    const RangeInfo range = ReadRecordRangeInfo(input);
    if (range.valid) {
      rangeInfo_ = range;
      Initialise(channels);
    } else {
      rangeWait_.Note(kNodeName, id);
    }
  }
  if (!initialised_) return ProcessResult::Break;

  // The channel count comes from the frame itself. Only the bin count is checked against the range
  // information, clamped to fit a 16-bit shape entry.
  const std::array<uint16_t, 3> expected{bbiq.shape[0], 2,
                                         static_cast<uint16_t>(std::min<uint32_t>(rangeInfo_.NumberOfBins, 65535))};
  CheckShapeAgainstRange("ARRAY_SEMANTIC_BBIQ_FLOAT32", bbiq.shape, bbiq.data.size(), expected, kNodeName, id);
  const uint32_t tx = WrenNodes::TxIndex(txMask & 3u, "No active Tx channel in tx_mask in downconverter node");
  if (static_cast<int32_t>(tx) >= channel_count)
    ThrowFlowProcessError(NodeErrorPrefix(kNodeName, id) + "Tx index " + std::to_string(tx) +
                          " refused, the steering tables have channel_count " + std::to_string(channel_count) +
                          " rows");
  std::vector<size_t> active;
  // Only Rx bits 0 and 1 are considered. Every set bit must name a channel in the frame and a
  // weight inside the tables, so the fill loop needs no further bounds checks.
  for (size_t c = 0; c < 2; ++c) {
    if (!CheckedBitTest<2>(rxMask & 3u, c)) continue;
    if (c >= channels)
      ThrowFlowProcessError(NodeErrorPrefix(kNodeName, id) + "Rx channel " + std::to_string(c) +
                            " refused, the frame holds " + std::to_string(channels) + " channels");
    const size_t at = tx * channels + c;
    if (at >= SteeringPhase_.size() || at >= SteeringAmp_.size())
      ThrowFlowProcessError(NodeErrorPrefix(kNodeName, id) + "weight " + std::to_string(at) +
                            " refused, the steering tables hold " + std::to_string(SteeringPhase_.size()) +
                            " phases and " + std::to_string(SteeringAmp_.size()) + " amplitudes");
    active.push_back(c);
  }

  std::vector<float> kept;
  // When the output slot is the input's own record, fill reads from the span returned here rather
  // than from the input array directly.
  const std::span<const float> frame =
      WrenNodes::KeepWhenInPlace(bbiq.data.first(channels * 2 * bins), dataSlot == inputs[0], kept);
  // Accumulates the complex product (I + jQ)(wr + j wi) of each active channel, with the real part
  // in the first bins values and the imaginary part in the next bins values. With no active
  // channel the beam is all zeros. Example: I 1 and Q 0 with a weight of 90 degrees and amplitude
  // 1 give about I 0 and Q 1.
  auto fill = [&](float* out) {
    float* iOut = out;
    float* qOut = out + bins;
    std::fill(out, out + 2 * bins, 0.0f);
    for (size_t c : active) {
      const float wr = SteeringPhase_[tx * channels + c];
      const float wi = SteeringAmp_[tx * channels + c];
      const float* i = frame.data() + c * 2 * bins;
      const float* q = i + bins;
      for (size_t n = 0; n < bins; ++n) {
        iOut[n] += i[n] * wr - q[n] * wi;
        qOut[n] += i[n] * wi + q[n] * wr;
      }
    }
  };
  RangeInfo range;
  // Every later pass passes a default RangeInfo, so only the first output frame carries the range
  // information.
  if (!rangeWritten_) {
    range = rangeInfo_;
    range.valid = true;
    rangeWritten_ = true;
  }
  // Copied into a local, like the masks, because the output arrays hold their addresses while
  // WriteFrame runs.
  const int32_t beamIndex = BeamIndex;
  std::vector<WrenNodes::OutputArray> arrays(4);
  arrays[0] = {ARRAY_SEMANTIC_RX_MASK, WrenNodes::OutputArray::Kind::UInt32, {1}, {&rxMask, 1}, {}, 0, {}};
  arrays[1] = {ARRAY_SEMANTIC_TX_MASK, WrenNodes::OutputArray::Kind::UInt32, {1}, {&txMask, 1}, {}, 0, {}};
  arrays[2] = {ARRAY_SEMANTIC_BBIQ_FLOAT32,
               WrenNodes::OutputArray::Kind::Float,
               {2, static_cast<uint16_t>(bins)},
               {},
               {},
               2 * bins,
               fill};
  arrays[3] = {
      BeamSemantics::ARRAY_SEMANTIC_BEAMINDEX, WrenNodes::OutputArray::Kind::Int32, {1}, {}, {&beamIndex, 1}, 0, {}};
  WrenNodes::WriteFrame(records[dataSlot], input.GetSequenceNumber(), input.GetTimestamp(),
                        RadarSemantics::kSignalRadarTarn, std::move(arrays), range);
  return ProcessResult::Continue;
}

}  // namespace Quillon::Corvane

CORVANE_REGISTER_NODE("DigitalBeamformer", InPlace::Supported, Quillon::Corvane::DigitalBeamformer)
