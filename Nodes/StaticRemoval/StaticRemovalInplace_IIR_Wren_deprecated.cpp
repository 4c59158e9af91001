/*
 * Older multi-channel node that reuses StaticRemovalInplace_IIR's smoothing keys, range wait and
 * ramp, and adds channel_count. Process takes the Tx index from the first word of the frame's Tx
 * mask. On the first frame with range information it sizes the means as channel_count blocks, each
 * of 2 × channels × bins floats. It then filters, in place, the block for that Tx against the
 * frame's I/Q data.
 */
#include "Nodes/StaticRemoval/StaticRemovalInplace_IIR_Wren_deprecated.hpp"

#include <algorithm>
#include <array>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"
#include "Nodes/RadarSupport/RadarFrames.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

namespace {
constexpr const char* kNodeName = "staticRemovalInplace_IIR_Wren";       // as registered
constexpr uint32_t kSignalRadarWren = RadarSemantics::kSignalRadarWren;  // SIGNAL_SEMANTIC_RADAR_WREN
constexpr uint32_t kArrayTxMask = RadarSemantics::kArrayTxMask;          // ARRAY_SEMANTIC_TX_MASK
}  // namespace

void StaticRemovalInplace_IIR_Wren_deprecated::SetParameters(const FlowContext& context,
                                                             std::span<const uint8_t> parameterSet,
                                                             std::span<const SectionRef> sections) {
  // The base class reads the smoothing keys, and channel_count is then read from the same
  // sections.
  StaticRemovalInplace_IIR::SetParameters(context, parameterSet, sections);
  ForEachNodeSection(parameterSet, sections, [this](const ser::ParameterSection* section) {
    if (auto v = ser::GetInt32At(ser::FindParameterValue(section, "channel_count"), 0)) channel_count = *v;
  });
}

ProcessResult StaticRemovalInplace_IIR_Wren_deprecated::Process(std::span<FrameRecord> records,
                                                                std::span<const uint32_t> inputs,
                                                                uint32_t /*dataSlot*/) {
  if (inputs.empty()) return ProcessResult::Break;
  FrameRecord& input = records[inputs[0]];
  input.RefuseRawBuffer(kNodeName, id, inputs[0]);
  input.PrepareInPlaceWrite(kNodeName, id);
  const auto txMask =
      ser::GetSignalHelper<ser::VariantType::UInt32>(input.GetSignalFrame(), kSignalRadarWren, kArrayTxMask);
  const auto bbiq = ReadBbiq(
      input, kSignalRadarWren,
      "StaticRemovalInplace_IIR_Wren expected SIGNAL_SEMANTIC_RADAR_FRAME_WREN / ARRAY_SEMANTIC_BBIQ_FLOAT32 see "
      "Semantics");
  if (txMask.data.empty())
    ThrowFlowProcessError(NodeErrorPrefix(kNodeName, id) + "frame without ARRAY_SEMANTIC_TX_MASK values refused");
  const uint32_t word = txMask.data[0];
  // Only words 1 and 2 pass these checks: 3 and above are refused here, and 0 by the next check.
  // Word 1 selects block 0 and word 2 selects block 1.
  if (word > 2) ThrowFlowProcessError("Illegal tx_mask in StaticRemovalInplace_IIR_Wren node");
  if ((word & 3u) == 0) ThrowFlowProcessError("No active Tx channel in tx_mask in StaticRemovalInplace_IIR_Wren node");
  const size_t txIndex = (word & 2u) ? 1 : 0;

  // The shape is checked before shape[0] and shape[2] are indexed.
  CheckWrenShape(bbiq, kNodeName, id);
  const size_t channels = bbiq.shape[0];
  const size_t bins = bbiq.shape[2];

  if (!rangeInfo_.valid) {
    // When channel_count <= 0 the means stay empty, yet the node counts as initialised.
    // CheckTxIndex then sees 0 blocks and refuses every frame.
    const size_t blocks = channel_count > 0 ? static_cast<size_t>(channel_count) : 0;
    // initChannels_ is set only by the call that starts the filter, so the channel count of the
    // first frame fixes the layout.
    if (StartOnRangeInfo(input, blocks * channels, "StaticRemovalInplace_IIR_Wren")) initChannels_ = channels;
  }
  if (!initialised_) return ProcessResult::Break;

  // The means hold the channels of the first frame and the bins of the range information.
  const std::array<uint16_t, 3> expected{static_cast<uint16_t>(initChannels_), 2,
                                         static_cast<uint16_t>(std::min<uint32_t>(rangeInfo_.NumberOfBins, 65535))};
  // Frames with a different channel count or bin count are refused here, which keeps blockSize
  // equal to the size the means were built for.
  CheckShapeAgainstRange("ARRAY_SEMANTIC_BBIQ_FLOAT32", bbiq.shape, bbiq.data.size(), expected, kNodeName, id);
  const size_t blockSize = 2 * channels * bins;
  // For example, channel_count 2, 4 channels and 128 bins give 2048 means and blockSize 1024, so
  // there are 2 blocks and Tx index 1 starts at 1024.
  StaticRemoval::CheckTxIndex(txIndex, blockSize ? means_.size() / blockSize : 0, kNodeName, id);
  ramp_.Step();
  std::span<float> block(means_.data() + txIndex * blockSize, blockSize);
  StaticRemoval::FilterStep(bbiq.data, block, ramp_.coefficient, bbiq.data.data());
  return ProcessResult::Continue;
}

}  // namespace Quillon::Corvane

CORVANE_REGISTER_NODE("staticRemovalInplace_IIR_Wren", InPlace::Supported,
                      Quillon::Corvane::StaticRemovalInplace_IIR_Wren_deprecated)
