/*
 * Passes on only the frames of one transmitter. SetParameters reads tx_channel_to_use from the
 * node's sections. Process reads the first input's Tx mask and turns it into a transmitter index.
 * It then either ends the branch with Break or hands the frame on. When the output slot differs
 * from the input, the frame bytes are copied there first.
 */
#include "Nodes/Wren/TxChannelDecimator/TxChannelDecimator.hpp"

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Nodes/RadarSupport/WrenNodeSupport.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

namespace {
constexpr const char* kNodeName = "TxChannelDecimator";
}  // namespace

void TxChannelDecimator::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                       std::span<const SectionRef> sections) {
  ForEachNodeSection(parameterSet, sections, [&](const ser::ParameterSection* section) {
    // Only the first value is read; a section without the key leaves the current setting, default
    // 0, and of several sections the last one with the key wins.
    if (auto v = ser::GetInt32At(ser::FindParameterValue(section, "tx_channel_to_use"), 0)) tx_channel_to_use_ = *v;
  });
}

ProcessResult TxChannelDecimator::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                          uint32_t dataSlot) {
  // With no parent frame there is nothing to filter, so the branch stops.
  if (inputs.empty()) return ProcessResult::Break;
  FrameRecord& input = records[inputs[0]];
  input.RefuseRawBuffer(kNodeName, id, inputs[0]);
  const auto txMask = WrenNodes::ReadMask(input, true);
  uint32_t index = 0;
  // Bit 2 is tested first, so mask 3 gives index 1 (Tx2), mask 1 gives index 0, and a mask with
  // neither bit, such as 0 or 4, throws.
  if (txMask[0] & 2u) {
    index = 1;
  } else if (!(txMask[0] & 1u)) {
    throw FlowProcessError("No active Tx channel in tx_mask in downconverter node");
  }
  // -1 turns the filter off; any value other than -1, 0 or 1 matches no index, so every frame then
  // returns Break.
  if (tx_channel_to_use_ != -1 && static_cast<int64_t>(index) != tx_channel_to_use_) return ProcessResult::Break;
  // In place the frame is already where the children read it.
  if (dataSlot != inputs[0]) records[dataSlot].Assign(input.GetFrameBytes());
  return ProcessResult::Continue;
}

}  // namespace Quillon::Corvane

// Registered with in-place support, which is why Process must handle dataSlot equal to inputs[0].
CORVANE_REGISTER_NODE("TxChannelDecimator", InPlace::Supported, Quillon::Corvane::TxChannelDecimator)
