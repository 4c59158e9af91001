// The checks a size-prefixed ParameterSet got before the one-pass check: the reference of the set
// check's unit tests and of fuzz_set_verifier; and the sets that lead to one vector over and over,
// which those tests and the harness's seeds check it with.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Core/Serialization/Schema.hpp"

namespace Quillon::Corvane::Fuzz {

namespace ser = Quillon::Serialization;

// The reference: the set checks as they were before the one-pass check, with the generated
// verifier (depth 64, 1,000,000 tables, alignment on), every Double vector's values at an 8-byte
// aligned address once the set, read at the 8-byte aligned `base`, is placed `shift` bytes above
// it, and sections and keys ascending. `maxTables`: the verifier's count of tables, each once per
// offset that leads to it.
inline bool ReferenceSetVerdict(std::span<const uint8_t> bytes, size_t shift,
                                flatbuffers::uoffset_t maxTables = 1000000) {
  const size_t n = bytes.size();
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

}  // namespace Quillon::Corvane::Fuzz
