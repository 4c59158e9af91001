// "cluster2D": density-based clusters of the thresholding rows of one frame, seeds, local maxima,
// wrap-around in Doppler, the fixed pools and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <variant>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistry.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Nodes/Cluster/ClusterNode2D.hpp"
#include "kit/ErrorText.hpp"
#include "kit/RadarFrames.hpp"

using namespace Quillon::Corvane;
using namespace Quillon::Corvane::TestKit::radar;
using Quillon::Corvane::TestKit::ErrorText;
namespace ser = ::Quillon::Serialization;

namespace {

constexpr uint32_t kList = TestKit::radar::kThresholdingList;
constexpr uint32_t kClusterSignal = TestKit::radar::kCluster;
constexpr int32_t kFft = 16;
constexpr uint32_t kBins = 12;

using Keys = Parameters;

Bytes SetOf(const Keys& node) {
  Sections sections{{"ChipTarn", {{"FPS", 64.0f}, {"PulseWidth", 1.0f}}},
                    {"chain",
                     {{"__semantic_rd", kSlow},
                      {"__semantic_cluster", kSlow},
                      {"FPSDecim", int32_t{1}},
                      {"NumFramesInPD", int32_t{kFft}},
                      {"FramesBetweenUpdates", int32_t{1}},
                      {"FramesBeforeStart", int32_t{0}},
                      {"FFTSize", int32_t{kFft}},
                      {"VarRange_Min", 0.01f},
                      {"VarRange_Max", 4.0f},
                      {"VarDoppler_Min", 0.01f},
                      {"VarDoppler_Max", 100.0f}}}};
  sections.push_back({"node", node});
  return MakeSet(sections);
}

const std::vector<SectionRef> kSections{{0, ser::Fnv1a32("chain")}, {0, ser::Fnv1a32("node")}};

// FFT 16 at 64 frames/s: 4 Hz per Doppler bin; bins of 0.25 m.
Keys Defaults() {
  return {{"MaxNumDetsPerRangeBin", int32_t{16}},
          {"MaxNumDetections", int32_t{600}},
          {"MaxNumClusters", int32_t{10}},
          {"EPSRange", 0.6f},    // 2 bins
          {"EPSDoppler", 8.5f},  // 2 bins
          {"Pfa_max", 1e-3f},
          {"MaxRegion_RangeDiff", 2.0f},
          {"MaxRegion_DopplerDiff", 20.0f}};
}

Keys With(Keys keys, const std::string& key, Value v) {
  for (auto& [k, value] : keys)
    if (k == key) {
      value = v;
      return keys;
    }
  keys.push_back({key, v});
  return keys;
}

struct Cell {
  int r, d;
  float power;
};

struct Rig {
  explicit Rig(const Keys& keys = Defaults()) {
    auto factory = NodeRegistry::Instance().Find(ser::Fnv1a32("cluster2D"));
    EXPECT_TRUE(factory);
    base = factory(21);
    node = dynamic_cast<ClusterNode2D*>(base.get());
    base->SetParameters(FlowContext{}, SetOf(keys), kSections);
  }
  // One frame: a thresholding frame per range bin 0 .. kBins - 1 with the given cells (noise 1);
  // the result of the last bin.
  ProcessResult Frame(const std::vector<Cell>& cells) {
    ProcessResult result = ProcessResult::Break;
    for (uint32_t r = 0; r < kBins; ++r) {
      std::vector<float> rows;
      for (const Cell& c : cells)
        if (c.r == static_cast<int>(r))
          rows.insert(rows.end(), {static_cast<float>(c.r), static_cast<float>(c.d), c.power, 1.0f});
      WriteFrame(records[1], 50 + frame, 900, kThresholded,
                 {{kList, {static_cast<uint16_t>(rows.size() / 4), 4}, rows}}, {},
                 {{kRangeBin, {1}, {static_cast<int32_t>(r)}}}, first ? RangeInfoSet(kBins, 0.0f, 0.25f) : Bytes{});
      first = false;
      result = base->Process(records, parent, 2);
      if (r + 1 < kBins) {
        EXPECT_EQ(result, ProcessResult::Break);
      }
    }
    ++frame;
    return result;
  }
  std::vector<float> Clusters() { return ReadArray(records[2], kClusterSignal, kClusterPd0).floats; }
  size_t ClusterCount() { return Clusters().size() / 10; }
  std::vector<float> Thresholding() { return ReadArray(records[2], kClusterSignal, kThresholdingPd0).floats; }

  std::shared_ptr<FlowNode> base;
  ClusterNode2D* node = nullptr;
  std::vector<FrameRecord> records = std::vector<FrameRecord>(3);
  std::vector<uint32_t> parent{1};
  bool first = true;
  uint32_t frame = 0;
};

// A compact blob of nine cells around (r, d) with the strongest in the middle.
std::vector<Cell> Blob(int r, int d, float peak) {
  std::vector<Cell> cells;
  for (int dr = -1; dr <= 1; ++dr)
    for (int dd = -1; dd <= 1; ++dd)
      cells.push_back({r + dr, (d + dd + kFft) % kFft, dr == 0 && dd == 0 ? peak : peak / 4});
  return cells;
}

std::vector<Cell> Join(std::vector<Cell> a, const std::vector<Cell>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST(Cluster2D, TwoBlobsGiveTwoClustersInRangeOrder) {
  Rig rig;
  ASSERT_EQ(rig.Frame(Join(Blob(8, 4, 400.0f), Blob(3, 10, 100.0f))), ProcessResult::Continue);
  const auto c = rig.Clusters();
  ASSERT_EQ(c.size(), 20u);
  EXPECT_LT(c[1], c[11]);               // ascending range
  EXPECT_NEAR(c[1], 3 * 0.25f, 0.05f);  // mean range of the near blob
  EXPECT_NEAR(c[11], 8 * 0.25f, 0.05f);
  EXPECT_EQ(c[9], 9.0f);  // nine members each
  EXPECT_EQ(c[19], 9.0f);
  EXPECT_GT(c[0], c[10]);  // the stronger (far) blob seeded first: smaller id
  EXPECT_NEAR(c[3], c[2] * -3e8f / (2.0f * 7.29e9f), 1e-4f * std::fabs(c[3]) + 1e-6f);
  EXPECT_EQ(rig.Thresholding().size(), 18u * 4u);  // every row passes through, in arrival order
  EXPECT_EQ(rig.Thresholding()[0], 2.0f);
}

TEST(Cluster2D, EqualSeedsTakeTheLowerRangeBinFirst) {
  Rig rig;
  ASSERT_EQ(rig.Frame(Join(Blob(8, 4, 100.0f), Blob(3, 10, 100.0f))), ProcessResult::Continue);
  const auto c = rig.Clusters();
  ASSERT_EQ(c.size(), 20u);
  EXPECT_LT(c[0], c[10]);  // the near blob (lower bin) formed first
}

TEST(Cluster2D, PfaZeroFormsNothingButRowsGoOut) {
  Rig rig(With(Defaults(), "Pfa_max", 0.0f));
  ASSERT_EQ(rig.Frame(Blob(5, 5, 400.0f)), ProcessResult::Continue);
  EXPECT_EQ(rig.ClusterCount(), 0u);
  EXPECT_EQ(rig.Thresholding().size(), 36u);
}

TEST(Cluster2D, LastBinWithoutDetectionsStillEmitsAndMaxZeroFormsOne) {
  Rig rig(With(Defaults(), "MaxNumClusters", int32_t{0}));
  ASSERT_EQ(rig.Frame(Join(Blob(8, 4, 400.0f), Blob(3, 10, 100.0f))), ProcessResult::Continue);
  EXPECT_EQ(rig.ClusterCount(), 1u);
  ASSERT_EQ(rig.Frame({}), ProcessResult::Continue);
  EXPECT_EQ(rig.ClusterCount(), 0u);
}

TEST(Cluster2D, DopplerNeighboursWrapAroundTheFftEdge) {
  Rig rig;
  ASSERT_EQ(rig.Frame(Blob(5, 0, 400.0f)), ProcessResult::Continue);  // Doppler bins 15, 0, 1
  const auto c = rig.Clusters();
  ASSERT_EQ(c.size(), 10u);
  EXPECT_EQ(c[9], 9.0f);
}

TEST(Cluster2D, LocalMaximumTest) {
  // Four neighbours: the seed at (5, 5) lacks its (5, 6) cell, so it cannot seed; the cells still
  // join the cluster of the full blob next to it.
  std::vector<Cell> cells = Blob(5, 5, 400.0f);
  std::erase_if(cells, [](const Cell& c) { return c.r == 5 && c.d == 6; });
  {
    Rig rig(With(Defaults(), "EnableLocalMax", int32_t{4}));
    ASSERT_EQ(rig.Frame(cells), ProcessResult::Continue);
    EXPECT_EQ(rig.ClusterCount(), 0u);  // no other seed beats all its neighbours
  }
  {
    Rig rig(With(Defaults(), "EnableLocalMax", int32_t{4}));
    ASSERT_EQ(rig.Frame(Join(cells, {{7, 5, 300.0f}, {7, 4, 10.0f}, {7, 6, 10.0f}, {6, 5, 50.0f}, {8, 5, 10.0f}})),
              ProcessResult::Continue);
    const auto c = rig.Clusters();
    ASSERT_EQ(c.size(), 10u);
    EXPECT_GT(c[9], 5.0f);  // the rejected seed's cells joined the cluster of (7, 5)
  }
  {
    // A seed in the first examined range bin (r = Stride_Range - 1 = 0) is never a local maximum.
    Rig rig(With(Defaults(), "EnableLocalMax", int32_t{8}));
    ASSERT_EQ(rig.Frame({{0, 5, 400.0f}, {0, 4, 10.0f}, {0, 6, 10.0f}, {1, 5, 10.0f}, {1, 4, 10.0f}, {1, 6, 10.0f}}),
              ProcessResult::Continue);
    EXPECT_EQ(rig.ClusterCount(), 0u);
  }
}

TEST(Cluster2D, SevenHundredDetectionsStayInThePool) {
  Rig rig;
  std::vector<Cell> cells;
  for (int r = 0; r < static_cast<int>(kBins); ++r)
    for (int d = 0; d < kFft; ++d)
      for (int k = 0; k < 4 && cells.size() < 700; ++k) cells.push_back({r, d, 10.0f + static_cast<float>(k + d + r)});
  ASSERT_EQ(cells.size(), 700u);
  ASSERT_EQ(rig.Frame(cells), ProcessResult::Continue);
  EXPECT_EQ(rig.Thresholding().size(), 700u * 4u);  // all rows out, the clustering took the first 600
  EXPECT_LE(rig.ClusterCount(), 10u);
  ASSERT_EQ(rig.Frame(Blob(5, 5, 400.0f)), ProcessResult::Continue);  // the pool came back whole
  EXPECT_EQ(rig.ClusterCount(), 1u);
}

TEST(Cluster2D, Refusals) {
  const std::vector<std::pair<Keys, std::string>> cases{
      {With(Defaults(), "Stride_Range", int32_t{0}), "Stride_Range = 0"},
      {With(Defaults(), "MaxNumDetections", int32_t{0}), "MaxNumDetections = 0"},
      {With(Defaults(), "MaxNumDetsPerRangeBin", int32_t{0}), "MaxNumDetsPerRangeBin = 0"},
      {With(Defaults(), "EnableLocalMax", int32_t{5}), "EnableLocalMax = 5"},
      {With(Defaults(), "EnableClustering", false), "EnableClustering = false"},
  };
  for (const auto& [keys, text] : cases) {
    // A value refused by itself is refused with its set, the rest when the node sets up.
    EXPECT_NE(ErrorText([&] {
                Rig rig(keys);
                rig.Frame({});
              }).find(text),
              std::string::npos)
        << text;
  }
  Rig rig;
  EXPECT_NE(ErrorText([&] { rig.Frame({{3, 16, 10.0f}}); }).find("outside the map"), std::string::npos);
  std::vector<FrameRecord> records(3);
  WriteFrame(records[1], 1, 1, kThresholded, {}, {}, {}, RangeInfoSet(kBins, 0.0f, 0.25f));
  const std::vector<uint32_t> parent{1};
  Rig fresh;
  EXPECT_NE(ErrorText([&] { fresh.base->Process(records, parent, 2); }).find("bad rangebin data"), std::string::npos);
}
