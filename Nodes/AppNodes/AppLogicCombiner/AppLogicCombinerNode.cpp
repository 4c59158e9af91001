/*
 * Merges the decisions of several presence parents into one output frame. Before BuildUp,
 * SetParameters fills in the combine mode and the thresholding settings. BuildUp creates the
 * stored decisions for ids 0, 1 and 2, and from then on every parameter set is read as a block-out
 * message. Each Process lets every parent that carries a decision array overwrite the stored
 * decisions of the ids it lists. It takes the sequence number, timestamp and time from the first
 * such parent, and writes the combiner's merge of the three stored decisions as output id 3.
 */
#include "Nodes/AppNodes/AppLogicCombiner/AppLogicCombinerNode.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "Common/CheckedAccess.hpp"
#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

namespace {

// Float to integer without undefined behaviour: NaN gives 0, values beyond the range saturate.
template <class Int>
Int SaturatingCast(float value) {
  if (std::isnan(value)) return 0;
  constexpr auto low = static_cast<float>(std::numeric_limits<Int>::min());
  constexpr auto high = static_cast<float>(std::numeric_limits<Int>::max());  // rounds up to 2^(bits-1)
  // low is exactly the minimum, but high is 2^(bits-1), one past the maximum, so `>=` catches, for
  // example, 2147483648.0f for int32 before it reaches a cast that would overflow.
  if (value <= low) return std::numeric_limits<Int>::min();
  if (value >= high) return std::numeric_limits<Int>::max();
  return static_cast<Int>(value);
}

// Keeps the low 32 bits of the saturated 64-bit value, so a negative value wraps: -1.0f gives
// 0xFFFFFFFF and 3.9f gives 3.
uint32_t Low32(float value) { return static_cast<uint32_t>(static_cast<uint64_t>(SaturatingCast<int64_t>(value))); }
// Keeps the low 8 bits of the saturated 32-bit value: 258.0f gives 2 and -1.0f gives 255.
uint8_t Low8(float value) { return static_cast<uint8_t>(static_cast<uint32_t>(SaturatingCast<int32_t>(value))); }

}  // namespace

void AppLogicCombinerNode::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                         std::span<const SectionRef> /*sections*/) {
  // A size-prefixed root is read only from at least 8 bytes; a shorter buffer becomes nullptr,
  // which readParameters ignores.
  const ser::ParameterSet* set =
      parameterSet.size() >= 8 ? ser::GetSizePrefixedRoot<ser::ParameterSet>(parameterSet.data()) : nullptr;
  // BuildUp sets builtUp_, so any set that arrives later is read only as a block-out message and
  // no longer changes the configuration.
  if (builtUp_)
    handleTransientBlockOutMsg(set);
  else
    readParameters(set);
}

void AppLogicCombinerNode::readParameters(const ser::ParameterSet* set) {
  if (set == nullptr) return;
  const ser::ParameterSection* combiner = ser::FindSectionByName(set, "AppLogicCombiner");
  const ser::ParameterSection* thresholding = ser::FindSectionByName(set, "ThresholdingCtrl");
  // The mode is checked before any field is stored, so a refused set leaves every setting as it
  // was.
  const auto mode = ser::GetInt32At(ser::FindParameterValue(combiner, "CombineMode"), 0);
  // Refused here rather than failing every frame once the run has started.
  if (mode && !AppLogicCombiner::IsSupportedMode(*mode))
    ThrowFlowConfigurationError("appLogicCombinerNode node " + std::to_string(id) +
                                ": CombineMode = " + std::to_string(*mode) +
                                " refused, expected 0 (first present), 1 (presence3), 2 (snappy) or 3 (crude)");
  if (mode) combiner_.combineMode = *mode;
  // A value the set does not give leaves the current one in place.
  if (auto v = ser::GetBoolAt(ser::FindParameterValue(thresholding, "Enable"), 0)) thresholdingEnable_ = *v;
  if (auto v = ser::GetBoolAt(ser::FindParameterValue(thresholding, "AutoTrigger"), 0)) autoTrigger_ = *v;
  if (auto v = ser::GetFloatAt(ser::FindParameterValue(thresholding, "DisableTime"), 0)) disableTime_ = *v;
  const auto times = ser::GetFloatValues(ser::FindParameterValue(thresholding, "MinMaxDisableTime"));
  // A shorter list overwrites only the leading entries: a single value replaces entry 0 and keeps
  // entry 1.
  for (size_t i = 0; i < times.size() && i < minMaxDisableTime_.size(); ++i) minMaxDisableTime_[i] = times[i];
  if (times.size() > minMaxDisableTime_.size()) {
    CVLOG(LogLevel::Warning) << "appLogicCombinerNode node " << id << ": MinMaxDisableTime holds " << times.size()
                             << " values, only the first 2 are used";
  }
  if (auto v = ser::GetBoolAt(ser::FindParameterValue(combiner, "EnableDebug"), 0)) combiner_.enableDebug = *v;
}

void AppLogicCombinerNode::handleTransientBlockOutMsg(const ser::ParameterSet* set) {
  if (const ser::ParameterSection* section = ser::FindSectionByName(set, "TransientBlockOutMsg")) {
    const ser::VariantArray* state = ser::FindParameterValue(section, "TriggerState");
    // Only a non-empty binary value counts, and only its first byte; any non-zero byte gives true.
    if (state != nullptr && state->type() == ser::VariantType::Binary && state->data_binary() != nullptr &&
        state->data_binary()->size() > 0)
      triggerState_ = state->data_binary()->Get(0) != 0;
    if (auto v = ser::GetFloatAt(ser::FindParameterValue(section, "TriggerTime"), 0)) triggerTime_ = *v;
    if (auto v = ser::GetInt32At(ser::FindParameterValue(section, "TransientBlockOutSender"), 0)) sender_ = *v;
  }
  // Runs for every set after BuildUp, whether or not the section was found. sender_ keeps the last
  // sender given, so AutoTrigger is switched off again by each later set for as long as that
  // sender is 0.
  if (sender_ == 0) autoTrigger_ = false;
}

void AppLogicCombinerNode::BuildUp() {
  CVLOG(LogLevel::Info) << "AppLogicCombinerNode::BuildUp()";
  // try_emplace leaves an existing decision untouched, so a second BuildUp keeps what the ids
  // hold; Process later reads these three ids through CheckedMapAt.
  for (const int32_t outputId : {1, 2, 0}) outputs_.try_emplace(outputId);
  // Room for the five values of one output row, so the assign in each Process does not grow the
  // vector.
  outputRows_.reserve(5 * outputCount_);
  builtUp_ = true;
}

bool AppLogicCombinerNode::updateOutputs(const ser::SignalFrame* frame, uint32_t slot) {
  const auto ids = ser::GetSignalHelper<ser::VariantType::UInt32>(frame, PresenceSignal, OutputIdArray);
  // A frame without output ids is skipped: it neither updates decisions nor dates the output.
  if (ids.data.empty()) return false;
  const auto values = ser::GetSignalHelper<ser::VariantType::Float>(frame, PresenceSignal, ValuesArray);
  if (!values.data.empty() && values.data.size() < ids.data.size() * 5) {
    CVLOG(LogLevel::Warning) << "appLogicCombinerNode node " << id << ": parent in data slot " << slot << " carries "
                             << ids.data.size() << " output ids but " << values.data.size()
                             << " decision values (5 per id); the frame is skipped";
    return false;
  }
  // Ids with an empty values array still make this a decision-carrying frame (true), but no stored
  // decision changes.
  if (!values.data.empty()) {
    for (auto& [outputId, decision] : outputs_) {
      // Only ids 0, 1 and 2 are taken, each from its first occurrence, and row k of the values
      // belongs to the k-th id. For example, ids [2, 0] with ten values give id 2 the values 0..4
      // and id 0 the values 5..9. An id this frame lacks keeps its last decision.
      const auto at = std::find(ids.data.begin(), ids.data.end(), static_cast<uint32_t>(outputId));
      if (at == ids.data.end()) continue;
      const float* v = values.data.data() + 5 * static_cast<size_t>(at - ids.data.begin());
      decision.SetFrameCounter(Low32(v[0]));
      decision.SetDirection(Low8(v[1]));
      decision.SetRange(v[2]);
      decision.SetPresent(Low32(v[3]));
      decision.SetConfidence(Low32(v[4]));
    }
  }
  return true;
}

void AppLogicCombinerNode::readInputs(std::span<FrameRecord> records, std::span<const uint32_t> inputs) {
  // Reset on every call, so these flags describe only what this Process found.
  haveFirst_ = false;
  havePercent_ = false;
  for (const uint32_t slot : inputs) {
    FrameRecord& input = CheckedAt(records, slot);
    input.RefuseRawBuffer("appLogicCombinerNode", id, slot);
    // A parent that has not written yet (the snappy tracker breaks until its first update).
    const ser::SignalFrame* frame = input.GetSignalFrame();
    if (frame == nullptr) continue;
    if (!updateOutputs(frame, slot)) continue;
    // The first parent in input order whose frame passes updateOutputs dates the output; a missing
    // time array gives time 0.
    if (!haveFirst_) {
      haveFirst_ = true;
      firstSequence_ = frame->sequence_number();
      firstTimestamp_ = frame->timestamp();
      const auto time = ser::GetSignalHelper<ser::VariantType::Double>(frame, PresenceSignal, TimeArray);
      firstTime_ = time.data.empty() ? 0.0 : time.data[0];
    }
    // The percentages may come from a later parent than the one that dates the frame: the first
    // parent that carries at least two of them.
    if (!havePercent_) {
      const auto percent = ser::GetSignalHelper<ser::VariantType::Float>(frame, PresenceSignal, PercentArray);
      if (percent.data.size() >= 2) {
        havePercent_ = true;
        percent_[0] = percent.data[0];
        percent_[1] = percent.data[1];
      }
    }
  }
}

ProcessResult AppLogicCombinerNode::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                            uint32_t dataSlot) {
  // With no parents there is nothing to combine, so this returns before the BuildUp check.
  if (inputs.empty()) return ProcessResult::Break;
  if (!builtUp_)
    ThrowFlowConfigurationError("appLogicCombinerNode node " + std::to_string(id) + ": Process before BuildUp");
  readInputs(records, inputs);
  // No parent carries a decision yet: nothing to combine or to date a frame with.
  if (!haveFirst_) return ProcessResult::Break;

  // The combiner sees all three stored decisions, including those this frame did not update.
  const steadfastOutput& combined = combiner_.combineSteadfastOutputs(
      firstSequence_, CheckedMapAt(outputs_, 0), CheckedMapAt(outputs_, 1), CheckedMapAt(outputs_, 2));
  float percent = 0.0f;
  // For example, percentages 40 and 70 give 70 when the combined decision is present (1) and 100
  // otherwise; if no parent carries them, the value stays 0.
  if (havePercent_) percent = combined.GetPresent() == 1 ? std::max(percent_[0], percent_[1]) : 100.0f;

  outputRows_.assign({static_cast<float>(combined.GetFrameCounter()), static_cast<float>(combined.GetDirection()),
                      combined.GetRange(), static_cast<float>(combined.GetPresent()),
                      static_cast<float>(combined.GetConfidence())});

  flatbuffers::FlatBufferBuilder& b = ser::ClearFrameRecord(records[dataSlot]);
  const std::array<uint16_t, 1> one{1};
  // outputCount_ is 1, so the values array has the shape [1, 5], matching the five floats in
  // outputRows_.
  const std::array<uint16_t, 2> rows{static_cast<uint16_t>(outputCount_), 5};
  const std::array<uint16_t, 2> percentShape{1, 1};
  std::vector<flatbuffers::Offset<ser::SignalArray>> arrays{
      ser::CreateVariantArrayFromData<ser::VariantType::Double>(
          b, {TimeArray, one, std::span<const double>(&firstTime_, 1)}),
      ser::CreateVariantArrayFromData<ser::VariantType::Float>(
          b, {ValuesArray, rows, std::span<const float>(outputRows_)}),
      ser::CreateVariantArrayFromData<ser::VariantType::Float>(
          b, {PercentArray, percentShape, std::span<const float>(&percent, 1)}),
      ser::CreateVariantArrayFromData<ser::VariantType::UInt32>(
          b, {OutputIdArray, one, std::span<const uint32_t>(outputIds_)})};
  // FlatBuffers sorts the arrays by their key before writing the vector, so the order in which
  // they are listed above does not matter.
  const auto arrayVector = b.CreateVectorOfSortedTables(&arrays);
  const std::array<flatbuffers::Offset<ser::Signal>, 1> signals{ser::CreateSignal(b, PresenceSignal, arrayVector)};
  const auto signalVector = b.CreateVector(signals.data(), signals.size());
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, firstSequence_, firstTimestamp_, 0, 0, signalVector));
  // The slot is marked only once the size-prefixed frame is finished.
  records[dataSlot].MarkWritten();
  return ProcessResult::Continue;
}

}  // namespace Quillon::Corvane

CORVANE_REGISTER_NODE("appLogicCombinerNode", InPlace::Refused, Quillon::Corvane::AppLogicCombinerNode)
