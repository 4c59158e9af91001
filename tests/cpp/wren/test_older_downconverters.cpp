// "IF_DownConverter_SingleTxRx" and "IF_DownConv_Node": range information per transmitter, the
// mixing tables of the deprecated node, and the refusals of frames that do not fit the first.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/Wren/Downconverter/DownconverterSingleTxRx.hpp"
#include "Nodes/Wren/Downconverter/Downconverter_deprecated.hpp"
#include "WrenNodeTesting.hpp"
#include "kit/ErrorText.hpp"

using namespace Quillon::Corvane;
using namespace Quillon::Corvane::TestKit::wren;
using Quillon::Corvane::TestKit::ErrorText;
using Quillon::Corvane::TestKit::radar::HasStateChanges;
using Quillon::Corvane::TestKit::radar::kBbiq;
using Quillon::Corvane::TestKit::radar::kWren;
using Quillon::Corvane::TestKit::radar::ReadArray;

namespace {

// A cosine stepping 0.41 rad per sample with an offset of 0.2; phase shifts the whole signal.
std::vector<float> Signal(size_t n, float phase = 0.0f) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = std::cos(0.41f * static_cast<float>(i) + phase) + 0.2f;
  return x;
}

// The four-tap low-pass filter given to the nodes as LP_filter.
const std::vector<float> kTaps{0.25f, 0.5f, 0.25f, -0.1f};

// Decodes the range information from the record's state changes, so tests can check its fields or
// its valid flag.
RangeInfo RangeOf(FrameRecord& record) { return ReadRangeInfo(Quillon::Serialization::GetStateChanges(record)); }

// memcpy copies the float's bit pattern without breaking aliasing rules, so the bin length below
// is compared bit for bit rather than by value.
uint32_t Bits(float value) {
  uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

}  // namespace

TEST(DownconverterSingleTxRx, WritesTheRangeInformationOnceAndRefusesTx2) {
  DownconverterSingleTxRx node(3);
  Configure(node, {{"LP_filter", kTaps}, {"range_offset", 1.5f}});
  Slots s;
  // 2 channels of 512 samples from transmitter 1.
  WriteRfFrame(s.records[1], 0, 2, Signal(2 * 512), 1, 3);
  ASSERT_EQ(s.Run(node), ProcessResult::Continue);
  const RangeInfo range = RangeOf(s.Out());
  ASSERT_TRUE(range.valid);
  // Each channel's 512 samples become 512 bins, as the BBIQ shape [2, 2, 512] also shows.
  EXPECT_EQ(range.NumberOfBins, 512u);
  EXPECT_EQ(range.RangeOffset, 1.5f);
  EXPECT_EQ(Bits(range.BinLength), 0x3D923A2Au);
  EXPECT_EQ(ReadArray(s.Out(), kWren, kBbiq).shape, (std::vector<uint16_t>{2, 2, 512}));
  WriteRfFrame(s.records[1], 1, 2, Signal(2 * 512), 1, 3);
  ASSERT_EQ(s.Run(node), ProcessResult::Continue);
  // The second frame carries no state changes: the range information goes out only with the first.
  EXPECT_FALSE(HasStateChanges(s.Out()));
  // Tx masks 2 and 3 are both refused; this node accepts frames from Tx 1 only.
  for (uint32_t tx : {2u, 3u}) {
    WriteRfFrame(s.records[1], 2, 2, Signal(2 * 512), tx, 3);
    EXPECT_EQ(ErrorText([&] { s.Run(node); }), "Invalid Tx channel") << tx;
  }
}

TEST(DownconverterSingleTxRx, RefusesSampleCountsItCannotMixOrThatChanged) {
  struct Case {
    size_t first, second;
    const char* text;
  };
  // 510 is not a multiple of 4 and is refused on the first frame. 128 followed by 160 is refused
  // only on the second frame.
  for (const Case& k :
       {Case{510, 0, "numSamples must be divisble by 4"}, Case{128, 160, "number of rangebins has changed"}}) {
    DownconverterSingleTxRx node(3);
    Configure(node, {{"LP_filter", kTaps}});
    Slots s;
    WriteRfFrame(s.records[1], 0, 1, Signal(k.first), 1, 1);
    // A second count of zero marks a case that must fail on the first frame.
    if (k.second == 0) {
      EXPECT_EQ(ErrorText([&] { s.Run(node); }), k.text);
      continue;
    }
    ASSERT_EQ(s.Run(node), ProcessResult::Continue);
    WriteRfFrame(s.records[1], 1, 1, Signal(k.second), 1, 1);
    // The error text may say more than the case text, so only a substring is required.
    EXPECT_NE(ErrorText([&] { s.Run(node); }).find(k.text), std::string::npos);
  }
}

TEST(DownconverterDeprecated, BuildUpNeedsTransmittersAndCalibration) {
  DownconverterDeprecated node(4);
  // BuildUp is refused while channel_count is still 0.
  EXPECT_EQ(ErrorText([&] { node.BuildUp(); }), "DownconverterDeprecated: channel_count is 0");
  Configure(node, {{"channel_count", int32_t{1}}, {"UseCustomCalibrationParameters", true}});
  EXPECT_EQ(ErrorText([&] { node.BuildUp(); }),
            "UseCustomCalibrationParameters is true but one or more of AmpPhase_Calib_Re or AmpPhase_Calib_Im are not "
            "set");
  // Once both calibration vectors are configured as well, BuildUp succeeds.
  Configure(node, {{"AmpPhase_Calib_Re", std::vector<float>{1}}, {"AmpPhase_Calib_Im", std::vector<float>{0}}});
  EXPECT_NO_THROW(node.BuildUp());
}

TEST(DownconverterDeprecated, AmpScalingTwoIsTwiceTheSinglePair) {
  DownconverterSingleTxRx single(3);
  Configure(single, {{"LP_filter", kTaps}});
  DownconverterDeprecated deprecated(4);
  // One transmitter, calibration factor 1 + 0j for every entry and AmpScaling 2. With the same
  // filter and input as the single-pair node, the output must come out exactly doubled.
  Configure(deprecated, {{"LP_filter", kTaps},
                         {"channel_count", int32_t{1}},
                         {"AmpScaling", 2.0f},
                         {"AmpPhase_Calib_Re", std::vector<float>{1, 1}},
                         {"AmpPhase_Calib_Im", std::vector<float>{0, 0}}});
  deprecated.BuildUp();
  Slots a;
  Slots b;
  // 2 channels of 192 samples, the largest count the mixing tables hold (196 is refused below).
  const std::vector<float> x = Signal(2 * 192, 0.7f);
  WriteRfFrame(a.records[1], 0, 2, x, 1, 3);
  WriteRfFrame(b.records[1], 0, 2, x, 1, 3);
  ASSERT_EQ(a.Run(single), ProcessResult::Continue);
  ASSERT_EQ(b.Run(deprecated), ProcessResult::Continue);
  const auto want = ReadArray(a.Out(), kWren, kBbiq).floats;
  const auto got = ReadArray(b.Out(), kWren, kBbiq).floats;
  ASSERT_EQ(got.size(), want.size());
  for (size_t n = 0; n < got.size(); ++n) ASSERT_NEAR(got[n], 2.0f * want[n], 1e-3) << n;
  // The tables already include AmpScaling: entry 1 has cosine near 0 and sine near 2.
  EXPECT_NEAR(deprecated.CosineTable()[1], 0.0f, 1e-3);  // 7.5 pi per sample
  EXPECT_NEAR(deprecated.SineTable()[1], 2.0f, 1e-3);
}

TEST(DownconverterDeprecated, RangeInformationOnTheFirstFrameOfEachTransmitter) {
  DownconverterDeprecated node(4);
  Configure(node, {{"LP_filter", kTaps}, {"channel_count", int32_t{2}}, {"range_offset", 0.25f}});
  node.BuildUp();
  Slots s;
  std::vector<bool> carried;
  for (uint32_t f = 0; f < 5; ++f) {
    // Even frames come from Tx 1 and odd frames from Tx 2; there are 2 channels of 64 samples.
    WriteRfFrame(s.records[1], f, 2, Signal(2 * 64), f % 2 ? 2 : 1, 3);
    ASSERT_EQ(s.Run(node), ProcessResult::Continue) << f;
    carried.push_back(HasStateChanges(s.Out()));
    // Frames 0 and 1 are the first from each transmitter and carry range information for 64 bins.
    if (f < 2) EXPECT_EQ(RangeOf(s.Out()).NumberOfBins, 64u);
  }
  // Only the first frame of each transmitter carries state changes; the three frames after that
  // carry none.
  EXPECT_EQ(carried, (std::vector<bool>{true, true, false, false, false}));
  // No calibration configured or received: the factors are zero.
  EXPECT_EQ(ReadArray(s.Out(), kWren, kBbiq).floats, std::vector<float>(2 * 2 * 64, 0.0f));
}

TEST(DownconverterDeprecated, CalibrationArrivesInStateChanges) {
  DownconverterDeprecated node(4);
  // A single tap of 1 leaves the mixed samples unfiltered, so the output can be worked out by
  // hand.
  Configure(node, {{"LP_filter", std::vector<float>{1.0f}}, {"channel_count", int32_t{1}}});
  node.BuildUp();
  Slots s;
  // Four samples of 1 on one channel. The calibration arrives in the frame's state changes as real
  // 0, imaginary 1, that is a factor of j.
  WriteRfFrame(s.records[1], 0, 1, {1, 1, 1, 1}, 1, 1, Calibration({0}, {1}));
  ASSERT_EQ(s.Run(node), ProcessResult::Continue);
  const auto out = ReadArray(s.Out(), kWren, kBbiq).floats;
  // (I, Q) = (1, 0), (0, 1), (-1, 0), (0, -1) times j.
  const std::vector<float> want{0, -1, 0, 1, 1, 0, -1, 0};
  for (size_t n = 0; n < want.size(); ++n) EXPECT_NEAR(out[n], want[n], 1e-3) << n;
}

TEST(DownconverterDeprecated, RefusesFramesThatDoNotFit) {
  struct Case {
    int32_t transmitters;
    size_t first, second;
    uint32_t secondTx;
    const char* text;
  };
  // A Tx 2 frame on a node configured for one transmitter gets the out-of-range text of the
  // standard library's vector::at. A count changing in either direction after the first frame is
  // refused, and 196 samples are refused on the first frame.
  const std::vector<Case> cases{
      {1, 64, 64, 2, "vector::at out of range"},
      {1, 128, 160, 1, "number of rangebins has changed"},
      {1, 128, 96, 1, "number of rangebins has changed"},
      {1, 196, 0, 1, "196 samples refused, the mixing tables hold at most 192"},
  };
  for (const Case& k : cases) {
    DownconverterDeprecated node(4);
    Configure(node, {{"LP_filter", kTaps}, {"channel_count", k.transmitters}});
    node.BuildUp();
    Slots s;
    WriteRfFrame(s.records[1], 0, 1, Signal(k.first), 1, 1);
    if (k.second == 0) {
      EXPECT_NE(ErrorText([&] { s.Run(node); }).find(k.text), std::string::npos);
      continue;
    }
    ASSERT_EQ(s.Run(node), ProcessResult::Continue);
    WriteRfFrame(s.records[1], 1, 1, Signal(k.second), k.secondTx, 1);
    // The text for a second-frame refusal must match exactly.
    EXPECT_EQ(ErrorText([&] { s.Run(node); }), k.text);
  }
  DownconverterDeprecated node(4);
  // channel_count 3 is refused when it is configured, before any BuildUp.
  EXPECT_THROW(Configure(node, {{"channel_count", int32_t{3}}}), FlowConfigurationError);
}
