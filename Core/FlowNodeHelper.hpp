#pragma once
// Helpers every node family may use: the range geometry that travels in a frame's state changes,
// reading the node's own sections of a parameter set, and the shape text of refusals. What only
// the radar families share lives in Nodes/RadarSupport/.
#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace Quillon::Serialization {
struct ParameterSet;
struct ParameterSection;
}  // namespace Quillon::Serialization

namespace Quillon::Corvane {

// --- range geometry -------------------------------------------------------------------------

struct RangeInfo {
  bool valid = false;  // the frame carried the range section; never stored
  uint32_t NumberOfBins = 0;
  float RangeOffset = 0.0f;
  float BinLength = 0.0f;
  int32_t DecimationFactor = 1;
};

namespace RangeInfoIds {
constexpr uint32_t Section = 0x5287C15Au;
constexpr uint32_t DecimationFactor = 0x3C0107C5u;
constexpr uint32_t NumberOfBins = 0x41424F0Bu;
constexpr uint32_t BinLength = 0x8A68A35Au;
constexpr uint32_t RangeOffset = 0xC861A815u;
}  // namespace RangeInfoIds

// Writes `info` as a nested size-prefixed ParameterSet into `frameBuilder` (aligned for its
// tables) and returns the byte vector to pass as CreateSignalFrame's state_changes.
flatbuffers::Offset<flatbuffers::Vector<uint8_t>> WriteRangeInfo(flatbuffers::FlatBufferBuilder& frameBuilder,
                                                                 const RangeInfo& info);

// Reads the range section of `set` (usually an input's state changes; may be null). Missing or
// mistyped fields keep their defaults; `valid` tells whether the section was there. More than
// 65535 bins, or an offset or bin length that is not finite, is refused with FlowProcessError.
RangeInfo ReadRangeInfo(const Serialization::ParameterSet* set);
// The refusal of ReadRangeInfo, for readers of the range section of their own.
void RefuseUnsoundRangeInfo(uint32_t numberOfBins, float rangeOffset, float binLength);

// Calls `read` for each of a node's sections that the size-prefixed set holds, in the node's
// order, so that a later section overrides an earlier one. A set too short to hold one does nothing.
struct SectionRef;
void ForEachNodeSection(std::span<const uint8_t> parameterSet, std::span<const SectionRef> sections,
                        const std::function<void(const Serialization::ParameterSection*)>& read);

// --- the node's parameter set ------------------------------------------------------------------

// The ParameterSet of a size-prefixed buffer that delivery or publishing already verified; null
// for fewer than 8 bytes.
const Serialization::ParameterSet* ParameterSetOf(std::span<const uint8_t> sizePrefixedSet);

// For SetParameters: true when the call carries the node's sections (a set to read). A call
// without sections is a published set: false, to be ignored, unless the node has no sections of
// its own, which it needs for its configuration: FlowConfigurationError then.
class FlowNode;
bool RequireOwnSections(const FlowNode& node, std::span<const SectionRef> sections, const char* typeName);

// --- frame arrays ---------------------------------------------------------------------------

// "[d0, d1, ...]", the shape of an array as refusal texts name it.
std::string ShapeText(std::span<const uint16_t> shape);

}  // namespace Quillon::Corvane
