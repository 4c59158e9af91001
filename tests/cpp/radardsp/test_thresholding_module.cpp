/*
 * Exercises ThresholdingModule::DetectRangeBin. For one range bin it keeps the Doppler cells whose
 * power-to-noise ratio reaches that bin's linear threshold, and links them as Detection records
 * taken from a pool into the module's frame list. Each module is set up with range limits, Doppler
 * range, strides and pool before InitThresholds. The frame must go back through ResetFrame before
 * the module and its pool are destroyed. The tests check status codes, frame order, the per-bin
 * and per-frame caps, and where released records land in the free list.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#include "Nodes/RadarDSP_Legacy/ThresholdingModule.hpp"
#include "cpp/radardsp/RadarDspTestSupport.hpp"

using namespace RadarDspTest;

namespace {

constexpr uint32_t kN = 16;

// A module over range bins 0..maxBin with N = 16, every Doppler bin tested, one threshold.
struct Fixture {
  // The defaults give 64 records, 16 per bin, 48 per frame and a single 10 dB threshold over bins
  // 0..20.
  explicit Fixture(int32_t poolCapacity = 64, uint32_t maxPerBin = 16, uint32_t maxPerFrame = 48,
                   float thresholdDb = 10.0f, uint32_t maxBin = 20)
      : pool(CreateDetectionPool(poolCapacity, 2)) {
    module = std::make_unique<ThresholdingModule>();
    module->SetRangeLimits(0, maxBin, 1.0f);
    module->SetDopplerRange(kN, 0, 0, 0, kN - 1);
    module->SetStrides(1, 1);
    module->SetDetectionPool(pool);
    module->InitThresholds({thresholdDb}, {0.0f}, maxPerBin, maxPerFrame, 0.0f);
  }
  // ResetFrame runs first, so every record is back in the pool before the pool is destroyed.
  ~Fixture() {
    module->ResetFrame();
    module.reset();
    DestroyDetectionPool(pool);
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  // FFT-order rows: noise 1, power given per centred bin (others 0).
  int32_t Detect(uint32_t rangeBin, const std::vector<std::pair<uint32_t, float>>& centredPowers) {
    std::vector<float> power(kN, 0.0f);
    std::vector<float> noise(kN, 1.0f);
    // Centred bin b lands at FFT index (kN / 2 + b) % kN, so centred 0 is index 8 and centred 5 is
    // index 13.
    for (auto [bin, p] : centredPowers) power[(kN / 2 + bin) % kN] = p;
    return module->DetectRangeBin(power.data(), noise.data(), rangeBin);
  }

  std::vector<float> FramePowers() const {
    std::vector<float> out;
    for (const Detection* d : Records(module->frameDetections)) out.push_back(d->power);
    return out;
  }

  DetectionPool* pool;
  std::unique_ptr<ThresholdingModule> module;
};

}  // namespace

TEST(ThresholdingModule, a_ratio_equal_to_the_threshold_is_detected) {
  Fixture f;
  // 10 dB becomes a linear ratio of 10, and there is one entry for each bin from 0 to maxBin, so
  // 21 in all.
  EXPECT_FLOAT_EQ(f.module->thresholds[3], 10.0f);
  EXPECT_EQ(f.module->thresholds.size(), 21u);
  // Power 10 over noise 1 meets the threshold exactly and counts; 9.99 falls short.
  EXPECT_EQ(f.Detect(3, {{5, 10.0f}, {6, 9.99f}}), 0);
  ASSERT_EQ(f.module->frameDetections.count, 1);
  const Detection* d = f.module->frameDetections.head;
  EXPECT_EQ(d->rangeBin, 3);
  EXPECT_EQ(d->dopplerBin, 5);
  EXPECT_EQ(d->power, 10.0f);
  EXPECT_EQ(d->noise, 1.0f);
}

TEST(ThresholdingModule, thresholds_over_range_interpolate_and_extrapolate) {
  struct Case {
    std::vector<float> ranges;
    float offset;
  } cases[] = {{{0.0f, 10.0f}, 0.0f}, {{5.0f, 15.0f}, 5.0f}};  // absolute ranges, offset removed
  for (const Case& c : cases) {
    auto pool = CreateDetectionPool(4, 2);
    ThresholdingModule module;
    module.SetRangeLimits(0, 20, 1.0f);
    module.SetDopplerRange(kN, 0, 0, 0, kN - 1);
    module.SetStrides(1, 1);
    module.SetDetectionPool(pool);
    module.InitThresholds({10.0f, 20.0f}, c.ranges, 4, 4, c.offset);
    // With 10 dB at the first range and 20 dB at the second, bin 5 lies halfway and gets 15 dB,
    // which is 10^1.5. Bin 15 extrapolates to 25 dB, which is 10^2.5.
    EXPECT_NEAR(module.thresholds[5], std::pow(10.0, 1.5), 1e-3);
    EXPECT_NEAR(module.thresholds[15], std::pow(10.0, 2.5), 1e-2);
    EXPECT_NEAR(module.thresholds[0], 10.0, 1e-5);
    DestroyDetectionPool(pool);
  }
}

TEST(ThresholdingModule, keeps_the_strongest_per_bin_and_returns_the_rest) {
  Fixture f(/*pool*/ 10, /*perBin*/ 2);
  // Only two are allowed per bin, so 50 and 40 stay. The weakest cell's record goes back to the
  // tail of the free list, which leaves 8 of 10 free.
  EXPECT_EQ(f.Detect(4, {{1, 30.0f}, {2, 50.0f}, {3, 40.0f}}), 0);
  EXPECT_EQ(f.FramePowers(), (std::vector<float>{50.0f, 40.0f}));
  EXPECT_EQ(f.pool->freeList.count, 8);  // the 30 went back
  EXPECT_EQ(f.pool->freeList.tail->power, 30.0f);
}

TEST(ThresholdingModule, a_full_frame_keeps_only_the_strongest_new_cells) {
  Fixture f(10, 16, /*perFrame*/ 3);
  EXPECT_EQ(f.Detect(1, {{0, 20.0f}, {1, 30.0f}}), 0);
  // Only one of the three frame slots is left, so of 60 and 70 just the 70 is kept, and the 60's
  // record is released.
  EXPECT_EQ(f.Detect(2, {{4, 60.0f}, {5, 70.0f}}), 0);
  EXPECT_EQ(f.FramePowers(), (std::vector<float>{30.0f, 20.0f, 70.0f}));
  EXPECT_EQ(f.Detect(3, {{4, 90.0f}}), -2);
  EXPECT_EQ(f.pool->freeList.count, 7);
}

TEST(ThresholdingModule, frame_is_in_range_order_strongest_first_within_a_bin) {
  Fixture f;
  EXPECT_EQ(f.Detect(2, {{3, 11.0f}, {9, 13.0f}, {12, 12.0f}}), 0);
  EXPECT_EQ(f.Detect(5, {{0, 15.0f}, {1, 14.0f}}), 0);
  std::vector<std::pair<int, float>> got;
  for (const Detection* d : Records(f.module->frameDetections)) got.emplace_back(d->rangeBin, d->power);
  EXPECT_EQ(got, (std::vector<std::pair<int, float>>{{2, 13.0f}, {2, 12.0f}, {2, 11.0f}, {5, 15.0f}, {5, 14.0f}}));
  EXPECT_EQ(f.module->frameDetections.tail->next, nullptr);
}

TEST(ThresholdingModule, centred_bins_wrap_into_fft_order) {
  Fixture f;
  std::vector<float> power(kN, 0.0f);
  std::vector<float> noise(kN, 1.0f);
  power[0] = 20.0f;       // zero Doppler: centred bin N/2
  power[kN / 2] = 30.0f;  // centred bin 0
  power[kN - 1] = 40.0f;  // centred bin N/2 - 1
  EXPECT_EQ(f.module->DetectRangeBin(power.data(), noise.data(), 1), 0);
  std::vector<int> bins;
  for (const Detection* d : Records(f.module->frameDetections)) bins.push_back(d->dopplerBin);
  // Sorted by power 40, 30, 20, the centred bins come out as 7, 0 and 8.
  EXPECT_EQ(bins, (std::vector<int>{kN / 2 - 1, 0, kN / 2}));
}

TEST(ThresholdingModule, notch_skips_the_bins_strictly_inside) {
  struct Case {
    uint32_t low, high;
    std::vector<int> skipped;
  } cases[] = {{kN / 2 - 2, kN / 2 + 2, {kN / 2 - 1, kN / 2, kN / 2 + 1}},
               {kN / 2 + 2, kN / 2 - 2, {}},  // high not above low: nothing skipped
               {5, 0, {}},                    // high 0: its predecessor is the largest value
               {5, 6, {}}};
  // Every cell is above threshold, so any bin missing from the frame was skipped by the notch.
  // Only bins strictly between low and high drop out: 6 and 10 skip 7, 8 and 9.
  for (const Case& c : cases) {
    Fixture f;
    f.module->SetDopplerRange(kN, 0, c.low, c.high, kN - 1);
    std::vector<std::pair<uint32_t, float>> all;
    for (uint32_t d = 0; d < kN; ++d) all.emplace_back(d, 100.0f + d);
    EXPECT_EQ(f.Detect(1, all), 0);
    std::vector<int> missing;
    std::vector<bool> seen(kN, false);
    for (const Detection* d : Records(f.module->frameDetections)) seen[d->dopplerBin] = true;
    for (uint32_t d = 0; d < kN; ++d)
      if (!seen[d]) missing.push_back(static_cast<int>(d));
    EXPECT_EQ(missing, c.skipped) << c.low << " " << c.high;
  }
}

TEST(ThresholdingModule, doppler_stride_and_range_stride) {
  Fixture f;
  f.module->SetStrides(2, 3);
  std::vector<std::pair<uint32_t, float>> all;
  for (uint32_t d = 0; d < kN; ++d) all.emplace_back(d, 100.0f);
  // Range stride 2 refuses bin 3 with -4 and takes no record. Bin 4 passes, and Doppler stride 3
  // tests bins 0, 3, 6, 9, 12 and 15.
  EXPECT_EQ(f.Detect(3, all), -4);
  EXPECT_EQ(f.pool->freeList.count, 64);
  EXPECT_EQ(f.module->frameDetections.count, 0);
  EXPECT_EQ(f.Detect(4, all), 0);
  std::vector<int> bins;
  for (const Detection* d : Records(f.module->frameDetections)) bins.push_back(d->dopplerBin);
  std::sort(bins.begin(), bins.end());
  EXPECT_EQ(bins, (std::vector<int>{0, 3, 6, 9, 12, 15}));
  f.module->ResetFrame();
  f.module->SetStrides(1, 0);  // a zero Doppler step must still end the scan
  EXPECT_EQ(f.Detect(4, all), 0);
  // With a Doppler step of 0, each of the 16 bins is still detected once.
  EXPECT_EQ(f.module->frameDetections.count, static_cast<int32_t>(kN));
}

TEST(ThresholdingModule, statuses_in_their_order) {
  Fixture f(64, 16, 2, 10.0f, 10);
  f.module->SetRangeLimits(2, 10, 1.0f);
  f.module->SetStrides(2, 1);
  EXPECT_EQ(f.Detect(1, {{1, 50.0f}}), -1);
  EXPECT_EQ(f.Detect(11, {{1, 50.0f}}), -1);
  EXPECT_EQ(f.Detect(3, {{1, 50.0f}}), -4);
  // Bin 2 takes both of its cells, which fills the two-record frame.
  EXPECT_EQ(f.Detect(2, {{1, 50.0f}, {2, 50.0f}}), 0);
  EXPECT_EQ(f.Detect(5, {{1, 50.0f}}), -4);  // the stride is tested before the full frame
  EXPECT_EQ(f.Detect(4, {{1, 50.0f}}), -2);
  f.module->ResetFrame();
  f.module->maxDetectionsPerBin = 0;
  EXPECT_EQ(f.Detect(4, {{1, 50.0f}}), -2);
}

TEST(ThresholdingModule, an_empty_pool_stops_the_bin_and_keeps_what_was_found) {
  Fixture f(/*pool*/ 2);
  // The pool holds two records, so the third cell finds none. The bin ends with -3 and keeps 30
  // and 20, but the 40 is not kept.
  EXPECT_EQ(f.Detect(1, {{1, 20.0f}, {2, 30.0f}, {3, 40.0f}}), -3);
  EXPECT_EQ(f.FramePowers(), (std::vector<float>{30.0f, 20.0f}));
  EXPECT_EQ(f.Detect(2, {{1, 20.0f}}), -3);
  EXPECT_EQ(f.module->frameDetections.count, 2);
}

TEST(ThresholdingModule, reset_returns_the_frame_to_the_pool_tail_in_order) {
  Fixture f(4);
  EXPECT_EQ(f.Detect(1, {{1, 20.0f}, {2, 30.0f}}), 0);
  const auto frame = Records(f.module->frameDetections);
  f.module->ResetFrame();
  EXPECT_EQ(f.module->frameDetections.count, 0);
  EXPECT_EQ(f.module->frameDetections.head, nullptr);
  EXPECT_EQ(f.pool->freeList.count, 4);
  f.pool->Take();
  f.pool->Take();
  // The two untouched records come out first, then the frame's records in frame order, because
  // ResetFrame appends to the free list tail.
  EXPECT_EQ(f.pool->Take(), frame[0]);
  EXPECT_EQ(f.pool->Take(), frame[1]);
}

TEST(ThresholdingModule, detecting_before_thresholds_exist_is_refused) {
  ThresholdingModule module;
  module.SetRangeLimits(0, 10, 1.0f);
  module.maxDetectionsPerBin = 1;
  module.maxDetectionsPerFrame = 1;
  std::vector<float> row(kN, 1.0f);
  try {
    // Without InitThresholds the thresholds vector is empty, and the lookup throws
    // std::out_of_range.
    module.DetectRangeBin(row.data(), row.data(), 1);
    ADD_FAILURE() << "no error";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "invalid vector subscript");
  }
  EXPECT_THROW(module.InitThresholds({}, {}, 1, 1, 0.0f), std::out_of_range);
}

TEST(ThresholdingModule, modules_destroyed_in_either_order_leave_the_other_working) {
  for (bool firstGoesFirst : {true, false}) {
    Fixture a;
    Fixture b;
    EXPECT_EQ(a.Detect(1, {{1, 20.0f}}), 0);
    EXPECT_EQ(b.Detect(1, {{1, 20.0f}}), 0);
    Fixture& gone = firstGoesFirst ? a : b;
    Fixture& kept = firstGoesFirst ? b : a;
    gone.module->ResetFrame();
    gone.module.reset();
    for (uint32_t bin = 2; bin < 6; ++bin) EXPECT_EQ(kept.Detect(bin, {{1, 20.0f}, {2, 25.0f}, {3, 30.0f}}), 0);
    // One detection from the first call plus three in each of bins 2 to 5 gives 13.
    EXPECT_EQ(kept.module->frameDetections.count, 13);
    // A fresh module gives the fixture's destructor a non-null module to call ResetFrame on.
    gone.module = std::make_unique<ThresholdingModule>();
  }
}

TEST(ThresholdingModule, setting_range_limits_sets_the_library_bin_length) {
  // Restore puts LibraryBinLength back after the test, because SetRangeLimits writes this global.
  Restore<std::atomic<float>> keep(LibraryBinLength);
  ThresholdingModule module;
  module.SetRangeLimits(0, 100000, 0.25f);
  EXPECT_EQ(LibraryBinLength, 0.25f);
  EXPECT_EQ(module.maxRangeBin, 32767u);  // the largest bin a detection holds
}
