// Speed of the radar DSP library's detection core: DetectRangeBin in cells per second against a
// plain SNR comparison over the same rows, for N in {64, 256, 4096} Doppler bins at detection rates
// of 0.1 %, 1 % and 10 %; ClusteringModule::Run in microseconds for D in {50, 200, 1000} detections
// over B in {64, 188, 512} range bins; heap allocations per frame after set-up (must be 0).
//
//   build/bench/bench_threshold_cluster [scale]     (scale multiplies the repetitions; default 1)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "../tests/kit/AllocationCounter.hpp"
#include "Nodes/RadarDSP_Legacy/ClusteringModule.hpp"
#include "Nodes/RadarDSP_Legacy/ThresholdingModule.hpp"
#include "bench/BenchSupport.hpp"

// Counts every allocation of the process.
std::atomic<uint64_t>& g_allocations = Quillon::Corvane::TestKit::allocationCount;

namespace {

using Bench::Clock;
using Bench::Keep;
using Bench::Seconds;

// Fills a map geometry for the clustering bench, with dopplerBins Doppler bins and rangeBins range
// bins; the sample rate equals the bin count and the integration time is one second.
RangeDopplerConfig Geometry(uint32_t dopplerBins, int32_t rangeBins) {
  RangeDopplerConfig config;
  config.binLength = 1.0f;
  config.carrierFrequency = 7.29e9f;
  config.integrationTime = 1.0f;
  config.dopplerSampleRate = static_cast<float>(dopplerBins);
  config.pulseWidth = 2.0f / 3e8f;
  config.dopplerFftSize = dopplerBins;
  // The loop leaves log2 at the floor of log2(dopplerBins): for 64 it stops once 2 << 6 = 128
  // exceeds 64, giving 6; for 1 it stays 0.
  int32_t log2 = 0;
  while ((2u << log2) <= dopplerBins) ++log2;
  config.dopplerFftLog2 = log2;
  config.rangeBinCount = rangeBins;
  return config;
}

// Times DetectRangeBin over 188 range bins of n cells each, then a plain SNR scan of the same
// cells, and prints both rates, their ratio, the detections and the heap allocations per frame.
void BenchThresholding(double scale, uint32_t n, double rate) {
  constexpr uint32_t kBins = 188;
  constexpr uint32_t kPerBin = 32;
  const uint32_t perFrame = kBins * kPerBin;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  // Noise 1; a cell is above the 10 dB threshold with probability `rate`.
  std::vector<float> power(size_t{kBins} * n), noise(size_t{kBins} * n, 1.0f);
  // The condition draw comes first and only one branch draws again; above-threshold cells get 20
  // to 120, the rest 0 to 9, so no cell lies near the threshold of 10.
  for (float& p : power) p = uniform(rng) < rate ? 20.0f + uniform(rng) * 100.0f : uniform(rng) * 9.0f;

  // The pool holds perFrame + 1 = 188 * 32 + 1 = 6017 detections; ResetFrame after each frame
  // starts the next one empty.
  DetectionPool* pool = CreateDetectionPool(static_cast<int32_t>(perFrame + 1), 2);
  ThresholdingModule module;
  module.SetRangeLimits(0, kBins - 1, 1.0f);
  module.SetDopplerRange(n, 0, 0, 0, n - 1);
  module.SetStrides(1, 1);
  module.SetDetectionPool(pool);
  module.InitThresholds({10.0f}, {0.0f}, kPerBin, perFrame, 0.0f);

  // The frame count makes each case scan about scale * 2e7 cells: n = 64 gives 2e7 / 12032 = 1662
  // frames, n = 4096 gives 25; at least one frame always runs.
  const int frames = std::max(1, static_cast<int>(scale * 2e7 / (double(kBins) * n)));
  uint64_t detections = 0;
  // Only the timed loop is counted, so set-up allocations above are left out of the per-frame
  // figure.
  const uint64_t allocationsBefore = g_allocations.load();
  auto start = Clock::now();
  for (int f = 0; f < frames; ++f) {
    for (uint32_t b = 0; b < kBins; ++b) module.DetectRangeBin(&power[size_t{b} * n], &noise[size_t{b} * n], b);
    // The count is read before ResetFrame clears it.
    detections += module.frameDetections.count;
    module.ResetFrame();
  }
  const double t = Seconds(start);
  const uint64_t allocations = g_allocations.load() - allocationsBefore;

  // The reference: the same SNR test over the same cells, counting.
  uint64_t above = 0;
  start = Clock::now();
  for (int f = 0; f < frames; ++f) {
    // With noise 1 this counts cells whose power is at least 10.
    for (size_t i = 0; i < power.size(); ++i) above += !(10.0f > power[i] / noise[i]);
    Keep(above);
  }
  const double tRef = Seconds(start);
  const double cells = double(frames) * kBins * n;
  // The ratio is tRef / t, so a value above 1 means DetectRangeBin scanned faster than the plain
  // comparison.
  std::printf(
      "DetectRangeBin N=%4u rate=%5.1f%%: %7.1f M cells/s (plain SNR scan %7.1f M cells/s, ratio %.2f), "
      "%.0f detections/frame, %.2f allocations/frame\n",
      n, rate * 100.0, cells / t / 1e6, cells / tRef / 1e6, tRef / t, double(detections) / frames,
      double(allocations) / frames);
  DestroyDetectionPool(pool);
}

// Builds d detections, half alone and half in groups of 2 to 9 around a random centre, then times
// ClusteringModule::Run over them.
void BenchClustering(double scale, int32_t d, int32_t bins) {
  const RangeDopplerConfig config = Geometry(64, bins);
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  // Targets of a few detections each plus scattered single ones, in the thresholding order.
  struct Cell {
    int16_t bin, doppler;
    float power;
  };
  std::vector<Cell> cells;
  while (static_cast<int32_t>(cells.size()) < d) {
    const int bin = static_cast<int>(rng() % bins), doppler = static_cast<int>(rng() % 64);
    const int size = uniform(rng) < 0.5f ? 1 : 2 + static_cast<int>(rng() % 8);
    for (int i = 0; i < size && static_cast<int32_t>(cells.size()) < d; ++i) {
      cells.push_back({static_cast<int16_t>(std::clamp(bin + static_cast<int>(rng() % 5) - 2, 0, bins - 1)),
                       static_cast<int16_t>((doppler + static_cast<int>(rng() % 5)) % 64),
                       10.0f + uniform(rng) * 90.0f});
    }
  }
  // Sorted by ascending range bin and, within a bin, by falling power.
  std::sort(cells.begin(), cells.end(),
            [](const Cell& a, const Cell& b) { return a.bin < b.bin || (a.bin == b.bin && a.power > b.power); });

  // The detection pool holds exactly d, one for each cell pushed into the list below.
  DetectionPool* detectionPool = CreateDetectionPool(d, 2);
  // The cluster pool's 200 matches SetMaxNumClusters(200).
  ClusterPool* clusterPool = CreateClusterPool(200, 3);
  ClusteringModule module;
  module.Init(&config, static_cast<uint32_t>(d), bins);
  module.SetClusterPool(clusterPool);
  module.SetEps(2.0f, 2.0f);
  module.SetMaxRegion(10.0f, 10.0f);
  module.SetFalseAlarm(1e-3f, 10.0f, 1);
  module.SetMaxNumClusters(200);
  module.BuildMinPointsTable(1, 1);
  DetectionList list;
  for (const Cell& c : cells) {
    Detection* det = detectionPool->Take();
    *det = Detection(c.bin, c.doppler, c.power, 1.0f);
    list.PushBack(det);
  }

  // d = 50 gives 4000 runs, d = 1000 gives 200; at least 10 always run.
  const int runs = std::max(10, static_cast<int>(scale * 2e5 / d));
  ClusterList out;
  uint64_t clusters = 0;
  const uint64_t allocationsBefore = g_allocations.load();
  const auto start = Clock::now();
  for (int r = 0; r < runs; ++r) {
    module.Run(list, out);
    clusters += out.count;
    // Each run's clusters go back to the pool, so the 200 are there again for the next run.
    clusterPool->GiveAll(out);
  }
  const double t = Seconds(start);
  std::printf("Run D=%4d B=%3d: %8.1f us per frame, %.0f clusters/frame, %.2f allocations/frame\n", d, bins,
              t / runs * 1e6, double(clusters) / runs, double(g_allocations.load() - allocationsBefore) / runs);
  // The detections go back before either pool is destroyed.
  detectionPool->GiveAll(list);
  DestroyClusterPool(clusterPool);
  DestroyDetectionPool(detectionPool);
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric scale reads as 0, which leaves one thresholding frame and ten clustering runs
  // per case.
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  for (uint32_t n : {64u, 256u, 4096u}) {
    for (double rate : {0.001, 0.01, 0.1}) BenchThresholding(scale, n, rate);
  }
  for (int32_t d : {50, 200, 1000}) {
    for (int32_t bins : {64, 188, 512}) BenchClustering(scale, d, bins);
  }
  return 0;
}
