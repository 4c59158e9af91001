#pragma once
// Reading and checking the arrays of radar frames, and writing frames of sorted arrays and Bool
// arrays: what several radar node families do with their frames the same way.
#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <span>
#include <utility>

#include "Core/FlowNodeHelper.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"

namespace Quillon::Serialization {
struct SignalArray;
struct SignalFrame;
}  // namespace Quillon::Serialization

namespace Quillon::Corvane {

class FrameRecord;

// The range information of the record's state changes (invalid when none).
RangeInfo ReadRecordRangeInfo(FrameRecord& record);

// The Float BBIQ array of the record's frame under `signalSemantic`, writable: the in-place nodes
// change the values inside the parent's record (its buffer is the record's own). Absent:
// FlowProcessError `missingText`.
struct BbiqArray {
  std::span<const uint16_t> shape;
  std::span<float> data;
};
BbiqArray ReadBbiq(FrameRecord& record, uint32_t signalSemantic, const char* missingText);

// Refuses a single-channel array that is not [2, NumberOfBins] with all its values present.
void CheckTarnShape(const BbiqArray& array, uint32_t numberOfBins, const char* nodeName, uint32_t nodeId);

// Refuses a multi-channel array that is not [channels, 2, bins] with all its values present.
void CheckWrenShape(const BbiqArray& array, const char* nodeName, uint32_t nodeId);

// The I row and the Q row of a single-channel baseband array [2, bins] (further rows are not
// read). Refuses, naming the node, an array of fewer than two dimensions or rows, or with fewer
// values than its shape states.
struct IqRows {
  std::span<const float> i;
  std::span<const float> q;
  size_t Bins() const { return i.size(); }
};
IqRows CheckIqRows(std::span<const uint16_t> shape, std::span<const float> data, const char* nodeName, uint32_t nodeId);

// The vector of a signal's arrays, sorted by array semantic in place. Insertion sort: a signal has a
// handful of arrays, and the builder's own sorted-vector call allocates on every frame.
using SemanticArray = std::pair<uint32_t, flatbuffers::Offset<Serialization::SignalArray>>;
flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<Serialization::SignalArray>>> CreateSortedArrayVector(
    flatbuffers::FlatBufferBuilder& builder, std::span<SemanticArray> arrays);

// One frame (tag 0) with one signal holding an Int32 and a Float array, sorted by array semantic.
flatbuffers::Offset<Serialization::SignalFrame> BuildRangeBinFrame(
    flatbuffers::FlatBufferBuilder& builder, uint32_t sequenceNumber, uint64_t timestamp,
    flatbuffers::Offset<flatbuffers::Vector<uint8_t>> stateChanges, uint32_t signalSemantic,
    const Serialization::ArraySpec<int32_t>& int32Array, const Serialization::ArraySpec<float>& floatArray);

// A Bool array: one byte (0 or 1) per element.
struct BoolArrayDescriptor {
  uint32_t arraySemantic = 0;
  std::span<const uint16_t> shape;
  std::span<const uint8_t> data;
};

// One SignalArray of type Bool written into `builder`; the type field is left at its default
// (Bool) unless the builder forces defaults.
flatbuffers::Offset<Serialization::SignalArray> BuildBoolVariantArray(flatbuffers::FlatBufferBuilder& builder,
                                                                      const BoolArrayDescriptor& descriptor);

}  // namespace Quillon::Corvane
