#pragma once
// What the classifier-side Trevi nodes (scaler, classifier, state override) share: their own
// parameter section, semantic ids given as text, the sorted lookup of an array in a frame, and the
// one-value sets they publish.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Core/Corvane.hpp"

namespace Quillon::Serialization {
struct ParameterSection;
struct SignalFrame;
struct Signal;
struct VariantArray;
}  // namespace Quillon::Serialization

namespace Quillon::Corvane::ClassifierGlue {

// The section named by the node's first section reference, or null. A set without section
// references (every published set, the "TrackSort" of Presence3 each frame among them) is not the
// node's configuration and gives null, as do bytes that are no ParameterSet.
const Serialization::ParameterSection* OwnSection(std::span<const uint8_t> parameterSet,
                                                  std::span<const SectionRef> sections);

// The id a String parameter names with its first string: the Fnv1a32 of the text, or, for a text
// "0x" followed by one to eight hexadecimal digits, that number. The second form reaches ids that
// are no hash of a known text, such as those of the state machine's state array (0x1D612FB2) and
// of the classifier's output (0x5C1EEE69, 0xEF39AA23). None when absent, of another type or
// without strings.
std::optional<uint32_t> SemanticId(const Serialization::ParameterSection* section, const char* key);
uint32_t SemanticId(std::string_view text);

// The signal of a frame by binary search over its sorted signals; null for a null frame.
const Serialization::Signal* FindSignal(const Serialization::SignalFrame* frame, uint32_t signal);
// The array of a signal by binary search over its sorted arrays; null when absent.
const Serialization::VariantArray* FindArray(const Serialization::Signal* signal, uint32_t array);

// "Float", "Int32", ...; the raw number when the tag is unknown.
std::string TypeName(const Serialization::VariantArray& value);

// Publishes {semantic: {section: {key: Int32 [value]}}}, built in a fresh builder and finished
// size-prefixed. Nothing without services (a node outside a flow).
void PublishInt32(FlowNode& sender, uint32_t semantic, uint32_t section, uint32_t key, int32_t value);

}  // namespace Quillon::Corvane::ClassifierGlue
