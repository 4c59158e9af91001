// The noise map: Doppler bins of frequencies, weight schedules, the estimator's cells and floor,
// the node's frames, freeze lists from published sets, and every refusal.
#include <gtest/gtest.h>

#include <boost/numeric/conversion/cast.hpp>
#include <cmath>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistry.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Nodes/NoiseMap2D/NoiseMapEstimator.hpp"
#include "Nodes/NoiseMap2D/NoiseMapNode.hpp"
#include "Nodes/RadarSupport/RadarFrames.hpp"
#include "kit/ErrorText.hpp"
#include "kit/LogCapture.hpp"
#include "kit/RadarFrames.hpp"

using namespace Quillon::Corvane;
using Quillon::Corvane::TestKit::ErrorText;
using Quillon::Corvane::TestKit::LogCapture;
using Quillon::Corvane::TestKit::radar::ArrayView;
using Quillon::Corvane::TestKit::radar::Bytes;
using Quillon::Corvane::TestKit::radar::kDopplerIndex;
using Quillon::Corvane::TestKit::radar::kFast;
using Quillon::Corvane::TestKit::radar::kNoiseMap;
using Quillon::Corvane::TestKit::radar::kRangeBin;
using Quillon::Corvane::TestKit::radar::kRangeDoppler;
using Quillon::Corvane::TestKit::radar::kRdPower;
using Quillon::Corvane::TestKit::radar::kSlow;
using Quillon::Corvane::TestKit::radar::MakeSet;
using Quillon::Corvane::TestKit::radar::Parameters;
using Quillon::Corvane::TestKit::radar::RangeInfoSet;
using Quillon::Corvane::TestKit::radar::ReadArray;

namespace fb = ::flatbuffers;
namespace ser = ::Quillon::Serialization;

namespace {

constexpr uint32_t kRow = TestKit::radar::kNoiseRow;
constexpr uint32_t kValid = TestKit::radar::kNoiseValid;
constexpr uint32_t kNodeIdArray = TestKit::radar::kNodeId;
constexpr uint32_t kFloor = 0x35A82466;
constexpr uint32_t kMap = 0xBF80423E;

// Every SetParameters call in this file passes this same list, naming the sections "chain" and
// "node" by their FNV-1a 32 hashes, each paired with 0.
const std::vector<SectionRef> kSections{{0, ser::Fnv1a32("chain")}, {0, ser::Fnv1a32("node")}};

// Builds a set whose ChipTarn FPS of 64 and FFTSize of 16 give the 4 Hz per Doppler bin used in
// the axis test. The chain section carries the chain's semantic under __semantic_rd, uses fftSize
// for NumFramesInPD and FFTSize, and sets FramesBetweenUpdates to 1.
Bytes SetOf(const Parameters& node, uint32_t chain = kSlow, int32_t fftSize = 16) {
  return MakeSet({{"ChipTarn", {{"FPS", 64.0f}, {"PulseWidth", 1.0f}}},
                  {"chain",
                   {{"__semantic_rd", chain},
                    {"FPSDecim", int32_t{1}},
                    {"NumFramesInPD", fftSize},
                    {"FramesBetweenUpdates", int32_t{1}},
                    {"FramesBeforeStart", int32_t{0}},
                    {"FFTSize", fftSize}}},
                  {"node", node}});
}

// Returns the bytes of the first array in the record's first signal that has the given semantic
// and a bool vector, or an empty vector when there is none; the tests read the valid flag this
// way.
std::vector<uint8_t> BoolsOf(FrameRecord& record, uint32_t array) {
  const auto* frame = record.GetSignalFrame();
  for (const auto* a : *frame->signals()->Get(0)->arrays())
    if (a->array_semantic() == array && a->array()->data_bool())
      return {a->array()->data_bool()->begin(), a->array()->data_bool()->end()};
  return {};
}

// Record 1: the range-Doppler row; record 2: the node's output.
struct Rig {
  // Finds the node by the FNV-1a 32 hash of "noisemap" and creates it with id 7, the id named in
  // every expected message. The cast exposes the node's own state, such as its freeze flags and
  // update count.
  explicit Rig(const Parameters& node, uint32_t bins = 4, uint32_t chain = kSlow, float offset = 0.5f,
               float binLength = 0.25f)
      : info(RangeInfoSet(bins, offset, binLength)) {
    auto factory = NodeRegistry::Instance().Find(ser::Fnv1a32("noisemap"));
    EXPECT_TRUE(factory);
    base = factory(7);
    map = dynamic_cast<NoiseMapNode*>(base.get());
    base->SetParameters(FlowContext{}, SetOf(node, chain), kSections);
  }
  // Writes one range-Doppler frame into record 1 with sequence number 40 + bin, a [1, N] power row
  // and the range bin, and attaches the range information only when withInfo holds. It then runs
  // the node with record 1 as parent and record 2 as output.
  ProcessResult Feed(int32_t bin, const std::vector<float>& row, bool withInfo = true) {
    using namespace Quillon::Corvane::TestKit::radar;
    WriteFrame(records[1], 40 + static_cast<uint32_t>(bin), 9000, kRangeDoppler,
               {{kRdPower, {1, static_cast<uint16_t>(row.size())}, row}}, {}, {{kRangeBin, {1}, {bin}}},
               withInfo ? info : Bytes{});
    return base->Process(records, parent, 2);
  }
  void Publish(const Bytes& set) { base->SetParameters(FlowContext{}, set, kSections); }
  // Reads an array of the noise-map frame from the output record; the map, floor and node id
  // checks rely on its present field.
  ArrayView Out(uint32_t array) { return ReadArray(records[2], kNoiseMap, array); }

  Bytes info;
  std::shared_ptr<FlowNode> base;
  NoiseMapNode* map = nullptr;
  // Record 0 is never written here.
  std::vector<FrameRecord> records = std::vector<FrameRecord>(3);
  std::vector<uint32_t> parent{1};
};

// The default length of 16 equals the FFTSize that SetOf uses, which is the shortest power row the
// node accepts.
std::vector<float> Row(float level, size_t n = 16) { return std::vector<float>(n, level); }

// The section name selects the chain, NoiseMapCtrl.slow or NoiseMapCtrl.fast. A set holding only
// this section is how freeze lists reach a running node.
Bytes FreezeSet(const std::string& section, std::vector<float> values) {
  return MakeSet({{section, {{"RangeFreezeIntervals", std::move(values)}}}});
}

}  // namespace

TEST(NoiseMapDopplerAxis, FrequenciesAreClampedToTheirSideThenRoundedToBins) {
  const DopplerAxis axis{16, 64.0f};  // 4 Hz per bin
  // hz holds the negative side's start and end, then the positive side's start and end. The cases
  // show the negative entries clamped to [-32, -4] Hz and the positive ones to [0, 28] Hz. Each is
  // then divided by 4 Hz, wrapped into 0..15 and rounded by adding 0.5 and truncating: -10 Hz
  // gives -2.5, which wraps to 13.5, and adding 0.5 gives 14.
  struct Case {
    std::array<float, 4> hz;
    DopplerBins bins;
  } cases[] = {
      {{0, 0, 0, 0}, {15, 15, 0, 0}},              // the side edges: -fs/N and 0
      {{-10, -5, 5, 10}, {14, 15, 1, 3}},          // 13.5 + 0.5, 14.75 + 0.5, 1.25 + 0.5, 2.5 + 0.5
      {{-1000, -1000, 1000, 1000}, {8, 8, 7, 7}},  // -fs/2 and fs/2 - fs/N
      {{5, 7, -3, -9}, {15, 15, 0, 0}},            // each entry stays on its side
      {{NAN, NAN, NAN, NAN}, {8, 8, 7, 7}},
  };
  // NaN expects the same bins as the ±1000 Hz case, the far ends of each side.
  for (const auto& c : cases) EXPECT_EQ(axis.FrequenciesToBins(c.hz), c.bins) << c.hz[0] << " " << c.hz[2];
}

TEST(NoiseMapWeightSchedule, StartWeightDecaysGeometricallyToTheSteadyWeight) {
  IirWeightSchedule s;
  // Four steps lead from the start weight 0.5 to the steady weight 0.1, so each step multiplies by
  // (0.1 / 0.5)^(1/4) = 0.2^0.25 ≈ 0.669; after two steps the weight is about 0.224.
  s.Configure(4, 0.1f, 0.5f);
  const float base = std::pow(0.2f, 0.25f);
  for (int k = 1; k <= 3; ++k) {
    s.Step();
    EXPECT_FLOAT_EQ(s.weight, 0.5f * std::pow(base, float(k))) << k;
  }
  // The fourth step lands exactly on the steady weight, which is why EXPECT_EQ is used here, and
  // later steps keep it there.
  s.Step();
  EXPECT_EQ(s.weight, 0.1f);
  s.Step();
  EXPECT_EQ(s.weight, 0.1f);
  IirWeightSchedule negative;
  // Configure accepts the negative count; the boost conversion error appears only when Step runs.
  negative.Configure(-1, 0.1f, 0.5f);
  EXPECT_THROW(negative.Step(), boost::numeric::negative_overflow);
}

TEST(NoiseMapEstimator, RowsHoldThePositiveIntervalFirstAndFollowTheClamps) {
  NoiseMapLimits limits;
  limits.mapRelUpDb = 30.0f;
  limits.mapRelDownDb = -30.0f;
  limits.mapRatioUpDb = 10.0f;    // at most x10 per update
  limits.mapRatioDownDb = -3.0f;  // at least x0.501 per update
  limits.mapSteadyStateCnt = 0;
  limits.mapWeight = 0.5f;
  NoiseMapEstimator e;
  // Map bins: negative 13..14, positive 1..3; floor over no range bin (first > last).
  e.Initialise(2, {13, 14, 1, 3}, {0, 0, 0, 0}, {14, 14, 2, 2}, 5, 1, false, limits);
  ASSERT_EQ(e.RowLength(), 5u);
  std::vector<float> x(16);
  for (size_t b = 0; b < 16; ++b) x[b] = 2.0f + static_cast<float>(b);
  // Initialising copies the input at the map bins: x[1..3] = 3, 4, 5, then x[13..14] = 15, 16.
  e.InitialiseRow(0, x);
  EXPECT_EQ(std::vector<float>(e.Row(0).begin(), e.Row(0).end()), (std::vector<float>{3, 4, 5, 15, 16}));
  std::vector<float> y(16, 0.0f);
  y[1] = 1000.0f;  // clamped by the change ratio: 10 x 3
  y[13] = 15.0f;   // 0.5 x 15 + 0.5 x 15
  // The ±30 dB relative limits leave every checked value alone, so each result comes from the 0.5
  // weight and the ratio limits only: bin 1 would reach 501.5, and bin 2 would drop to 2.
  e.UpdateRow(0, y, false);
  const auto row = e.Row(0);
  EXPECT_FLOAT_EQ(row[0], 30.0f);
  EXPECT_FLOAT_EQ(row[1], 4.0f * std::pow(10.0f, -0.3f));  // 2 would fall below the ratio limit
  EXPECT_FLOAT_EQ(row[3], 15.0f);
  // Frozen: only the freeze bins 14 and 2 move.
  e.UpdateRow(1, y, false);
  e.InitialiseRow(1, x);
  // The frozen update with 20 gives bin 2 the value 0.5 × 4 + 0.5 × 20 = 12 and bin 14 the value
  // 0.5 × 16 + 0.5 × 20 = 18, both within the 10 dB up ratio. Bins 1, 3 and 13 keep 3, 5 and 15.
  e.UpdateRow(1, std::vector<float>(16, 20.0f), true);
  EXPECT_EQ(std::vector<float>(e.Row(1).begin(), e.Row(1).end()), (std::vector<float>{3, 12, 5, 15, 18}));
  // Initialise was given two rows, so row index 2 throws std::out_of_range.
  EXPECT_THROW(e.Row(2), std::out_of_range);
}

TEST(NoiseMapEstimator, NoiseFloorIsTheMeanOverItsRegionThroughWeightAndClamps) {
  NoiseMapLimits limits;
  limits.floorRatioUpDb = 100.0f;
  limits.floorRatioDownDb = -100.0f;
  limits.floorRelUpDb = 3.0f;  // floor / R at most ~2
  limits.floorWeight = 0.25f;
  NoiseMapEstimator e;
  // Floor over range bins 1..2, Doppler bins 15..15 and 0..1.
  e.Initialise(3, {15, 15, 0, 0}, {15, 15, 0, 1}, {15, 15, 0, 0}, 1, 2, false, limits);
  // Bins 15, 0 and 1 hold 4, 2 and 3, so the region's mean is 3 in both floor rows.
  std::vector<float> x(16, 1.0f);
  x[0] = 2.0f;
  x[1] = 3.0f;
  x[15] = 4.0f;  // mean 3
  for (uint32_t r = 0; r < 3; ++r) {
    e.InitialiseRow(r, x);
    e.UpdateRow(r, x, false);
  }
  // The expected 1.5 is a single step from a floor of 1 towards the mean 3 with weight 0.25, even
  // though two rows of the region were updated during the sweep.
  EXPECT_FLOAT_EQ(e.NoiseFloor(), 0.25f * 3.0f + 0.75f * 1.0f);
  for (uint32_t r = 0; r < 3; ++r) e.UpdateRow(r, std::vector<float>(16, 100.0f), false);
  // Moving towards a mean of 100, the weighted floor would be 0.25 × 100 + 0.75 × 1.5 = 25.375.
  // The ±100 dB ratio limits allow that, so the cut to 10^0.3 ≈ 1.995 comes from the 3 dB relative
  // limit.
  EXPECT_FLOAT_EQ(e.NoiseFloor(), std::pow(10.0f, 0.3f));
}

TEST(NoiseMapNode, DefaultsGiveUnitCellsAndFloorWithTheEdgeBinsAndValidFromTheFirstSweep) {
  // Only OutputNoiseMap2D is set, so every other key keeps its default; four range bins make a
  // sweep of four frames.
  Rig rig({{"OutputNoiseMap2D", true}});
  for (int cycle = 0; cycle < 3; ++cycle) {
    for (int32_t r = 0; r < 4; ++r) {
      std::vector<float> x(16);
      // The inputs vary with bin, range and cycle around 0.5, yet every expected cell and the
      // floor stay at 1.
      for (size_t b = 0; b < 16; ++b) x[b] = 0.01f * float(b + r + cycle) + 0.5f;
      ASSERT_EQ(rig.Feed(r, x), ProcessResult::Continue);
      // Under the defaults the map bins are the side edges 15, 15, 0, 0, one cell per side, so
      // each row holds two cells.
      EXPECT_EQ(rig.Out(kRow).floats, (std::vector<float>{1.0f, 1.0f})) << r;
      EXPECT_EQ(rig.Out(kRow).shape, (std::vector<uint16_t>{1, 2}));
      EXPECT_EQ(rig.Out(kDopplerIndex).uints, (std::vector<uint32_t>{15, 15, 0, 0}));
      EXPECT_EQ(rig.Out(kDopplerIndex).shape, (std::vector<uint16_t>{1, 4}));
      // Under the defaults the valid flag is set from the very first sweep.
      EXPECT_EQ(BoolsOf(rig.records[2], kValid), std::vector<uint8_t>{1});
      EXPECT_EQ(rig.Out(kRangeBin).ints, std::vector<int32_t>{r});
      // The output keeps the input's sequence number, 40 + r as written by Feed.
      EXPECT_EQ(rig.records[2].GetSequenceNumber(), 40u + uint32_t(r));
      // Range bin 3 is the last of the four, so its frame closes the sweep and also carries the
      // whole map, the floor and the node id.
      const bool last = r == 3;
      EXPECT_EQ(rig.Out(kMap).present, last);
      EXPECT_EQ(rig.Out(kFloor).present, last);
      EXPECT_EQ(rig.Out(kNodeIdArray).present, last);
      // Range information with the first row frame and the first map frame only.
      EXPECT_EQ(Quillon::Corvane::TestKit::radar::HasStateChanges(rig.records[2]), cycle == 0 && (r == 0 || r == 3));
    }
    // The map frame stacks the four rows of two cells each into the shape [4, 2].
    EXPECT_EQ(rig.Out(kMap).shape, (std::vector<uint16_t>{4, 2}));
    EXPECT_EQ(rig.Out(kMap).floats, std::vector<float>(8, 1.0f));
    EXPECT_EQ(rig.Out(kFloor).floats, std::vector<float>{1.0f});
    EXPECT_EQ(rig.Out(kNodeIdArray).uints, std::vector<uint32_t>{7});
    // This is the order in which the arrays appear in the map frame.
    EXPECT_EQ(Quillon::Corvane::TestKit::radar::ArraySemantics(rig.records[2]),
              (std::vector<uint32_t>{kNodeIdArray, kRow, kFloor, kValid, kRangeBin, kDopplerIndex, kMap}));
  }
}

TEST(NoiseMapNode, ValidFlagFollowsTheUpdatesBeforeInitialised) {
  // 64 Hz, one frame per update: 0.05 s x 64 = 3.2 -> 3 updates + 1; every 2nd sweep: 1.6 -> 2 + 1.
  struct Case {
    int32_t updateFrequency;
    uint64_t updates;
    int firstValidCycle;
  } cases[] = {{1, 4, 4}, {2, 3, 5}};
  for (const auto& c : cases) {
    // Without OutputNoiseMap2D the node breaks the flow until the map is valid; with it, every
    // frame continues and the valid flag carries the state.
    Rig quiet({{"ManualInitTime", 0.05f}, {"UpdateFrequency", c.updateFrequency}}, 2);
    Rig maps({{"ManualInitTime", 0.05f}, {"UpdateFrequency", c.updateFrequency}, {"OutputNoiseMap2D", true}}, 2);
    for (int cycle = 1; cycle <= 6; ++cycle) {
      for (int32_t r = 0; r < 2; ++r) {
        const bool valid = cycle >= c.firstValidCycle;
        EXPECT_EQ(quiet.Feed(r, Row(1.0f)), valid ? ProcessResult::Continue : ProcessResult::Break) << cycle;
        EXPECT_EQ(maps.Feed(r, Row(1.0f)), ProcessResult::Continue);
        EXPECT_EQ(BoolsOf(maps.records[2], kValid), std::vector<uint8_t>{uint8_t(valid)}) << cycle;
      }
    }
    EXPECT_EQ(quiet.map->UpdatesBeforeInitialised(), c.updates);
  }
}

TEST(NoiseMapNode, UpdatesRunOnTheFirstAndEveryUpdateFrequencyThSweep) {
  // The ±100 dB limits keep every clamp out of the way, so only the 0.5 weight shapes the row.
  Rig rig({{"UpdateFrequency", int32_t{3}},
           {"IIR_NoiseMapWeight", 0.5f},
           {"MaxRelNoiseMapVal_dB", 100.0f},
           {"MinRelNoiseMapVal_dB", -100.0f},
           {"NoiseMap_SatRatioLim_Up_dB", 100.0f},
           {"NoiseMap_SatRatioLim_Down_dB", -100.0f}},
          1);
  // Sweep 1 fills and updates with 4, sweeps 2 and 3 keep the row, sweep 4 halves it towards 0.
  const float fill[] = {4.0f, 4.0f, 4.0f, 2.0f, 2.0f};
  rig.Feed(0, Row(4.0f));
  EXPECT_EQ(rig.Out(kRow).floats, (std::vector<float>{fill[0], fill[0]}));
  // Sweep 5 keeps the halved row because, after sweep 4, the next update falls on sweep 7.
  for (int cycle = 2; cycle <= 5; ++cycle) {
    rig.Feed(0, Row(0.0f));
    EXPECT_EQ(rig.Out(kRow).floats, (std::vector<float>{fill[cycle - 1], fill[cycle - 1]})) << cycle;
  }
}

TEST(NoiseMapNode, FreezeListsMarkTheMappedRangeBins) {
  // RangeOffset 0.5, BinLength 0.25: v -> trunc((v - 0.5) / 0.25 + 0.5).
  Rig rig({}, 12);
  auto flags = [&] { return std::vector<uint8_t>(rig.map->FreezeFlags().begin(), rig.map->FreezeFlags().end()); };
  rig.Publish(FreezeSet("NoiseMapCtrl.slow", {1.0f, 2.0f}));  // ignored before set-up
  rig.Feed(0, Row(1.0f));
  EXPECT_EQ(flags(), std::vector<uint8_t>(12, 0));
  rig.Publish(FreezeSet("NoiseMapCtrl.slow", {1.0f, 2.0f}));
  // 1 maps to trunc(2.5) = 2 and 2 maps to trunc(6.5) = 6, so bins 2 through 6 are marked, both
  // ends included.
  EXPECT_EQ(flags(), (std::vector<uint8_t>{0, 0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}));
  rig.Publish(FreezeSet("NoiseMapCtrl.fast", {0.0f, 100.0f}));  // the other chain's section
  rig.Publish(FreezeSet("NoiseMapCtrl.slow", {}));              // empty: nothing changes
  rig.Publish(MakeSet({{"NoiseMapCtrl.slow", {{"Other", 1.0f}}}}));
  // Neither the other chain's section, nor an empty list, nor a section without
  // RangeFreezeIntervals changes the flags.
  EXPECT_EQ(flags(), (std::vector<uint8_t>{0, 0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}));
  rig.Publish(FreezeSet("NoiseMapCtrl.slow", {-5.0f, 0.6f, 3.0f, 100.0f, 7.0f}));  // odd last value ignored
  // Pairs are read in order, and each new list replaces the old flags. -5 and 0.6 give -21 and
  // trunc(0.9) = 0, marking only bin 0. 3 and 100 give 10 and 398, marking bins 10 and 11, the
  // last of the twelve.
  EXPECT_EQ(flags(), (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}));
  rig.Publish(FreezeSet("NoiseMapCtrl.slow", {2.0f, 1.0f}));  // start > end clears every flag
  EXPECT_EQ(flags(), std::vector<uint8_t>(12, 0));

  rig.Publish(FreezeSet("NoiseMapCtrl.slow", {1.0f, 2.0f}));
  LogCapture log;
  // Too many values and a NaN are each refused with a log line and leave the flags from the last
  // accepted list.
  rig.Publish(FreezeSet("NoiseMapCtrl.slow", std::vector<float>(21, 1.0f)));
  rig.Publish(FreezeSet("NoiseMapCtrl.slow", {0.0f, NAN}));
  EXPECT_TRUE(log.Contains("RangeFreezeIntervals with 21 values ignored, at most 20 are accepted")) << log.Text();
  EXPECT_TRUE(log.Contains("every value must be finite")) << log.Text();
  EXPECT_EQ(flags(), (std::vector<uint8_t>{0, 0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(rig.Feed(1, Row(1.0f)), ProcessResult::Continue);  // the run goes on

  // On the fast chain the slow section is ignored and the fast one applies; 0 maps to trunc(-1.5)
  // = -1, so the range 0 to 100 marks all twelve bins.
  Rig fast({}, 12, kFast);
  fast.Feed(0, Row(1.0f));
  fast.Publish(FreezeSet("NoiseMapCtrl.slow", {0.0f, 100.0f}));
  EXPECT_EQ(std::vector<uint8_t>(fast.map->FreezeFlags().begin(), fast.map->FreezeFlags().end()),
            std::vector<uint8_t>(12, 0));
  fast.Publish(FreezeSet("NoiseMapCtrl.fast", {0.0f, 100.0f}));
  EXPECT_EQ(std::vector<uint8_t>(fast.map->FreezeFlags().begin(), fast.map->FreezeFlags().end()),
            std::vector<uint8_t>(12, 1));

  Rig off({}, 12);
  // This second set carries a chain section tagged __semantic_nmapCtrl with EnableSectionizedCtrl
  // false; after it, a freeze list for the slow chain marks no bin.
  off.base->SetParameters(FlowContext{},
                          MakeSet({{"ChipTarn", {{"FPS", 64.0f}, {"PulseWidth", 1.0f}}},
                                   {"chain", {{"__semantic_nmapCtrl", kSlow}, {"EnableSectionizedCtrl", false}}}}),
                          kSections);
  off.Feed(0, Row(1.0f));
  off.Publish(FreezeSet("NoiseMapCtrl.slow", {0.0f, 100.0f}));
  EXPECT_EQ(std::vector<uint8_t>(off.map->FreezeFlags().begin(), off.map->FreezeFlags().end()),
            std::vector<uint8_t>(12, 0));
}

TEST(NoiseMapNode, FrozenBinsKeepTheirCellsOrUpdateOnlyTheFreezeBand) {
  // The map band -12, -4, 0, 8 Hz gives bins 13, 15, 0, 2, six cells; the freeze band -8, -4, 4, 8
  // Hz gives bins 14, 15, 1, 2. An IIR weight of 1 makes each update take the new value outright.
  const Parameters keys{{"IIR_NoiseMapWeight", 1.0f},
                        {"MaxRelNoiseMapVal_dB", 100.0f},
                        {"MinRelNoiseMapVal_dB", -100.0f},
                        {"NoiseMap_SatRatioLim_Up_dB", 100.0f},
                        {"NoiseMap_SatRatioLim_Down_dB", -100.0f},
                        {"DopplerVec_Hz", std::vector<float>{-12, -4, 0, 8}},
                        {"DopplerVec_Freeze_Hz", std::vector<float>{-8, -4, 4, 8}}};
  for (bool whole : {false, true}) {
    Parameters p = keys;
    p.push_back({"FreezeWholeDopplerRegion", whole});
    Rig rig(p, 2);
    rig.Feed(0, Row(1.0f));
    rig.Feed(1, Row(1.0f));
    EXPECT_EQ(rig.Out(kDopplerIndex).uints, (std::vector<uint32_t>{13, 15, 0, 2}));
    rig.Publish(FreezeSet("NoiseMapCtrl.slow", {0.75f, 0.75f}));  // bin 1
    // Rows 0 and 1 are both fed with 5; the output checked below is that of row 1, the frozen one.
    rig.Feed(0, Row(5.0f));
    rig.Feed(1, Row(5.0f));
    // Positive cells come first: bins 0, 1, 2, then 13, 14, 15. With FreezeWholeDopplerRegion the
    // frozen row keeps every cell at 1; without it, only the freeze band bins 1, 2, 14 and 15 take
    // 5.
    EXPECT_EQ(rig.Out(kRow).floats, whole ? std::vector<float>(6, 1.0f) : (std::vector<float>{1, 5, 5, 1, 5, 5}))
        << whole;
  }
}

TEST(NoiseMapNode, FreezeBandBeyondTheMapBandIsCutToItWithAWarningWhenTheFirstFreezeArrives) {
  // The freeze band left at its zeros gives the edge bins 15, 15, 0, 0 beside the map's 14, 15, 1, 2.
  Rig rig({{"IIR_NoiseMapWeight", 1.0f},
           {"MaxRelNoiseMapVal_dB", 100.0f},
           {"MinRelNoiseMapVal_dB", -100.0f},
           {"NoiseMap_SatRatioLim_Up_dB", 100.0f},
           {"NoiseMap_SatRatioLim_Down_dB", -100.0f},
           {"DopplerVec_Hz", std::vector<float>{-8, -4, 4, 8}}},
          2);
  // The capture starts before set-up, which shows the warning is not raised then.
  LogCapture log;
  EXPECT_EQ(rig.Feed(0, Row(1.0f)), ProcessResult::Continue);  // set-up takes the flow
  EXPECT_EQ(rig.Feed(1, Row(1.0f)), ProcessResult::Continue);
  EXPECT_EQ(rig.Out(kDopplerIndex).uints, (std::vector<uint32_t>{14, 15, 1, 2}));
  EXPECT_FALSE(log.Contains("DopplerVec_Freeze_Hz")) << log.Text();

  rig.Publish(FreezeSet("NoiseMapCtrl.slow", {0.75f, 0.75f}));  // bin 1
  // The cut band keeps only the overlap: the negative side stays 15..15, and the positive side
  // becomes 1..0, which holds no bin.
  EXPECT_TRUE(
      log.Contains("noisemap node 7: DopplerVec_Freeze_Hz = 0, 0, 0, 0 gives Doppler bins 15, 15, 0, 0 "
                   "outside the map's Doppler bins 14, 15, 1, 2 of DopplerVec_Hz; frozen range bins update "
                   "only the bins within the map (15, 15, 1, 0"))
      << log.Text();
  rig.Feed(0, Row(5.0f));
  // Row 0 is not frozen, so all four of its cells take 5.
  EXPECT_EQ(rig.Out(kRow).floats, (std::vector<float>{5, 5, 5, 5}));
  rig.Feed(1, Row(5.0f));
  EXPECT_EQ(rig.Out(kRow).floats, (std::vector<float>{1, 1, 1, 5}));  // positive first: only bin 15 adapts

  LogCapture again;
  rig.Publish(FreezeSet("NoiseMapCtrl.slow", {0.5f, 0.75f}));
  EXPECT_FALSE(again.Contains("DopplerVec_Freeze_Hz")) << again.Text();  // said once
}

TEST(NoiseMapNode, RefusesBadSettingsAndRows) {
  struct Case {
    Parameters keys;
    float binLength;
    std::string text;
  } cases[] = {
      {{{"UpdateFrequency", int32_t{0}}}, 0.25f, "noisemap node 7: UpdateFrequency = 0 refused, expected at least 1"},
      {{{"ManualInitTime", -1.0f}}, 0.25f, "noisemap node 7: ManualInitTime = -1 refused, expected at least 0"},
      {{{"IIR_NoiseMapSteadyStateCnt", int32_t{-3}}},
       0.25f,
       "bad numeric conversion: negative overflow (key IIR_NoiseMapSteadyStateCnt, value -3)"},
      {{}, 0.0f, "noisemap node 7: BinLength = 0.000000 refused, expected a positive bin length"},
  };
  for (const auto& c : cases) {
    // A key refused by itself is refused with its set, the others with the first row.
    const std::string text = ErrorText([&] {
      Rig rig(c.keys, 4, kSlow, 0.5f, c.binLength);
      rig.Feed(0, Row(1.0f));
    });
    // rfind from position 0 matches only at the start, so each expected text must be a prefix of
    // the thrown message.
    EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
  }

  // A node given only an empty node section has no chain section tagged __semantic_rd. Its refusal
  // comes with the first row, which is fed through a Rig whose node is swapped for it.
  auto incomplete = NodeRegistry::Instance().Find(ser::Fnv1a32("noisemap"))(7);
  incomplete->SetParameters(FlowContext{}, MakeSet({{"node", {}}}), kSections);
  Rig probe({});
  std::swap(probe.base, incomplete);
  EXPECT_EQ(ErrorText([&] { probe.Feed(0, Row(1.0f)); }),
            "not all rangedoppler parameters set in noisemap2d node (noisemap node 7: no section of the node is tagged "
            "__semantic_rd = 0x21F989B2 (rangedoppler.fast) or 0xE9F6F7E1 (rangedoppler.slow) as a UInt32, so "
            "FPSDecim, NumFramesInPD, FramesBetweenUpdates, FramesBeforeStart and FFTSize are not read)");

  Rig rig({});
  EXPECT_EQ(rig.Feed(2, Row(1.0f), false), ProcessResult::Break);  // no range information yet
  EXPECT_EQ(rig.Feed(2, Row(1.0f)), ProcessResult::Break);         // the run's first sweep starts at bin 0
  EXPECT_EQ(rig.Feed(0, Row(1.0f)), ProcessResult::Continue);
  // An empty parent list also breaks the flow.
  EXPECT_EQ(rig.base->Process(rig.records, {}, 2), ProcessResult::Break);
  // Rows of bins the range information (4 bins) does not hold.
  EXPECT_EQ(ErrorText([&] { rig.Feed(4, Row(1.0f)); }),
            "noisemap node 7: range bin 4 of ARRAY_SEMANTIC_RANGEBIN_INT32 refused, the range information has 4 bins");
  EXPECT_THROW(rig.Feed(-1, Row(1.0f)), FlowProcessError);
  // Fifteen values are one short of FFTSize 16.
  EXPECT_EQ(ErrorText([&] { rig.Feed(1, Row(1.0f, 15)); }),
            "noisemap node 7: power row of shape [1, 15] with 15 values refused, expected [1, M] with M >= FFTSize 16");
  using namespace Quillon::Corvane::TestKit::radar;
  // A rank-one power shape [16] is refused; the next two frames lack the range bin array and then
  // the power array.
  WriteFrame(rig.records[1], 1, 1, kRangeDoppler, {{kRdPower, {16}, Row(1.0f)}}, {}, {{kRangeBin, {1}, {1}}});
  EXPECT_THROW(rig.base->Process(rig.records, rig.parent, 2), FlowProcessError);
  WriteFrame(rig.records[1], 1, 1, kRangeDoppler, {{kRdPower, {1, 16}, Row(1.0f)}});
  EXPECT_EQ(ErrorText([&] { rig.base->Process(rig.records, rig.parent, 2); }), "bad rangebin data");
  WriteFrame(rig.records[1], 1, 1, kRangeDoppler, {}, {}, {{kRangeBin, {1}, {1}}});
  EXPECT_THROW(rig.base->Process(rig.records, rig.parent, 2), FlowProcessError);
}

// BuildBoolVariantArray stores the semantic, the shape and the bytes, which read back as a Bool
// variant with data_bool and shape unchanged.
TEST(NoiseMapNode, BoolArraysCarryTheirBytesInTheBoolVector) {
  fb::FlatBufferBuilder b;
  const std::array<uint16_t, 2> shape{1, 3};
  const std::array<uint8_t, 3> data{1, 0, 1};
  const auto array = BuildBoolVariantArray(b, {0x1234u, shape, data});
  b.Finish(array);
  const auto* read = fb::GetRoot<ser::SignalArray>(b.GetBufferPointer());
  EXPECT_EQ(read->array_semantic(), 0x1234u);
  EXPECT_EQ(read->array()->type(), ser::VariantType::Bool);
  EXPECT_EQ(std::vector<uint8_t>(read->array()->data_bool()->begin(), read->array()->data_bool()->end()),
            (std::vector<uint8_t>{1, 0, 1}));
  EXPECT_EQ(std::vector<uint16_t>(read->array()->shape()->begin(), read->array()->shape()->end()),
            (std::vector<uint16_t>{1, 3}));
}
