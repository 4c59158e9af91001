// "exampleScale": a node plug-in's processing node. Reads one Float array of its parent's frame and
// writes a frame of its own with the parent's sequence number and timestamp and one signal "scaled"
// holding the Float array "samples" = Gain * x + Offset, in the parent array's shape.
//
//   key          type    unit  default       range
//   Gain         Float   -     1             finite
//   Offset       Float   -     0             finite
//   InputSignal  String  -     "generated"   any name (the signal id is its Fnv1a32)
//   InputArray   String  -     "rf_float32"  any name (the array id is its Fnv1a32)
//
// Errors: a parent record holding raw bytes or no frame, a frame without that array, or the array
// of another type: FlowProcessError naming the node.
//
// What a plug-in reads of a parent's record goes through the kit's own build of the record's
// reading step (Core/FrameRecord.cpp): a record whose native form is newer is converted first, by
// the host's converter, which the host injected at load.
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "plugins/PluginKit/PluginKit.hpp"

namespace ExamplePlugin {

using namespace Quillon::Corvane;
namespace ser = ::Quillon::Serialization;

class ExampleScale : public FlowNode {
 public:
  explicit ExampleScale(uint32_t nodeId) : FlowNode(nodeId) {}

  void SetParameters(const FlowContext&, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override {
    if (parameterSet.size() < 8 || sections.empty()) return;  // published sets carry nothing for it
    const auto* set = ser::GetSizePrefixedRoot<ser::ParameterSet>(parameterSet.data());
    // Staged: a refused value leaves every setting as it was.
    Settings staged = settings_;
    for (const SectionRef& ref : sections) {
      const ser::ParameterSection* section = ser::FindSection(set, ref.section);
      ReadFloat(section, "Gain", staged.gain);
      ReadFloat(section, "Offset", staged.offset);
      ReadName(section, "InputSignal", staged.inputSignal);
      ReadName(section, "InputArray", staged.inputArray);
    }
    settings_ = staged;
  }

  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override {
    FrameRecord& parent = records[inputs[0]];
    parent.RefuseRawBuffer("exampleScale", id, inputs[0]);
    const ser::SignalFrame* frame = parent.GetSignalFrame();
    if (frame == nullptr) ThrowFlowProcessError(Prefix() + "the parent's record holds no frame");
    // Spans into the parent's buffer, valid during this call; "Semantic has bad datatype." for an
    // array of another type.
    ser::SignalView<float> in;
    try {
      in = ser::GetSignalHelper<ser::VariantType::Float>(frame, settings_.inputSignal, settings_.inputArray);
    } catch (const std::runtime_error& e) {
      ThrowFlowProcessError(Prefix() + e.what());
    }
    if (in.data.empty()) ThrowFlowProcessError(Prefix() + "the parent's frame has no samples in the input array");

    scaled_.resize(in.data.size());
    for (size_t i = 0; i < in.data.size(); ++i) scaled_[i] = settings_.gain * in.data[i] + settings_.offset;
    const uint32_t sequenceNumber = frame->sequence_number();
    const uint64_t timestamp = frame->timestamp();

    // The only record a node writes: cleared, built, finished size-prefixed, marked written.
    FrameRecord& own = records[dataSlot];
    auto& b = ser::ClearFrameRecord(own);
    const auto samples = ser::BuildVariantArray<ser::VariantType::Float>(b, in.shape, scaled_);
    std::vector<flatbuffers::Offset<ser::SignalArray>> arrays{ser::CreateSignalArray(b, kSamples, samples)};
    std::vector<flatbuffers::Offset<ser::Signal>> signals{ser::CreateSignal(b, kScaled, b.CreateVector(arrays))};
    b.FinishSizePrefixed(ser::CreateSignalFrame(b, sequenceNumber, timestamp, 0, 0, b.CreateVector(signals)));
    own.MarkWritten();
    return ProcessResult::Continue;
  }

 private:
  static constexpr uint32_t kScaled = ser::Fnv1a32("scaled");
  static constexpr uint32_t kSamples = ser::Fnv1a32("samples");

  struct Settings {
    float gain = 1.0f;
    float offset = 0.0f;
    uint32_t inputSignal = ser::Fnv1a32("generated");
    uint32_t inputArray = ser::Fnv1a32("rf_float32");
  };

  std::string Prefix() const { return "exampleScale node " + std::to_string(id) + ": "; }

  void ReadFloat(const ser::ParameterSection* section, const char* key, float& target) const {
    const ser::VariantArray* value = ser::FindParameterValue(section, key);
    if (value == nullptr) return;
    const std::optional<float> got = ser::GetFloatAt(value, 0);
    if (!got || !std::isfinite(*got)) ThrowFlowConfigurationError(Prefix() + key + " refused, expected a finite Float");
    target = *got;
  }

  void ReadName(const ser::ParameterSection* section, const char* key, uint32_t& target) const {
    const ser::VariantArray* value = ser::FindParameterValue(section, key);
    if (value == nullptr) return;
    const std::optional<std::string> got = ser::GetStringAt(value, 0);
    if (!got) ThrowFlowConfigurationError(Prefix() + key + " refused, expected a String");
    target = ser::Fnv1a32(*got);
  }

  Settings settings_;
  std::vector<float> scaled_;
};

}  // namespace ExamplePlugin

// Registration and key table: the last lines of the node's source file.
CORVANE_PLUGIN_NODE("exampleScale", ExamplePlugin::ExampleScale)
CORVANE_PLUGIN_KEY_TABLES("type exampleScale\nframes parents\nany: Gain Offset InputSignal InputArray\n")
