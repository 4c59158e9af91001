#pragma once
// Shared by the parameter and signal helper tests: a capture of log lines, and parameter sets and
// arrays built field by field with the generated table builders only (independent of the helpers
// under test).
#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Common/Log.hpp"
#include "Core/Serialization/Schema.hpp"
#include "kit/LogCapture.hpp"

namespace ParameterTest {

namespace fb = ::flatbuffers;
namespace ser = ::Quillon::Serialization;

using Quillon::Corvane::TestKit::LogCapture;

using ArrayMaker = std::function<fb::Offset<ser::VariantArray>(fb::FlatBufferBuilder&)>;

inline fb::Offset<fb::Vector<uint16_t>> ShapeOf(fb::FlatBufferBuilder& b,
                                                const std::optional<std::vector<uint16_t>>& shape) {
  return shape ? b.CreateVector(*shape) : 0;
}

// Arrays with their data in the field of `type`; `typeField` overrides the stored type (nullopt:
// not stored at all).
inline ArrayMaker Int32s(std::vector<int32_t> v, std::optional<std::vector<uint16_t>> shape = std::nullopt) {
  return [=](fb::FlatBufferBuilder& b) {
    auto s = ShapeOf(b, shape);
    auto d = b.CreateVector(v);
    return ser::CreateVariantArray(b, ser::VariantType::Int32, s, 0, 0, d);
  };
}
inline ArrayMaker UInt32s(std::vector<uint32_t> v, std::optional<std::vector<uint16_t>> shape = std::nullopt) {
  return [=](fb::FlatBufferBuilder& b) {
    auto s = ShapeOf(b, shape);
    auto d = b.CreateVector(v);
    return ser::CreateVariantArray(b, ser::VariantType::UInt32, s, 0, d);
  };
}
inline ArrayMaker Floats(std::vector<float> v, std::optional<std::vector<uint16_t>> shape = std::nullopt) {
  return [=](fb::FlatBufferBuilder& b) {
    auto s = ShapeOf(b, shape);
    auto d = b.CreateVector(v);
    return ser::CreateVariantArray(b, ser::VariantType::Float, s, 0, 0, 0, d);
  };
}
inline ArrayMaker Doubles(std::vector<double> v) {
  return [=](fb::FlatBufferBuilder& b) {
    auto d = b.CreateVector(v);
    ser::VariantArrayBuilder a(b);
    a.add_type(ser::VariantType::Double);
    a.add_data_double(d);
    return a.Finish();
  };
}
// Bool arrays carry no type field (the default).
inline ArrayMaker Bools(std::vector<uint8_t> v, std::optional<std::vector<uint16_t>> shape = std::nullopt) {
  return [=](fb::FlatBufferBuilder& b) {
    auto s = ShapeOf(b, shape);
    auto d = b.CreateVector(v);
    return ser::CreateVariantArray(b, ser::VariantType::Bool, s, d);
  };
}
inline ArrayMaker Strings(std::vector<std::string> v) {
  return [=](fb::FlatBufferBuilder& b) {
    auto d = b.CreateVectorOfStrings(v);
    ser::VariantArrayBuilder a(b);
    a.add_type(ser::VariantType::String);
    a.add_data_string(d);
    return a.Finish();
  };
}
// A type field of any value (also above 9) with no data vector at all.
inline ArrayMaker TypeOnly(uint16_t type) {
  return [=](fb::FlatBufferBuilder& b) {
    ser::VariantArrayBuilder a(b);
    a.add_type(static_cast<ser::VariantType>(type));
    return a.Finish();
  };
}

struct Param {
  uint32_t id = 0;
  ArrayMaker values;  // empty: the parameter has no `values` table
};
struct Section {
  uint32_t id = 0;
  std::optional<std::vector<Param>> parameters;  // nullopt: no `parameters` vector
};

// A size-prefixed ParameterSet holding the sections and parameters in the order given (tests
// pass them sorted where sorting matters).
inline std::vector<uint8_t> BuildSet(const std::vector<Section>& sections, bool withArray = true) {
  fb::FlatBufferBuilder b;
  std::vector<fb::Offset<ser::ParameterSection>> offsets;
  for (const Section& s : sections) {
    fb::Offset<fb::Vector<fb::Offset<ser::Parameter>>> params = 0;
    if (s.parameters) {
      std::vector<fb::Offset<ser::Parameter>> ps;
      for (const Param& p : *s.parameters) ps.push_back(ser::CreateParameter(b, p.id, p.values ? p.values(b) : 0));
      params = b.CreateVector(ps);
    }
    offsets.push_back(ser::CreateParameterSection(b, s.id, params));
  }
  auto array = withArray ? b.CreateVector(offsets) : 0;
  b.FinishSizePrefixed(ser::CreateParameterSet(b, array, 0));
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

inline const ser::ParameterSet* RootOf(const std::vector<uint8_t>& bytes) {
  return fb::GetSizePrefixedRoot<ser::ParameterSet>(bytes.data());
}

// One parameter in one section, as a finished set.
inline std::vector<uint8_t> OneParameter(uint32_t sectionId, uint32_t parameterId, ArrayMaker values) {
  return BuildSet({Section{sectionId, std::vector<Param>{Param{parameterId, std::move(values)}}}});
}

// The one value of OneParameter.
inline const ser::VariantArray* OnlyValue(const std::vector<uint8_t>& bytes) {
  return RootOf(bytes)->array()->Get(0)->parameters()->Get(0)->values();
}

// Whether a table stores the field at `slot` (defaults are not stored).
template <class T>
bool HasField(const T* table, fb::voffset_t slot) {
  return reinterpret_cast<const fb::Table*>(table)->CheckField(slot);
}

template <class T>
std::vector<T> ToVector(const fb::Vector<T>* v) {
  return v ? std::vector<T>(v->begin(), v->end()) : std::vector<T>{};
}

}  // namespace ParameterTest
