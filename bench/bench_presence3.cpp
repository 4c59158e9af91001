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
#include <string>
#include <vector>

#include "Core/FrameRecord.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Nodes/AppNodes/Presence3/Presence3.hpp"
#include "Nodes/Tracker/TrackerNode.hpp"
#include "TrackerBenchScene.hpp"
#include "flowfile/ParameterText.hpp"

namespace {

namespace ser = Quillon::Serialization;
using namespace Quillon::Corvane;
using namespace Bench::TrackerScene;
using Clock = std::chrono::steady_clock;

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

}  // namespace

int main(int argc, char** argv) {
  const int measured = argc > 1 ? std::max(20, std::atoi(argv[1])) : 400;
  const int warmUp = 100;
  const std::vector<SectionRef> trackerSections{{0, ser::Fnv1a32("fast")}};
  const std::vector<SectionRef> presenceSections{{0, ser::Fnv1a32("nmap")}};
  std::printf("# tracks presence3_us tracker_us ratio mean_rows sets_per_frame\n");
  for (int tracks : {8, 32, 128}) {
    // Walkers fill about three quarters of the capacity, so births find room.
    const auto scene = Scene(std::max(2, tracks * 3 / 4), warmUp + measured + 1, 0.3f, 10);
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
