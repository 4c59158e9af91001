// Per-frame cost of "presence3" behind a tracker, against the tracker's own update of the same
// frames. A "tracker" node turns cluster frames of walkers with churn (every 10th frame one walker
// leaves and a new one enters elsewhere, so tracks die and are born) into tracker frames; each goes
// to a "presence3" node with its general filters, artifact rejection and zones set, whose three
// publishes per frame are delivered to the tracker (subscribed) as in a flow. Median microseconds
// per frame after 100 warm-up frames; the ratio is presence3 over the tracker node's Process.
//
//   bench_presence3 [measured frames=400]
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
#include "Nodes/AppNodes/Presence3/Presence3.hpp"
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

const char* kPresenceKeys = R"(
[AppLogic]
StationaryLim = 0.2;
TrackModePresenceTimeout_NumUpdates = {20, 20, 10};
[TrackListOutput]
MaxNumTracksInList = {8, 8};
SortWeightActive = {1.0, 1.0, 1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
SortWeightSilent = {1.0, 1.0, 1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
[GenAppFilter1]
FilterEnabled = 1;
FilterType = 1;
FilterTag = 2;
TrellisModeExt = 3;
TrackStatus = 1;
RangeLim = {0.3, 18.0};
RadSpeedLim1 = {-5.0, 5.0};
AccLLRLim = {-1000000.0, 1000000.0};
MaxNumPredictions = 10;
MN_test = {3, 5};
[GenAppFilter2]
FilterEnabled = 1;
PrevFilterNum = 1;
FilterType = 0;
FilterTag = 1;
TrellisModeExt = 3;
RangeLim = {0.0, 0.5};
RadSpeedLim1 = {-100.0, 100.0};
AccLLRLim = {-1000000.0, 1000000.0};
[ArtifactRejectionFilter]
Enable = true;
MaxWindowWidth = 1.0;
WindowDeltaRange = {-0.5, 0.5};
TriggerNumUpdates = {5, 5, 5};
TrackStatusAllowedToTrigger = {0, 1, 1};
TimeStampDelta = {0.5, 0.5, 0.5};
FadingTimeout = 20;
OpenTimeout = 10;
ClosedDeltaRange = 0.3;
MaxClosedWidth = 1.0;
[CustomUserFilter]
ActiveZone = {0.0, 17.0};
DeadZone0 = {8.0, 8.5};
[nmap]
__semantic_nmapCtrl = 0x21F989B2;
MaxRangeIntervals = 10;
RangeSectorFreeze = 0.4;
)";

// Walkers bounce between 0.5 m and 18 m; every 10th frame the oldest leaves and a new one enters.
std::vector<std::vector<float>> Scene(int walkers, int frames) {
  std::mt19937 rng(99);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::normal_distribution<float> jitter(0.0f, 0.02f);
  struct Walker {
    float range, speed;
  };
  auto enter = [&] { return Walker{1.0f + 16.0f * unit(rng), (unit(rng) < 0.5f ? -1.0f : 1.0f) * (0.3f + unit(rng))}; };
  std::vector<Walker> people;
  for (int i = 0; i < walkers; ++i) people.push_back(enter());
  std::vector<std::vector<float>> all;
  float id = 1.0f;
  for (int f = 0; f < frames; ++f) {
    if (f % 10 == 9) {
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

// Delivers every publish to the one subscriber, as the runner does.
struct Delivery : FlowEvents, FlowServices {
  FlowNode* subscriber = nullptr;
  uint64_t sets = 0;
  void Publish(FlowNode* /*sender*/, std::span<const uint8_t> set) override {
    ++sets;
    subscriber->SetParameters(FlowContext{}, set, {});
  }
  FlowEvents& GetEvents() override { return *this; }
  FlowClock& GetClock() override { std::abort(); }
  IFlowSharedMemory* GetSharedMemory() override { return nullptr; }
  bool TapFrame(uint32_t, std::span<const uint8_t>) override { return true; }
};

double Median(std::vector<double>& v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int measured = argc > 1 ? std::max(20, std::atoi(argv[1])) : 400;
  const int warmUp = 100;
  const std::vector<SectionRef> trackerSections{{0, ser::Fnv1a32("fast")}};
  const std::vector<SectionRef> presenceSections{{0, ser::Fnv1a32("nmap")}};
  std::printf("# tracks presence3_us tracker_us ratio mean_rows sets_per_frame\n");
  for (int tracks : {8, 32, 128}) {
    // Walkers fill about three quarters of the capacity, so births find room.
    const auto scene = Scene(std::max(2, tracks * 3 / 4), warmUp + measured + 1);
    std::vector<uint8_t> trackerSet;
    ser::ParseParameterText(trackerSet, Parameters(tracks));
    std::vector<uint8_t> presenceSet;
    ser::ParseParameterText(presenceSet, Parameters(tracks) + kPresenceKeys);

    TrackerNode tracker(1);
    tracker.SetParameters(FlowContext{}, trackerSet, trackerSections);
    Presence3 presence(2);
    presence.SetParameters(FlowContext{}, presenceSet, presenceSections);
    Delivery delivery;
    delivery.subscriber = &tracker;
    presence.services = &delivery;

    // Records: 0 the cluster frame, 1 the tracker frame, 2 the presence frame.
    std::vector<FrameRecord> records(3);
    const std::vector<uint32_t> clusterSlot{0};
    const std::vector<uint32_t> trackerSlot{1};
    std::vector<double> presenceUs;
    std::vector<double> trackerUs;
    double rows = 0;
    uint64_t setsBefore = 0;
    for (size_t f = 0; f < scene.size(); ++f) {
      WriteClusterFrame(records[0], static_cast<uint32_t>(f + 1), scene[f], f == 0);
      auto start = Clock::now();
      const ProcessResult result = tracker.Process(records, clusterSlot, 1);
      const double trackerOnly = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      if (result != ProcessResult::Continue) continue;
      start = Clock::now();
      presence.Process(records, trackerSlot, 2);
      const double presenceOnly = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      if (static_cast<int>(f) == warmUp) setsBefore = delivery.sets;
      if (static_cast<int>(f) > warmUp) {
        trackerUs.push_back(trackerOnly);
        presenceUs.push_back(presenceOnly);
        rows += presence.Records().size();
      }
    }
    presence.TearDown();
    tracker.TearDown();

    const double p = Median(presenceUs);
    const double t = Median(trackerUs);
    const double n = static_cast<double>(presenceUs.size());
    std::printf("%d %.2f %.2f %.3f %.1f %.2f\n", tracks, p, t, p / t, rows / n,
                static_cast<double>(delivery.sets - setsBefore) / n);
  }
  return 0;
}
