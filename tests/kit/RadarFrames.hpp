/*
 * Builds size-prefixed FlatBuffers parameter sets and signal frames for the radar node tests, and
 * reads back what a node wrote into a record. MakeSet and RangeInfoSet turn sections of typed
 * values into ParameterSet bytes with keys hashed by Fnv1a32. WriteFrame can carry those bytes as
 * a frame's state changes, and WriteTarnFrame and WriteWrenFrame fill in the single-channel and
 * multi-channel layouts. OneParentSlots gives a node the record vector it reads its parent from
 * and writes into. The readers, ModeSchedule and BitDigest then inspect outputs, drive mode
 * switches and pin results.
 */
#pragma once
// Frames and parameter sets of the signal-processing tests, built with the generated table builders
// only (independent of the helpers the nodes use), and readers of what the nodes write.
#include <flatbuffers/flatbuffers.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Core/Corvane.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/Schema.hpp"
#include "SemanticIds.hpp"

namespace Quillon::Corvane::TestKit {

namespace radar {

namespace fb = ::flatbuffers;
namespace ser = ::Quillon::Serialization;

using Bytes = std::vector<uint8_t>;
using Value = std::variant<int32_t, uint32_t, float, bool, std::vector<int32_t>, std::vector<float>>;
using Parameters = std::vector<std::pair<std::string, Value>>;
using Sections = std::vector<std::pair<std::string, Parameters>>;

// Maps each variant alternative to a VariantArray tagged with the matching VariantType and fills
// only that type's data slot. The positional zeros leave the other typed data vectors unset, so a
// reader sees exactly one of them.
inline fb::Offset<ser::VariantArray> ValueArray(fb::FlatBufferBuilder& b, const Value& value) {
  if (auto* list = std::get_if<std::vector<int32_t>>(&value)) {
    // The shape stores the count as uint16, so a list is described correctly only up to 65535
    // entries.
    const uint16_t n = static_cast<uint16_t>(list->size());
    auto shape = b.CreateVector(&n, 1);
    return ser::CreateVariantArray(b, ser::VariantType::Int32, shape, 0, 0, b.CreateVector(*list));
  }
  if (auto* list = std::get_if<std::vector<float>>(&value)) {
    const uint16_t n = static_cast<uint16_t>(list->size());
    auto shape = b.CreateVector(&n, 1);
    return ser::CreateVariantArray(b, ser::VariantType::Float, shape, 0, 0, 0, b.CreateVector(*list));
  }
  // Scalars are stored as one-element arrays of shape [1], all sharing this shape vector.
  const uint16_t one = 1;
  auto shape = b.CreateVector(&one, 1);
  if (auto* i = std::get_if<int32_t>(&value))
    return ser::CreateVariantArray(b, ser::VariantType::Int32, shape, 0, 0, b.CreateVector(i, 1));
  if (auto* u = std::get_if<uint32_t>(&value))
    return ser::CreateVariantArray(b, ser::VariantType::UInt32, shape, 0, b.CreateVector(u, 1));
  if (auto* f = std::get_if<float>(&value))
    return ser::CreateVariantArray(b, ser::VariantType::Float, shape, 0, 0, 0, b.CreateVector(f, 1));
  // Reached only for bool, because every other alternative returned above. It is stored as one
  // byte, 1 or 0.
  const uint8_t byte = std::get<bool>(value) ? 1 : 0;
  return ser::CreateVariantArray(b, ser::VariantType::Bool, shape, b.CreateVector(&byte, 1));
}

// Section names are hashed; a name starting with '#' is a hexadecimal id.
inline uint32_t SectionId(const std::string& name) {
  // rfind('#', 0) == 0 is a prefix test. "#1F" parses as base 16 to id 31, and a non-hex tail
  // makes stoul throw. Any other name is hashed with Fnv1a32.
  return name.rfind('#', 0) == 0 ? static_cast<uint32_t>(std::stoul(name.substr(1), nullptr, 16))
                                 : ser::Fnv1a32(name.c_str());
}

// One ParameterSection per entry of `sections`, each holding its parameters keyed by Fnv1a32 of
// the key text.
inline Bytes MakeSet(const Sections& sections) {
  // 512 is only the starting capacity; the builder grows as needed.
  fb::FlatBufferBuilder b(512);
  std::vector<fb::Offset<ser::ParameterSection>> sectionOffsets;
  for (const auto& [name, parameters] : sections) {
    std::vector<fb::Offset<ser::Parameter>> offsets;
    for (const auto& [key, value] : parameters)
      offsets.push_back(ser::CreateParameter(b, ser::Fnv1a32(key.c_str()), ValueArray(b, value)));
    // CreateVectorOfSortedTables sorts by the tables' key fields, so the order of parameters and
    // sections in the input does not change the bytes' meaning.
    sectionOffsets.push_back(ser::CreateParameterSection(b, SectionId(name), b.CreateVectorOfSortedTables(&offsets)));
  }
  // FinishSizePrefixed puts a 4-byte length before the root, which the copied bytes include.
  b.FinishSizePrefixed(ser::CreateParameterSet(b, b.CreateVectorOfSortedTables(&sectionOffsets), 0));
  // The bytes are copied out because the buffer belongs to the builder, which dies on return.
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// The range section as a frame's state changes carry it.
inline Bytes RangeInfoSet(uint32_t bins, float offset = 0.5f, float binLength = 0.0714f) {
  // Built by hand so that NumberOfBins is UInt32 and the section id is kRangeSection itself, not a
  // hashed name.
  fb::FlatBufferBuilder b(256);
  // One shape vector [1] per parameter, created inline, describes each scalar.
  const uint16_t one = 1;
  std::vector<fb::Offset<ser::Parameter>> p{
      ser::CreateParameter(
          b, ser::Fnv1a32("NumberOfBins"),
          ser::CreateVariantArray(b, ser::VariantType::UInt32, b.CreateVector(&one, 1), 0, b.CreateVector(&bins, 1))),
      ser::CreateParameter(b, ser::Fnv1a32("RangeOffset"),
                           ser::CreateVariantArray(b, ser::VariantType::Float, b.CreateVector(&one, 1), 0, 0, 0,
                                                   b.CreateVector(&offset, 1))),
      ser::CreateParameter(b, ser::Fnv1a32("BinLength"),
                           ser::CreateVariantArray(b, ser::VariantType::Float, b.CreateVector(&one, 1), 0, 0, 0,
                                                   b.CreateVector(&binLength, 1)))};
  std::vector<fb::Offset<ser::ParameterSection>> s{
      ser::CreateParameterSection(b, kRangeSection, b.CreateVectorOfSortedTables(&p))};
  b.FinishSizePrefixed(ser::CreateParameterSet(b, b.CreateVectorOfSortedTables(&s), 0));
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// The records of a node with one parent: record 1 is the parent, record 2 the node's own (an
// in-place node is run with own = 1).
struct OneParentSlots {
  // Three records: index 0 is unused, 1 is the parent and 2 is the node's output.
  std::vector<FrameRecord> records = std::vector<FrameRecord>(3);
  // The parent list names record 1 only.
  std::vector<uint32_t> parent{1};
  // With own = 1 the node writes over its parent's record.
  ProcessResult Run(FlowNode& node, uint32_t own = 2) { return node.Process(records, parent, own); }
};

// Float arrays carry an explicit shape because the frames are multi-dimensional; the semantic
// defaults to the baseband I/Q array.
struct FloatArray {
  uint32_t semantic = kBbiq;
  std::vector<uint16_t> shape;
  std::vector<float> values;
};
// UInt arrays get shape [n] in WriteFrame, so they carry no shape of their own.
struct UIntArray {
  uint32_t semantic = 0;
  std::vector<uint32_t> values;
};
// The semantic defaults to the range-bin array.
struct IntArray {
  uint32_t semantic = kRangeBin;
  std::vector<uint16_t> shape;
  std::vector<int32_t> values;
};

// One frame with one signal; arrays sorted by semantic; `stateChanges` as carried bytes.
inline void WriteFrame(FrameRecord& record, uint32_t sequence, uint64_t timestamp, uint32_t signal,
                       const std::vector<FloatArray>& floats, const std::vector<UIntArray>& uints = {},
                       const std::vector<IntArray>& ints = {}, const Bytes& stateChanges = {}) {
  record.Clear();
  auto& b = record.builder;
  // The arrays of all three kinds are collected here and sorted together below, so their stored
  // order follows semantic and not kind.
  std::vector<fb::Offset<ser::SignalArray>> arrays;
  for (const auto& a : floats) {
    auto shape = b.CreateVector(a.shape);
    auto data = b.CreateVector(a.values);
    arrays.push_back(ser::CreateSignalArray(b, a.semantic,
                                            ser::CreateVariantArray(b, ser::VariantType::Float, shape, 0, 0, 0, data)));
  }
  for (const auto& a : uints) {
    // For example, a mask list {5} becomes shape [1].
    const uint16_t n = static_cast<uint16_t>(a.values.size());
    auto shape = b.CreateVector(&n, 1);
    auto data = b.CreateVector(a.values);
    arrays.push_back(
        ser::CreateSignalArray(b, a.semantic, ser::CreateVariantArray(b, ser::VariantType::UInt32, shape, 0, data)));
  }
  for (const auto& a : ints) {
    auto shape = b.CreateVector(a.shape);
    auto data = b.CreateVector(a.values);
    arrays.push_back(
        ser::CreateSignalArray(b, a.semantic, ser::CreateVariantArray(b, ser::VariantType::Int32, shape, 0, 0, data)));
  }
  auto arrayVector = b.CreateVectorOfSortedTables(&arrays);
  std::vector<fb::Offset<ser::Signal>> signals{ser::CreateSignal(b, signal, arrayVector)};
  auto signalVector = b.CreateVector(signals);
  // A zero offset leaves the frame without a state_changes field; the readers below treat that as
  // no state changes.
  fb::Offset<fb::Vector<uint8_t>> changes = 0;
  if (!stateChanges.empty()) {
    // Aligns the vector's data to 8 bytes so the nested size-prefixed set starts on an 8-byte
    // boundary inside the frame.
    b.ForceVectorAlignment(stateChanges.size(), 1, 8);
    changes = b.CreateVector(stateChanges);
  }
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, sequence, timestamp, 0, changes, signalVector));
  // Called only after Finish, once the record holds a complete frame.
  record.MarkWritten();
}

// A single-channel frame: I values then Q values, shape [2, n].
inline void WriteTarnFrame(FrameRecord& record, uint32_t sequence, const std::vector<float>& iq,
                           const Bytes& stateChanges = {}) {
  // The timestamp is 1000 + sequence, so sequence 3 gives 1003. Eight iq floats give shape [2, 4];
  // with an odd count the shape drops the last value, though the data keeps it.
  WriteFrame(record, sequence, 1000 + sequence, kTarn, {{kBbiq, {2, static_cast<uint16_t>(iq.size() / 2)}, iq}}, {}, {},
             stateChanges);
}

// A multi-channel baseband frame [channels, 2, bins] with its masks.
inline void WriteWrenFrame(FrameRecord& record, uint32_t sequence, uint16_t channels, const std::vector<float>& bbiq,
                           uint32_t txMask, uint32_t rxMask, const Bytes& stateChanges = {}) {
  // bins = size / (2 * channels). For example, 3 channels and 48 floats give 8 bins and shape [3,
  // 2, 8]. The masks become one-element UInt32 arrays.
  const uint16_t bins = static_cast<uint16_t>(bbiq.size() / (2u * channels));
  WriteFrame(record, sequence, 1000 + sequence, kWren, {{kBbiq, {channels, 2, bins}, bbiq}},
             {{kTxMask, {txMask}}, {kRxMask, {rxMask}}}, {}, stateChanges);
}

// Reading back.
struct ArrayView {
  // Stays false when no matching signal and array exist; the other fields then keep their
  // defaults.
  bool present = false;
  ser::VariantType type = ser::VariantType::Bool;
  std::vector<uint16_t> shape;
  std::vector<float> floats;
  std::vector<int32_t> ints;
  std::vector<uint32_t> uints;
  std::vector<int16_t> shorts;
};

// Copies shape and every present data vector of the array `array` inside signal `signal`. On
// duplicate matches a later one overwrites type and whatever vectors it carries.
inline ArrayView ReadArray(FrameRecord& record, uint32_t signal, uint32_t array) {
  ArrayView view;
  const auto* frame = record.GetSignalFrame();
  // A record with no frame, or a frame without signals, gives a view that is not present.
  if (!frame || !frame->signals()) return view;
  for (const auto* s : *frame->signals()) {
    if (s->signal_semantic() != signal || !s->arrays()) continue;
    for (const auto* a : *s->arrays()) {
      if (a->array_semantic() != array) continue;
      const auto* v = a->array();
      view.present = true;
      view.type = v->type();
      if (v->shape()) view.shape.assign(v->shape()->begin(), v->shape()->end());
      if (v->data_float()) view.floats.assign(v->data_float()->begin(), v->data_float()->end());
      if (v->data_int32()) view.ints.assign(v->data_int32()->begin(), v->data_int32()->end());
      if (v->data_uint32()) view.uints.assign(v->data_uint32()->begin(), v->data_uint32()->end());
      if (v->data_int16()) view.shorts.assign(v->data_int16()->begin(), v->data_int16()->end());
    }
  }
  return view;
}

// Array semantics of the first signal, in stored order.
inline std::vector<uint32_t> ArraySemantics(FrameRecord& record) {
  // Reads the first signal only. After WriteFrame its arrays come out in ascending semantic order.
  std::vector<uint32_t> ids;
  const auto* frame = record.GetSignalFrame();
  // An empty frame or an empty signals vector gives an empty list.
  if (!frame || !frame->signals() || frame->signals()->size() == 0) return ids;
  for (const auto* a : *frame->signals()->Get(0)->arrays()) ids.push_back(a->array_semantic());
  return ids;
}

inline bool HasStateChanges(FrameRecord& record) {
  const auto* frame = record.GetSignalFrame();
  // True only for a non-empty state_changes vector; a missing field and an empty one both count as
  // absent.
  return frame && frame->state_changes() && frame->state_changes()->size() > 0;
}

// The first Double of an array, read with the generated accessors; NaN when absent.
inline double ReadDouble(FrameRecord& record, uint32_t signal, uint32_t array) {
  // NaN stands for "absent", so callers test with std::isnan rather than compare.
  const auto* frame = record.GetSignalFrame();
  if (frame == nullptr || frame->signals() == nullptr) return std::nan("");
  for (const auto* s : *frame->signals()) {
    if (s->signal_semantic() != signal || s->arrays() == nullptr) continue;
    for (const auto* a : *s->arrays())
      if (a->array_semantic() == array && a->array()->data_double() && a->array()->data_double()->size() > 0)
        return a->array()->data_double()->Get(0);
  }
  return std::nan("");
}

// A multi-channel run in SupportedTxRxSets [0, 4]: frames follow set 0 ((1,3), (2,3)) while
// ModePresetIndex is 0 and set 4 ((1,2), (2,1)) while it is 1; the switches are "ModeChange" state
// changes at the given frames.
class ModeSchedule {
 public:
  // Transmit and receive masks for one frame, plus the state-change bytes that frame carries,
  // which are empty unless a switch falls on it.
  struct Frame {
    uint32_t txMask;
    uint32_t rxMask;
    Bytes stateChanges;
  };
  explicit ModeSchedule(std::vector<std::pair<uint32_t, int32_t>> switches) : switches_(std::move(switches)) {}
  // Frame k, in order k = 0, 1, ...
  Frame Next(uint32_t k) {
    // The transmit mask alternates by parity: even k gives 1, odd k gives 2.
    Frame frame{k % 2 ? 2u : 1u, 0, {}};
    // Every switch at frame k sets index_ and the ModeChange set; when two entries share k, the
    // later one wins.
    for (const auto& [at, index] : switches_) {
      if (at != k) continue;
      index_ = index;
      frame.stateChanges = MakeSet({{"ModeChange", {{"ModePresetIndex", index}}}});
    }
    // Index 0 gives rx 3 on every frame. Any other index alternates rx 2 on even k and 1 on odd k,
    // so frame 0 is (1,2) and frame 1 is (2,1).
    frame.rxMask = index_ == 0 ? 3u : (k % 2 ? 1u : 2u);
    return frame;
  }

 private:
  std::vector<std::pair<uint32_t, int32_t>> switches_;  // (frame, ModePresetIndex)
  // Persists across calls, so Next must be called with k rising from 0 for switches to take effect
  // in order.
  int32_t index_ = 0;
};

// FNV-1a (64-bit) over the bit patterns of the values: pins outputs bit for bit in one number.
inline uint64_t BitDigest(std::span<const float> values) {
  // The standard 64-bit FNV offset basis; the multiplier below is the 64-bit FNV prime.
  uint64_t h = 0xCBF29CE484222325u;
  for (float v : values) {
    uint32_t bits = 0;
    // memcpy reads the bit pattern without aliasing issues, so 0.0 and -0.0 hash differently, as
    // do NaNs with different payloads.
    std::memcpy(&bits, &v, sizeof bits);
    // Feeds the low byte first whatever the host's byte order, so the digest is the same on any
    // machine.
    for (int shift = 0; shift < 32; shift += 8) {
      h ^= (bits >> shift) & 0xFFu;
      h *= 0x100000001B3u;
    }
  }
  return h;
}

}  // namespace radar

}  // namespace Quillon::Corvane::TestKit
