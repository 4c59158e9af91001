/*
 * Implements IF_DownConverter_SingleTxRx, which turns IF frames into baseband I/Q with the
 * quarter-rate mixer and the FIR filter, and without calibration. SetParameters only stores
 * range_offset and the taps. The first frame that Process receives freezes the frame shape, the
 * range information and the filter taps, and later frames must match that shape. Range information
 * is attached to the output only once, through the one-entry rangeWritten_ flag.
 */
#include "Nodes/Wren/Downconverter/DownconverterSingleTxRx.hpp"

#include <algorithm>
#include <string>

#include "Common/CheckedAccess.hpp"
#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Nodes/RadarSupport/WrenBBFrameHelper.hpp"
#include "Nodes/RadarSupport/WrenNodeSupport.hpp"
#include "Nodes/Wren/Downconverter/Downconverter.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;
using namespace WrenSemantics;

namespace {
constexpr const char* kNodeName = "IF_DownConverter_SingleTxRx";
constexpr const char* kMissingRf =
    "Downconverter expected signal SIGNAL_SEMANTIC_RADAR_WREN / ARRAY_SEMANTIC_RF_FLOAT32 see Semantics";
}  // namespace

void DownconverterSingleTxRx::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                            std::span<const SectionRef> sections) {
  // Values are staged in locals, so a refused LP_filter throws before either member changes.
  float offset = range_offset;
  std::vector<float> taps = LP_filter;
  ForEachNodeSection(parameterSet, sections, [&](const ser::ParameterSection* section) {
    if (auto v = ser::GetFloatAt(ser::FindParameterValue(section, "range_offset"), 0)) offset = *v;
    if (auto v = WrenNodes::ReadFloatArray(section, ser::Fnv1a32("LP_filter"), "LP_filter", FirFilter::MaxTaps,
                                           kNodeName, id))
      taps = std::move(*v);
  });
  range_offset = offset;
  LP_filter = std::move(taps);
}

ProcessResult DownconverterSingleTxRx::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                               uint32_t dataSlot) {
  if (inputs.empty()) return ProcessResult::Break;
  FrameRecord& input = records[inputs[0]];
  input.RefuseRawBuffer(kNodeName, id, inputs[0]);
  const auto rf = WrenNodes::ReadWrenFloatArray(input, ARRAY_SEMANTIC_RF_FLOAT32, 2, kMissingRf, kNodeName, id);
  const size_t samples = rf.shape[1];
  // This check runs on every frame, before the first-frame setup.
  if (samples % 4 != 0) ThrowFlowProcessError("numSamples must be divisble by 4");
  const size_t channels = rf.shape[0];
  const uint32_t txMask = WrenNodes::ReadMask(input, true)[0];
  const uint32_t rxMask = WrenNodes::ReadMask(input, false)[0];

  // Taps and range_offset are read only here. A later SetParameters changes the members but not
  // the filter or the range information already built.
  if (!initialised_) {
    if (LP_filter.empty())
      ThrowFlowProcessError(NodeErrorPrefix(kNodeName, id) +
                            "LP_filter is empty, the low-pass filter needs at least one tap");
    // For example, 256 samples with range_offset 0.5 give NumberOfBins 256, RangeOffset 0.5 and
    // DecimationFactor 1.
    rangeInfo_ = {true, static_cast<uint32_t>(samples), range_offset, kDownconverterBinLength, 1};
    channels_ = channels;
    // One flag, so only transmitter index 0 passes the check below.
    rangeWritten_.assign(1, false);
    filter_.initialise(LP_filter);
    CVLOG(LogLevel::Debug2) << "downconverter initialised";
    initialised_ = true;
  }
  // The output keeps the first frame's shape: another size would not fit it.
  if (samples != rangeInfo_.NumberOfBins || channels != channels_)
    ThrowFlowProcessError(NodeErrorPrefix(kNodeName, id) + "number of rangebins has changed: frame of " +
                          std::to_string(channels) + " channels and " + std::to_string(samples) +
                          " samples refused, the first frame had " + std::to_string(channels_) + " and " +
                          std::to_string(rangeInfo_.NumberOfBins));

  const uint32_t tx = WrenNodes::TxIndex(txMask & 3u, "No active Tx channel in tx_mask in downconverter node");
  // Any transmitter index other than 0 is refused, because rangeWritten_ holds one entry.
  if (tx >= rangeWritten_.size()) ThrowFlowProcessError("Invalid Tx channel");
  RangeInfo range;
  // After the first frame, range stays default-constructed, so later frames carry no copy of the
  // range information.
  if (!rangeWritten_[tx]) {
    range = rangeInfo_;
    rangeWritten_[tx] = true;
  }
  std::vector<bool> active(channels);
  // Only the two low mask bits count: bit c marks channel c as recorded.
  for (size_t c = 0; c < channels; ++c) active[c] = CheckedBitTest<2>(rxMask & 3u, c);

  std::vector<float> kept;
  const std::span<const float> x =
      WrenNodes::KeepWhenInPlace(rf.data.first(channels * samples), dataSlot == inputs[0], kept);
  auto fill = [&](float* out) {
    std::fill(out, out + channels * 2 * samples, 0.0f);
    for (size_t c = 0; c < channels; ++c) {
      if (!active[c]) continue;
      float* i = out + c * 2 * samples;
      float* q = i + samples;
      QuarterRateMix(x.subspan(c * samples, samples), i, q);
      filter_.filter({i, samples});
      filter_.filter({q, samples});
    }
  };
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
  WrenNodes::WriteFrame(records[dataSlot], input.GetSequenceNumber(), input.GetTimestamp(), SIGNAL_SEMANTIC_RADAR_WREN,
                        std::move(arrays), range);
  return ProcessResult::Continue;
}

}  // namespace Quillon::Corvane

CORVANE_REGISTER_NODE("IF_DownConverter_SingleTxRx", InPlace::Supported, Quillon::Corvane::DownconverterSingleTxRx)
