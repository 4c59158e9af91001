// "onnxRuntime": runs an ONNX model on float arrays of the parent's frame and writes the model's
// outputs as the arrays of one signal into its own frame.
// Needs its parents' frames: onnxRuntime.
// Reads its first listed section only: onnxRuntime.
//
//   key                   type         default    meaning
//   Path                  String       -          model file, relative to the flow's root folder
//   InputSignalSemantics  String list  (adopted)  signal of each configured model input
//   InputArraySemantics   String list  (adopted)  array of each configured model input
//   OutputSignalSemantic  String       required   the output signal
//   OutputArraySemantics  String list  required   array of each configured model output, 1 to 10
//   InterOpNumThreads     Int32        1          runtime thread pools
//   IntraOpNumThreads     Int32        1
//
// Graph inputs and outputs pair with the configured ones by position. Surplus graph inputs and
// outputs are recurrent state: state output k of one tick is state input k of the next, through
// two buffer sets that swap after every tick (zero at BuildUp). Without input lists the first
// frame's first signal's first array is taken and kept.
#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "plugins/InferenceStage/InferenceBackend.hpp"
#include "plugins/PluginKit/PluginKit.hpp"

namespace Quillon::Corvane {

namespace ser = ::Quillon::Serialization;

// The configured lists grow with every parameter set the node is given: a model set through
// set_parameters after the flow's own files is configured with both sets' lists.
constexpr const char* kAppendedHint =
    " (the semantics lists are appended to by every parameter set the node is given, those of "
    "set_parameters after the flow's files too: give each list once)";

class ONNXRuntime : public FlowNode {
 public:
  explicit ONNXRuntime(uint32_t nodeId) : FlowNode(nodeId) {}

  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override {
    if (parameterSet.size() < 8 || sections.empty()) return;
    const auto* set = ser::GetSizePrefixedRoot<ser::ParameterSet>(parameterSet.data());
    const ser::ParameterSection* section = ser::FindSection(set, sections[0].section);

    if (const auto path = FirstString(section, "Path")) {
      std::filesystem::path model(*path);
      if (model.is_relative()) {
        // An empty root folder is the current one.
        const std::filesystem::path root(context.rootdir.empty() ? "." : context.rootdir);
        std::error_code failed;
        model = std::filesystem::absolute(root / model, failed);
        if (failed) ThrowFlowConfigurationError("ONNXRuntime: Path " + *path + ": " + failed.message());
      }
      modelPath_ = model.string();
    }
    AppendIds(section, "InputSignalSemantics", inputSignals_);
    AppendIds(section, "InputArraySemantics", inputArrays_);
    if (inputSignals_.has_value() != inputArrays_.has_value())
      ThrowFlowConfigurationError("Input Signal and Array semantic need to both be specified");
    if (inputSignals_ && inputSignals_->size() != inputArrays_->size())
      ThrowFlowConfigurationError(
          "Number of input signal and array semantics not equal: " + std::to_string(inputSignals_->size()) +
          " != " + std::to_string(inputArrays_->size()));
    if (const auto name = FirstString(section, "OutputSignalSemantic")) outputSignal_ = ser::Fnv1a32(*name);
    if (outputSignal_ == 0) ThrowFlowConfigurationError("OutputSignalSemantic is empty");
    std::optional<std::vector<uint32_t>> outputs;
    AppendIds(section, "OutputArraySemantics", outputs);
    if (outputs) outputArrays_.insert(outputArrays_.end(), outputs->begin(), outputs->end());
    if (outputArrays_.empty()) ThrowFlowConfigurationError("OutputArraySemantics is empty");
    if (outputArrays_.size() > kMaxOutputs)
      ThrowFlowConfigurationError("OutputArraySemantics is larger than " + std::to_string(kMaxOutputs));
    if (const auto n = FirstInt(section, "InterOpNumThreads")) interOpThreads_ = *n;
    if (const auto n = FirstInt(section, "IntraOpNumThreads")) intraOpThreads_ = *n;
  }

  void BuildUp() override {
    if (modelPath_.empty()) ThrowFlowConfigurationError("No ONNX model file specified");
    backend_.reset();
    backend_ = LoadInferenceModel(modelPath_, interOpThreads_, intraOpThreads_);
    const auto& inputs = backend_->Inputs();
    const auto& outputs = backend_->Outputs();
    const size_t configuredInputs = inputSignals_ ? inputSignals_->size() : 1;
    const size_t configuredOutputs = outputArrays_.size();
    if (inputs.size() < configuredInputs)
      ThrowFlowConfigurationError(
          "Incorrect number of inputs, number of graph inputs: " + std::to_string(inputs.size()) +
          ". Number of configured inputs: " + std::to_string(configuredInputs) + kAppendedHint);
    if (outputs.size() < configuredOutputs)
      ThrowFlowConfigurationError(
          "Incorrect number of outputs, number of graph outputs: " + std::to_string(outputs.size()) +
          ". Number of configured outputs: " + std::to_string(configuredOutputs) + kAppendedHint);
    for (const TensorDescription& input : inputs)
      if (!input.isFloat) ThrowFlowConfigurationError("Only ONNX models with float input tensor are supported");
    for (const TensorDescription& output : outputs)
      if (!output.isFloat) ThrowFlowConfigurationError("Only ONNX models with float output tensor are supported");

    configuredInputs_ = configuredInputs;
    outputValues_.clear();
    outputShapes_.clear();
    for (size_t i = 0; i < configuredOutputs; ++i) {
      outputShapes_.push_back(FrameShape(outputs[i]));
      outputValues_.emplace_back(ElementCount(outputs[i].dims));
    }

    const size_t states = inputs.size() - configuredInputs;
    for (auto& set : stateBuffers_) set.clear();
    current_ = 0;
    if (states != 0) {
      CVLOG(LogLevel::Info) << "Found more graph inputs than configured inputs. Assuming " << states
                            << " input and output states";
      const size_t outputStates = outputs.size() - configuredOutputs;
      if (outputStates != states)
        ThrowFlowConfigurationError("Number of output states != number of input states: " +
                                    std::to_string(outputStates) + " != " + std::to_string(states));
      for (size_t k = 0; k < states; ++k) {
        const TensorDescription& out = outputs[configuredOutputs + k];
        const TensorDescription& in = inputs[configuredInputs + k];
        FrameShape(out);  // a state output of a fixed shape that fits a frame, as configured outputs
        const size_t count = ElementCount(out.dims);
        // State input k reads the buffer state output k wrote: it must hold exactly as many values.
        if (!Fixed(in.dims) || ElementCount(in.dims) != count)
          ThrowFlowConfigurationError("ONNXRuntime: state input " + in.name + " of shape " + Text(in.dims) +
                                      " does not take the values of state output " + out.name + " of shape " +
                                      Text(out.dims));
        for (auto& set : stateBuffers_) set.emplace_back(count, 0.0f);
      }
    }
  }

  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> parents, uint32_t dataSlot) override {
    for (const uint32_t slot : parents) {
      FrameRecord& parent = records[slot];
      if (parent.lastResult != static_cast<uint32_t>(ProcessResult::Continue)) continue;
      parent.RefuseRawBuffer("onnxRuntime", id, slot);
      const ser::SignalFrame* frame = parent.GetSignalFrame();
      if (frame == nullptr) ThrowFlowProcessError("ONNXRuntime: the parent's record holds no frame");
      RunModel(frame);
      WriteFrame(records[dataSlot], frame->sequence_number(), frame->timestamp());
    }
    current_ ^= 1;
    return ProcessResult::Continue;
  }

  void TearDown() override { backend_.reset(); }

 private:
  static constexpr size_t kMaxOutputs = 10;
  static constexpr int64_t kMaxFrameDimension = 65535;  // frame shapes hold 16-bit dimensions

  static std::optional<std::string> FirstString(const ser::ParameterSection* section, const char* key) {
    const ser::VariantArray* value = ser::FindParameterValue(section, key);
    auto text = ser::GetStringAt(value, 0);
    if (!text || text->empty()) return std::nullopt;
    return text;
  }

  static std::optional<int32_t> FirstInt(const ser::ParameterSection* section, const char* key) {
    return ser::GetInt32At(ser::FindParameterValue(section, key), 0);
  }

  // Every name of a String list as its id; the list comes into being with its first id.
  static void AppendIds(const ser::ParameterSection* section, const char* key,
                        std::optional<std::vector<uint32_t>>& ids) {
    const ser::VariantArray* value = ser::FindParameterValue(section, key);
    if (value == nullptr || value->type() != ser::VariantType::String || value->data_string() == nullptr ||
        value->data_string()->size() == 0)
      return;
    if (!ids) ids.emplace();
    for (const auto* text : *value->data_string()) ids->push_back(ser::Fnv1a32(text ? text->str() : std::string()));
  }

  static bool Fixed(const std::vector<int64_t>& dims) {
    return std::all_of(dims.begin(), dims.end(), [](int64_t d) { return d >= 0; });
  }

  static size_t ElementCount(std::span<const int64_t> dims) {
    size_t count = 1;
    for (int64_t d : dims) count *= static_cast<size_t>(std::max<int64_t>(d, 0));
    return count;
  }

  static std::string Text(const std::vector<int64_t>& dims) {
    std::string text = "[";
    for (int64_t d : dims) text += std::to_string(d) + ",";
    return text + "]";
  }

  // An output's shape as the frame holds it; a dynamic dimension leaves no buffer size to
  // preallocate, and one above 16 bits does not fit the frame.
  static std::vector<uint16_t> FrameShape(const TensorDescription& output) {
    std::vector<uint16_t> shape;
    for (int64_t d : output.dims) {
      if (d < 0)
        ThrowFlowConfigurationError("ONNXRuntime: output " + output.name + " has a dynamic dimension " +
                                    Text(output.dims) + "; only fixed output shapes are supported");
      if (d > kMaxFrameDimension)
        ThrowFlowConfigurationError("ONNXRuntime: output " + output.name + " has a dimension above " +
                                    std::to_string(kMaxFrameDimension) + " " + Text(output.dims));
      shape.push_back(static_cast<uint16_t>(d));
    }
    return shape;
  }

  void AdoptInput(const ser::SignalFrame* frame) {
    const auto* signals = frame->signals();
    const ser::Signal* first = signals && signals->size() > 0 ? signals->Get(0) : nullptr;
    const auto* arrays = first ? first->arrays() : nullptr;
    if (arrays == nullptr || arrays->size() == 0)
      ThrowFlowProcessError("ONNXRuntime: the first frame has no signal with an array to take as the model input");
    inputSignals_.emplace(1, first->signal_semantic());
    inputArrays_.emplace(1, arrays->Get(0)->array_semantic());
  }

  // The first table of `tables` whose id is `id`, searched in order: a frame's tables are not
  // assumed sorted by id.
  template <class Table>
  static const Table* FindLinear(const flatbuffers::Vector<flatbuffers::Offset<Table>>* tables, uint32_t id,
                                 uint32_t (Table::*idOf)() const) {
    if (tables == nullptr) return nullptr;
    for (const Table* table : *tables)
      if ((table->*idOf)() == id) return table;
    return nullptr;
  }

  const float* InputValues(const ser::SignalFrame* frame, size_t i, const TensorDescription& declared) const {
    const uint32_t signalId = (*inputSignals_)[i];
    const uint32_t arrayId = (*inputArrays_)[i];
    const ser::Signal* signal = FindLinear(frame->signals(), signalId, &ser::Signal::signal_semantic);
    if (signal == nullptr) ThrowFlowProcessError("ONNXRuntime: Signal: " + std::to_string(signalId) + " not found");
    const ser::SignalArray* array = FindLinear(signal->arrays(), arrayId, &ser::SignalArray::array_semantic);
    const std::string missing = "ONNXRuntime: Array: " + std::to_string(arrayId) + " not found";
    if (array == nullptr || array->array() == nullptr) ThrowFlowProcessError(missing);
    const ser::VariantArray* value = array->array();
    if (value->type() != ser::VariantType::Float) ThrowFlowProcessError("ONNXRuntime: Only float input is supported");
    const auto* shape = value->shape();
    const size_t rank = shape ? shape->size() : 0;
    bool same = rank == declared.dims.size();
    for (size_t d = 0; same && d < rank; ++d) same = declared.dims[d] == static_cast<int64_t>(shape->Get(d));
    if (!same) {
      std::string got;
      for (size_t d = 0; d < rank; ++d) got += std::to_string(shape->Get(d)) + ",";
      ThrowFlowProcessError(
          "ONNXRuntime: Input signalframe shape and ONNX model input tensor shape mismatch. Expected: " +
          Text(declared.dims) + ". Got: " + got + "]");
    }
    const auto* values = value->data_float();
    if (values == nullptr || values->size() == 0) ThrowFlowProcessError(missing);
    // The runtime reads the shape's element count of values from the frame.
    if (values->size() != ElementCount(declared.dims))
      ThrowFlowProcessError("ONNXRuntime: Array: " + std::to_string(arrayId) + " holds " +
                            std::to_string(values->size()) + " values, its shape " +
                            std::to_string(ElementCount(declared.dims)));
    return values->data();
  }

  void RunModel(const ser::SignalFrame* frame) {
    if (!inputSignals_) AdoptInput(frame);
    const auto& inputs = backend_->Inputs();
    const auto& outputs = backend_->Outputs();
    boundInputs_.clear();
    boundOutputs_.clear();
    for (size_t i = 0; i < configuredInputs_; ++i)
      boundInputs_.push_back({i, inputs[i].dims, const_cast<float*>(InputValues(frame, i, inputs[i]))});
    auto& readState = stateBuffers_[current_ ^ 1];
    auto& writeState = stateBuffers_[current_];
    for (size_t k = 0; k < readState.size(); ++k) {
      const size_t in = configuredInputs_ + k;
      boundInputs_.push_back({in, inputs[in].dims, readState[k].data()});
    }
    for (size_t o = 0; o < outputValues_.size(); ++o)
      boundOutputs_.push_back({o, outputs[o].dims, outputValues_[o].data()});
    for (size_t k = 0; k < writeState.size(); ++k) {
      const size_t out = outputValues_.size() + k;
      boundOutputs_.push_back({out, outputs[out].dims, writeState[k].data()});
    }
    backend_->Run(boundInputs_, boundOutputs_);
  }

  void WriteFrame(FrameRecord& own, uint32_t sequenceNumber, uint64_t timestamp) {
    auto& b = ser::ClearFrameRecord(own);
    std::vector<flatbuffers::Offset<ser::SignalArray>> arrays;
    for (size_t o = 0; o < outputValues_.size(); ++o) {
      const auto values = ser::BuildVariantArray<ser::VariantType::Float>(b, outputShapes_[o],
                                                                          std::span<const float>(outputValues_[o]));
      arrays.push_back(ser::CreateSignalArray(b, outputArrays_[o], values));
    }
    std::vector<flatbuffers::Offset<ser::Signal>> signals{ser::CreateSignal(b, outputSignal_, b.CreateVector(arrays))};
    b.FinishSizePrefixed(ser::CreateSignalFrame(b, sequenceNumber, timestamp, 0, 0, b.CreateVector(signals)));
    own.MarkWritten();
  }

  std::string modelPath_;
  std::optional<std::vector<uint32_t>> inputSignals_, inputArrays_;
  uint32_t outputSignal_ = 0;
  std::vector<uint32_t> outputArrays_;
  int32_t interOpThreads_ = 1;
  int32_t intraOpThreads_ = 1;

  std::unique_ptr<InferenceBackend> backend_;
  size_t configuredInputs_ = 1;
  std::vector<std::vector<uint16_t>> outputShapes_;
  std::vector<std::vector<float>> outputValues_;  // the configured outputs, written by every run
  std::array<std::vector<std::vector<float>>, 2> stateBuffers_;
  size_t current_ = 0;  // the state set this tick's run writes; the other one it reads
  std::vector<BoundBuffer> boundInputs_, boundOutputs_;
};

}  // namespace Quillon::Corvane

CORVANE_PLUGIN_NODE("onnxRuntime", Quillon::Corvane::ONNXRuntime)
