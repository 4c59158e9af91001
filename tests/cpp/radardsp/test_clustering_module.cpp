#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Nodes/RadarDSP_Legacy/ClusteringModule.hpp"
#include "cpp/radardsp/RadarDspTestSupport.hpp"

using namespace RadarDspTest;

namespace {

struct Settings {
  float epsRangeM = 1.0f;
  float epsDopplerHz = 0.0f;  // with epsRangeM 1: a window of 3 bins, no support table
  float regionRangeM = 1000.0f;
  float regionDopplerHz = 4096.0f;
  int32_t method = 1;
  float pfa = 1e-3f;
  float thresholdDb = 10.0f;
  int32_t maxClusters = 10;
};

class Fixture {
 public:
  explicit Fixture(const Settings& s = {}, int32_t clusterCapacity = 100, int32_t rangeBins = 512)
      : config(Geometry(rangeBins)), pool(CreateClusterPool(clusterCapacity, 3)) {
    module.Init(&config, 4096, rangeBins);
    module.SetClusterPool(pool);
    module.SetEps(s.epsRangeM, s.epsDopplerHz);
    module.SetMaxRegion(s.regionRangeM, s.regionDopplerHz, 6.0f);
    module.SetFalseAlarm(s.pfa, s.thresholdDb, s.method);
    module.SetMaxNumClusters(s.maxClusters);
    module.BuildMinPointsTable(1, 1);
  }
  ~Fixture() {
    pool->GiveAll(output);
    DestroyClusterPool(pool);
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  // Runs one frame; the detections must come back in the order they went in.
  std::vector<const Cluster*> Run(const std::vector<Cell>& cells) {
    DetectionList detections = source.List(cells);
    const auto before = Records(detections);
    module.Run(detections, output);
    EXPECT_EQ(Records(detections), before);
    EXPECT_EQ(detections.count, static_cast<int32_t>(cells.size()));
    source.GiveBack(detections);
    return Records(output);
  }

  RangeDopplerConfig config;
  ClusterPool* pool;
  ClusteringModule module;
  DetectionSource source;
  ClusterList output;
};

std::vector<int32_t> MemberCounts(const std::vector<const Cluster*>& clusters) {
  std::vector<int32_t> out;
  for (const Cluster* c : clusters) out.push_back(c->memberCount);
  return out;
}

std::vector<float> Ranges(const std::vector<const Cluster*>& clusters) {
  std::vector<float> out;
  for (const Cluster* c : clusters) out.push_back(c->range);
  return out;
}

}  // namespace

TEST(ClusteringModule, required_snr_on_its_grid) {
  EXPECT_FLOAT_EQ(ClusteringModule::RequiredSnr(0.001f, 1.0f, 1), static_cast<float>(std::pow(10.0, 1.15)));
  // 1 - sum in single precision rounds to 0 once exp(-snr/2) is below half a float step at 1.
  EXPECT_FLOAT_EQ(ClusteringModule::RequiredSnr(1e-10f, 1.0f, 1), static_cast<float>(std::pow(10.0, 1.54)));
  EXPECT_FLOAT_EQ(ClusteringModule::RequiredSnr(0.001f, 3.0f, 2), static_cast<float>(std::pow(10.0, 0.5)));
  EXPECT_TRUE(std::isinf(ClusteringModule::RequiredSnr(0.0f, 1.0f, 1)));
}

TEST(ClusteringModule, support_tables) {
  Settings s;
  Fixture small(s);
  EXPECT_EQ(small.module.tableLength, 0);  // 3 bins in the window
  EXPECT_EQ(small.module.binomialTable, nullptr);

  s.epsDopplerHz = 1.0f;  // 9 bins
  s.thresholdDb = 0.0f;
  Fixture binomial(s);
  ASSERT_GE(binomial.module.tableLength, 3);
  const int32_t entries = binomial.module.tableLength - 1;
  for (int32_t i = 0; i < entries; ++i) {
    EXPECT_GT(binomial.module.binomialTable[i], 1.0f);
    if (i > 0) EXPECT_LE(binomial.module.binomialTable[i], binomial.module.binomialTable[i - 1]);
  }
  EXPECT_FLOAT_EQ(binomial.module.binomialTable[0], ClusteringModule::RequiredSnr(1e-3f, 1.0f, 9));

  s.method = 2;
  Fixture summed(s);
  EXPECT_EQ(summed.module.tableLength, 10);
  EXPECT_NEAR(summed.module.sumTable[0], -2.0 * std::log(1e-3 / 9.0), 1e-4);
  EXPECT_NEAR(summed.module.sumTable[1], -2.0 * std::log(1e-3 / 72.0), 1e-4);
  EXPECT_NEAR(summed.module.sumTable[8], -2.0 * std::log(1e-3 / 362880.0), 1e-3);

  s.method = 2;
  s.epsDopplerHz = 0.0f;
  Fixture summedSmall(s);
  EXPECT_EQ(summedSmall.module.tableLength, 0);
  EXPECT_EQ(summedSmall.module.sumTable, nullptr);
}

TEST(ClusteringModule, eps_and_region_keep_their_sum) {
  RangeDopplerConfig config = Geometry();
  ClusteringModule module;
  module.Init(&config, 16, 188);
  module.SetEps(2.0f, 1.0f);
  EXPECT_EQ(module.epsRange, 2);
  EXPECT_EQ(module.epsDoppler, 1);
  EXPECT_EQ(module.maxRegionRange, 1004);
  EXPECT_EQ(module.maxRegionDoppler, 4098);
  module.SetEps(4.5f, 2.0f);
  EXPECT_EQ(module.maxRegionRange + module.epsRange, 1006);
  EXPECT_EQ(module.maxRegionDoppler + module.epsDoppler, 4099);
  module.SetMaxRegion(7.9f, 3.0f);
  EXPECT_EQ(module.maxRegionRange, 7);
  EXPECT_EQ(module.maxRegionDoppler, 3);
  config.binLength = 0.0f;  // no conversion to a bin count: saturates instead of overflowing
  module.SetMaxRegion(7.9f, 3.0f);
  EXPECT_EQ(module.maxRegionRange, INT32_MAX);
}

TEST(ClusteringModule, an_empty_list_leaves_the_output_alone) {
  Fixture f;
  Cluster* held = f.pool->Take();
  held->InitFromInput(&f.config, 3, 50.0f, 0.0f, 1.0f, 1.0f, 0.1f, 0.1f);
  f.output.PushBack(held);
  DetectionList none;
  f.module.Run(none, f.output);
  EXPECT_EQ(Records(f.output), (std::vector<const Cluster*>{held}));
}

TEST(ClusteringModule, equal_powers_seed_the_lower_bin_first) {
  Fixture f;
  const auto clusters = f.Run({{3, 32, 50.0f, 1.0f}, {40, 32, 50.0f, 1.0f}});
  ASSERT_EQ(clusters.size(), 2u);
  EXPECT_FLOAT_EQ(clusters[0]->range, 3.0f);
  EXPECT_EQ(clusters[1]->id - clusters[0]->id, 1);
}

TEST(ClusteringModule, output_is_in_range_order_whatever_the_creation_order) {
  Fixture f;
  Cluster* held = f.pool->Take();
  held->InitFromInput(&f.config, 0, 30.0f, 0.0f, 1.0f, 1.0f, 0.1f, 0.1f);
  f.output.PushBack(held);
  const auto clusters = f.Run({{3, 32, 50.0f, 1.0f}, {20, 32, 75.0f, 1.0f}, {40, 32, 100.0f, 1.0f}});
  EXPECT_EQ(Ranges(clusters), (std::vector<float>{3.0f, 20.0f, 30.0f, 40.0f}));
  EXPECT_EQ(clusters[0]->id - clusters[3]->id, 2);  // made last
  EXPECT_EQ(clusters[1]->id - clusters[3]->id, 1);
}

TEST(ClusteringModule, doppler_bins_zero_and_last_are_neighbours) {
  Settings s;
  s.epsRangeM = 0.0f;
  s.epsDopplerHz = 1.0f;  // 3 bins: no table
  Fixture wrapped(s);
  EXPECT_EQ(MemberCounts(wrapped.Run({{5, 0, 50.0f, 1.0f}, {5, 63, 40.0f, 1.0f}})), (std::vector<int32_t>{2}));
  Fixture apart(s);
  EXPECT_EQ(MemberCounts(apart.Run({{5, 0, 50.0f, 1.0f}, {5, 2, 40.0f, 1.0f}})), (std::vector<int32_t>{1, 1}));
}

TEST(ClusteringModule, at_most_one_cluster_for_a_limit_of_one_or_zero) {
  for (int32_t limit : {1, 0}) {
    Settings s;
    s.maxClusters = limit;
    Fixture f(s);
    const auto clusters = f.Run({{3, 32, 50.0f, 1.0f}, {20, 32, 75.0f, 1.0f}, {40, 32, 100.0f, 1.0f}});
    EXPECT_EQ(Ranges(clusters), (std::vector<float>{40.0f})) << limit;
  }
}

TEST(ClusteringModule, small_windows_take_every_neighbour_within_the_region) {
  struct Case {
    float regionM;
    std::vector<int32_t> members;  // in range order
  } cases[] = {{1000.0f, {4}}, {2.0f, {3, 1}}};
  for (const Case& c : cases) {
    Settings s;
    s.regionRangeM = c.regionM;
    Fixture f(s);
    const auto clusters =
        f.Run({{10, 32, 50.0f, 1.0f}, {11, 32, 20.0f, 1.0f}, {12, 32, 20.0f, 1.0f}, {13, 32, 20.0f, 1.0f}});
    EXPECT_EQ(MemberCounts(clusters), c.members) << c.regionM;
    EXPECT_FLOAT_EQ(clusters[0]->minRange, 10.0f);
    EXPECT_FLOAT_EQ(clusters[0]->maxRange, 10.0f);  // the seed's range: Run adds without extent
  }
}

TEST(ClusteringModule, binomial_support_decides_on_seeds_and_members) {
  Settings s;
  s.epsDopplerHz = 1.0f;
  s.thresholdDb = 0.0f;
  Fixture probe(s);
  const float* table = probe.module.binomialTable;
  ASSERT_GE(probe.module.tableLength, 4);
  const float alone = table[0];
  const float inThree = table[2] * 1.01f;
  ASSERT_LT(inThree, table[1]);

  Fixture weak(s);
  EXPECT_TRUE(weak.Run({{10, 32, alone * 0.99f, 1.0f}}).empty());
  Fixture strong(s);
  EXPECT_EQ(MemberCounts(strong.Run({{10, 32, alone, 1.0f}})), (std::vector<int32_t>{1}));
  // Three together support each other; two of the same strength do not.
  Fixture three(s);
  EXPECT_EQ(MemberCounts(three.Run({{10, 32, inThree, 1.0f}, {10, 33, inThree, 1.0f}, {11, 32, inThree, 1.0f}})),
            (std::vector<int32_t>{3}));
  Fixture two(s);
  EXPECT_TRUE(two.Run({{10, 32, inThree, 1.0f}, {11, 32, inThree, 1.0f}}).empty());
  // A weak neighbour is struck, and the rest must then stand on fewer.
  Fixture struck(s);
  EXPECT_TRUE(struck.Run({{10, 32, inThree, 1.0f}, {10, 33, inThree, 1.0f}, {11, 32, 1.0f, 1.0f}}).empty());
}

TEST(ClusteringModule, summed_support_over_more_than_sixty_four_neighbours) {
  Settings s;
  s.epsRangeM = 5.0f;
  s.epsDopplerHz = 5.0f;  // 121 bins: a 64-entry table
  s.method = 2;
  Fixture f(s);
  ASSERT_EQ(f.module.tableLength, 65);
  // An 11 x 11 block of SNR 1 around a seed of SNR 2; the last cell in window order brings the sum
  // over the table's last entry only at the 121st candidate.
  std::vector<Cell> cells;
  for (int16_t bin = 10; bin <= 20; ++bin) {
    for (int16_t doppler = 27; doppler <= 37; ++doppler) {
      if (bin == 15 && doppler == 32) {
        cells.push_back({bin, doppler, 3.0f, 1.5f});
      } else if (bin == 20 && doppler == 37) {
        cells.push_back({bin, doppler, 1.0f, 0.001f});
      } else {
        cells.push_back({bin, doppler, 1.0f, 1.0f});
      }
    }
  }
  // Within a bin the thresholding order puts the strongest first; all but the seed are equal.
  std::stable_sort(cells.begin(), cells.end(), [](const Cell& a, const Cell& b) {
    return a.rangeBin < b.rangeBin || (a.rangeBin == b.rangeBin && a.power > b.power);
  });
  ASSERT_GT(f.module.sumTable[63], 200.0f);
  EXPECT_EQ(MemberCounts(f.Run(cells)), (std::vector<int32_t>{121}));

  cells.back().noise = 1.0f;
  Fixture without(s);
  EXPECT_TRUE(without.Run(cells).empty());
}

TEST(ClusteringModule, summed_method_without_a_table_supports_every_seed) {
  Settings s;
  s.method = 2;
  Fixture f(s);
  ASSERT_EQ(f.module.tableLength, 0);
  EXPECT_EQ(MemberCounts(f.Run({{10, 32, 1.0f, 1.0f}, {11, 32, 1.0f, 1.0f}, {30, 5, 2.0f, 1.0f}})),
            (std::vector<int32_t>{2, 1}));
}

TEST(ClusteringModule, an_exhausted_pool_ends_the_frame) {
  Fixture f(Settings{}, /*clusters*/ 1);
  EXPECT_EQ(Ranges(f.Run({{3, 32, 50.0f, 1.0f}, {20, 32, 75.0f, 1.0f}, {40, 32, 100.0f, 1.0f}})),
            (std::vector<float>{40.0f}));
}

TEST(ClusteringModule, maps_beyond_188_range_bins) {
  Fixture large(Settings{}, 100, 300);
  EXPECT_GE(GetClusteringWorkArrays().binCapacity, 301u);
  EXPECT_EQ(Ranges(large.Run({{0, 32, 50.0f, 1.0f}, {150, 32, 75.0f, 1.0f}, {299, 32, 100.0f, 1.0f}})),
            (std::vector<float>{0.0f, 150.0f, 299.0f}));
  // A caller that told Init less still gets a correct, safe frame.
  Fixture told188(Settings{}, 100, 188);
  told188.config.rangeBinCount = 1000;
  EXPECT_EQ(Ranges(told188.Run({{10, 32, 50.0f, 1.0f}, {900, 32, 75.0f, 1.0f}})), (std::vector<float>{10.0f, 900.0f}));
}

TEST(ClusteringModule, clusters_of_two_modules_have_consecutive_ids) {
  Fixture a;
  Fixture b;
  b.config.mapIndex = 0;
  const auto first = a.Run({{3, 32, 50.0f, 1.0f}});
  const auto second = b.Run({{7, 32, 50.0f, 1.0f}});
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0]->id - first[0]->id, 1);
}

// A window of many resolution cells would keep RequiredSnr's table build busy for seconds (here
// about 4e7 binomial terms): refused at once, naming the window, its cells and the strides.
TEST(ClusteringModule, ASupportTableTooCostlyToBuildIsRefusedNamingTheGeometry) {
  RangeDopplerConfig config = Geometry();
  config.integrationTime = 100.0f;  // 100 frequency cells per Doppler bin
  ClusteringModule module;
  module.Init(&config, 64, 512);
  module.SetEps(6.0f, 3.0f);
  module.SetFalseAlarm(1e-3f, 10.0f, 1);
  try {
    module.BuildMinPointsTable(1, 1);
    FAIL() << "built";
  } catch (const std::length_error& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("window of 13 x 7 bins"), std::string::npos) << text;
    EXPECT_NE(text.find("1 x 100 resolution cells per bin"), std::string::npos) << text;
    EXPECT_NE(text.find("strides 1 x 1"), std::string::npos) << text;
  }
  // The usual geometry builds its table as before.
  RangeDopplerConfig usual = Geometry();
  ClusteringModule fine;
  fine.Init(&usual, 64, 512);
  fine.SetEps(6.0f, 3.0f);
  fine.SetFalseAlarm(1e-3f, 10.0f, 1);
  EXPECT_NO_THROW(fine.BuildMinPointsTable(1, 1));
}

// A window wider than the map reaches the whole map from every cell: its half-widths are taken as
// the map's extent (range bins, Doppler bins), so "huge" gives what the map's own extent gives, and
// the support table's products stay in their types (2e8 m by 2e9 Hz overflowed them).
TEST(ClusteringModule, AWindowBeyondTheMapIsTakenAsTheMapsExtent) {
  const std::vector<Cell> cells{
      {3, 10, 40.0f, 1.0f}, {4, 12, 30.0f, 1.0f}, {40, 50, 35.0f, 1.0f}, {41, 60, 20.0f, 1.0f}, {60, 33, 25.0f, 1.0f}};
  struct Result {
    int32_t epsRange, epsDoppler, tableLength;
    std::vector<std::pair<float, int32_t>> clusters;
    bool operator==(const Result&) const = default;
  };
  for (const int32_t method : {1, 2}) {
    const auto clusteringOf = [&cells, method](float rangeM, float dopplerHz) {
      Settings s;
      s.epsRangeM = rangeM;
      s.epsDopplerHz = dopplerHz;
      s.method = method;
      s.thresholdDb = 0.0f;
      Fixture f(s, 100, 64);
      Result r{f.module.epsRange, f.module.epsDoppler, f.module.tableLength, {}};
      for (const Cluster* c : f.Run(cells)) r.clusters.emplace_back(c->range, c->memberCount);
      return r;
    };
    const Result map = clusteringOf(64.0f, 64.0f);  // 1 m bins, 1 Hz bins: the map's extent
    EXPECT_EQ(map.epsRange, 64);
    EXPECT_EQ(map.epsDoppler, 64);
    EXPECT_FALSE(map.clusters.empty()) << method;
    for (const auto& [rangeM, dopplerHz] : {std::pair{2e8f, 2e9f}, std::pair{1e30f, 1e30f}, std::pair{100.0f, 65.0f}})
      EXPECT_TRUE(clusteringOf(rangeM, dopplerHz) == map) << method << ": " << rangeM << " " << dopplerHz;
  }
}
