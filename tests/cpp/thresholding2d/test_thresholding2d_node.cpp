// "thresholding2D": the threshold curve, the per-bin and per-frame caps, centred Doppler bins, one
// frame per range bin, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistry.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Nodes/Thresholding2D/Thresholding2DNode.hpp"
#include "kit/ErrorText.hpp"
#include "kit/RadarFrames.hpp"

using namespace Quillon::Corvane;
using namespace Quillon::Corvane::TestKit::radar;
using Quillon::Corvane::TestKit::ErrorText;
namespace ser = ::Quillon::Serialization;

namespace {

constexpr uint32_t kList = TestKit::radar::kThresholdingList;
constexpr uint32_t kFft = 16;

using Keys = Parameters;

Bytes KeySet(const Keys& node) {
  return MakeSet({{"chain",
                   {{"__semantic_rd", kSlow},
                    {"FPSDecim", int32_t{1}},
                    {"NumFramesInPD", int32_t{kFft}},
                    {"FramesBetweenUpdates", int32_t{1}},
                    {"FramesBeforeStart", int32_t{0}},
                    {"FFTSize", int32_t{kFft}}}},
                  {"node", node}});
}

const std::vector<SectionRef> kSections{{0, ser::Fnv1a32("chain")}, {0, ser::Fnv1a32("node")}};

// 10 dB everywhere unless told otherwise.
Keys Defaults(int32_t perBin = 60, int32_t perFrame = 1000) {
  return {{"ThSNR_dB", std::vector<float>{10.0f, 10.0f}},
          {"RangeVec", std::vector<float>{0.0f, 1.0f}},
          {"MaxNumDetsPerRangeBin", perBin},
          {"MaxNumDetections", perFrame}};
}

// Doppler bins of the noise map: 1..6 and 9..14; the row holds 9..14 first, then 1..6.
const std::vector<uint32_t> kIndex{1, 6, 9, 14};

struct Rig {
  explicit Rig(const Keys& keys = Defaults(), uint32_t bins = 8) : info(RangeInfoSet(bins, 0.5f, 0.25f)) {
    auto factory = NodeRegistry::Instance().Find(ser::Fnv1a32("thresholding2D"));
    EXPECT_TRUE(factory);
    base = factory(11);
    node = dynamic_cast<Thresholding2DNode*>(base.get());
    base->SetParameters(FlowContext{}, KeySet(keys), kSections);
  }
  // Range-Doppler row in record 1, noise-map row in record 2, output in record 3.
  ProcessResult Feed(int32_t bin, const std::vector<float>& power, const std::vector<float>& noise = {},
                     int32_t noiseBin = -2, std::vector<uint32_t> index = kIndex) {
    WriteFrame(records[1], 100 + static_cast<uint32_t>(bin), 7000, kRangeDoppler,
               {{kRdPower, {1, static_cast<uint16_t>(power.size())}, power}}, {}, {{kRangeBin, {1}, {bin}}},
               first ? info : Bytes{});
    const std::vector<float> q = noise.empty() ? std::vector<float>(12, 1.0f) : noise;
    WriteFrame(records[2], 100 + static_cast<uint32_t>(bin), 7001, kNoiseMap,
               {{kNoiseRow, {1, static_cast<uint16_t>(q.size())}, q}}, {{kDopplerIndex, index}},
               {{kRangeBin, {1}, {noiseBin == -2 ? bin : noiseBin}}});
    first = false;
    return base->Process(records, parents, 3);
  }
  std::vector<float> Rows() { return ReadArray(records[3], kThresholded, kList).floats; }
  std::vector<uint16_t> Shape() { return ReadArray(records[3], kThresholded, kList).shape; }

  Bytes info;
  bool first = true;
  std::shared_ptr<FlowNode> base;
  Thresholding2DNode* node = nullptr;
  std::vector<FrameRecord> records = std::vector<FrameRecord>(4);
  std::vector<uint32_t> parents{1, 2};
};

std::vector<float> Power(std::initializer_list<std::pair<int, float>> cells) {
  std::vector<float> p(kFft, 1.0f);
  for (auto [k, v] : cells) p[k] = v;
  return p;
}

}  // namespace

// Two points give a straight line through them, extended past both ends; ranges are absolute.
TEST(Thresholding2D, ThresholdCurveInterpolatesAndExtrapolates) {
  Rig rig({{"ThSNR_dB", std::vector<float>{10.0f, 20.0f, 14.0f}},
           {"RangeVec", std::vector<float>{1.0f, 1.5f, 2.0f}},
           {"MaxNumDetsPerRangeBin", int32_t{1}},
           {"MaxNumDetections", int32_t{1}}},
          12);
  ASSERT_EQ(rig.Feed(0, Power({})), ProcessResult::Continue);
  const auto table = rig.node->ThresholdTable();
  ASSERT_EQ(table.size(), 12u);
  EXPECT_EQ(rig.node->RangeWindow(), (std::array<int32_t, 2>{0, 11}));
  for (int r = 0; r < 12; ++r) {
    const double x = 0.5 + 0.25 * r;  // absolute range of bin r
    const double db = x < 1.5 ? 10.0 + 20.0 * (x - 1.0) : 20.0 - 12.0 * (x - 1.5);
    EXPECT_NEAR(table[r], std::pow(10.0, db / 10.0), 1e-4 * std::pow(10.0, db / 10.0)) << r;
  }
}

TEST(Thresholding2D, KeepsTheStrongestCentredAndCountsEqualAsDetected) {
  Rig rig(Defaults(3));
  // Threshold 10: bin 3 equals it, bin 4 falls short; bins 2, 10 and 3 are the strongest three.
  ASSERT_EQ(rig.Feed(0, Power({{2, 50.0f}, {3, 10.0f}, {4, 9.99f}, {10, 100.0f}, {13, 20.0f}})),
            ProcessResult::Continue);
  EXPECT_EQ(rig.Shape(), (std::vector<uint16_t>{3, 4}));
  // Doppler bin k is written k + 8 below 8 and k - 8 from 8 on.
  EXPECT_EQ(rig.Rows(), (std::vector<float>{0, 2, 100, 1, 0, 10, 50, 1, 0, 5, 20, 1}));
  // Noise rows are laid out 9..14, then 1..6: bin 2's noise is value 6 + 1.
  std::vector<float> noise(12, 1.0f);
  noise[7] = 5.0f;
  ASSERT_EQ(rig.Feed(1, Power({{2, 50.0f}}), noise), ProcessResult::Continue);
  EXPECT_EQ(rig.Rows(), (std::vector<float>{1, 10, 50, 5}));
  // Cells outside the noise map's intervals (0, 7, 8, 15) are never tested.
  ASSERT_EQ(rig.Feed(2, Power({{0, 1e6f}, {7, 1e6f}, {8, 1e6f}, {15, 1e6f}})), ProcessResult::Continue);
  EXPECT_TRUE(rig.Rows().empty());
}

TEST(Thresholding2D, NaNRatioIsADetection) {
  Rig rig;
  ASSERT_EQ(rig.Feed(0, Power({{5, std::numeric_limits<float>::quiet_NaN()}})), ProcessResult::Continue);
  const auto rows = rig.Rows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1], 13.0f);
  EXPECT_TRUE(std::isnan(rows[2]));
}

TEST(Thresholding2D, StridesAndTheFrameCap) {
  {
    Keys keys = Defaults();
    keys.push_back({"Stride_Range", int32_t{2}});
    keys.push_back({"Stride_Doppler", int32_t{2}});
    Rig rig(keys);
    ASSERT_EQ(rig.Feed(0, Power({{2, 50.0f}, {3, 50.0f}})), ProcessResult::Continue);
    EXPECT_EQ(rig.Rows(), (std::vector<float>{0, 11, 50, 1}));  // Doppler 1, 3, 5: bin 3 only
    ASSERT_EQ(rig.Feed(1, Power({{3, 50.0f}})), ProcessResult::Continue);
    EXPECT_EQ(rig.Shape(), (std::vector<uint16_t>{0, 4}));  // odd range bins emit empty frames
  }
  // Two detections a frame: the first bin takes one, the second keeps its strongest one, a new
  // frame (range bin 0 again) starts counting afresh.
  Rig rig(Defaults(60, 2));
  rig.Feed(0, Power({{2, 50.0f}}));
  EXPECT_EQ(rig.Rows().size(), 4u);
  rig.Feed(1, Power({{2, 30.0f}, {3, 80.0f}, {4, 40.0f}}));
  EXPECT_EQ(rig.Rows(), (std::vector<float>{1, 11, 80, 1}));
  rig.Feed(2, Power({{2, 30.0f}}));
  EXPECT_TRUE(rig.Rows().empty());
  rig.Feed(0, Power({{2, 30.0f}, {3, 20.0f}}));
  EXPECT_EQ(rig.Rows().size(), 8u);
}

TEST(Thresholding2D, PoolBoundsOneBin) {
  Rig rig(Defaults(60, 1000), 8);
  // 12 cells over threshold per bin: far below the 60 records; a long sweep keeps recycling them.
  std::vector<float> p(kFft, 100.0f);
  for (int pass = 0; pass < 50; ++pass)
    for (int r = 0; r < 8; ++r) {
      ASSERT_EQ(rig.Feed(r, p), ProcessResult::Continue);
      ASSERT_EQ(rig.Rows().size(), 48u);
    }
  EXPECT_EQ(rig.node->LostDetections(), 0u);
}

TEST(Thresholding2D, Refusals) {
  const auto text = [](auto&& f) { return ErrorText(f); };
  {
    Rig rig;
    rig.Feed(0, Power({}));
    WriteFrame(rig.records[1], 1, 1, kRangeDoppler, {}, {}, {{kRangeBin, {1}, {1}}});  // no power row
    EXPECT_NE(text([&] {
                rig.base->Process(rig.records, rig.parents, 3);
              }).find("empty rangedoppler vector call to thresholding"),
              std::string::npos);
    EXPECT_NE(text([&] { rig.Feed(1, Power({}), {}, 2); }).find("rangebin from rd and nmap different"),
              std::string::npos);
    EXPECT_NE(text([&] { rig.Feed(1, Power({}), std::vector<float>(11, 1.0f)); }).find("noise-map row of 11 values"),
              std::string::npos);
    EXPECT_NE(text([&] {
                rig.Feed(1, Power({}), {}, -2, {1, 6, 9, 16});
              }).find("Doppler indices refused"),
              std::string::npos);
    EXPECT_NE(text([&] { rig.Feed(1, std::vector<float>(8, 1.0f)); }).find("fftsize error"), std::string::npos);
    EXPECT_NE(text([&] {
                rig.Feed(9, Power({}));
              }).find("range bin 9 of ARRAY_SEMANTIC_RANGEBIN_INT32 refused, the range information has"),
              std::string::npos);
  }
  // Values refused by themselves are refused with their set; the curve as a whole when the node sets
  // up (a curve of no points given at all).
  const std::vector<std::pair<Keys, std::string>> configs{
      {{{"ThSNR_dB", std::vector<float>{10}}, {"RangeVec", std::vector<float>{1}}},
       "thresholding2D node 11: ThSNR_dB = 10 refused, expected 2 to 10 values"},
      {{{"ThSNR_dB", std::vector<float>{10, 10}}, {"RangeVec", std::vector<float>{0, 1}}, {"Stride_Range", int32_t{0}}},
       "Stride_Range = 0"},
      {{{"ThSNR_dB", std::vector<float>{10, 10}},
        {"RangeVec", std::vector<float>{0, 1}},
        {"MaxNumDetections", int32_t{-1}}},
       "MaxNumDetections = -1"},
      {{{"ThSNR_dB", std::vector<float>(11, 1.0f)}}, "ThSNR_dB = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1} refused"},
      {{{"RangeMinMax", std::vector<float>{1, 2, 3}}}, "RangeMinMax = {1, 2, 3} refused, expected 1 to 2 values"},
      {{{"ThSNR_dB", std::vector<float>{10, 10}}}, "at least two RangeVec points"},
  };
  for (const auto& [keys, expected] : configs) {
    EXPECT_NE(text([&] {
                Rig rig(keys);
                rig.Feed(0, Power({}));
              }).find(expected),
              std::string::npos)
        << expected;
  }
}
