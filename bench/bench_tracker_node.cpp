// Per-frame cost of the "tracker" node end to end (reading the cluster frame, the cluster list
// adapter, the tracker update, packing the rows and building the tracker frame) against
// TrackerModule::Update alone on the same clusters with the same configuration. The ratio is the
// node's overhead. Walkers bounce between 0.5 m and 18 m, a few clutter clusters per frame; one
// fast-map cluster frame per update; median microseconds after 100 warm-up frames.
//
//   bench_tracker_node [measured frames=400]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistry.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Nodes/Tracker/TrackerNode.hpp"
#include "flowfile/ParameterText.hpp"

namespace {

namespace ser = Quillon::Serialization;
using namespace Quillon::Corvane;
using Clock = std::chrono::steady_clock;

constexpr float kCarrier = 7.29e9f;
constexpr uint32_t kBins = 256;
constexpr float kBinLength = 0.1f;

std::string Parameters(int tracks) {
  const int quarter = std::max(1, tracks / 4);
  std::string text = R"(
[ChipTarn]
FPS = 20.0;
PulseWidth = 1.0e-9;
[fast]
__semantic_rd = 0x21F989B2;
__semantic_cluster = 0x21F989B2;
__semantic_thresholding = 0x21F989B2;
FPSDecim = 1;
NumFramesInPD = 16;
FramesBetweenUpdates = 1;
FramesBeforeStart = 0;
FFTSize = 64;
MaxNumClusters = 400;
VarRange_Min = 0.001;
VarRange_Max = 1.0;
VarDoppler_Min = 0.01;
VarDoppler_Max = 10.0;
ThSNR_dB = 12.0;
RangeVec = 8.0;
[Tracker]
MaxTracksVec = {Q, Q, H};
MinMaxAbsRadSpeed = {0.0, 5.0}, {0.0, 5.0}, {0.0, 5.0};
MinMaxRange = {0.0, 20.0}, {0.0, 20.0}, {0.0, 20.0};
Crude_InitThresholds = {0.6, 0.8}, {0.6, 0.8}, {0.0, 0.0};
Crude_Thresholds = {0.6, 0.8}, {0.6, 0.8}, {0.0, 0.0};
TrackSortWeightEstab = {1.0, 1.0, 1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
[TrellisRadar]
MaxTracksPerDetection = {1, 1, 2};
MaxDetsInParallel = {1, 2, 2};
DetFilter_Speed = {0.0, 0.3}, {0.0, 0.3}, {0.15, 5.0};
DetFilterInit_Speed = {0.0, 0.3}, {0.0, 0.3}, {0.15, 5.0};
NodeMaxAccMet = 50.0;
LLRv = {-1.0, 2.0};
TrackConfThr = {3.0, 3.0, 3.0};
TrackConfStart = {1.0, 1.0, 1.0};
DeleteTrackNoDetUpdate = {6, 6, 6}, {6, 6, 6}, {6, 6, 6};
DeleteTrackAccLLR = {-20.0, -20.0, -20.0}, {-20.0, -20.0, -20.0}, {-20.0, -20.0, -20.0};
ModeChange_M_N = {2, 3}, {2, 3}, {2, 3}, {2, 3}, {2, 3}, {2, 3};
PROBABILITIES
[Kalman]
K_range_1D = {3.0, 1.0, 3.0}, {3.0, 1.0, 3.0}, {3.0, 1.0, 3.0};
K_speed_1D = {3.0, 3.0, 10.0}, {3.0, 3.0, 10.0}, {3.0, 3.0, 10.0};
K_vr = {1.0, 1.0}, {1.0, 1.0}, {1.0, 1.0};
K_Rk = {1.0, 1.0}, {1.0, 1.0}, {1.0, 1.0};
)";
  // One section per name: a set holding a section twice shows readers only one of them.
  auto replace = [&text](const std::string& what, const std::string& with) {
    text.replace(text.find(what), what.size(), with);
  };
  replace("{Q, Q, H}", "{" + std::to_string(quarter) + ", " + std::to_string(quarter) + ", " +
                           std::to_string(tracks - 2 * quarter) + "}");
  std::string probabilities;
  for (uint32_t code = 0; code < kTrellisStateCount; ++code) {
    probabilities += std::string("TrProb_") + TrellisStateSuffix(code) + " = ";
    for (int r = 0; r < 6; ++r) probabilities += std::string(r ? ", " : "") + "{0.5, 0.5, 0.5, 0.5, 0.5, 0.5}";
    probabilities += ";\n";
  }
  replace("PROBABILITIES", probabilities);
  return text;
}

std::vector<uint8_t> RangeSection() {
  flatbuffers::FlatBufferBuilder b(256);
  const uint16_t one = 1;
  const uint32_t bins = kBins;
  const float offset = 0.0f;
  const float length = kBinLength;
  std::vector<flatbuffers::Offset<ser::Parameter>> p{
      ser::CreateParameter(
          b, ser::Fnv1a32("NumberOfBins"),
          ser::CreateVariantArray(b, ser::VariantType::UInt32, b.CreateVector(&one, 1), 0, b.CreateVector(&bins, 1))),
      ser::CreateParameter(b, ser::Fnv1a32("RangeOffset"),
                           ser::CreateVariantArray(b, ser::VariantType::Float, b.CreateVector(&one, 1), 0, 0, 0,
                                                   b.CreateVector(&offset, 1))),
      ser::CreateParameter(b, ser::Fnv1a32("BinLength"),
                           ser::CreateVariantArray(b, ser::VariantType::Float, b.CreateVector(&one, 1), 0, 0, 0,
                                                   b.CreateVector(&length, 1)))};
  std::vector<flatbuffers::Offset<ser::ParameterSection>> s{
      ser::CreateParameterSection(b, 0x5287C15Au, b.CreateVectorOfSortedTables(&p))};
  b.FinishSizePrefixed(ser::CreateParameterSet(b, b.CreateVectorOfSortedTables(&s), 0));
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

void WriteClusterFrame(FrameRecord& record, uint32_t sequence, const std::vector<float>& rows, bool withRange) {
  record.Clear();
  auto& b = record.builder;
  const uint16_t shape[2] = {static_cast<uint16_t>(rows.size() / 10), 10};
  auto array =
      ser::CreateVariantArray(b, ser::VariantType::Float, b.CreateVector(shape, 2), 0, 0, 0, b.CreateVector(rows));
  std::vector<flatbuffers::Offset<ser::SignalArray>> arrays{ser::CreateSignalArray(b, 0x60E471C9u, array)};
  std::vector<flatbuffers::Offset<ser::Signal>> signals{ser::CreateSignal(b, 0xBFC1474Du, b.CreateVector(arrays))};
  flatbuffers::Offset<flatbuffers::Vector<uint8_t>> changes = 0;
  if (withRange) {
    const auto bytes = RangeSection();
    b.ForceVectorAlignment(bytes.size(), 1, 8);
    changes = b.CreateVector(bytes);
  }
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, sequence, 1000 + sequence, 0, changes, b.CreateVector(signals)));
  record.MarkWritten();
  record.lastResult = 0;
}

// The rows of every frame: walkers plus clutter, as the clustering node writes them.
std::vector<std::vector<float>> Scene(int tracks, int frames) {
  std::mt19937 rng(99);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::normal_distribution<float> jitter(0.0f, 0.02f);
  struct Walker {
    float range, speed;
  };
  std::vector<Walker> walkers(static_cast<size_t>(tracks));
  for (auto& w : walkers) w = {1.0f + 16.0f * unit(rng), (unit(rng) < 0.5f ? -1.0f : 1.0f) * (0.5f + unit(rng))};
  std::vector<std::vector<float>> all;
  float id = 1.0f;
  for (int f = 0; f < frames; ++f) {
    std::vector<float> rows;
    auto add = [&](float range, float speed, float power) {
      const float doppler = -speed * 2.0f * kCarrier / 3e8f;
      const float row[10] = {id++, range, doppler, speed, 0.01f, 0.5f, 0.0f, power, 1.0f, 4.0f};
      rows.insert(rows.end(), row, row + 10);
    };
    for (auto& w : walkers) {
      w.range += w.speed / 20.0f;
      if (w.range < 0.5f || w.range > 18.0f) w.speed = -w.speed;
      add(w.range + jitter(rng), w.speed + jitter(rng), 100.0f);
    }
    for (int c = 0; c < 4; ++c) add(0.5f + 18.0f * unit(rng), 2.0f * (unit(rng) - 0.5f), 10.0f);
    all.push_back(std::move(rows));
  }
  return all;
}

std::unique_ptr<TrackerNode> Configured(int tracks, const std::vector<SectionRef>& sections, FrameRecord& first) {
  auto node = std::make_unique<TrackerNode>(1);
  std::vector<uint8_t> set;
  ser::ParseParameterText(set, Parameters(tracks));
  node->SetParameters(FlowContext{}, set, sections);
  std::vector<FrameRecord> records(2);
  records[0] = std::move(first);
  const std::vector<uint32_t> inputs{0};
  node->Process(records, inputs, 1);  // the set-up frame
  first = std::move(records[0]);
  return node;
}

double Median(std::vector<double>& v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int measured = argc > 1 ? std::max(20, std::atoi(argv[1])) : 400;
  const int warmUp = 100;
  const std::vector<SectionRef> sections{{0, ser::Fnv1a32("fast")}};
  std::printf("# tracks clusters_per_frame node_us update_us ratio mean_active_tracks\n");
  for (int tracks : {8, 32, 128}) {
    const auto scene = Scene(tracks, warmUp + measured + 1);

    // The node and, frame by frame in turn (so both see the same machine load), the same
    // configuration's Update alone on the same clusters.
    std::vector<FrameRecord> records(scene.size() + 1);
    for (size_t f = 0; f < scene.size(); ++f)
      WriteClusterFrame(records[f], static_cast<uint32_t>(f + 1), scene[f], f == 0);
    auto node = Configured(tracks, sections, records[0]);
    FrameRecord setUp;
    WriteClusterFrame(setUp, 1, scene[0], true);
    auto reference = Configured(tracks, sections, setUp);
    ClusterPool& pool = *reference->Adapter()->Pool();
    const RangeDopplerConfig* config = &reference->Adapter()->Configs().at(RD_FAST);
    DopplerPowerProfile profile(static_cast<int32_t>(kBins), 0.0f, kBinLength);
    profile.Resize();
    std::vector<ClusterList>& lists = reference->Lists();

    std::vector<double> nodeUs;
    std::vector<double> updateUs;
    double active = 0;
    for (size_t f = 1; f < scene.size(); ++f) {
      const std::vector<uint32_t> inputs{static_cast<uint32_t>(f)};
      auto start = Clock::now();
      node->Process(records, inputs, static_cast<uint32_t>(scene.size()));
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();

      const std::vector<float>& rows = scene[f];
      for (size_t i = 0; i + 10 <= rows.size(); i += 10) {
        Cluster* c = pool.Take();
        if (c == nullptr) break;
        c->InitFromInput(config, static_cast<int32_t>(rows[i]), rows[i + 1], rows[i + 2], rows[i + 7], rows[i + 8],
                         rows[i + 4], rows[i + 5]);
        lists[1].PushBack(c);
      }
      profile.Accumulate(lists[1]);
      start = Clock::now();
      reference->Tracker().Update(lists, static_cast<double>(f + 1) / 20.0, profile);
      const double updateOnly = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      pool.GiveAll(lists[1]);
      if (static_cast<int>(f) > warmUp) {
        nodeUs.push_back(us);
        updateUs.push_back(updateOnly);
        active += node->Tracker().activeTracks.count;
      }
    }
    node->TearDown();
    reference->TearDown();

    const double n = Median(nodeUs);
    const double u = Median(updateUs);
    std::printf("%d %d %.2f %.2f %.2f %.1f\n", tracks, tracks + 4, n, u, n / u, active / measured);
  }
  return 0;
}
