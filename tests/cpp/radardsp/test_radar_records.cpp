/*
 * Checks the records and helpers shared by thresholding and clustering: typed and word allocation
 * through the memory model, RangeDopplerConfig's conversions between metres or hertz and bins, the
 * process-wide metre/bin helpers, the piecewise-linear interpolator, Cluster's weighted
 * accumulation and finalisation, and the detection and cluster pools with their lists. A Cluster
 * reads its geometry from the config it holds and takes members through AddDetection. It gets an
 * id only when Finalise draws the next value from the process-wide counter. Pools hand out records
 * from a free list and take them back singly or a list at a time, first in first out. The
 * bin-length and weighting settings are put back by Restore when their tests end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "Nodes/RadarDSP_Legacy/LinearInterpolator.hpp"
#include "Nodes/RadarDSP_Legacy/MemoryModel.hpp"
#include "Nodes/RadarDSP_Legacy/RadarRecords.hpp"
#include "cpp/radardsp/RadarDspTestSupport.hpp"

using namespace RadarDspTest;

namespace {

// A model that overrides only the per-type operations: the typed ones must reach them.
class RecordingModel : public MemoryModelHost {
 public:
  void* AllocateType1(size_t bytes) override { return Record(1, bytes); }
  void* AllocateType2(size_t bytes) override { return Record(2, bytes); }
  void* AllocateType3(size_t bytes) override { return Record(3, bytes); }
  void FreeType1(void* memory) override { Release(1, memory); }
  void FreeType2(void* memory) override { Release(2, memory); }
  void FreeType3(void* memory) override { Release(3, memory); }

  // Zero means not yet called; the test of out-of-range types relies on these staying zero.
  int lastType = 0;
  size_t lastBytes = 0;
  int freedType = 0;

 private:
  void* Record(int type, size_t bytes) {
    lastType = type;
    lastBytes = bytes;
    // Each per-type call is recorded and then served from the global heap, so the typed calls can
    // be checked without a real typed allocator.
    return ::operator new(bytes == 0 ? 1 : bytes);
  }
  void Release(int type, void* memory) {
    freedType = type;
    ::operator delete(memory);
  }
};

}  // namespace

TEST(MemoryModel, typed_operations_dispatch_through_the_objects_own_slots) {
  RecordingModel model;
  for (int type : {1, 2, 3}) {
    void* memory = model.AllocateTyped(24, type);
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(model.lastType, type);
    EXPECT_EQ(model.lastBytes, 24u);
    model.FreeTyped(memory, type);
    EXPECT_EQ(model.freedType, type);
  }
  // Five words give 20 bytes, so a word is 4 bytes here; five double words give 40.
  void* words = model.AllocateWords(5, 2);
  EXPECT_EQ(model.lastBytes, 20u);
  model.FreeWords(words, 2);
  void* doubles = model.AllocateDoubleWords(5, 3);
  EXPECT_EQ(model.lastType, 3);
  EXPECT_EQ(model.lastBytes, 40u);
  model.FreeDoubleWords(doubles, 3);
  EXPECT_EQ(model.freedType, 3);
}

TEST(MemoryModel, types_outside_one_to_three_allocate_and_release_nothing) {
  RecordingModel model;
  for (int type : {0, 4, -1}) {
    EXPECT_EQ(model.AllocateTyped(16, type), nullptr) << type;
    int marker = 0;
    // A stack address would break operator delete, so reaching this point with freedType still 0
    // shows no FreeTypeN ran.
    model.FreeTyped(&marker, type);  // must not touch the pointer
  }
  EXPECT_EQ(model.lastType, 0);
  EXPECT_EQ(model.freedType, 0);
}

TEST(MemoryModel, host_answers_and_ordinary_word_arrays) {
  AbstractMemoryModel* model = GetMemoryModel();
  // The host model is one object: every call returns the same pointer.
  EXPECT_EQ(model, GetMemoryModel());
  EXPECT_FALSE(model->Probe());
  EXPECT_EQ(model->AuxQueryA(), 0u);
  EXPECT_EQ(model->AuxQueryB(), 0u);
  EXPECT_EQ(model->AuxQueryC(), 0u);
  // Type 0 is the ordinary heap; writing the eighth word checks the full 8 words were given.
  auto* words = static_cast<uint32_t*>(model->AllocateWords(8, 0));
  words[7] = 1;
  model->FreeWords(words, 0);
  // A byte size that overflows is refused before anything is asked of the allocator: the plain heap
  // throws, a typed one gives null.
  EXPECT_THROW(model->AllocateWords(std::numeric_limits<size_t>::max() / 2, 0), std::bad_alloc);
  // (SIZE_MAX / 4) × 8 bytes exceeds SIZE_MAX, so the size is refused rather than wrapping to a
  // small block.
  EXPECT_THROW(model->AllocateDoubleWords(std::numeric_limits<size_t>::max() / 4, 0), std::bad_alloc);
  EXPECT_EQ(model->AllocateDoubleWords(std::numeric_limits<size_t>::max() / 2 + 1, 1), nullptr);
}

TEST(RangeDopplerConfig, conversions_limit_to_the_map) {
  const RangeDopplerConfig config = Geometry(100);  // 64 bins of 1 Hz; 100 range bins of 1 m
  struct Case {
    float hz;
    int32_t bin;
  } dopplerCases[] = {{0.0f, 32},        {-32.0f, 0}, {31.0f, 63}, {1e9f, 63},
                      {-1e9f, 0},        {1.4f, 33},  {1.6f, 34},  {std::numeric_limits<float>::infinity(), 63},
                      {std::nanf(""), 0}};
  // Bin 32 is 0 Hz and each bin is 1 Hz, so hertz round to the nearest bin (1.4 → 33.4 → 33, 1.6 →
  // 33.6 → 34) and anything outside [-32, 31], infinity included, is clamped to 0 or 63; NaN gives
  // 0.
  for (const Case& c : dopplerCases) EXPECT_EQ(config.DopplerToBin(c.hz), c.bin) << c.hz;

  struct RangeCase {
    float metres;
    int32_t bin;
  } rangeCases[] = {{-5.0f, 0}, {-0.4f, 0}, {0.49f, 0}, {0.5f, 1}, {42.2f, 42}, {99.0f, 99}, {1e12f, 99}};
  // Metres round to the nearest 1 m bin, 0.5 rounding up to bin 1, and clamp into 0..99.
  for (const RangeCase& c : rangeCases) EXPECT_EQ(config.RangeToBin(c.metres), c.bin) << c.metres;

  EXPECT_FLOAT_EQ(config.DopplerBinToHz(0), -32.0f);
  // (40 - 32) bins × 1 Hz = 8 Hz.
  EXPECT_FLOAT_EQ(config.DopplerBinToHz(40), 8.0f);
  EXPECT_FLOAT_EQ(config.BinToRange(7), 7.0f);
  EXPECT_FLOAT_EQ(config.GetDopplerResolution(), 1.0f);
  EXPECT_FLOAT_EQ(config.GetFrequencyResolution(), 1.0f);
  EXPECT_FLOAT_EQ(config.GetRangeResolution(), 1.0f);
  EXPECT_NEAR(config.GetSpeedResolution(), 3e8 / (2 * 7.29e9), 1e-6);

  RangeDopplerConfig shifted = config;
  shifted.rangeOffset = 2.0f;
  shifted.binLength = 0.5f;
  shifted.SetDecimationFactor(3);
  // 2 m offset + 4 bins × 0.5 m = 4 m, and the inverse gives (4 - 2) / 0.5 = bin 4.
  EXPECT_FLOAT_EQ(shifted.BinToRange(4), 4.0f);
  EXPECT_EQ(shifted.RangeToBin(4.0f), 4);
  // Three times the unshifted 1 m resolution: the 0.5 m bin length does not enter it.
  EXPECT_FLOAT_EQ(shifted.GetRangeResolution(), 3.0f);

  RangeDopplerConfig empty;
  // A default config converts to bin 0 instead of dividing by a zero bin length or bin count.
  EXPECT_EQ(empty.DopplerToBin(10.0f), 0);
  EXPECT_EQ(empty.RangeToBin(10.0f), 0);
}

TEST(BinMetres, metres_to_bin_modes_and_their_edges) {
  // Restore puts the process-wide bin length back when this test ends, so other tests see it
  // unchanged.
  Restore<std::atomic<float>> keep(LibraryBinLength);
  LibraryBinLength = 0.25f;
  EXPECT_EQ(MetresToBin(5e-7f, 0), 0u);
  EXPECT_EQ(MetresToBin(5e-7f, 2), 1u);  // counts as 0, an exact multiple
  EXPECT_EQ(MetresToBin(2.5f * 0.25f, 1), 3u);
  EXPECT_EQ(MetresToBin(2.4f * 0.25f, 1), 2u);
  // Mode 0 truncates: 2.9 bins → 2. Mode 1 rounds: 2.5 → 3, 2.4 → 2. Mode 2 gives k + 1 for an
  // exact multiple k.
  EXPECT_EQ(MetresToBin(2.9f * 0.25f, 0), 2u);
  for (uint32_t k : {0u, 1u, 7u, 100u, 4000u}) EXPECT_EQ(MetresToBin(static_cast<float>(k) * 0.25f, 2), k + 1) << k;
  EXPECT_EQ(MetresToBin(-3.0f, 1), 0u);
  // Values too large for 32 bits saturate at UINT32_MAX in every mode, and NaN gives 0.
  EXPECT_EQ(MetresToBin(1e30f, 0), UINT32_MAX);
  EXPECT_EQ(MetresToBin(1e30f, 2), UINT32_MAX);
  EXPECT_EQ(MetresToBin(std::numeric_limits<float>::infinity(), 1), UINT32_MAX);
  EXPECT_EQ(MetresToBin(std::nanf(""), 1), 0u);
  EXPECT_FLOAT_EQ(BinToMetres(8), 2.0f);
  // A bin length of its own, whatever the process-wide one is.
  EXPECT_EQ(MetresToBin(3.0f, 0, 1.5f), 2u);
  EXPECT_FLOAT_EQ(BinToMetres(3, 1.5f), 4.5f);
}

TEST(BinMetres, no_bin_length_gives_bin_zero) {
  Restore<std::atomic<float>> keep(LibraryBinLength);
  LibraryBinLength = 0.0f;
  for (int mode : {0, 1, 2}) {
    // With no usable bin length every mode returns bin 0, even for 12 m.
    EXPECT_EQ(MetresToBin(12.0f, mode), 0u) << mode;
    EXPECT_EQ(MetresToBin(0.0f, mode), 0u) << mode;
  }
  // A negative or NaN bin length passed explicitly is treated the same as zero.
  EXPECT_EQ(MetresToBin(12.0f, 1, -1.0f), 0u);
  EXPECT_EQ(MetresToBin(12.0f, 1, std::nanf("")), 0u);
  EXPECT_FLOAT_EQ(BinToMetres(9), 0.0f);
}

TEST(LinearInterpolator, segments_and_extrapolation) {
  // Points (0, 1), (10, 3), (20, 2): slopes 0.2 and -0.1.
  const LinearInterpolator table({0.0f, 10.0f, 20.0f}, {1.0f, 3.0f, 2.0f});
  struct Case {
    float x;
    int64_t segment;
    float y;
  } cases[] = {{-10.0f, 0, -1.0f}, {0.0f, 0, 1.0f},  {5.0f, 0, 2.0f}, {10.0f, 0, 3.0f},
               {15.0f, 1, 2.5f},   {20.0f, 1, 2.0f}, {30.0f, 1, 1.0f}};
  for (const Case& c : cases) {
    // A point on an inner knot belongs to the segment on its left (10 → segment 0), and points
    // beyond either end use the end segment: -10 → 1 - 10 × 0.2 = -1, 30 → 2 - 10 × 0.1 = 1.
    EXPECT_EQ(table.FindSegment(c.x), c.segment) << c.x;
    EXPECT_FLOAT_EQ(table.Interpolate(c.x), c.y) << c.x;
  }
  const std::vector<float> xs{-10.0f, 15.0f};
  std::vector<float> out(2);
  table.InterpolateAll(xs, out);
  EXPECT_EQ(out, (std::vector<float>{-1.0f, 2.5f}));
  std::vector<float> tooShort(1);
  // The output must hold one value per input, otherwise out_of_range is thrown.
  EXPECT_THROW(table.InterpolateAll(xs, tooShort), std::out_of_range);
}

TEST(LinearInterpolator, tables_without_a_segment_refuse) {
  const LinearInterpolator onePoint({3.0f}, {1.0f});
  const LinearInterpolator empty({}, {});
  // Two ys for three xs: the first segment is whole, the second lacks its right end.
  const LinearInterpolator shortYs({0.0f, 1.0f, 2.0f}, {0.0f, 1.0f});
  for (float x : {-1.0f, 3.0f, 5.0f}) {
    try {
      onePoint.Interpolate(x);
      ADD_FAILURE() << "no error at " << x;
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "invalid vector subscript");
    }
    EXPECT_THROW(empty.Interpolate(x), std::out_of_range);
  }
  EXPECT_FLOAT_EQ(shortYs.Interpolate(0.5f), 0.5f);
  // 0.5 lies in segment 0 and needs only ys[0] and ys[1]; 1.5 needs ys[2], which is absent.
  EXPECT_THROW(shortYs.Interpolate(1.5f), std::out_of_range);
}

namespace {

// With the default power 4 and noise 1 every member has SNR 4.
Detection At(int16_t rangeBin, int16_t dopplerBin, float power = 4.0f, float noise = 1.0f) {
  return Detection(rangeBin, dopplerBin, power, noise);
}

}  // namespace

TEST(Cluster, members_across_the_doppler_edge_average_near_half_the_rate) {
  RangeDopplerConfig config = Geometry();
  config.dopplerFftSize = 20;  // 5 Hz bins at 100 Hz: bin 19 is +45 Hz, bin 1 is -45 Hz
  config.dopplerSampleRate = 100.0f;
  Cluster cluster(&config);
  cluster.AddDetection(At(3, 19), 0.0f, 0.0f);
  cluster.AddDetection(At(3, 1), 0.0f, 0.0f);
  EXPECT_NEAR(cluster.doppler, 50.0f, 1e-3f);  // the member's alias, not the mean of +45 and -45
  // Finalise may report the alias with either sign, so only its magnitude is checked.
  cluster.Finalise();
  EXPECT_NEAR(std::fabs(cluster.doppler), 50.0f, 1e-3f);
}

TEST(Cluster, equal_members_give_their_doppler_and_the_clamped_variance) {
  struct Case {
    float binLength;
    float expectedVariance;  // 2/3 bin length^2 clamped into [0.2, 0.6]
  } cases[] = {{1.0f, 0.6f}, {0.5f, 0.2f}, {0.9f, 0.54f}};
  for (const Case& c : cases) {
    RangeDopplerConfig config = Geometry();
    config.binLength = c.binLength;
    config.rangeOffset = 1.0f;
    config.SetVarianceLimits(0.2f, 0.6f, 0.15f, 1.0f);
    Cluster cluster(&config);
    // Members at bins 3, 4 and 5 share Doppler bin 40, which is (40 - 32) × 1 Hz = 8 Hz.
    for (int16_t bin : {3, 4, 5}) cluster.AddDetection(At(bin, 40, 6.0f, 2.0f), 0.0f, 0.0f);
    cluster.Finalise();
    EXPECT_EQ(cluster.memberCount, 3);
    EXPECT_NEAR(cluster.doppler, 8.0f, 1e-4f);
    EXPECT_NEAR(cluster.rangeVariance, c.expectedVariance, 1e-5f) << c.binLength;
    // All members share one Doppler bin, so the Doppler variance sits at its 0.15 floor.
    EXPECT_FLOAT_EQ(cluster.dopplerVariance, 0.15f);
    // Equal weights put the centre on bin 4, so the range is 1 m + 4 bins × the bin length.
    EXPECT_NEAR(cluster.range, 1.0f + 4.0f * c.binLength, 1e-5f);
    EXPECT_FLOAT_EQ(cluster.minRange, 1.0f + 3.0f * c.binLength);
    // With both extent arguments 0 no member extends the range, so it stays at the first member's.
    EXPECT_FLOAT_EQ(cluster.maxRange, cluster.minRange);
    EXPECT_NEAR(cluster.power, 6.0f, 1e-5f);
    EXPECT_NEAR(cluster.noise, 2.0f, 1e-5f);
    EXPECT_FLOAT_EQ(cluster.peakRange, cluster.minRange);  // the first of equal peaks stays
  }
}

TEST(Cluster, variance_limits_take_the_minimum_first_and_the_maximum_last) {
  RangeDopplerConfig config = Geometry();
  config.SetVarianceLimits(2.0f, 1.0f, 5.0f, 3.0f);  // inverted limits: the lower one wins
  Cluster cluster(&config);
  cluster.AddDetection(At(3, 40), 0.0f, 0.0f);
  // Members 6 range bins and 4 Doppler bins apart have spreads well outside both pairs of limits.
  cluster.AddDetection(At(9, 44), 0.0f, 0.0f);
  cluster.Finalise();
  EXPECT_FLOAT_EQ(cluster.rangeVariance, 2.0f);
  EXPECT_FLOAT_EQ(cluster.dopplerVariance, 5.0f);
}

TEST(Cluster, weights_are_snr_unless_power_weighting_is_set) {
  Restore<std::atomic<bool>> keep(ClusterWeightingByPower);
  const RangeDopplerConfig config = Geometry();
  for (bool byPower : {false, true}) {
    ClusterWeightingByPower = byPower;
    Cluster cluster(&config);
    cluster.AddDetection(At(10, 32, 8.0f, 4.0f), 0.0f, 0.0f);  // SNR 2
    cluster.AddDetection(At(20, 32, 2.0f, 0.5f), 0.0f, 0.0f);  // SNR 4
    // SNR weights 2 and 4 give 16.67 m; power weights 8 and 2 give 12 m.
    EXPECT_NEAR(cluster.range, byPower ? 12.0f : 50.0f / 3.0f, 1e-4f) << byPower;
    cluster.Finalise();
    // Finalise averages power with the same weights: SNR weights give (2 × 8 + 4 × 2) / 6 = 4,
    // power weights (64 + 4) / 10 = 6.8.
    EXPECT_NEAR(cluster.power, byPower ? (8.0f * 8.0f + 2.0f * 2.0f) / 10.0f : (2 * 8.0f + 4 * 2.0f) / 6.0f, 1e-4f);
  }
}

TEST(Cluster, extent_grows_only_for_members_near_the_peak) {
  const RangeDopplerConfig config = Geometry();
  Cluster cluster(&config);
  cluster.AddDetection(At(10, 32, 8.0f), 1.0f, 4.0f);
  // With the arguments 1 and 4, a member extends the range only if it is within 1 Hz of the peak
  // and at least a quarter of its power (half here, an eighth below).
  cluster.AddDetection(At(12, 33, 4.0f), 1.0f, 4.0f);  // 1 Hz off, half the peak: extends
  cluster.AddDetection(At(14, 35, 4.0f), 1.0f, 4.0f);  // 3 Hz off: does not
  cluster.AddDetection(At(7, 32, 1.0f), 1.0f, 4.0f);   // an eighth of the peak: does not
  EXPECT_FLOAT_EQ(cluster.minRange, 10.0f);
  EXPECT_FLOAT_EQ(cluster.maxRange, 12.0f);
  cluster.AddDetection(At(20, 32, 16.0f), 1.0f, 4.0f);  // a new peak extends and becomes the peak
  EXPECT_FLOAT_EQ(cluster.maxRange, 20.0f);
  EXPECT_FLOAT_EQ(cluster.peakPower, 16.0f);
  EXPECT_FLOAT_EQ(cluster.peakRange, 20.0f);
}

TEST(Cluster, ids_are_consecutive_across_configs_and_wrap_without_overflow) {
  const RangeDopplerConfig slow = Geometry();
  RangeDopplerConfig fast = Geometry();
  fast.mapIndex = 0;
  Cluster a(&slow);
  Cluster b(&fast);
  a.AddDetection(At(1, 32), 0.0f, 0.0f);
  b.AddDetection(At(2, 32), 0.0f, 0.0f);
  a.Finalise();
  b.Finalise();
  // Ids come from one process-wide counter whatever the config, so b's Finalise takes the value
  // right after a's.
  EXPECT_EQ(b.id - a.id, 1);

  // The unsigned counter is reinterpreted as a signed id, so 0x7FFFFFFF and the next value read as
  // INT32_MAX and INT32_MIN, and 0xFFFFFFFF wraps to 0.
  ClusterIdCounter = 0x7FFFFFFFu;
  a.Finalise();
  b.Finalise();
  EXPECT_EQ(a.id, INT32_MAX);
  EXPECT_EQ(b.id, INT32_MIN);
  ClusterIdCounter = 0xFFFFFFFFu;
  a.Finalise();
  b.Finalise();
  EXPECT_EQ(a.id, -1);
  EXPECT_EQ(b.id, 0);
}

TEST(Cluster, speed_from_doppler_and_carrier) {
  const RangeDopplerConfig config = Geometry();
  Cluster cluster;
  // Arguments in order: id, range, Doppler, power, noise, range variance and Doppler variance, as
  // the last test shows.
  cluster.InitFromInput(&config, 12, 3.0f, 100.0f, 5.0f, 1.0f, 0.3f, 4.0f);
  const double scale = 3e8 / (2 * 7.29e9);
  // Positive Doppler gives a negative radial speed: -100 Hz × c / (2 × carrier) ≈ -2.06 m/s, and
  // the variance scales by the square of that factor.
  EXPECT_NEAR(cluster.GetRadialSpeed(), -100.0 * scale, 1e-5);
  EXPECT_NEAR(cluster.GetSpeedVariance(), scale * scale * 4.0, 1e-6);
}

TEST(Cluster, initialisers_clear_what_they_name) {
  const RangeDopplerConfig config = Geometry();
  Cluster cluster(&config);
  cluster.AddDetection(At(4, 30), 0.0f, 0.0f);
  cluster.id = 77;
  cluster.flag = 3;
  cluster.Reset(&config);
  // Reset keeps the id but clears the flag, the members and the accumulators.
  EXPECT_EQ(cluster.id, 77);
  EXPECT_EQ(cluster.flag, 0);
  EXPECT_EQ(cluster.memberCount, 0);
  EXPECT_EQ(cluster.weightSum, 0.0f);
  EXPECT_EQ(cluster.peakPower, 0.0f);

  cluster.AddDetection(At(4, 30), 0.0f, 0.0f);
  cluster.flag = 2;
  // InitFromInput sets every named field and clears the accumulators, meanCos and minRange
  // included.
  cluster.InitFromInput(&config, 5, 3.0f, -2.0f, 9.0f, 1.5f, 0.4f, 0.7f);
  EXPECT_EQ(cluster.id, 5);
  EXPECT_EQ(cluster.flag, 0);
  EXPECT_EQ(cluster.memberCount, 0);
  EXPECT_EQ(cluster.range, 3.0f);
  EXPECT_EQ(cluster.doppler, -2.0f);
  EXPECT_EQ(cluster.power, 9.0f);
  EXPECT_EQ(cluster.noise, 1.5f);
  EXPECT_EQ(cluster.rangeVariance, 0.4f);
  EXPECT_EQ(cluster.dopplerVariance, 0.7f);
  EXPECT_EQ(cluster.meanCos, 0.0f);
  EXPECT_EQ(cluster.minRange, 0.0f);
  EXPECT_EQ(cluster.weightSum, 0.0f);
  EXPECT_EQ(cluster.peakPower, 0.0f);
  EXPECT_EQ(cluster.config, &config);
}

TEST(Pools, detection_pool_is_first_in_first_out) {
  DetectionPool* pool = CreateDetectionPool(3, 2);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->capacity, 3);
  EXPECT_EQ(pool->memoryType, 2);
  EXPECT_EQ(pool->freeList.count, 3);
  Detection* first = pool->Take();
  EXPECT_EQ(first, &pool->records[2]);  // records are pushed at the head in block order
  // A taken record starts blank: range bin -1 and zero power.
  EXPECT_EQ(first->rangeBin, -1);
  EXPECT_EQ(first->power, 0.0f);
  Detection* second = pool->Take();
  Detection* third = pool->Take();
  EXPECT_EQ(pool->Take(), nullptr);
  EXPECT_EQ(pool->freeList.tail, nullptr);
  // Give puts a record at the back of the free list, so records come back in the order they were
  // returned: second, then third, then first.
  pool->Give(second);
  DetectionList list;
  list.PushBack(third);
  list.PushBack(first);
  pool->GiveAll(list);
  EXPECT_TRUE(list.Empty());
  EXPECT_EQ(pool->Take(), second);
  EXPECT_EQ(pool->Take(), third);
  EXPECT_EQ(pool->Take(), first);
  DestroyDetectionPool(pool);
  EXPECT_EQ(CreateDetectionPool(3, 0), nullptr);  // a memory type the model does not serve
  // A pool of zero records is valid, but Take gives null at once.
  DetectionPool* none = CreateDetectionPool(0, 1);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->Take(), nullptr);
  DestroyDetectionPool(none);
}

TEST(Pools, cluster_pool_and_lists_keep_their_links) {
  ClusterPool* pool = CreateClusterPool(4, 3);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->freeList.count, 4);
  // The last record of the block comes first, as with detection pools, and stays outside the list
  // below.
  EXPECT_EQ(pool->Take(), &pool->records[3]);
  ClusterList list;
  Cluster* a = pool->Take();
  Cluster* b = pool->Take();
  Cluster* c = pool->Take();
  EXPECT_EQ(pool->Take(), nullptr);
  // A cluster from the pool has no config until it is reset or initialised.
  EXPECT_EQ(a->config, nullptr);
  list.PushBack(a);
  list.PushBack(b);
  list.PushBack(c);
  list.Remove(b);
  EXPECT_EQ(Records(list), (std::vector<const Cluster*>{a, c}));
  ClusterList other;
  other.PushBack(b);
  list.Append(other);
  EXPECT_EQ(Records(list), (std::vector<const Cluster*>{a, c, b}));
  EXPECT_EQ(list.PopFront(), a);
  EXPECT_EQ(Records(list), (std::vector<const Cluster*>{c, b}));
  pool->GiveAll(list);
  // Only c and b are returned: records[3] and the popped a stay out, leaving 2 of the 4.
  EXPECT_EQ(pool->freeList.count, 2);
  EXPECT_EQ(pool->Take(), c);
  EXPECT_EQ(pool->Take(), b);
  DestroyClusterPool(pool);
}
