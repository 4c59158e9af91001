// The zone test, the detection rows and positions the ULPP nodes share, and the presence event.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Nodes/RadarSupport/PresenceCommon.hpp"
#include "Nodes/ULPP/UlppZone.hpp"
#include "cpp/ulpp/PresenceTestSupport.hpp"

using namespace Quillon::Corvane;
using namespace Quillon::Corvane::TestKit::presence;

namespace {

// CloseIndex turns {0, 0} into {0, 4}, ending the zone's range at the vertex count; the test below
// asserts this.
DetectionZone Square() {
  DetectionZone zone;
  zone.points = {0, 0, 2, 0, 2, 2, 0, 2};
  zone.index = {0, 0};
  zone.CloseIndex();
  return zone;
}

}  // namespace

// The four cases are near (1.0, 1.0), inside; (1.0, -1.0), below; (2.12, 2.12), past the far
// corner; and (-0.99, 0.14), left of x = 0.
TEST(UlppZone, SquareHoldsTheDetectionAtPlusFortyFiveDegreesOnly) {
  const DetectionZone zone = Square();
  ASSERT_EQ(zone.index, (std::vector<int32_t>{0, 4}));
  struct Case {
    float r, theta;
    bool inside;
  };
  for (const Case& c :
       {Case{1.414f, 0.785f, true}, Case{1.414f, -0.785f, false}, Case{3.0f, 0.785f, false}, Case{1.0f, 3.0f, false}}) {
    // A one-row input of three values; only the first and third (range and angle) vary here, and
    // the expected x and y come from them.
    const auto xy = DetectionPosition(DetectionInput{1, {c.r, 0.0f, c.theta}}, "test");
    EXPECT_NEAR(xy[0], c.r * std::cos(c.theta), 1e-3) << c.theta;
    EXPECT_NEAR(xy[1], c.r * std::sin(c.theta), 1e-3) << c.theta;
    EXPECT_EQ(zone.IsInZone(xy[0], xy[1]), c.inside) << c.r << " m at " << c.theta << " rad";
  }
}

// Read completes the one-entry buffer {0} with the vertex count 3. CheckIndex then refuses a
// negative entry and one beyond the vertex count, while IsInZone stays false for both instead of
// indexing out of range.
TEST(UlppZone, IndexBufferIsStoredWithTheVertexCountAndCheckedAgainstIt) {
  const auto set = MakeSet({{"zone",
                             {{"DetectionZoneXYPoints", std::vector<float>{0, 0, 2, 0, 2, 2}},
                              {"DetectionZoneXYIndexBuffer", std::vector<int32_t>{0}}}}});
  const auto* parsed = Quillon::Serialization::GetSizePrefixedRoot<Quillon::Serialization::ParameterSet>(set.data());
  DetectionZone zone;
  zone.Read(parsed->array()->Get(0));
  EXPECT_EQ(zone.index, (std::vector<int32_t>{0, 3}));
  EXPECT_NO_THROW(zone.CheckIndex("n"));
  for (const std::vector<int32_t>& bad : {std::vector<int32_t>{-1, 3}, std::vector<int32_t>{4, 3}}) {
    zone.index = bad;
    EXPECT_THROW(zone.CheckIndex("n"), FlowConfigurationError);
    EXPECT_FALSE(zone.IsInZone(1.5f, 0.5f));  // never reads past the vertices
  }
  zone.index = {};
  EXPECT_FALSE(zone.IsInZone(1.5f, 0.5f));  // fewer than two entries: outside
}

// Metres become centimetres truncated toward zero: 2.345 gives 234, and 0.009 gives 0. Values
// beyond the int16 range clamp to 32767 or -32768, infinities saturate the same way, and NaN
// becomes 0. The columns before and after x and y stay 0.
TEST(UlppZone, PositionRowsTruncateToCentimetresAndSaturate) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float x, y;
    int16_t cx, cy;
  };
  for (const Case& c : {Case{1.0f, -1.0f, 100, -100}, Case{2.345f, -2.345f, 234, -234}, Case{0.009f, -0.009f, 0, 0},
                        Case{327.67f, -327.68f, 32767, -32768}, Case{400.0f, -400.0f, 32767, -32768},
                        Case{nan, inf, 0, 32767}, Case{-inf, nan, -32768, 0}}) {
    const PositionRow row = ToPositionRow({c.x, c.y});
    EXPECT_EQ(row, (PositionRow{0, c.cx, c.cy, 0})) << c.x << ", " << c.y;
  }
  // The same rule applies to int32: 1234.9 truncates to 1234, 3e9 clamps to the maximum, and NaN
  // gives 0.
  EXPECT_EQ(SaturatingTruncate<int32_t>(1234.9f), 1234);
  EXPECT_EQ(SaturatingTruncate<int32_t>(-1234.9f), -1234);
  EXPECT_EQ(SaturatingTruncate<int32_t>(3e9f), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(SaturatingTruncate<int32_t>(-3e9f), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(SaturatingTruncate<int32_t>(nan), 0);
}

// A detection table needs a two-dimensional shape whose size the data covers. Rows of two values
// are refused too.
TEST(UlppZone, MalformedDetectionTablesAreRefused) {
  struct Case {
    const char* what;
    std::vector<uint16_t> shape;
    std::vector<float> values;
  };
  for (const Case& c :
       {Case{"rows of two values", {1, 2}, {1, 2}}, Case{"data shorter than the shape", {2, 3}, {1, 2, 3}},
        Case{"one-dimensional table", {3}, {1, 2, 3}}, Case{"data without a shape", {}, {1, 2, 3}}}) {
    FrameRecord record;
    WriteClusterFrame(record, 1, kFastTag, {{kDetection2D, c.shape, c.values}});
    EXPECT_THROW(ReadDetectionInput(record.GetSignalFrame(), "n"), FlowProcessError) << c.what;
  }
  // A 0 x 3 table is accepted with zero rows, while a table of a different kind yields no input at
  // all rather than an error.
  FrameRecord empty;
  WriteClusterFrame(empty, 1, kFastTag, {{kDetection2D, {0, 3}, {}}});
  const auto none = ReadDetectionInput(empty.GetSignalFrame(), "n");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->rows, 0);
  FrameRecord other;
  WriteClusterFrame(other, 1, kFastTag, {{kClusterPd1, {1, 3}, {1, 2, 3}}});
  EXPECT_FALSE(ReadDetectionInput(other.GetSignalFrame(), "n"));
}

// NaN, infinity and 1e20 all throw FlowProcessError instead of producing a position.
TEST(UlppZone, NonFiniteOrHugeAnglesAreRefusedBeforeTheTableLookUp) {
  for (const float theta : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 1e20f})
    EXPECT_THROW(DetectionPosition(DetectionInput{1, {1.0f, 0.0f, theta}}, "n"), FlowProcessError) << theta;
}

// The static_asserts pin each semantic constant to the hash of its name at compile time, so a
// changed name or constant stops the build.
TEST(PresenceEvent, IsASemanticZeroSetWithOneTrueToggle) {
  flatbuffers::FlatBufferBuilder builder(1024);
  BuildPresenceStateFrame(builder, 0xF06A2259u, 0x0CBE12F9u, true);
  EXPECT_TRUE(IsPresenceEvent({builder.GetBufferPointer(), builder.GetSize()}));
  static_assert(Quillon::Serialization::Fnv1a32("PresenceState") == PresenceSemantics::kPresenceStateSection);
  static_assert(Quillon::Serialization::Fnv1a32("PresenceStateToggle") == PresenceSemantics::kPresenceStateToggle);
  static_assert(Quillon::Serialization::Fnv1a32("fast") == PresenceSemantics::kTagFast);
  static_assert(Quillon::Serialization::Fnv1a32("slow") == PresenceSemantics::kTagSlow);
}
