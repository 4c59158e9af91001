#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"

#include <algorithm>
#include <array>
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

void ThrowBadDatatype() { ThrowWithLocation(std::runtime_error("Semantic has bad datatype.")); }

}  // namespace detail

const ParameterSet* GetStateChanges(Corvane::FrameRecord& record) {
  const ParameterSet* set = nullptr;
  const std::string fault = CheckStateChanges(record.GetSignalFrame(), record.alignedStateChanges, set);
  if (IsOrderFault(fault))
    Corvane::ThrowFlowProcessError("frame state changes hold a parameter set out of id order: " + fault);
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

namespace {

// The root table StampTimestamp puts in front of a frame without a timestamp field, laid out by
// hand: size, root offset, the vtable of the five fields of SignalFrame, then the table with the
// timestamp 8-aligned, the fields the old root held and the offsets into the old frame, which
// follows unchanged (8-aligned, so its fields keep their alignment). The tag is stored whatever it
// holds: a root with a tag is a frame by its bytes alone where frames and parameter sets share an
// endpoint, however the old frame's bytes behind it read (ClassifySharedMessage).
constexpr size_t kStampVtable = 8;
constexpr size_t kStampTable = 28;
constexpr size_t kStampHead = 56;
// Field ids of SignalFrame and their places in the new table.
constexpr uint16_t kStampFieldAt[5] = {12, 4, 16, 20, 24};  // sequence_number, timestamp, tag, state_changes, signals
constexpr bool kStampFieldIsOffset[5] = {false, false, false, true, true};
constexpr uint16_t kStampTagId = 2;

}  // namespace

void StampTimestamp(Corvane::FrameRecord& record, uint64_t timestamp) {
  auto* frame = const_cast<SignalFrame*>(record.GetSignalFrame());
  if (frame == nullptr) return;
  const auto& root = *reinterpret_cast<const flatbuffers::Table*>(frame);
  const std::span<const uint8_t> old = record.GetFrameBytes();
  // In place only where the stored timestamp's bytes are its own: a writer may let another field,
  // an offset or a vector share them, which the stamp would change too. Otherwise a root of its own
  // takes the stamp.
  if (const auto field = root.GetOptionalFieldOffset(SignalFrame::VT_TIMESTAMP); field && TimestampStandsAlone(old)) {
    flatbuffers::WriteScalar<uint64_t>(reinterpret_cast<uint8_t*>(frame) + field, timestamp);
    return;
  }
  if (old.size() > FLATBUFFERS_MAX_BUFFER_SIZE - kStampHead - 8) return;  // no frame is that large
  std::array<uint8_t, kStampHead> head{};
  flatbuffers::WriteScalar<uint32_t>(head.data(), static_cast<uint32_t>(kStampHead + old.size() - 4));
  flatbuffers::WriteScalar<uint32_t>(head.data() + 4, static_cast<uint32_t>(kStampTable - 4));
  uint8_t* vtable = head.data() + kStampVtable;
  flatbuffers::WriteScalar<uint16_t>(vtable, 4 + 2 * 5);
  flatbuffers::WriteScalar<uint16_t>(vtable + 2, static_cast<uint16_t>(kStampHead - kStampTable));
  uint8_t* table = head.data() + kStampTable;
  flatbuffers::WriteScalar<int32_t>(table, static_cast<int32_t>(kStampTable - kStampVtable));
  const auto* oldTable = reinterpret_cast<const uint8_t*>(&root);
  for (uint16_t id = 0; id < 5; ++id) {
    const uint16_t at = kStampFieldAt[id];
    if (id == 1) {
      flatbuffers::WriteScalar<uint64_t>(table + at, timestamp);
    } else if (const auto field = root.GetOptionalFieldOffset(static_cast<flatbuffers::voffset_t>(4 + 2 * id))) {
      const uint32_t value = flatbuffers::ReadScalar<uint32_t>(oldTable + field);
      if (kStampFieldIsOffset[id]) {
        // Where it pointed in the old frame, seen from the field's new place.
        const size_t target = kStampHead + static_cast<size_t>(oldTable + field - old.data()) + value;
        flatbuffers::WriteScalar<uint32_t>(table + at, static_cast<uint32_t>(target - kStampTable - at));
      } else {
        flatbuffers::WriteScalar<uint32_t>(table + at, value);
      }
    } else if (id != kStampTagId) {
      continue;  // absent stays absent; an absent tag is stored as its default, 0
    }
    flatbuffers::WriteScalar<uint16_t>(vtable + 4 + 2 * id, at);
  }
  auto& builder = record.builder;
  if (Corvane::BuilderRoom(builder) >= head.size()) {
    builder.PushBytes(head.data(), head.size());  // the frame is the builder's front
    return;
  }
  Corvane::RecordBuilder grown;  // built aside, so that a failed allocation leaves the frame as it was
  grown.PreAlign(kStampHead + old.size(), 8);
  grown.PushBytes(old.data(), old.size());
  grown.PushFlatBuffer(head.data(), head.size());
  builder.Swap(grown);
}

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
