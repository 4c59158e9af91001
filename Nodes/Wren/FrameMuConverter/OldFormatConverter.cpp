/*
 * Converts older multi-channel RF frames, whose masks are Bool arrays, into frames with one-word
 * bit masks. Process reads the RF array and both masks. The first frame fixes the sample count and
 * the Tx and Rx entry counts, and every later frame is checked against them. Process then packs
 * the masks into bits and writes the first Rx-count rows of RF. Only the first frame that reaches
 * the write stage gets the range information.
 */
#include "Nodes/Wren/FrameMuConverter/OldFormatConverter.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/RadarSupport/WrenBBFrameHelper.hpp"
#include "Nodes/RadarSupport/WrenNodeSupport.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;
using namespace WrenSemantics;

namespace {

constexpr const char* kNodeName = "OldFormatConverter";

// The entries of an old Bool mask array [1, count]; absent, too few dimensions or values: refused.
std::span<const uint8_t> BoolMask(FrameRecord& record, uint32_t semantic, const char* name, uint32_t nodeId) {
  const auto view =
      ser::GetSignalHelper<ser::VariantType::Bool>(record.GetSignalFrame(), SIGNAL_SEMANTIC_RADAR_WREN, semantic);
  // Only the second dimension counts as the channel count. Shape [1, 3] with 5 values gives three
  // entries and the surplus values are ignored; fewer than 3 values is refused.
  if (view.shape.size() < 2 || view.data.size() < view.shape[1])
    ThrowFlowProcessError(NodeErrorPrefix(kNodeName, nodeId) + name + " Bool array of shape " + ShapeText(view.shape) +
                          " with " + std::to_string(view.data.size()) + " values refused, expected [1, channels]");
  return view.data.first(view.shape[1]);
}

// Entry i sets bit i for any non-zero byte, and entries past the 32nd are dropped; for example {1,
// 0, 2} gives 0b101 = 5.
uint32_t Word(std::span<const uint8_t> entries) {
  uint32_t word = 0;
  for (size_t i = 0; i < entries.size() && i < 32; ++i)
    if (entries[i] != 0) word |= 1u << i;
  return word;
}

}  // namespace

ProcessResult OldFormatConverter::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                          uint32_t dataSlot) {
  if (inputs.empty()) return ProcessResult::Break;
  FrameRecord& input = records[inputs[0]];
  input.RefuseRawBuffer(kNodeName, id, inputs[0]);
  const auto rf = WrenNodes::ReadWrenFloatArray(
      input, ARRAY_SEMANTIC_RF_FLOAT32, 2,
      "FSB expected signal SIGNAL_SEMANTIC_RADAR_WREN / ARRAY_SEMANTIC_RF_FLOAT32 see Semantics", kNodeName, id);
  // Only the RF array's second dimension is used. The output row count comes from the Rx entry
  // count, not from the RF array's first dimension.
  const size_t samples = rf.shape[1];
  const std::span<const uint8_t> txEntries = BoolMask(input, ARRAY_SEMANTIC_TX_MASK, "Tx mask", id);
  const std::span<const uint8_t> rxEntries = BoolMask(input, ARRAY_SEMANTIC_RX_MASK, "Rx mask", id);

  // The counts are fixed before the check below, so the first frame always passes it.
  if (!initialised_) {
    rangeInfo_ = {true, static_cast<uint32_t>(samples), 0.0f, BinLength, 1};
    txChannels_ = txEntries.size();
    rxChannels_ = rxEntries.size();
    initialised_ = true;
  }
  if (samples != rangeInfo_.NumberOfBins || txEntries.size() != txChannels_ || rxEntries.size() != rxChannels_)
    ThrowFlowProcessError(NodeErrorPrefix(kNodeName, id) + "frame of " + std::to_string(samples) + " samples, " +
                          std::to_string(txEntries.size()) + " Tx and " + std::to_string(rxEntries.size()) +
                          " Rx entries refused, the first frame had " + std::to_string(rangeInfo_.NumberOfBins) + ", " +
                          std::to_string(txChannels_) + " and " + std::to_string(rxChannels_));
  // An entry counts as active only if it equals exactly 1 here, whereas Word sets a bit for any
  // non-zero entry.
  if (std::none_of(txEntries.begin(), txEntries.end(), [](uint8_t entry) { return entry == 1; }))
    ThrowFlowProcessError("No active Tx channel in tx_mask in oldformatconverter node");
  // For example, 3 Rx entries of 128 samples need 384 RF values. Extra values are dropped; fewer
  // are refused.
  const size_t values = rxChannels_ * samples;
  if (values > rf.data.size())
    ThrowFlowProcessError(NodeErrorPrefix(kNodeName, id) + std::to_string(rxChannels_) + " Rx channels of " +
                          std::to_string(samples) + " samples refused, the RF array holds " +
                          std::to_string(rf.data.size()) + " values");
  const uint32_t tx = Word(txEntries);
  const uint32_t rx = Word(rxEntries);
  const uint16_t rows = WrenNodes::Extent(rxChannels_, "Rx channel count", kNodeName, id);

  RangeInfo range;
  // Later frames pass a default-constructed RangeInfo.
  if (!rangeWritten_) {
    range = rangeInfo_;
    rangeWritten_ = true;
  }
  // In place the own record is the parent's: keep the samples before the new frame overwrites them.
  std::vector<float> kept;
  // The span covers only the first values floats, and the lambda below captures source by
  // reference, so kept must stay alive until WriteFrame returns.
  std::span<const float> source = rf.data.first(values);
  if (dataSlot == inputs[0]) {
    kept.assign(source.begin(), source.end());
    source = kept;
  }
  std::vector<WrenNodes::OutputArray> arrays(3);
  arrays[0] = {ARRAY_SEMANTIC_RX_MASK, WrenNodes::OutputArray::Kind::UInt32, {1}, {&rx, 1}, {}, 0, {}};
  arrays[1] = {ARRAY_SEMANTIC_TX_MASK, WrenNodes::OutputArray::Kind::UInt32, {1}, {&tx, 1}, {}, 0, {}};
  arrays[2] = {ARRAY_SEMANTIC_RF_FLOAT32,
               WrenNodes::OutputArray::Kind::Float,
               {rows, static_cast<uint16_t>(samples)},
               {},
               {},
               values,
               [&](float* out) { std::copy(source.begin(), source.end(), out); }};
  // Both are read before WriteFrame, since in place it overwrites the record they come from.
  const uint32_t sequenceNumber = input.GetSequenceNumber();
  const uint64_t timestamp = input.GetTimestamp();
  WrenNodes::WriteFrame(records[dataSlot], sequenceNumber, timestamp, SIGNAL_SEMANTIC_RADAR_WREN, std::move(arrays),
                        range);
  return ProcessResult::Continue;
}

}  // namespace Quillon::Corvane

// Registered as in-place capable; Process copies the RF samples first when it writes over its own
// input.
CORVANE_REGISTER_NODE("OldFormatConverter", InPlace::Supported, Quillon::Corvane::OldFormatConverter)
