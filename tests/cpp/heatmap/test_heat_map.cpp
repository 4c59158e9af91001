// "HeatMap": detections placed in the plane, zones by the even-odd rule, one hit per zone and
// frame, smoothed rates and flags, the exclusions by mounting position, and the refusals.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistry.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/HeatMap/HeatMap.hpp"
#include "kit/ErrorText.hpp"
#include "kit/LogCapture.hpp"
#include "kit/RadarFrames.hpp"
#include "kit/ShapedParameters.hpp"

using namespace Quillon::Corvane;
using Quillon::Corvane::TestKit::ErrorText;
using namespace Quillon::Corvane::TestKit::shaped;
namespace radar = Quillon::Corvane::TestKit::radar;

namespace {

// Cluster frames carry the detections in. The app-output frame carries the heat-map table out
// under kHeatMap.
constexpr uint32_t kCluster = TestKit::radar::kCluster;
constexpr uint32_t kDetection = TestKit::radar::kDetection2D;
constexpr uint32_t kAppOutput = TestKit::radar::kAppOutput;
constexpr uint32_t kHeatMap = 0x5F460FC2;

// The node reads its parameters from the section named "heat".
const std::vector<SectionRef> kSections{{0, Quillon::Serialization::Fnv1a32("heat")}};

// Zone z is the square x in [z - 2.5, z - 1.5], y in [1, 3]: zone 2 is centred on boresight.
Floats Squares(int zones) {
  std::vector<float> v;
  for (int z = 0; z < zones; ++z) {
    const float x0 = static_cast<float>(z) - 2.5f;
    v.insert(v.end(), {x0, 1.0f, x0 + 1.0f, 1.0f, x0 + 1.0f, 3.0f, x0, 3.0f});
  }
  return List(v);
}
// Each entry is the index of a zone's first vertex, 4 z for squares, e.g. {0, 4, 8} for three
// zones.
Ints Starts(int zones) {
  std::vector<int32_t> s;
  for (int z = 0; z < zones; ++z) s.push_back(4 * z);
  return IntList(s);
}

// RangeMinMax [0, 10] admits every InZone detection, whose ranges are at most about 3.2.
Parameters Zones(int zones, Parameters more = {}) {
  Parameters p{{"DetectionZoneXYPoints", Squares(zones)},
               {"DetectionZoneXYIndexBuffer", Starts(zones)},
               {"RangeMinMax", List({0.0f, 10.0f})}};
  p.insert(p.end(), more.begin(), more.end());
  return p;
}

// A detection at the centre of zone z's square (range, 0, angle, power, 0, 0).
std::vector<float> InZone(int z) {
  const float x = static_cast<float>(z) - 2.0f;
  const float y = 2.0f;
  return {std::hypot(x, y), 0.0f, std::atan2(x, y), 1.0f, 0.0f, 0.0f};
}

struct Rig {
  // The node is created through the registry as id 55. The HeatMap pointer is kept for calls only
  // that class offers.
  explicit Rig(const Parameters& parameters, bool buildUp = true) {
    auto factory = NodeRegistry::Instance().Find(Quillon::Serialization::Fnv1a32("HeatMap"));
    EXPECT_TRUE(factory);
    base = factory(55);
    node = dynamic_cast<HeatMap*>(base.get());
    base->SetParameters(FlowContext{}, MakeSet({{"heat", parameters}}), kSections);
    if (buildUp) base->BuildUp();
  }
  // Each call raises the sequence number, and the time stamp is 500 plus that number. Rows are
  // width wide (6 by default), and the range information is 20 bins unless withInfo is false.
  ProcessResult Feed(const std::vector<std::vector<float>>& detections, bool withInfo = true, uint16_t width = 6) {
    std::vector<float> flat;
    for (const auto& row : detections) flat.insert(flat.end(), row.begin(), row.end());
    ++sequence;
    radar::WriteFrame(records[1], sequence, 500 + sequence, kCluster,
                      {{kDetection, {static_cast<uint16_t>(detections.size()), width}, flat}}, {}, {},
                      withInfo ? radar::RangeInfoSet(20, 0.0f, 0.25f) : radar::Bytes{});
    return base->Process(records, parent, 2);
  }
  // (flag, percent, zone) rows.
  std::vector<int32_t> Table() {
    const auto view = radar::ReadArray(records[2], kAppOutput, kHeatMap);
    EXPECT_EQ(view.shape, (std::vector<uint16_t>{5, 3}));
    EXPECT_EQ(view.type, Quillon::Serialization::VariantType::Int32);
    return view.ints;
  }
  std::vector<int32_t> Flags() {
    const auto t = Table();
    return {t[0], t[3], t[6], t[9], t[12]};
  }

  std::shared_ptr<FlowNode> base;
  HeatMap* node = nullptr;
  std::vector<FrameRecord> records = std::vector<FrameRecord>(3);
  std::vector<uint32_t> parent{1};
  uint32_t sequence = 0;
};

}  // namespace

// x = r sin(angle) across boresight and y = r cos(angle) along it.
TEST(HeatMap, DetectionsArePlacedAcrossAndAlongBoresight) {
  Rig rig(Zones(1));
  const auto ahead = rig.node->Place(2.0f, 0.0f);
  EXPECT_NEAR(ahead[0], 0.0f, 1e-6f);
  EXPECT_FLOAT_EQ(ahead[1], 2.0f);
  const auto right = rig.node->Place(2.0f, 0.5f);
  EXPECT_NEAR(right[0], 2.0 * std::sin(0.5), 1e-6);  // 0.96
  EXPECT_NEAR(right[1], 2.0 * std::cos(0.5), 1e-6);  // 1.76
}

TEST(HeatMap, EvenOddRuleCountsAVertexAtThePointsHeightAsBelowIt) {
  const std::vector<float> square{0, 0, 2, 0, 2, 2, 0, 2};
  const std::vector<float> diamond{1, 0, 2, 1, 1, 2, 0, 1};
  struct Case {
    const std::vector<float>* polygon;
    float x, y;
    bool inside;
  } cases[] = {
      {&square, 1, 1, true},  {&square, 3, 1, false},    {&square, 1, 0, true},  // bottom edge: its vertices lie below
      {&square, 1, 2, false},                                                    // top edge: no vertex above
      {&diamond, 1, 1, true}, {&diamond, 0.5f, 1, true}, {&diamond, 1.9f, 0.2f, false}, {&diamond, -0.1f, 1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(HeatMap::Inside(*c.polygon, c.x, c.y), c.inside) << c.x << ", " << c.y;
}

// Each rate moves by SmoothCoeff towards the frame's hit, 0 or 1: 0.2, then 0.2 + 0.2 × 0.8 =
// 0.36, then 0.36 + 0.2 × 0.64 = 0.488.
TEST(HeatMap, RatesSmoothTheHitsAndFlagAboveTheThreshold) {
  Rig rig(Zones(1, {{"SmoothCoeff", 0.2f}, {"DetectionThreshold", 0.4f}}));
  // 48.8 % reads as 48, so the percentage is cut down, not rounded.
  const int32_t percent[] = {20, 36, 48};
  // The flag rises only once the rate, 0.488, exceeds the threshold of 0.4.
  const int32_t flag[] = {0, 0, 1};
  for (int k = 0; k < 3; ++k) {
    ASSERT_EQ(rig.Feed({InZone(0)}), ProcessResult::Continue);
    const auto t = rig.Table();
    EXPECT_EQ(t[1], percent[k]) << k;
    EXPECT_EQ(t[0], flag[k]) << k;
    EXPECT_EQ(t[2], 0);
  }
  // The output keeps the sequence number and time stamp of the input frame.
  EXPECT_EQ(rig.records[2].GetSequenceNumber(), 3u);
  EXPECT_EQ(rig.records[2].GetTimestamp(), 503u);
}

TEST(HeatMap, AZoneCountsOneHitAFrameAndOnlyThreeRowsAreRead) {
  // Zone 0 gets 0.5 rather than more, so two hits in one frame count once. The third row, zone 3,
  // lies outside both zones.
  Rig rig(Zones(2, {{"SmoothCoeff", 0.5f}}));
  // Two detections in zone 0; the fourth row, in zone 1, is beyond the three read.
  rig.Feed({InZone(0), InZone(0), InZone(3), InZone(1)});
  EXPECT_FLOAT_EQ(rig.node->Rates()[0], 0.5f);
  EXPECT_FLOAT_EQ(rig.node->Rates()[1], 0.0f);
  // NaN range, angle or power and ranges outside RangeMinMax are skipped.
  auto nanRange = InZone(1);
  nanRange[0] = NAN;
  auto nanPower = InZone(1);
  nanPower[3] = NAN;
  auto far = InZone(1);
  far[0] = 10.5f;
  rig.Feed({nanRange, nanPower, far});
  EXPECT_FLOAT_EQ(rig.node->Rates()[1], 0.0f);
}

TEST(HeatMap, NeighbouringZonesExcludeEachOtherByMountingPosition) {
  struct Case {
    int32_t radarPos;
    std::vector<int32_t> flags;
  } cases[] = {
      {0, {1, 1, 0, 0, 0}},  // zone 0 clears zone 4, zone 1 clears zone 2
      {1, {0, 0, 1, 0, 1}},  // zone 2 clears zone 1, zone 4 clears zone 0
      {7, {0, 0, 1, 0, 1}},
  };
  for (const auto& c : cases) {
    Rig rig(Zones(5, {{"SmoothCoeff", 0.5f}, {"DetectionThreshold", 0.1f}, {"RadarPos", c.radarPos}}));
    rig.Feed({InZone(0), InZone(1), InZone(2)});
    rig.Feed({InZone(4), InZone(0), InZone(1)});
    EXPECT_EQ(rig.Flags(), c.flags) << c.radarPos;
    const auto t = rig.Table();
    // The exclusions clear only flags. The percentages are the same for every mounting position.
    EXPECT_EQ((std::vector<int32_t>{t[1], t[4], t[7], t[10], t[13]}), (std::vector<int32_t>{75, 75, 25, 0, 50}));
    EXPECT_EQ((std::vector<int32_t>{t[2], t[5], t[8], t[11], t[14]}), (std::vector<int32_t>{0, 1, 2, 3, 4}));
  }
}

TEST(HeatMap, ThreeZonesLeaveRowsThreeAndFourEmpty) {
  // With coefficient 1 each rate equals the last frame's hit, so zones 0 to 2 all reach 100.
  Rig rig(Zones(3, {{"SmoothCoeff", 1.0f}, {"DetectionThreshold", 0.5f}}));
  rig.Feed({InZone(0), InZone(1), InZone(2)});
  // Zone 1 still clears zone 2; the rule for zone 4 has no zone 4.
  EXPECT_EQ(rig.Table(), (std::vector<int32_t>{1, 100, 0, 1, 100, 1, 0, 100, 2, 0, 0, 0, 0, 0, 0}));
}

TEST(HeatMap, DefaultsKeepEveryRateAtZero) {
  // Only the zones are given, with no SmoothCoeff, DetectionThreshold or RangeMinMax. Three frames
  // with a hit still leave every entry zero.
  Rig rig({{"DetectionZoneXYPoints", Squares(1)}, {"DetectionZoneXYIndexBuffer", Starts(1)}});
  for (int k = 0; k < 3; ++k) rig.Feed({InZone(0)});
  EXPECT_EQ(rig.Table(), std::vector<int32_t>(15, 0));
}

TEST(HeatMap, WaitsForRangeInformationAndCopiesTheInputsStateChanges) {
  Rig rig(Zones(1, {{"SmoothCoeff", 1.0f}}));
  {
    Quillon::Corvane::TestKit::LogCapture log;
    // Without a parent the node answers Break and logs "no input".
    EXPECT_EQ(rig.base->Process(rig.records, {}, 2), ProcessResult::Break);
    EXPECT_EQ(rig.Feed({InZone(0)}, false), ProcessResult::Break);
    EXPECT_EQ(rig.Feed({InZone(0)}, false), ProcessResult::Break);
    // The wait is told once, with what the node waits for.
    const std::vector<std::string> lines = log.Lines();
    // Two frames without range information give four lines in all. The wait is logged once, while
    // "not configured" repeats for each frame.
    ASSERT_EQ(lines.size(), 4u) << log.Text();
    EXPECT_EQ(lines[0], "HeatMap node has no input!");
    EXPECT_EQ(lines[1], "HeatMap node not configured after first frame!");
    EXPECT_TRUE(
        lines[2].starts_with("HeatMap node 55: waits for the range information (the state-change section "
                             "0x5287C15A \"DetectionZone\""))
        << lines[2];
    EXPECT_EQ(lines[3], "HeatMap node not configured after first frame!");
  }
  ASSERT_EQ(rig.Feed({InZone(0)}), ProcessResult::Continue);
  // The range information of the input frame is copied into the output's state changes.
  const RangeInfo info = ReadRangeInfo(Quillon::Serialization::GetStateChanges(rig.records[2]));
  EXPECT_TRUE(info.valid);
  EXPECT_EQ(info.NumberOfBins, 20u);
  // A frame with no rows is still processed. With coefficient 1, zone 0's rate drops straight to
  // 0.
  ASSERT_EQ(rig.Feed({}, false), ProcessResult::Continue);  // no rows: a frame all the same
  EXPECT_FALSE(radar::HasStateChanges(rig.records[2]));
  EXPECT_EQ(rig.Table()[1], 0);
}

TEST(HeatMap, BuildUpRefusals) {
  struct Case {
    Parameters parameters;
    std::string text;
  } cases[] = {
      {Zones(1, {{"RadarPos", -1}}), "HeatMap node 55: RadarPos = -1 refused, expected at least 0"},
      {Zones(1, {{"RangeMinMax", List({5.0f})}}),
       "HeatMap node 55: RangeMinMax = 5 refused, expected 2 values, ascending"},
      {{{"DetectionZoneXYPoints", Squares(1)}}, "vector too long"},
  };
  // Each case fails while the rig is being built, in SetParameters or BuildUp, with exactly this
  // text.
  for (const auto& c : cases) EXPECT_EQ(ErrorText([&] { Rig rig(c.parameters); }), c.text);
  // Six zones, an index beyond the 8 vertices, descending starts and a negative start are all
  // refused. Each refusal names DetectionZoneXYIndexBuffer.
  const Parameters refused[] = {
      Zones(6),
      {{"DetectionZoneXYPoints", Squares(2)}, {"DetectionZoneXYIndexBuffer", IntList({0, 9})}},  // 8 vertices
      {{"DetectionZoneXYPoints", Squares(2)}, {"DetectionZoneXYIndexBuffer", IntList({4, 0})}},
      {{"DetectionZoneXYPoints", Squares(2)}, {"DetectionZoneXYIndexBuffer", IntList({-1, 4})}},
  };
  for (const auto& p : refused) {
    try {
      Rig rig(p);
      ADD_FAILURE() << "accepted";
    } catch (const FlowConfigurationError& e) {
      EXPECT_NE(std::string(e.what()).find("DetectionZoneXYIndexBuffer"), std::string::npos) << e.what();
    }
  }
}

TEST(HeatMap, InputsAndFramesThatCannotBeReadAreRefused) {
  Rig rig(Zones(1));
  std::vector<uint32_t> two{1, 1};
  rig.Feed({InZone(0)});
  // Two parents are refused even though both are the same slot.
  EXPECT_EQ(ErrorText([&] { rig.base->Process(rig.records, two, 2); }), "HeatMap node can only have one input");
  // Rows of width 3 are refused, and so is a cluster frame with no arrays.
  EXPECT_THROW(rig.Feed({{1.0f, 0.0f, 0.0f}}, true, 3), FlowProcessError);
  radar::WriteFrame(rig.records[1], 1, 1, kCluster, {});
  EXPECT_THROW(rig.base->Process(rig.records, rig.parent, 2), FlowProcessError);
  // After these refusals a good frame is processed normally, so the refusals leave the node
  // usable.
  EXPECT_EQ(rig.Feed({InZone(0)}), ProcessResult::Continue);
}
