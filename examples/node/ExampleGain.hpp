#pragma once
// "exampleGain": scales the Float arrays of its one parent's frame, y = Gain * x + Offset; arrays
// of every other type and the frame's other fields pass unchanged.
//
// Parameters (element 0 of each; absent: unchanged). Read from the node's sections in order, a
// later one winning; a published set is read from the same sections.
//
//   key     type   unit  default  range
//   Gain    Float  -     1.0      finite, |Gain| <= 1e6
//   Offset  Float  -     0.0      finite, |Offset| <= 1e6
//
// A value out of range or of another type is refused with a FlowConfigurationError naming the
// node, the key and the value; the node keeps its previous settings. A refused published set only
// logs a Warning: it arrives inside another node's Process and must not end the run.
//
// Exactly one parent (else FlowProcessError). A parent that did not return Continue gives Break
// and leaves the own record as it was; a parent record without a frame is a FlowProcessError.
#include <cstdint>
#include <span>

#include "Core/Corvane.hpp"

namespace Quillon::Serialization {
struct ParameterSection;
}

namespace Quillon::Corvane::Example {

class ExampleGain : public FlowNode {
 public:
  struct Settings {
    float gain = 1.0f;
    float offset = 0.0f;
  };

  explicit ExampleGain(uint32_t nodeId) : FlowNode(nodeId) {}

  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;

  const Settings& settings() const { return settings_; }

 private:
  void ReadSection(Settings& staged, const Serialization::ParameterSection* section) const;

  Settings settings_;
};

}  // namespace Quillon::Corvane::Example
