// The frame-rate decimators: windows, block sums, output numbering and range information, the
// per-transmitter blocks of the multi-channel node, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistry.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/FrameDecimator/FrameRateDecimator.hpp"
#include "Nodes/FrameDecimator/FrameRateDecimator_Wren.hpp"
#include "Nodes/FrameDecimator/FrameRateWindow.hpp"
#include "kit/ErrorText.hpp"
#include "kit/RadarFrames.hpp"

using namespace Quillon::Corvane;
using namespace Quillon::Corvane::TestKit::radar;
using Quillon::Corvane::TestKit::ErrorText;

namespace {

// One section reference whose hashed name matches the "fd" key used by both Configure helpers.
const std::vector<SectionRef> kSections{{0, Quillon::Serialization::Fnv1a32("fd")}};

// A block is factor frames long, and the first n frames of each block are averaged. Window 0 is
// rectangular, 2 is Hann-box and 3 is Gaussian; ownCounter numbers the outputs with the node's own
// counter.
Parameters Decim(int32_t factor, int32_t n, int32_t window = 0, bool ownCounter = false) {
  return {{"FPSDecimFactor", factor},
          {"NumFramesToDecimate", n},
          {"WindowType", window},
          {"UseFrameCtrAtOutputRate", ownCounter}};
}

void ConfigureTarn(FrameRateDecimator& node, Parameters parameters) {
  // Only the Tarn node gets this extra semantic parameter; the Wren node is configured without it.
  parameters.push_back({"__semantic_fpsdecim", uint32_t{0xE9F6F7E1}});
  node.SetParameters(FlowContext{}, MakeSet({{"fd", parameters}}), kSections);
}

void ConfigureWren(FrameRateDecimator_Wren& node, const Parameters& parameters) {
  node.SetParameters(FlowContext{}, MakeSet({{"fd", parameters}}), kSections);
}

using Slots = TestKit::radar::OneParentSlots;

// Every element gets a different value (value + 0.25 k), so a mix-up between elements or frames
// changes the expected mean. For example, Frame(2, 1) is 1, 1.25, 1.5, 1.75.
std::vector<float> Frame(uint32_t bins, float value) {
  std::vector<float> iq(2 * bins);
  for (uint32_t k = 0; k < 2 * bins; ++k) iq[k] = value + 0.25f * k;
  return iq;
}

// w[i-1] = (1 - cos(2 pi i / (L + 1))) / 2 in double: scipy's hann(L + 2)[1:-1].
std::vector<double> Hann(size_t length) {
  std::vector<double> w(length);
  for (size_t i = 1; i <= length; ++i) w[i - 1] = 0.5 * (1.0 - std::cos(2.0 * M_PI * i / (length + 1.0)));
  return w;
}

}  // namespace

TEST(FrameRateWindow, ShapesAreNormalisedToSumOne) {
  struct Case {
    const char* name;
    FrameRateWindowSettings settings;
    std::vector<double> raw;
  };
  const auto hann10 = Hann(10);
  std::vector<double> gauss(7);
  // Seven Gaussian points centred on index 3, with width 6 / (2 * 2.5) = 1.2.
  for (int i = 0; i < 7; ++i) gauss[i] = std::exp(-0.5 * std::pow((i - 3.0) / (6.0 / (2 * 2.5)), 2));
  std::vector<double> box(10, 1.0);
  // Hann-box N 10 at 40 %: h 5, c 2, d 3; a Hann taper of 6 split in halves, ones between.
  const auto taper = Hann(6);
  // Three rising taper values, four ones and three falling taper values make the ten weights.
  const std::vector<double> box40{taper[0], taper[1], taper[2], 1, 1, 1, 1, taper[3], taper[4], taper[5]};
  // The settings are the decimation factor, the number of frames, the window type, the Hann-box
  // percent and the Gaussian parameter.
  const std::vector<Case> cases{
      {"rectangular", {10, 4, 0, 0, 0}, {1, 1, 1, 1}},
      {"Hann-box 0 % is Hann", {10, 10, 2, 0.0f, 0}, hann10},
      {"Hann-box 100 % is flat", {10, 10, 2, 100.0f, 0}, box},
      {"Hann-box 40 %", {10, 10, 2, 40.0f, 0}, box40},
      {"Gaussian", {7, 7, 3, 0, 2.5f}, gauss},
      {"Gaussian of one frame", {3, 1, 3, 0, 2.5f}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto w = BuildFrameRateWindow(c.settings);
    ASSERT_EQ(w.size(), c.raw.size());
    const double sum = std::accumulate(c.raw.begin(), c.raw.end(), 0.0);
    // Each built weight must equal its raw value divided by the sum of the raw values, so all the
    // weights add up to one.
    for (size_t i = 0; i < w.size(); ++i) EXPECT_NEAR(w[i], c.raw[i] / sum, 1e-6) << i;
  }
}

TEST(FrameRateWindow, RefusesSettingsWithoutABlock) {
  struct Case {
    FrameRateWindowSettings settings;
    const char* text;
  };
  const std::vector<Case> cases{
      {{2, 3, 0, 0, 0}, "cant have numframestodecimate > fpsdecim in FrameRateDecimator"},
      {{4, 0, 0, 0, 0}, "FramesToDecimate == 0, makes no sense"},
      {{300, 266, 0, 0, 0}, "FramesToDecimate > MaxFrameRateWindowSize "},
      {{4, 2, 1, 0, 0}, "unknown windowtype for FrameRateDecimator"},
      {{4, 4, 2, 120.0f, 0}, "HannboxPercent = 120 refused, expected a flat share of 0 to 100 percent"},
      {{4, 4, 2, -1.0f, 0}, "HannboxPercent = -1 refused, expected a flat share of 0 to 100 percent"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorText([&] { BuildFrameRateWindow(c.settings); }), c.text);
  // 266 frames are refused but 265 are accepted, which places the size limit at 265.
  EXPECT_EQ(BuildFrameRateWindow({300, 265, 0, 0, 0}).size(), 265u);
}

// Factor 4 with n 2 gives one output per four frames, at q = 3, 7 and 11. Each output is the mean
// of the first two frames of its block.
TEST(FrameRateDecimator, MeanOfTheFirstTwoFramesOfEveryFour) {
  FrameRateDecimator node(6);
  ConfigureTarn(node, Decim(4, 2));
  Slots s;
  std::vector<ProcessResult> results;
  for (uint32_t q = 0; q < 12; ++q) {
    // Range information goes only on the first frame. Squared values make every frame's values
    // differ.
    WriteTarnFrame(s.records[1], 100 + q, Frame(3, static_cast<float>(q * q)), q == 0 ? RangeInfoSet(3) : Bytes{});
    results.push_back(s.Run(node));
    if (results.back() != ProcessResult::Continue) continue;
    // At q = 3 the block started at frame 0, so the output is the mean of frames 0 and 1.
    const uint32_t first = q - 3;
    const auto out = ReadArray(s.records[2], kTarn, kBbiq).floats;
    const auto a = Frame(3, static_cast<float>(first * first));
    const auto b = Frame(3, static_cast<float>((first + 1) * (first + 1)));
    for (size_t k = 0; k < out.size(); ++k) EXPECT_FLOAT_EQ(out[k], 0.5f * (a[k] + b[k])) << q << " " << k;
    EXPECT_EQ(s.records[2].GetSequenceNumber(), 100 + q);  // the completing frame's own number
    EXPECT_EQ(s.records[2].GetTimestamp(), 1100u + q);
    // State changes appear only on the first output.
    EXPECT_EQ(HasStateChanges(s.records[2]), q == 3);
  }
  const auto B = ProcessResult::Break;
  const auto C = ProcessResult::Continue;
  EXPECT_EQ(results, (std::vector<ProcessResult>{B, B, B, C, B, B, B, C, B, B, B, C}));
}

// The frame without range information is not counted. From frame 50 on, factor 2 outputs at 51, 53
// and 55, but these are numbered 51, 52 and 53 from the counter.
TEST(FrameRateDecimator, OwnCounterStartsOneAboveTheSetUpFrame) {
  FrameRateDecimator node(6);
  ConfigureTarn(node, Decim(2, 2, 0, true));
  Slots s;
  WriteTarnFrame(s.records[1], 40, Frame(2, 1));
  EXPECT_EQ(s.Run(node), ProcessResult::Break);  // no range information yet: nothing counted
  std::vector<uint32_t> numbers;
  for (uint32_t q = 50; q < 56; ++q) {
    WriteTarnFrame(s.records[1], q, Frame(2, 1), q == 50 ? RangeInfoSet(2) : Bytes{});
    if (s.Run(node) == ProcessResult::Continue) numbers.push_back(s.records[2].GetSequenceNumber());
  }
  EXPECT_EQ(numbers, (std::vector<uint32_t>{51, 52, 53}));
  // The last output carries no valid range information.
  const RangeInfo info = ReadRangeInfo(Quillon::Serialization::GetStateChanges(s.records[2]));
  EXPECT_FALSE(info.valid);  // only on the first output
}

TEST(FrameRateDecimator, RefusesMissingArraysAndRowsOfAnotherLength) {
  FrameRateDecimator node(6);
  ConfigureTarn(node, Decim(2, 1));
  Slots s;
  WriteFrame(s.records[1], 0, 0, kTarn, {{0x1234, {2, 2}, {1, 2, 3, 4}}});
  EXPECT_EQ(
      ErrorText([&] { s.Run(node); }),
      "FrameRateDecimator expected signal SIGNAL_SEMANTIC_RADAR_FRAME / ARRAY_SEMANTIC_BBIQ_FLOAT32 see Semantics.h");
  // The range information says 4 bins but the rows hold 3, so the frame is refused. Running the
  // same frame again throws FlowProcessError again.
  WriteTarnFrame(s.records[1], 0, Frame(3, 0), RangeInfoSet(4));
  const std::string text = ErrorText([&] { s.Run(node); });
  EXPECT_NE(text.find("FrameRateDecimator node 6: ARRAY_SEMANTIC_BBIQ_FLOAT32 [2, 3]"), std::string::npos) << text;
  EXPECT_THROW(s.Run(node), FlowProcessError);
  std::vector<FrameRecord> none(2);
  EXPECT_EQ(node.Process(none, {}, 1), ProcessResult::Break);
}

// BuildUp follows the settings for the Wren node. Transmitters alternate 1, 2, 1, 2, and each
// transmitter completes its own two-frame block on its second frame: q = 2, 3, 6 and 7.
TEST(FrameRateDecimatorWren, AlternatingTransmittersGetTheirOwnMeans) {
  FrameRateDecimator_Wren node(8);
  ConfigureWren(node, Decim(2, 2, 0, true));
  node.BuildUp();
  Slots s;
  std::vector<uint32_t> txOut;
  std::vector<uint32_t> numbers;
  for (uint32_t q = 0; q < 8; ++q) {
    const uint32_t tx = q % 2 == 0 ? 1u : 2u;
    // Twelve floats with 3 bins of range information form the array [2, 2, 3], and receiver mask 3
    // is passed through to the output.
    WriteWrenFrame(s.records[1], 20 + q, 2, Frame(6, static_cast<float>(q)), tx, 3, q == 0 ? RangeInfoSet(3) : Bytes{});
    const ProcessResult result = s.Run(node);
    EXPECT_EQ(result, q < 2 ? ProcessResult::Break : (q % 4 >= 2 ? ProcessResult::Continue : ProcessResult::Break))
        << q;
    if (result != ProcessResult::Continue) continue;
    // The frame two back carried the same transmitter.
    const auto a = Frame(6, static_cast<float>(q - 2));
    const auto b = Frame(6, static_cast<float>(q));
    const auto out = ReadArray(s.records[2], kWren, kBbiq);
    EXPECT_EQ(out.shape, (std::vector<uint16_t>{2, 2, 3}));
    for (size_t k = 0; k < out.floats.size(); ++k) EXPECT_FLOAT_EQ(out.floats[k], 0.5f * (a[k] + b[k])) << q;
    txOut.push_back(ReadArray(s.records[2], kWren, kTxMask).uints.at(0));
    EXPECT_EQ(ReadArray(s.records[2], kWren, kRxMask).uints, (std::vector<uint32_t>{3}));
    EXPECT_EQ(HasStateChanges(s.records[2]), q == 2);
    numbers.push_back(s.records[2].GetSequenceNumber());
  }
  EXPECT_EQ(txOut, (std::vector<uint32_t>{1, 2, 1, 2}));
  // Unlike the Tarn node, whose numbering starts one above, this counter starts at the set-up
  // frame's own number.
  EXPECT_EQ(numbers, (std::vector<uint32_t>{20, 21, 22, 23}));  // starts at the set-up frame's number
}

// With factor 1, each transmitter's first two frames are skipped (q = 0 to 3), so output starts at
// q = 4.
TEST(FrameRateDecimatorWren, SkipsTheFirstFramesOfEveryTransmitter) {
  FrameRateDecimator_Wren node(8);
  Parameters parameters = Decim(1, 1);
  parameters.push_back({"skipFirstNFramesPerTxChannel", int32_t{2}});
  ConfigureWren(node, parameters);
  node.BuildUp();
  Slots s;
  std::vector<ProcessResult> results;
  for (uint32_t q = 0; q < 6; ++q) {
    WriteWrenFrame(s.records[1], q, 2, Frame(4, 1), q % 2 == 0 ? 1u : 2u, 3, q == 0 ? RangeInfoSet(2) : Bytes{});
    results.push_back(s.Run(node));
  }
  const auto B = ProcessResult::Break;
  const auto C = ProcessResult::Continue;
  EXPECT_EQ(results, (std::vector<ProcessResult>{B, B, B, B, C, C}));
}

TEST(FrameRateDecimatorWren, RefusesAFirstFrameWithoutRangeInformationAndChangedFrames) {
  FrameRateDecimator_Wren node(8);
  ConfigureWren(node, Decim(2, 2));
  node.BuildUp();
  Slots s;
  // The Tarn node returns Break on a first frame without range information, but this node throws.
  WriteWrenFrame(s.records[1], 0, 2, Frame(4, 1), 1, 3);
  EXPECT_EQ(ErrorText([&] { s.Run(node); }),
            "frameRateDecimator_Wren node 8: the first frame carries no range information, which sizes the blocks "
            "of the decimation: put a node that sends it (a source) before this one");
  FrameRateDecimator_Wren other(9);
  ConfigureWren(other, Decim(2, 2));
  other.BuildUp();
  WriteWrenFrame(s.records[1], 0, 2, Frame(4, 1), 1, 3, RangeInfoSet(2));
  ASSERT_EQ(s.Run(other), ProcessResult::Break);
  // The set-up frame fixed 2 bins, so a frame of 3 bins per row is refused.
  WriteWrenFrame(s.records[1], 1, 2, Frame(6, 1), 2, 3);
  EXPECT_EQ(
      ErrorText([&] { s.Run(other); }),
      "frameRateDecimator_Wren node 9: ARRAY_SEMANTIC_BBIQ_FLOAT32 [2, 2, 3] with 12 values refused, expected [2, "
      "2, 2] (NumberOfBins of the range information)");
}

TEST(FrameRateDecimator, TypeNamesCreateTheirClasses) {
  auto make = [](const char* name) {
    auto factory = NodeRegistry::Instance().Find(Quillon::Serialization::Fnv1a32(name));
    EXPECT_TRUE(factory) << name;
    return factory ? factory(31) : nullptr;
  };
  EXPECT_NE(dynamic_cast<FrameRateDecimator*>(make("FrameRateDecimator").get()), nullptr);
  // The Wren type name is registered with a lowercase first letter.
  EXPECT_NE(dynamic_cast<FrameRateDecimator_Wren*>(make("frameRateDecimator_Wren").get()), nullptr);
}
