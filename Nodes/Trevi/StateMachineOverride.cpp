/*
 * Implements the override node. SetParameters reads the ids and class labels from the node's own
 * section, and BuildUp only warns when no set has named an output id. Process searches both parent
 * frames for the state array and the class array. It then answers Break, passes the state frame
 * through unchanged, or writes a three-value Int32 decision frame. The state, class and state
 * parent live in members across passes, and the per-pass flags decide which of them count. The
 * decision frame takes the state frame's sequence number and timestamp.
 */
#include "Nodes/Trevi/StateMachineOverride.hpp"

#include <string>
#include <vector>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/Trevi/ClassifierGlue.hpp"
#include "Nodes/Trevi/ReadTypedParameterMatrix.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;
using namespace StateMachineOverrideIds;

namespace {

// Fills the eight digit places from the right, one nibble per step, from index 9 down to 2, so
// 0x1A becomes "0x0000001A".
std::string Hex(uint32_t id) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text = "0x00000000";
  for (int i = 9; i >= 2; --i, id >>= 4) text[static_cast<size_t>(i)] = digits[id & 0xFu];
  return text;
}

}  // namespace

StateMachineOverride::StateMachineOverride(uint32_t nodeId) : FlowNode(nodeId) {}
StateMachineOverride::~StateMachineOverride() = default;

void StateMachineOverride::BuildUp() {
  CVLOG(LogLevel::Debug) << "StateMachineOverride build up!";
  // The flags stay raised across sets, so this warns only when no set so far named the output ids;
  // the decision frame then uses the ids held, initially 0.
  if (!outputSignalSet_ || !outputArraySet_) {
    CVLOG(LogLevel::Warning) << "StateMachineOverride node " << id
                             << ": OutputMLSigSemantic or OutputMLArrSemantic not set; the decisions are written "
                                "as signal "
                             << Hex(ids_.outputSignal) << ", array " << Hex(ids_.outputArray);
  }
}

void StateMachineOverride::TearDown() { CVLOG(LogLevel::Debug) << "StateMachineOverride TearDown!"; }

void StateMachineOverride::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                         std::span<const SectionRef> sections) {
  const ser::ParameterSection* section = ClassifierGlue::OwnSection(parameterSet, sections);
  // Without its own section the node keeps every setting it already holds.
  if (section == nullptr) return;
  // Each span covers the whole two-element array, so at most two labels are read per key.
  ReadTypedParameterMatrix(ser::FindParameterValue(section, "NoPresenceClassLabels"),
                           std::span<int32_t>(noPresenceClasses_));
  ReadTypedParameterMatrix(ser::FindParameterValue(section, "PresenceClassLabels"),
                           std::span<int32_t>(presenceClasses_));
  // Writes the target only when the key resolves to an id, and reports whether it did, so an
  // absent key keeps the earlier id.
  const auto read = [section](const char* key, uint32_t& target) {
    const auto value = ClassifierGlue::SemanticId(section, key);
    if (value) target = *value;
    return value.has_value();
  };
  read("InputSMSigSemantic", ids_.stateSignal);
  read("InputSMArrSemantic", ids_.stateArray);
  read("InputMLSigSemantic", ids_.classSignal);
  read("InputMLArrSemantic", ids_.classArray);
  // The old flag is ORed in, so a later set lacking the key does not lower a flag an earlier set
  // raised.
  outputSignalSet_ = read("OutputMLSigSemantic", ids_.outputSignal) || outputSignalSet_;
  outputArraySet_ = read("OutputMLArrSemantic", ids_.outputArray) || outputArraySet_;
}

ProcessResult StateMachineOverride::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                            uint32_t dataSlot) {
  if (inputs.size() != 2) ThrowFlowProcessError("StateMachineOverride node accepts only two inputs");
  // Reset every pass: state_, class_ and stateParent_ keep earlier values, but only these flags
  // say whether this pass found them.
  stateReceived_ = false;
  classReceived_ = false;
  const std::string who = "StateMachineOverride node " + std::to_string(id);
  for (size_t k = 0; k < 2; ++k) {
    FrameRecord& parent = records[inputs[k]];
    parent.RefuseRawBuffer("StateMachineOverride", id, inputs[k]);
    const ser::SignalFrame* frame = parent.GetSignalFrame();  // null: never written, carries nothing
    // Both parents are searched for both arrays; if both carry the state array, parent 1 is read
    // last and wins.
    if (const ser::VariantArray* state =
            ClassifierGlue::FindArray(ClassifierGlue::FindSignal(frame, ids_.stateSignal), ids_.stateArray)) {
      const auto* data = state->type() == ser::VariantType::UInt32 ? state->data_uint32() : nullptr;
      if (data == nullptr || data->size() < 2)
        ThrowFlowProcessError(who + ": the state array " + Hex(ids_.stateArray) + " of parent " + std::to_string(k) +
                              " is " + ClassifierGlue::TypeName(*state) + " with " +
                              std::to_string(data != nullptr ? data->size() : 0) +
                              " values; needs UInt32 with at least 2 (sequence, state)");
      // Element 0 is the sequence and element 1 the state, as the error text above states.
      state_ = static_cast<int32_t>(data->Get(1));
      stateParent_ = static_cast<int32_t>(k);
      stateReceived_ = true;
      stateSequenceNumber_ = frame->sequence_number();
      stateTimestamp_ = frame->timestamp();
    }
    if (const ser::VariantArray* label =
            ClassifierGlue::FindArray(ClassifierGlue::FindSignal(frame, ids_.classSignal), ids_.classArray)) {
      const auto* data = label->type() == ser::VariantType::Int32 ? label->data_int32() : nullptr;
      if (data == nullptr || data->size() < 1)
        ThrowFlowProcessError(who + ": the class array " + Hex(ids_.classArray) + " of parent " + std::to_string(k) +
                              " is " + ClassifierGlue::TypeName(*label) + " with " +
                              std::to_string(data != nullptr ? data->size() : 0) + " values; needs Int32 with 1");
      class_ = data->Get(0);
      classReceived_ = true;
    }
  }

  if (!stateReceived_) {
    // Clearing is skipped when the output slot is a parent's own slot, so a parent's frame is not
    // wiped.
    if (dataSlot != inputs[0] && dataSlot != inputs[1]) records[dataSlot].Clear();
    if (classReceived_) {
      CVLOG(LogLevel::Debug) << "StateMachineOverride node received class " << class_ << " but no TreviState";
    } else {
      CVLOG(LogLevel::Debug) << "StateMachineOverride node received nothing!";
    }
    return ProcessResult::Break;
  }
  // stateParent_ was set in this pass, because stateReceived_ is true here.
  const uint32_t stateSlot = inputs[static_cast<size_t>(stateParent_)];
  if (!classReceived_) {
    // The state frame as it is; a node sharing its parent's slot already holds it.
    if (stateSlot != dataSlot) {
      records[dataSlot].Assign(records[stateSlot].GetFrameBytes());
    } else {
      records[dataSlot].MarkWritten();
    }
    return ProcessResult::Continue;
  }

  decidedState_ = state_;
  // Example: state 4 with class equal to noPresenceClasses_[1] gives decided state 2 and one
  // publish; state 1 with the same class is kept as 1.
  if ((state_ == 3 || state_ == 4) && (class_ == noPresenceClasses_[0] || class_ == noPresenceClasses_[1])) {
    decidedState_ = kNoPresence;
    ClassifierGlue::PublishInt32(*this, kPresenceSetSemantic, kPresenceSection, kPresenceKey, kNoPresence);
  }
  outputValues_ = {state_, class_, decidedState_};

  flatbuffers::FlatBufferBuilder& b = ser::ClearFrameRecord(records[dataSlot]);
  // The shape [3] of the decision array.
  const uint16_t three = 3;
  const auto values = ser::CreateVariantArray(b, ser::VariantType::Int32, b.CreateVector(&three, 1), 0, 0,
                                              b.CreateVector(outputValues_.data(), outputValues_.size()));
  const std::array<flatbuffers::Offset<ser::SignalArray>, 1> arrays{
      ser::CreateSignalArray(b, ids_.outputArray, values)};
  const std::array<flatbuffers::Offset<ser::Signal>, 1> signals{
      ser::CreateSignal(b, ids_.outputSignal, b.CreateVector(arrays.data(), arrays.size()))};
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, stateSequenceNumber_, stateTimestamp_, 0, 0,
                                              b.CreateVector(signals.data(), signals.size())));
  // Marks the record so that later nodes see a written frame.
  records[dataSlot].MarkWritten();
  return ProcessResult::Continue;
}

}  // namespace Quillon::Corvane

// InPlace::Supported: the output slot may be a parent's slot, which is why Process compares
// stateSlot with dataSlot.
CORVANE_REGISTER_NODE("statemachineOverride", InPlace::Supported, Quillon::Corvane::StateMachineOverride)
