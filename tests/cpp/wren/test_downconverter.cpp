// "IF_DownConv_Node_ulpp" and its low-pass FIR: mixing, filtering and calibration, the choice and
// re-initialisation of TxRx sets, and the refusals of what the stores cannot hold; the front end's
// type names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/NodeRegistry.hpp"
#include "Nodes/Wren/DigitalBeamFormer/CombineBeamsIntoMultiple.hpp"
#include "Nodes/Wren/DigitalBeamFormer/DigitalBeamformer.hpp"
#include "Nodes/Wren/Downconverter/Downconverter.hpp"
#include "Nodes/Wren/Downconverter/DownconverterSingleTxRx.hpp"
#include "Nodes/Wren/Downconverter/Downconverter_deprecated.hpp"
#include "Nodes/Wren/Downconverter/FirFilter.hpp"
#include "Nodes/Wren/FrameMuConverter/FrameMuConverter.hpp"
#include "Nodes/Wren/FrameMuConverter/OldFormatConverter.hpp"
#include "Nodes/Wren/MFrameRemovalNode/MFrameRemovalNode.hpp"
#include "WrenNodeTesting.hpp"
#include "kit/AllocationCounter.hpp"
#include "kit/ErrorText.hpp"
#include "kit/LogCapture.hpp"

using namespace Quillon::Corvane;
using namespace Quillon::Corvane::TestKit::wren;
using Quillon::Corvane::TestKit::ErrorText;
using Quillon::Corvane::TestKit::radar::BitDigest;
using Quillon::Corvane::TestKit::radar::kBbiq;
using Quillon::Corvane::TestKit::radar::kWren;
using Quillon::Corvane::TestKit::radar::ModeSchedule;
using Quillon::Corvane::TestKit::radar::ReadArray;

namespace {

// A sine sampled every 0.37 rad, scaled and shifted; the offset shifts both the value and the
// phase. It gives deterministic, non-trivial input for the filters.
std::vector<float> Ramp(size_t n, float scale = 1.0f, float offset = 0.0f) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = offset + scale * std::sin(0.37f * static_cast<float>(i) + offset);
  return x;
}

// Matches a fragment, so refusal texts can be checked without their full prefix.
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// I row and Q row of channel c in a [K, 2, N] output.
std::vector<float> Row(const std::vector<float>& bbiq, size_t n, size_t c, size_t iq) {
  return {bbiq.begin() + static_cast<long>((2 * c + iq) * n), bbiq.begin() + static_cast<long>((2 * c + iq + 1) * n)};
}

}  // namespace

// Lengths 1 to 200 fall below, at and just above 64, and past 128. The filter must give the plain
// convolution no matter how a row is split inside it.
TEST(FirFilter, FiltersEachRowFromSilenceAcrossBlockBoundaries) {
  const std::vector<float> taps{0.5f, -0.25f, 0.125f, 1.0f, 0.3f, -0.7f, 0.05f};
  for (size_t n : {1u, 5u, 64u, 65u, 130u, 200u}) {
    FirFilter filter;
    filter.initialise(taps);
    const std::vector<float> x = Ramp(n, 2.0f, 0.3f);
    // The same input on a second call must give the same output, so no history may leak from one
    // row into the next.
    for (int pass = 0; pass < 2; ++pass) {  // the second row starts from zero state again
      std::vector<float> y = x;
      filter.filter(y);
      for (size_t i = 0; i < n; ++i) {
        double want = 0.0;
        // Reference causal convolution y[i] = sum of taps[k] * x[i - k]. Samples before index 0
        // count as zero, hence k <= i.
        for (size_t k = 0; k < taps.size() && k <= i; ++k) want += double{taps[k]} * x[i - k];
        ASSERT_NEAR(y[i], want, 1e-5) << "n " << n << " i " << i;
      }
    }
  }
}

// Ten taps fit the store and eleven are refused. With a second argument of 65, even ten taps are
// refused.
TEST(FirFilter, RefusesMoreTapsThanItsStore) {
  FirFilter filter;
  EXPECT_ANY_THROW(filter.initialise(std::vector<float>(11, 1.0f)));
  EXPECT_ANY_THROW(filter.initialise(std::vector<float>(10, 1.0f), 65));
  EXPECT_NO_THROW(filter.initialise(std::vector<float>(10, 1.0f)));
}

TEST(Downconverter, SingleTapMixesByJToTheNAndCalibrates) {
  struct Case {
    float re, im;
  };
  const std::vector<float> x{1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<float> i0{1, 0, -3, 0, 5, 0, -7, 0};
  const std::vector<float> q0{0, 2, 0, -4, 0, 6, 0, -8};
  for (const Case& k : {Case{1, 0}, Case{0, 1}, Case{0.5f, -2}}) {
    Downconverter node(7);
    Configure(node, {{"LP_filter", std::vector<float>{1.0f}}});
    // The calibration is handed over as a published parameter set before BuildUp.
    node.SetParameters(FlowContext{}, Calibration({k.re}, {k.im}), {});
    node.BuildUp();
    Slots s;
    WriteRfFrame(s.records[1], 4, 1, x, 1, 1);
    ASSERT_EQ(s.Run(node), ProcessResult::Continue);
    const auto out = ReadArray(s.Out(), kWren, kBbiq);
    ASSERT_EQ(out.shape, (std::vector<uint16_t>{1, 2, 8}));
    for (size_t n = 0; n < 8; ++n) {
      // (I + jQ)(re + j im): with factor j, (I, Q) becomes (-Q, I).
      EXPECT_FLOAT_EQ(out.floats[n], i0[n] * k.re - q0[n] * k.im) << n;
      EXPECT_FLOAT_EQ(out.floats[8 + n], i0[n] * k.im + q0[n] * k.re) << n;
    }
    // Sequence and timestamp pass through from the input frame.
    EXPECT_EQ(s.Out().GetSequenceNumber(), 4u);
    EXPECT_EQ(s.Out().GetTimestamp(), 1004u);
    EXPECT_EQ(ReadArray(s.Out(), kWren, Quillon::Corvane::TestKit::radar::kTxMask).uints, std::vector<uint32_t>{1});
  }
}

TEST(Downconverter, RowsOfChannelsNotRecordedAreZero) {
  Downconverter node(7);
  Configure(node, {{"LP_filter", std::vector<float>{0.5f, 0.5f}}});
  node.SetParameters(FlowContext{}, Calibration({1, 1, 1, 1}, {0, 0, 0, 0}), {});
  node.BuildUp();
  Slots s;
  // Sixteen samples over two channels give 8 per channel, hence the row length 8.
  WriteRfFrame(s.records[1], 0, 2, Ramp(16, 3.0f, 1.0f), 1, 2);
  ASSERT_EQ(s.Run(node), ProcessResult::Continue);
  const auto out = ReadArray(s.Out(), kWren, kBbiq).floats;
  EXPECT_EQ(Row(out, 8, 0, 0), std::vector<float>(8, 0.0f));
  EXPECT_EQ(Row(out, 8, 0, 1), std::vector<float>(8, 0.0f));
  EXPECT_NE(Row(out, 8, 1, 0), std::vector<float>(8, 0.0f));
}

// No calibration is ever given, so every calibrated value is zero: 1 channel x 2 x 8 zeros.
TEST(Downconverter, WithoutCalibrationTheOutputIsZero) {
  Downconverter node(7);
  Configure(node, {{"LP_filter", std::vector<float>{1.0f}}});
  node.BuildUp();
  Slots s;
  WriteRfFrame(s.records[1], 0, 1, Ramp(8, 1.0f, 2.0f), 1, 1);
  ASSERT_EQ(s.Run(node), ProcessResult::Continue);
  EXPECT_EQ(ReadArray(s.Out(), kWren, kBbiq).floats, std::vector<float>(16, 0.0f));
}

// Frames alternate between tx masks 1 and 2 with rx mask 3, matching set 0's two pairs.
TEST(Downconverter, InitialisesOncePerSetByDefault) {
  struct Case {
    int32_t initialising;
    uint32_t initialisations;
    size_t orderLength;
  };
  // Set 0 is (1,3),(2,3); with InitialisingTxRxSet 3 the selected set 0 never marks set 3, so every
  // frame initialises again, and set 0, already the whole expected order, is not appended again.
  for (const Case& k : {Case{0, 1, 2}, Case{3, 4, 2}}) {
    Downconverter node(7);
    Configure(node, {{"LP_filter", std::vector<float>{1.0f}}, {"InitialisingTxRxSet", k.initialising}});
    node.BuildUp();
    Slots s;
    for (uint32_t f = 0; f < 4; ++f) {
      WriteRfFrame(s.records[1], f, 2, Ramp(8), f % 2 ? 2 : 1, 3);
      ASSERT_EQ(s.Run(node), ProcessResult::Continue) << f;
    }
    // With the initialising set selected the filter starts once; otherwise it restarts on each of
    // the 4 frames.
    EXPECT_EQ(node.InitialisationCount(), k.initialisations);
    EXPECT_EQ(node.Helper().Sequence().ExpectedTxMasks().size(), k.orderLength);
    EXPECT_TRUE(node.Helper().InSync());
    EXPECT_EQ(node.CurrentTxRxSet(), 0);
  }
}

// With an initialising set that no supported set can select, the filter restarts on every frame.
// The warning appears once, at BuildUp, and the expected order does not grow.
TEST(Downconverter, AnInitialisingSetNoSupportedSetSelectsWarnsOnceAndKeepsTheOrderBounded) {
  Quillon::Corvane::TestKit::LogCapture log;
  // Only Warning and above are captured, so the per-frame debug line does not reach the log.
  Quillon::Corvane::TestKit::LevelGuard warnings(Quillon::LogLevel::Warning);  // not the per-frame Debug2 line
  Downconverter node(7);
  Configure(node, {{"LP_filter", std::vector<float>{0.5f, 0.5f}}, {"InitialisingTxRxSet", int32_t{3}}});
  node.SetParameters(FlowContext{}, Calibration({1, 1, 1, 1}, {0, 0, 0, 0}), {});
  node.BuildUp();
  const std::string warning =
      "IF_DownConv_Node_ulpp node 7: InitialisingTxRxSet 3 is none of SupportedTxRxSets [0], so the filter "
      "restarts on every frame\n";
  EXPECT_TRUE(log.Contains(warning)) << log.Text();

  // Every frame initialises again; the order stays set 0's two pairs and, after the first frame,
  // every frame costs the same allocations.
  Slots s;
  // One allocation count per frame over 10000 frames. The first lambda writes frame f and the
  // second runs it.
  const auto perFrame = Quillon::Corvane::TestKit::AllocationsPerCall(
      10000, [&](uint32_t f) { WriteRfFrame(s.records[1], f, 2, Ramp(8), f % 2 ? 2 : 1, 3); },
      [&](uint32_t f) { EXPECT_EQ(s.Run(node), ProcessResult::Continue) << f; });
  // Leaving out the first entry, all counts are equal: restarting on each frame allocates the same
  // amount every time.
  EXPECT_EQ(*std::min_element(perFrame.begin() + 1, perFrame.end()),
            *std::max_element(perFrame.begin() + 1, perFrame.end()));
  EXPECT_EQ(node.InitialisationCount(), 10000u);
  EXPECT_EQ(node.Helper().Sequence().ExpectedTxMasks().size(), 2u);
  EXPECT_TRUE(node.Helper().InSync());
  // The log holds exactly the one warning from BuildUp, even after 10000 frames.
  EXPECT_EQ(log.Text(), warning);  // once, and nothing else at Warning
}

// Golden digests pin the output of configurations whose initialising set is selected. The extra
// behaviour for unselected sets must not change them.
TEST(Downconverter, ConfigurationsThatSelectTheirSetAreUnchanged) {
  struct Case {
    const char* name;
    Parameters parameters;
    std::vector<std::pair<uint32_t, int32_t>> modeChanges;  // (frame, ModePresetIndex)
    size_t orderLength;  // expected pairs at the end: a different set is still appended
    uint64_t digest;     // BitDigest of every output, taken before the change that bounds the order
  };
  const std::vector<float> lp{0.25f, -0.5f, 1.0f, 0.125f};
  // In "mode changes", index 1 picks SupportedTxRxSets[1] = 4 at frame 20, and index 0 picks set 0
  // back at frame 40. Each switch to a different set appends its pairs, giving 6.
  const std::vector<Case> cases{
      {"defaults", {{"LP_filter", lp}}, {}, 2, 11698616818481433748u},
      {"mode changes",
       {{"LP_filter", lp}, {"InitialiseOnTxRxChange", true}, {"SupportedTxRxSets", std::vector<int32_t>{0, 4}}},
       {{0, 0}, {20, 1}, {40, 0}},
       6,
       5428372079590223815u},
  };
  for (const Case& c : cases) {
    Quillon::Corvane::TestKit::LogCapture log;
    Downconverter node(7);
    Configure(node, c.parameters);
    // Four complex calibration values cover 2 transmitters x 2 channels.
    node.SetParameters(FlowContext{}, Calibration({1, 0.5f, -0.25f, 2}, {0, 1, 0.75f, -1}), {});
    node.BuildUp();
    Slots s;
    std::vector<float> outputs;
    ModeSchedule schedule(c.modeChanges);
    for (uint32_t f = 0; f < 64; ++f) {
      const ModeSchedule::Frame frame = schedule.Next(f);
      WriteRfFrame(s.records[1], f, 2, Ramp(16, 1.5f, 0.1f * static_cast<float>(f)), frame.txMask, frame.rxMask,
                   frame.stateChanges);
      ASSERT_EQ(s.Run(node), ProcessResult::Continue) << c.name << " " << f;
      const auto y = ReadArray(s.Out(), kWren, kBbiq).floats;
      outputs.insert(outputs.end(), y.begin(), y.end());
    }
    EXPECT_EQ(BitDigest(outputs), c.digest) << c.name;
    EXPECT_EQ(node.Helper().Sequence().ExpectedTxMasks().size(), c.orderLength) << c.name;
    // These configurations select their initialising set, so the warning about it never appears.
    EXPECT_FALSE(log.Contains("InitialisingTxRxSet")) << log.Text();
  }
}

// With InitialiseOnTxRxChange a ModeChange picks the set by index into SupportedTxRxSets. Index 1
// gives set 4, and each change restarts the filter.
TEST(Downconverter, ModeChangeSwitchesTheSetWhenInitialisingOnChange) {
  Downconverter node(7);
  Configure(node, {{"LP_filter", std::vector<float>{1.0f}},
                   {"InitialiseOnTxRxChange", true},
                   {"SupportedTxRxSets", std::vector<int32_t>{0, 4}}});
  node.BuildUp();
  Slots s;
  WriteRfFrame(s.records[1], 0, 2, Ramp(8), 1, 3);
  // Before any ModeChange no set is chosen, so the frame yields Break.
  EXPECT_EQ(s.Run(node), ProcessResult::Break);  // nothing to filter with yet
  WriteRfFrame(s.records[1], 1, 2, Ramp(8), 1, 3, ModeChange(0));
  ASSERT_EQ(s.Run(node), ProcessResult::Continue);
  EXPECT_EQ(node.CurrentTxRxSet(), 0);
  WriteRfFrame(s.records[1], 2, 2, Ramp(8), 1, 2, ModeChange(1));
  ASSERT_EQ(s.Run(node), ProcessResult::Continue);
  EXPECT_EQ(node.CurrentTxRxSet(), 4);
  EXPECT_EQ(node.InitialisationCount(), 2u);
  // Set 4's pairs are appended after set 0's, so the order grows from two masks to four.
  EXPECT_EQ(node.Helper().Sequence().ExpectedTxMasks(), (std::vector<uint32_t>{1, 2, 1, 2}));
}

// With custom calibration, neither the ModeChange nor the calibration arriving in the frame has
// any effect. Set 0 and the calibration 2 given before BuildUp stay in use.
TEST(Downconverter, CustomCalibrationIgnoresStateChanges) {
  Downconverter node(7);
  Configure(node, {{"LP_filter", std::vector<float>{1.0f}},
                   {"UseCustomCalibrationParameters", true},
                   {"SupportedTxRxSets", std::vector<int32_t>{0, 4}}});
  node.SetParameters(FlowContext{}, Calibration({2}, {0}), {});
  node.BuildUp();
  Slots s;
  const Bytes changes = MakeSet({{"ModeChange", {{"ModePresetIndex", int32_t{1}}}},
                                 {"#1DA26946", {{"AmpPhase_Calib_Re", std::vector<float>{5}}}}});
  WriteRfFrame(s.records[1], 0, 1, {1, 2, 3, 4}, 1, 1, changes);
  ASSERT_EQ(s.Run(node), ProcessResult::Continue);
  EXPECT_EQ(node.CurrentTxRxSet(), 0);
  // Input 1, 2, 3, 4 mixed by j^n gives I 1, 0, -3, 0 and Q 0, 2, 0, -4. Times 2 this becomes the
  // expected values.
  EXPECT_EQ(ReadArray(s.Out(), kWren, kBbiq).floats, (std::vector<float>{2, 0, -6, 0, 0, 4, 0, -8}));
}

// The missing calibration is detected at BuildUp, not on the first frame.
TEST(Downconverter, CustomCalibrationWithoutValuesFailsAtBuildUp) {
  Downconverter node(7);
  Configure(node, {{"UseCustomCalibrationParameters", true}});
  EXPECT_EQ(ErrorText([&] { node.BuildUp(); }),
            "UseCustomCalibrationParameters is true but one or more of AmpPhase_Calib_Re or AmpPhase_Calib_Im are not "
            "set");
}

// Each case passes BuildUp and is refused while a frame runs. The message starts with the node's
// type name and id 7.
TEST(Downconverter, RefusesWhatItCannotHold) {
  struct Case {
    const char* name;
    Parameters parameters;
    Bytes calibration;
    uint16_t channels;
    size_t samples;
    uint32_t tx;
    Bytes changes;
    const char* text;
  };
  const std::vector<float> lp{1.0f};
  // The "no taps" case shows that an empty LP_filter passes BuildUp and is only refused on a
  // frame. In the "calibration" case, tx mask 2 on 2 channels gives index 1 * 2 + 0 = 2, past a
  // 2-entry table.
  const std::vector<Case> cases{
      {"samples",
       {{"LP_filter", lp}},
       Calibration({1}, {0}),
       1,
       510,
       1,
       {},
       "510 samples refused, numSamples must be divisble by 4"},
      {"no taps", {}, Calibration({1}, {0}), 1, 8, 1, {}, "LP_filter is empty"},
      {"mode",
       {{"LP_filter", lp}},
       Calibration({1}, {0}),
       1,
       8,
       1,
       ModeChange(1),
       "ModePresetIndex 1 refused, SupportedTxRxSets holds 1 sets"},
      {"calibration",
       {{"LP_filter", lp}},
       Calibration({1, 1}, {0, 0}),
       2,
       8,
       2,
       {},
       "calibration index 2 (Tx 1, channel 0) refused, AmpPhase_Calib_Re holds 2"},
  };
  for (const Case& k : cases) {
    Downconverter node(7);
    Configure(node, k.parameters);
    node.SetParameters(FlowContext{}, k.calibration, {});
    node.BuildUp();
    Slots s;
    // Every channel gets k.samples samples; rx mask 3 records both channels.
    WriteRfFrame(s.records[1], 0, k.channels, std::vector<float>(k.channels * k.samples, 1.0f), k.tx, 3, k.changes);
    const std::string text = ErrorText([&] { s.Run(node); });
    EXPECT_TRUE(Contains(text, "IF_DownConv_Node_ulpp node 7: ")) << k.name << ": " << text;
    EXPECT_TRUE(Contains(text, k.text)) << k.name << ": " << text;
  }
}

// An over-long array is refused with FlowConfigurationError. The settings from before stay as they
// were: input 1, 0, 0, 0 still comes out as 3 times sample 0.
TEST(Downconverter, RefusesArraysLongerThanTheirStoresAndKeepsItsSettings) {
  struct Case {
    Sections sections;
    const char* text;
  };
  // The stores hold at most 10 taps, 2 supported sets and 4 calibration values.
  const std::vector<Case> cases{
      {{{"node", {{"LP_filter", std::vector<float>(11, 1.0f)}}}},
       "LP_filter of 11 values refused, expected at most 10"},
      {{{"node", {{"SupportedTxRxSets", std::vector<int32_t>{0, 1, 4}}}}},
       "SupportedTxRxSets of 3 values refused, expected at most 2"},
      {{{"#1DA26946", {{"AmpPhase_Calib_Re", std::vector<float>(5, 1.0f)}}}},
       "AmpPhase_Calib_Re of 5 values refused, expected at most 4"},
  };
  for (const Case& k : cases) {
    Downconverter node(7);
    Configure(node, {{"LP_filter", std::vector<float>{1.0f}}});
    node.SetParameters(FlowContext{}, Calibration({3}, {0}), {});
    // Passed as node parameters, so the refusal throws rather than only logging.
    const std::string text = ErrorText([&] { node.SetParameters(FlowContext{}, MakeSet(k.sections), kNodeSection); });
    EXPECT_TRUE(Contains(text, k.text)) << text;
    EXPECT_THROW(node.SetParameters(FlowContext{}, MakeSet(k.sections), kNodeSection), FlowConfigurationError);
    node.BuildUp();
    Slots s;
    WriteRfFrame(s.records[1], 0, 1, {1, 0, 0, 0}, 1, 1);
    ASSERT_EQ(s.Run(node), ProcessResult::Continue);
    EXPECT_EQ(ReadArray(s.Out(), kWren, kBbiq).floats, (std::vector<float>{3, 0, 0, 0, 0, 0, 0, 0}));
  }
}

// The same over-long calibration is handled in two ways. As a published set, it is logged and
// ignored. As state changes inside a frame, it throws and ends that frame. In both cases the
// earlier calibration 2 stays.
TEST(Downconverter, ARefusedPublishedSetIsLoggedButRefusedStateChangesEndTheFrame) {
  Quillon::Corvane::TestKit::LogCapture log;
  Downconverter node(7);
  Configure(node, {{"LP_filter", std::vector<float>{1.0f}}});
  node.SetParameters(FlowContext{}, Calibration({2}, {0}), {});
  EXPECT_NO_THROW(node.SetParameters(FlowContext{}, Calibration(std::vector<float>(5, 1.0f), {0}), {}));
  EXPECT_TRUE(log.Contains("AmpPhase_Calib_Re of 5 values refused, expected at most 4 (published set ignored)"))
      << log.Text();
  node.BuildUp();
  Slots s;
  WriteRfFrame(s.records[1], 0, 1, {1, 0, 0, 0}, 1, 1, Calibration(std::vector<float>(5, 1.0f), {0}));
  EXPECT_THROW(s.Run(node), FlowConfigurationError);
  WriteRfFrame(s.records[1], 1, 1, {1, 0, 0, 0}, 1, 1);
  ASSERT_EQ(s.Run(node), ProcessResult::Continue);
  // The frame after the refused one runs with calibration 2, so sample 1 becomes 2.
  EXPECT_EQ(ReadArray(s.Out(), kWren, kBbiq).floats, (std::vector<float>{2, 0, 0, 0, 0, 0, 0, 0}));
}

// Each type name is hashed with FNV-1a 32 and looked up in the registry; the factory builds the
// node with id 31. The cast checks the class created. The lambda returns null when the name is not
// found, so the cast check also fails.
TEST(WrenFrontEnd, TypeNamesCreateTheirClasses) {
  auto make = [](const char* name) {
    auto factory = NodeRegistry::Instance().Find(Quillon::Serialization::Fnv1a32(name));
    EXPECT_TRUE(factory) << name;
    return factory ? factory(31) : nullptr;
  };
  EXPECT_NE(dynamic_cast<Downconverter*>(make("IF_DownConv_Node_ulpp").get()), nullptr);
  EXPECT_NE(dynamic_cast<DownconverterSingleTxRx*>(make("IF_DownConverter_SingleTxRx").get()), nullptr);
  EXPECT_NE(dynamic_cast<DownconverterDeprecated*>(make("IF_DownConv_Node").get()), nullptr);
  EXPECT_NE(dynamic_cast<DigitalBeamformer*>(make("DigitalBeamformer").get()), nullptr);
  EXPECT_NE(dynamic_cast<CombineBeamsIntoMultiple*>(make("CombineBeamsIntoMultiple").get()), nullptr);
  EXPECT_NE(dynamic_cast<FrameMuConverter*>(make("frameMuConverter").get()), nullptr);
  EXPECT_NE(dynamic_cast<OldFormatConverter*>(make("OldFormatConverter").get()), nullptr);
  EXPECT_NE(dynamic_cast<MFrameRemoval*>(make("MframeMemoryRemovalNode").get()), nullptr);
}
