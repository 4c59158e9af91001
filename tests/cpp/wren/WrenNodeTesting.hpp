/*
 * Builds size-prefixed parameter-set flatbuffers from named sections of key/value pairs, writes RF
 * frames with transmit and receive masks through the radar test kit, and runs a node over a
 * five-slot record table. ValueArray encodes each value as a typed array with a one-dimensional
 * shape. MakeSet hashes keys and section names and stores both as sorted tables. Configure places
 * parameters in the "node" section that kNodeSection refers to, so the two must keep the same
 * name. Thrown returns an exception's text only for the expected type.
 */
#pragma once
// Parameter sets and RF frames for the tests of the multi-channel front-end nodes, built with the
// generated table builders only, and a slot table to run a node on.
#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Core/Corvane.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/Schema.hpp"
#include "kit/RadarFrames.hpp"

namespace Quillon::Corvane::TestKit::wren {

namespace fb = ::flatbuffers;
namespace ser = ::Quillon::Serialization;
using radar::Bytes;

constexpr uint32_t kRf = TestKit::radar::kRf;
constexpr uint32_t kBeamIndex = 0xA8BDF56E;  // ARRAY_SEMANTIC_BEAMINDEX
constexpr uint32_t kAppOutput = TestKit::radar::kAppOutput;
constexpr uint32_t kAppState = TestKit::radar::kAppState;

using Value = std::variant<int32_t, float, bool, std::vector<int32_t>, std::vector<float>, std::string>;
using Parameters = std::vector<std::pair<std::string, Value>>;
using Sections = std::vector<std::pair<std::string, Parameters>>;

inline fb::Offset<ser::VariantArray> ValueArray(fb::FlatBufferBuilder& b, const Value& value) {
  // Every array gets the one-dimensional shape {n}; a scalar gets {1}.
  auto shapeOf = [&b](size_t n) {
    const uint16_t extent = static_cast<uint16_t>(n);
    return b.CreateVector(&extent, 1);
  };
  // The zeros fill the positional data fields of the other types, so the vector lands in the field
  // of the given type.
  if (auto* v = std::get_if<std::vector<int32_t>>(&value))
    return ser::CreateVariantArray(b, ser::VariantType::Int32, shapeOf(v->size()), 0, 0, b.CreateVector(*v));
  if (auto* v = std::get_if<std::vector<float>>(&value))
    return ser::CreateVariantArray(b, ser::VariantType::Float, shapeOf(v->size()), 0, 0, 0, b.CreateVector(*v));
  // The string and its vector are created before VariantArrayBuilder starts, because a flatbuffers
  // table cannot be built while other objects are being created.
  if (auto* v = std::get_if<std::string>(&value)) {
    std::vector<fb::Offset<fb::String>> texts{b.CreateString(*v)};
    const auto shape = shapeOf(1);
    const auto data = b.CreateVector(texts);
    ser::VariantArrayBuilder builder(b);
    builder.add_type(ser::VariantType::String);
    builder.add_shape(shape);
    builder.add_data_string(data);
    return builder.Finish();
  }
  if (auto* v = std::get_if<int32_t>(&value))
    return ser::CreateVariantArray(b, ser::VariantType::Int32, shapeOf(1), 0, 0, b.CreateVector(v, 1));
  if (auto* v = std::get_if<float>(&value))
    return ser::CreateVariantArray(b, ser::VariantType::Float, shapeOf(1), 0, 0, 0, b.CreateVector(v, 1));
  // All other alternatives have returned above, so the value is a bool here; it is stored as one
  // byte, 1 or 0.
  const uint8_t byte = std::get<bool>(value) ? 1 : 0;
  return ser::CreateVariantArray(b, ser::VariantType::Bool, shapeOf(1), b.CreateVector(&byte, 1));
}

// Section names are hashed; "#1DA26946" is the id itself.
inline Bytes MakeSet(const Sections& sections) {
  fb::FlatBufferBuilder b(512);
  std::vector<fb::Offset<ser::ParameterSection>> sectionOffsets;
  for (const auto& [name, parameters] : sections) {
    std::vector<fb::Offset<ser::Parameter>> offsets;
    for (const auto& [key, value] : parameters)
      offsets.push_back(ser::CreateParameter(b, ser::Fnv1a32(key.c_str()), ValueArray(b, value)));
    // CreateVectorOfSortedTables orders parameters and sections by their key field, so the input
    // order does not matter.
    sectionOffsets.push_back(
        ser::CreateParameterSection(b, radar::SectionId(name), b.CreateVectorOfSortedTables(&offsets)));
  }
  b.FinishSizePrefixed(ser::CreateParameterSet(b, b.CreateVectorOfSortedTables(&sectionOffsets), 0));
  // The finished bytes are copied out because the builder's buffer goes away when the function
  // returns.
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

inline const std::vector<SectionRef> kNodeSection{{0, ser::Fnv1a32("node")}};

inline void Configure(FlowNode& node, const Parameters& parameters) {
  // The section name "node" matches the hash in kNodeSection, which is where SetParameters looks.
  node.SetParameters(FlowContext{}, MakeSet({{"node", parameters}}), kNodeSection);
}

inline Bytes Calibration(const std::vector<float>& re, const std::vector<float>& im) {
  // One section, addressed by its literal id rather than a hashed name, holding the real and
  // imaginary arrays.
  return MakeSet({{"#1DA26946", {{"AmpPhase_Calib_Re", re}, {"AmpPhase_Calib_Im", im}}}});
}

inline Bytes ModeChange(int32_t index) { return MakeSet({{"ModeChange", {{"ModePresetIndex", index}}}}); }

// An RF frame [channels, samples] with its masks.
inline void WriteRfFrame(FrameRecord& record, uint32_t sequence, uint16_t channels, const std::vector<float>& rf,
                         uint32_t txMask, uint32_t rxMask, const Bytes& stateChanges = {}) {
  // The sample count is the value count divided by the channel count: 8 values on 2 channels give
  // 4 samples. The frame's second number is 1000 plus the sequence number.
  const uint16_t samples = static_cast<uint16_t>(rf.size() / channels);
  radar::WriteFrame(record, sequence, 1000 + sequence, radar::kWren, {{kRf, {channels, samples}, rf}},
                    {{radar::kTxMask, {txMask}}, {radar::kRxMask, {rxMask}}}, {}, stateChanges);
}

// records[1] is the parent, records[2] the node's own (records[1] in place).
struct Slots {
  // Five records: the parent sits in slot 1, and a node that does not work in place writes to slot
  // 4.
  std::vector<FrameRecord> records = std::vector<FrameRecord>(5);
  std::vector<uint32_t> parents{1};
  ProcessResult Run(FlowNode& node) {
    // An in-place node's output is its parent's slot, so Out() (slot 4) applies only to the other
    // nodes.
    return node.Process(records, parents, node.flags & NodeFlags::InPlace ? parents[0] : 4);
  }
  FrameRecord& Out() { return records[4]; }
};

// The text of an exception of type E (a different type escapes the test).
template <class E, class F>
std::string Thrown(F&& f) {
  // Only E is caught; any other exception type propagates, and a call that does not throw yields
  // "<no exception>".
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no exception>";
}

}  // namespace Quillon::Corvane::TestKit::wren
