#pragma once
// Reading arrays of a parent's frame in place and writing typed arrays and frames.
//
// Readers hand out spans into the parent's frame buffer; they stay valid while the parent's record
// is not rewritten, i.e. during the reading node's Process call. Writers copy each datum once,
// straight into space reserved in the builder.
#include <boost/container/static_vector.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "Core/FrameRecord.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"

namespace Quillon::Serialization {

// Dimension sizes, outermost first. Writers store at most 8 of them.
using ShapeRange = std::span<const uint16_t>;
constexpr size_t MaxShapeDims = 8;

// One array to write. The caller owns shape and data; the builders copy them.
template <class T>
struct ArraySpec {
  uint32_t array_semantic = 0;
  ShapeRange shape;
  std::span<const T> data;
};

// Typed view of one array of a frame; both spans point into the frame buffer.
template <class T>
struct SignalView {
  std::span<const uint16_t> shape;
  std::span<const T> data;
};

// --- frame records ---------------------------------------------------------------------------

// The ParameterSet nested in the record's state changes; null when absent, empty or malformed.
// Bytes off an 8-byte boundary are read from a copy the record keeps (CheckStateChanges); a set
// out of id order throws FlowProcessError naming the first section or key out of order, since
// read by binary search it would lose settings without a word.
const ParameterSet* GetStateChanges(Corvane::FrameRecord& record);
// The raw state-change bytes (nested size prefix included), for carrying them into another
// frame; empty when absent.
std::span<const uint8_t> GetStateChangeBytes(Corvane::FrameRecord& record);
// Clears the record and hands back its builder for the new frame.
flatbuffers::FlatBufferBuilder& ClearFrameRecord(Corvane::FrameRecord& record);
// Stores one frame that came without a size prefix (a target's data message) as the record's
// size-prefixed frame, so that its 8-byte fields sit aligned where nodes read them. Bytes laid out
// for the 4-byte prefix (their writer finished them size-prefixed and cut the prefix off) are
// stored as they are; a frame finished without a prefix, aligned from its own first byte, is
// stored unchanged behind a size and a root offset of its own, 8 bytes more than it came (linear
// in its size whatever parts its references share). `scratch` is reused between calls. False,
// and the record untouched, when the bytes verify as neither; a failed allocation leaves the
// record untouched too.
bool AssignUnprefixedFrame(Corvane::FrameRecord& record, std::span<const uint8_t> body, std::vector<uint64_t>& scratch);

// Stores `timestamp` in the record's frame whether or not the frame holds the field:
// FrameRecord::StampTimestamp.
void StampTimestamp(Corvane::FrameRecord& record, uint64_t timestamp);

// --- lookup ----------------------------------------------------------------------------------

// The array `arraySemantic` of the first signal `signalSemantic` that holds one (signals and
// arrays in stored order, first match). A matching entry whose array table is absent ends the
// search with null. Null frame, nothing found: null.
inline const VariantArray* FindSignalArray(const SignalFrame* frame, uint32_t signalSemantic, uint32_t arraySemantic) {
  const auto* signals = frame ? frame->signals() : nullptr;
  if (signals == nullptr) return nullptr;
  for (const Signal* signal : *signals) {
    if (signal->signal_semantic() != signalSemantic) continue;
    const auto* arrays = signal->arrays();
    if (arrays == nullptr) continue;
    for (const SignalArray* array : *arrays) {
      if (array->array_semantic() == arraySemantic) return array->array();
    }
  }
  return nullptr;
}

// FindSignalArray for two array semantics (which differ) of one signal semantic, in one walk: each
// result is what FindSignalArray gives for it.
inline std::pair<const VariantArray*, const VariantArray*> FindSignalArrays(const SignalFrame* frame,
                                                                            uint32_t signalSemantic, uint32_t first,
                                                                            uint32_t second) {
  std::pair<const VariantArray*, const VariantArray*> found{nullptr, nullptr};
  bool firstDone = false;
  bool secondDone = false;
  const auto* signals = frame ? frame->signals() : nullptr;
  if (signals == nullptr) return found;
  for (const Signal* signal : *signals) {
    if (signal->signal_semantic() != signalSemantic) continue;
    const auto* arrays = signal->arrays();
    if (arrays == nullptr) continue;
    for (const SignalArray* array : *arrays) {
      const uint32_t semantic = array->array_semantic();
      if (!firstDone && semantic == first) {
        found.first = array->array();
        firstDone = true;
      } else if (!secondDone && semantic == second) {
        found.second = array->array();
        secondDone = true;
      }
    }
    if (firstDone && secondDone) break;
  }
  return found;
}

namespace detail {
// "Semantic has bad datatype.", then the array (and its signal, when known) and both types.
[[noreturn]] void ThrowBadDatatype(VariantType given, VariantType expected, uint32_t signalSemantic,
                                   uint32_t arraySemantic);
}  // namespace detail

// Shape and data of `array` as type T. Null: both spans empty. Another type: std::runtime_error
// "Semantic has bad datatype." followed by the semantics (when given; 0 leaves one out) and both
// types. An array without a data vector reads as empty.
template <VariantType T>
inline SignalView<VariantElement<T>> ViewArray(const VariantArray* array, uint32_t signalSemantic = 0,
                                               uint32_t arraySemantic = 0) {
  if (array == nullptr) return {};
  if (array->type() != T) [[unlikely]]
    detail::ThrowBadDatatype(array->type(), T, signalSemantic, arraySemantic);
  SignalView<VariantElement<T>> view;
  view.shape = GetParameterShape(array);
  if (const auto* data = VariantTraits<T>::Data(*array)) view.data = {data->data(), data->size()};
  return view;
}

// Shape and data of one array of type T (FindSignalArray, then ViewArray).
template <VariantType T>
inline SignalView<VariantElement<T>> GetSignalHelper(const SignalFrame* frame, uint32_t signalSemantic,
                                                     uint32_t arraySemantic) {
  return ViewArray<T>(FindSignalArray(frame, signalSemantic, arraySemantic), signalSemantic, arraySemantic);
}

// --- builders (none finishes the buffer) ------------------------------------------------------

using ShapeOffset = flatbuffers::Offset<flatbuffers::Vector<uint16_t>>;

// Writes the shape vector (none for an empty range) and returns (element count, its offset).
// More than 8 dimensions: std::bad_alloc from the fixed-capacity store. A count no flatbuffer can
// hold: std::length_error.
std::pair<uint64_t, ShapeOffset> BuildShape(flatbuffers::FlatBufferBuilder& builder, ShapeRange shape);

// A VariantArray of T from exactly the shape's element count of values, wrapped in a SignalArray.
// Fewer values than the shape holds: std::runtime_error "shape > size"; extra values are ignored.
// For Float, UInt32, Int32, Double, Int16, Binary, Bool.
template <VariantType T>
flatbuffers::Offset<SignalArray> CreateVariantArrayFromData(flatbuffers::FlatBufferBuilder& builder,
                                                            const ArraySpec<VariantElement<T>>& arraySpec);

// A VariantArray of T holding all of `data`; fewer values than the shape holds: std::runtime_error
// "shape > size". For Int32, UInt32, Float, UInt16, Int16, Binary.
template <VariantType T>
flatbuffers::Offset<VariantArray> BuildVariantArray(flatbuffers::FlatBufferBuilder& builder, ShapeRange shape,
                                                    std::span<const VariantElement<T>> data);

// A Binary array of the shape's element count of bytes (the product of the shape); fewer bytes:
// std::runtime_error "shape > size"; extra bytes are left out.
flatbuffers::Offset<VariantArray> BuildBinaryVariantArray(flatbuffers::FlatBufferBuilder& builder, ShapeRange shape,
                                                          std::span<const uint8_t> bytes);

// A vector of `count` UInt32 values, element i = generator(i) for i = 0 .. count-1 in order, written
// straight into the builder (`generator` must not use the builder).
template <class Generator>
flatbuffers::Offset<flatbuffers::Vector<uint32_t>> CreateUInt32VectorFromFiller(flatbuffers::FlatBufferBuilder& builder,
                                                                                size_t count, Generator generator) {
  uint32_t* values = nullptr;
  auto offset = builder.CreateUninitializedVector<uint32_t>(count, &values);
  for (size_t i = 0; i < count; ++i) values[i] = generator(i);
  return offset;
}

// A Bool array of one byte per bit. With a shape range its entries are written (an empty range
// writes an empty shape vector); without one, no shape.
flatbuffers::Offset<VariantArray> CreateBoolVariantArray(flatbuffers::FlatBufferBuilder& builder,
                                                         std::optional<ShapeRange> shape,
                                                         const std::vector<bool>& bits);

// One-element arrays of shape [1].
flatbuffers::Offset<VariantArray> MakeScalarUInt32(flatbuffers::FlatBufferBuilder& builder, uint32_t value);
flatbuffers::Offset<VariantArray> MakeScalarFloat(flatbuffers::FlatBufferBuilder& builder, float value);
flatbuffers::Offset<VariantArray> MakeScalarInt32(flatbuffers::FlatBufferBuilder& builder, int32_t value);

// A frame (tag 0) with one signal holding one Float array; ready to be finished.
flatbuffers::Offset<SignalFrame> CreateSignalFrameWithSignal(
    flatbuffers::FlatBufferBuilder& builder, uint32_t sequenceNumber, uint64_t timestamp,
    flatbuffers::Offset<flatbuffers::Vector<uint8_t>> stateChanges, uint32_t signalSemantic,
    const ArraySpec<float>& arraySpec);

}  // namespace Quillon::Serialization
