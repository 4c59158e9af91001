#pragma once
// Shared by the tracker benchmarks: the tracker's parameter text, the fast-map cluster frames the
// clustering node would write, and a scene of walkers bouncing between 0.5 m and 18 m with a few
// clutter clusters per frame.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../tests/kit/RadarFrames.hpp"
#include "Core/Corvane.hpp"
#include "Core/FrameRecord.hpp"
#include "Nodes/RadarDSP_Legacy/TrackRecords.hpp"
#include "flowfile/ParameterText.hpp"

namespace Bench::TrackerScene {

using Quillon::Corvane::FrameRecord;
using Quillon::Corvane::SectionRef;

constexpr float kCarrier = 7.29e9f;
constexpr uint32_t kBins = 256;
constexpr float kBinLength = 0.1f;

// The fast map's threshold keys of the plain tracker benchmarks.
inline constexpr const char* kFastThresholds = "ThSNR_dB = 12.0;\nRangeVec = 8.0;\n";

// The chip, the fast map and the tracker sections for a tracker holding `tracks` tracks.
// `fastTail` ends the [fast] section and may add whole sections before [Tracker].
inline std::string Parameters(int tracks, const std::string& fastTail = kFastThresholds) {
  const int quarter = std::max(1, tracks / 4);
  std::string text = std::string(R"(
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
)") + fastTail + R"([Tracker]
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
  for (uint32_t code = 0; code < ::kTrellisStateCount; ++code) {
    probabilities += std::string("TrProb_") + ::TrellisStateSuffix(code) + " = ";
    for (int r = 0; r < 6; ++r) probabilities += std::string(r ? ", " : "") + "{0.5, 0.5, 0.5, 0.5, 0.5, 0.5}";
    probabilities += ";\n";
  }
  replace("PROBABILITIES", probabilities);
  return text;
}

// A fast-map cluster frame of `rows` (10 values each); the first one carries the range section.
inline void WriteClusterFrame(FrameRecord& record, uint32_t sequence, const std::vector<float>& rows, bool withRange) {
  namespace kit = Quillon::Corvane::TestKit::radar;
  kit::WriteFrame(record, sequence, 1000 + sequence, 0xBFC1474Du,
                  {{0x60E471C9u, {static_cast<uint16_t>(rows.size() / 10), 10}, rows}}, {}, {},
                  withRange ? kit::RangeInfoSet(kBins, 0.0f, kBinLength) : kit::Bytes{});
  record.lastResult = 0;
}

// The rows of every frame: walkers plus clutter, as the clustering node writes them. Walkers move
// at `minSpeed` to `minSpeed` + 1 m/s; with `churnEvery` > 0 the oldest walker leaves every
// `churnEvery` frames and a new one enters elsewhere, so tracks die and are born.
inline std::vector<std::vector<float>> Scene(int walkers, int frames, float minSpeed = 0.5f, int churnEvery = 0) {
  std::mt19937 rng(99);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::normal_distribution<float> jitter(0.0f, 0.02f);
  struct Walker {
    float range, speed;
  };
  auto enter = [&] {
    return Walker{1.0f + 16.0f * unit(rng), (unit(rng) < 0.5f ? -1.0f : 1.0f) * (minSpeed + unit(rng))};
  };
  std::vector<Walker> people;
  for (int i = 0; i < walkers; ++i) people.push_back(enter());
  std::vector<std::vector<float>> all;
  float id = 1.0f;
  for (int f = 0; f < frames; ++f) {
    if (churnEvery > 0 && f % churnEvery == churnEvery - 1) {
      people.erase(people.begin());
      people.push_back(enter());
    }
    std::vector<float> rows;
    auto add = [&](float range, float speed, float power) {
      const float doppler = -speed * 2.0f * kCarrier / 3e8f;
      const float row[10] = {id++, range, doppler, speed, 0.01f, 0.5f, 0.0f, power, 1.0f, 4.0f};
      rows.insert(rows.end(), row, row + 10);
    };
    for (auto& w : people) {
      w.range += w.speed / 20.0f;
      if (w.range < 0.5f || w.range > 18.0f) w.speed = -w.speed;
      add(w.range + jitter(rng), w.speed + jitter(rng), 100.0f);
    }
    for (int c = 0; c < 4; ++c) add(0.5f + 18.0f * unit(rng), 2.0f * (unit(rng) - 0.5f), 10.0f);
    all.push_back(std::move(rows));
  }
  return all;
}

// A node set up from parameter `text` that has processed the set-up frame `first` (handed back).
template <class Node>
std::unique_ptr<Node> Configured(const std::string& text, const std::vector<SectionRef>& sections, FrameRecord& first) {
  auto node = std::make_unique<Node>(1);
  std::vector<uint8_t> set;
  Quillon::Serialization::ParseParameterText(set, text);
  node->SetParameters(Quillon::Corvane::FlowContext{}, set, sections);
  node->BuildUp();
  std::vector<FrameRecord> records(2);
  records[0] = std::move(first);
  const std::vector<uint32_t> inputs{0};
  node->Process(records, inputs, 1);
  first = std::move(records[0]);
  return node;
}

inline double Median(std::vector<double>& v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace Bench::TrackerScene
