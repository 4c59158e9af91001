/*
 * Turns the cluster detections of each frame into a two-state human-presence decision with M-of-N
 * hysteresis. SetParameters takes the pairs M and N: index 0 applies while the state is 0, index 1
 * while it is 1. BuildUp checks these pairs and clears the flag history. Process reads the first
 * parent's cluster array and decides the new state on a copy of the history, so that every refusal
 * comes before the flag and state are committed. UpdateOutput then fills the five-value state row,
 * which Process writes together with optional debug arrays.
 */
#include "Nodes/AppNodes/AppLogicSimple/AppLogicSimpleNode.hpp"

#include <cstdint>
#include <string>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;
using namespace PresenceSemantics;

namespace {

constexpr size_t kClusterColumns = 10;
constexpr size_t kRangeColumn = 1;
constexpr size_t kPowerColumn = 7;

// An empty shape gives 0 values; otherwise the count is the product of the dimensions, e.g. [3,
// 10] needs 30, and any zero dimension gives 0.
uint64_t ShapeCount(std::span<const uint16_t> shape) {
  if (shape.empty()) return 0;
  uint64_t count = 1;
  for (const uint16_t d : shape) count *= d;
  return count;
}

}  // namespace

void AppLogicSimpleNode::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                       std::span<const SectionRef> sections) {
  // With fewer than 8 bytes or no sections, nothing is read and the current settings stay.
  if (parameterSet.size() < 8 || sections.empty()) return;
  const auto* set = ser::GetSizePrefixedRoot<ser::ParameterSet>(parameterSet.data());
  // Sections are read in order, so a later one overrides what an earlier one gave.
  for (const SectionRef& ref : sections) {
    const ser::ParameterSection* section = ser::FindSection(set, ref.section);
    if (section == nullptr) continue;
    if (const auto debug = ser::GetBoolAt(ser::FindParameterValue(section, "EnableDebug"), 0)) enableDebug_ = *debug;
    const auto m = ser::GetInt32Values(ser::FindParameterValue(section, "M"));
    const auto n = ser::GetInt32Values(ser::FindParameterValue(section, "N"));
    // M and N are taken only together and only with exactly two values each; otherwise both keep
    // their current pairs.
    if (m.size() == 2 && n.size() == 2) {
      m_ = {m[0], m[1]};
      n_ = {n[0], n[1]};
    }
  }
}

void AppLogicSimpleNode::BuildUp() {
  // Each state's M must not exceed its N, since no more than N of the last N flags can match.
  if (n_[0] < m_[0] || n_[1] < m_[1]) ThrowFlowProcessError("Invalid configuration of AppLogicSimpleNode: M > N");
  // The history starts as zeros, as though no cluster had been seen.
  history_.Clear();
  history_.Fill(0);
}

void AppLogicSimpleNode::UpdateOutput(uint8_t flag, std::span<const float> clusters) {
  // output_[0] is the state; entries 2 and 4 are never written here.
  output_[0] = state_;
  debugValues_.clear();
  if (state_ == 0) {
    output_[1] = 0;
    output_[3] = 0;
  } else if (flag == 1) {
    const float range = clusters[kRangeColumn];
    const float power = clusters[kPowerColumn];
    // The range goes out in hundredths, truncated: 1.234 gives 123.
    output_[1] = SaturatingTruncate<int32_t>(100.0f * range);
    output_[3] = SaturatingTruncate<int32_t>(power);
    // The debug row is ten zeros with only range and power set; it stays empty on frames that do
    // not take this branch.
    debugValues_.assign(kClusterColumns, 0.0f);
    debugValues_[kRangeColumn] = range;
    debugValues_[kPowerColumn] = power;
  }
  // Present without a cluster in this frame: the values of the last frame with one stay.
}

ProcessResult AppLogicSimpleNode::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                          uint32_t dataSlot) {
  if (inputs.empty()) ThrowFlowProcessError("Empty input to AppLogicSimpleNode.");
  // Only the first parent is read; any further inputs are ignored.
  FrameRecord& input = records[inputs[0]];
  input.RefuseRawBuffer("AppLogicSimpleNode", id, inputs[0]);
  const ser::SignalFrame* frame = input.GetSignalFrame();
  if (ser::FindSignalArray(frame, kSignalCluster, kArrayClusterPd1) == nullptr)
    ThrowFlowProcessError("AppLogicSimpleNode expected signal SIGNAL_SEMANTIC_CLUSTER / ARRAY_SEMANTIC_CLUSTER_PD1.");
  const auto clusters = ser::GetSignalHelper<ser::VariantType::Float>(frame, kSignalCluster, kArrayClusterPd1);
  // Every check comes before the history moves: a refused frame leaves the node as it was.
  const uint64_t needed = ShapeCount(clusters.shape);
  // A shape that promises more values than the array holds is refused before any row is read.
  if (clusters.data.size() < needed)
    ThrowFlowProcessError("AppLogicSimpleNode node " + std::to_string(id) + ": ARRAY_SEMANTIC_CLUSTER_PD1 holds " +
                          std::to_string(clusters.data.size()) + " values, its shape needs " + std::to_string(needed));
  ser::SignalView<float> powerPerBin;
  if (enableDebug_) {
    if (ser::FindSignalArray(frame, kSignalCluster, kArrayPowerPerBin) == nullptr)
      ThrowFlowProcessError(
          "AppLogicSimpleNode expected signal SIGNAL_SEMANTIC_CLUSTER / ARRAY_SEMANTIC_POWER_PER_BIN.");
    powerPerBin = ser::GetSignalHelper<ser::VariantType::Float>(frame, kSignalCluster, kArrayPowerPerBin);
    // The copy goes out as [1, n] with a 16-bit n.
    if (powerPerBin.data.size() > UINT16_MAX)
      ThrowFlowProcessError("AppLogicSimpleNode node " + std::to_string(id) + ": ARRAY_SEMANTIC_POWER_PER_BIN holds " +
                            std::to_string(powerPerBin.data.size()) + " values, at most 65535 can be copied");
  }

  // A cluster is present when the first dimension, the row count, is non-zero.
  const uint8_t flag = !clusters.shape.empty() && clusters.shape[0] > 0 ? 1 : 0;
  // Would the state be 1 with this flag? Then range and power are read from the first row.
  const uint8_t s = state_;
  bool entering = false;
  {
    // The trial copy lets the refusal below happen while history_ is still unchanged.
    MofNHistory<HistoryLength> next = history_;
    next.Push(flag);
    // The state can change only to the flag's value, and only when the last N[s] flags on the
    // copy, this one included, hold at least M[s] of it. For example, in state 0 with M {3, 2} and
    // N {5, 4}, the count is taken over the last five flags against 3.
    entering = flag != s && next.CountLast(static_cast<uint32_t>(n_[s]), flag) >= static_cast<uint32_t>(m_[s]);
  }
  const uint8_t newState = entering ? flag : s;
  // Only in this case does UpdateOutput read columns 1 and 7 of the first row, so at least eight
  // values are needed.
  if (newState == 1 && flag == 1 && clusters.data.size() <= kPowerColumn)
    ThrowFlowProcessError("AppLogicSimpleNode node " + std::to_string(id) + ": ARRAY_SEMANTIC_CLUSTER_PD1 holds " +
                          std::to_string(clusters.data.size()) +
                          " values, expected at least 8 (range at [1], power at [7])");
  history_.Push(flag);
  state_ = newState;
  UpdateOutput(flag, clusters.data);

  // Output.
  const uint32_t nodeId = id;
  // The input's state changes are carried over into the output frame.
  const auto changes = ser::GetStateChangeBytes(input);
  flatbuffers::FlatBufferBuilder& b = ser::ClearFrameRecord(records[dataSlot]);
  flatbuffers::Offset<flatbuffers::Vector<uint8_t>> stateChanges = 0;
  if (!changes.empty()) stateChanges = ser::CreateStateChanges(b, changes);
  const std::array<uint16_t, 1> idShape{1};
  const std::array<uint16_t, 2> stateShape{1, 5};
  std::array<flatbuffers::Offset<ser::Signal>, 2> signals{};  // no allocation per frame
  size_t signalCount = 0;
  // When debugging is enabled, the debug signal is placed before the presence signal.
  if (enableDebug_) {
    const std::array<uint16_t, 1> debugShape{static_cast<uint16_t>(debugValues_.size())};
    const std::array<uint16_t, 2> powerShape{1, static_cast<uint16_t>(powerPerBin.data.size())};
    const std::array<flatbuffers::Offset<ser::SignalArray>, 2> debugArrays{
        ser::CreateVariantArrayFromData<ser::VariantType::Float>(
            b, {kArrayClusterPd1, debugShape, std::span<const float>(debugValues_)}),
        ser::CreateVariantArrayFromData<ser::VariantType::Float>(b, {kArrayPowerPerBin, powerShape, powerPerBin.data})};
    signals[signalCount++] =
        ser::CreateSignal(b, kSignalCluster, b.CreateVector(debugArrays.data(), debugArrays.size()));
  }
  const std::array<flatbuffers::Offset<ser::SignalArray>, 2> arrays{
      ser::CreateVariantArrayFromData<ser::VariantType::UInt32>(
          b, {kArrayNodeId, idShape, std::span<const uint32_t>(&nodeId, 1)}),
      ser::CreateVariantArrayFromData<ser::VariantType::Int32>(
          b, {kArrayAppLogicState, stateShape, std::span<const int32_t>(output_)})};
  signals[signalCount++] = ser::CreateSignal(b, kSignalHumanPresence, b.CreateVector(arrays.data(), arrays.size()));
  // The output keeps the input's sequence number and timestamp.
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, input.GetSequenceNumber(), input.GetTimestamp(), 0, stateChanges,
                                              b.CreateVector(signals.data(), signalCount)));
  records[dataSlot].MarkWritten();
  return ProcessResult::Continue;
}

}  // namespace Quillon::Corvane

CORVANE_REGISTER_NODE("AppLogicSimpleNode", InPlace::Refused, Quillon::Corvane::AppLogicSimpleNode)
