// "Detector2DDiffPhase": the averages, the angle and its clamp, the Doppler from the Tx lag product,
// the second-peak merge, the output on the last Tx channel, the output frame, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistry.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Nodes/Detector1D/Detector2DDiffPhase.hpp"
#include "kit/ErrorText.hpp"
#include "kit/RadarFrames.hpp"

using namespace Quillon::Corvane;
using Quillon::Corvane::TestKit::ErrorText;
namespace radar = Quillon::Corvane::TestKit::radar;

namespace {

using C = std::complex<double>;
using Channels = std::vector<std::vector<C>>;

constexpr uint32_t kCluster = TestKit::radar::kCluster;
// The array semantic of the 6-column detection rows.
constexpr uint32_t kDetection2D = TestKit::radar::kDetection2D;
constexpr uint32_t kProfile = TestKit::radar::kProfile;
constexpr uint32_t kPowerPerBin = TestKit::radar::kPowerPerBin;
// 2 pi d f_c / c of the default element spacing: the receive phase of a wave from sin(angle) = -1.
const double kPhasePerSine = 2.0 * M_PI * 0.0205 * 7.875e9 / 3e8;

const std::vector<SectionRef> kSections{{0, Quillon::Serialization::Fnv1a32("det")}};

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A flat 0 dB SNR threshold over a 0 dB noise floor (power 1) and the given keys.
radar::Parameters Flat(const radar::Parameters& more = {}) {
  radar::Parameters p{{"ThrRangeVec", std::vector<float>{0.0f, 10.0f}}, {"ThrSNR_dB", std::vector<float>{0.0f, 0.0f}}};
  p.insert(p.end(), more.begin(), more.end());
  return p;
}

// `bins` zeros with the given bins set.
std::vector<C> Bins(size_t bins, const std::vector<std::pair<size_t, C>>& set) {
  std::vector<C> x(bins, C{});
  for (const auto& [at, value] : set) x[at] = value;
  return x;
}

struct Rig {
  // Node 23, with its parameters set under "det". `buildUp` false lets a test catch refusals
  // raised while setting parameters or at BuildUp.
  explicit Rig(const radar::Parameters& parameters, bool buildUp = true) {
    auto factory = NodeRegistry::Instance().Find(Quillon::Serialization::Fnv1a32("Detector2DDiffPhase"));
    EXPECT_TRUE(factory);
    base = factory(23);
    Configure(parameters);
    if (buildUp) base->BuildUp();
  }
  void Configure(const radar::Parameters& parameters) {
    base->SetParameters(FlowContext{}, radar::MakeSet({{"det", parameters}}), kSections);
  }
  ProcessResult Feed(const Channels& channels, uint32_t txMask, const radar::Bytes& changes = {}) {
    // Per channel, all real parts first, then all imaginary parts; the channel count and txMask go
    // into the Wren frame.
    std::vector<float> bbiq;
    for (const auto& channel : channels) {
      for (const C& c : channel) bbiq.push_back(static_cast<float>(c.real()));
      for (const C& c : channel) bbiq.push_back(static_cast<float>(c.imag()));
    }
    radar::WriteWrenFrame(records[1], ++sequence, static_cast<uint16_t>(channels.size()), bbiq, txMask, 3, changes);
    return base->Process(records, parent, 2);
  }
  radar::ArrayView Array(uint32_t semantic) { return radar::ReadArray(records[2], kCluster, semantic); }
  // Columns: [0] range, [1] Doppler, [2] angle, [3] power, [4] 1, [5] phase.
  std::vector<std::vector<float>> Detections() {
    const radar::ArrayView view = Array(kDetection2D);
    EXPECT_EQ(view.shape.size(), 2u);
    EXPECT_EQ(view.shape.at(1), 6u);
    std::vector<std::vector<float>> rows;
    for (size_t r = 0; r < view.shape.at(0); ++r)
      rows.emplace_back(view.floats.begin() + static_cast<ptrdiff_t>(6 * r),
                        view.floats.begin() + static_cast<ptrdiff_t>(6 * r + 6));
    return rows;
  }

  std::shared_ptr<FlowNode> base;
  std::vector<FrameRecord> records = std::vector<FrameRecord>(3);
  std::vector<uint32_t> parent{1};
  uint32_t sequence = 0;
};

}  // namespace

TEST(Detector2DDiffPhase, AngleOfAPlaneWaveFromTheReceivePhase) {
  for (double angle : {-1.0, -0.5, 0.0, 0.3, 0.9}) {
    Rig rig(Flat({{"MaxNumInternalDetections", int32_t{10}}, {"RangeOffset", 0.5f}, {"BinLength", 0.25f}}));
    // One channel gives a phase of -sin(angle) x kPhasePerSine at bin 3. The amplitude of 2 gives
    // power 4.
    const double phi = -std::sin(angle) * kPhasePerSine;
    ASSERT_EQ(rig.Feed({Bins(8, {{3, std::polar(2.0, phi)}})}, 1), ProcessResult::Continue);
    const auto rows = rig.Detections();
    ASSERT_EQ(rows.size(), 1u) << angle;
    EXPECT_FLOAT_EQ(rows[0][0], 1.25f);  // 0.5 m + 3 x 0.25 m
    EXPECT_FLOAT_EQ(rows[0][1], 0.0f);   // no Doppler average
    EXPECT_NEAR(rows[0][2], angle, 1e-3) << angle;
    EXPECT_NEAR(rows[0][3], 4.0, 1e-5);
    EXPECT_FLOAT_EQ(rows[0][4], 1.0f);
    // Column 5 carries the phase itself, phi.
    EXPECT_NEAR(rows[0][5], phi, 1e-5);
  }
}

TEST(Detector2DDiffPhase, APhaseBeyondTheSpacingClampsTheAngle) {
  // With 1 cm spacing c / (d 2 pi f_c) is 0.606: a phase of 2.5 rad asks for asin(1.5).
  for (double phi : {2.5, -2.5}) {
    Rig rig(Flat({{"MaxNumInternalDetections", int32_t{1}}, {"ElementDistance", 0.01f}}));
    rig.Feed({Bins(5, {{2, std::polar(1.5, phi)}})}, 1);
    const auto rows = rig.Detections();
    ASSERT_EQ(rows.size(), 1u);
    // A positive phase clamps to -pi/2 and a negative one to +pi/2, mirroring the minus sign in
    // the phase-to-angle relation.
    EXPECT_FLOAT_EQ(rows[0][2], phi > 0 ? -static_cast<float>(M_PI_2) : static_cast<float>(M_PI_2));
  }
}

TEST(Detector2DDiffPhase, MainAverageIsWeightedAcrossFrames) {
  // The weight belongs to the old average: new = 0.75 x + 0.25 x old. The first frame starts from
  // 0, so 1+2i gives 0.75+1.5i and a power of 2.8125.
  Rig rig(Flat({{"WeightDiffPhaseAccumulator", 0.25f}}));
  const std::vector<C> values{{1, 2}, {-3, 0.5}, {4, -1}};
  C average{};
  for (const C& x : values) {
    rig.Feed({Bins(3, {{1, x}})}, 1);
    average = 0.75 * x + 0.25 * average;
    const auto power = rig.Array(kPowerPerBin);
    EXPECT_EQ(power.shape, (std::vector<uint16_t>{1, 3}));
    EXPECT_NEAR(power.floats[1], std::norm(average), 1e-5);
    // Bin 0 stays at zero power, because only bin 1 is ever fed.
    EXPECT_FLOAT_EQ(power.floats[0], 0.0f);
  }
}

TEST(Detector2DDiffPhase, DopplerFromTheTxLagProduct) {
  Rig rig(Flat({{"MaxNumInternalDetections", int32_t{1}},
                {"EnableDiffDoppler", true},
                {"TxFrameDiff_s", 0.002f},
                {"WeightDopplerDiffPhaseAccumulator", 0.5f}}));
  const C a = std::polar(3.0, 0.4);
  // Tx1 frame: no Doppler average yet, so the Doppler and its phase are 0.
  rig.Feed({Bins(5, {{2, a}}), Bins(5, {{2, std::polar(2.0, 1.1)}})}, 1);
  auto rows = rig.Detections();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1], 0.0f);
  EXPECT_EQ(rows[0][5], 0.0f);
  EXPECT_EQ(rig.Array(kPowerPerBin).shape, (std::vector<uint16_t>{2, 5}));

  // Tx2 frame: channel 1 carries the lag product; its average is half of it.
  const C lag = std::polar(2.0, 1.1);
  rig.Feed({Bins(5, {{2, a}}), Bins(5, {{2, lag}})}, 2);
  // The Doppler weight of 0.5 over a zero start gives half the product lag x conj(a). Its phase is
  // 1.1 - 0.4 = 0.7 rad and its power is (0.5 x 2 x 3)^2 = 9. The Doppler is then -0.7 / (2 pi x
  // 0.002), about -55.7.
  const C p = 0.5 * lag * std::conj(a);
  rows = rig.Detections();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NEAR(rows[0][5], std::arg(p), 1e-5);
  EXPECT_NEAR(rows[0][1], -std::arg(p) / (0.002 * 2.0 * M_PI), 1e-2);
  const auto power = rig.Array(kPowerPerBin);
  EXPECT_NEAR(power.floats[5 + 2], std::norm(p), 1e-4);
  // Row 0 holds the main average power, which here equals |a|^2 = 9.
  EXPECT_NEAR(power.floats[2], std::norm(a), 1e-4);
}

TEST(Detector2DDiffPhase, SecondPeakFinderMergesPeaksCloseInRange) {
  struct Case {
    bool merge;
    int32_t maxDetections;
    float powerDiffDb;
    std::vector<float> ranges;
    std::vector<float> powers;
  };
  const std::vector<Case> cases{
      {false, 0, -6.0f, {1.0f, 1.2f, 3.0f}, {10, 5, 8}},
      {true, 3, -6.0f, {1.2f, 3.0f}, {5, 8}},  // 1.2 m joins the 1.0 m group and is its strongest member
      {true, 1, -6.0f, {1.2f}, {5}},
      {true, 0, -6.0f, {1.2f, 3.0f}, {5, 8}},            // the cap is tested after an append: 0 caps nothing
      {true, 3, -2.0f, {1.0f, 1.2f, 3.0f}, {10, 5, 8}},  // 5 / 10 is below -2 dB: no group
  };
  for (size_t n = 0; n < cases.size(); ++n) {
    const Case& k = cases[n];
    Rig rig(Flat({{"MaxNumInternalDetections", int32_t{10}},
                  {"MaxNumDetections", k.maxDetections},
                  {"SecondPeakFinder", k.merge},
                  {"RangeInterval2ndPeak", 0.5f},
                  {"PwrDiff2ndPeak_dB", k.powerDiffDb},
                  {"BinLength", 0.1f}}));
    // Powers 10, 5 and 8 at bins 10, 12 and 30, which at 0.1 m per bin are 1.0 m, 1.2 m and 3.0 m.
    // 5 against 10 is -3 dB, within -6 dB, and 0.2 m apart, within 0.5 m.
    rig.Feed({Bins(40, {{10, std::sqrt(10.0)}, {12, std::sqrt(5.0)}, {30, std::sqrt(8.0)}})}, 1);
    const auto rows = rig.Detections();
    ASSERT_EQ(rows.size(), k.ranges.size()) << n;
    for (size_t r = 0; r < rows.size(); ++r) {
      EXPECT_NEAR(rows[r][0], k.ranges[r], 1e-5) << n << " " << r;
      EXPECT_NEAR(rows[r][3], k.powers[r], 1e-4) << n << " " << r;
    }
  }
}

TEST(Detector2DDiffPhase, PeakSearchKeepsTheCapAndTheInnerBins) {
  // Peaks at either end are never examined; both bins of a plateau are peaks; the cap stops the search.
  const std::vector<std::pair<int32_t, std::vector<float>>> cases{{10, {9, 9, 25}}, {2, {9, 9}}, {0, {}}};
  for (const auto& [cap, powers] : cases) {
    Rig rig(Flat({{"MaxNumInternalDetections", cap}}));
    rig.Feed({Bins(9, {{0, 9.0}, {2, 3.0}, {3, 3.0}, {6, 5.0}, {8, 9.0}})}, 1);
    const auto rows = rig.Detections();
    ASSERT_EQ(rows.size(), powers.size()) << cap;
    for (size_t r = 0; r < rows.size(); ++r) EXPECT_NEAR(rows[r][3], powers[r], 1e-5) << cap;
  }

  // Frames of one or two bins have no inner bin.
  for (size_t bins : {1u, 2u}) {
    Rig small(Flat({{"MaxNumInternalDetections", int32_t{10}}}));
    ASSERT_EQ(small.Feed({Bins(bins, {{0, 5.0}})}, 1), ProcessResult::Continue);
    EXPECT_TRUE(small.Detections().empty()) << bins;
    // The profile is still written, with 4 rows over the frame's bins.
    EXPECT_EQ(small.Array(kProfile).shape, (std::vector<uint16_t>{4, static_cast<uint16_t>(bins)}));
  }
}

TEST(Detector2DDiffPhase, OutputOnlyOnTheLastTxChannelWhileBothUpdateTheAverage) {
  Rig rig(Flat({{"OutputMessageOnLastTxChannel", true},
                {"WeightDiffPhaseAccumulator", 0.5f},
                {"MaxNumInternalDetections", int32_t{1}}}));
  // A Tx1 frame updates the average but writes no frame.
  EXPECT_EQ(rig.Feed({Bins(5, {{2, 2.0}})}, 1), ProcessResult::Break);
  EXPECT_EQ(rig.records[2].GetSignalFrame(), nullptr);
  EXPECT_EQ(rig.Feed({Bins(5, {{2, 4.0}})}, 2), ProcessResult::Continue);
  // 0.5 x 4 + 0.5 x (0.5 x 2)
  EXPECT_NEAR(rig.Array(kPowerPerBin).floats[2], 2.5 * 2.5, 1e-5);
  // The output takes the Tx2 frame's sequence. The next Tx1 frame returns Break and leaves record
  // 2 as it was.
  EXPECT_EQ(rig.records[2].GetSequenceNumber(), 2u);
  EXPECT_EQ(rig.Feed({Bins(5, {{2, 4.0}})}, 1), ProcessResult::Break);
  EXPECT_EQ(rig.records[2].GetSequenceNumber(), 2u);

  // One transmitter in the input set: every frame is the last Tx channel's.
  Rig single(Flat({{"OutputMessageOnLastTxChannel", true}, {"InputTxRxSet", int32_t{1}}}));
  // With InputTxRxSet 1, a Tx1 frame already counts as the last Tx channel's.
  EXPECT_EQ(single.Feed({Bins(5, {{2, 2.0}})}, 1), ProcessResult::Continue);
}

TEST(Detector2DDiffPhase, DefaultsGiveAnEmptyDetectionArrayBesideTheProfiles) {
  Rig rig(Flat());
  const radar::Bytes info = radar::RangeInfoSet(6);
  // Bins 2 and 4 have power 100, far above the threshold, yet the default settings give no rows.
  ASSERT_EQ(rig.Feed({Bins(6, {{2, 10.0}, {4, 10.0}})}, 1, info), ProcessResult::Continue);
  EXPECT_TRUE(rig.Detections().empty());
  EXPECT_EQ(radar::ArraySemantics(rig.records[2]), (std::vector<uint32_t>{kDetection2D, kProfile, kPowerPerBin}));
  const auto* frame = rig.records[2].GetSignalFrame();
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->tag(), 0u);
  EXPECT_EQ(frame->sequence_number(), 1u);
  EXPECT_EQ(frame->timestamp(), 1001u);
  ASSERT_NE(frame->state_changes(), nullptr);
  // The range information on the input frame is forwarded unchanged.
  EXPECT_EQ(radar::Bytes(frame->state_changes()->begin(), frame->state_changes()->end()), info);

  // Configure works after BuildUp for the tag, which takes effect on the next frame.
  rig.Configure({{"OutputTag", uint32_t{0x2A}}});
  rig.Feed({Bins(6, {})}, 2);
  EXPECT_EQ(rig.records[2].GetSignalFrame()->tag(), 0x2Au);
  // This input carries no state changes, and the output has none either.
  EXPECT_FALSE(radar::HasStateChanges(rig.records[2]));
  // "OutputTag = 43;" in a parameter file is an Int32: a non-negative integer of any width is the tag.
  rig.Configure({{"OutputTag", int32_t{43}}});
  rig.Feed({Bins(6, {})}, 3);
  EXPECT_EQ(rig.records[2].GetSignalFrame()->tag(), 43u);
}

TEST(Detector2DDiffPhase, ProfileHoldsRangesThresholdsAndTheNoiseFloor) {
  // The 3 dB adjustment is added to every threshold. Bin 3 (d = 1.5 m) is at 3 + 10 x 1.0 / 2 = 8
  // dB, about 6.31 linear. The 20 dB floor is power 100, which fills rows 2 and 3.
  Rig rig({{"ThrRangeVec", std::vector<float>{1.0f, 3.0f}},
           {"ThrSNR_dB", std::vector<float>{0.0f, 10.0f}},
           {"ThresholdLevelAdjustment_dB", 3.0f},
           {"RangeOffset", 0.5f},
           {"BinLength", 0.5f},
           {"MaxAbsNoiseFloorVal_dB", 20.0f}});
  rig.Feed({Bins(8, {})}, 1);
  const auto profile = rig.Array(kProfile);
  ASSERT_EQ(profile.shape, (std::vector<uint16_t>{4, 8}));
  for (size_t i = 0; i < 8; ++i) {
    const double d = 0.5 * static_cast<double>(i);
    // The table is shifted by the offset: 0 dB at 0.5 m, 10 dB at 2.5 m, extended linearly.
    const double db = 3.0 + 10.0 * (d - 0.5) / 2.0;
    EXPECT_NEAR(profile.floats[i], d + 0.5, 1e-6) << i;
    EXPECT_NEAR(profile.floats[8 + i], std::pow(10.0, db / 10.0), 1e-4 * std::pow(10.0, db / 10.0)) << i;
    EXPECT_NEAR(profile.floats[16 + i], 100.0, 1e-3) << i;
    EXPECT_NEAR(profile.floats[24 + i], 100.0, 1e-3) << i;
  }
}

TEST(Detector2DDiffPhase, RefusesSettingsThatCannotWork) {
  struct Case {
    radar::Parameters parameters;
    std::string text;
  };
  // Each of these is refused while parameters are set, and the message starts with the node
  // prefix.
  const std::vector<Case> atSet{
      {{{"MaxNumInternalDetections", int32_t{11}}}, "MaxNumInternalDetections = 11 refused, expected 0 to 10"},
      {{{"MaxNumDetections", int32_t{11}}}, "MaxNumDetections = 11 refused"},
      {{{"MaxNumDetections", int32_t{-1}}}, "MaxNumDetections = -1 refused"},
      {{{"ElementDistance", 0.0f}}, "ElementDistance = 0.000000 refused"},
  };
  for (const Case& k : atSet) {
    // The accepted set has a cap of 3 and a two-point table; the refused set must leave both
    // unchanged.
    Rig rig(Flat({{"MaxNumInternalDetections", int32_t{3}}}), false);
    const std::string text = ErrorText([&] { rig.Configure(k.parameters); });
    EXPECT_TRUE(Contains(text, "Detector2DDiffPhase node 23: " + k.text)) << text;
    const auto& settings = dynamic_cast<Detector2DDiffPhase&>(*rig.base).GetSettings();
    EXPECT_EQ(settings.MaxNumInternalDetections, 3);  // the refused set changed nothing
    EXPECT_EQ(settings.ThrRangeVec.size(), 2u);
  }
  // The Rig constructor sets the parameters itself, so the refusal escapes the constructor.
  EXPECT_THROW(Rig(Flat({{"MaxNumInternalDetections", int32_t{11}}}), false), FlowConfigurationError);

  // These pass while parameters are set and are refused only at BuildUp: bad threshold tables, and
  // Doppler without a frame lag.
  const std::vector<Case> atBuildUp{
      {{}, "threshold table of 0 ThrRangeVec and 0 ThrSNR_dB points refused"},
      {{{"ThrRangeVec", std::vector<float>{1.0f}}, {"ThrSNR_dB", std::vector<float>{1.0f}}}, "of 1 ThrRangeVec"},
      {{{"ThrRangeVec", std::vector<float>{1.0f, 2.0f, 3.0f}}, {"ThrSNR_dB", std::vector<float>{1.0f, 2.0f}}},
       "of 3 ThrRangeVec and 2 ThrSNR_dB points refused"},
      {Flat({{"EnableDiffDoppler", true}}), "EnableDiffDoppler with TxFrameDiff_s = 0.000000 refused"},
  };
  for (const Case& k : atBuildUp) {
    Rig rig(k.parameters, false);
    try {
      rig.base->BuildUp();
      ADD_FAILURE() << "no refusal: " << k.text;
    } catch (const FlowConfigurationError& e) {
      EXPECT_TRUE(Contains(e.what(), k.text)) << e.what();
    }
  }
}

TEST(Detector2DDiffPhase, RefusesFramesThatDoNotFit) {
  {
    Rig rig(Flat({{"EnableDiffDoppler", true}, {"TxFrameDiff_s", 0.001f}}));
    // The Doppler lag product needs a second channel, so a one-channel frame is refused.
    const std::string text = ErrorText([&] { rig.Feed({Bins(5, {})}, 1); });
    EXPECT_TRUE(Contains(text, "Detector2DDiffPhase node 23: EnableDiffDoppler refused on a frame of 1 channel"))
        << text;
  }
  {
    Rig rig(Flat({{"EnableDiffDoppler", true}, {"TxFrameDiff_s", 0.001f}}));
    rig.Feed({Bins(5, {}), Bins(5, {})}, 1);
    // A one-channel frame is still refused after a good two-channel frame.
    EXPECT_TRUE(Contains(ErrorText([&] { rig.Feed({Bins(5, {})}, 2); }), "frame of 1 channel(s) refused"));
  }
  {
    Rig rig(Flat());
    rig.Feed({Bins(5, {})}, 1);
    const std::string text = ErrorText([&] { rig.Feed({Bins(6, {})}, 2); });
    EXPECT_EQ(text, "Detector2DDiffPhase node 23: frame of 6 bins refused, the first frame had 5");
    // A refused frame leaves the first frame's 5 bins as the reference.
    EXPECT_EQ(rig.Feed({Bins(5, {})}, 1), ProcessResult::Continue);
  }
  {
    Rig rig(Flat());
    // The Tx and Rx masks are present but the BBIQ array is not.
    radar::WriteFrame(rig.records[1], 1, 1, radar::kWren, {}, {{radar::kTxMask, {1}}, {radar::kRxMask, {3}}});
    EXPECT_EQ(ErrorText([&] { rig.base->Process(rig.records, rig.parent, 2); }),
              "Expected signal SIGNAL_SEMANTIC_RADAR_WREN / ARRAY_SEMANTIC_BBIQ_FLOAT32 see Semantics");
  }
  {
    Rig rig(Flat());
    // A txMask of 0 names no transmitter, and the frame is refused.
    EXPECT_EQ(ErrorText([&] { rig.Feed({Bins(5, {})}, 0); }), "No active Tx channel in tx_mask node");
  }
}

TEST(Detector2DDiffPhase, KeepsTheFirstFramesChoiceOfDoppler) {
  Rig rig(Flat({{"MaxNumInternalDetections", int32_t{1}}}));
  const C a = std::polar(2.0, 0.3);
  // The first frame is built with Doppler off; the EnableDiffDoppler set afterwards does not reach
  // the built node.
  rig.Feed({Bins(4, {{1, a}}), Bins(4, {{1, 1.0}})}, 1);
  rig.Configure({{"EnableDiffDoppler", true}, {"TxFrameDiff_s", 0.001f}});
  ASSERT_EQ(rig.Feed({Bins(4, {{1, a}}), Bins(4, {{1, std::polar(1.0, 1.0)}})}, 2), ProcessResult::Continue);
  EXPECT_EQ(rig.Array(kPowerPerBin).shape, (std::vector<uint16_t>{1, 4}));
  const auto rows = rig.Detections();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1], 0.0f);
  // With no Doppler, column 5 holds the main average's phase, arg(a) = 0.3, and column 1 stays 0.
  EXPECT_NEAR(rows[0][5], 0.3, 1e-6);
}
