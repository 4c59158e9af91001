/*
 * Turns frames recorded in TxRx set 0 into frames of a smaller output set. SetParameters collects
 * the fixed set or the list of sets, plus the ModePresetIndex that indexes the list. Process first
 * applies the frame's own state changes, then picks rows with SelectTxRxRows, stages them in a
 * store sized on the first frame, and writes a new frame with rewritten masks. State changes of
 * skipped frames wait in pendingStateChanges_ and are merged into the next emitted frame by
 * MergeStateChanges.
 */
#include "Nodes/Wren/TxChannelDecimator/TxRxReconfigurator.hpp"

#include <algorithm>
#include <string>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/RadarSupport/WrenNodeSupport.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;
using namespace WrenSemantics;

// Both sets are unpacked to their object form, and sections of `later` replace or join those of
// `earlier` by name before repacking. For example, earlier {A, B} and later {B'} give {A, B'}.
std::vector<uint8_t> MergeStateChanges(std::span<const uint8_t> earlier, std::span<const uint8_t> later) {
  if (earlier.empty()) return {later.begin(), later.end()};
  if (later.empty()) return {earlier.begin(), earlier.end()};
  // If either buffer fails verification, `earlier` is dropped entirely and `later` is returned as
  // it is.
  if (!ser::VerifySizePrefixedParameterSet(earlier) || !ser::VerifySizePrefixedParameterSet(later))
    return {later.begin(), later.end()};
  ser::ParameterSetT merged;
  flatbuffers::GetSizePrefixedRoot<ser::ParameterSet>(earlier.data())->UnPackTo(&merged);
  ser::ParameterSetT newer;
  flatbuffers::GetSizePrefixedRoot<ser::ParameterSet>(later.data())->UnPackTo(&newer);
  for (auto& section : newer.array) {
    if (!section) continue;
    auto same = std::find_if(merged.array.begin(), merged.array.end(),
                             [&](const auto& s) { return s && s->name == section->name; });
    // Only the first section of the same name is replaced; the moved-from entry in `newer` is left
    // null and is never read again.
    if (same != merged.array.end()) {
      *same = std::move(section);
    } else {
      merged.array.push_back(std::move(section));
    }
  }
  // Null entries from either input are removed here, so the sort comparator below never
  // dereferences a null section.
  std::erase_if(merged.array, [](const auto& s) { return !s; });
  // Sections are looked up by binary search on their id.
  std::sort(merged.array.begin(), merged.array.end(), [](const auto& a, const auto& b) { return a->name < b->name; });
  // The merged set takes the semantic of the later set.
  merged.semantic = newer.semantic;
  flatbuffers::FlatBufferBuilder b(256);
  // The builder starts at 256 bytes and grows as needed; the result is a fresh size-prefixed
  // buffer owned by the caller.
  b.FinishSizePrefixed(ser::ParameterSet::Pack(b, &merged));
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// txChannel 0 means Tx1 and any other value means Tx2. A selection starts with skip true, so cases
// without a take() call skip the frame. For example, set 4 with txChannel 1 takes row {0}, rxMask
// 1 and txMask 2.
TxRxSelection SelectTxRxRows(int32_t outputSet, uint32_t txChannel) {
  const bool tx1 = txChannel == 0;
  TxRxSelection s;
  auto take = [&s](std::vector<uint32_t> rows, uint32_t rxMask) {
    s.skip = false;
    s.rows = std::move(rows);
    s.rxMask = rxMask;
  };
  switch (outputSet) {
    case 0:
      take({0, 1}, 3);
      break;
    case 1:
      if (tx1) take({0}, 1);
      break;
    case 2:
      if (tx1) take({1}, 2);
      break;
    case 3:
      if (!tx1) take({0}, 1);
      break;
    case 4:
      if (tx1) {
        take({1}, 2);
      } else {
        take({0}, 1);
      }
      break;
    case 5:
      if (!tx1) take({1}, 2);
      break;
    default:
      // Sets outside 0..5 are rejected here, at the first frame that uses them, rather than when
      // they are configured.
      ThrowFlowConfigurationError("unsupported output txrx set");
  }
  // Filled in for skipped frames too, although it is read only for emitted ones.
  s.txMask = txChannel + 1;
  return s;
}

template <uint32_t ArrayId>
const char* TxRxReconfigurator<ArrayId>::TypeName() {
  // The name appears in error prefixes and in RefuseRawBuffer, so the two instantiations report
  // separately.
  return IsRf ? "TxRxReconfigurator_IF" : "TxRxReconfigurator";
}

template <uint32_t ArrayId>
void TxRxReconfigurator<ArrayId>::BuildUp() {
  // -1 is the unset default of OutputTxRxSet, so the node refuses to start unless one of the two
  // keys was given.
  if (outputTxRxSet_ == -1 && outputTxRxSets_.empty())
    ThrowFlowConfigurationError("you need to specify the output set for the TxRxReconfigurator node");
}

template <uint32_t ArrayId>
void TxRxReconfigurator<ArrayId>::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                                std::span<const SectionRef> sections) {
  ForEachNodeSection(parameterSet, sections, [&](const ser::ParameterSection* section) {
    if (auto v = ser::GetInt32At(ser::FindParameterValue(section, "OutputTxRxSet"), 0)) outputTxRxSet_ = *v;
    if (auto v = ser::GetBoolAt(ser::FindParameterValue(section, "SequenceNumberOnOutputRate"), 0))
      sequenceNumberOnOutputRate_ = *v;
    const auto sets = ser::GetInt32Values(ser::FindParameterValue(section, "OutputTxRxSets"));
    // A list replaces the stored one only when it is non-empty, so an empty list in a later set
    // cannot clear an earlier one.
    if (!sets.empty()) outputTxRxSets_.assign(sets.begin(), sets.end());
  });
  // ModeChange is looked up across the whole set, not just this node's sections. Both flow sets
  // and the frames' state changes, which Process passes in without section refs, can therefore
  // switch the mode.
  if (const auto* set = ParameterSetOf(parameterSet)) {
    const auto* mode = ser::FindSectionByName(set, "ModeChange");
    if (auto v = ser::GetInt32At(ser::FindParameterValue(mode, "ModePresetIndex"), 0)) modePresetIndex_ = *v;
  }
}

template <uint32_t ArrayId>
int32_t TxRxReconfigurator<ArrayId>::CurrentOutputSet() const {
  // With no list, ModePresetIndex is ignored and the single set is used.
  if (outputTxRxSets_.empty()) return outputTxRxSet_;
  // With OutputTxRxSets {0, 4}, index 1 picks set 4, while index 2 or -1 throws.
  if (modePresetIndex_ < 0 || static_cast<size_t>(modePresetIndex_) >= outputTxRxSets_.size())
    ThrowFlowProcessError(NodeErrorPrefix(TypeName(), id) + "ModePresetIndex " + std::to_string(modePresetIndex_) +
                          " refused, OutputTxRxSets holds " + std::to_string(outputTxRxSets_.size()) + " sets");
  return outputTxRxSets_[static_cast<size_t>(modePresetIndex_)];
}

template <uint32_t ArrayId>
ProcessResult TxRxReconfigurator<ArrayId>::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                                   uint32_t dataSlot) {
  if (inputs.empty()) return ProcessResult::Break;
  FrameRecord& input = records[inputs[0]];
  input.RefuseRawBuffer(TypeName(), id, inputs[0]);
  // Parsed as RF or baseband according to the instantiation; channel count, sample count, data
  // pointer and TxChannel below all come from this parse.
  helper_.UpdateSignalFrame(input, IsRf ? WrenBBFrameHelper::Form::RF : WrenBBFrameHelper::Form::Baseband);
  const uint64_t channels = helper_.ChannelCount();
  const uint64_t rowLength = IsRf ? helper_.SampleCount() : 2 * helper_.SampleCount();

  // The store is sized once, from the first frame, at twice that frame's channel count times its
  // row length.
  if (firstFrame_) {
    helper_.AddTxRxSet(inputSet_);
    storeChannels_ = channels;
    storeRowLength_ = rowLength;
    store_.assign(2 * channels * rowLength, 0.0f);
    firstFrame_ = false;
  }
  // Later frames may be smaller than the first frame but never larger, because the store is never
  // resized.
  if (channels > storeChannels_ || rowLength > storeRowLength_)
    ThrowFlowProcessError(NodeErrorPrefix(TypeName(), id) + "frame of " + std::to_string(channels) +
                          " channels and rows of " + std::to_string(rowLength) +
                          " values refused, the first frame had " + std::to_string(storeChannels_) +
                          " channels and rows of " + std::to_string(storeRowLength_));

  // Mode changes take effect on the frame that carries them.
  std::vector<uint8_t> stateChanges = WrenNodes::CopyFrameParameterBytes(input);
  // This runs before the set is chosen, so a ModeChange carried by this frame already decides its
  // own output rows.
  if (!stateChanges.empty()) SetParameters(FlowContext{}, stateChanges, {});

  const TxRxSelection selection = SelectTxRxRows(CurrentOutputSet(), helper_.TxChannel());
  // A skipped frame emits nothing. Its state changes are kept so the next emitted frame carries
  // them.
  if (selection.skip) {
    if (!stateChanges.empty()) {
      pendingStateChanges_ = MergeStateChanges(pendingStateChanges_, stateChanges);
      pending_ = true;
    }
    return ProcessResult::Break;
  }
  for (uint32_t row : selection.rows) {
    // Checked before any copying, so a frame with too few rows throws without touching the store.
    if (row >= channels)
      ThrowFlowProcessError(NodeErrorPrefix(TypeName(), id) + "receive row " + std::to_string(row) +
                            " of the output set is missing, the frame holds " + std::to_string(channels) + " rows");
  }

  // Staged in the store: the output may be written into the record it is read from.
  const float* data = helper_.Data();
  // Row k of the selection goes to slot k. For example, rows {1} with 512-float rows copies
  // data[512..1024) into store[0..512).
  for (size_t k = 0; k < selection.rows.size(); ++k)
    std::copy_n(data + selection.rows[k] * rowLength, rowLength, store_.data() + k * rowLength);

  // outputCounter_ grows only past the skip check, so with output-rate numbering the emitted
  // frames are numbered 0, 1, 2 even when inputs are dropped.
  const uint32_t sequenceNumber = sequenceNumberOnOutputRate_ ? outputCounter_ : input.GetSequenceNumber();
  ++outputCounter_;
  const uint64_t timestamp = input.GetTimestamp();
  if (pending_) {
    // The pending sections come first, so a section in this frame overrides an older one of the
    // same name.
    stateChanges = MergeStateChanges(pendingStateChanges_, stateChanges);
    pendingStateChanges_.clear();
    pending_ = false;
  }

  const size_t rows = selection.rows.size();
  const size_t values = rows * rowLength;
  std::vector<uint16_t> shape;
  if (IsRf) {
    shape = {static_cast<uint16_t>(rows), static_cast<uint16_t>(rowLength)};
  } else {
    // The baseband shape splits the row back into [rows, 2, samples]; all three dimensions are
    // cast to uint16_t.
    shape = {static_cast<uint16_t>(rows), 2, static_cast<uint16_t>(rowLength / 2)};
  }
  std::vector<WrenNodes::OutputArray> arrays(3);
  // The mask arrays point into `selection`, which lives until WriteFrame returns.
  arrays[0] = {ARRAY_SEMANTIC_RX_MASK, WrenNodes::OutputArray::Kind::UInt32, {1}, {&selection.rxMask, 1}, {}, 0, {}};
  arrays[1] = {ARRAY_SEMANTIC_TX_MASK, WrenNodes::OutputArray::Kind::UInt32, {1}, {&selection.txMask, 1}, {}, 0, {}};
  arrays[2] = {
      ArrayId, WrenNodes::OutputArray::Kind::Float, std::move(shape), {}, {}, values, [this, values](float* out) {
        std::copy_n(store_.data(), values, out);
      }};
  // The output may land in the input's own record, which is why the rows were staged in the store
  // first.
  WrenNodes::WriteFrame(records[dataSlot], sequenceNumber, timestamp, SIGNAL_SEMANTIC_RADAR_WREN, std::move(arrays), {},
                        stateChanges);
  return ProcessResult::Continue;
}

// The template members are defined in this file, so both variants are instantiated here.
template class TxRxReconfigurator<ARRAY_SEMANTIC_BBIQ_FLOAT32>;
template class TxRxReconfigurator<ARRAY_SEMANTIC_RF_FLOAT32>;

}  // namespace Quillon::Corvane

CORVANE_REGISTER_NODE("TxRxReconfigurator", InPlace::Supported, Quillon::Corvane::TxRxReconfigurator<2015020171u>)
CORVANE_REGISTER_NODE("TxRxReconfigurator_IF", InPlace::Supported, Quillon::Corvane::TxRxReconfigurator<1049475041u>)
