#pragma once
// Which data vector of a VariantArray holds the values of each VariantType: one table for every
// writer of values (the parameter builder, the conversions from Python) and every reader that
// takes them as bytes (buffer views, frames written back from Python). Light: no generated code.
#include <cstddef>
#include <cstdint>

namespace Quillon::Serialization {

enum class VariantType : uint16_t;
struct VariantArrayBuilder;
struct VariantArray;

// Adds `data`, the offset of a finished vector of `type`'s element type (uint8_t for Bool, offsets
// of strings for String), as the array's data. A type the table does not know adds nothing.
void AddVariantData(VariantArrayBuilder& array, VariantType type, uint32_t data);

// The vector that holds the values of an array's type, as bytes.
struct VariantValues {
  const uint8_t* data = nullptr;  // null: the array holds no such vector, or its type has none here
  size_t count = 0;
  size_t itemSize = 0;
  bool typed = false;  // values of a fixed size (every type the schema knows but String)
};
VariantValues VariantValuesOf(const VariantArray& array);

}  // namespace Quillon::Serialization
