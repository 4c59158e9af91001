/*
 * Maps each VariantType to the builder member that attaches its data vector and to a reader that
 * exposes that vector as raw bytes, all through one table indexed by the type's numeric value.
 * AddVariantData and VariantValuesOf both index that table, and a compile-time check keeps entry
 * order matching the enum, so a new type needs its entry at the matching position. A value beyond
 * the table adds nothing and reads as an empty VariantValues.
 */
#include "Core/Serialization/VariantData.hpp"

#include <iterator>

#include "Core/Serialization/Schema.hpp"

namespace Quillon::Serialization {

namespace {

template <class Vector>
using AddMember = void (VariantArrayBuilder::*)(flatbuffers::Offset<Vector>);

// Rebuilds a typed Offset from the raw value so one function-pointer signature fits every data
// vector; the member pointer is a template argument, so each entry gets its own instantiation.
template <class Vector, AddMember<Vector> Add>
void AddAs(VariantArrayBuilder& array, uint32_t data) {
  (array.*Add)(flatbuffers::Offset<Vector>(data));
}

using Adder = void (*)(VariantArrayBuilder&, uint32_t);
using Reader = VariantValues (*)(const VariantArray&);

template <class Vector>
VariantValues ValuesOf(const Vector* vector, size_t itemSize) {
  // An absent vector still reports typed with its item size, only with null data and zero count,
  // which keeps it apart from String's untyped empty result.
  VariantValues values{nullptr, 0, itemSize, true};
  if (vector != nullptr) {
    values.data = vector->Data();
    values.count = vector->size();
  }
  return values;
}

struct Entry {
  VariantType type;
  Adder add;
  Reader read;
};

namespace fb = flatbuffers;
using B = VariantArrayBuilder;

// Entry i must describe the VariantType whose value is i, since both lookups index this array
// directly; String keeps an adder, but its reader yields a default VariantValues with typed false.
constexpr Entry kTable[] = {
    {VariantType::Bool, &AddAs<fb::Vector<uint8_t>, &B::add_data_bool>,
     [](const VariantArray& a) { return ValuesOf(a.data_bool(), 1); }},
    {VariantType::UInt32, &AddAs<fb::Vector<uint32_t>, &B::add_data_uint32>,
     [](const VariantArray& a) { return ValuesOf(a.data_uint32(), 4); }},
    {VariantType::Int32, &AddAs<fb::Vector<int32_t>, &B::add_data_int32>,
     [](const VariantArray& a) { return ValuesOf(a.data_int32(), 4); }},
    {VariantType::Float, &AddAs<fb::Vector<float>, &B::add_data_float>,
     [](const VariantArray& a) { return ValuesOf(a.data_float(), 4); }},
    {VariantType::Double, &AddAs<fb::Vector<double>, &B::add_data_double>,
     [](const VariantArray& a) { return ValuesOf(a.data_double(), 8); }},
    {VariantType::ComplexFloat, &AddAs<fb::Vector<const Complex*>, &B::add_data_complex_float>,
     [](const VariantArray& a) { return ValuesOf(a.data_complex_float(), 8); }},
    {VariantType::Binary, &AddAs<fb::Vector<uint8_t>, &B::add_data_binary>,
     [](const VariantArray& a) { return ValuesOf(a.data_binary(), 1); }},
    {VariantType::String, &AddAs<fb::Vector<fb::Offset<fb::String>>, &B::add_data_string>,
     [](const VariantArray&) { return VariantValues{}; }},
    {VariantType::UInt16, &AddAs<fb::Vector<uint16_t>, &B::add_data_uint16>,
     [](const VariantArray& a) { return ValuesOf(a.data_uint16(), 2); }},
    {VariantType::Int16, &AddAs<fb::Vector<int16_t>, &B::add_data_int16>,
     [](const VariantArray& a) { return ValuesOf(a.data_int16(), 2); }},
};

constexpr bool EveryTypeInItsPlace() {
  for (size_t i = 0; i < std::size(kTable); ++i)
    if (static_cast<size_t>(kTable[i].type) != i) return false;
  return std::size(kTable) == static_cast<size_t>(VariantType::MAX) + 1;
}
static_assert(EveryTypeInItsPlace(), "one entry per VariantType, in the schema's order");

}  // namespace

void AddVariantData(VariantArrayBuilder& array, VariantType type, uint32_t data) {
  const auto index = static_cast<size_t>(type);
  if (index < std::size(kTable)) kTable[index].add(array, data);
}

VariantValues VariantValuesOf(const VariantArray& array) {
  const auto index = static_cast<size_t>(array.type());
  return index < std::size(kTable) ? kTable[index].read(array) : VariantValues{};
}

}  // namespace Quillon::Serialization
