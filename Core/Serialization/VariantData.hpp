#pragma once
// Which data vector of a VariantArray holds the values of each VariantType: one table for every
// writer of values (the parameter builder, the conversions from Python). Light: no generated code.
#include <cstdint>

namespace Quillon::Serialization {

enum class VariantType : uint16_t;
struct VariantArrayBuilder;

// Adds `data`, the offset of a finished vector of `type`'s element type (uint8_t for Bool, offsets
// of strings for String), as the array's data. A type the table does not know adds nothing.
void AddVariantData(VariantArrayBuilder& array, VariantType type, uint32_t data);

}  // namespace Quillon::Serialization
