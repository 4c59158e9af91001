#pragma once
// Shared by the tracker node tests: parameter sets of typed values built with the generated table
// builders, the two map sections a tracker reads, cluster frames and a node rig.
#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistry.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Nodes/Tracker/TrackerNode.hpp"
#include "kit/PublisherNode.hpp"
#include "kit/RadarFrames.hpp"
#include "kit/TypedParameters.hpp"

namespace TrackerNodeTest {

namespace fb = ::flatbuffers;
namespace ser = ::Quillon::Serialization;
using namespace Quillon::Corvane;
using Quillon::Corvane::TestKit::radar::Bytes;

constexpr uint32_t kFast = TestKit::radar::kFast;
constexpr uint32_t kSlow = TestKit::radar::kSlow;
constexpr uint32_t kCluster = TestKit::radar::kCluster;
constexpr uint32_t kPd0 = TestKit::radar::kClusterPd0, kPd1 = TestKit::radar::kClusterPd1;
constexpr uint32_t kTracker = TestKit::radar::kTracker;
constexpr uint32_t kDeadIds = TestKit::radar::kDeadTrackIds, kTime = TestKit::radar::kTrackerTime,
                   kMatrix = TestKit::radar::kTrackMatrix;
constexpr float kCarrier = 7.29e9f;  // EURegion default

using TestKit::typed::B;
using TestKit::typed::Build;
using TestKit::typed::F;
using TestKit::typed::Fm;
using TestKit::typed::I;
using TestKit::typed::Im;
using TestKit::typed::Keys;
using TestKit::typed::Make;
using TestKit::typed::S;
using TestKit::typed::U;
using TestKit::typed::V;
using SectionList = std::vector<std::pair<std::string, Keys>>;

// Sections by name (a name starting with '#' is a hexadecimal id), keys by name.
inline Bytes Set(const SectionList& sections) {
  fb::FlatBufferBuilder b(2048);
  std::vector<fb::Offset<ser::ParameterSection>> offsets;
  for (const auto& [name, keys] : sections) {
    std::vector<fb::Offset<ser::Parameter>> ps;
    for (const auto& [key, value] : keys)
      ps.push_back(ser::CreateParameter(b, ser::Fnv1a32(key.c_str()), Build(b, value)));
    offsets.push_back(
        ser::CreateParameterSection(b, TestKit::radar::SectionId(name), b.CreateVectorOfSortedTables(&ps)));
  }
  b.FinishSizePrefixed(ser::CreateParameterSet(b, b.CreateVectorOfSortedTables(&offsets), 0));
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

inline const std::vector<SectionRef>& NodeSections() {
  static const std::vector<SectionRef> sections{{0, ser::Fnv1a32("fast")}, {0, ser::Fnv1a32("slow")}};
  return sections;
}

// The two map sections; `fps` is the chip's frame rate, the fast map's dwell 16 frames of 64 bins.
inline SectionList MapSections(float fps = 20.0f, bool thresholds = true, int32_t maxClusters = 20) {
  auto map = [&](uint32_t tag) {
    Keys k{{"__semantic_rd", U(tag)},
           {"__semantic_cluster", U(tag)},
           {"__semantic_thresholding", U(tag)},
           {"FPSDecim", I(1)},
           {"NumFramesInPD", I(16)},
           {"FramesBetweenUpdates", I(1)},
           {"FramesBeforeStart", I(0)},
           {"FFTSize", I(64)},
           {"MaxNumClusters", I(maxClusters)},
           {"VarRange_Min", F(0.001f)},
           {"VarRange_Max", F(1.0f)},
           {"VarDoppler_Min", F(0.001f)},
           {"VarDoppler_Max", F(10.0f)}};
    if (thresholds) {
      k.emplace_back("ThSNR_dB", F(std::vector<float>{10.0f}));
      k.emplace_back("RangeVec", F(std::vector<float>{5.0f}));
    }
    return k;
  };
  return {{"ChipTarn", {{"FPS", F(fps)}, {"PulseWidth", F(1e-9f)}}}, {"fast", map(kFast)}, {"slow", map(kSlow)}};
}

inline SectionList operator+(SectionList a, const SectionList& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One cluster row as the clustering nodes write it: id, range, Doppler, speed, variances, power,
// noise, members.
inline std::vector<float> Row(float id, float range, float doppler, float power = 100.0f, float noise = 1.0f) {
  const float speed = -doppler * 3e8f / (2.0f * kCarrier);
  return {id, range, doppler, speed, 0.01f, 0.1f, 0.0f, power, noise, 3.0f};
}

inline std::vector<float> Rows(const std::vector<std::vector<float>>& rows) {
  std::vector<float> all;
  for (const auto& r : rows) all.insert(all.end(), r.begin(), r.end());
  return all;
}

// A cluster frame of one map; `rangeInfo` puts the range section into its state changes.
inline void WriteClusters(FrameRecord& record, uint32_t sequence, uint32_t array, const std::vector<float>& rows,
                          bool rangeInfo = false, std::vector<uint16_t> shape = {}) {
  if (shape.empty()) shape = {static_cast<uint16_t>(rows.size() / 10), 10};
  TestKit::radar::WriteFrame(record, sequence, 9000 + sequence, kCluster, {{array, shape, rows}}, {}, {},
                             rangeInfo ? TestKit::radar::RangeInfoSet(64, 0.0f, 0.1f) : Bytes{});
  record.lastResult = 0;
}

inline std::shared_ptr<FlowNode> MakeTracker(uint32_t id = 7) {
  auto factory = NodeRegistry::Instance().Find(ser::Fnv1a32("tracker"));
  EXPECT_TRUE(factory);
  return factory(id);
}

// A tracker with parents in records 1 and 2 and its own frame in record 3.
struct Rig {
  std::shared_ptr<FlowNode> owner = MakeTracker();
  TrackerNode& node = dynamic_cast<TrackerNode&>(*owner);
  std::vector<FrameRecord> records = std::vector<FrameRecord>(4);

  explicit Rig(const SectionList& sections) { Configure(sections); }
  Rig() = default;
  void Configure(const SectionList& sections) {
    const Bytes set = Set(sections);
    node.SetParameters(FlowContext{}, set, NodeSections());
  }
  ProcessResult Run(std::vector<uint32_t> parents = {1}) { return node.Process(records, parents, 3); }
  ProcessResult Fast(uint32_t sequence, const std::vector<float>& rows, bool rangeInfo = false) {
    WriteClusters(records[1], sequence, kPd1, rows, rangeInfo);
    return Run();
  }
  ProcessResult Slow(uint32_t sequence, const std::vector<float>& rows, bool rangeInfo = false) {
    WriteClusters(records[1], sequence, kPd0, rows, rangeInfo);
    return Run();
  }
  TestKit::radar::ArrayView Out(uint32_t array) { return TestKit::radar::ReadArray(records[3], kTracker, array); }
};

// A root that writes `count` fast-map frames of the cluster `row` (sequence numbers from `first`, the
// range section in each), then ends its data on every pass.
class ClusterRoot : public FlowNode {
 public:
  ClusterRoot(uint32_t id, uint32_t first, uint32_t count, std::vector<float> row, uint32_t map = kPd1)
      : FlowNode(id), first_(first), count_(count), row_(std::move(row)), map_(map) {}
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t>, uint32_t slot) override {
    if (written_ == count_) return ProcessResult::EndOfData;
    WriteClusters(records[slot], first_ + written_++, map_, row_, true);
    return ProcessResult::Continue;
  }

 private:
  uint32_t first_, count_, written_ = 0;
  std::vector<float> row_;
  uint32_t map_;
};

// Two ClusterRoots, slow-map frames 101 to 100 + `shortCount` and fast-map frames 201 to 200 +
// `longCount`, feeding a node of type Node (`sections` its parameters) that runs when any parent
// produced, the longer root its first parent: the sequence number of the node's frame after each
// pass that it produced in, until both roots ended. A pass with a slow-map frame updates nothing.
template <class Node>
std::vector<uint32_t> UpdatesFromTwoRoots(const SectionList& sections, const std::vector<float>& row,
                                          uint32_t shortCount, uint32_t longCount) {
  TestKit::InMemoryFlow flow(4);
  flow.Add<ClusterRoot>({{0}, 1, NodeFlags::Root}, 1, 101, shortCount, row, kPd0);
  flow.Add<ClusterRoot>({{0}, 2, NodeFlags::Root}, 2, 201, longCount, row);
  Node& node = flow.Add<Node>({{2, 1}, 3, 0, ProcessPolicy::AnyParent, NodeSections()}, 7);
  flow.Attach();
  node.SetParameters(FlowContext{}, Set(sections), NodeSections());
  flow.runner.BuildUp();
  std::vector<uint32_t> sequences;
  for (uint32_t pass = 0; pass <= longCount; ++pass) {
    flow.records[0].lastResult = static_cast<uint32_t>(ProcessResult::Continue);
    if (flow.runner.Process({}, {}, 0) == ProcessResult::EndOfData) break;  // ended before the node's turn
    if (flow.records[3].Produced()) sequences.push_back(flow.records[3].GetSequenceNumber());
  }
  return sequences;
}

// Settings under which one steady cluster becomes an established track within a few frames.
inline SectionList TrackingKeys(std::vector<int32_t> maxTracks = {4, 4, 4}) {
  Keys trellis{{"MaxDetsInParallel", I(std::vector<int32_t>{1, 2, 2})},
               {"DetFilter_Speed", Fm(3, 2, {0, 100, 0, 100, 0, 100})},
               {"DetFilterInit_Speed", Fm(3, 2, {0, 100, 0, 100, 0, 100})},
               {"LLRv", F(std::vector<float>{-1.0f, 2.0f})},
               {"NodeMaxAccMet", F(50.0f)},
               {"TrackConfThr", F(std::vector<float>{3, 3, 3})},
               {"TrackConfStart", F(std::vector<float>{1, 1, 1})},
               {"DeleteTrackNoDetUpdate", Im(3, 3, {5, 5, 5, 5, 5, 5, 5, 5, 5})},
               {"DeleteTrackAccLLR", Fm(3, 3, {-100, -100, -100, -100, -100, -100, -100, -100, -100})}};
  for (uint32_t code = 0; code < kTrellisStateCount; ++code)
    trellis.emplace_back(std::string("TrProb_") + TrellisStateSuffix(code), Fm(6, 6, std::vector<float>(36, 0.5f)));
  return {{"Tracker",
           {{"MaxTracksVec", I(maxTracks)},
            {"MinMaxAbsRadSpeed", Fm(3, 2, {0, 100, 0, 100, 0, 100})},
            {"MinMaxRange", Fm(3, 2, {0, 100, 0, 100, 0, 100})},
            {"Crude_Thresholds", Fm(3, 2, {1, 1, 1, 1, 1, 1})},
            {"Crude_InitThresholds", Fm(3, 2, {1, 1, 1, 1, 1, 1})}}},
          {"TrellisRadar", trellis},
          {"Kalman",
           {{"K_range_1D", Fm(3, 3, {3, 0.1f, 1, 3, 0.1f, 1, 3, 0.1f, 1})},
            {"K_speed_1D", Fm(3, 3, {3, 0.1f, 1, 3, 0.1f, 1, 3, 0.1f, 1})},
            {"K_vr", Fm(3, 2, {1, 1, 1, 1, 1, 1})},
            {"K_Rk", Fm(3, 2, {1, 1, 1, 1, 1, 1})}}}};
}

}  // namespace TrackerNodeTest
