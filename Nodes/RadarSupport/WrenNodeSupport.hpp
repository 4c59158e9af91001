#pragma once
// What the nodes of the multi-channel chain share beyond the frame helper: reading their keys
// (with the refusals of values their fixed stores cannot hold) and writing their output frames.
#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Core/Corvane.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Nodes/RadarSupport/RadarFrames.hpp"

namespace Quillon::Serialization {
struct ParameterSection;
struct ParameterSet;
}  // namespace Quillon::Serialization

namespace Quillon::Corvane::WrenNodes {

// A Float (Int32) array key: its values when present and non-empty, nothing otherwise (another
// type logs the mismatch Warning). More than `capacity` values: FlowConfigurationError naming the
// node and the key.
std::optional<std::vector<float>> ReadFloatArray(const Serialization::ParameterSection* section, uint32_t keyId,
                                                 const char* key, size_t capacity, const char* typeName,
                                                 uint32_t nodeId);
std::optional<std::vector<int32_t>> ReadInt32Array(const Serialization::ParameterSection* section, const char* key,
                                                   size_t capacity, const char* typeName, uint32_t nodeId);

// One array of an output frame. Float arrays are filled by `fill` straight in the builder.
struct OutputArray {
  enum class Kind { UInt32, Int32, Float };
  uint32_t semantic = 0;
  Kind kind = Kind::Float;
  std::vector<uint16_t> shape;
  std::span<const uint32_t> uints;
  std::span<const int32_t> ints;
  size_t floatCount = 0;
  std::function<void(float*)> fill;
};

// Writes one finished frame with one signal into `record`; the arrays are stored ascending by id.
// `range`, when valid, goes into the state changes; otherwise `stateChanges` (a size-prefixed
// ParameterSet), unchanged, when not empty. It must not point into `record`.
void WriteFrame(FrameRecord& record, uint32_t sequenceNumber, uint64_t timestamp, uint32_t signalSemantic,
                std::vector<OutputArray> arrays, const RangeInfo& range = {},
                std::span<const uint8_t> stateChanges = {});

// A copy of the input frame's state-change bytes, for a node that forwards them unchanged (empty
// when the input has none). A copy: the output may be written into the input's own record.
std::vector<uint8_t> CopyFrameParameterBytes(FrameRecord& input);

// The Float array `arraySemantic` of the record's SIGNAL_SEMANTIC_RADAR_WREN with at least
// `dims` dimensions and all the values its shape states. Absent: FlowProcessError `missingText`
// exactly; too few dimensions or values: FlowProcessError naming the node.
struct FloatArrayView {
  std::span<const uint16_t> shape;
  std::span<float> data;  // the record's own buffer: in-place nodes write through it
};
FloatArrayView ReadWrenFloatArray(FrameRecord& record, uint32_t arraySemantic, size_t dims, const char* missingText,
                                  const char* typeName, uint32_t nodeId);

// The values of a UInt32 mask array of the record's SIGNAL_SEMANTIC_RADAR_WREN; none:
// FlowProcessError "No TxMask found in signalframe input" / "No RxMask found in signalframe input".
std::span<const uint32_t> ReadMask(FrameRecord& record, bool tx);

// 1 when bit 1 of (mask & 3) is set, 0 when only bit 0 is; neither: FlowProcessError `noneText`.
uint32_t TxIndex(uint32_t txMask, const char* noneText);

// `data` itself, or a copy in `kept` when the node writes its frame into the record it reads
// (processInplace): clearing the record for the new frame would overwrite what is still to be read.
std::span<const float> KeepWhenInPlace(std::span<const float> data, bool inPlace, std::vector<float>& kept);

// Refuses a shape dimension that a frame cannot store (16-bit extents).
uint16_t Extent(uint64_t value, const char* what, const char* typeName, uint32_t nodeId);

}  // namespace Quillon::Corvane::WrenNodes
