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
#include <string>
#include <utility>
#include <vector>

#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistry.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Nodes/RadarSupport/RangeDopplerKinds.hpp"
#include "Nodes/Tracker/TrackerNode.hpp"
#include "TrackerBenchScene.hpp"

namespace {

namespace ser = Quillon::Serialization;
using namespace Quillon::Corvane;
using namespace Bench::TrackerScene;
using Clock = std::chrono::steady_clock;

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
    auto node = Configured<TrackerNode>(Parameters(tracks), sections, records[0]);
    FrameRecord setUp;
    WriteClusterFrame(setUp, 1, scene[0], true);
    auto reference = Configured<TrackerNode>(Parameters(tracks), sections, setUp);
    ClusterPool& pool = *reference->Adapter()->Pool();
    const RangeDopplerConfig* config = &reference->Adapter()->Configs().at(RD_FAST);
    DopplerPowerProfile profile(static_cast<int32_t>(kBins), 0.0f, kBinLength);
    profile.Resize();
    std::vector<ClusterList>& lists = reference->Lists();

    std::vector<double> nodeUs;
    std::vector<double> updateUs;
    double active = 0;
    // Every frame comes through data slot 0, as from the one parent the node reads per map.
    const std::vector<uint32_t> inputs{0};
    for (size_t f = 1; f < scene.size(); ++f) {
      std::swap(records[0], records[f]);
      auto start = Clock::now();
      node->Process(records, inputs, static_cast<uint32_t>(scene.size()));
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      std::swap(records[0], records[f]);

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
