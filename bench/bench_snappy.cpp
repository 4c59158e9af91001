// Per-frame cost of the "snappyTracker" node (state mode 3: the fast detector and the crude
// tracker) against the "tracker" node on the same fast-map cluster frames, both end to end
// (reading the frame, the cluster list adapter, the update and building the output frame).
// Walkers bounce between 0.5 m and 18 m, a few clutter clusters per frame; the crude tracker may
// hold as many tracks as there are walkers. Median microseconds after 100 warm-up frames.
//
//   bench_snappy [measured frames=400]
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
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Nodes/Tracker/SnappyTrackerNode.hpp"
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
ThSNR_dB = {12.0, 12.0};
RangeVec = {0.0, 20.0};
__semantic_nmapCtrl = 0x21F989B2;
[DetectorAppLogic]
Enable = true;
StateMode = 3;
RadSpeedLim = {0.2, 0.2};
Marr1 = {0, 3}, {8, 0};
Narr1 = {0, 4}, {10, 0};
[CrudeDetectorAppLogic]
RadSpeedLim = 0.2;
MaxNumCrudeTracks = CRUDE;
CrudeAssociationThresholds = {0.5, 0.5};
Marr_Crude = {0, 3}, {8, 0};
Narr_Crude = {0, 4}, {10, 0};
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
  replace("CRUDE", std::to_string(tracks));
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

template <class Node>
std::unique_ptr<Node> Configured(int tracks, const std::vector<SectionRef>& sections, FrameRecord& first) {
  auto node = std::make_unique<Node>(1);
  std::vector<uint8_t> set;
  ser::ParseParameterText(set, Parameters(tracks));
  node->SetParameters(FlowContext{}, set, sections);
  node->BuildUp();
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
  std::printf("# walkers clusters_per_frame snappy_us tracker_us ratio\n");
  for (int tracks : {8, 32, 128}) {
    const auto scene = Scene(tracks, warmUp + measured + 1);
    std::vector<FrameRecord> records(scene.size() + 2);
    for (size_t f = 0; f < scene.size(); ++f)
      WriteClusterFrame(records[f], static_cast<uint32_t>(f + 1), scene[f], f == 0);
    FrameRecord first;
    WriteClusterFrame(first, 1, scene[0], true);
    auto snappy = Configured<SnappyTrackerNode>(tracks, sections, first);
    auto tracker = Configured<TrackerNode>(tracks, sections, records[0]);

    // Frame by frame in turn, so that both see the same machine load.
    std::vector<double> snappyUs, trackerUs;
    const auto own = static_cast<uint32_t>(scene.size());
    for (size_t f = 1; f < scene.size(); ++f) {
      const std::vector<uint32_t> inputs{static_cast<uint32_t>(f)};
      auto start = Clock::now();
      snappy->Process(records, inputs, own);
      const double s = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      start = Clock::now();
      tracker->Process(records, inputs, own + 1);
      const double t = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      if (static_cast<int>(f) > warmUp) {
        snappyUs.push_back(s);
        trackerUs.push_back(t);
      }
    }
    snappy->TearDown();
    tracker->TearDown();
    const double s = Median(snappyUs);
    const double t = Median(trackerUs);
    std::printf("%d %d %.2f %.2f %.3f\n", tracks, tracks + 4, s, t, s / t);
  }
  return 0;
}
