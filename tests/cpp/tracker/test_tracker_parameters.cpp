// The tracker's dotted keys: defaults, lists and tables, callbacks, type mismatches, surplus
// values, and the bounded 2-D reader.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "TrackerNodeTestSupport.hpp"
#include "kit/ErrorText.hpp"
#include "kit/LogCapture.hpp"

using namespace TrackerNodeTest;
using Quillon::Corvane::TestKit::ErrorText;
using Quillon::Corvane::TestKit::LogCapture;

namespace {

// Counts captured lines that contain text anywhere, so a line holding the text twice still counts
// once; the tests use it to require that a warning appears an exact number of times.
size_t CountLines(const LogCapture& log, const std::string& text) {
  size_t n = 0;
  for (const auto& line : log.Lines())
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

// Copies every cell in row-major order, row 0 first, whatever rowsInUse or the row counts say, so
// cells a reader never wrote show their earlier value; a 3x2 table gives six entries.
template <class T, size_t R, size_t C>
std::vector<T> Flat(const FixedTable<T, R, C>& t) {
  std::vector<T> out;
  for (size_t r = 0; r < R; ++r)
    for (size_t c = 0; c < C; ++c) out.push_back(t[r][c]);
  return out;
}

}  // namespace

// Only the map sections are given, with no Tracker section, so every value read here is the node's
// own default.
TEST(TrackerParameters, WithoutTrackerKeysEveryDefaultStays) {
  Rig rig(MapSections());
  TrackerModule& t = rig.node.Tracker();
  EXPECT_EQ(t.EnableTracking, 1);
  EXPECT_EQ(t.MaxTracksVec, (std::vector<int32_t>{0, 0, 0}));
  EXPECT_EQ(t.trackCapacity, 0);
  EXPECT_EQ(t.MaxCrudeDets2Trellis, 2);
  // Read as three rows of two: {0.2, 0.1}, {2.5, 0.5}, and a last row of zeros.
  EXPECT_EQ(Flat(t.Crude_InitThresholds), (std::vector<float>{0.2f, 0.1f, 2.5f, 0.5f, 0, 0}));
  EXPECT_EQ(Flat(t.Crude_Thresholds), (std::vector<float>{0.2f, 0.1f, 2.5f, 0.5f, 0, 0}));
  EXPECT_EQ(t.MaxTracksPerDetection, (std::vector<int32_t>{1, 1, 1}));
  EXPECT_EQ(t.TrackSortWeightEstab.size(), 22u);
  EXPECT_EQ(rig.node.Trellis().NodeMaxAccMet, 20.0f);
  // Passes for zero or for any value whose sign bit is set, so -0.0 and any negative default are
  // both accepted.
  EXPECT_TRUE(std::signbit(rig.node.Trellis().LLRv[0]) || rig.node.Trellis().LLRv[0] == 0.0f);
  EXPECT_EQ(rig.node.Kalman().K_SigmaQ2, (std::vector<float>{0.5f, 1.0f, 1.5f}));
  EXPECT_EQ(rig.node.RDTypesInUse(), 1);
  EXPECT_EQ(rig.node.OutputFolder(), "./");
  EXPECT_EQ(rig.node.WalkTest().oppositeThreshold, 0.0f);
  // Capacity is applied when a frame runs, so the Tracks store is checked only after Fast; with
  // trackCapacity 0 it stays 0.
  ASSERT_EQ(rig.Fast(1, {}, true), ProcessResult::Continue);
  EXPECT_EQ(rig.node.Tracks().capacity, 0);
}

// The inner block destroys the first Rig before the LogCapture starts, so only the second
// configuration's warnings are counted.
TEST(TrackerParameters, MaxTracksVecSetsTheCapacityAndASurplusValueWarnsOnce) {
  {
    Rig rig(MapSections() + SectionList{{"Tracker", {{"MaxTracksVec", I({2, 3, 5})}}}});
    // trackCapacity is the sum of the three entries: 2 + 3 + 5 = 10.
    EXPECT_EQ(rig.node.Tracker().trackCapacity, 10);
    ASSERT_EQ(rig.Fast(1, {}, true), ProcessResult::Continue);
    EXPECT_EQ(rig.node.Tracks().capacity, 10);
    // All ten slots start out on the free list.
    EXPECT_EQ(rig.node.Tracks().freeList.count, 10);
  }
  LogCapture log;
  // Four values for a three-slot target: 2, 3 and 5 are kept, 7 is dropped, and one warning line
  // is logged.
  Rig rig(MapSections() + SectionList{{"Tracker", {{"MaxTracksVec", I({2, 3, 5, 7})}}}});
  EXPECT_EQ(rig.node.Tracker().MaxTracksVec, (std::vector<int32_t>{2, 3, 5}));
  EXPECT_EQ(CountLines(log, "has more columns than target, ignoring overflow."), 1u) << log.Text();
}

TEST(TrackerParameters, ATableTakesTheRowsOfAMatrixAndRefusesASingleRow) {
  // Filling the 3x2 table with 9s first lets the later 2x2 write show which cells it leaves alone.
  Rig rig(MapSections() + SectionList{{"Tracker", {{"Crude_Thresholds", Fm(3, 2, {9, 9, 9, 9, 9, 9})}}}});
  // The 2x2 matrix overwrites rows 0 and 1. Row 2 keeps its 9s, so the flat result is {1, 2, 3, 4,
  // 9, 9}.
  rig.Configure({{"Tracker", {{"Crude_Thresholds", Fm(2, 2, {1, 2, 3, 4})}}}});
  EXPECT_EQ(Flat(rig.node.Tracker().Crude_Thresholds), (std::vector<float>{1, 2, 3, 4, 9, 9}));
  // A plain float list given for a table key throws, and ErrorText returns the message.
  EXPECT_EQ(ErrorText([&] {
              rig.Configure({{"Tracker", {{"Crude_Thresholds", F({1.0f, 2.0f})}}}});
            }),
            "Tried to get row > 0 of non-2D parameter");
}

// Decibels become a linear ratio as 10^(dB/10): 3 dB gives 10^0.3, about 1.995, and -10 dB gives
// 0.1. Setting one key leaves the other ratio at its own value.
TEST(TrackerParameters, EitherPowerBalanceKeySetsBothLinearRatiosFromTheirOwnDecibels) {
  Rig rig(MapSections() + SectionList{{"TrellisRadar", {{"WalkTest_PowerBalanceTest_OppositeThr_dB", F(3.0f)}}}});
  EXPECT_FLOAT_EQ(rig.node.WalkTest().oppositeThreshold, std::pow(10.0f, 0.3f));
  EXPECT_FLOAT_EQ(rig.node.WalkTestInit().oppositeThreshold, 1.0f);
  rig.Configure({{"TrellisRadar", {{"WalkTestInit_PowerBalanceTest_OppositeThr_dB", F(-10.0f)}}}});
  EXPECT_FLOAT_EQ(rig.node.WalkTestInit().oppositeThreshold, 0.1f);
  EXPECT_FLOAT_EQ(rig.node.WalkTest().oppositeThreshold, std::pow(10.0f, 0.3f));
}

// Each key gets a value of the other numeric type and logs one mismatch line, with the supplied
// type first: an Int32 for the float TrackSortMaxSNR reads "Int32 != Float".
TEST(TrackerParameters, AValueOfAnotherTypeWarnsAndKeepsTheDefault) {
  LogCapture log;
  Rig rig(MapSections() + SectionList{{"Tracker", {{"TrackSortMaxSNR", I(5)}, {"EnableTracking", F(0.0f)}}}});
  // TrackSortMaxSNR lives at namespace scope, not in the node, so it is read directly.
  EXPECT_EQ(TrackSortMaxSNR, 1.0f);
  EXPECT_EQ(rig.node.Tracker().EnableTracking, 1);
  EXPECT_EQ(CountLines(log, "Parameter type mismatch: Int32 != Float"), 1u) << log.Text();
  EXPECT_EQ(CountLines(log, "Parameter type mismatch: Float != Int32"), 1u) << log.Text();
}

// One set reaches every group the node reads: Tracker, TrellisRadar, Kalman, TrackerHack,
// DetectionLogic and Debug.
TEST(TrackerParameters, EveryGroupReachesItsTargetAndLaterSetsOverrideKeyByKey) {
  Rig rig(MapSections() + SectionList{{"Tracker",
                                       {{"EnableDebug", I(3)},
                                        {"SendTrackerStats", B(true)},
                                        {"TrackSortWeightTent", F(std::vector<float>(17, 0.5f))},
                                        {"TrackSortMaxRange", F(6.0f)}}},
                                      {"TrellisRadar",
                                       {{"TrProb_Norm_M1", Fm(6, 6, std::vector<float>(36, 0.25f))},
                                        {"ModeLock_Prob_MC_M21", Fm(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9})},
                                        {"DeleteTrackNoDetUpdate", Im(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9})},
                                        {"ModeChange_M_N", Im(6, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})},
                                        {"WalkTest_MaxAge", I({4, 5, 6})},
                                        {"WalkTestInit_MinRadSpeed", F({0.1f, 0.2f, 0.3f})},
                                        {"WalkTestInit_InitTime_s", F(2.5f)}}},
                                      {"Kalman", {{"K_SigmaQ2", F({1.0f, 2.0f, 3.0f})}}},
                                      {"TrackerHack", {{"HackEnabled", I(1)}, {"HackTimeout", I(4)}}},
                                      {"DetectionLogic", {{"StationaryLim", F(0.2f)}}},
                                      {"Debug", {{"OutputFolder", S("/tmp/out")}}}});
  // The Tracker key EnableDebug arrives as the node's DebugTrackId.
  EXPECT_EQ(rig.node.DebugTrackId(), 3);
  EXPECT_TRUE(rig.node.SendTrackerStats());
  EXPECT_EQ(rig.node.Tracker().TrackSortWeightTent, std::vector<float>(17, 0.5f));
  EXPECT_EQ(TrackSortMaxRange, 6.0f);
  // TrProb_Norm_M1 fills slot 7 of TrProb and leaves slot 6 at zero, so the key name fixes the
  // slot.
  EXPECT_EQ(Flat(rig.node.Trellis().TrProb[7]), std::vector<float>(36, 0.25f));
  EXPECT_EQ(Flat(rig.node.Trellis().TrProb[6]), std::vector<float>(36, 0.0f));
  // ModeLock_Prob_MC_M21 lands in slot 14 of ModeLock_Prob.
  EXPECT_EQ(Flat(rig.node.Trellis().ModeLock_Prob[14]), (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(Flat(rig.node.StatusLogic().DeleteTrackNoDetUpdate), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(Flat(rig.node.ModeChange().ModeChange_M_N), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(rig.node.WalkTest().MaxAge, (std::vector<uint32_t>{4, 5, 6}));
  EXPECT_EQ(rig.node.WalkTestInit().MinRadSpeed, (std::vector<float>{0.1f, 0.2f, 0.3f}));
  EXPECT_EQ(rig.node.Trellis().WalkTestInit_InitTime_s, 2.5f);
  EXPECT_EQ(rig.node.Kalman().K_SigmaQ2, (std::vector<float>{1.0f, 2.0f, 3.0f}));
  EXPECT_EQ(rig.node.Tracker().HackEnabled, 1);
  EXPECT_EQ(rig.node.Tracker().HackTimeout, 4);
  EXPECT_EQ(StationaryLim, 0.2f);
  EXPECT_EQ(rig.node.OutputFolder(), "/tmp/out");

  // The node's own set after the global one: only the keys it holds change.
  rig.Configure({{"Tracker", {{"EnableDebug", I(5)}}}});
  // The second set holds only EnableDebug, so it changes to 5 while SendTrackerStats keeps the
  // true from the first set.
  EXPECT_EQ(rig.node.DebugTrackId(), 5);
  EXPECT_TRUE(rig.node.SendTrackerStats());
  // Once set up, no key but the TrackSort lists is read.
  ASSERT_EQ(rig.Fast(1, {}, true), ProcessResult::Continue);
  // After the first frame, EnableDebug is no longer read, so the value stays at 5.
  rig.Configure({{"Tracker", {{"EnableDebug", I(9)}}}});
  EXPECT_EQ(rig.node.DebugTrackId(), 5);
  // These globals outlive the Rig. Writing them back keeps 6.0 and 0.2 out of later tests in the
  // same process.
  TrackSortMaxRange = 1.0f;
  StationaryLim = 0.0f;
}

// --- the bounded 2-D reader ------------------------------------------------------------------

namespace {

// Finds the section hashed from "s" in a size-prefixed set. The pointer points into set's bytes,
// so set must outlive its use.
const ser::ParameterSection* SectionOf(const Bytes& set) {
  return ser::FindSection(ser::GetSizePrefixedRoot<ser::ParameterSet>(set.data()), ser::Fnv1a32("s"));
}

}  // namespace

// A 3x3 matrix read into a 2x2 table keeps the top-left block {1, 2, 4, 5}. The other five values
// are skipped with one warning each: 9 - 4 = 5.
TEST(Read2DArrayParameter, WritesOnlyInsideTheTableWithAWarningPerSkippedValue) {
  const Bytes set = Set({{"s", {{"m", Im(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9})}}}});
  FixedTable<int32_t, 2, 2> table{};
  // Counts are cleared first so the test can see that the reader itself sets rowsInUse and each
  // row's count.
  table.rowsInUse = 0;
  table.rows[0].count = table.rows[1].count = 0;
  LogCapture log;
  read2DArrayParameter(SectionOf(set), ser::Fnv1a32("m"), table);
  EXPECT_EQ(Flat(table), (std::vector<int32_t>{1, 2, 4, 5}));
  EXPECT_EQ(table.rowsInUse, 2u);
  EXPECT_EQ(table.rows[0].count, 2u);
  EXPECT_EQ(table.rows[1].count, 2u);
  EXPECT_EQ(CountLines(log, "table, ignoring overflow."), 5u) << log.Text();
}

// A one-dimensional list throws, while a float matrix for an int table and an absent key both
// return without writing.
TEST(Read2DArrayParameter, RefusesAOneDimensionalValueAndIgnoresOtherTypes) {
  FixedTable<int32_t, 2, 2> table{};
  const Bytes flat = Set({{"s", {{"m", I({1, 2, 3, 4})}}}});
  const std::string text = ErrorText([&] { read2DArrayParameter(SectionOf(flat), ser::Fnv1a32("m"), table); });
  EXPECT_EQ(text, "Parameter is expected to be a 2D array");
  // The same call runs again to check the exception type; ErrorText only captured its message.
  EXPECT_THROW(read2DArrayParameter(SectionOf(flat), ser::Fnv1a32("m"), table), FlowConfigurationError);
  const Bytes floats = Set({{"s", {{"m", Fm(2, 2, {1, 2, 3, 4})}}}});
  read2DArrayParameter(SectionOf(floats), ser::Fnv1a32("m"), table);
  read2DArrayParameter(SectionOf(floats), ser::Fnv1a32("absent"), table);
  // The table is still all zeros after the float and absent-key reads.
  EXPECT_EQ(Flat(table), (std::vector<int32_t>{0, 0, 0, 0}));
  // A shape that promises more than the data holds reads only what is there.
  const Bytes shortData = Set({{"s", {{"m", Im(2, 2, {7, 8, 9})}}}});
  read2DArrayParameter(SectionOf(shortData), ser::Fnv1a32("m"), table);
  // The shape claims four cells but the data holds three, so 7, 8 and 9 are written and the last
  // cell keeps its 0.
  EXPECT_EQ(Flat(table), (std::vector<int32_t>{7, 8, 9, 0}));
}
