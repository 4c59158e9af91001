#include "examples/node/ExampleGain.hpp"

#include <cmath>
#include <string>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"

namespace Quillon::Corvane::Example {

namespace ser = ::Quillon::Serialization;

namespace {

constexpr float kLimit = 1e6f;

std::string Prefix(uint32_t nodeId) { return "exampleGain node " + std::to_string(nodeId) + ": "; }

}  // namespace

void ExampleGain::ReadSection(Settings& staged, const ser::ParameterSection* section) const {
  auto readFloat = [&](const char* key, float& target) {
    const ser::VariantArray* value = ser::FindParameterValue(section, key);
    if (value == nullptr) return;
    if (value->type() != ser::VariantType::Float)
      ThrowFlowConfigurationError(Prefix(id) + key + " refused, expected a Float value");
    const auto got = ser::GetFloatAt(value, 0);
    if (!got) return;  // an empty value leaves the setting as it was
    if (!std::isfinite(*got) || std::fabs(*got) > kLimit)
      ThrowFlowConfigurationError(Prefix(id) + key + " = " + std::to_string(*got) +
                                  " refused, expected a finite value within +-1e6");
    target = *got;
  };
  readFloat("Gain", staged.gain);
  readFloat("Offset", staged.offset);
}

void ExampleGain::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                std::span<const SectionRef> sections) {
  if (parameterSet.size() < 8) return;
  const auto* set = ser::GetSizePrefixedRoot<ser::ParameterSet>(parameterSet.data());
  const bool published = sections.empty();
  // A published set comes without section references: read the node's own sections from it.
  const std::span<const SectionRef> wanted = published ? this->sections : sections;

  // Staged, so that a refused set leaves the node as it was.
  Settings staged = settings_;
  try {
    for (const SectionRef& ref : wanted) {
      if (const auto* section = ser::FindSection(set, ref.section)) ReadSection(staged, section);
    }
  } catch (const FlowConfigurationError& e) {
    if (!published) throw;
    CVLOG(LogLevel::Warning) << e.what() << " (published set ignored)";
    return;
  }
  settings_ = staged;
}

ProcessResult ExampleGain::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                   uint32_t dataSlot) {
  if (inputs.size() != 1) ThrowFlowProcessError(Prefix(id) + "needs exactly one parent");
  FrameRecord& parent = records[inputs[0]];
  if (parent.lastResult != static_cast<uint32_t>(ProcessResult::Continue)) return ProcessResult::Break;
  parent.RefuseRawBuffer("exampleGain", id, inputs[0]);
  const ser::SignalFrame* frame = parent.GetSignalFrame();
  if (frame == nullptr)
    ThrowFlowProcessError(Prefix(id) + "parent slot " + std::to_string(inputs[0]) + " holds no frame");

  // Unpacked before the own record is cleared: in place, parent and own record are one.
  ser::SignalFrameT scaled;
  frame->UnPackTo(&scaled);
  for (auto& signal : scaled.signals) {
    for (auto& array : signal->arrays) {
      if (!array->array || array->array->type != ser::VariantType::Float) continue;
      for (float& x : array->array->data_float) x = settings_.gain * x + settings_.offset;
    }
  }

  // The only record a node writes is its own data slot.
  FrameRecord& own = records[dataSlot];
  own.Clear();
  own.builder.FinishSizePrefixed(ser::SignalFrame::Pack(own.builder, &scaled));
  own.MarkWritten();
  return ProcessResult::Continue;
}

}  // namespace Quillon::Corvane::Example

// Registration: the last lines of the node's source file.
CORVANE_REGISTER_NODE("exampleGain", InPlace::Refused, Quillon::Corvane::Example::ExampleGain)
