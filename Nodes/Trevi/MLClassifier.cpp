/*
 * Picks the most probable class from a Float probability array in the parent frame, keeps track of
 * the classification in force, and writes each frame's winner as a one-value Int32 array.
 * SetParameters reads only the node's own section through ClassifierGlue and commits all keys
 * together. Process needs ClassificationThresholds, one per class, before the first frame past
 * warmup. Each switch of the classification in force can also be published through
 * ClassifierGlue::PublishInt32.
 */
#include "Nodes/Trevi/MLClassifier.hpp"

#include <array>
#include <string>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/Trevi/ClassifierGlue.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;
using namespace MLClassifierIds;

MLClassifier::MLClassifier(uint32_t nodeId) : FlowNode(nodeId) {}
MLClassifier::~MLClassifier() = default;

// Keys start from the current settings, so a section that lacks a key keeps its old value. The
// copy is stored only at the end, so a negative WarmupCount that throws leaves every setting
// unchanged. Sets without section references give a null section and change nothing.
void MLClassifier::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                 std::span<const SectionRef> sections) {
  const ser::ParameterSection* section = ClassifierGlue::OwnSection(parameterSet, sections);
  if (section == nullptr) return;
  Settings next = settings_;
  if (const auto signal = ClassifierGlue::SemanticId(section, "InputSignalSemantic")) next.inputSignal = *signal;
  if (const auto array = ClassifierGlue::SemanticId(section, "InputArraySemantic")) next.inputArray = *array;
  if (const auto count = ser::GetInt32At(ser::FindParameterValue(section, "WarmupCount"), 0))
    ser::CheckedUnsignedParameter(next.warmupCount, *count);  // negative: logged, FlowConfigurationError
  if (const auto publish = ser::GetBoolAt(ser::FindParameterValue(section, "PublishClassification"), 0))
    next.publishClassification = *publish;
  if (const auto send = ser::GetBoolAt(ser::FindParameterValue(section, "SendClassificationAsArray"), 0))
    next.sendClassificationAsArray = *send;
  const ser::VariantArray* thresholds = ser::FindParameterValue(section, "ClassificationThresholds");
  // Thresholds are replaced only by a non-empty Float list; an empty list, or one of another type,
  // keeps the previous list.
  if (thresholds != nullptr && thresholds->type() == ser::VariantType::Float && thresholds->data_float() != nullptr &&
      thresholds->data_float()->size() > 0)
    next.thresholds.assign(thresholds->data_float()->begin(), thresholds->data_float()->end());
  settings_ = std::move(next);
}

ProcessResult MLClassifier::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                    uint32_t dataSlot) {
  // warmupSeen_ only grows and is never reset, so frames already counted are not counted again; a
  // larger WarmupCount set later skips only the difference. These frames are not even checked for
  // a parent.
  if (warmupSeen_ < settings_.warmupCount) {
    ++warmupSeen_;
    return ProcessResult::Break;
  }
  const std::string who = "MLClassifier node " + std::to_string(id);
  if (inputs.empty()) ThrowFlowProcessError(who + ": needs a parent");
  FrameRecord& parent = records[inputs[0]];
  parent.RefuseRawBuffer("MLClassifier", id, inputs[0]);
  const ser::SignalFrame* frame = parent.GetSignalFrame();
  const ser::Signal* signal = ClassifierGlue::FindSignal(frame, settings_.inputSignal);
  if (signal == nullptr) ThrowFlowProcessError("MLClassifier: Signal not found");
  const ser::VariantArray* array = ClassifierGlue::FindArray(signal, settings_.inputArray);
  if (array == nullptr) ThrowFlowProcessError("MLClassifier: Array not found");
  if (array->type() != ser::VariantType::Float)
    ThrowFlowProcessError(who + ": the probabilities are " + ClassifierGlue::TypeName(*array) + ", not Float");
  const std::vector<float>& thresholds = settings_.thresholds;
  if (thresholds.empty()) ThrowFlowProcessError(who + ": no class configured (ClassificationThresholds is empty)");
  const auto* p = array->data_float();
  const size_t n = p != nullptr ? p->size() : 0;
  // thresholds is non-empty, so this equality guarantees n >= 1 and a non-null vector, which makes
  // index 0 below valid.
  if (n != thresholds.size())
    ThrowFlowProcessError("MLClassifier: Number of probabilities not equal to configured number of classes");
  sequenceNumber_ = frame->sequence_number();
  timestamp_ = frame->timestamp();

  // The first of equal maxima wins: a later one replaces it only when strictly greater.
  uint32_t k = 0;
  for (uint32_t i = 1; i < n; ++i)
    if (p->Get(i) > p->Get(k)) k = i;
  const auto winner = static_cast<int32_t>(k);
  // Example: probabilities [0.2, 0.5, 0.5] with thresholds [0.3, 0.6, 0.4] pick class 1, the first
  // maximum. Its 0.5 is under its threshold of 0.6, so the classification in force stays, yet the
  // array below still carries 1. currentClass_ starts at -1, so the first class to reach its
  // threshold always switches.
  if (winner != currentClass_ && p->Get(k) >= thresholds[k]) {
    if (settings_.publishClassification) ClassifierGlue::PublishInt32(*this, kNodeType, kSection, kKeyClass, winner);
    currentClass_ = winner;
  }

  // The own record is cleared even when nothing will be written to it, so a false
  // SendClassificationAsArray leaves it empty.
  flatbuffers::FlatBufferBuilder& b = ser::ClearFrameRecord(records[dataSlot]);
  if (settings_.sendClassificationAsArray) {
    outputValue_[0] = winner;
    const uint16_t one = 1;
    const auto values = ser::CreateVariantArray(b, ser::VariantType::Int32, b.CreateVector(&one, 1), 0, 0,
                                                b.CreateVector(outputValue_));
    const std::array<flatbuffers::Offset<ser::SignalArray>, 1> arrays{ser::CreateSignalArray(b, kArray, values)};
    const std::array<flatbuffers::Offset<ser::Signal>, 1> signals{
        ser::CreateSignal(b, kSignal, b.CreateVector(arrays.data(), arrays.size()))};
    b.FinishSizePrefixed(
        ser::CreateSignalFrame(b, sequenceNumber_, timestamp_, 0, 0, b.CreateVector(signals.data(), signals.size())));
    records[dataSlot].MarkWritten();
  }
  return ProcessResult::Continue;
}

}  // namespace Quillon::Corvane

CORVANE_REGISTER_NODE("MLClassifier", InPlace::Refused, Quillon::Corvane::MLClassifier)
