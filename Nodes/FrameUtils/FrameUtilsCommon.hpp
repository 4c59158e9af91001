#pragma once
// What the frame utility nodes share: finding their parent, forwarding its frame unchanged,
// choosing the section to read and turning a refused value into an error or, for a published set,
// into a Warning.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "Core/Corvane.hpp"

namespace Quillon::Serialization {
struct ParameterSection;
struct VariantArray;
}  // namespace Quillon::Serialization

namespace Quillon::Corvane {

namespace FrameUtils {

// The data slot of the first parent. A node without parents throws FlowConfigurationError
// "<className> node <id> needs a parent, got none".
uint32_t FirstParent(std::span<const uint32_t> inputs, const char* className, uint32_t nodeId);

// Copies the parent's finished frame byte for byte into the node's own record and counts the write.
// A node working in place (own slot == parent slot) already holds it. A parent record that holds
// no frame throws FlowProcessError naming node and slot.
void ForwardParentFrame(std::span<FrameRecord> records, uint32_t parentSlot, uint32_t ownSlot, const char* className,
                        uint32_t nodeId);

// The section a node with one section reads: the one named by its first section reference, or,
// for a published set (no references), the set's first section. Null when there is none.
const Serialization::ParameterSection* SelectSection(std::span<const uint8_t> parameterSet,
                                                     std::span<const SectionRef> sections);

// Element 0 of an Int32 value (sign-extended), else of a UInt32 value.
std::optional<int64_t> GetInt32OrUInt32At0(const Serialization::VariantArray* value);

// Runs `read`. For configuration (section references given) a refusal propagates and stops the
// set-up; for a published set it is logged at Warning as "<prefix>published parameters ignored:
// <text>" and false is returned, so that a bad set cannot end the run of the publishing node.
bool ReadGuarded(bool published, const std::string& prefix, const std::function<void()>& read);

}  // namespace FrameUtils

}  // namespace Quillon::Corvane
