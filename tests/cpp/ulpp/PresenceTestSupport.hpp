/*
 * Builds FlatBuffers inputs and reads back outputs for the presence-node tests. MakeSet turns
 * named sections of typed values into a size-prefixed ParameterSet. WriteClusterFrame and
 * WriteDetections fill a parent FrameRecord with one cluster signal of Float arrays, clearing the
 * record first so each call replaces the previous frame. FindArray, ReadPositions and
 * IsPresenceEvent decode what a node wrote or published. RecordingServices is attached as a node's
 * services, keeps a copy of every published set with its sender, and reports time and sequence 0.
 */
#pragma once
// Frames, parameter sets and a recording event sink for the presence-node tests, built with the
// generated table builders only.
#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Core/Corvane.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/Schema.hpp"
#include "kit/SemanticIds.hpp"

namespace Quillon::Corvane::TestKit::presence {

namespace fb = ::flatbuffers;
namespace ser = ::Quillon::Serialization;

// Most ids are taken from the radar kit so both test families agree on them; the zone-positions
// array and the fast and slow tags are defined here.
constexpr uint32_t kCluster = TestKit::radar::kCluster;
constexpr uint32_t kHumanPresence = TestKit::radar::kAppOutput;
constexpr uint32_t kDetection2D = TestKit::radar::kDetection2D;
constexpr uint32_t kZonePositions = 0x2BFEBE3C;
constexpr uint32_t kNodeId = TestKit::radar::kNodeId;
constexpr uint32_t kAppLogicState = TestKit::radar::kAppState;
constexpr uint32_t kClusterPd1 = TestKit::radar::kClusterPd1;
constexpr uint32_t kPowerPerBin = TestKit::radar::kPowerPerBin;
constexpr uint32_t kFastTag = 0x029402AF;
constexpr uint32_t kSlowTag = 0x6D9542B8;

// Records every published set; one tap-less, clock-less run.
class RecordingServices : public FlowServices, public FlowEvents, public FlowClock {
 public:
  // The object serves as its own event sink and clock, with no shared memory.
  FlowEvents& GetEvents() override { return *this; }
  FlowClock& GetClock() override { return *this; }
  IFlowSharedMemory* GetSharedMemory() override { return nullptr; }
  // Accepts every tapped frame without keeping it.
  bool TapFrame(uint32_t, std::span<const uint8_t>) override { return true; }
  // The bytes are copied so tests can read them after the call returns; senders[i] belongs to
  // published[i].
  void Publish(FlowNode* sender, std::span<const uint8_t> set) override {
    published.emplace_back(set.begin(), set.end());
    senders.push_back(sender);
  }
  uint64_t Now() override { return 0; }
  uint32_t SequenceNumber() override { return 0; }
  void AddSyncPoint(uint64_t) override {}

  std::vector<std::vector<uint8_t>> published;
  std::vector<FlowNode*> senders;
};

using Value = std::variant<std::vector<float>, std::vector<int32_t>, bool, float>;
using Parameters = std::vector<std::pair<std::string, Value>>;

// The shape is one-dimensional and holds the element count. The zero offsets leave the data fields
// of the other types unset, since each element type has its own field position in
// CreateVariantArray.
inline fb::Offset<ser::VariantArray> ValueArray(fb::FlatBufferBuilder& b, const Value& value) {
  if (auto* floats = std::get_if<std::vector<float>>(&value)) {
    const uint16_t n = static_cast<uint16_t>(floats->size());
    return ser::CreateVariantArray(b, ser::VariantType::Float, b.CreateVector(&n, 1), 0, 0, 0, b.CreateVector(*floats));
  }
  if (auto* ints = std::get_if<std::vector<int32_t>>(&value)) {
    const uint16_t n = static_cast<uint16_t>(ints->size());
    return ser::CreateVariantArray(b, ser::VariantType::Int32, b.CreateVector(&n, 1), 0, 0, b.CreateVector(*ints));
  }
  // A scalar float or bool is stored as a one-element array of shape [1].
  const uint16_t one = 1;
  if (auto* f = std::get_if<float>(&value))
    return ser::CreateVariantArray(b, ser::VariantType::Float, b.CreateVector(&one, 1), 0, 0, 0, b.CreateVector(f, 1));
  const uint8_t byte = std::get<bool>(value) ? 1 : 0;
  // ForceDefaults makes the builder write scalar fields even when they equal their schema default.
  // It is switched off again so later tables from the same builder are unaffected.
  b.ForceDefaults(true);
  auto array = ser::CreateVariantArray(b, ser::VariantType::Bool, b.CreateVector(&one, 1), b.CreateVector(&byte, 1));
  b.ForceDefaults(false);
  return array;
}

// A set of named sections.
inline std::vector<uint8_t> MakeSet(const std::vector<std::pair<std::string, Parameters>>& sections) {
  fb::FlatBufferBuilder b(512);
  std::vector<fb::Offset<ser::ParameterSection>> offsets;
  for (const auto& [name, parameters] : sections) {
    std::vector<fb::Offset<ser::Parameter>> values;
    for (const auto& [key, value] : parameters)
      values.push_back(ser::CreateParameter(b, ser::Fnv1a32(key.c_str()), ValueArray(b, value)));
    offsets.push_back(
        ser::CreateParameterSection(b, ser::Fnv1a32(name.c_str()), b.CreateVectorOfSortedTables(&values)));
  }
  b.FinishSizePrefixed(ser::CreateParameterSet(b, b.CreateVectorOfSortedTables(&offsets), 0));
  // Returns a copy of the finished buffer, size prefix included.
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// The semantic defaults to the detection array.
struct FloatTable {
  uint32_t semantic = kDetection2D;
  std::vector<uint16_t> shape;
  std::vector<float> values;
};

// A frame with one SIGNAL_SEMANTIC_CLUSTER signal holding the given Float arrays.
inline void WriteClusterFrame(FrameRecord& record, uint32_t sequence, uint32_t tag, std::vector<FloatTable> tables,
                              const std::vector<uint8_t>& stateChanges = {}) {
  record.Clear();
  auto& b = record.builder;
  std::vector<fb::Offset<ser::SignalArray>> arrays;
  for (const auto& t : tables) {
    auto shape = b.CreateVector(t.shape);
    auto data = b.CreateVector(t.values);
    arrays.push_back(ser::CreateSignalArray(b, t.semantic,
                                            ser::CreateVariantArray(b, ser::VariantType::Float, shape, 0, 0, 0, data)));
  }
  // The arrays are sorted by their key as well.
  auto arrayVector = b.CreateVectorOfSortedTables(&arrays);
  std::vector<fb::Offset<ser::Signal>> signals{ser::CreateSignal(b, kCluster, arrayVector)};
  // A null offset means the frame carries no state-change vector.
  fb::Offset<fb::Vector<uint8_t>> changes = 0;
  if (!stateChanges.empty()) {
    // Aligns the state-change bytes on an 8-byte boundary.
    b.ForceVectorAlignment(stateChanges.size(), 1, 8);
    changes = b.CreateVector(stateChanges);
  }
  // The timestamp is 5000 + sequence, which tests use to tell which parent's header was copied
  // (sequence 9 gives 5009).
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, sequence, 5000 + sequence, tag, changes, b.CreateVector(signals)));
  record.MarkWritten();
  // Records the parent's last result as Continue along with the frame.
  record.lastResult = static_cast<uint32_t>(ProcessResult::Continue);
}

// One detection row [r, 0, theta] per entry.
inline void WriteDetections(FrameRecord& record, uint32_t sequence, uint32_t tag,
                            const std::vector<std::pair<float, float>>& rows) {
  // Shape [rows, 3]; an empty list still writes a [0, 3] table.
  FloatTable table{kDetection2D, {static_cast<uint16_t>(rows.size()), 3}, {}};
  for (const auto& [r, theta] : rows) table.values.insert(table.values.end(), {r, 0.0f, theta});
  WriteClusterFrame(record, sequence, tag, {table});
}

// present is true only when the array was found with Int16 type; otherwise shape and values may
// still be filled, or left empty.
struct Int16Table {
  bool present = false;
  std::vector<uint16_t> shape;
  std::vector<int16_t> values;
};

// Returns the first array with the given semantic inside the first signal with the given semantic
// that holds it. It returns null when there is no frame, no signals or no match, and skips signals
// without arrays.
inline const ser::VariantArray* FindArray(FrameRecord& record, uint32_t signal, uint32_t array) {
  const auto* frame = record.GetSignalFrame();
  if (!frame || !frame->signals()) return nullptr;
  for (const auto* s : *frame->signals()) {
    if (s->signal_semantic() != signal || !s->arrays()) continue;
    for (const auto* a : *s->arrays())
      if (a->array_semantic() == array) return a->array();
  }
  return nullptr;
}

inline Int16Table ReadPositions(FrameRecord& record) {
  Int16Table table;
  const auto* array = FindArray(record, kHumanPresence, kZonePositions);
  if (!array) return table;
  // Shape and values are copied even when the type is not Int16; values come only from the Int16
  // data field.
  table.present = array->type() == ser::VariantType::Int16;
  if (array->shape()) table.shape.assign(array->shape()->begin(), array->shape()->end());
  if (array->data_int16()) table.values.assign(array->data_int16()->begin(), array->data_int16()->end());
  return table;
}

// A published presence event as the receiver reads it: semantic 0, section "PresenceState" with
// Bool "PresenceStateToggle" [1] = true.
inline bool IsPresenceEvent(std::span<const uint8_t> bytes) {
  // Verifying first makes malformed bytes give false instead of being read out of bounds.
  if (!ser::VerifySizePrefixedParameterSet(bytes)) return false;
  const auto* set = ser::GetSizePrefixedRoot<ser::ParameterSet>(bytes.data());
  if (set->semantic() != 0 || !set->array() || set->array()->size() != 1) return false;
  const auto* section = set->array()->Get(0);
  if (section->name() != ser::Fnv1a32("PresenceState") || !section->parameters() || section->parameters()->size() != 1)
    return false;
  const auto* parameter = section->parameters()->Get(0);
  const auto* values = parameter->values();
  return parameter->name() == ser::Fnv1a32("PresenceStateToggle") && values &&
         values->type() == ser::VariantType::Bool && values->shape() && values->shape()->size() == 1 &&
         values->shape()->Get(0) == 1 && values->data_bool() && values->data_bool()->size() == 1 &&
         values->data_bool()->Get(0) != 0;
}

}  // namespace Quillon::Corvane::TestKit::presence
