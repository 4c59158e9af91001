/*
 * Checks each incoming multi-channel frame against an expected, repeating order of Tx/Rx mask
 * pairs and exposes the frame's data array with its channel and sample counts. WrenBBFrameHelper
 * builds the order from numbered sets, mask lists or channel/code lists, appending to the vectors
 * held in its TxRxSequenceState. UpdateSignalFrame first runs the sequence check, which stores the
 * frame pointer the mask getters read from, then validates the data array's shape and size before
 * setting the counts and the data pointer. The order must be filled before frames arrive for the
 * in-sync flag to mean anything.
 */
#include "Nodes/RadarSupport/WrenBBFrameHelper.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <string>

#include "Common/CheckedAccess.hpp"
#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;
using namespace WrenSemantics;

namespace {

std::span<const uint32_t> MaskValues(FrameRecord* record, uint32_t arraySemantic) {
  // Before the first frame no record is stored; the empty result makes the mask getters throw.
  if (record == nullptr) return {};
  return ser::GetSignalHelper<ser::VariantType::UInt32>(record->GetSignalFrame(), SIGNAL_SEMANTIC_RADAR_WREN,
                                                        arraySemantic)
      .data;
}

}  // namespace

// For example, set 0 expects Tx1 then Tx2, each with both Rx channels (mask 3).
TxRxMaskLists GetTxRxSetMasks(TxRxSet set) {
  switch (set) {
    case 0:
      return {{1, 2}, {3, 3}};
    case 1:
      return {{1}, {1}};
    case 2:
      return {{1}, {2}};
    case 3:
      return {{2}, {1}};
    case 4:
      return {{1, 2}, {2, 1}};
    case 5:
      return {{2}, {2}};
    default:
      return {};
  }
}

// --- sequence state ----------------------------------------------------------------------------

void TxRxSequenceState::CheckTxRxSequence(FrameRecord& record) {
  record_ = &record;
  // Without an order the position counts on; it restarts at 0 rather than overflowing.
  position_ = position_ == std::numeric_limits<int32_t>::max() ? 0 : position_ + 1;
  if (txMasks_.empty()) return;
  // With an order of length 2, the positions run 0, 1, 0, 1 from the initial -1. The modulo also
  // brings the position back into range after the order has grown.
  position_ %= static_cast<int32_t>(txMasks_.size());
  // Both masks are read before comparing: a frame lacking either is refused whatever its Tx mask.
  const uint32_t tx = GetTxMask()[0];
  const uint32_t rx = GetRxMask()[0];
  // Only the first value of each mask array is compared.
  inSync_ = tx == txMasks_[position_] && rx == rxMasks_[position_];
}

std::span<const uint32_t> TxRxSequenceState::GetTxMask() const {
  const std::span<const uint32_t> values = MaskValues(record_, ARRAY_SEMANTIC_TX_MASK);
  if (values.empty()) ThrowFlowProcessError("No TxMask found in signalframe input");
  return values;
}

std::span<const uint32_t> TxRxSequenceState::GetRxMask() const {
  const std::span<const uint32_t> values = MaskValues(record_, ARRAY_SEMANTIC_RX_MASK);
  if (values.empty()) ThrowFlowProcessError("No RxMask found in signalframe input");
  return values;
}

uint32_t TxRxSequenceState::TxChannel() const {
  // Bits above the two Tx channels are ignored: mask 3 gives 1, mask 1 gives 0, and masks 0 and 4
  // throw.
  const uint32_t mask = GetTxMask()[0] & 3u;
  if (mask & 2u) return 1;
  if (mask & 1u) return 0;
  ThrowFlowProcessError("No active Tx channel in tx_mask node");
}

bool TxRxSequenceState::IsRxChannelActive(size_t channel) const {
  return CheckedBitTest<2>(GetRxMask()[0] & 3u, channel);
}

// --- expected order ----------------------------------------------------------------------------

void WrenBBFrameHelper::AddTxRxConfiguration(std::span<const uint32_t> txMasks, std::span<const uint32_t> rxMasks) {
  if (txMasks.size() != rxMasks.size())
    ThrowFlowConfigurationError("txMaskVec and rxMaskVec need to be same size when doing txrx config");
  // The whole order once more checks every frame against the same pairs: owners that re-initialise
  // with their one set on every frame keep a bounded order.
  if (std::ranges::equal(txMasks, sequence_.txMasks_) && std::ranges::equal(rxMasks, sequence_.rxMasks_)) return;
  // The position is an int32 taken modulo the order's length.
  if (sequence_.txMasks_.size() + txMasks.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    ThrowFlowConfigurationError("node " + std::to_string(nodeId_) + ": the expected TxRx order is too long");
  // The two vectors grow together, so they keep the same length that the position's modulo relies
  // on.
  sequence_.txMasks_.insert(sequence_.txMasks_.end(), txMasks.begin(), txMasks.end());
  sequence_.rxMasks_.insert(sequence_.rxMasks_.end(), rxMasks.begin(), rxMasks.end());

  uint32_t usedTx = 0;
  for (uint32_t mask : sequence_.txMasks_) usedTx |= mask;
  // Counts over the whole order, not only the added pairs: set 0 gives usedTx 3, so 2 channels,
  // and set 1 followed by set 2 gives 1 channel.
  txChannelCount_ = static_cast<uint64_t>(std::popcount(usedTx & 3u));
}

void WarnIfInitialisingSetUnselectable(const char* nodeName, uint32_t nodeId, bool initialiseOnTxRxChange,
                                       TxRxSet initialisingSet, std::span<const TxRxSet> supportedSets) {
  // The warning is skipped when the node restarts on every Tx/Rx change, or when the initialising
  // set is among the supported ones.
  if (initialiseOnTxRxChange || std::ranges::find(supportedSets, initialisingSet) != supportedSets.end()) return;
  std::string sets = "[";
  // For the supported sets {0, 4} this builds "[0, 4", and the log line closes the bracket.
  for (size_t i = 0; i < supportedSets.size(); ++i) sets += (i ? ", " : "") + std::to_string(supportedSets[i]);
  CVLOG(LogLevel::Warning) << nodeName << " node " << nodeId << ": InitialisingTxRxSet " << initialisingSet
                           << " is none of SupportedTxRxSets " << sets << "], so the filter restarts on every frame";
}

void WrenBBFrameHelper::AddTxRxSet(TxRxSet set) {
  const TxRxMaskLists masks = GetTxRxSetMasks(set);
  AddTxRxConfiguration(masks.txMasks, masks.rxMasks);
}

TxRxMaskLists WrenBBFrameHelper::CreateTxRxMaskSequences(std::span<const int32_t> txChannels,
                                                         std::span<const uint8_t> rxCodes) {
  if (txChannels.size() != rxCodes.size())
    ThrowFlowConfigurationError("txSequenceVec and rxSequenceVec need to be same size when doing txrx config");
  TxRxMaskLists masks;
  masks.txMasks.reserve(txChannels.size());
  masks.rxMasks.reserve(rxCodes.size());
  // Index 1 gives mask 2; only the low five bits of the index are used, so the shift stays within
  // 32 bits.
  for (int32_t index : txChannels) masks.txMasks.push_back(1u << (static_cast<uint32_t>(index) & 31u));
  // For example, codes {0, 2, 7} give the Rx masks {1, 3, 0}.
  for (uint8_t code : rxCodes) masks.rxMasks.push_back(code == 0 ? 1u : code == 1 ? 2u : code == 2 ? 3u : 0u);
  return masks;
}

void WrenBBFrameHelper::AddTxRxSequences(std::span<const int32_t> txChannels, std::span<const uint8_t> rxCodes) {
  const TxRxMaskLists masks = CreateTxRxMaskSequences(txChannels, rxCodes);
  AddTxRxConfiguration(masks.txMasks, masks.rxMasks);
}

// --- per frame ---------------------------------------------------------------------------------

TxRxSequenceState& WrenBBFrameHelper::UpdateSignalFrame(FrameRecord& record, Form form) {
  // The check runs before the data is validated, so a frame that is then refused still advances
  // the position.
  sequence_.CheckTxRxSequence(record);
  // The counts and the pointer are cleared first, so after a throw they describe no frame rather
  // than the previous one.
  channelCount_ = 0;
  sampleCount_ = 0;
  data_ = nullptr;

  const bool baseband = form == Form::Baseband;
  const uint32_t arraySemantic = baseband ? ARRAY_SEMANTIC_BBIQ_FLOAT32 : ARRAY_SEMANTIC_RF_FLOAT32;
  const char* arrayName = baseband ? "ARRAY_SEMANTIC_BBIQ_FLOAT32" : "ARRAY_SEMANTIC_RF_FLOAT32";
  const ser::SignalView<float> view =
      ser::GetSignalHelper<ser::VariantType::Float>(record.GetSignalFrame(), SIGNAL_SEMANTIC_RADAR_WREN, arraySemantic);
  if (view.data.empty())
    ThrowFlowProcessError("Expected signal SIGNAL_SEMANTIC_RADAR_WREN / ARRAY_SEMANTIC_BBIQ_FLOAT32 see Semantics");

  // Owners index the data by the counts alone, so a shape they cannot rely on is refused here.
  const std::string where = "node " + std::to_string(nodeId_) + ": " + arrayName + " ";
  const size_t dims = baseband ? 3 : 2;
  if (view.shape.size() < dims)
    ThrowFlowProcessError(where + "needs " + std::to_string(dims) + " dimensions " +
                          (baseband ? "[channels, 2, bins]" : "[channels, samples]") + ", got shape " +
                          ShapeText(view.shape));
  if (baseband && view.shape[1] != 2)
    ThrowFlowProcessError(where + "needs an I and a Q row per channel [channels, 2, bins], got shape " +
                          ShapeText(view.shape));
  uint64_t count = 1;
  bool overflow = false;
  // For shape [2, 2, 256] the product is 1024, which the array must hold at least. The multiply
  // stops taking effect once it has overflowed, and the overflow then refuses the frame.
  for (uint16_t dim : view.shape) overflow = overflow || __builtin_mul_overflow(count, uint64_t{dim}, &count);
  if (overflow || count > view.data.size())
    ThrowFlowProcessError(where + "of shape " + ShapeText(view.shape) + " needs more values than the " +
                          std::to_string(view.data.size()) + " it holds");

  channelCount_ = view.shape[0];
  sampleCount_ = baseband ? view.shape[2] : view.shape[1];
  // The record's own buffer: in-place owners change the values through this pointer.
  data_ = const_cast<float*>(view.data.data());
  return sequence_;
}

}  // namespace Quillon::Corvane
