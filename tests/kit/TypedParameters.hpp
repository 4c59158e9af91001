#pragma once
// Parameter values of any type and shape for the node tests, built with the generated table
// builders only: F, I, U, B, S for lists and single values, Fm and Im for [rows, columns] tables.
#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Core/Serialization/Schema.hpp"

namespace Quillon::Corvane::TestKit::typed {

namespace fb = ::flatbuffers;
namespace ser = ::Quillon::Serialization;

// One typed parameter value with its shape.
struct V {
  ser::VariantType type = ser::VariantType::Float;
  std::vector<uint16_t> shape;
  std::vector<float> f;
  std::vector<int32_t> i;
  std::vector<uint32_t> u;
  std::vector<uint8_t> b;
  std::string s;
};
inline V Make(ser::VariantType type, std::vector<uint16_t> shape) {
  V x;
  x.type = type;
  x.shape = std::move(shape);
  return x;
}
inline V Fm(uint16_t rows, uint16_t cols, std::vector<float> v) {
  V x = Make(ser::VariantType::Float, {rows, cols});
  x.f = std::move(v);
  return x;
}
inline V F(std::vector<float> v) {
  V x = Make(ser::VariantType::Float, {static_cast<uint16_t>(v.size())});
  x.f = std::move(v);
  return x;
}
inline V F(float v) { return F(std::vector<float>{v}); }
inline V Im(uint16_t rows, uint16_t cols, std::vector<int32_t> v) {
  V x = Make(ser::VariantType::Int32, {rows, cols});
  x.i = std::move(v);
  return x;
}
inline V I(std::vector<int32_t> v) {
  V x = Make(ser::VariantType::Int32, {static_cast<uint16_t>(v.size())});
  x.i = std::move(v);
  return x;
}
inline V I(int32_t v) { return I(std::vector<int32_t>{v}); }
inline V U(std::vector<uint32_t> v) {
  V x = Make(ser::VariantType::UInt32, {static_cast<uint16_t>(v.size())});
  x.u = std::move(v);
  return x;
}
inline V U(uint32_t v) { return U(std::vector<uint32_t>{v}); }
inline V B(bool v) {
  V x = Make(ser::VariantType::Bool, {1});
  x.b = {static_cast<uint8_t>(v ? 1 : 0)};
  return x;
}
inline V S(std::string v) {
  V x = Make(ser::VariantType::String, {1});
  x.s = std::move(v);
  return x;
}

using Keys = std::vector<std::pair<std::string, V>>;

inline fb::Offset<ser::VariantArray> Build(fb::FlatBufferBuilder& b, const V& v) {
  auto shape = b.CreateVector(v.shape);
  switch (v.type) {
    case ser::VariantType::Int32:
      return ser::CreateVariantArray(b, v.type, shape, 0, 0, b.CreateVector(v.i));
    case ser::VariantType::UInt32:
      return ser::CreateVariantArray(b, v.type, shape, 0, b.CreateVector(v.u));
    case ser::VariantType::Bool:
      return ser::CreateVariantArray(b, v.type, shape, b.CreateVector(v.b));
    case ser::VariantType::String: {
      auto texts = b.CreateVectorOfStrings(std::vector<std::string>{v.s});
      ser::VariantArrayBuilder a(b);
      a.add_type(v.type);
      a.add_shape(shape);
      a.add_data_string(texts);
      return a.Finish();
    }
    default:
      return ser::CreateVariantArray(b, v.type, shape, 0, 0, 0, b.CreateVector(v.f));
  }
}

}  // namespace Quillon::Corvane::TestKit::typed
