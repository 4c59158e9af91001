#pragma once
// One logical frame in layouts whose values two paths reach, as a writer may lay them out (the
// check accepts them): a signal whose written array and its twin (the same values) are two
// SignalArray tables leading to one VariantArray table; a nested set (state changes) whose
// parameters TARGET and TWIN share one data vector; a nested set whose every Parameter table reads
// its vtable from the values of the UInt32 parameter VTABLE (which hold those bytes). Laid out
// apart, a write into the written array or into TARGET changes nothing else; in the other layouts
// it would change the twin, TWIN or every Parameter table.
#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "Core/Serialization/Schema.hpp"

namespace Quillon::Corvane::TestKit {

constexpr uint32_t kSharedSignal = 5, kWrittenArray = 1, kTwinArray = 2;
constexpr uint32_t kSharedSection = 0x100, kVtableKey = 1, kTargetKey = 2, kTwinKey = 3;

enum class SharedLayout { Apart, TwoPathsToOneTable, TwoParametersOnOneVector, ParameterVtablesInValues };
inline constexpr SharedLayout kSharedLayouts[] = {SharedLayout::Apart, SharedLayout::TwoPathsToOneTable,
                                                  SharedLayout::TwoParametersOnOneVector,
                                                  SharedLayout::ParameterVtablesInValues};

namespace detail {

inline size_t At(std::span<const uint8_t> buffer, const void* part) {
  return static_cast<size_t>(static_cast<const uint8_t*>(part) - buffer.data());
}
inline size_t FieldAt(std::span<const uint8_t> buffer, const void* table, flatbuffers::voffset_t field) {
  return At(buffer, table) + reinterpret_cast<const flatbuffers::Table*>(table)->GetOptionalFieldOffset(field);
}

// The set, size-prefixed: section kSharedSection with VTABLE (UInt32 [2] `vtable`), TARGET and
// TWIN (UInt32 [2] {7, 7} each), their values written before the tables, VTABLE's first.
inline std::vector<uint8_t> BuildSet(const uint32_t (&vtable)[2]) {
  namespace ser = Serialization;
  flatbuffers::FlatBufferBuilder b;
  const uint16_t shape[] = {2};
  const uint32_t sevens[] = {7, 7};
  const auto array = [&](const uint32_t* values) {
    return ser::CreateVariantArray(b, ser::VariantType::UInt32, b.CreateVector(shape, 1), 0, b.CreateVector(values, 2));
  };
  const auto vtableValues = array(vtable);
  const auto target = array(sevens);
  const auto twin = array(sevens);
  const std::vector<flatbuffers::Offset<ser::Parameter>> parameters{ser::CreateParameter(b, kVtableKey, vtableValues),
                                                                    ser::CreateParameter(b, kTargetKey, target),
                                                                    ser::CreateParameter(b, kTwinKey, twin)};
  const auto section = ser::CreateParameterSection(b, kSharedSection, b.CreateVector(parameters));
  b.FinishSizePrefixed(ser::CreateParameterSet(b, b.CreateVector(&section, 1)));
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

inline const Serialization::Parameter* SetParameter(std::span<const uint8_t> set, size_t index) {
  return flatbuffers::GetSizePrefixedRoot<Serialization::ParameterSet>(set.data())
      ->array()
      ->Get(0)
      ->parameters()
      ->Get(static_cast<flatbuffers::uoffset_t>(index));
}

}  // namespace detail

// The nested set in `layout` (the frame layouts give it apart).
inline std::vector<uint8_t> SharedValueSet(SharedLayout layout) {
  namespace ser = Serialization;
  // VTABLE holds the bytes of the Parameter tables' vtable, as the builder lays it out.
  const uint32_t none[] = {0, 0};
  const std::vector<uint8_t> first = detail::BuildSet(none);
  const auto* table = reinterpret_cast<const uint8_t*>(detail::SetParameter(first, 0));
  uint32_t vtable[2] = {};
  std::memcpy(vtable, table - flatbuffers::ReadScalar<int32_t>(table), sizeof vtable);
  std::vector<uint8_t> set = detail::BuildSet(vtable);
  const std::span<const uint8_t> built(set);
  const ser::VariantArray* vtableArray = detail::SetParameter(built, 0)->values();
  const ser::VariantArray* target = detail::SetParameter(built, 1)->values();
  const ser::VariantArray* twin = detail::SetParameter(built, 2)->values();
  if (layout == SharedLayout::TwoParametersOnOneVector) {
    const size_t field = detail::FieldAt(built, twin, ser::VariantArray::VT_DATA_UINT32);
    const size_t vector = detail::At(built, target->data_uint32());
    flatbuffers::WriteScalar<uint32_t>(set.data() + field, static_cast<uint32_t>(vector - field));
  } else if (layout == SharedLayout::ParameterVtablesInValues) {
    const size_t values = detail::At(built, vtableArray->data_uint32()->data());
    for (size_t i = 0; i < 3; ++i) {
      const size_t at = detail::At(built, detail::SetParameter(built, i));
      flatbuffers::WriteScalar<int32_t>(set.data() + at, static_cast<int32_t>(at) - static_cast<int32_t>(values));
    }
  }
  return set;
}

// The frame, size-prefixed: sequence number 9, timestamp 1234, the nested set, and one signal whose
// written array (Float [4]) is followed by its twin (the same values), their tables written after
// every values vector.
inline std::vector<uint8_t> SharedValueFrame(SharedLayout layout) {
  namespace ser = Serialization;
  const std::vector<uint8_t> set =
      SharedValueSet(layout == SharedLayout::TwoPathsToOneTable ? SharedLayout::Apart : layout);
  flatbuffers::FlatBufferBuilder b;
  const auto changes = ser::CreateStateChanges(b, set);
  const float values[] = {0.5f, -1.5f, 2.5f, 3.0f};
  const uint16_t shape[] = {4};
  const auto array = [&] {
    return ser::CreateVariantArray(b, ser::VariantType::Float, b.CreateVector(shape, 1), 0, 0, 0,
                                   b.CreateVector(values, 4));
  };
  const auto twin = array();
  const auto written = array();
  const std::vector<flatbuffers::Offset<ser::SignalArray>> arrays{ser::CreateSignalArray(b, kWrittenArray, written),
                                                                  ser::CreateSignalArray(b, kTwinArray, twin)};
  const auto signal = ser::CreateSignal(b, kSharedSignal, b.CreateVector(arrays));
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, 9, 1234, 0, changes, b.CreateVector(&signal, 1)));
  std::vector<uint8_t> frame(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
  if (layout == SharedLayout::TwoPathsToOneTable) {
    const std::span<const uint8_t> built(frame);
    const auto* signalArrays =
        flatbuffers::GetSizePrefixedRoot<ser::SignalFrame>(built.data())->signals()->Get(0)->arrays();
    const size_t field = detail::FieldAt(built, signalArrays->Get(1), ser::SignalArray::VT_ARRAY);
    const size_t table = detail::At(built, signalArrays->Get(0)->array());
    flatbuffers::WriteScalar<uint32_t>(frame.data() + field, static_cast<uint32_t>(table - field));
  }
  return frame;
}

// The object form of a frame packed again, its nested set's object form in place of the set's
// bytes: equal for the same logical frame in any layout.
inline std::vector<uint8_t> LogicalFrame(std::span<const uint8_t> frame) {
  namespace ser = Serialization;
  const auto* root = flatbuffers::GetSizePrefixedRoot<ser::SignalFrame>(frame.data());
  const std::unique_ptr<ser::SignalFrameT> unpacked(root->UnPack());
  if (const auto* changes = root->state_changes(); changes != nullptr && changes->size() >= 8) {
    const std::unique_ptr<ser::ParameterSetT> set(
        flatbuffers::GetSizePrefixedRoot<ser::ParameterSet>(changes->data())->UnPack());
    flatbuffers::FlatBufferBuilder nested;
    nested.FinishSizePrefixed(ser::ParameterSet::Pack(nested, set.get()));
    unpacked->state_changes.assign(nested.GetBufferPointer(), nested.GetBufferPointer() + nested.GetSize());
  }
  flatbuffers::FlatBufferBuilder b;
  b.Finish(ser::SignalFrame::Pack(b, unpacked.get()));
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

}  // namespace Quillon::Corvane::TestKit
