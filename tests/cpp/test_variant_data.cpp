/*
 * Builds a VariantArray flatbuffer for each VariantType, holding a two-element vector added
 * through AddVariantData. It checks that the buffer verifies and that only the field read for that
 * type is set. Cases() pairs each type with a writer for its vector and a reader for its field.
 * ArrayWith writes the vector, then the table, and returns the finished bytes, which the tests
 * read back with every case's reader. A type outside the schema must add no field at all.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/VariantData.hpp"

namespace ser = Quillon::Serialization;
namespace fb = flatbuffers;

namespace {

// The field a reader looks at for each type, and a two-element vector to write there.
struct Case {
  ser::VariantType type;
  std::function<uint32_t(fb::FlatBufferBuilder&)> write;
  std::function<const fb::VectorOfAny*(const ser::VariantArray&)> field;
};

template <class T>
uint32_t Two(fb::FlatBufferBuilder& b) {
  // Two value-initialised (zero) elements; only the count is checked. .o is the raw offset, passed
  // on as a plain number.
  const std::array<T, 2> values{};
  return b.CreateVector(values.data(), values.size()).o;
}

// Turns each typed vector pointer into one type, so every reader fits one std::function; a null
// field stays null.
const fb::VectorOfAny* Any(const void* vector) { return static_cast<const fb::VectorOfAny*>(vector); }

const std::vector<Case>& Cases() {
  using T = ser::VariantType;
  using A = const ser::VariantArray&;
  static const std::vector<Case> cases = {
      {T::Bool, Two<uint8_t>, [](A a) { return Any(a.data_bool()); }},
      {T::UInt32, Two<uint32_t>, [](A a) { return Any(a.data_uint32()); }},
      {T::Int32, Two<int32_t>, [](A a) { return Any(a.data_int32()); }},
      {T::Float, Two<float>, [](A a) { return Any(a.data_float()); }},
      {T::Double, Two<double>, [](A a) { return Any(a.data_double()); }},
      {T::ComplexFloat,
       [](fb::FlatBufferBuilder& b) {
         const std::array<ser::Complex, 2> values{};
         return b.CreateVectorOfStructs(values.data(), values.size()).o;
       },
       [](A a) { return Any(a.data_complex_float()); }},
      {T::Binary, Two<uint8_t>, [](A a) { return Any(a.data_binary()); }},
      {T::String,
       [](fb::FlatBufferBuilder& b) {
         return b.CreateVectorOfStrings(std::vector<std::string>{"a", "b"}).o;
       },
       [](A a) { return Any(a.data_string()); }},
      {T::UInt16, Two<uint16_t>, [](A a) { return Any(a.data_uint16()); }},
      {T::Int16, Two<int16_t>, [](A a) { return Any(a.data_int16()); }},
  };
  return cases;
}

// The vector is written before the table starts, as a flatbuffers builder requires. The type is
// given apart from the case so that a test can pair a type with another case's vector.
std::vector<uint8_t> ArrayWith(ser::VariantType type, const Case& data) {
  fb::FlatBufferBuilder b;
  const uint32_t vector = data.write(b);
  ser::VariantArrayBuilder array(b);
  array.add_type(type);
  ser::AddVariantData(array, type, vector);
  b.Finish(array.Finish());
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

}  // namespace

TEST(VariantData, EachTypeFillsTheFieldItsReadersLookAtAndNoOther) {
  // There must be one case per schema type, so a type added to the schema without a case here
  // fails at once.
  ASSERT_EQ(Cases().size(), static_cast<size_t>(ser::VariantType::MAX) + 1);
  for (const Case& written : Cases()) {
    SCOPED_TRACE(ser::VariantTypeName(static_cast<uint32_t>(written.type)));
    const auto bytes = ArrayWith(written.type, written);
    fb::Verifier verifier(bytes.data(), bytes.size());
    // Verified before GetRoot reads it, so a malformed buffer fails here rather than while its
    // fields are read.
    ASSERT_TRUE(verifier.VerifyBuffer<ser::VariantArray>(nullptr));
    const auto* array = fb::GetRoot<ser::VariantArray>(bytes.data());
    for (const Case& other : Cases()) {
      const auto* field = other.field(*array);
      if (other.type == written.type) {
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(field->size(), 2u);
      } else {
        EXPECT_EQ(field, nullptr) << ser::VariantTypeName(static_cast<uint32_t>(other.type));
      }
    }
  }
}

TEST(VariantData, ATypeOutsideTheSchemaAddsNoData) {
  // The Bool case's vector is written but, with this type, left out of the table, so every reader
  // finds null.
  const auto bytes = ArrayWith(static_cast<ser::VariantType>(10), Cases().front());
  const auto* array = fb::GetRoot<ser::VariantArray>(bytes.data());
  for (const Case& c : Cases()) EXPECT_EQ(c.field(*array), nullptr);
}
