// Frames whose arrays' values a write in place must not find shared where they are, or must find
// apart once laid out apart: parts that two vectors of arrays reach, parts that many offsets reach
// (past the first walk's steps), a nested set whose Double values lie off their boundary in the set
// itself. The apart layout's unit tests and the relayout harness's seeds build them here.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Core/Serialization/Schema.hpp"

namespace Quillon::Corvane::Fuzz {

namespace relayout {
inline std::vector<uint8_t> Bytes(const flatbuffers::FlatBufferBuilder& b) {
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}
}  // namespace relayout

// Signal semantics and the first array semantic of OverlappingArrayVectorsFrame.
constexpr uint32_t kOuterSignal = 1, kInnerSignal = 2, kFirstArray = 11;

// A size-prefixed frame of two signals laid out by hand: signal kInnerSignal's vector of arrays
// starts 4 bytes into signal kOuterSignal's, so that the outer vector's first slot (which leads 4 m
// bytes on) is the inner one's length, 4 m, and the inner vector's slots are the outer one's slots
// 1 to 4 m. The outer first slot leads to an empty SignalArray whose offset to its vtable is slot
// m's (the table slot m leads to lies where that offset finds an empty vtable, in front of the
// signals); slots 1 to 4 m lead
// to arrays kFirstArray, kFirstArray + 1, ..., each a Float array of two values, or (not
// `allValued`) all but the last without values. Each of those arrays is reached through two
// vectors: two paths. The frame's vector of signals holds the outer signal `repeats` times, then
// the inner one: a look at the values walks past size / 4 steps before it meets the inner vector
// from about 40 repeats on.
inline std::vector<uint8_t> OverlappingArrayVectorsFrame(uint32_t m, bool allValued = true, uint32_t repeats = 1) {
  const uint32_t inner = 4 * m, outer = inner + 1;
  constexpr size_t kEmptyVtable = 40;
  // The empty vtable that slot m's offset finds, behind the vector of signals; the tables behind it.
  const size_t found = 76 + 4 * size_t{repeats}, outerSignal = found + 8 * size_t{m};
  const size_t innerSignal = outerSignal + 12, outerVector = innerSignal + 12;
  const size_t slots = outerVector + 4, end = slots + 4 * size_t{outer};
  // Slot m's offset, read as the empty table's offset to its vtable, leads to `found`.
  const size_t fixed = 2 * (slots + 4 * size_t{m}) - found;
  if (m == 0 || repeats == 0 || fixed < end) return {};
  std::vector<uint8_t> bytes(fixed + 12 * 3 * size_t{inner} + 64, 0);
  const auto put32 = [&](size_t at, uint32_t value) { flatbuffers::WriteScalar<uint32_t>(bytes.data() + at, value); };
  const auto put16 = [&](size_t at, uint16_t value) { flatbuffers::WriteScalar<uint16_t>(bytes.data() + at, value); };
  const auto offset = [&](size_t at, size_t to) { put32(at, static_cast<uint32_t>(to - at)); };
  const auto table = [&](size_t at, size_t vtable) { put32(at, static_cast<uint32_t>(at - vtable)); };
  // vtables: the root's (signals at 4), Signal's and SignalArray's (a scalar at 4, an offset at 8),
  // an empty one, VariantArray's (type at 4, data_float at 8).
  put16(8, 14), put16(10, 8), put16(20, 4);
  put16(24, 8), put16(26, 12), put16(28, 4), put16(30, 8);
  put16(32, 8), put16(34, 12), put16(36, 4), put16(38, 8);
  put16(kEmptyVtable, 4), put16(kEmptyVtable + 2, 4);
  put16(44, 16), put16(46, 12), put16(48, 4), put16(58, 8);
  table(60, 8), offset(64, 68);  // the root, its signals at 68
  put32(68, repeats + 1);
  for (size_t r = 0; r < repeats; ++r) offset(72 + 4 * r, outerSignal);
  offset(72 + 4 * size_t{repeats}, innerSignal);
  put16(found, 4), put16(found + 2, 4);
  table(outerSignal, 24), put32(outerSignal + 4, kOuterSignal), offset(outerSignal + 8, outerVector);
  table(innerSignal, 24), put32(innerSignal + 4, kInnerSignal), offset(innerSignal + 8, outerVector + 4);
  put32(outerVector, outer);
  put32(slots, inner);  // the outer first slot: 4 m bytes on, the inner vector's length
  // The parts behind the vector, in order, around the table slot m leads to.
  size_t next = end;
  const auto place = [&](size_t bytesNeeded) {
    if (next < fixed + 12 && next + bytesNeeded > fixed) next = fixed + 12;
    const size_t at = next;
    next += bytesNeeded;
    return at;
  };
  for (uint32_t i = 1; i <= inner; ++i) {
    const size_t slot = slots + 4 * size_t{i};
    if (i == m) next = std::max(next, fixed + 12);  // its parts behind it: offsets lead forward
    const size_t array = i == m ? fixed : place(12);
    offset(slot, array);
    if (!allValued && i != inner) {
      table(array, kEmptyVtable);  // a SignalArray without fields
      continue;
    }
    table(array, 32), put32(array + 4, kFirstArray + i - 1);
    const size_t variant = place(12), values = place(12);
    offset(array + 8, variant);
    table(variant, 44), put16(variant + 4, static_cast<uint16_t>(Serialization::VariantType::Float));
    offset(variant + 8, values);
    put32(values, 2);
    flatbuffers::WriteScalar<float>(bytes.data() + values + 4, 10.0f * static_cast<float>(i));
    flatbuffers::WriteScalar<float>(bytes.data() + values + 8, 10.0f * static_cast<float>(i) + 1.0f);
  }
  bytes.resize((std::max(next, fixed + 12) + 7) / 8 * 8);
  put32(0, static_cast<uint32_t>(bytes.size() - 4));
  put32(4, 60 - 4);
  return bytes;
}

// `signals` signals that all lead to one vector of `arrays` Int32 arrays of one value each.
inline std::vector<uint8_t> SignalsSharingOneVectorFrame(uint32_t signals, uint32_t arrays) {
  namespace ser = Quillon::Serialization;
  flatbuffers::FlatBufferBuilder b;
  std::vector<flatbuffers::Offset<ser::SignalArray>> tables;
  for (uint32_t i = 0; i < arrays; ++i) {
    const int32_t value[] = {static_cast<int32_t>(i)};
    tables.push_back(ser::CreateSignalArray(
        b, i + 1, ser::CreateVariantArray(b, ser::VariantType::Int32, 0, 0, 0, b.CreateVector(value, 1))));
  }
  const auto vector = b.CreateVector(tables);
  std::vector<flatbuffers::Offset<ser::Signal>> all;
  for (uint32_t s = 0; s < signals; ++s) all.push_back(ser::CreateSignal(b, s + 1, vector));
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, 1, 2, 0, 0, b.CreateVector(all)));
  return relayout::Bytes(b);
}

// Two signals that lead to one vector of `tables` SignalArray tables holding a semantic alone.
inline std::vector<uint8_t> SignalsSharingTablesFrame(uint32_t tables) {
  namespace ser = Quillon::Serialization;
  flatbuffers::FlatBufferBuilder b;
  std::vector<flatbuffers::Offset<ser::SignalArray>> all;
  for (uint32_t i = 0; i < tables; ++i) all.push_back(ser::CreateSignalArray(b, i + 1));
  const auto vector = b.CreateVector(all);
  const auto signals = b.CreateVector(
      std::vector<flatbuffers::Offset<ser::Signal>>{ser::CreateSignal(b, 1, vector), ser::CreateSignal(b, 2, vector)});
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, 1, 2, 0, 0, signals));
  return relayout::Bytes(b);
}

// A frame whose state changes are a set of `slots` sections, all one section of one UInt32
// parameter of one value.
inline std::vector<uint8_t> NestedRepeatedSectionsFrame(uint32_t slots) {
  namespace ser = Quillon::Serialization;
  flatbuffers::FlatBufferBuilder set;
  const uint32_t value[] = {7};
  const auto parameter = ser::CreateParameter(
      set, 3, ser::CreateVariantArray(set, ser::VariantType::UInt32, 0, 0, set.CreateVector(value, 1)));
  const auto section = ser::CreateParameterSection(set, 2, set.CreateVector(&parameter, 1));
  set.FinishSizePrefixed(ser::CreateParameterSet(
      set, set.CreateVector(std::vector<flatbuffers::Offset<ser::ParameterSection>>(slots, section))));
  flatbuffers::FlatBufferBuilder b;
  const auto changes = ser::CreateStateChanges(b, {set.GetBufferPointer(), set.GetSize()});
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, 1, 2, 0, changes));
  return relayout::Bytes(b);
}

// A frame whose state changes are a set whose Double values lie 4 bytes off an 8-byte boundary from
// the set's start (its writer put the size in front of a set finished without one), the set at
// `shift` (0 or 4) bytes above an 8-byte boundary of the frame: read in place at 4, where the
// values lie on their boundary; at 0 read nowhere, in place or from an aligned copy.
inline std::vector<uint8_t> NestedDoublesOffInTheSetFrame(size_t shift) {
  namespace ser = Quillon::Serialization;
  flatbuffers::FlatBufferBuilder set;
  const double values[] = {0.25, -1.5};
  const auto parameter = ser::CreateParameter(
      set, 3, ser::CreateVariantArray(set, ser::VariantType::Double, 0, 0, 0, 0, 0, set.CreateVector(values, 2)));
  const auto section = ser::CreateParameterSection(set, 2, set.CreateVector(&parameter, 1));
  set.Finish(ser::CreateParameterSet(set, set.CreateVector(&section, 1)));
  std::vector<uint8_t> prefixed(4 + set.GetSize());
  flatbuffers::WriteScalar<uint32_t>(prefixed.data(), set.GetSize());
  std::copy(set.GetBufferPointer(), set.GetBufferPointer() + set.GetSize(), prefixed.begin() + 4);
  for (uint32_t pad = 0; pad < 2; ++pad) {
    flatbuffers::FlatBufferBuilder b;
    for (uint32_t i = 0; i < pad; ++i) b.PushElement<uint32_t>(0);
    const auto changes = ser::CreateStateChanges(b, prefixed, 4);
    b.FinishSizePrefixed(ser::CreateSignalFrame(b, 1, 2, 0, changes));
    std::vector<uint8_t> frame = relayout::Bytes(b);
    const auto* nested = flatbuffers::GetSizePrefixedRoot<ser::SignalFrame>(frame.data())->state_changes();
    if (static_cast<size_t>(nested->data() - b.GetBufferPointer()) % 8 == shift) return frame;
  }
  return {};
}

// `slots` slots of one vector of arrays leading to one String array of `strings` strings (all one
// string) and an Int32 value: laid out apart, `slots` arrays of a value each that all lead to one
// vector of strings, which the first walk follows once per array.
inline std::vector<uint8_t> StringsSharedByTablesFrame(uint32_t slots, uint32_t strings) {
  namespace ser = Quillon::Serialization;
  flatbuffers::FlatBufferBuilder b;
  const auto text = b.CreateString("ab");
  const auto vector = b.CreateVector(std::vector<flatbuffers::Offset<flatbuffers::String>>(strings, text));
  const int32_t value[] = {5};
  const auto values =
      ser::CreateVariantArray(b, ser::VariantType::String, 0, 0, 0, b.CreateVector(value, 1), 0, 0, 0, 0, vector);
  const auto arrays =
      b.CreateVector(std::vector<flatbuffers::Offset<ser::SignalArray>>(slots, ser::CreateSignalArray(b, 1, values)));
  b.FinishSizePrefixed(ser::CreateSignalFrame(
      b, 1, 2, 0, 0, b.CreateVector(std::vector<flatbuffers::Offset<ser::Signal>>{ser::CreateSignal(b, 1, arrays)})));
  return relayout::Bytes(b);
}

// The frames above by name, as the relayout harness's seeds hold them. NestedDoublesOffInTheSetFrame(4)
// is none: the Python tests tell a frame's Python form by its nested set checked 8-aligned
// (test_returned_frames.py), where that one's set does not verify.
struct NamedFrame {
  std::string name;
  std::vector<uint8_t> frame;  // size-prefixed
};
inline std::vector<NamedFrame> RelayoutFrames() {
  return {
      {"inner-array-vector-4", OverlappingArrayVectorsFrame(1)},
      {"inner-array-vector-8", OverlappingArrayVectorsFrame(2)},
      {"inner-array-vector-4-last-valued", OverlappingArrayVectorsFrame(1, false)},
      {"inner-array-vector-4-signals-repeated", OverlappingArrayVectorsFrame(1, true, 200)},
      {"signals-sharing-one-vector", SignalsSharingOneVectorFrame(5, 50)},
      {"signals-sharing-tables", SignalsSharingTablesFrame(56)},
      {"nested-repeated-sections", NestedRepeatedSectionsFrame(65)},
      {"nested-doubles-off-in-set", NestedDoublesOffInTheSetFrame(0)},
      {"strings-shared-by-tables", StringsSharedByTablesFrame(32, 32)},
  };
}

}  // namespace Quillon::Corvane::Fuzz
