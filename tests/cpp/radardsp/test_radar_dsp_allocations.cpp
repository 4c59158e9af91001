// After set-up, a frame of thresholding and clustering allocates nothing: every operator new of
// this test program is counted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "Nodes/RadarDSP_Legacy/ClusteringModule.hpp"
#include "Nodes/RadarDSP_Legacy/MemoryModel.hpp"
#include "Nodes/RadarDSP_Legacy/ThresholdingModule.hpp"
#include "cpp/radardsp/RadarDspTestSupport.hpp"
#include "kit/AllocationCounter.hpp"

namespace {
// Only differences of this counter are compared, so allocations made by gtest or static set-up
// before a test starts do not matter.
std::atomic<uint64_t>& allocations = Quillon::Corvane::TestKit::allocationCount;
}  // namespace

using namespace RadarDspTest;

TEST(RadarDspAllocations, the_hook_counts_the_memory_model) {
  const uint64_t before = allocations;
  // Exactly one counted allocation for a typed request shows that the memory model's own
  // allocations reach the counting hook, so the frame test below can see them.
  void* memory = GetMemoryModel()->AllocateTyped(64, 3);
  GetMemoryModel()->FreeTyped(memory, 3);
  EXPECT_EQ(allocations - before, 1u);
}

TEST(RadarDspAllocations, a_frame_after_set_up_allocates_nothing) {
  constexpr uint32_t kBins = 64;
  constexpr uint32_t kDoppler = 64;
  constexpr uint32_t kMaxDetections = 400;
  const RangeDopplerConfig config = Geometry(kBins);

  DetectionPool* detections = CreateDetectionPool(kMaxDetections + 1, 2);
  ClusterPool* clusters = CreateClusterPool(20, 3);
  ThresholdingModule thresholding;
  thresholding.SetRangeLimits(0, kBins - 1, 1.0f);
  thresholding.SetDopplerRange(kDoppler, 0, 30, 34, kDoppler - 1);
  thresholding.SetStrides(1, 1);
  thresholding.SetDetectionPool(detections);
  thresholding.InitThresholds({10.0f, 14.0f}, {0.0f, 60.0f}, 8, kMaxDetections, 0.0f);
  ClusteringModule clustering;
  clustering.Init(&config, kMaxDetections, kBins);
  clustering.SetClusterPool(clusters);
  clustering.SetEps(2.0f, 2.0f);
  clustering.SetMaxRegion(10.0f, 10.0f);
  clustering.SetFalseAlarm(1e-3f, 10.0f, 1);
  clustering.SetMaxNumClusters(20);
  clustering.BuildMinPointsTable(1, 1);

  // Rows with a few targets over a varied noise floor.
  std::vector<std::vector<float>> power(kBins, std::vector<float>(kDoppler));
  std::vector<std::vector<float>> noise(kBins, std::vector<float>(kDoppler));
  uint32_t state = 12345;
  for (uint32_t b = 0; b < kBins; ++b) {
    for (uint32_t d = 0; d < kDoppler; ++d) {
      // A linear congruential step, so the maps come out the same on every run.
      state = state * 1664525u + 1013904223u;
      // The top 8 bits, 0 to 255, put the noise floor in [1, 2).
      noise[b][d] = 1.0f + static_cast<float>(state >> 24) / 256.0f;
      // The top 6 bits, 0 to 63, scaled by 1/8 give a power of 0 to 7.875 times the noise.
      power[b][d] = noise[b][d] * static_cast<float>(state >> 26) / 8.0f;
      // Targets sit in range bins 4, 5, 17, 18, 30, 31, 43, 44, 56 and 57 at Doppler bins 0-2,
      // 16-18, 32-34 and 48-50: bin 4 at Doppler 1 gets 505, far above any noise cell.
      if ((b % 13 == 4 || b % 13 == 5) && d % 16 < 3) power[b][d] = 500.0f + static_cast<float>(b + d);
    }
  }

  ClusterList output;
  // Pools, modules, tables and both maps are all built before this read, so only the frames
  // themselves are counted.
  const uint64_t before = allocations;
  auto frame = [&] {
    for (uint32_t b = 0; b < kBins; ++b) thresholding.DetectRangeBin(power[b].data(), noise[b].data(), b);
    clustering.Run(thresholding.frameDetections, output);
    const int32_t made = output.count;
    // Giving the clusters back and resetting the frame returns every record to its pool, so each
    // of the five frames starts from the same state and the pools never run dry.
    clusters->GiveAll(output);
    thresholding.ResetFrame();
    return made;
  };
  int32_t made = 0;
  for (int i = 0; i < 5; ++i) made += frame();
  EXPECT_EQ(allocations - before, 0u);
  // Guards against passing only because nothing was detected or clustered.
  EXPECT_GT(made, 0);

  DestroyClusterPool(clusters);
  DestroyDetectionPool(detections);
}
