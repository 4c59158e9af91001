#pragma once
// In-place readers of parameter sets: find a section and a parameter by id, check the value's type
// and hand out spans into the caller's buffer. Nothing is copied but the text a string read
// returns; nothing throws except CheckedUnsignedParameter. A value of the wrong type logs one
// Warning line and reads as empty.
//
// The lookups and typed reads sit on every node's SetParameters path, so they are inline here;
// only the (cold) mismatch message and the checked conversion live in the .cpp.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "Core/Serialization/Schema.hpp"

namespace Quillon::Serialization {

// Element type and data vector of each VariantType a helper reads or writes.
template <VariantType T>
struct VariantTraits;

#define CORVANE_VARIANT_TRAITS(Tag, Element, Field)                                                   \
  template <>                                                                                         \
  struct VariantTraits<VariantType::Tag> {                                                            \
    using type = Element;                                                                             \
    static const flatbuffers::Vector<Element>* Data(const VariantArray& a) { return a.Field(); }      \
    static void Add(VariantArrayBuilder& b, flatbuffers::Offset<flatbuffers::Vector<Element>> data) { \
      b.add_##Field(data);                                                                            \
    }                                                                                                 \
  };
CORVANE_VARIANT_TRAITS(Bool, uint8_t, data_bool)
CORVANE_VARIANT_TRAITS(UInt32, uint32_t, data_uint32)
CORVANE_VARIANT_TRAITS(Int32, int32_t, data_int32)
CORVANE_VARIANT_TRAITS(Float, float, data_float)
CORVANE_VARIANT_TRAITS(Double, double, data_double)
CORVANE_VARIANT_TRAITS(Binary, uint8_t, data_binary)
CORVANE_VARIANT_TRAITS(UInt16, uint16_t, data_uint16)
CORVANE_VARIANT_TRAITS(Int16, int16_t, data_int16)
#undef CORVANE_VARIANT_TRAITS

template <VariantType T>
using VariantElement = typename VariantTraits<T>::type;

namespace detail {

// Binary search of a keyed vector sorted ascending by `name` (unsigned; an absent key reads as 0).
// Written so that the compiler selects instead of branching: on random keys a mispredicted branch
// per step costs more than the step itself.
template <class Table>
inline const Table* FindByName(const flatbuffers::Vector<flatbuffers::Offset<Table>>& tables, uint32_t key) {
  uint32_t size = tables.size();
  if (size == 0) return nullptr;
  uint32_t base = 0;
  while (size > 1) {
    const uint32_t half = size / 2;
    base = tables.Get(base + half)->name() <= key ? base + half : base;
    size -= half;
  }
  const Table* found = tables.Get(base);
  return found->name() == key ? found : nullptr;
}

// Logs "Parameter type mismatch: <actual> != <required>" at level Warning.
void LogTypeMismatch(VariantType actual, VariantType required);

// Span over the data vector of T when `value` has type T; logs the mismatch otherwise.
template <VariantType T>
inline std::span<const VariantElement<T>> GetValues(const VariantArray* value) {
  if (value == nullptr) return {};
  if (value->type() != T) {
    LogTypeMismatch(value->type(), T);
    return {};
  }
  const auto* data = VariantTraits<T>::Data(*value);
  if (data == nullptr) return {};
  return {data->data(), data->size()};
}

// Element `index` of the data vector of T; absent for a null value, another type, no data or an
// index past the end. Logs nothing.
template <VariantType T>
inline std::optional<VariantElement<T>> GetAt(const VariantArray* value, uint32_t index) {
  if (value == nullptr || value->type() != T) return std::nullopt;
  const auto* data = VariantTraits<T>::Data(*value);
  if (data == nullptr || index >= data->size()) return std::nullopt;
  return data->Get(index);
}

}  // namespace detail

// --- lookup ---------------------------------------------------------------------------------

inline const ParameterSection* FindSection(const ParameterSet* set, uint32_t sectionId) {
  if (set == nullptr || set->array() == nullptr) return nullptr;
  return detail::FindByName(*set->array(), sectionId);
}

inline const ParameterSection* FindSectionByName(const ParameterSet* set, const char* name) {
  return FindSection(set, Fnv1a32(name));
}

inline const VariantArray* FindParameterValueById(const ParameterSection* section, uint32_t parameterId) {
  if (section == nullptr || section->parameters() == nullptr) return nullptr;
  const Parameter* parameter = detail::FindByName(*section->parameters(), parameterId);
  return parameter ? parameter->values() : nullptr;
}

inline const VariantArray* FindParameterValue(const ParameterSection* section, const char* key) {
  return FindParameterValueById(section, Fnv1a32(key));
}

// --- typed spans (empty for null, wrong type with a Warning, or no data) -------------------------

inline std::span<const uint32_t> GetUInt32Values(const VariantArray* value) {
  return detail::GetValues<VariantType::UInt32>(value);
}
inline std::span<const int32_t> GetInt32Values(const VariantArray* value) {
  return detail::GetValues<VariantType::Int32>(value);
}
inline std::span<const float> GetFloatValues(const VariantArray* value) {
  return detail::GetValues<VariantType::Float>(value);
}
// One byte per element, 0 or 1.
inline std::span<const uint8_t> GetBoolValues(const VariantArray* value) {
  return detail::GetValues<VariantType::Bool>(value);
}

// --- single elements (absent without a message) -------------------------------------------------

inline std::optional<int32_t> GetInt32At(const VariantArray* value, uint32_t index) {
  return detail::GetAt<VariantType::Int32>(value, index);
}
inline std::optional<float> GetFloatAt(const VariantArray* value, uint32_t index) {
  return detail::GetAt<VariantType::Float>(value, index);
}
inline std::optional<bool> GetBoolAt(const VariantArray* value, uint32_t index) {
  auto byte = detail::GetAt<VariantType::Bool>(value, index);
  if (!byte) return std::nullopt;
  return *byte != 0;
}
// A copy of the text.
inline std::optional<std::string> GetStringAt(const VariantArray* value, uint32_t index) {
  if (value == nullptr || value->type() != VariantType::String) return std::nullopt;
  const auto* strings = value->data_string();
  if (strings == nullptr || index >= strings->size() || strings->Get(index) == nullptr) return std::nullopt;
  return strings->Get(index)->str();
}

// --- shape ------------------------------------------------------------------------------------

// Number of `shape` entries; 1 when the shape is absent or empty (a plain list of values).
inline uint32_t GetParameterNumDims(const VariantArray* value) {
  const auto* shape = value ? value->shape() : nullptr;
  return shape && shape->size() > 0 ? shape->size() : 1;
}

// The `shape` entries; empty when the shape is absent or empty.
inline std::span<const uint16_t> GetParameterShape(const VariantArray* value) {
  const auto* shape = value ? value->shape() : nullptr;
  if (shape == nullptr) return {};
  return {shape->data(), shape->size()};
}

// --- checked conversion -------------------------------------------------------------------------

// Stores an Int32 parameter value into an unsigned target: uint32 takes 0..2147483647, uint16
// takes 0..65535. Anything else logs an Error and throws FlowConfigurationError with the
// conversion's text ("bad numeric conversion: negative overflow" / "... positive overflow");
// the target keeps its value.
void CheckedUnsignedParameter(uint32_t& target, int32_t value);
void CheckedUnsignedParameter(uint16_t& target, int32_t value);

}  // namespace Quillon::Serialization
