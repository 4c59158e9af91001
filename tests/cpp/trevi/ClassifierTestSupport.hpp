/*
 * Builds size-prefixed parameter sets for the classifier tests and reads back the one-value sets
 * those nodes publish. MakeSet hashes each section and key name with Fnv1a32 and turns each Value
 * into a VariantArray through ValueArray. Sections and parameters are stored as sorted table
 * vectors. Refs gives section references for the same names in the same order. ReadOneValueSet
 * checks the bytes step by step and fills OneValueSet as far as the checks pass.
 */
#pragma once
// Parameter sets with text, list and flag values, a services stand-in that keeps what a node
// publishes, and a reader of the one-value sets the classifier-side Trevi nodes publish.
#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Core/Corvane.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/Schema.hpp"
#include "kit/CapturingServices.hpp"

namespace Quillon::Corvane::TestKit::classifier {

namespace fb = ::flatbuffers;
namespace ser = ::Quillon::Serialization;

using Value = std::variant<std::string, std::vector<std::string>, std::vector<float>, std::vector<int32_t>,
                           std::vector<uint32_t>, bool>;
using Parameters = std::vector<std::pair<std::string, Value>>;
using Sections = std::vector<std::pair<std::string, Parameters>>;
using Bytes = std::vector<uint8_t>;

// The shape is a one-entry vector holding the element count, and a single string or a bool has
// shape [1]. Each type's data goes in its own positional slot of CreateVariantArray, and the zeros
// fill the earlier slots: bool is first, then uint32, int32, float, and strings after seven zeros.
inline fb::Offset<ser::VariantArray> ValueArray(fb::FlatBufferBuilder& b, const Value& value) {
  const auto shape = [&b](size_t n) {
    const auto extent = static_cast<uint16_t>(n);
    return b.CreateVector(&extent, 1);
  };
  if (const auto* text = std::get_if<std::string>(&value)) {
    const auto strings = b.CreateVectorOfStrings(std::vector<std::string>{*text});
    return ser::CreateVariantArray(b, ser::VariantType::String, shape(1), 0, 0, 0, 0, 0, 0, 0, strings);
  }
  if (const auto* texts = std::get_if<std::vector<std::string>>(&value)) {
    const auto strings = b.CreateVectorOfStrings(*texts);
    return ser::CreateVariantArray(b, ser::VariantType::String, shape(texts->size()), 0, 0, 0, 0, 0, 0, 0, strings);
  }
  if (const auto* floats = std::get_if<std::vector<float>>(&value))
    return ser::CreateVariantArray(b, ser::VariantType::Float, shape(floats->size()), 0, 0, 0, b.CreateVector(*floats));
  if (const auto* ints = std::get_if<std::vector<int32_t>>(&value))
    return ser::CreateVariantArray(b, ser::VariantType::Int32, shape(ints->size()), 0, 0, b.CreateVector(*ints));
  if (const auto* uints = std::get_if<std::vector<uint32_t>>(&value))
    return ser::CreateVariantArray(b, ser::VariantType::UInt32, shape(uints->size()), 0, b.CreateVector(*uints));
  // Every other alternative returned above, so the value here can only be a bool; it is stored as
  // one byte, 1 or 0.
  const uint8_t byte = std::get<bool>(value) ? 1 : 0;
  return ser::CreateVariantArray(b, ser::VariantType::Bool, shape(1), b.CreateVector(&byte, 1));
}

// Sections and keys under the Fnv1a32 of their names.
inline Bytes MakeSet(const Sections& sections, uint32_t semantic = 0) {
  // 512 is only the starting size; the builder grows as the set needs.
  fb::FlatBufferBuilder b(512);
  std::vector<fb::Offset<ser::ParameterSection>> sectionOffsets;
  for (const auto& [name, parameters] : sections) {
    std::vector<fb::Offset<ser::Parameter>> offsets;
    for (const auto& [key, value] : parameters)
      offsets.push_back(ser::CreateParameter(b, ser::Fnv1a32(key), ValueArray(b, value)));
    sectionOffsets.push_back(
        ser::CreateParameterSection(b, ser::Fnv1a32(name), b.CreateVectorOfSortedTables(&offsets)));
  }
  // Finishing with a size prefix matches GetSizePrefixedRoot and VerifySizePrefixedParameterSet on
  // the reading side. semantic is 0 unless given.
  b.FinishSizePrefixed(ser::CreateParameterSet(b, b.CreateVectorOfSortedTables(&sectionOffsets), semantic));
  // The finished bytes are copied out because the builder's buffer is freed when b goes out of
  // scope.
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

inline std::vector<SectionRef> Refs(std::initializer_list<const char*> names) {
  std::vector<SectionRef> refs;
  // Each reference pairs 0 with the hash of its name.
  for (const char* name : names) refs.push_back({0, ser::Fnv1a32(name)});
  return refs;
}

using Quillon::Corvane::TestKit::CapturingServices;

// A published set of one section holding one Int32 [1] parameter, read field by field.
struct OneValueSet {
  // wellFormed is set only after every check passes. Fields read before a failed check keep what
  // was read, so semantic, section or key can be filled while wellFormed is false.
  bool wellFormed = false;
  uint32_t semantic = 0, section = 0, key = 0;
  int32_t value = 0;
};

inline OneValueSet ReadOneValueSet(const Bytes& bytes) {
  OneValueSet out;
  // If verification fails, every field keeps its zero or false default.
  if (!ser::VerifySizePrefixedParameterSet(bytes)) return out;
  const auto* set = ser::GetSizePrefixedRoot<ser::ParameterSet>(bytes.data());
  out.semantic = set->semantic();
  if (set->array() == nullptr || set->array()->size() != 1) return out;
  const auto* section = set->array()->Get(0);
  out.section = section->name();
  if (section->parameters() == nullptr || section->parameters()->size() != 1) return out;
  const auto* parameter = section->parameters()->Get(0);
  out.key = parameter->name();
  const auto* values = parameter->values();
  // The value must be Int32, with a shape of exactly [1] and exactly one int32 element; anything
  // else returns with value still 0.
  if (values->type() != ser::VariantType::Int32 || values->shape() == nullptr || values->shape()->size() != 1 ||
      values->shape()->Get(0) != 1 || values->data_int32() == nullptr || values->data_int32()->size() != 1)
    return out;
  out.value = values->data_int32()->Get(0);
  out.wellFormed = true;
  return out;
}

}  // namespace Quillon::Corvane::TestKit::classifier
