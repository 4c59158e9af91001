// The checks a size-prefixed ParameterSet got before the one-pass check: the reference of the set
// check's unit tests and of fuzz_set_verifier; and the sets that lead to one vector over and over,
// which those tests and the harness's seeds check it with.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "Core/Serialization/Schema.hpp"

namespace Quillon::Corvane::Fuzz {

namespace ser = Quillon::Serialization;

// The reference: the set checks as they were before the one-pass check, with the generated
// verifier (depth 64, alignment on), every Double vector's values at an 8-byte aligned address once
// the set, read at the 8-byte aligned `base`, is placed `shift` bytes above it, and sections and keys
// ascending. `maxTables`: the verifier's count of tables, each once per offset that leads to it; 0
// for the set check's bound (ParameterSetTableBound: 1,000,000, or a table per 4 bytes of a larger
// set).
inline bool ReferenceSetVerdict(std::span<const uint8_t> bytes, size_t shift, flatbuffers::uoffset_t maxTables = 0) {
  const size_t n = bytes.size();
  if (maxTables == 0) maxTables = static_cast<flatbuffers::uoffset_t>(ser::ParameterSetTableBound(n));
  if (n < 8 || flatbuffers::ReadScalar<uint32_t>(bytes.data()) != n - 4) return false;
  const uint32_t root = flatbuffers::ReadScalar<uint32_t>(bytes.data() + 4);
  if (root == 0 || root >= 0x80000000u || root >= n - 4) return false;
  flatbuffers::Verifier verifier(bytes.data(), n, 64, maxTables, true);
  if (!verifier.VerifySizePrefixedBuffer<ser::ParameterSet>(nullptr)) return false;
  const auto* sections = flatbuffers::GetSizePrefixedRoot<ser::ParameterSet>(bytes.data())->array();
  if (sections == nullptr) return true;
  uint32_t previousSection = 0;
  for (const ser::ParameterSection* section : *sections) {
    if (section->name() < previousSection) return false;
    previousSection = section->name();
    if (section->parameters() == nullptr) continue;
    uint32_t previous = 0;
    for (const ser::Parameter* parameter : *section->parameters()) {
      if (parameter->name() < previous) return false;
      previous = parameter->name();
      const auto* values = parameter->values() != nullptr ? parameter->values()->data_double() : nullptr;
      if (values != nullptr && values->size() != 0 && (shift + (values->Data() - bytes.data())) % 8 != 0) return false;
    }
  }
  return true;
}

// A size-prefixed set of one section whose `tables` parameters' VariantArrays all lead to one vector
// of `length` one-letter strings (when `shareStrings`), or of `tables` sections that all lead to one
// vector of `length` parameters without values: the shared offset written again and again, as no
// builder does unless told to.
inline std::vector<uint8_t> SharingSet(bool shareStrings, uint32_t tables, uint32_t length, uint32_t semantic = 0) {
  flatbuffers::FlatBufferBuilder b;
  std::vector<flatbuffers::Offset<ser::ParameterSection>> sections;
  if (shareStrings) {
    const auto shared = b.CreateVectorOfStrings(std::vector<std::string>(length, "s"));
    std::vector<flatbuffers::Offset<ser::Parameter>> parameters;
    for (uint32_t i = 0; i < tables; ++i)
      parameters.push_back(ser::CreateParameter(
          b, i, ser::CreateVariantArray(b, ser::VariantType::String, 0, 0, 0, 0, 0, 0, 0, 0, shared)));
    sections.push_back(ser::CreateParameterSection(b, 1, b.CreateVector(parameters)));
  } else {
    std::vector<flatbuffers::Offset<ser::Parameter>> parameters;
    for (uint32_t i = 0; i < length; ++i) parameters.push_back(ser::CreateParameter(b, i, 0));
    const auto shared = b.CreateVector(parameters);
    for (uint32_t i = 0; i < tables; ++i) sections.push_back(ser::CreateParameterSection(b, i, shared));
  }
  b.FinishSizePrefixed(ser::CreateParameterSet(b, b.CreateVector(sections), semantic));
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// A size-prefixed set of `sections` sections without keys, named 1, 2, ..., none sharing a table: with
// its root, sections + 1 tables in 12 * sections + 36 bytes. Written byte by byte, as a builder lays
// it out (the root's vtable and table, the sections' one vtable, the vector, the section tables):
// a set past the flatbuffers verifier's 1,000,000 tables, made in a fraction of a builder's time.
inline std::vector<uint8_t> ManySectionsSet(uint32_t sections) {
  std::vector<uint8_t> bytes(36 + size_t{12} * sections);
  const auto put32 = [&bytes](size_t at, uint32_t value) { std::memcpy(bytes.data() + at, &value, 4); };
  const auto put16 = [&bytes](size_t at, uint16_t value) { std::memcpy(bytes.data() + at, &value, 2); };
  put32(0, static_cast<uint32_t>(bytes.size() - 4));  // the size prefix
  put32(4, 12);                                       // the root table, at 16
  for (const size_t vtable : {8, 24}) {               // the root's and the sections' vtable
    put16(vtable, 6);                                 // its size
    put16(vtable + 2, 8);                             // its table's size
    put16(vtable + 4, 4);                             // the first field (`array`, `name`) 4 bytes in
  }
  put32(16, 8);   // the root: its vtable at 8
  put32(20, 12);  // its `array`, the vector at 32
  put32(32, sections);
  for (uint32_t i = 0; i < sections; ++i) {
    const size_t slot = 36 + size_t{4} * i, table = 36 + size_t{4} * sections + size_t{8} * i;
    put32(slot, static_cast<uint32_t>(table - slot));
    put32(table, static_cast<uint32_t>(table - 24));  // its vtable at 24
    put32(table + 4, i + 1);
  }
  return bytes;
}

}  // namespace Quillon::Corvane::Fuzz
