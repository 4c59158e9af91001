#include "Core/Serialization/VariantData.hpp"

#include <iterator>

#include "Core/Serialization/Schema.hpp"

namespace Quillon::Serialization {

namespace {

template <class Vector>
using AddMember = void (VariantArrayBuilder::*)(flatbuffers::Offset<Vector>);

template <class Vector, AddMember<Vector> Add>
void AddAs(VariantArrayBuilder& array, uint32_t data) {
  (array.*Add)(flatbuffers::Offset<Vector>(data));
}

using Adder = void (*)(VariantArrayBuilder&, uint32_t);

struct Entry {
  VariantType type;
  Adder add;
};

namespace fb = flatbuffers;
using B = VariantArrayBuilder;

constexpr Entry kTable[] = {
    {VariantType::Bool, &AddAs<fb::Vector<uint8_t>, &B::add_data_bool>},
    {VariantType::UInt32, &AddAs<fb::Vector<uint32_t>, &B::add_data_uint32>},
    {VariantType::Int32, &AddAs<fb::Vector<int32_t>, &B::add_data_int32>},
    {VariantType::Float, &AddAs<fb::Vector<float>, &B::add_data_float>},
    {VariantType::Double, &AddAs<fb::Vector<double>, &B::add_data_double>},
    {VariantType::ComplexFloat, &AddAs<fb::Vector<const Complex*>, &B::add_data_complex_float>},
    {VariantType::Binary, &AddAs<fb::Vector<uint8_t>, &B::add_data_binary>},
    {VariantType::String, &AddAs<fb::Vector<fb::Offset<fb::String>>, &B::add_data_string>},
    {VariantType::UInt16, &AddAs<fb::Vector<uint16_t>, &B::add_data_uint16>},
    {VariantType::Int16, &AddAs<fb::Vector<int16_t>, &B::add_data_int16>},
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

}  // namespace Quillon::Serialization
