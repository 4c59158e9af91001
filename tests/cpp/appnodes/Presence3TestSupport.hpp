#pragma once
// Shared by the "presence3" tests: tracker frames and parameter sets built with the generated table
// builders, tracker rows in the tracker's column layout, a node rig that captures what it publishes.
#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Core/Corvane.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistry.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Nodes/AppNodes/Presence3/Presence3.hpp"
#include "kit/CapturingServices.hpp"
#include "kit/SemanticIds.hpp"
#include "kit/TypedParameters.hpp"

namespace Presence3Test {

namespace fb = ::flatbuffers;
namespace ser = ::Quillon::Serialization;
using namespace Quillon::Corvane;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kTracker = TestKit::radar::kTracker;
constexpr uint32_t kDeadIds = TestKit::radar::kDeadTrackIds, kTime = TestKit::radar::kTrackerTime,
                   kMatrix = TestKit::radar::kTrackMatrix;
constexpr uint32_t kPresence = TestKit::radar::kPresence;
constexpr uint32_t kTrackId = TestKit::radar::kPresenceTrackIds, kValues = TestKit::radar::kPresenceValues,
                   kOutputIds = TestKit::radar::kPresenceOutputIds;
constexpr uint32_t kFast = TestKit::radar::kFast, kSlow = TestKit::radar::kSlow;
constexpr uint32_t kFreezeSemantic = TestKit::radar::kSetSemantic, kFastCtrl = 0x1178152C, kSlowCtrl = 0x51C8953F;
constexpr uint32_t kTrackSort = 0x151FCD28;
enum Mode { SS = 0, SF = 1, WF = 2 };

using Quillon::Corvane::TestKit::typed::B;
using Quillon::Corvane::TestKit::typed::Build;
using Quillon::Corvane::TestKit::typed::F;
using Quillon::Corvane::TestKit::typed::I;
using Quillon::Corvane::TestKit::typed::Keys;
using Quillon::Corvane::TestKit::typed::U;
using Quillon::Corvane::TestKit::typed::V;

// Dotted keys ("Section.Name") go to the section before the dot; `sections` adds whole sections.
inline Bytes Set(const Keys& dotted, const std::vector<std::pair<std::string, Keys>>& sections = {}) {
  std::vector<std::pair<std::string, Keys>> all;
  auto sectionOf = [&all](const std::string& name) -> Keys& {
    for (auto& [n, k] : all)
      if (n == name) return k;
    all.emplace_back(name, Keys{});
    return all.back().second;
  };
  for (const auto& [key, value] : dotted) {
    const size_t dot = key.find('.');
    sectionOf(key.substr(0, dot)).emplace_back(key.substr(dot + 1), value);
  }
  for (const auto& [name, keys] : sections)
    for (const auto& kv : keys) sectionOf(name).push_back(kv);
  fb::FlatBufferBuilder b(4096);
  std::vector<fb::Offset<ser::ParameterSection>> offsets;
  for (const auto& [name, keys] : all) {
    std::vector<fb::Offset<ser::Parameter>> ps;
    for (const auto& [key, value] : keys)
      ps.push_back(ser::CreateParameter(b, ser::Fnv1a32(key.c_str()), Build(b, value)));
    offsets.push_back(ser::CreateParameterSection(b, ser::Fnv1a32(name.c_str()), b.CreateVectorOfSortedTables(&ps)));
  }
  b.FinishSizePrefixed(ser::CreateParameterSet(b, b.CreateVectorOfSortedTables(&offsets), 0));
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// The node's own sections: a noise-map controller section per map.
inline const std::vector<SectionRef>& NodeSections() {
  static const std::vector<SectionRef> sections{
      {0, ser::Fnv1a32("p3")}, {0, ser::Fnv1a32("nmap_fast")}, {0, ser::Fnv1a32("nmap_slow")}};
  return sections;
}
inline std::vector<std::pair<std::string, Keys>> Controllers(float width, int32_t maxIntervals = 10) {
  return {{"nmap_fast",
           {{"__semantic_nmapCtrl", U(kFast)},
            {"RangeSectorFreeze", F({width})},
            {"MaxRangeIntervals", I({maxIntervals})}}},
          {"nmap_slow",
           {{"__semantic_nmapCtrl", U(kSlow)},
            {"RangeSectorFreeze", F({width * 2})},
            {"MaxRangeIntervals", I({maxIntervals})}}}};
}

// One track row of 46 columns. The locked and best node is the first associated node of the mode
// (3 + mode), whose cluster is slot 0 of list 0 (SS) or list 1 (SF, WF).
struct Track {
  float id = 1;
  float range = 2.0f;
  float speed = 0.0f;
  float status = 2;
  Mode mode = SS;
  float updates = 10;
  float lastUpdate = 10, lastDetection = 10;
  float walkTest = 0;
  float snr = 100.0f;
  bool cluster = true;
};
inline std::vector<float> Row(const Track& t) {
  std::vector<float> r(46, 0.0f);
  r[0] = t.id;
  r[1] = t.updates;
  r[2] = t.lastUpdate;
  r[3] = t.lastDetection;
  r[4] = t.status;
  r[5] = 5.0f * t.mode;
  r[7] = 12;
  r[8] = 500;
  r[11] = 2;
  r[12] = t.cluster ? 1 : 0;
  r[13] = t.walkTest;
  r[14] = r[18] = 3.0f + t.mode;
  r[15] = r[19] = t.range;
  r[16] = r[20] = t.speed;
  r[17] = r[21] = 5.0f;
  if (t.cluster) {
    const float group[6] = {t.mode == SS ? 0.0f : 1.0f, 0, t.id * 10, t.range, t.speed, t.snr};
    std::copy(group, group + 6, r.begin() + 22);
  }
  return r;
}
inline std::vector<float> Rows(const std::vector<Track>& tracks) {
  std::vector<float> all;
  for (const Track& t : tracks) {
    const auto r = Row(t);
    all.insert(all.end(), r.begin(), r.end());
  }
  return all;
}

// A tracker frame; an empty optional leaves that array out, an explicit shape overrides the usual one.
struct TrackerFrame {
  uint32_t sequence = 1;
  uint64_t timestamp = 5000;
  std::optional<std::vector<double>> time = std::vector<double>{0.05};
  std::optional<std::vector<float>> matrix = std::vector<float>{};
  std::optional<std::vector<uint16_t>> matrixShape;
  std::optional<std::vector<uint32_t>> dead = std::vector<uint32_t>{};
  std::optional<std::vector<uint16_t>> deadShape;
};
inline void Write(FrameRecord& record, const TrackerFrame& f) {
  record.Clear();
  auto& b = record.builder;
  std::vector<fb::Offset<ser::SignalArray>> arrays;
  if (f.time) {
    const uint16_t n = uint16_t(f.time->size());
    arrays.push_back(ser::CreateSignalArray(b, kTime,
                                            ser::CreateVariantArray(b, ser::VariantType::Double, b.CreateVector(&n, 1),
                                                                    0, 0, 0, 0, b.CreateVector(*f.time))));
  }
  if (f.matrix) {
    const std::vector<uint16_t> shape =
        f.matrixShape ? *f.matrixShape : std::vector<uint16_t>{uint16_t(f.matrix->size() / 46), 46};
    arrays.push_back(ser::CreateSignalArray(b, kMatrix,
                                            ser::CreateVariantArray(b, ser::VariantType::Float, b.CreateVector(shape),
                                                                    0, 0, 0, b.CreateVector(*f.matrix))));
  }
  if (f.dead) {
    const std::vector<uint16_t> shape = f.deadShape ? *f.deadShape : std::vector<uint16_t>{1, uint16_t(f.dead->size())};
    const auto shapeOffset = shape.empty() ? fb::Offset<fb::Vector<uint16_t>>() : b.CreateVector(shape);
    arrays.push_back(ser::CreateSignalArray(
        b, kDeadIds, ser::CreateVariantArray(b, ser::VariantType::UInt32, shapeOffset, 0, b.CreateVector(*f.dead))));
  }
  auto arrayVector = b.CreateVectorOfSortedTables(&arrays);
  std::vector<fb::Offset<ser::Signal>> signals{ser::CreateSignal(b, kTracker, arrayVector)};
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, f.sequence, f.timestamp, 0, 0, b.CreateVector(signals)));
  record.MarkWritten();
  record.lastResult = 0;
}

using Quillon::Corvane::TestKit::CapturingServices;

inline const ser::ParameterSet* RootOf(const Bytes& bytes) {
  fb::Verifier verifier(bytes.data(), bytes.size());
  EXPECT_TRUE(verifier.VerifySizePrefixedBuffer<ser::ParameterSet>(nullptr));
  return fb::GetSizePrefixedRoot<ser::ParameterSet>(bytes.data());
}

// What one published set says.
struct Published {
  uint32_t semantic = 0;
  uint32_t section = 0;
  std::vector<uint16_t> shape;
  std::vector<float> values;  // RangeFreezeIntervals or PriorityVec
  std::vector<uint32_t> ids;  // IDVec
};
inline Published Read(const Bytes& bytes) {
  Published p;
  const ser::ParameterSet* set = RootOf(bytes);
  p.semantic = set->semantic();
  const ser::ParameterSection* s = set->array()->Get(0);
  p.section = s->name();
  for (const ser::Parameter* parameter : *s->parameters()) {
    const ser::VariantArray* v = parameter->values();
    if (v->data_float()) {
      p.values.assign(v->data_float()->begin(), v->data_float()->end());
      p.shape.assign(v->shape()->begin(), v->shape()->end());
    }
    if (v->data_uint32()) p.ids.assign(v->data_uint32()->begin(), v->data_uint32()->end());
  }
  return p;
}

inline std::shared_ptr<FlowNode> MakePresence3(uint32_t id = 9) {
  auto factory = NodeRegistry::Instance().Find(ser::Fnv1a32("presence3"));
  EXPECT_TRUE(factory);
  return factory(id);
}

// A node with its parent in record 1 and its own frame in record 2.
struct Rig {
  std::shared_ptr<FlowNode> owner = MakePresence3();
  Presence3& node = dynamic_cast<Presence3&>(*owner);
  CapturingServices services;
  std::vector<FrameRecord> records = std::vector<FrameRecord>(3);

  explicit Rig(const Bytes& set) {
    node.services = &services;
    node.SetParameters(FlowContext{}, set, NodeSections());
  }
  ProcessResult Run(const TrackerFrame& frame) {
    Write(records[1], frame);
    services.events.sets.clear();
    const std::vector<uint32_t> parents{1};
    return node.Process(records, parents, 2);
  }
  ProcessResult Tracks(uint32_t sequence, const std::vector<Track>& tracks, std::vector<uint32_t> dead = {}) {
    TrackerFrame f;
    f.sequence = sequence;
    f.timestamp = 5000 + 50 * sequence;
    f.time = std::vector<double>{sequence * 0.05};
    f.matrix = Rows(tracks);
    f.dead = std::move(dead);
    return Run(f);
  }
  std::vector<Published> Sets() const {
    std::vector<Published> out;
    for (const Bytes& s : services.events.sets) out.push_back(Read(s));
    return out;
  }
  const ser::VariantArray* Out(uint32_t array) {
    const ser::SignalFrame* frame = records[2].GetSignalFrame();
    if (frame == nullptr || frame->signals() == nullptr) return nullptr;
    for (const ser::Signal* s : *frame->signals())
      if (s->signal_semantic() == kPresence && s->arrays())
        for (const ser::SignalArray* a : *s->arrays())
          if (a->array_semantic() == array) return a->array();
    return nullptr;
  }
  std::vector<float> Values() {
    const ser::VariantArray* v = Out(kValues);
    return v && v->data_float() ? std::vector<float>(v->data_float()->begin(), v->data_float()->end())
                                : std::vector<float>{};
  }
};

// One enabled root that makes every track within 0..50 m and -10..10 m/s Active.
inline Keys ActiveFilter() {
  return {{"GenAppFilter1.FilterEnabled", I({1})},      {"GenAppFilter1.FilterType", I({1})},
          {"GenAppFilter1.FilterTag", I({2})},          {"GenAppFilter1.TrellisModeExt", I({3})},
          {"GenAppFilter1.RangeLim", F({0, 50})},       {"GenAppFilter1.RadSpeedLim1", F({-10, 10})},
          {"GenAppFilter1.AccLLRLim", F({-1000, 1000})}};
}
inline Keys operator+(Keys a, const Keys& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace Presence3Test
