#pragma once
// Reading and checking the arrays of radar frames, and writing frames of sorted arrays, range-bin
// frames (from a kept layout) and Bool arrays: what several radar node families do with their frames
// the same way.
#include <flatbuffers/flatbuffers.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "Core/FlowNodeHelper.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"

namespace Quillon::Serialization {
struct SignalArray;
struct SignalFrame;
}  // namespace Quillon::Serialization

namespace Quillon::Corvane {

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

// The layout of a frame BuildRangeBinFrame made without state changes, kept after one build. The
// range-bin frames of a sweep are the same bytes but for the sequence number, the time stamp and
// the values of both arrays, so later frames copy the kept bytes around the Float values, have
// those pushed in by the caller and get the rest written in place: byte for byte the frame the
// builder would make, without building it.
class RangeBinFrameLayout {
 public:
  // Whether a frame with these fields can be written from the layout: one is kept, and the
  // sequence number and the time stamp are stored (not zero) or left out as they were then.
  bool Fits(uint32_t sequenceNumber, uint64_t timestamp) const {
    return kept_ && (sequenceAt_ != 0) == (sequenceNumber != 0) && (timestampAt_ != 0) == (timestamp != 0);
  }
  // Keeps the layout of the frame just built into `record` (one signal, an Int32 and a Float array).
  void Keep(FrameRecord& record, uint32_t signalSemantic, uint32_t int32Semantic, uint32_t floatSemantic);
  void Forget() { kept_ = false; }
  size_t FloatCount() const { return floatBytes_ / sizeof(float); }

  // Writes the frame into `record`. `pushFloats(builder)` pushes exactly FloatCount() values with
  // PushBytes, back to front (the builder fills from the end); `ints` holds the Int32 values.
  template <class PushFloats>
  void Write(FrameRecord& record, uint32_t sequenceNumber, uint64_t timestamp, std::span<const int32_t> ints,
             PushFloats&& pushFloats) {
    flatbuffers::FlatBufferBuilder& b = Serialization::ClearFrameRecord(record);
    const size_t floatsEnd = floatsAt_ + floatBytes_;
    b.PushBytes(bytes_.data() + floatsEnd, bytes_.size() - floatsEnd);
    pushFloats(b);
    b.PushFlatBuffer(bytes_.data(), floatsAt_);
    uint8_t* frame = b.GetBufferPointer();
    if (sequenceAt_ != 0) flatbuffers::WriteScalar(frame + sequenceAt_, sequenceNumber);
    if (timestampAt_ != 0) flatbuffers::WriteScalar(frame + timestampAt_, timestamp);
    std::memcpy(frame + intsAt_, ints.data(), std::min(ints.size(), intCount_) * sizeof(int32_t));
    record.MarkBuilt();  // the builder's layout, kept
  }

 private:
  bool kept_ = false;
  std::vector<uint8_t> bytes_;  // the builder's whole content
  size_t sequenceAt_ = 0;       // offsets into it; 0: the field is not stored
  size_t timestampAt_ = 0;
  size_t intsAt_ = 0;
  size_t intCount_ = 0;
  size_t floatsAt_ = 0;
  size_t floatBytes_ = 0;
};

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
