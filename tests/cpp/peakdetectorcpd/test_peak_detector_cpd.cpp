// "PeakDetectorCPD": the Doppler axis and windows from the frame rate, the strongest cell of each
// detection's window, the debug arrays, parents found by content, and the refusals.
#include <gtest/gtest.h>

#include <boost/numeric/conversion/cast.hpp>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistry.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/PeakDetectorCPD/PeakDetectorCPD.hpp"
#include "kit/ErrorText.hpp"
#include "kit/LogCapture.hpp"
#include "kit/RadarFrames.hpp"
#include "kit/ShapedParameters.hpp"

using namespace Quillon::Corvane;
using Quillon::Corvane::TestKit::ErrorText;
using namespace Quillon::Corvane::TestKit::shaped;
namespace radar = Quillon::Corvane::TestKit::radar;

namespace {

constexpr uint32_t kCluster = TestKit::radar::kCluster;
constexpr uint32_t kDetection = TestKit::radar::kDetection2D;
constexpr uint32_t kRpm = 0x36861F89;
constexpr uint32_t kSnr = 0x7E52E461;
constexpr uint32_t kSlow = TestKit::radar::kSlow;

// The sections the node is given, by FNV-1a hash: "rd" for the range-Doppler counts and "cpd" for
// its own keys. "ChipTarn" is not listed, yet its FPS still sets the Doppler axis in the first
// test.
const std::vector<SectionRef> kSections{{0, Quillon::Serialization::Fnv1a32("rd")},
                                        {0, Quillon::Serialization::Fnv1a32("cpd")}};

// Builds the full parameter set: the frame rate in "ChipTarn", the slow-time counts in "rd" and
// the node's own keys in "cpd". The Doppler axis follows the map's column count, not FFTSize. In
// the debug test, 80 columns at FPS 20 give 0.25 Hz steps although FFTSize stays 64.
Sections SetOf(const Parameters& node, float fps = 20.0f) {
  return {{"ChipTarn", {{"FPS", fps}}},
          {"rd",
           {{"__semantic_rd", kSlow},
            {"FPSDecim", int32_t{1}},
            {"NumFramesInPD", int32_t{64}},
            {"FramesBetweenUpdates", int32_t{1}},
            {"FramesBeforeStart", int32_t{0}},
            {"FFTSize", int32_t{64}}}},
          {"cpd", node}};
}

// An R x D map of zeros with cells set.
struct Map {
  // rows and columns are declared before values, so the default member initialiser can size values
  // from them in aggregate initialisation such as Map{32, 64}.
  uint16_t rows;
  uint16_t columns;
  std::vector<float> values = std::vector<float>(size_t(rows) * columns, 0.0f);
  // Row-major: cell (r, c) sits at r * columns + c. Returning *this lets a case build its whole
  // map in one expression.
  Map& Set(size_t r, size_t c, float v) {
    values[r * columns + c] = v;
    return *this;
  }
};

// Record 1: the map, record 2: the detections, record 3: the node's output.
struct Rig {
  // Creates node 44 through the registry and keeps the typed pointer for reading the search state.
  // Parameters are set and BuildUp runs, but initialisation waits for the first map that carries
  // range information. Here that information is 32 bins of binLength metres from offset.
  explicit Rig(const Parameters& parameters, float fps = 20.0f, float binLength = 0.1f, float offset = 0.0f)
      : info(radar::RangeInfoSet(32, offset, binLength)) {
    auto factory = NodeRegistry::Instance().Find(Quillon::Serialization::Fnv1a32("PeakDetectorCPD"));
    EXPECT_TRUE(factory);
    base = factory(44);
    node = dynamic_cast<PeakDetectorCPD*>(base.get());
    base->SetParameters(FlowContext{}, MakeSet(SetOf(parameters, fps)), kSections);
    base->BuildUp();
  }
  // Detection rows (range, -, angle, -, -, extra) of `width` columns.
  ProcessResult Feed(const Map& map, const std::vector<std::vector<float>>& detections, bool withInfo = true,
                     uint16_t width = 6) {
    // The map goes to record 1 with sequence 70 and timestamp 7000, and the detections to record 2
    // with 5 and 5, so a test can tell whose timing the output took. With withInfo false the range
    // information is left out.
    radar::WriteFrame(records[1], 70, 7000, radar::kRangeDoppler,
                      {{radar::kPowerMap, {map.rows, map.columns}, map.values}}, {}, {},
                      withInfo ? info : radar::Bytes{});
    // Rows are flattened one after another into a [rows, width] array; with width 3 the rows have
    // no column 5.
    std::vector<float> flat;
    for (const auto& row : detections) flat.insert(flat.end(), row.begin(), row.end());
    radar::WriteFrame(records[2], 5, 5, kCluster,
                      {{kDetection, {static_cast<uint16_t>(detections.size()), width}, flat}});
    // The node writes its output to record 3.
    return base->Process(records, parents, 3);
  }
  std::vector<float> Out(uint32_t array = kDetection) { return radar::ReadArray(records[3], kCluster, array).floats; }

  radar::Bytes info;
  std::shared_ptr<FlowNode> base;
  PeakDetectorCPD* node = nullptr;
  std::vector<FrameRecord> records = std::vector<FrameRecord>(4);
  // The detection record is listed before the map record; one test swaps them to {1, 2} and the
  // node still tells the frames apart.
  std::vector<uint32_t> parents{2, 1};
};

// Column 0 is the range, column 2 the angle and column 5 a value copied to the output; the
// negative fillers sit in the columns the output does not copy.
std::vector<float> Row2D(float range, float angle = 0.25f, float extra = 9.0f) {
  return {range, -1.0f, angle, -2.0f, -3.0f, extra};
}

}  // namespace

TEST(PeakDetectorCPD, DopplerAxisAndWindowFollowTheDecimatedFrameRate) {
  // FPS 20 with FPSDecimFactor 2 gives a 10 Hz slow-time rate over 64 columns, so f0 = -5 Hz and
  // df = 10 / 64 = 0.15625 Hz. The window starts at (0.1 + 5) / 0.15625 = 32.64, rounded to 33. It
  // ends at (0.6 + 5) / 0.15625 = 35.84, rounded to 36 and excluded, so only columns 33 to 35 are
  // searched.
  Rig rig({{"FPSDecimFactor", 2}, {"FrequencyLimits", List({0.1f, 0.6f})}, {"RangeLimits", List({0.0f, 3.2f})}});
  // Strong cells just outside the window (columns 32 and 36) and the window's peak in column 34.
  Map map{32, 64};
  map.Set(10, 32, 100.0f).Set(10, 36, 100.0f).Set(10, 34, 5.0f).Set(10, 33, 4.0f).Set(10, 35, 4.5f);
  ASSERT_EQ(rig.Feed(map, {Row2D(1.0f)}), ProcessResult::Continue);
  const PeakSearch& s = rig.node->Search();
  EXPECT_FLOAT_EQ(s.f0, -5.0f);
  EXPECT_FLOAT_EQ(s.df, 0.15625f);
  EXPECT_EQ(s.dopplerStart, 33);  // roundf(32.64)
  EXPECT_EQ(s.dopplerEnd, 36);    // roundf(35.84), exclusive
  // RangeLimits 0 to 3.2 m at 0.1 m bins covers rows 0 to 31, with the end 32 excluded.
  EXPECT_EQ(s.rangeStart, 0);
  EXPECT_EQ(s.rangeEnd, 32);
  // One detection gives one output row of six values: range, frequency, angle, power, noise floor
  // as a linear power, and the detection's last column.
  const auto out = rig.Out();
  ASSERT_EQ(out.size(), 6u);
  EXPECT_FLOAT_EQ(out[0], 1.0f);                  // row 10 x 0.1 m
  EXPECT_FLOAT_EQ(out[1], 34 * 0.15625f - 5.0f);  // column 34
  EXPECT_EQ(out[2], 0.25f);                       // the detection's angle
  EXPECT_EQ(out[3], 5.0f);                        // the peak's power
  EXPECT_FLOAT_EQ(out[4], 1.0f);                  // 0 dB noise floor
  EXPECT_EQ(out[5], 9.0f);                        // the detection's last value
  EXPECT_EQ(radar::ReadArray(rig.records[3], kCluster, kDetection).shape, (std::vector<uint16_t>{1, 6}));
}

TEST(PeakDetectorCPD, WindowSearchCases) {
  // -10 to 9.6875 Hz at 0.3125 Hz steps gives columns 0 to 62 (the end 63 is excluded), so in the
  // fixed cases the cell values decide the result.
  const Parameters fixedAll{{"FrequencyLimits", List({-10.0f, 9.6875f})}, {"RangeLimits", List({0.0f, 3.2f})}};
  // With AutomaticRangeLimits the rows come from each detection's range rather than from
  // RangeLimits.
  const Parameters automatic{{"FrequencyLimits", List({-10.0f, 9.6875f})}, {"AutomaticRangeLimits", true}};
  // A detection at 0.0 m, whose automatic window starts below row 0, is expected to give range,
  // frequency and power 0 despite the 50 at row 0. The same holds when the only set cell is -1. A
  // detection at 3.2 m still finds row 31 (3.1 m). Equal maxima at (9, 30), (7, 50) and (7, 12)
  // resolve to (7, 12).
  struct Case {
    const char* name;
    Parameters parameters;
    Map map;
    float detectionRange;
    std::vector<float> expected;  // range, frequency, power
  } cases[] = {
      // FPS 20 over 64 columns: f0 -10 Hz, df 0.3125 Hz
      {"automatic rows 4 and 5",
       automatic,
       Map{32, 64}.Set(3, 40, 50.0f).Set(6, 40, 50.0f).Set(5, 20, 2.0f),
       0.5f,
       {0.5f, 20 * 0.3125f - 10.0f, 2.0f}},
      {"automatic start below row 0", automatic, Map{32, 64}.Set(0, 40, 50.0f), 0.0f, {0.0f, 0.0f, 0.0f}},
      {"automatic end past the map", automatic, Map{32, 64}.Set(31, 1, 7.0f), 3.2f, {3.1f, 1 * 0.3125f - 10.0f, 7.0f}},
      {"nothing above 0", fixedAll, Map{32, 64}.Set(4, 4, -1.0f), 1.0f, {0.0f, 0.0f, 0.0f}},
      {"equal maxima: lower row, then lower column",
       fixedAll,
       Map{32, 64}.Set(9, 30, 8.0f).Set(7, 50, 8.0f).Set(7, 12, 8.0f),
       1.0f,
       {0.7f, 12 * 0.3125f - 10.0f, 8.0f}},
  };
  // Each case builds a fresh node, so no window carries over; out[2] and out[4] are not checked
  // here.
  for (const auto& c : cases) {
    Rig rig(c.parameters);
    ASSERT_EQ(rig.Feed(c.map, {Row2D(c.detectionRange)}), ProcessResult::Continue) << c.name;
    const auto out = rig.Out();
    ASSERT_EQ(out.size(), 6u) << c.name;
    EXPECT_FLOAT_EQ(out[0], c.expected[0]) << c.name;
    EXPECT_FLOAT_EQ(out[1], c.expected[1]) << c.name;
    EXPECT_FLOAT_EQ(out[3], c.expected[2]) << c.name;
  }
}

// The peak at row 2, column 41 has power 100. Its frequency, 41 * 0.25 - 10 = 0.25 Hz, times 60
// gives the rate 15. Its power in dB, 10 * log10(100) = 20, minus the 3 dB noise floor gives the
// SNR 17. Both detections find this same peak.
TEST(PeakDetectorCPD, DebugArraysGiveTheLastPeaksRateAndSnr) {
  // FPS 20 over 80 columns: df 0.25 Hz, column 41 is 0.25 Hz.
  Rig rig({{"FrequencyLimits", List({-10.0f, 9.75f})},
           {"RangeLimits", List({0.0f, 3.2f})},
           {"EnableDebug", true},
           {"NoiseFloorEstimate_dB", 3.0f}});
  Map map{32, 80};
  map.Set(2, 41, 100.0f);
  ASSERT_EQ(rig.Feed(map, {Row2D(0.2f), Row2D(0.2f, 0.5f, 1.0f)}), ProcessResult::Continue);
  // With EnableDebug the output holds the two debug arrays ahead of the detection array.
  EXPECT_EQ(radar::ArraySemantics(rig.records[3]), (std::vector<uint32_t>{kRpm, kSnr, kDetection}));
  EXPECT_FLOAT_EQ(rig.Out(kRpm)[0], 15.0f);
  EXPECT_FLOAT_EQ(rig.Out(kSnr)[0], 17.0f);
  const auto out = rig.Out();
  ASSERT_EQ(out.size(), 12u);
  // The 3 dB noise floor as a linear power: 10^(3/10).
  EXPECT_FLOAT_EQ(out[4], std::pow(10.0f, 0.3f));
  // The second output row starts at out[6], so out[8] is its angle and out[11] its last column.
  EXPECT_EQ(out[8], 0.5f);
  EXPECT_EQ(out[11], 1.0f);

  // With no detections, each debug array falls back to a single 0 and the detection array keeps
  // six columns with no rows.
  ASSERT_EQ(rig.Feed(map, {}), ProcessResult::Continue);
  EXPECT_EQ(rig.Out(kRpm), std::vector<float>{0.0f});
  EXPECT_EQ(rig.Out(kSnr), std::vector<float>{0.0f});
  EXPECT_EQ(radar::ReadArray(rig.records[3], kCluster, kDetection).shape, (std::vector<uint16_t>{0, 6}));
}

TEST(PeakDetectorCPD, OutputTakesSequenceTimeAndStateChangesFromTheMapFrame) {
  Rig rig({{"FrequencyLimits", List({-1.0f, 1.0f})}, {"RangeLimits", List({0.0f, 1.0f})}});
  // Empty records hold no map frame, so the node returns Break rather than throwing.
  EXPECT_EQ(rig.base->Process(rig.records, {}, 3), ProcessResult::Break);
  EXPECT_EQ(rig.Feed(Map{32, 64}, {Row2D(0.5f)}, false), ProcessResult::Break);  // no range information yet
  // Nothing was set up yet, so the next frame with range information triggers the late
  // initialisation checked in the log.
  EXPECT_FALSE(rig.node->IsInitialised());
  // Parents in the other order: the map and detection frames are still told apart.
  rig.parents = {1, 2};
  {
    Quillon::Corvane::TestKit::LogCapture log;
    ASSERT_EQ(rig.Feed(Map{32, 64}, {Row2D(0.5f)}), ProcessResult::Continue);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"Starting late initialization of PeakDetectorCPD node 44"});
  }
  // The output's sequence number and timestamp are the map frame's (70, 7000), not the detection
  // frame's (5, 5).
  EXPECT_EQ(rig.records[3].GetSequenceNumber(), 70u);
  EXPECT_EQ(rig.records[3].GetTimestamp(), 7000u);
  // The range information is passed on as a state change only with the frame that carried it; a
  // later frame without it gives an output without state changes.
  EXPECT_TRUE(ReadRangeInfo(Quillon::Serialization::GetStateChanges(rig.records[3])).valid);
  ASSERT_EQ(rig.Feed(Map{32, 64}, {Row2D(0.5f)}, false), ProcessResult::Continue);
  EXPECT_FALSE(radar::HasStateChanges(rig.records[3]));
}

TEST(PeakDetectorCPD, MissingInputsAndTooManyRowsAreOrderlyErrors) {
  Rig rig({{"FrequencyLimits", List({-1.0f, 1.0f})}, {"RangeLimits", List({0.0f, 1.0f})}});
  // This first frame initialises the node, so the refusals below come from processing, not from
  // configuration.
  rig.Feed(Map{32, 64}, {Row2D(0.5f)});
  // Ten rows a frame is the limit: eleven throw a FlowProcessError on every call, while ten pass.
  const std::vector<std::vector<float>> eleven(11, Row2D(0.5f));
  const std::string many = ErrorText([&] { rig.Feed(Map{32, 64}, eleven); });
  EXPECT_EQ(many, "PeakDetectorCPD node 44: 11 detection rows refused, at most 10 a frame");
  EXPECT_THROW(rig.Feed(Map{32, 64}, eleven), FlowProcessError);
  EXPECT_EQ(rig.Feed(Map{32, 64}, std::vector<std::vector<float>>(10, Row2D(0.5f))), ProcessResult::Continue);
  EXPECT_THROW(rig.Feed(Map{32, 64}, {{1.0f, 2.0f, 3.0f}}, true, 3), FlowProcessError);  // no column 5
  EXPECT_THROW(rig.Feed(Map{16, 64}, {Row2D(0.5f)}), FlowProcessError);                  // another map size

  // A map frame with no arrays is refused with a message naming the expected signal and array
  // semantics.
  radar::WriteFrame(rig.records[1], 1, 1, radar::kRangeDoppler, {});
  EXPECT_EQ(
      ErrorText([&] { rig.base->Process(rig.records, rig.parents, 3); }),
      "PeakDetectorCPD expected SIGNAL_SEMANTIC_RANGEDOPPLER / ARRAY_SEMANTIC_RANGEDOPPLERPOWER_2D  see Semantics");
  // This restores a valid map, so the next error can only come from the detection array, which is
  // written one-dimensional with shape {6}.
  rig.Feed(Map{32, 64}, {});
  radar::WriteFrame(rig.records[2], 1, 1, kCluster, {{kDetection, {6}, Row2D(0.5f)}});
  EXPECT_EQ(ErrorText([&] { rig.base->Process(rig.records, rig.parents, 3); }),
            "PeakDetectorCPD expected SIGNAL_SEMANTIC_CLUSTER / ARRAY_SEMANTIC_DETECTION_2D  see Semantics");
}

TEST(PeakDetectorCPD, WindowsOutsideTheMapOrReversedAreRefusedAtInitialisation) {
  // Each case is refused at the first frame, not at SetParameters, with a FlowConfigurationError
  // naming its key, and leaves the node uninitialised. With FPS 20 the Doppler axis starts at -10
  // Hz, so -11 lies before it, and 3.3 m ends past 32 rows of 0.1 m. Reversed, zero-width and
  // one-value frequency windows, missing limits, a negative range start, a zero bin length and a
  // decimation factor of 0 are refused too.
  struct Case {
    Parameters parameters;
    const char* key;
    float binLength = 0.1f;
  } cases[] = {
      {{{"FrequencyLimits", List({0.6f, 0.1f})}, {"RangeLimits", List({0.0f, 1.0f})}}, "FrequencyLimits"},
      {{{"FrequencyLimits", List({0.1f, 0.1f})}, {"RangeLimits", List({0.0f, 1.0f})}}, "FrequencyLimits"},
      {{{"FrequencyLimits", List({-11.0f, 0.1f})}, {"RangeLimits", List({0.0f, 1.0f})}}, "FrequencyLimits"},
      {{{"FrequencyLimits", List({0.1f})}, {"RangeLimits", List({0.0f, 1.0f})}}, "FrequencyLimits"},
      {{{"RangeLimits", List({0.0f, 1.0f})}}, "FrequencyLimits"},
      {{{"FrequencyLimits", List({0.1f, 0.6f})}, {"RangeLimits", List({0.0f, 3.3f})}}, "RangeLimits"},
      {{{"FrequencyLimits", List({0.1f, 0.6f})}, {"RangeLimits", List({-0.2f, 1.0f})}}, "RangeLimits"},
      {{{"FrequencyLimits", List({0.1f, 0.6f})}}, "RangeLimits"},
      {{{"FrequencyLimits", List({0.1f, 0.6f})}, {"RangeLimits", List({0.0f, 1.0f})}}, "BinLength", 0.0f},
      {{{"FrequencyLimits", List({0.1f, 0.6f})}, {"RangeLimits", List({0.0f, 1.0f})}, {"FPSDecimFactor", 0}},
       "FPSDecimFactor"},
  };
  for (const auto& c : cases) {
    Rig rig(c.parameters, 20.0f, c.binLength);
    // Feed runs inside try, so a case the node accepts is reported by its key and the loop goes
    // on.
    try {
      rig.Feed(Map{32, 64}, {Row2D(0.5f)});
      ADD_FAILURE() << "accepted " << c.key;
    } catch (const FlowConfigurationError& e) {
      EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << e.what();
    }
    EXPECT_FALSE(rig.node->IsInitialised());
  }
  // The automatic window needs no fixed one.
  Rig automatic({{"FrequencyLimits", List({0.1f, 0.6f})}, {"AutomaticRangeLimits", true}});
  EXPECT_EQ(automatic.Feed(Map{32, 64}, {Row2D(0.5f)}), ProcessResult::Continue);
}

TEST(PeakDetectorCPD, ARangeDopplerSectionWithoutItsCountsFailsAtInitialisation) {
  // The "rd" section carries only its semantic, without the counts SetOf supplies. SetParameters
  // and BuildUp accept this; the first Process throws boost::numeric::negative_overflow, the
  // exception of a failed numeric_cast, instead of a FlowConfigurationError.
  auto factory = NodeRegistry::Instance().Find(Quillon::Serialization::Fnv1a32("PeakDetectorCPD"));
  auto node = factory(45);
  node->SetParameters(FlowContext{},
                      MakeSet({{"ChipTarn", {{"FPS", 20.0f}}},
                               {"rd", {{"__semantic_rd", kSlow}}},
                               {"cpd", {{"FrequencyLimits", List({0.1f, 0.6f})}, {"AutomaticRangeLimits", true}}}}),
                      kSections);
  node->BuildUp();
  std::vector<FrameRecord> records(4);
  Map map{32, 64};
  radar::WriteFrame(records[1], 1, 1, radar::kRangeDoppler, {{radar::kPowerMap, {32, 64}, map.values}}, {}, {},
                    radar::RangeInfoSet(32, 0.0f, 0.1f));
  // With no detection rows, the throw does not depend on any search.
  radar::WriteFrame(records[2], 1, 1, kCluster, {{kDetection, {0, 6}, {}}});
  const std::vector<uint32_t> parents{1, 2};
  EXPECT_THROW(node->Process(records, parents, 3), boost::numeric::negative_overflow);
}

TEST(PeakDetectorCPD, TheSearchIsFixedAtTheFirstMapWithRangeInformation) {
  // At f0 -10 Hz and df 0.3125 Hz, 10.1 / 0.3125 = 32.32 starts the window at column 32, and 10.6
  // / 0.3125 = 33.92 ends it at 34. Column 33 therefore holds the peak, 3.0.
  Rig rig({{"FrequencyLimits", List({0.1f, 0.6f})}, {"RangeLimits", List({0.0f, 1.0f})}});
  Map map{32, 64};
  map.Set(2, 33, 3.0f).Set(2, 60, 9.0f);
  rig.Feed(map, {Row2D(0.5f)});
  // The new limits, 8 to 9 Hz, would cover columns 58 to 60 and the 9.0 at column 60. The search
  // fixed at the first map is kept, so dopplerStart stays 32 and the power stays 3.0.
  rig.base->SetParameters(FlowContext{}, MakeSet(SetOf({{"FrequencyLimits", List({8.0f, 9.0f})}})), kSections);
  rig.Feed(map, {Row2D(0.5f)});
  EXPECT_EQ(rig.node->Search().dopplerStart, 32);
  EXPECT_EQ(rig.Out()[3], 3.0f);
}
