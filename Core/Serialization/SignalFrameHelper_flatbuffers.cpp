#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "Common/ThrowWithLocation.hpp"
#include "Core/BuilderRoom.hpp"

namespace Quillon::Serialization {

namespace {

using ShapeStore = boost::container::static_vector<uint16_t, MaxShapeDims>;

// Largest number of bytes a flatbuffer can hold.
constexpr uint64_t MaxBufferBytes = FLATBUFFERS_MAX_BUFFER_SIZE;

std::string DescribeShape(ShapeRange shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

// Refuses a data vector that cannot fit beside what the builder already holds; past this point
// the builder would overflow its 32-bit offsets.
void CheckFitsBuilder(const flatbuffers::FlatBufferBuilder& builder, uint64_t count, size_t elementSize) {
  const uint64_t room = MaxBufferBytes - std::min<uint64_t>(builder.GetSize(), MaxBufferBytes);
  if (count > room / elementSize) {
    ThrowWithLocation(std::length_error("array of " + std::to_string(count) + " elements of " +
                                        std::to_string(elementSize) + " bytes exceeds what a frame can hold"));
  }
}

template <VariantType T>
flatbuffers::Offset<VariantArray> FinishArray(flatbuffers::FlatBufferBuilder& builder, ShapeOffset shape,
                                              flatbuffers::Offset<flatbuffers::Vector<VariantElement<T>>> data) {
  VariantArrayBuilder array(builder);
  array.add_type(T);  // Bool is the default and is not stored
  if (!shape.IsNull()) array.add_shape(shape);
  VariantTraits<T>::Add(array, data);
  return array.Finish();
}

// Reserves `count` elements in the builder and copies them from `values` in one go.
template <class E>
flatbuffers::Offset<flatbuffers::Vector<E>> CopyIntoBuilder(flatbuffers::FlatBufferBuilder& builder, const E* values,
                                                            uint64_t count) {
  CheckFitsBuilder(builder, count, sizeof(E));
  E* target = nullptr;
  auto offset = builder.CreateUninitializedVector<E>(static_cast<size_t>(count), &target);
  if (count > 0) std::memcpy(target, values, static_cast<size_t>(count) * sizeof(E));
  return offset;
}

template <VariantType T>
flatbuffers::Offset<VariantArray> MakeScalar(flatbuffers::FlatBufferBuilder& builder, VariantElement<T> value) {
  const uint16_t one = 1;
  auto shape = builder.CreateVector(&one, 1);
  auto data = builder.CreateVector(&value, 1);
  return FinishArray<T>(builder, shape, data);
}

}  // namespace

namespace detail {

void ThrowBadDatatype(VariantType given, VariantType expected, uint32_t signalSemantic, uint32_t arraySemantic) {
  char ids[64] = "";
  if (arraySemantic != 0 && signalSemantic != 0)
    std::snprintf(ids, sizeof ids, " (array 0x%08X of signal 0x%08X)", arraySemantic, signalSemantic);
  else if (arraySemantic != 0)
    std::snprintf(ids, sizeof ids, " (array 0x%08X)", arraySemantic);
  ThrowWithLocation(std::runtime_error(std::string("Semantic has bad datatype.") + ids + " " +
                                       EnumNameVariantType(given) + " values given, " + EnumNameVariantType(expected) +
                                       " expected"));
}

}  // namespace detail

const ParameterSet* GetStateChanges(Corvane::FrameRecord& record) {
  const std::string* fault = nullptr;
  const ParameterSet* set = record.CheckedStateChanges(fault);
  if (IsOrderFault(*fault))
    Corvane::ThrowFlowProcessError("frame state changes hold a parameter set out of id order: " + *fault);
  return set;
}

std::span<const uint8_t> GetStateChangeBytes(Corvane::FrameRecord& record) {
  const SignalFrame* frame = record.GetSignalFrame();
  const auto* changes = frame ? frame->state_changes() : nullptr;
  if (changes == nullptr) return {};
  return {changes->data(), changes->size()};
}

flatbuffers::FlatBufferBuilder& ClearFrameRecord(Corvane::FrameRecord& record) {
  record.Clear();
  return record.builder;
}

namespace {

// Size and root offset in front of a body finished without a prefix, which then starts 8-aligned.
constexpr size_t kRelaidHead = 2 * sizeof(uint32_t);

// The nested set of a verified frame's state changes reads where it lies (or there is none).
bool StateChangesInPlace(const SignalFrame& frame) {
  const auto* changes = frame.state_changes();
  return changes == nullptr || changes->size() == 0 ||
         VerifySizePrefixedParameterSet(std::span<const uint8_t>(changes->data(), changes->size()));
}

}  // namespace

bool AssignUnprefixedFrame(Corvane::FrameRecord& record, std::span<const uint8_t> body,
                           std::vector<uint64_t>& scratch) {
  // The verifier reads the tables in place: first behind the size, 8-aligned as the record holds it.
  const size_t framed = body.size() + sizeof(uint32_t);
  scratch.resize((body.size() + kRelaidHead + sizeof(uint64_t) - 1) / sizeof(uint64_t));
  auto* bytes = reinterpret_cast<uint8_t*>(scratch.data());
  flatbuffers::WriteScalar<uint32_t>(bytes, static_cast<uint32_t>(body.size()));
  if (!body.empty()) std::memcpy(bytes + sizeof(uint32_t), body.data(), body.size());
  const std::span<const uint8_t> prefixed(bytes, framed);
  const bool fitsPrefixed = body.size() < FLATBUFFERS_MAX_BUFFER_SIZE && VerifySizePrefixedSignalFrame(prefixed);
  if (fitsPrefixed && StateChangesInPlace(*GetSizePrefixedRoot<SignalFrame>(bytes))) {
    record.Assign(prefixed);
    return true;
  }
  // Then as its writer finished it without a prefix: aligned from its own first byte. Stored
  // behind a size and a root offset of its own (its root's plus 4), so the body starts 8-aligned
  // and unchanged: every offset inside it is relative, so nothing else moves, and the frame costs
  // 8 bytes more than its body whatever its references.
  const std::span<const uint8_t> unprefixed(bytes + kRelaidHead, body.size());
  if (!body.empty()) std::memcpy(bytes + kRelaidHead, body.data(), body.size());
  if (body.size() < MaxBufferBytes - kRelaidHead - sizeof(uint64_t) && VerifySignalFrame(unprefixed)) {
    flatbuffers::WriteScalar<uint32_t>(bytes, static_cast<uint32_t>(body.size() + sizeof(uint32_t)));
    flatbuffers::WriteScalar<uint32_t>(bytes + sizeof(uint32_t),
                                       flatbuffers::ReadScalar<uint32_t>(unprefixed.data()) + sizeof(uint32_t));
    record.Assign(std::span<const uint8_t>(bytes, body.size() + kRelaidHead));
    return true;
  }
  if (!fitsPrefixed) return false;
  // Laid out for the prefix, with state changes that do not read as a set either way: stored as
  // they came, as any frame whose nested set is broken (its readers refuse the set).
  flatbuffers::WriteScalar<uint32_t>(bytes, static_cast<uint32_t>(body.size()));
  if (!body.empty()) std::memcpy(bytes + sizeof(uint32_t), body.data(), body.size());
  record.Assign(prefixed);
  return true;
}

void StampTimestamp(Corvane::FrameRecord& record, uint64_t timestamp) { record.StampTimestamp(timestamp); }

std::pair<uint64_t, ShapeOffset> BuildShape(flatbuffers::FlatBufferBuilder& builder, ShapeRange shape) {
  ShapeStore dims(shape.begin(), shape.end());  // a ninth entry throws std::bad_alloc

  // 64-bit with a bound at every step (the bound keeps each product below 2^47): eight 16-bit
  // entries could exceed even 64 bits. A zero dimension makes any shape empty.
  uint64_t count = std::find(dims.begin(), dims.end(), uint16_t{0}) != dims.end() ? 0 : 1;
  for (uint16_t d : dims) {
    count *= d;
    if (count > MaxBufferBytes) {
      ThrowWithLocation(
          std::length_error("shape " + DescribeShape(shape) + " holds more elements than a frame can hold"));
    }
  }

  ShapeOffset offset;
  if (!dims.empty()) offset = builder.CreateVector(dims.data(), dims.size());
  return {count, offset};
}

template <VariantType T>
flatbuffers::Offset<SignalArray> CreateVariantArrayFromData(flatbuffers::FlatBufferBuilder& builder,
                                                            const ArraySpec<VariantElement<T>>& arraySpec) {
  auto [count, shape] = BuildShape(builder, arraySpec.shape);
  // Exactly the shape's count is reserved and copied: a short span would be read past its end.
  if (arraySpec.data.size() < count) ThrowWithLocation(std::runtime_error("shape > size"));
  auto data = CopyIntoBuilder(builder, arraySpec.data.data(), count);
  auto array = FinishArray<T>(builder, shape, data);
  return CreateSignalArray(builder, arraySpec.array_semantic, array);
}

template <VariantType T>
flatbuffers::Offset<VariantArray> BuildVariantArray(flatbuffers::FlatBufferBuilder& builder, ShapeRange shape,
                                                    std::span<const VariantElement<T>> data) {
  auto [count, shapeOffset] = BuildShape(builder, shape);
  if (data.size() < count) ThrowWithLocation(std::runtime_error("shape > size"));
  auto values = CopyIntoBuilder(builder, data.data(), data.size());  // values beyond the shape are kept
  return FinishArray<T>(builder, shapeOffset, values);
}

flatbuffers::Offset<VariantArray> BuildBinaryVariantArray(flatbuffers::FlatBufferBuilder& builder, ShapeRange shape,
                                                          std::span<const uint8_t> bytes) {
  auto [count, shapeOffset] = BuildShape(builder, shape);
  if (bytes.size() < count) ThrowWithLocation(std::runtime_error("shape > size"));
  auto values = CopyIntoBuilder(builder, bytes.data(), count);
  return FinishArray<VariantType::Binary>(builder, shapeOffset, values);
}

flatbuffers::Offset<VariantArray> CreateBoolVariantArray(flatbuffers::FlatBufferBuilder& builder,
                                                         std::optional<ShapeRange> shape,
                                                         const std::vector<bool>& bits) {
  ShapeOffset shapeOffset;
  if (shape) {
    ShapeStore dims(shape->begin(), shape->end());
    shapeOffset = builder.CreateVector(dims.data(), dims.size());
  }
  CheckFitsBuilder(builder, bits.size(), 1);
  uint8_t* bytes = nullptr;
  auto data = builder.CreateUninitializedVector<uint8_t>(bits.size(), &bytes);
  for (size_t i = 0; i < bits.size(); ++i) bytes[i] = bits[i] ? 1 : 0;
  return FinishArray<VariantType::Bool>(builder, shapeOffset, data);
}

flatbuffers::Offset<VariantArray> MakeScalarUInt32(flatbuffers::FlatBufferBuilder& builder, uint32_t value) {
  return MakeScalar<VariantType::UInt32>(builder, value);
}

flatbuffers::Offset<VariantArray> MakeScalarFloat(flatbuffers::FlatBufferBuilder& builder, float value) {
  return MakeScalar<VariantType::Float>(builder, value);
}

flatbuffers::Offset<VariantArray> MakeScalarInt32(flatbuffers::FlatBufferBuilder& builder, int32_t value) {
  return MakeScalar<VariantType::Int32>(builder, value);
}

flatbuffers::Offset<SignalFrame> CreateSignalFrameWithSignal(
    flatbuffers::FlatBufferBuilder& builder, uint32_t sequenceNumber, uint64_t timestamp,
    flatbuffers::Offset<flatbuffers::Vector<uint8_t>> stateChanges, uint32_t signalSemantic,
    const ArraySpec<float>& arraySpec) {
  auto array = CreateVariantArrayFromData<VariantType::Float>(builder, arraySpec);
  auto arrays = builder.CreateVector(&array, 1);
  auto signal = CreateSignal(builder, signalSemantic, arrays, 0);
  auto signals = builder.CreateVector(&signal, 1);
  return CreateSignalFrame(builder, sequenceNumber, timestamp, 0, stateChanges, signals);
}

#define CORVANE_INSTANTIATE_FROM_DATA(Tag)                                                \
  template flatbuffers::Offset<SignalArray> CreateVariantArrayFromData<VariantType::Tag>( \
      flatbuffers::FlatBufferBuilder&, const ArraySpec<VariantElement<VariantType::Tag>>&);
CORVANE_INSTANTIATE_FROM_DATA(Float)
CORVANE_INSTANTIATE_FROM_DATA(UInt32)
CORVANE_INSTANTIATE_FROM_DATA(Int32)
CORVANE_INSTANTIATE_FROM_DATA(Double)
CORVANE_INSTANTIATE_FROM_DATA(Int16)
CORVANE_INSTANTIATE_FROM_DATA(Binary)
CORVANE_INSTANTIATE_FROM_DATA(Bool)
#undef CORVANE_INSTANTIATE_FROM_DATA

#define CORVANE_INSTANTIATE_BUILD(Tag)                                            \
  template flatbuffers::Offset<VariantArray> BuildVariantArray<VariantType::Tag>( \
      flatbuffers::FlatBufferBuilder&, ShapeRange, std::span<const VariantElement<VariantType::Tag>>);
CORVANE_INSTANTIATE_BUILD(Int32)
CORVANE_INSTANTIATE_BUILD(UInt32)
CORVANE_INSTANTIATE_BUILD(Float)
CORVANE_INSTANTIATE_BUILD(UInt16)
CORVANE_INSTANTIATE_BUILD(Int16)
CORVANE_INSTANTIATE_BUILD(Binary)
#undef CORVANE_INSTANTIATE_BUILD

}  // namespace Quillon::Serialization
