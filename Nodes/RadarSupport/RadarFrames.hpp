#pragma once
// Reading and checking the arrays of radar frames, and writing frames of sorted arrays, range-bin
// frames (from a kept layout) and Bool arrays: what several radar node families do with their frames
// the same way.
#include <flatbuffers/flatbuffers.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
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

// --- arrays against the range information ------------------------------------------------------
// Every node that reads an array by range bin against the range information (its NumberOfBins)
// checks the array with one of these before it reads: a frame whose bins disagree with the range
// information is refused, naming the node, the array, what it holds and what was expected, never
// read as if they agreed (extra bins dropped, missing ones read past the array). Per frame, so
// the test is inline and the text is made only for a refusal.

// Refuses an array whose shape is not `expected` or that holds another number of values than that
// shape: "<node>: <array> [2, 30] with 60 values refused, expected [2, 20] (NumberOfBins of the
// range information)".
[[noreturn]] void RefuseShapeAgainstRange(std::string_view arrayName, std::span<const uint16_t> shape, size_t values,
                                          std::span<const uint16_t> expected, const char* nodeName, uint32_t nodeId);
inline bool ShapeAgrees(std::span<const uint16_t> shape, size_t values, std::span<const uint16_t> expected) {
  size_t count = expected.empty() ? 0 : 1;
  for (uint16_t d : expected) count *= d;
  return std::equal(shape.begin(), shape.end(), expected.begin(), expected.end()) && values == count;
}
inline void CheckShapeAgainstRange(std::string_view arrayName, std::span<const uint16_t> shape, size_t values,
                                   std::span<const uint16_t> expected, const char* nodeName, uint32_t nodeId) {
  if (!ShapeAgrees(shape, values, expected)) [[unlikely]]
    RefuseShapeAgainstRange(arrayName, shape, values, expected, nodeName, nodeId);
}

// Refuses a range-bin index outside 0 .. NumberOfBins - 1 or, when the frame states one, a count
// of range bins other than NumberOfBins: "<node>: range bin 27 of ARRAY_SEMANTIC_RANGEBIN_INT32
// refused, the range information has 20 bins".
[[noreturn]] void RefuseRangeBinAgainstRange(std::string_view arrayName, int64_t bin, int64_t count,
                                             uint32_t numberOfBins, const char* nodeName, uint32_t nodeId);
inline void CheckRangeBinAgainstRange(std::string_view arrayName, int64_t bin, uint32_t numberOfBins,
                                      const char* nodeName, uint32_t nodeId, int64_t count = -1) {
  if (bin < 0 || bin >= int64_t{numberOfBins} || (count >= 0 && count != int64_t{numberOfBins})) [[unlikely]]
    RefuseRangeBinAgainstRange(arrayName, bin, count, numberOfBins, nodeName, nodeId);
}

// A single-channel array [2, NumberOfBins] with all its values present (CheckShapeAgainstRange).
void CheckTarnShape(std::span<const uint16_t> shape, size_t values, uint32_t numberOfBins, const char* nodeName,
                    uint32_t nodeId);
inline void CheckTarnShape(const BbiqArray& array, uint32_t numberOfBins, const char* nodeName, uint32_t nodeId) {
  CheckTarnShape(array.shape, array.data.size(), numberOfBins, nodeName, nodeId);
}

// A multi-channel array [channels, 2, bins] with all its values present; with the range
// information, bins = NumberOfBins (CheckShapeAgainstRange).
void CheckWrenShape(const BbiqArray& array, const char* nodeName, uint32_t nodeId);
void CheckWrenShape(const BbiqArray& array, uint32_t numberOfBins, const char* nodeName, uint32_t nodeId);

// --- the fixed texts of baseband refusals ------------------------------------------------------
// Texts users and tests look for ("bad float data", "way too much float data"), each followed by
// what was given and what was expected.

// "bad float data: <array> <shape> with <n> values refused, expected <expected>".
[[noreturn]] void RefuseBadFloatData(std::string_view arrayName, std::span<const uint16_t> shape, size_t values,
                                     std::string_view expected);
// "way too much float data: <bins> range bins refused, at most <limit>".
[[noreturn]] void RefuseTooMuchFloatData(size_t bins, size_t limit);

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
