/*
 * Builds size-prefixed ParameterSet bytes whose values may carry explicit shapes, for parameters
 * that are tables or lists. A Floats or Ints value supplies its own shape or none at all. List and
 * IntList wrap a vector with the one-dimensional shape [n], and scalars become one-element arrays
 * of shape [1]. MakeSet always hashes section names with Fnv1a32 and gives a leading '#' no
 * special meaning.
 */
#pragma once
// Parameter sets whose values may be shaped arrays (tables of [rows, points], Int32 lists), built
// with the generated table builders only.
#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/Schema.hpp"

namespace Quillon::Corvane::TestKit::shaped {

namespace fb = ::flatbuffers;
namespace ser = ::Quillon::Serialization;

struct Floats {
  std::vector<uint16_t> shape;  // empty: no shape vector
  std::vector<float> values;
};
// The Int32 counterpart of Floats; an empty shape likewise stores no shape vector.
struct Ints {
  std::vector<uint16_t> shape;
  std::vector<int32_t> values;
};
// A list of n floats of shape [n].
inline Floats List(std::vector<float> values) { return {{static_cast<uint16_t>(values.size())}, std::move(values)}; }
// For example, IntList({4, 5, 6}) has shape [3].
inline Ints IntList(std::vector<int32_t> values) { return {{static_cast<uint16_t>(values.size())}, std::move(values)}; }

using Value = std::variant<int32_t, uint32_t, float, bool, Floats, Ints>;
using Parameters = std::vector<std::pair<std::string, Value>>;
using Sections = std::vector<std::pair<std::string, Parameters>>;
using Bytes = std::vector<uint8_t>;

inline fb::Offset<ser::VariantArray> ValueArray(fb::FlatBufferBuilder& b, const Value& value) {
  auto shapeOf = [&b](const std::vector<uint16_t>& shape) {
    // A default-constructed offset is zero, which leaves the shape field absent. That differs from
    // a present but empty shape.
    return shape.empty() ? fb::Offset<fb::Vector<uint16_t>>() : b.CreateVector(shape);
  };
  if (auto* f = std::get_if<Floats>(&value))
    return ser::CreateVariantArray(b, ser::VariantType::Float, shapeOf(f->shape), 0, 0, 0, b.CreateVector(f->values));
  if (auto* n = std::get_if<Ints>(&value))
    return ser::CreateVariantArray(b, ser::VariantType::Int32, shapeOf(n->shape), 0, 0, b.CreateVector(n->values));
  // Scalars share one shape vector [1], as in the radar builder.
  const uint16_t one = 1;
  auto shape = b.CreateVector(&one, 1);
  if (auto* i = std::get_if<int32_t>(&value))
    return ser::CreateVariantArray(b, ser::VariantType::Int32, shape, 0, 0, b.CreateVector(i, 1));
  if (auto* u = std::get_if<uint32_t>(&value))
    return ser::CreateVariantArray(b, ser::VariantType::UInt32, shape, 0, b.CreateVector(u, 1));
  if (auto* f = std::get_if<float>(&value))
    return ser::CreateVariantArray(b, ser::VariantType::Float, shape, 0, 0, 0, b.CreateVector(f, 1));
  // Reached only for bool, since every other alternative returned above; it is stored as one byte.
  const uint8_t byte = std::get<bool>(value) ? 1 : 0;
  return ser::CreateVariantArray(b, ser::VariantType::Bool, shape, b.CreateVector(&byte, 1));
}

// Sections and their parameters are keyed by Fnv1a32 of their names and written as sorted tables.
inline Bytes MakeSet(const Sections& sections) {
  fb::FlatBufferBuilder b(512);
  std::vector<fb::Offset<ser::ParameterSection>> sectionOffsets;
  for (const auto& [name, parameters] : sections) {
    std::vector<fb::Offset<ser::Parameter>> offsets;
    for (const auto& [key, value] : parameters)
      offsets.push_back(ser::CreateParameter(b, ser::Fnv1a32(key.c_str()), ValueArray(b, value)));
    sectionOffsets.push_back(
        ser::CreateParameterSection(b, ser::Fnv1a32(name.c_str()), b.CreateVectorOfSortedTables(&offsets)));
  }
  b.FinishSizePrefixed(ser::CreateParameterSet(b, b.CreateVectorOfSortedTables(&sectionOffsets), 0));
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

}  // namespace Quillon::Corvane::TestKit::shaped
