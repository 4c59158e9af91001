/*
 * Copies the float I/Q of the first parent's Tarn frame into a new frame under the Wren signal. It
 * adds Rx and Tx masks that mark one active channel, and keeps the parent's sequence number and
 * timestamp. Nothing is kept between frames, so each call depends only on its parent record.
 */
#include "Nodes/Trevi/MultiChannelRadarDataTransformer.hpp"

#include <array>
#include <string>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"
#include "Nodes/RadarSupport/RadarFrames.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

namespace {

constexpr uint32_t kSignalRadarTarn = RadarSemantics::kSignalRadarTarn;
constexpr uint32_t kSignalRadarWren = RadarSemantics::kSignalRadarWren;
constexpr uint32_t kArrayBbiqFloat32 = RadarSemantics::kArrayBbiqFloat32;
constexpr uint32_t kArrayRxMask = RadarSemantics::kArrayRxMask;
constexpr uint32_t kArrayTxMask = RadarSemantics::kArrayTxMask;
constexpr const char* kMissing =
    "MultichannelRadarDataTransformer expected SIGNAL_SEMANTIC_RADAR_TARN / ARRAY_SEMANTIC_BBIQ_FLOAT32 see Semantics";

}  // namespace

ProcessResult MultiChannelRadarDataTransformer::Process(std::span<FrameRecord> records,
                                                        std::span<const uint32_t> inputs, uint32_t dataSlot) {
  // Without a parent the pass ends with Break. A parent frame that lacks the Tarn float array is a
  // FlowProcessError instead.
  if (inputs.empty()) return ProcessResult::Break;
  FrameRecord& input = records[inputs[0]];
  input.RefuseRawBuffer("MultiChannelRadarDataTransformer", id, inputs[0]);
  const ser::SignalFrame* frame = input.GetSignalFrame();
  const auto bbiq = ser::GetSignalHelper<ser::VariantType::Float>(frame, kSignalRadarTarn, kArrayBbiqFloat32);
  if (bbiq.shape.empty() && bbiq.data.empty()) ThrowFlowProcessError(kMissing);
  const std::string prefix = NodeErrorPrefix("MultiChannelRadarDataTransformer", id);
  if (bbiq.shape.size() < 2)
    ThrowFlowProcessError(prefix + "the input array has " + std::to_string(bbiq.shape.size()) +
                          " dimensions; need [2, bins]");
  // Only the second dimension is read. The first is taken to be the I/Q pair and is not checked,
  // and any further dimensions are ignored. Example: shape [2, 64] with 128 values passes and
  // gives n = 128; shape [2, 64, 3] with 384 values also passes, but only the first 128 values are
  // copied.
  const uint16_t bins = bbiq.shape[1];
  const size_t n = 2 * static_cast<size_t>(bins);
  if (bbiq.data.size() < n)
    ThrowFlowProcessError(prefix + "the input array holds " + std::to_string(bbiq.data.size()) + " values; " +
                          std::to_string(bins) + " bins need " + std::to_string(n));

  const uint32_t sequence = frame->sequence_number();
  const uint64_t timestamp = frame->timestamp();
  flatbuffers::FlatBufferBuilder& b = ser::ClearFrameRecord(records[dataSlot]);
  // The leading 1 is the single channel that the masks below describe.
  const std::array<uint16_t, 3> shape{1, 2, bins};
  const auto values = ser::CreateVariantArray(b, ser::VariantType::Float, b.CreateVector(shape.data(), shape.size()), 0,
                                              0, 0, b.CreateVector(bbiq.data.data(), n));
  // Both masks are Bool [1, 1] holding 1, built from the one byte active.
  const std::array<uint16_t, 2> maskShape{1, 1};
  const uint8_t active = 1;
  const std::array<flatbuffers::Offset<ser::SignalArray>, 3> arrays{
      BuildBoolVariantArray(b, {kArrayRxMask, maskShape, std::span<const uint8_t>(&active, 1)}),
      BuildBoolVariantArray(b, {kArrayTxMask, maskShape, std::span<const uint8_t>(&active, 1)}),
      ser::CreateSignalArray(b, kArrayBbiqFloat32, values)};  // ascending ids
  const std::array<flatbuffers::Offset<ser::Signal>, 1> signals{
      ser::CreateSignal(b, kSignalRadarWren, b.CreateVector(arrays.data(), arrays.size()))};
  b.FinishSizePrefixed(
      ser::CreateSignalFrame(b, sequence, timestamp, 0, 0, b.CreateVector(signals.data(), signals.size())));
  records[dataSlot].MarkWritten();
  return ProcessResult::Continue;
}

}  // namespace Quillon::Corvane

CORVANE_REGISTER_NODE("MultiChannelRadarDataTransformer", InPlace::Refused,
                      Quillon::Corvane::MultiChannelRadarDataTransformer)
