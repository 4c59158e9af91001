/*
 * Helpers that the frame utility nodes call from SetParameters and Process. They resolve the
 * parent slot, copy a parent's frame into the node's slot, pick the parameter section, and run a
 * parameter read either strictly or with refusals turned into warnings.
 */
#include "Nodes/FrameUtils/FrameUtilsCommon.hpp"

#include <exception>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"

namespace Quillon::Corvane::FrameUtils {

namespace ser = Serialization;

uint32_t FirstParent(std::span<const uint32_t> inputs, const char* className, uint32_t nodeId) {
  if (inputs.empty()) ThrowFlowConfigurationError(NodeName(className, nodeId) + " needs a parent, got none");
  // Any further parents are ignored here.
  return inputs[0];
}

void ForwardParentFrame(std::span<FrameRecord> records, uint32_t parentSlot, uint32_t ownSlot, const char* className,
                        uint32_t nodeId) {
  records[parentSlot].RefuseRawBuffer(className, nodeId, parentSlot);
  if (parentSlot == ownSlot) return;
  const std::span<const uint8_t> frame = records[parentSlot].GetFrameBytes();
  // Checked only when copying: a node working in place returns earlier and never reaches this
  // check.
  if (frame.empty())
    ThrowFlowProcessError(NodeErrorPrefix(className, nodeId) + "parent slot " + std::to_string(parentSlot) +
                          " holds no frame to forward");
  records[ownSlot].Assign(frame);
}

const ser::ParameterSection* SelectSection(std::span<const uint8_t> parameterSet,
                                           std::span<const SectionRef> sections) {
  // Fewer than 8 bytes cannot hold the size prefix and root offset of a size-prefixed buffer.
  if (parameterSet.size() < 8) return nullptr;
  const auto* set = ser::GetSizePrefixedRoot<ser::ParameterSet>(parameterSet.data());
  if (!sections.empty()) return ser::FindSection(set, sections.front().section);
  if (set->array() == nullptr || set->array()->size() == 0) return nullptr;
  return set->array()->Get(0);
}

std::optional<int64_t> GetInt32OrUInt32At0(const ser::VariantArray* value) {
  if (auto v = ser::GetInt32At(value, 0)) return *v;
  // The UInt32 fallback widens to int64, so 4000000000 stays positive instead of wrapping to a
  // negative value.
  if (value == nullptr || value->type() != ser::VariantType::UInt32) return std::nullopt;
  const auto* data = value->data_uint32();
  if (data == nullptr || data->size() == 0) return std::nullopt;
  return data->Get(0);
}

bool ReadGuarded(bool published, const std::string& prefix, const std::function<void()>& read) {
  if (!published) {
    read();
    return true;
  }
  try {
    read();
    return true;
  } catch (const std::exception& e) {
    CVLOG(LogLevel::Warning) << prefix << "published parameters ignored: " << e.what();
    return false;
  }
}

}  // namespace Quillon::Corvane::FrameUtils
