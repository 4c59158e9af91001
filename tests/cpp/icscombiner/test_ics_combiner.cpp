/*
 * Drives the registered ICSCombiner node through its FlowNode interface with synthetic
 * range-Doppler power maps, then checks the seat rows, per-bin power and profile arrays it writes.
 * Rig owns eleven frame records. It builds the node from the registry, writes one map per beam
 * into records 3 to 9 with the range information attached only to beam 6's record, and runs
 * Process into record 10. Each Run rewrites every beam's record before processing, so a test edits
 * maps first and then runs. The static SeatRows and HoldAtRowBoundary helpers are checked directly
 * against hand-traced tables, and Refusals checks the text of each refused input or setting.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistry.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/ICSCombiner/ICSCombiner.hpp"
#include "kit/RadarFrames.hpp"

using namespace Quillon::Corvane;
using Quillon::Corvane::TestKit::radar::Bytes;
using Quillon::Corvane::TestKit::radar::kCluster;
using Quillon::Corvane::TestKit::radar::kDetection2D;
using Quillon::Corvane::TestKit::radar::kPowerMap;
using Quillon::Corvane::TestKit::radar::kPowerPerBin;
using Quillon::Corvane::TestKit::radar::kProfile;
using Quillon::Corvane::TestKit::radar::kRangeDoppler;
using Quillon::Corvane::TestKit::radar::kSlow;
using Quillon::Corvane::TestKit::radar::RangeInfoSet;
using Quillon::Corvane::TestKit::radar::ReadArray;

namespace fb = ::flatbuffers;
namespace ser = ::Quillon::Serialization;

namespace {

// An empty seat or entry shows as NaN in an expected row. ExpectRow compares such entries with
// isnan because NaN never equals itself.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Every map has kRows range bins by kCols Doppler columns. The range information that Run writes
// names the same kRows bins, and Refusals shows that the node checks this agreement.
constexpr int kRows = 48;
constexpr int kCols = 64;

using Quillon::Corvane::TestKit::radar::MakeSet;
using Quillon::Corvane::TestKit::radar::Parameters;

// Both sections sit at index 0 and are named by the FNV-1a hash of their name, matching the
// "chain" and "node" entries that SetOf writes into the parameter set.
const std::vector<SectionRef> kSections{{0, ser::Fnv1a32("chain")}, {0, ser::Fnv1a32("node")}};

// Bin length 0.1 m from offset 0: the window 0.2 .. 4.5 m is bins 2 .. 45, the boundary 2.5 m bin 25;
// FPS 100 over 64 columns: -2 .. 2 Hz is columns 31 and 32.
Parameters DefaultKeys() {
  // Refusals and the tear-down test replace entries by index: 0 is RangeLimits_m and 1 is
  // FrequencyLimits_Hz, so keep this order. ThrSNR_dB gives 6 dB at both ends of ThrRangeVec,
  // which is a linear threshold of 10^0.6 at every bin.
  return {{"RangeLimits_m", std::vector<float>{0.2f, 4.5f}},
          {"FrequencyLimits_Hz", std::vector<float>{-2.0f, 2.0f}},
          {"FrontRowBackRowDelimitationRange_m", 2.5f},
          {"ThrRangeVec", std::vector<float>{0.0f, 10.0f}},
          {"ThrSNR_dB", std::vector<float>{6.0f, 6.0f}},
          {"ThresholdOccupiedSeat_dB", 3.0f},
          {"NoiseFloorEstimate_dB", 0.0f}};
}

Bytes SetOf(const Parameters& node) {
  // ChipTarn's FPS of 100 and the chain's FFTSize of kCols fix the Doppler axis the node derives.
  // The columns are 100 / 64 = 1.5625 Hz wide and start at -50 Hz, as the first test expects.
  return MakeSet({{"ChipTarn", {{"FPS", 100.0f}, {"PulseWidth", 1.0f}}},
                  {"chain",
                   {{"__semantic_rd", kSlow},
                    {"FPSDecim", int32_t{1}},
                    {"NumFramesInPD", int32_t{kCols}},
                    {"FramesBetweenUpdates", int32_t{1}},
                    {"FramesBeforeStart", int32_t{0}},
                    {"FFTSize", int32_t{kCols}}}},
                  {"node", node}});
}

using Map = std::vector<float>;  // kRows x kCols, row-major

// A flat map of 1 gives a noise floor of 1 in every beam, so a peak's value is also its ratio over
// the floor.
Map Flat(float value = 1.0f) { return Map(static_cast<size_t>(kRows) * kCols, value); }

// A range profile given bin by bin: every column of the band holds the bin's value.
Map FromProfile(const std::vector<float>& profile) {
  // The map starts flat only to get its size, since every entry is overwritten. The profile must
  // hold at least kRows values because profile[i] is read without a check.
  Map map = Flat();
  for (int i = 0; i < kRows; ++i)
    for (int j = 0; j < kCols; ++j) map[static_cast<size_t>(i) * kCols + j] = profile[i];
  return map;
}

// Records 3..9 hold beams 6..0; record 10 the node's output.
struct Rig {
  // factory(5) makes the node with id 5, the number its error texts carry ("ICSCombiner node 5").
  // SetParameters and BuildUp run here, so settings refused at build-up throw from this
  // constructor. Checks against the range information throw from the first Run instead.
  explicit Rig(const Parameters& keys = DefaultKeys(), size_t recordCount = 11) : records(recordCount) {
    auto factory = NodeRegistry::Instance().Find(ser::Fnv1a32("ICSCombiner"));
    EXPECT_TRUE(factory);
    base = factory(5);
    node = dynamic_cast<ICSCombiner*>(base.get());
    base->SetParameters(FlowContext{}, SetOf(keys), kSections);
    base->BuildUp();
    // Every beam starts with a flat map of 1, and tests edit single entries before calling Run.
    for (auto& m : maps) m = Flat();
  }
  void Write(uint32_t sequence, const Bytes& stateChanges) {
    using namespace Quillon::Corvane::TestKit::radar;
    for (int beam = 0; beam < 7; ++beam) {
      // Beam b goes to slot 9 - b, so beam 0 is record 9 and beam 6 is record 3. A slot past the
      // end of a shorter record vector is skipped, which is how Refusals leaves beam 0 without a
      // record.
      const auto slot = static_cast<size_t>(9 - beam);
      if (slot >= records.size()) continue;
      // The timestamp is 1000 + sequence, which the state-change test reads back as 1002 for
      // sequence 2. Only beam 6's frame carries the state changes.
      WriteFrame(records[slot], sequence, 1000 + sequence, kRangeDoppler,
                 {{kPowerMap, {static_cast<uint16_t>(kRows), static_cast<uint16_t>(kCols)}, maps[beam]}}, {}, {},
                 beam == 6 ? stateChanges : Bytes{});
    }
  }
  // The default state changes are range information for kRows bins from offset 0 with a bin length
  // of 0.1 m, the axis that DefaultKeys is worked out on. Passing empty bytes leaves the node
  // without range information.
  ProcessResult Run(uint32_t sequence = 1, const Bytes& stateChanges = RangeInfoSet(kRows, 0.0f, 0.1f)) {
    Write(sequence, stateChanges);
    // Record 10 is the output slot, and parents lists slots 3 to 9, which hold beams 6 down to 0.
    return base->Process(records, parents, 10);
  }
  // Every output array is read from the kCluster frame in record 10, selected by the array's
  // semantic.
  std::vector<float> Out(uint32_t array) { return ReadArray(records[10], kCluster, array).floats; }

  std::vector<FrameRecord> records;
  std::vector<uint32_t> parents{3, 4, 5, 6, 7, 8, 9};
  std::array<Map, 7> maps;
  std::shared_ptr<FlowNode> base;
  // A non-owning view of base as the concrete node, used for the accessors the tests read. It is
  // valid only while base holds the node.
  ICSCombiner* node = nullptr;
};

// The text of the exception of type E that `f` throws; a failure when it throws nothing or another type.
template <class E, class F>
std::string Thrown(F&& f) {
  // The E handler is tried first, so E may itself derive from std::exception. An exception that
  // does not derive from std::exception is not caught here and ends the test.
  try {
    f();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected exception: " << e.what();
    return {};
  }
  ADD_FAILURE() << "no exception";
  return {};
}

// Rows are six floats each, stored one after another. at() turns a short array into a thrown
// out_of_range rather than an out-of-bounds read.
void ExpectRow(const std::vector<float>& rows, int row, const std::array<float, 6>& expected) {
  for (int c = 0; c < 6; ++c) {
    const float got = rows.at(static_cast<size_t>(row) * 6 + c);
    if (std::isnan(expected[c]))
      EXPECT_TRUE(std::isnan(got)) << "row " << row << " column " << c << ": " << got;
    else
      EXPECT_FLOAT_EQ(got, expected[c]) << "row " << row << " column " << c;
  }
}

}  // namespace

TEST(ICSCombiner, DopplerBandProfilesAndEmptySeats) {
  Rig rig;
  // Beam 0, bin 10: columns 31 and 32 average to 2; column 30 lies outside the band. Nothing
  // reaches the 6 dB threshold, so no beam detects and no profile has a peak.
  rig.maps[0][10 * kCols + 30] = 100.0f;
  rig.maps[0][10 * kCols + 31] = 1.5f;
  rig.maps[0][10 * kCols + 32] = 2.5f;
  rig.maps[6][7 * kCols + 31] = 4.0f;  // beam 6 is the fourth profile of the output
  ASSERT_EQ(rig.Run(), ProcessResult::Continue);
  // DopplerStart is -100 / 2 = -50 Hz, and each of the 64 columns is 100 / 64 = 1.5625 Hz wide.
  EXPECT_FLOAT_EQ(rig.node->DopplerStart(), -50.0f);
  EXPECT_FLOAT_EQ(rig.node->DopplerBinWidth(), 1.5625f);
  // The window's ends agree with (-2 + 50) / 1.5625 = 30.72 taken up to 31 and (2 + 50) / 1.5625 =
  // 33.28 taken down to the end 33. The end is exclusive, so only columns 31 and 32 are in the
  // band.
  EXPECT_EQ(rig.node->DopplerWindow(), (std::array<int32_t, 2>{31, 33}));
  EXPECT_EQ(rig.node->RangeWindow(), (std::array<int32_t, 2>{2, 45}));
  EXPECT_EQ(rig.node->DelimitationBin(), 25);

  const auto seats = rig.Out(kDetection2D);
  // There are three seat rows of six values. With no seat, a row holds NaN for range, angle and
  // power, while columns 1, 4 and 5 keep the fixed values 0, 23 and 0.
  ASSERT_EQ(seats.size(), 18u);
  for (int row = 0; row < 3; ++row) ExpectRow(seats, row, {kNaN, 0.0f, kNaN, kNaN, 23.0f, 0.0f});

  const auto power = rig.Out(kPowerPerBin);
  ASSERT_EQ(power.size(), 7u * kRows);
  // Profiles are stored kRows apart, and beam 0's profile comes first at offset 0.
  EXPECT_FLOAT_EQ(power[10], 2.0f);             // beam 0
  EXPECT_FLOAT_EQ(power[3 * kRows + 7], 2.5f);  // beam 6: (4 + 1) / 2
  // Bin 8 of beam 6 is untouched, so both band columns there hold 1.
  EXPECT_FLOAT_EQ(power[3 * kRows + 8], 1.0f);
  const auto profile = rig.Out(kProfile);
  // Two rows of kRows: first the range of each bin (bin 30 times 0.1 m is 3.0 m), then the linear
  // detection threshold, 10^(6 / 10) for the 6 dB of ThrSNR_dB.
  ASSERT_EQ(profile.size(), 2u * kRows);
  EXPECT_FLOAT_EQ(profile[30], 3.0f);                             // range of bin 30
  EXPECT_NEAR(profile[kRows + 30], std::pow(10.0f, 0.6f), 1e-5);  // 6 dB
}

// Beam 1 far above beam 2 at bin 20 (front row): seat 0, written in row 0 at r(24) and -35 degrees
// with beam 1's power there.
TEST(ICSCombiner, StrongBeamGivesASeatRow) {
  Rig rig;
  // At bin 20, the value 50 sits above neighbours of 20 and far over the floor of 1, so it passes
  // the 6 dB threshold. It lies in front of the boundary bin 25.
  std::vector<float> p1(kRows, 1.0f);
  p1[19] = 20.0f;
  p1[20] = 50.0f;
  p1[21] = 20.0f;
  rig.maps[1] = FromProfile(p1);
  ASSERT_EQ(rig.Run(), ProcessResult::Continue);
  EXPECT_TRUE(rig.node->Beams().at(1).detection.detected);
  EXPECT_EQ(rig.node->Beams().at(1).detection.bin, 20);
  const auto seats = rig.Out(kDetection2D);
  // The range column is 2.4 m, bin 24 of the axis, not the detection bin 20. This matches the B -
  // 3 case of SeatRowLayouts for seat 0 with RadarPos 0.
  ExpectRow(seats, 0, {2.4f, 0.0f, std::bit_cast<float>(0xBF1C61ABu), 50.0f, 23.0f, 0.0f});
  ExpectRow(seats, 1, {kNaN, 0.0f, kNaN, kNaN, 23.0f, 0.0f});
  ExpectRow(seats, 2, {kNaN, 0.0f, kNaN, kNaN, 23.0f, 0.0f});
}

// A beam detects at the first bin of its window that reaches the threshold and is not below its
// neighbours: the first bin of a plateau.
TEST(ICSCombiner, PlateauIsDetectedAtItsFirstBin) {
  Rig rig;
  std::vector<float> p4(kRows, 1.0f);
  // Bin 30 is not below either neighbour (1 and 50) and comes first, so it is the detection. Its
  // range is 30 × 0.1 = 3.0 m, and the flat profile's floor is 1.
  p4[30] = 50.0f;
  p4[31] = 50.0f;
  rig.maps[4] = FromProfile(p4);
  ASSERT_EQ(rig.Run(), ProcessResult::Continue);
  const auto& detection = rig.node->Beams().at(4).detection;
  EXPECT_TRUE(detection.detected);
  EXPECT_EQ(detection.bin, 30);
  EXPECT_FLOAT_EQ(detection.range, 3.0f);
  EXPECT_FLOAT_EQ(detection.power, 50.0f);
  EXPECT_FLOAT_EQ(detection.noiseFloor, 1.0f);
  // Beam 3 keeps its flat map of 1, which never reaches the 6 dB threshold.
  EXPECT_FALSE(rig.node->Beams().at(3).detection.detected);
}

// Calls the static SeatRows without a node. Each case puts one seat into a bin, uses power[k] as
// seat k's power, and checks the row the seat lands in.
TEST(ICSCombiner, SeatRowLayouts) {
  std::vector<float> ranges(kRows);
  for (int i = 0; i < kRows; ++i) ranges[i] = 0.1f * static_cast<float>(i);
  const std::array<float, 3> power{11.0f, 12.0f, 13.0f};
  const float m35 = std::bit_cast<float>(0xBF1C61ABu), m15 = std::bit_cast<float>(0xBE860A92u);
  const float p35 = std::bit_cast<float>(0x3F1C61ABu), p15 = std::bit_cast<float>(0x3E860A92u);
  const int B = 25;
  struct Case {
    int radarPos;
    ICSSeatDecision::Seats seats;
    int row;
    std::array<float, 6> expected;
  };
  const float none = kNaN;
  // From the table: with RadarPos 0, seat 0 goes to row 0 and seat 2 to row 2, and with RadarPos 1
  // they swap. A side seat is reported at range bin 24 on one side of B and bin 35 on the other,
  // and a seat at B itself counts as the bin-35 side. RadarPos 1 swaps which side gives 24. The
  // middle seat is reported at bin 34, except in front of B with RadarPos 0 or behind it with
  // RadarPos 1, where its row stays empty.
  const Case cases[] = {
      {0, {22, none, none}, 0, {ranges[24], 0, m35, 11, 23, 0}},  // seat 0 at B - 3
      {0, {25, none, none}, 0, {ranges[35], 0, m15, 11, 23, 0}},  // seat 0 at B
      {0, {none, 30, none}, 1, {ranges[34], 0, 0, 12, 23, 0}},
      {0, {none, 20, none}, 1, {none, 0, none, none, 23, 0}},  // seat 1 in front: no row with RadarPos 0
      {0, {none, none, 20}, 2, {ranges[24], 0, p35, 13, 23, 0}},
      {0, {none, none, 30}, 2, {ranges[35], 0, p15, 13, 23, 0}},
      {1, {20, none, none}, 2, {ranges[35], 0, p15, 11, 23, 0}},
      {1, {30, none, none}, 2, {ranges[24], 0, p35, 11, 23, 0}},
      {1, {none, 20, none}, 1, {ranges[34], 0, 0, 12, 23, 0}},
      {1, {none, 30, none}, 1, {none, 0, none, none, 23, 0}},
      {1, {none, none, 20}, 0, {ranges[35], 0, m15, 13, 23, 0}},
      {1, {none, none, 30}, 0, {ranges[24], 0, m35, 13, 23, 0}},
  };
  for (const Case& c : cases) {
    // Names the failing case, since the table carries no other label.
    SCOPED_TRACE("RadarPos " + std::to_string(c.radarPos) + ", row " + std::to_string(c.row));
    const auto rows = ICSCombiner::SeatRows(c.seats, power, ranges, B, c.radarPos);
    std::vector<float> flat;
    // SeatRows returns rows of six values. They are joined so that ExpectRow can index them as one
    // array.
    for (const auto& r : rows) flat.insert(flat.end(), r.begin(), r.end());
    ExpectRow(flat, c.row, c.expected);
  }
}

TEST(ICSCombiner, HoldAtTheRowBoundary) {
  using Seats = ICSSeatDecision::Seats;
  const int B = 25;
  // The held seats 20 and 30 lie outside B ± 2. They replace new values only when the new value
  // falls inside 23 .. 27.
  const std::optional<Seats> held = Seats{20, kNaN, 30};
  Seats seats{24, 26, 27};
  ICSCombiner::HoldAtRowBoundary(seats, held, B);
  EXPECT_EQ(seats[0], 20.0f);  // 24 lies next to the boundary: the held 20 stays
  EXPECT_EQ(seats[1], 26.0f);  // an empty held value never replaces a new one
  EXPECT_EQ(seats[2], 30.0f);
  seats = {22, kNaN, 28};  // outside B - 2 .. B + 2: kept as they are
  ICSCombiner::HoldAtRowBoundary(seats, held, B);
  EXPECT_EQ(seats[0], 22.0f);
  EXPECT_EQ(seats[2], 28.0f);
  seats = {24, kNaN, kNaN};
  ICSCombiner::HoldAtRowBoundary(seats, std::nullopt, B);  // the first frame holds nothing
  EXPECT_EQ(seats[0], 24.0f);
}

// Across two runs, the output carries only the latest frame's state changes, not an accumulation,
// along with that frame's sequence number and timestamp. A frame with no changes leaves the
// output's changes empty.
TEST(ICSCombiner, CarriesTheReferenceBeamsStateChangesOfEachFrame) {
  Rig rig;
  ASSERT_EQ(rig.Run(1), ProcessResult::Continue);
  const Bytes second = RangeInfoSet(kRows, 0.0f, 0.2f);
  ASSERT_EQ(rig.Run(2, second), ProcessResult::Continue);
  const auto changes = ser::GetStateChangeBytes(rig.records[10]);
  EXPECT_EQ(Bytes(changes.begin(), changes.end()), second);
  EXPECT_EQ(rig.records[10].GetSequenceNumber(), 2u);
  EXPECT_EQ(rig.records[10].GetTimestamp(), 1002u);
  ASSERT_EQ(rig.Run(3, Bytes{}), ProcessResult::Continue);
  EXPECT_TRUE(ser::GetStateChangeBytes(rig.records[10]).empty());
}

TEST(ICSCombiner, BreaksWithoutRangeInformation) {
  Rig rig;
  // Without range information in beam 6's record the node cannot initialise. Process returns Break
  // and leaves it uninitialised, and the next run that carries range information initialises the
  // node and continues.
  EXPECT_EQ(rig.Run(1, Bytes{}), ProcessResult::Break);
  EXPECT_FALSE(rig.node->IsInitialised());
  EXPECT_EQ(rig.Run(2), ProcessResult::Continue);
}

TEST(ICSCombiner, TearDownMakesTheNextRunInitialiseAgain) {
  Rig rig;
  ASSERT_EQ(rig.Run(), ProcessResult::Continue);
  rig.base->TearDown();
  EXPECT_FALSE(rig.node->IsInitialised());
  auto keys = DefaultKeys();
  // Widening FrequencyLimits_Hz to ±10 Hz gives (-10 + 50) / 1.5625 = 25.6 and (10 + 50) / 1.5625
  // = 38.4, hence the window {26, 38}. This shows the new settings take effect on the run after
  // TearDown.
  keys[1] = {"FrequencyLimits_Hz", std::vector<float>{-10.0f, 10.0f}};
  rig.base->SetParameters(FlowContext{}, SetOf(keys), kSections);
  rig.base->BuildUp();
  ASSERT_EQ(rig.Run(), ProcessResult::Continue);
  EXPECT_EQ(rig.node->DopplerWindow(), (std::array<int32_t, 2>{26, 38}));
}

TEST(ICSCombiner, Refusals) {
  {
    Rig rig(DefaultKeys(), 9);  // records 0..8: no slot 9 for beam 0
    rig.Write(1, RangeInfoSet(kRows, 0.0f, 0.1f));
    // Six parents cover slots 3 to 8, and the output goes to slot 2. The node refuses this layout,
    // and its message names the slots it needs.
    const std::vector<uint32_t> parents{3, 4, 5, 6, 7, 8};
    const std::string text = Thrown<FlowConfigurationError>([&] { rig.base->Process(rig.records, parents, 2); });
    EXPECT_NE(text.find("data slots 3 to 9"), std::string::npos) << text;
  }
  {
    Rig rig;
    rig.parents = {3, 4, 6, 7, 8, 9};  // beam 4's record (slot 5) is no parent
    const std::string text = Thrown<FlowConfigurationError>([&] { rig.Run(); });
    EXPECT_NE(text.find("beam 4 is read from data slot 5"), std::string::npos) << text;
  }
  {
    Rig rig;
    rig.Write(1, RangeInfoSet(kRows, 0.0f, 0.1f));
    // Clear empties beam 4's record after Write, so its map is missing when Process runs. This is
    // a process error, not a configuration error.
    rig.records[5].Clear();  // beam 4's map missing
    const std::string text = Thrown<FlowProcessError>([&] { rig.base->Process(rig.records, rig.parents, 10); });
    EXPECT_NE(text.find("ICS combiner didnt have valid rd-input"), std::string::npos) << text;
  }
  {
    Rig rig;
    // Beam 2's map loses one row and is written again below with matching 47-row dimensions. Only
    // its shape then disagrees with the 48 bins of the range information, and the exact text is
    // checked.
    rig.maps[2].resize(static_cast<size_t>(kRows - 1) * kCols);
    using namespace Quillon::Corvane::TestKit::radar;
    rig.Write(1, RangeInfoSet(kRows, 0.0f, 0.1f));
    WriteFrame(rig.records[7], 1, 1001, kRangeDoppler,
               {{kPowerMap, {static_cast<uint16_t>(kRows - 1), static_cast<uint16_t>(kCols)}, rig.maps[2]}});
    const std::string text = Thrown<FlowProcessError>([&] { rig.base->Process(rig.records, rig.parents, 10); });
    EXPECT_EQ(text, "ICSCombiner node 5: ARRAY_SEMANTIC_RANGEDOPPLERPOWER_2D of beam 2 [" + std::to_string(kRows - 1) +
                        ", " + std::to_string(kCols) + "] with " + std::to_string((kRows - 1) * kCols) +
                        " values refused, expected [" + std::to_string(kRows) + ", " + std::to_string(kCols) +
                        "] (NumberOfBins of the range information)");
  }
  {
    // Every map agrees with the others but not with the range information: its rows would be read
    // as the range bins of the range information.
    for (const uint32_t bins : {kRows - 4, kRows + 4}) {
      Rig rig;
      // Both kRows - 4 and kRows + 4 fail, so range information with more bins than the maps is
      // refused as well as one with fewer.
      const std::string text = Thrown<FlowProcessError>([&] { rig.Run(1, RangeInfoSet(bins, 0.0f, 0.1f)); });
      EXPECT_NE(text.find("ICSCombiner node 5: ARRAY_SEMANTIC_RANGEDOPPLERPOWER_2D of beam "), std::string::npos)
          << text;
      EXPECT_NE(text.find("refused, expected [" + std::to_string(bins) + ", " + std::to_string(kCols) + "]"),
                std::string::npos)
          << text;
    }
  }
  {
    auto keys = DefaultKeys();
    keys[0] = {"RangeLimits_m", std::vector<float>{0.2f, 4.5f, 5.0f}};
    // A third value in RangeLimits_m is refused while the Rig is being built, before any frame, so
    // the throw comes from its constructor.
    const std::string text = Thrown<FlowConfigurationError>([&] { Rig rig(keys); });
    EXPECT_NE(text.find("RangeLimits_m holds 3 values"), std::string::npos) << text;
  }
  // Windows that would read outside the maps.
  const std::vector<std::pair<Parameters, std::string>> windows{
      {{{"RangeLimits_m", std::vector<float>{0.0f, 4.5f}}}, "RangeLimits_m"},
      {{{"RangeLimits_m", std::vector<float>{0.2f, 4.7f}}}, "RangeLimits_m"},
      {{{"FrontRowBackRowDelimitationRange_m", 0.4f}}, "FrontRowBackRowDelimitationRange_m"},
      {{{"FrontRowBackRowDelimitationRange_m", 4.4f}}, "FrontRowBackRowDelimitationRange_m"},
      {{{"FrequencyLimits_Hz", std::vector<float>{1.0f, 1.2f}}}, "FrequencyLimits_Hz"},
      {{{"FrequencyLimits_Hz", std::vector<float>{-60.0f, 2.0f}}}, "FrequencyLimits_Hz"},
  };
  for (const auto& [change, key] : windows) {
    auto keys = DefaultKeys();
    // Each change is appended after the default keys, and the error comes from the run, not from
    // building the Rig. In the frequency cases, 1.0 .. 1.2 Hz gives (1 + 50) / 1.5625 = 32.64 up
    // to (1.2 + 50) / 1.5625 = 32.77, so no whole column falls in the band, and -60 Hz lies below
    // the axis start of -50 Hz.
    keys.insert(keys.end(), change.begin(), change.end());
    Rig rig(keys);
    const std::string text = Thrown<FlowConfigurationError>([&] { rig.Run(); });
    EXPECT_NE(text.find(key), std::string::npos) << text;
  }
  {
    Rig rig;
    const Bytes info = RangeInfoSet(kRows, 0.0f, 0.0f);  // BinLength 0
    const std::string text = Thrown<FlowConfigurationError>([&] { rig.Run(1, info); });
    EXPECT_NE(text.find("BinLength"), std::string::npos) << text;
  }
}
