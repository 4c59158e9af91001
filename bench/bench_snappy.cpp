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
#include <string>
#include <utility>
#include <vector>

#include "Core/FrameRecord.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Nodes/Tracker/SnappyTrackerNode.hpp"
#include "Nodes/Tracker/TrackerNode.hpp"
#include "TrackerBenchScene.hpp"

namespace {

namespace ser = Quillon::Serialization;
using namespace Quillon::Corvane;
using namespace Bench::TrackerScene;
using Clock = std::chrono::steady_clock;

// The tracker's text with the detector app logic in state mode 3 and a crude tracker that may hold
// as many tracks as there are walkers.
std::string SnappyParameters(int tracks) {
  return Parameters(tracks, R"(ThSNR_dB = {12.0, 12.0};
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
MaxNumCrudeTracks = )" + std::to_string(tracks) +
                                R"(;
CrudeAssociationThresholds = {0.5, 0.5};
Marr_Crude = {0, 3}, {8, 0};
Narr_Crude = {0, 4}, {10, 0};
)");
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
    auto snappy = Configured<SnappyTrackerNode>(SnappyParameters(tracks), sections, first);
    auto tracker = Configured<TrackerNode>(SnappyParameters(tracks), sections, records[0]);

    // Frame by frame in turn, so that both see the same machine load.
    std::vector<double> snappyUs, trackerUs;
    const auto own = static_cast<uint32_t>(scene.size());
    // Every frame comes through data slot 0, as from the one parent a node reads per map.
    const std::vector<uint32_t> inputs{0};
    for (size_t f = 1; f < scene.size(); ++f) {
      std::swap(records[0], records[f]);
      auto start = Clock::now();
      snappy->Process(records, inputs, own);
      const double s = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      start = Clock::now();
      tracker->Process(records, inputs, own + 1);
      const double t = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      std::swap(records[0], records[f]);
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
