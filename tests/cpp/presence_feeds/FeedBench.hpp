#pragma once
// What the presence-feed node tests share: parameter sets of any value type built with the
// generated table builders, and the frame a node wrote into its record.
#include <flatbuffers/flatbuffers.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Core/FrameRecord.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/Schema.hpp"

namespace FeedBench {

namespace ser = ::Quillon::Serialization;
using Value = std::function<flatbuffers::Offset<ser::VariantArray>(flatbuffers::FlatBufferBuilder&)>;

inline Value Strings(std::vector<std::string> texts) {
  return [texts](flatbuffers::FlatBufferBuilder& b) {
    const auto data = b.CreateVectorOfStrings(texts);
    const uint16_t n = static_cast<uint16_t>(texts.size());
    const auto shape = b.CreateVector(&n, 1);
    ser::VariantArrayBuilder array(b);
    array.add_type(ser::VariantType::String);
    array.add_shape(shape);
    array.add_data_string(data);
    return array.Finish();
  };
}

inline Value UInts(std::vector<uint32_t> values) {
  return [values](flatbuffers::FlatBufferBuilder& b) {
    const uint16_t n = static_cast<uint16_t>(values.size());
    return ser::CreateVariantArray(b, ser::VariantType::UInt32, b.CreateVector(&n, 1), 0, b.CreateVector(values));
  };
}

inline Value Ints(std::vector<int32_t> values) {
  return [values](flatbuffers::FlatBufferBuilder& b) {
    const uint16_t n = static_cast<uint16_t>(values.size());
    return ser::CreateVariantArray(b, ser::VariantType::Int32, b.CreateVector(&n, 1), 0, 0, b.CreateVector(values));
  };
}

// One size-prefixed set with one section (`section`: the section's id, as a node's own section is
// its node id).
inline std::vector<uint8_t> SetOf(uint32_t section, const std::vector<std::pair<std::string, Value>>& keys) {
  flatbuffers::FlatBufferBuilder b;
  std::vector<flatbuffers::Offset<ser::Parameter>> parameters;
  for (const auto& [key, value] : keys) parameters.push_back(ser::CreateParameter(b, ser::Fnv1a32(key), value(b)));
  const auto own = ser::CreateParameterSection(b, section, b.CreateVectorOfSortedTables(&parameters));
  b.FinishSizePrefixed(ser::CreateParameterSet(b, b.CreateVector(&own, 1), 0));
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// Records of a flow: slot 0 the tick frame, slot 1 the node's own.
struct Slots {
  std::vector<Quillon::Corvane::FrameRecord> records = [] {
    std::vector<Quillon::Corvane::FrameRecord> r;
    r.resize(2);
    return r;
  }();
  const uint32_t inputs[1] = {0};
  const ser::SignalFrame* Own() { return records[1].GetSignalFrame(); }
};

template <class T>
std::vector<T> ArrayOf(const ser::SignalFrame* frame, uint32_t signal, uint32_t array, std::vector<uint16_t>* shape) {
  for (const ser::Signal* s : *frame->signals()) {
    if (s->signal_semantic() != signal) continue;
    for (const ser::SignalArray* a : *s->arrays()) {
      if (a->array_semantic() != array) continue;
      const ser::VariantArray* v = a->array();
      shape->assign(v->shape()->begin(), v->shape()->end());
      if constexpr (std::is_same_v<T, float>)
        return {v->data_float()->begin(), v->data_float()->end()};
      else
        return {v->data_uint32()->begin(), v->data_uint32()->end()};
    }
  }
  return {};
}

}  // namespace FeedBench
