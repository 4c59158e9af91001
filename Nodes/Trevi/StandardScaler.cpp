/*
 * Standardises a Float array from the parent frame value by value: it subtracts a configured mean
 * and multiplies by the inverse of a configured standard deviation. SetParameters checks the
 * node's own section completely before storing anything. BuildUp refuses a flow in which the node
 * never got such a section. Process then reads the configured signal and array, scales the values
 * into output_ and writes them back under the same signal and array ids, with the input's sequence
 * number and timestamp.
 */
#include "Nodes/Trevi/StandardScaler.hpp"

#include <array>
#include <limits>
#include <string>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/Trevi/ClassifierGlue.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

namespace {

// Tries the binary search first and falls back to a linear scan, so a signal with unsorted arrays
// is still found. The cost is a full pass whenever the array is absent.
const ser::VariantArray* FindArrayAnyOrder(const ser::Signal* signal, uint32_t array) {
  if (const ser::VariantArray* found = ClassifierGlue::FindArray(signal, array)) return found;
  // A writer that did not sort its arrays: look at each.
  if (signal == nullptr || signal->arrays() == nullptr) return nullptr;
  for (const ser::SignalArray* entry : *signal->arrays())
    if (entry->array_semantic() == array) return entry->array();
  return nullptr;
}

}  // namespace

StandardScaler::StandardScaler(uint32_t nodeId) : FlowNode(nodeId) {}
StandardScaler::~StandardScaler() = default;

void StandardScaler::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                   std::span<const SectionRef> sections) {
  // A null section, such as one from a set without section references, leaves the node as it was.
  const ser::ParameterSection* section = ClassifierGlue::OwnSection(parameterSet, sections);
  if (section == nullptr) return;
  const auto signal = ClassifierGlue::SemanticId(section, "InputSignalSemantic");
  if (!signal) ThrowFlowConfigurationError("InputSignalSemantic not defined");
  const auto array = ClassifierGlue::SemanticId(section, "InputArraySemantic");
  if (!array) ThrowFlowConfigurationError("InputArraySemantic not defined");
  const std::span<const float> mean = ser::GetFloatValues(ser::FindParameterValue(section, "Mean"));
  if (mean.empty()) ThrowFlowConfigurationError("Mean empty");
  const std::span<const float> deviation = ser::GetFloatValues(ser::FindParameterValue(section, "StandardDeviation"));
  if (deviation.empty()) ThrowFlowConfigurationError("StandardDeviation empty");
  if (mean.size() != deviation.size())
    ThrowFlowConfigurationError("Size of mean and standard deviation is not equal: " + std::to_string(mean.size()) +
                                " != " + std::to_string(deviation.size()));
  // Taken only once the section is whole: a refused set leaves the previous configuration.
  inputSignal_ = *signal;
  inputArray_ = *array;
  means_.assign(mean.begin(), mean.end());
  inverseDeviations_.clear();
  // The inverses are computed once here, so Process multiplies instead of dividing; a deviation of
  // 4 is stored as 0.25.
  for (const float v : deviation) inverseDeviations_.push_back(1.0f / v);
  // output_ is sized for the largest input Process accepts, one value per mean.
  output_.resize(means_.size());
  initialised_ = true;
}

void StandardScaler::BuildUp() {
  if (!initialised_) ThrowFlowConfigurationError("StandardScaler not initialized. Never got expected param section.");
}

ProcessResult StandardScaler::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                      uint32_t dataSlot) {
  const std::string who = "StandardScaler node " + std::to_string(id);
  if (inputs.empty()) ThrowFlowProcessError(who + ": needs a parent");
  if (!initialised_) ThrowFlowProcessError(who + ": not configured");
  FrameRecord& parent = records[inputs[0]];
  parent.RefuseRawBuffer("StandardScaler", id, inputs[0]);
  const ser::SignalFrame* frame = parent.GetSignalFrame();
  const ser::Signal* signal = ClassifierGlue::FindSignal(frame, inputSignal_);
  if (signal == nullptr) ThrowFlowProcessError("StandardScaler: Signal not found");
  const ser::VariantArray* array = FindArrayAnyOrder(signal, inputArray_);
  if (array == nullptr) ThrowFlowProcessError("StandardScaler: Array not found");
  if (array->type() != ser::VariantType::Float)
    ThrowFlowProcessError(who + ": the input array is " + ClassifierGlue::TypeName(*array) + ", not Float");
  const auto* data = array->data_float();
  const size_t n = data != nullptr ? data->size() : 0;
  // An input shorter than the configuration is accepted and uses the first n means; a longer one
  // is refused.
  if (n > means_.size())
    ThrowFlowProcessError(who + ": the input holds " + std::to_string(n) + " values but only " +
                          std::to_string(means_.size()) + " means are configured");
  if (n > std::numeric_limits<uint16_t>::max())
    ThrowFlowProcessError(who + ": " + std::to_string(n) + " values do not fit an array shape");
  // Example: mean 2 and inverse deviation 0.25 turn an input of 10 into (10 - 2) x 0.25 = 2.
  for (size_t i = 0; i < n; ++i)
    output_[i] = (data->Get(static_cast<flatbuffers::uoffset_t>(i)) - means_[i]) * inverseDeviations_[i];
  // Every read of the parent frame finishes before the own record is cleared. That keeps the reads
  // valid if in-place processing makes both records the same one.
  const uint32_t sequence = frame->sequence_number();
  const uint64_t timestamp = frame->timestamp();

  flatbuffers::FlatBufferBuilder& b = ser::ClearFrameRecord(records[dataSlot]);
  // The output shape is [n, 1], whatever shape the input had.
  const std::array<uint16_t, 2> shape{static_cast<uint16_t>(n), 1};
  const auto values = ser::CreateVariantArray(b, ser::VariantType::Float, b.CreateVector(shape.data(), shape.size()), 0,
                                              0, 0, b.CreateVector(output_.data(), n));
  const std::array<flatbuffers::Offset<ser::SignalArray>, 1> arrays{ser::CreateSignalArray(b, inputArray_, values)};
  const std::array<flatbuffers::Offset<ser::Signal>, 1> signals{
      ser::CreateSignal(b, inputSignal_, b.CreateVector(arrays.data(), arrays.size()))};
  b.FinishSizePrefixed(
      ser::CreateSignalFrame(b, sequence, timestamp, 0, 0, b.CreateVector(signals.data(), signals.size())));
  records[dataSlot].MarkWritten();
  return ProcessResult::Continue;
}

}  // namespace Quillon::Corvane

CORVANE_REGISTER_NODE("StandardScaler", InPlace::Supported, Quillon::Corvane::StandardScaler)
