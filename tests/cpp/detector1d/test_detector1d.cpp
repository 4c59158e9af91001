// "Detector1D": per-bin thresholds from the table row, the peak rule with its cap, M-of-N, the
// output start, the range information on the first output, and every refusal.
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
#include "Nodes/Detector1D/Detector1D.hpp"
#include "kit/ErrorText.hpp"
#include "kit/RadarFrames.hpp"
#include "kit/ShapedParameters.hpp"

using namespace Quillon::Corvane;
using Quillon::Corvane::TestKit::ErrorText;
using namespace Quillon::Corvane::TestKit::shaped;
namespace radar = Quillon::Corvane::TestKit::radar;

namespace {

constexpr uint32_t kCluster = TestKit::radar::kCluster;
constexpr uint32_t kPd1 = TestKit::radar::kClusterPd1;
constexpr uint32_t kNodeId = TestKit::radar::kNodeId;
// The bin count the Rig announces in its range information by default; Amplitudes builds frames of
// exactly this many bins, so the node sees matching frames.
constexpr uint32_t kBins = 16;

// The one section reference is keyed by the hash of "det", the same name the Rig passes to
// MakeSet, so the parameters land in the section the node reads.
const std::vector<SectionRef> kSections{{0, Quillon::Serialization::Fnv1a32("det")}};

// A flat threshold of `db` dB over the whole range.
Parameters Flat(float db = 0.0f) { return {{"TPower_dB", List({db, db})}, {"TRange_m", List({0.0f, 100.0f})}}; }

// Appends `more` after `base` and keeps both lists whole: a key given in both appears twice and
// nothing is removed.
Parameters With(Parameters base, const Parameters& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// Builds node 31 from the registry and applies the parameters under "det" at once, so refusals
// raised while parameters are set are thrown from the constructor itself. BuildUp is left to each
// test. `info` is the range information attached to frames: `bins` bins, starting at `offset`
// metres, each `binLength` metres long.
struct Rig {
  explicit Rig(const Parameters& parameters, float offset = 0.0f, float binLength = 0.5f, uint32_t bins = kBins)
      : info(radar::RangeInfoSet(bins, offset, binLength)) {
    auto factory = NodeRegistry::Instance().Find(Quillon::Serialization::Fnv1a32("Detector1D"));
    // EXPECT_TRUE only records a failure, so construction carries on past a missing factory.
    EXPECT_TRUE(factory);
    base = factory(31);
    // `node` stays null unless the registered object really is a Detector1D; tests reach
    // BinThresholds, LowerBin and GetSettings through it.
    node = dynamic_cast<Detector1D*>(base.get());
    base->SetParameters(FlowContext{}, MakeSet({{"det", parameters}}), kSections);
  }
  // One frame of powers: I = sqrt(power) exactly for the squares used here, Q = 0.
  ProcessResult Feed(const std::vector<float>& amplitudes, bool withInfo = true) {
    std::vector<float> iq(amplitudes);
    iq.resize(2 * amplitudes.size(), 0.0f);
    // The pre-increment makes the first frame's sequence number 1; the output-start test expects
    // the timestamp to be 1000 more than the sequence number. Passing `withInfo` false sends an
    // empty change set, so that frame carries no range information.
    radar::WriteTarnFrame(records[1], ++sequence, iq, withInfo ? info : radar::Bytes{});
    // Record 1 is the only parent; the node writes its output into record 2.
    return base->Process(records, parent, 2);
  }
  // Column 1 (range) of each output row, with column 7 (power) beside it.
  std::vector<std::pair<float, float>> Rows() {
    // Each output row has 10 floats. Only column 1 (range) and column 7 (power) may be nonzero;
    // the loop below checks every other column against 0.
    const auto view = radar::ReadArray(records[2], kCluster, kPd1);
    EXPECT_EQ(view.shape.size(), 2u);
    EXPECT_EQ(view.shape[1], 10);
    std::vector<std::pair<float, float>> rows;
    for (size_t r = 0; r < view.shape[0]; ++r) {
      for (size_t c : {0, 2, 3, 4, 5, 6, 8, 9}) EXPECT_EQ(view.floats[r * 10 + c], 0.0f);
      rows.emplace_back(view.floats[r * 10 + 1], view.floats[r * 10 + 7]);
    }
    return rows;
  }

  radar::Bytes info;
  std::shared_ptr<FlowNode> base;
  Detector1D* node = nullptr;
  std::vector<FrameRecord> records = std::vector<FrameRecord>(3);
  std::vector<uint32_t> parent{1};
  uint32_t sequence = 0;
};

// Returns a silent frame of kBins zeros with the listed bins set; every index must be below kBins.
std::vector<float> Amplitudes(std::initializer_list<std::pair<size_t, float>> set) {
  std::vector<float> a(kBins, 0.0f);
  for (auto [bin, value] : set) a[bin] = value;
  return a;
}

}  // namespace

TEST(Detector1D, ThresholdsInterpolateTheSelectedRowInDbAndBecomeLinear) {
  Rig rig({{"TPower_dB", List({10.0f, 20.0f})}, {"TRange_m", List({1.0f, 3.0f})}, {"MaxNumClusters", 4}});
  rig.base->BuildUp();
  ASSERT_EQ(rig.Feed(Amplitudes({})), ProcessResult::Continue);
  // The row is 10 dB at 1 m and 20 dB at 3 m, which is 5 dB per metre. Bin 4 lies at 4 x 0.5 = 2
  // m, giving 15 dB, which becomes the linear threshold 10^(15/10) = 10^1.5.
  const auto t = rig.node->BinThresholds();
  ASSERT_EQ(t.size(), kBins);  // 999.9 m lies past the last bin
  EXPECT_EQ(rig.node->LowerBin(), 0);
  EXPECT_EQ(rig.node->UpperBin(), 15);
  EXPECT_FLOAT_EQ(t[0], std::pow(10.0f, 0.5f));  // 5 dB, the first segment extended
  EXPECT_FLOAT_EQ(t[4], std::pow(10.0f, 1.5f));
  EXPECT_FLOAT_EQ(t[8], std::pow(10.0f, 2.5f));  // 25 dB, the last segment extended
  // Bin ranges are offset + bin x length: 0 + 8 x 0.5 = 4 m.
  EXPECT_FLOAT_EQ(rig.node->BinRanges()[8], 4.0f);
}

TEST(Detector1D, BinsBelowZeroMetresHaveNoThresholdAndRangesCarryTheOffset) {
  Rig rig(With(Flat(), {{"MaxNumClusters", 10}}), -1.0f, 0.5f);
  rig.base->BuildUp();
  // Every bin far above threshold: bins 0 and 1 lie before 0 m and are not examined.
  rig.Feed(std::vector<float>(kBins, 10.0f));
  // Bin 2 lies at -1 + 2 x 0.5 = 0 m, the first bin at or past zero.
  EXPECT_EQ(rig.node->LowerBin(), 2);  // trunc(1 / 0.5 + 0.5)
  EXPECT_TRUE(std::isnan(rig.node->BinThresholds()[0]));
  EXPECT_TRUE(std::isnan(rig.node->BinThresholds()[1]));
  // Flat() is 0 dB, which is the linear threshold 1.
  EXPECT_FLOAT_EQ(rig.node->BinThresholds()[2], 1.0f);
  const auto rows = rig.Rows();
  ASSERT_EQ(rows.size(), 1u);  // equal powers: only the last examined bin is a peak
  // Bin 15, the last examined bin, lies at 15 x 0.5 - 1 = 6.5 m.
  EXPECT_FLOAT_EQ(rows[0].first, 15 * 0.5f - 1.0f);
}

// The rule traced through "rise and fall": bin 2 (4) is below its successor (9) and gives no row.
// Bins 3 (9) and 4 (6.25) are each above a smaller successor. Bin 5 (2.25) is kept because its
// successor (0.25) is below the threshold. In "equal successor" the first 9 is dropped because its
// successor, also 9, is not smaller. A cap of 0 keeps no row at all.
TEST(Detector1D, PeakRuleKeepsBinsAboveTheirAboveThresholdSuccessorUpToTheCap) {
  struct Case {
    const char* name;
    std::vector<float> amplitudes;  // bins 2.. (threshold 1)
    uint32_t cap;
    std::vector<std::pair<float, float>> rows;  // (range, power)
  } cases[] = {
      // powers 4, 9, 6.25, 2.25 then a bin below: the rising bin gives no row
      {"rise and fall", {2.0f, 3.0f, 2.5f, 1.5f, 0.5f}, 10, {{1.5f, 9.0f}, {2.0f, 6.25f}, {2.5f, 2.25f}}},
      {"cap", {2.0f, 3.0f, 2.5f, 1.5f, 0.5f}, 2, {{1.5f, 9.0f}, {2.0f, 6.25f}}},
      {"equal successor", {3.0f, 3.0f, 0.5f}, 10, {{1.5f, 9.0f}}},
      {"no cap", {3.0f, 2.0f}, 0, {}},
      {"at threshold", {1.0f, 1.0f}, 10, {}},  // p <= t is below
  };
  for (const auto& c : cases) {
    // A fresh rig for each case, so no case sees the frames or state of an earlier one.
    Rig rig(With(Flat(), {{"MaxNumClusters", static_cast<int32_t>(c.cap)}}));
    rig.base->BuildUp();
    std::vector<float> a(kBins, 0.0f);
    std::copy(c.amplitudes.begin(), c.amplitudes.end(), a.begin() + 2);
    ASSERT_EQ(rig.Feed(a), ProcessResult::Continue) << c.name;
    EXPECT_EQ(rig.Rows(), c.rows) << c.name;
  }
}

TEST(Detector1D, TheLastExaminedBinQualifiesWhenAboveThreshold) {
  Rig rig(With(Flat(), {{"MaxNumClusters", 3}}));
  rig.base->BuildUp();
  // Bin 14 (power 4) is below its successor and gives no row. Bin 15 (power 9) has no successor
  // and still qualifies, at 15 x 0.5 = 7.5 m.
  rig.Feed(Amplitudes({{14, 2.0f}, {15, 3.0f}}));
  EXPECT_EQ(rig.Rows(), (std::vector<std::pair<float, float>>{{7.5f, 9.0f}}));
}

// MaxNumClusters is left unset here, yet every bin is far above the threshold; the result is a [0,
// 10] array on every frame. The node id array (31) comes first in the frame, then the row array.
TEST(Detector1D, WithoutClustersEveryFrameHasAnEmptyRowArray) {
  Rig rig(Flat());
  rig.base->BuildUp();
  for (int k = 0; k < 3; ++k) {
    ASSERT_EQ(rig.Feed(std::vector<float>(kBins, 5.0f)), ProcessResult::Continue);
    const auto view = radar::ReadArray(rig.records[2], kCluster, kPd1);
    EXPECT_EQ(view.shape, (std::vector<uint16_t>{0, 10}));
    EXPECT_EQ(radar::ReadArray(rig.records[2], kCluster, kNodeId).uints, std::vector<uint32_t>{31});
    EXPECT_EQ(radar::ArraySemantics(rig.records[2]), (std::vector<uint32_t>{kNodeId, kPd1}));
  }
}

TEST(Detector1D, MOfNCountsTheLastNBinsOfTheFrameOnly) {
  // With M = 2 and N = 3, a bin gives a row only when at least 2 of the 3 bins ending at it are
  // above threshold. In the first frame, bin 6 sees bins 4, 5 and 6 with two above (so a row at
  // 3.0 m, power 9), while bin 5 sees only one.
  Rig rig(With(Flat(), {{"MNLogicEnabled", true}, {"M", 2}, {"N", 3}}));
  rig.base->BuildUp();
  rig.Feed(Amplitudes({{5, 2.0f}, {6, 3.0f}}));
  EXPECT_EQ(rig.Rows(), (std::vector<std::pair<float, float>>{{3.0f, 9.0f}}));
  // i, a gap, i + 2: two ones among the last three bins
  rig.Feed(Amplitudes({{5, 2.0f}, {7, 3.0f}, {10, 2.0f}}));
  EXPECT_EQ(rig.Rows(), (std::vector<std::pair<float, float>>{{3.5f, 9.0f}}));
  // the last bins of one frame do not count for the first bins of the next
  rig.Feed(Amplitudes({{14, 2.0f}, {15, 2.0f}}));
  EXPECT_EQ(rig.Rows().size(), 1u);
  rig.Feed(Amplitudes({{0, 2.0f}}));
  EXPECT_TRUE(rig.Rows().empty());
  // no cap applies to M-of-N rows
  rig.Feed(std::vector<float>(kBins, 2.0f));
  EXPECT_EQ(rig.Rows().size(), kBins - 1);
}

// Two table rows: row 0 at 10 dB and row 1 at 20 dB. Levels 0, 1 and -3 all give the linear
// threshold 10, and only level 2 gives 100, from the second row. Bin 3 lies at 1.5 m inside both
// flat rows.
TEST(Detector1D, SensitivityLevelPicksATableRowAndZeroOrBelowPicksTheFirst) {
  const Floats power{{2, 2}, {10.0f, 10.0f, 20.0f, 20.0f}};
  const Floats range{{2, 2}, {0.0f, 10.0f, 0.0f, 10.0f}};
  for (int32_t level : {0, 1, -3, 2}) {
    Rig rig({{"TPower_dB", power}, {"TRange_m", range}, {"SensitivityLevel", level}});
    rig.base->BuildUp();
    rig.Feed(Amplitudes({}));
    EXPECT_FLOAT_EQ(rig.node->BinThresholds()[3], level == 2 ? 100.0f : 10.0f) << level;
  }
}

// Frames without range information return Break and are not counted. Counting starts at the third
// frame, which carries the information; that frame and the fourth make the two configured frames,
// so the fifth is the first output.
TEST(Detector1D, OutputStartsAfterTheConfiguredFramesCountedFromTheRangeInformation) {
  Rig rig(With(Flat(), {{"NumFramesBeforeOutputStart", 2}}));
  rig.base->BuildUp();
  EXPECT_EQ(rig.Feed(Amplitudes({}), false), ProcessResult::Break);  // not counted
  EXPECT_EQ(rig.Feed(Amplitudes({}), false), ProcessResult::Break);
  EXPECT_EQ(rig.Feed(Amplitudes({})), ProcessResult::Break);
  EXPECT_EQ(rig.Feed(Amplitudes({}), false), ProcessResult::Break);
  EXPECT_EQ(rig.Feed(Amplitudes({}), false), ProcessResult::Continue);
  EXPECT_EQ(rig.records[2].GetSequenceNumber(), 5u);
  EXPECT_EQ(rig.records[2].GetTimestamp(), 1005u);
}

TEST(Detector1D, OnlyTheFirstOutputCarriesTheRangeInformation) {
  // Custom geometry of 12 bins starting at 0.25 m, 0.125 m each, to tell the forwarded range
  // information apart from the default.
  Rig rig(Flat(), 0.25f, 0.125f, 12);
  rig.base->BuildUp();
  // A call with no parent record returns Break and does not count as the first output.
  EXPECT_EQ(rig.base->Process(rig.records, {}, 2), ProcessResult::Break);
  rig.Feed(std::vector<float>(12, 0.0f));
  const RangeInfo info = ReadRangeInfo(Quillon::Serialization::GetStateChanges(rig.records[2]));
  ASSERT_TRUE(info.valid);
  EXPECT_EQ(info.NumberOfBins, 12u);
  EXPECT_EQ(info.RangeOffset, 0.25f);
  EXPECT_EQ(info.BinLength, 0.125f);
  rig.Feed(std::vector<float>(12, 0.0f));
  // The second frame carries the same range information on its input, but the output holds no
  // state changes.
  EXPECT_FALSE(radar::HasStateChanges(rig.records[2]));
}

// ErrorText wraps both the Rig constructor and BuildUp, so each case may be refused either while
// its parameters are set or at build-up. An empty set fails with the SensitivityLevel text. Level
// 2 is refused when the table has one row. Negative N and M surface as the boost numeric
// conversion text.
TEST(Detector1D, ConfigurationRefusalsCarryTheirTexts) {
  struct Case {
    Parameters parameters;
    std::string text;
  } cases[] = {
      {{{"TPower_dB", List({1, 2})}, {"TRange_m", List({1, 2, 3})}},
       "The thresholds and their corresponding range arrays must have an equal shape."},
      {{{"TPower_dB", List({1, 2})}}, "The thresholds and their corresponding range arrays must have an equal shape."},
      {{}, "Invalid SensitivityLevel."},
      {With(Flat(), {{"SensitivityLevel", 2}}), "Invalid SensitivityLevel."},
      {With(Flat(), {{"N", 6}, {"M", 1}}), "Specified N in Detector1D is bigger than maximum allowed size of buffer."},
      {With(Flat(), {{"N", 3}, {"M", 4}}), "Invalid M/N configuration in Detector1D: M > N."},
      {With(Flat(), {{"N", -1}, {"M", -2}}), "bad numeric conversion: negative overflow"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorText([&] {
                Rig rig(c.parameters);
                rig.base->BuildUp();
              }),
              c.text);
  }
  // A one-point power row against a two-point range row is refused at parameter time, from inside
  // the Rig constructor.
  EXPECT_THROW({ Rig rig({{"TPower_dB", List({1})}, {"TRange_m", List({1, 2})}}); }, FlowProcessError);
}

TEST(Detector1D, TablesBeyondTenRowsOrPointsAreRefusedNamingTheKeyAndKeepTheOldTable) {
  Rig rig(Flat(3.0f));
  // Refused shapes: 11 rows, 11 points, and a flat list of 11. Each table is filled with ones; the
  // set also asks for M = 0.
  for (const auto& shape : {std::vector<uint16_t>{11, 2}, std::vector<uint16_t>{2, 11}, std::vector<uint16_t>{11}}) {
    const Floats table{shape, std::vector<float>(size_t(shape[0]) * (shape.size() > 1 ? shape[1] : 1), 1.0f)};
    const auto set = MakeSet({{"det", {{"TPower_dB", table}, {"TRange_m", table}, {"M", 0}}}});
    try {
      rig.base->SetParameters(FlowContext{}, set, kSections);
      ADD_FAILURE() << "accepted";
    } catch (const FlowConfigurationError& e) {
      EXPECT_NE(std::string(e.what()).find("TPower_dB"), std::string::npos) << e.what();
    }
  }
  // The rig still holds Flat(3.0f): one row, and the default M of 1.
  EXPECT_EQ(rig.node->GetSettings().tableRows, 1u);
  EXPECT_EQ(rig.node->GetSettings().M, 1);  // the refused set changed nothing
  rig.base->BuildUp();
  rig.Feed(Amplitudes({}));
  // The threshold still comes from the kept 3 dB table: 10^0.3.
  EXPECT_FLOAT_EQ(rig.node->BinThresholds()[0], std::pow(10.0f, 0.3f));
}

TEST(Detector1D, UnsortedRangePointsAreUsedAsGiven) {
  // Points 3 m, 1 m: 2 m lies below the first point, so the first segment serves, extended.
  Rig rig({{"TPower_dB", List({0.0f, 10.0f})}, {"TRange_m", List({3.0f, 1.0f})}});
  rig.base->BuildUp();
  rig.Feed(Amplitudes({}));
  // The segment runs from (3 m, 0 dB) to (1 m, 10 dB), a slope of -5 dB per metre. Bin 4 lies at 2
  // m, giving 5 dB, which is 10^0.5.
  EXPECT_FLOAT_EQ(rig.node->BinThresholds()[4], std::pow(10.0f, 0.5f));
}

TEST(Detector1D, BadFramesAndGeometryAreRefused) {
  {
    // A bin length of 0 is accepted while parameters are set and at build-up, and is refused only
    // at the first frame.
    Rig rig(Flat(), 0.0f, 0.0f);
    rig.base->BuildUp();
    EXPECT_THROW(rig.Feed(Amplitudes({})), FlowConfigurationError);
  }
  {
    Rig rig(Flat());
    rig.base->BuildUp();
    // 16 bins announced, 8 delivered
    EXPECT_EQ(ErrorText([&] { rig.Feed(std::vector<float>(8, 0.0f)); }),
              "Detector1D node 31: ARRAY_SEMANTIC_BBIQ_FLOAT32 [2, 8] with 16 values refused, expected [2, 16] "
              "(NumberOfBins of the range information)");
    // A one-dimensional array of 32 values: right count, wrong rank, still refused.
    radar::WriteFrame(rig.records[1], 9, 9, radar::kTarn, {{radar::kBbiq, {32}, std::vector<float>(32, 1.0f)}});
    const std::string rank = ErrorText([&] { rig.base->Process(rig.records, rig.parent, 2); });
    EXPECT_NE(rank.find("Detector1D node 31: ARRAY_SEMANTIC_BBIQ_FLOAT32 [32] with 32 values refused"),
              std::string::npos)
        << rank;
    // A Tarn frame with no arrays at all gets the expected-signal text instead.
    radar::WriteFrame(rig.records[1], 9, 9, radar::kTarn, {});
    EXPECT_EQ(ErrorText([&] { rig.base->Process(rig.records, rig.parent, 2); }),
              "Detector1D expected signal SIGNAL_SEMANTIC_TARN / ARRAY_SEMANTIC_BBIQ_FLOAT32.");
  }
  {
    // A row of one point has no segment.
    Rig rig({{"TPower_dB", List({1.0f})}, {"TRange_m", List({1.0f})}});
    rig.base->BuildUp();
    // The refusal text is that of a failed std::vector::at.
    EXPECT_EQ(ErrorText([&] { rig.Feed(Amplitudes({})); }), "vector::at out of range");
  }
}

// The thresholds are laid out for the bins of the range information: a frame of other bins is
// refused whichever way it differs (a strong target in an extra bin is no detection dropped without
// a word), and so is a later, shorter frame.
TEST(Detector1D, FramesWhoseBinsDisagreeWithTheRangeInformationAreRefused) {
  for (const size_t bins : {size_t{8}, size_t{30}}) {
    Rig rig(With(Flat(), {{"MaxNumClusters", 4}}));
    rig.base->BuildUp();
    std::vector<float> amplitudes(bins, 0.0f);
    // A strong target three bins from the end: in the 30-bin frame it lies past the 16 announced
    // bins.
    amplitudes[bins - 3] = 100.0f;
    EXPECT_EQ(ErrorText([&] { rig.Feed(amplitudes); }),
              "Detector1D node 31: ARRAY_SEMANTIC_BBIQ_FLOAT32 [2, " + std::to_string(bins) + "] with " +
                  std::to_string(2 * bins) +
                  " values refused, expected [2, 16] (NumberOfBins of the range information)");
  }
  Rig rig(Flat());
  rig.base->BuildUp();
  ASSERT_EQ(rig.Feed(Amplitudes({})), ProcessResult::Continue);
  // The shorter frame comes without range information, so it is checked against the 16 bins from
  // the first frame.
  EXPECT_THROW(rig.Feed(std::vector<float>(kBins - 1, 0.0f), false), FlowProcessError);
}

TEST(Detector1D, NormalisationScalesThePowerBeforeTheThreshold) {
  Rig rig(With(Flat(), {{"MaxNumClusters", 2}, {"UseNormalization", true}, {"NormalizationFactor", 0.5f}}));
  rig.base->BuildUp();
  // Bin 3's power of 1.5625 is scaled to 0.78, below 1, and gives no row. Bin 6's power of 4 is
  // scaled to 2, and the row reports that scaled power.
  rig.Feed(Amplitudes({{3, 1.25f}, {6, 2.0f}}));  // 1.5625 x 0.5 is below 1
  EXPECT_EQ(rig.Rows(), (std::vector<std::pair<float, float>>{{3.0f, 2.0f}}));
}

TEST(Detector1D, LaterParameterSetsDoNotReachTheDetectionBuiltOnTheFirstFrame) {
  Rig rig(With(Flat(), {{"MaxNumClusters", 2}}));
  rig.base->BuildUp();
  rig.Feed(Amplitudes({{3, 2.0f}}));
  // The new set raises the threshold to 20 dB, sets the cap to 0 and enables M-of-N. Frame 2 still
  // gives the row at 1.5 m with power 4 and a threshold of 1, as built on frame 1.
  rig.base->SetParameters(FlowContext{},
                          MakeSet({{"det", With(Flat(20.0f), {{"MaxNumClusters", 0}, {"MNLogicEnabled", true}})}}),
                          kSections);
  rig.Feed(Amplitudes({{3, 2.0f}}));
  EXPECT_EQ(rig.Rows(), (std::vector<std::pair<float, float>>{{1.5f, 4.0f}}));
  EXPECT_FLOAT_EQ(rig.node->BinThresholds()[3], 1.0f);
}
