// The range-Doppler family: windows, the transform against a float64 DFT, rows and maps, the range
// information, the family's FFT sizes and every refusal.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <memory>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeParameterDelivery.hpp"
#include "Core/NodeRegistry.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Nodes/RadarSupport/Windows.hpp"
#include "Nodes/RangeDoppler/RangeDopplerNode.hpp"
#include "kit/ErrorText.hpp"
#include "kit/LogCapture.hpp"
#include "kit/PublisherNode.hpp"
#include "kit/RadarFrames.hpp"

using namespace Quillon::Corvane;
using namespace Quillon::Corvane::TestKit::radar;
using Quillon::Corvane::TestKit::ErrorText;

namespace {

// "slow" holds the shared sizes and "node" holds node-specific keys, matching the sections SetOf
// builds.
const std::vector<SectionRef> kSections{{0, Quillon::Serialization::Fnv1a32("slow")},
                                        {0, Quillon::Serialization::Fnv1a32("node")}};

// Brace forms such as {16, 10, {...}} go through this constructor: FFT size, frames per processing
// interval, then node keys.
struct Settings {
  Settings(int32_t fft = 16, int32_t pd = 16, Parameters keys = {})
      : fftSize(fft), framesInPD(pd), node(std::move(keys)) {}
  int32_t fftSize = 16;
  int32_t framesInPD = 16;
  Parameters node;
};

// Beside the tagged "slow" section with the sizes, the set has a section with FPS and PulseWidth
// and the "node" section from the settings.
Bytes SetOf(const Settings& s) {
  return MakeSet({{"ChipTarn", {{"FPS", 64.0f}, {"PulseWidth", 1.0f}}},
                  {"slow",
                   {{"__semantic_rd", uint32_t{0xE9F6F7E1}},
                    {"FPSDecim", int32_t{1}},
                    {"NumFramesInPD", s.framesInPD},
                    {"FramesBetweenUpdates", int32_t{1}},
                    {"FramesBeforeStart", int32_t{0}},
                    {"FFTSize", s.fftSize}}},
                  {"node", s.node}});
}

// Record 1: the bin frame; record 2: the node's output.
struct Rig {
  // Parameters are delivered on construction, so refusals made at delivery throw here.
  explicit Rig(std::shared_ptr<FlowNode> n, const Settings& s = {}) : node(std::move(n)) {
    node->SetParameters(FlowContext{}, SetOf(s), kSections);
  }
  // The parent list {1} is the input bin frame. Index 2 is the record the node writes.
  ProcessResult Call() { return node->Process(records, parent, 2); }
  void Feed(int32_t index, int32_t count, const std::vector<float>& i, const std::vector<float>& q,
            const Bytes& changes = {}) {
    std::vector<float> iq(i);
    iq.insert(iq.end(), q.begin(), q.end());
    WriteFrame(records[1], 100 + static_cast<uint32_t>(index), 5000, kFsb,
               {{kBbiq, {2, static_cast<uint16_t>(i.size())}, iq}}, {}, {{kRangeBin, {1, 2}, {index, count}}}, changes);
  }
  // Reads under the range-Doppler signal. Tests check present for arrays a frame may lack.
  ArrayView Out(uint32_t array) { return ReadArray(records[2], kRangeDoppler, array); }

  std::shared_ptr<FlowNode> node;
  std::vector<FrameRecord> records = std::vector<FrameRecord>(3);
  std::vector<uint32_t> parent{1};
};

// Default id 3 is the "node 3" in the expected texts.
std::shared_ptr<FlowNode> Make(const char* type, uint32_t id = 3) {
  auto factory = NodeRegistry::Instance().Find(Quillon::Serialization::Fnv1a32(type));
  EXPECT_TRUE(factory) << type;
  return factory(id);
}

std::vector<float> Ramp(size_t n, float start, float step) {
  std::vector<float> v(n);
  for (size_t k = 0; k < n; ++k) v[k] = start + step * static_cast<float>(k);
  return v;
}

// |DFT|^2 in float64 of (i + jq) w / sum(w), zero-padded to `size`.
std::vector<double> ReferencePower(const std::vector<float>& i, const std::vector<float>& q,
                                   const std::vector<double>& w, size_t size) {
  // Normalising the window by its sum makes a constant amplitude a give power a² at bin 0. For
  // example, 16 ones with a rectangular window give X[0] = 1. Only i.size() samples are summed
  // over size bins, which is the zero padding.
  double sum = 0;
  for (double v : w) sum += v;
  std::vector<double> power(size);
  for (size_t k = 0; k < size; ++k) {
    std::complex<double> x = 0;
    for (size_t n = 0; n < i.size(); ++n)
      x += std::complex<double>(i[n], q[n]) * (w[n] / sum) * std::polar(1.0, -2 * M_PI * double(k * n) / double(size));
    power[k] = std::norm(x);
  }
  return power;
}

void ExpectPowerNear(const std::vector<float>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  double peak = 0;
  for (double v : want) peak = std::max(peak, v);
  // The relative part covers the strong bins; the 1e-6 of the peak covers bins that are near zero.
  for (size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(got[k], want[k], 1e-4 * want[k] + 1e-6 * peak) << k;
}

}  // namespace

// Hann samples i = 1 .. L over L + 1 avoid zero ends. For example, L 8 divides by 9.
TEST(RangeDopplerWindows, HanningHasNoZeroEndsAndHannBoxSpansRectangularToHann) {
  std::vector<float> hann(8), box(8), odd(7);
  HanningWindow(hann);
  for (size_t i = 1; i <= 8; ++i) EXPECT_NEAR(hann[i - 1], 0.5 * (1 - std::cos(2 * M_PI * i / 9.0)), 1e-6) << i;
  HannBoxWindow(box, 0.0f);
  // Percent 0 is the plain Hann window.
  EXPECT_EQ(box, hann);
  HannBoxWindow(box, 100.0f);
  // Percent 100 is all ones, the rectangular window.
  EXPECT_EQ(box, std::vector<float>(8, 1.0f));
  HannBoxWindow(odd, 0.0f);
  std::vector<float> six(6);
  HanningWindow(six);
  // For odd L at 0 %, the Hann window of L - 1 is split in halves around a single 1 in the middle.
  EXPECT_EQ(odd, (std::vector<float>{six[0], six[1], six[2], 1.0f, six[3], six[4], six[5]}));
  // L 10, 50 %: h 5, c round(2.5) = 3 (halves away from zero), taper 2.
  std::vector<float> half(10), four(4);
  HannBoxWindow(half, 50.0f);
  HanningWindow(four);
  EXPECT_EQ(half, (std::vector<float>{four[0], four[1], 1, 1, 1, 1, 1, 1, four[2], four[3]}));
  // Negative, above 100 and NaN percentages are all refused.
  for (float bad : {-1.0f, 100.5f, NAN}) EXPECT_THROW(HannBoxWindow(box, bad), FlowConfigurationError) << bad;
  EXPECT_FLOAT_EQ(WindowSum(hann), 4.5f);  // (L + 1) / 2
}

// Ten samples under FFTSize 16, with NumFramesInPD 10 and window type 1 (Hann).
TEST(RangeDopplerNode, RowIsTheWindowedZeroPaddedSpectrumInNaturalOrder) {
  // n 10 of FFTSize 16: X[10..15] are zero before the transform.
  Rig rig(Make("rangeDoppler_16"), {16, 10, {{"FFTwinType", int32_t{1}}}});
  const auto i = Ramp(10, 0.5f, 0.25f), q = Ramp(10, -1.0f, 0.5f);
  rig.Feed(0, 2, i, q);
  ASSERT_EQ(rig.Call(), ProcessResult::Continue);
  const auto row = rig.Out(kRdPower);
  EXPECT_EQ(row.shape, (std::vector<uint16_t>{1, 16}));
  std::vector<double> w(10);
  // Hann over 10 samples divides by 11.
  for (size_t k = 1; k <= 10; ++k) w[k - 1] = 0.5 * (1 - std::cos(2 * M_PI * k / 11.0));
  ExpectPowerNear(row.floats, ReferencePower(i, q, w, 16));
  // The output range bin holds only the index, shape [1], not the count.
  EXPECT_EQ(rig.Out(kRangeBin).ints, std::vector<int32_t>{0});
  EXPECT_EQ(rig.Out(kRangeBin).shape, std::vector<uint16_t>{1});
  // The sequence number and timestamp are copied from the input frame.
  EXPECT_EQ(rig.records[2].GetSequenceNumber(), 100u);
  EXPECT_EQ(rig.records[2].GetTimestamp(), 5000u);
}

TEST(RangeDopplerNode, ConstantInputGivesUnitPowerAtZeroDopplerAndNothingWithDcRemoval) {
  Rig plain(Make("rangeDoppler_16"));
  plain.Feed(0, 1, std::vector<float>(16, 1.0f), std::vector<float>(16, 0.0f));
  plain.Call();
  const auto row = plain.Out(kRdPower).floats;
  // A constant 1 under the sum-normalised window gives power 1 at zero Doppler.
  EXPECT_NEAR(row[0], 1.0f, 1e-6f);
  for (size_t k = 1; k < 16; ++k) EXPECT_NEAR(row[k], 0.0f, 1e-12f) << k;

  for (int32_t window : {0, 1, 2}) {
    Rig dc(Make("rangeDoppler_16"), {16, 16, {{"EnableDCRemoval", true}, {"FFTwinType", window}}});
    dc.Feed(0, 1, std::vector<float>(16, 1.0f), std::vector<float>(16, 0.0f));
    dc.Call();
    // With DC removal the constant vanishes exactly, for every window type.
    for (float p : dc.Out(kRdPower).floats) EXPECT_EQ(p, 0.0f) << window;
  }
}

TEST(RangeDopplerNode, HannBoxLimitsEqualTheRectangularAndTheHannWindow) {
  const auto i = Ramp(16, 1.0f, -0.3f), q = Ramp(16, 0.2f, 0.7f);
  auto rowOf = [&](Parameters node) {
    Rig rig(Make("rangeDoppler_16"), {16, 16, node});
    rig.Feed(0, 1, i, q);
    rig.Call();
    return rig.Out(kRdPower).floats;
  };
  // The Hann-box limits must match the rectangular and Hann rows bit for bit, not merely closely.
  EXPECT_EQ(rowOf({{"FFTwinType", int32_t{2}}, {"HannboxPercent", 100.0f}}), rowOf({{"FFTwinType", int32_t{0}}}));
  EXPECT_EQ(rowOf({{"FFTwinType", int32_t{2}}, {"HannboxPercent", 0.0f}}), rowOf({{"FFTwinType", int32_t{1}}}));
}

// The unsized and 64 members must write byte-identical frames. Two bins with count 2 complete a
// sweep, so the map is [2, 64].
TEST(RangeDopplerNode, FamilyMembersDifferOnlyInTheFftSizeTheyAccept) {
  Rig any(Make("rangeDoppler"), {64, 64, {{"OutputRangeDoppler2D", true}, {"FFTwinType", int32_t{1}}}});
  Rig fixed(Make("rangeDoppler_64"), {64, 64, {{"OutputRangeDoppler2D", true}, {"FFTwinType", int32_t{1}}}});
  for (int32_t b = 0; b < 2; ++b) {
    const auto i = Ramp(64, 0.1f * b, 0.05f), q = Ramp(64, 1.0f, -0.02f * b);
    any.Feed(b, 2, i, q);
    fixed.Feed(b, 2, i, q);
    any.Call();
    fixed.Call();
    const auto a = any.records[2].GetFrameBytes(), f = fixed.records[2].GetFrameBytes();
    EXPECT_EQ(std::vector<uint8_t>(a.begin(), a.end()), std::vector<uint8_t>(f.begin(), f.end())) << b;
  }
  EXPECT_EQ(any.Out(kPowerMap).shape, (std::vector<uint16_t>{2, 64}));

  Rig wrong(Make("rangeDoppler_128"), {64, 64});
  wrong.Feed(0, 1, std::vector<float>(64, 1.0f), std::vector<float>(64, 0.0f));
  const std::string mismatch =
      "fftsize in parameter file not matching specified rangedopplernode with fftsize=128 (rangeDoppler_128 node 3: "
      "FFTSize = 64 in the section tagged __semantic_rd = rangedoppler.slow, expected 128; a rangeDoppler node takes "
      "any supported size)";
  // The fixed size 128 refuses FFTSize 64, and the text names the key, its section tag and the
  // expected value.
  EXPECT_EQ(ErrorText([&] { wrong.Call(); }), mismatch);
  // The node stays refused on later frames.
  EXPECT_THROW(wrong.Call(), FlowConfigurationError);
  // Refused as soon as the delivery is complete, with the same text; a size not given yet waits.
  EXPECT_EQ(ErrorText([&] { CheckDeliveredParameters(*wrong.node); }), mismatch);
  // With no set delivered, the size is not given yet, so nothing is refused.
  EXPECT_NO_THROW(CheckDeliveredParameters(*Make("rangeDoppler_128")));
  EXPECT_NO_THROW(CheckDeliveredParameters(*Rig(Make("rangeDoppler_128"), {128, 64}).node));
  // The unsized member cannot be refused at delivery, even for 100; the first frame refuses it.
  EXPECT_NO_THROW(CheckDeliveredParameters(*Rig(Make("rangeDoppler"), {100, 64}).node));

  Rig odd(Make("rangeDoppler"), {100, 10});
  odd.Feed(0, 1, std::vector<float>(10, 1.0f), std::vector<float>(10, 0.0f));
  // Refused the same way on every call, not only the first.
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(ErrorText([&] { odd.Call(); }),
              "fftsize not supported in rangedoppler node: FFTSize 100, expected 16, 32, 64, 128, 256, 512, 1024, 2048 "
              "or 4096")
        << k;
    EXPECT_THROW(odd.Call(), FlowConfigurationError);
  }
  Rig big(Make("rangeDoppler"), {8192, 10});
  big.Feed(0, 1, std::vector<float>(10, 1.0f), std::vector<float>(10, 0.0f));
  // Above the supported range, the text is a different one.
  EXPECT_EQ(ErrorText([&] { big.Call(); }), "fftsize too big");
}

// Id 44 is what the node-id array carries.
TEST(RangeDopplerNode, MapGathersTheSweepFftShiftedAndStartsEmptyAgain) {
  Rig rig(Make("rangeDoppler_16", 44), {16, 16, {{"OutputRangeDoppler2D", true}}});
  // Bin b holds a constant b + 1: all its power sits at zero Doppler, column 8 of the map.
  for (int32_t b = 0; b < 3; ++b) {
    rig.Feed(b, 3, std::vector<float>(16, b + 1.0f), std::vector<float>(16, 0.0f));
    ASSERT_EQ(rig.Call(), ProcessResult::Continue);
    // Count 3 makes bin 2 the last of the sweep. Only that frame carries the map and node id,
    // while every frame carries its row and bin.
    const bool last = b == 2;
    EXPECT_EQ(rig.Out(kPowerMap).present, last) << b;
    EXPECT_EQ(rig.Out(kNodeId).present, last) << b;
    EXPECT_TRUE(rig.Out(kRdPower).present);
    EXPECT_EQ(rig.Out(kRangeBin).ints, std::vector<int32_t>{b});
  }
  // Arrays are listed in ascending semantic order.
  EXPECT_EQ(ArraySemantics(rig.records[2]), (std::vector<uint32_t>{kNodeId, kPowerMap, kRdPower, kRangeBin}));
  EXPECT_EQ(rig.Out(kNodeId).uints, std::vector<uint32_t>{44});
  const auto map = rig.Out(kPowerMap);
  ASSERT_EQ(map.shape, (std::vector<uint16_t>{3, 16}));
  for (size_t b = 0; b < 3; ++b)
    for (size_t c = 0; c < 16; ++c)
      EXPECT_NEAR(map.floats[b * 16 + c], c == 8 ? (b + 1.0) * (b + 1.0) : 0.0, 1e-5) << b << " " << c;

  // A sweep that starts at bin 1 leaves row 0 of the next map zero, and the shape stays [3, 16].
  for (int32_t b = 1; b < 3; ++b) {
    rig.Feed(b, 3, std::vector<float>(16, 5.0f), std::vector<float>(16, 0.0f));
    rig.Call();
  }
  const auto partial = rig.Out(kPowerMap);
  ASSERT_EQ(partial.floats.size(), 48u);
  for (size_t c = 0; c < 16; ++c) EXPECT_EQ(partial.floats[c], 0.0f) << c;
  // Row 1 now holds 5² = 25, and row 0 holds nothing from the last sweep, so the map was cleared.
  EXPECT_NEAR(partial.floats[16 + 8], 25.0f, 1e-4f);
}

TEST(RangeDopplerNode, ComplexRowsAndMapsWhenPowerIsOff) {
  // With Convert2Pwr off, rows are interleaved complex values.
  Rig rig(Make("rangeDoppler_16"), {16, 16, {{"OutputRangeDoppler2D", true}, {"Convert2Pwr", false}}});
  const auto i = Ramp(16, 0.5f, 0.1f), q = Ramp(16, -0.5f, 0.05f);
  rig.Feed(0, 1, i, q);
  rig.Call();
  const auto row = rig.Out(kRdComplex);
  EXPECT_EQ(row.shape, (std::vector<uint16_t>{1, 32}));
  EXPECT_FALSE(rig.Out(kRdPower).present);
  const auto map = rig.Out(kComplexMap);
  // Count 1 ends the sweep at once, so the map has one row.
  ASSERT_EQ(map.shape, (std::vector<uint16_t>{1, 32}));
  for (size_t k = 0; k < 16; ++k) {
    std::complex<double> x = 0;
    for (size_t n = 0; n < 16; ++n)
      x += std::complex<double>(i[n], q[n]) / 16.0 * std::polar(1.0, -2 * M_PI * double(k * n) / 16.0);
    EXPECT_NEAR(row.floats[2 * k], x.real(), 1e-5) << k;
    EXPECT_NEAR(row.floats[2 * k + 1], x.imag(), 1e-5) << k;
    // For example, bin 0 lands in column 8 and bin 9 in column 1.
    const size_t column = (k + 8) % 16;  // fft-shifted pairs
    EXPECT_EQ(map.floats[2 * column], row.floats[2 * k]) << k;
    EXPECT_EQ(map.floats[2 * column + 1], row.floats[2 * k + 1]) << k;
  }
}

// Every input frame carries range information, yet only the first sweep's two output frames carry
// state changes: the row of bin 0, and the frame of bin 1, which also holds the map.
TEST(RangeDopplerNode, RangeInformationGoesOutOnceWithRowsAndOnceWithMaps) {
  Rig rig(Make("rangeDoppler_16"), {16, 16, {{"OutputRangeDoppler2D", true}}});
  std::vector<bool> withRange;
  for (int sweep = 0; sweep < 2; ++sweep)
    for (int32_t b = 0; b < 2; ++b) {
      rig.Feed(b, 2, std::vector<float>(16, 1.0f), std::vector<float>(16, 0.0f), RangeInfoSet(2));
      rig.Call();
      withRange.push_back(HasStateChanges(rig.records[2]));
    }
  EXPECT_EQ(withRange, (std::vector<bool>{true, true, false, false}));
}

// The sweep's rows are the range bins of the range information: a row whose bin lies past them, or
// whose sweep counts other bins, is refused naming the array, the values and the bins expected.
TEST(RangeDopplerNode, RowsWhoseBinsDisagreeWithTheRangeInformationAreRefused) {
  struct Case {
    int32_t index, count;
    std::string text;
  };
  // Index 27 lies past 20 bins. Counts of 30 and 10 are both refused, so the count must equal the
  // range information's bin count, not merely stay within it.
  const Case cases[] = {
      {27, 30,
       "rangeDoppler_16 node 3: range bin 27 of ARRAY_SEMANTIC_RANGEBIN_INT32 refused, the range information "
       "has 20 bins"},
      {3, 30,
       "rangeDoppler_16 node 3: count of 30 range bins of ARRAY_SEMANTIC_RANGEBIN_INT32 refused, the range "
       "information has 20 bins"},
      {3, 10,
       "rangeDoppler_16 node 3: count of 10 range bins of ARRAY_SEMANTIC_RANGEBIN_INT32 refused, the range "
       "information has 20 bins"},
  };
  for (const Case& c : cases) {
    Rig rig(Make("rangeDoppler_16"));
    rig.Feed(c.index, c.count, std::vector<float>(16, 1.0f), std::vector<float>(16, 0.0f), RangeInfoSet(20));
    EXPECT_EQ(ErrorText([&] { rig.Call(); }), c.text);
  }
  // Later rows are held to the range information of the first.
  Rig rig(Make("rangeDoppler_16"));
  // Bin 19 of 20 is the last valid index, and this frame sets the range information.
  rig.Feed(19, 20, std::vector<float>(16, 1.0f), std::vector<float>(16, 0.0f), RangeInfoSet(20));
  EXPECT_EQ(rig.Call(), ProcessResult::Continue);
  // No range information here: index 20 is judged against the 20 bins held from the first frame.
  rig.Feed(20, 20, std::vector<float>(16, 1.0f), std::vector<float>(16, 0.0f));
  EXPECT_THROW(rig.Call(), FlowProcessError);
}

TEST(RangeDopplerNode, RefusesWhatTheBuffersCannotHold) {
  struct Case {
    Settings settings;
    int32_t index, count;
    size_t n;
    const char* text;  // '~': a part of the text
  };
  // Refused cases: an index equal to the count, a count that is zero or negative, and more samples
  // than either FFTSize or NumFramesInPD. Also refused: a negative index, a percentage above 100,
  // an unknown window type, NumFramesInPD 0, and a negative FFTSize.
  const Case cases[] = {
      {{16, 16}, 3, 3, 16, "~range bin 3 refused, the sweep has 3 range bins"},
      {{16, 16}, 0, 0, 16, "~range-bin count 0 refused"},
      {{16, 16}, 0, -2, 16, "~range-bin count -2 refused"},
      {{16, 32}, 0, 1, 20, "~20 samples refused, expected at most FFTSize 16 and NumFramesInPD 32"},
      {{16, 8}, 0, 1, 10, "~10 samples refused, expected at most FFTSize 16 and NumFramesInPD 8"},
      {{16, 16}, -1, 3, 16, "bad numeric conversion: negative overflow"},
      {{16, 16, {{"FFTwinType", int32_t{2}}, {"HannboxPercent", 150.0f}}},
       0,
       1,
       16,
       "rangeDoppler node 3: HannboxPercent = 150 refused, expected 0 .. 100"},
      {{16, 16, {{"FFTwinType", int32_t{3}}}},
       0,
       1,
       16,
       "unrecognized fftwinType: FFTwinType = 3, expected 0 (rectangular), 1 (Hann) or 2 (Hann-box)"},
      {{16, 0},
       0,
       1,
       16,
       "not all rangedoppler parameters set (rangeDoppler node 3: NumFramesInPD missing or 0 in the section tagged "
       "__semantic_rd = rangedoppler.slow)"},
      {{-16, 16}, 0, 1, 16, "bad numeric conversion: negative overflow (key FFTSize, value -16)"},
  };
  for (const Case& c : cases) {
    // A value refused by itself is refused with its set, the rest with the first frame.
    const std::string text = ErrorText([&] {
      Rig rig(Make("rangeDoppler"), c.settings);
      rig.Feed(c.index, c.count, std::vector<float>(c.n, 1.0f), std::vector<float>(c.n, 0.0f));
      rig.Call();
    });
    // A leading '~' marks an expected substring. Otherwise the whole text must match.
    if (c.text[0] == '~')
      EXPECT_NE(text.find(c.text + 1), std::string::npos) << text;
    else
      EXPECT_EQ(text, c.text);
  }

  Rig rig(Make("rangeDoppler"));
  rig.Feed(0, 1, std::vector<float>(16, 1.0f), std::vector<float>(16, 0.0f));
  rig.Call();
  // A range-bin array of shape [1] lacks the count, so the frame is refused.
  WriteFrame(rig.records[1], 1, 0, kFsb, {{kBbiq, {2, 4}, std::vector<float>(8, 1.0f)}}, {}, {{kRangeBin, {1}, {0}}});
  EXPECT_EQ(ErrorText([&] { rig.Call(); }), "bad rangebin data");
  // The frame holds no BBIQ array.
  WriteFrame(rig.records[1], 1, 0, kFsb, {}, {}, {{kRangeBin, {1, 2}, {0, 1}}});
  EXPECT_EQ(ErrorText([&] { rig.Call(); }),
            "FSB expected signal SIGNAL_SEMANTIC_FSB / ARRAY_SEMANTIC_BBIQ_FLOAT32 see Semantics");
  // Each shape holds 8 values but is not [2, samples]; the last has a trailing third dimension.
  for (const std::vector<uint16_t>& shape : std::vector<std::vector<uint16_t>>{{3, 4}, {8}, {2, 4, 1}}) {
    WriteFrame(rig.records[1], 1, 0, kFsb, {{kBbiq, shape, std::vector<float>(8, 1.0f)}}, {},
               {{kRangeBin, {1, 2}, {0, 1}}});
    EXPECT_EQ(ErrorText([&] { rig.Call(); }),
              "bad float data: ARRAY_SEMANTIC_BBIQ_FLOAT32 " + ShapeText(shape) +
                  " with 8 values refused, expected [2, samples] with all its values (the I row, then the Q row)");
    // Each bad frame keeps being refused as a process error.
    EXPECT_THROW(rig.Call(), FlowProcessError);
  }
  // BBIQ is written in the other array list, not as floats, and is refused as a bad datatype. Only
  // the start of the text is compared.
  WriteFrame(rig.records[1], 1, 0, kFsb, {}, {{kBbiq, {1}}}, {{kRangeBin, {1, 2}, {0, 1}}});
  EXPECT_EQ(
      ErrorText([&] { rig.Call(); }).rfind("Semantic has bad datatype. (array 0x781AC48B of signal 0xD4D5AD74) ", 0),
      0u);

  // The section's sizes are fixed by the first frame: a configuration set that changes them is
  // refused whole, and the node goes on as set up.
  const std::string refusal = ErrorText([&] { rig.node->SetParameters(FlowContext{}, SetOf({32, 16}), kSections); });
  EXPECT_EQ(refusal.rfind("rangeDoppler node 3", 0), 0u) << refusal;
  EXPECT_NE(refusal.find(": parameter set refused: FFTSize 32 (set up for 16) cannot change after the first frame"),
            std::string::npos)
      << refusal;
  // Changing NumFramesInPD alone is refused as well.
  EXPECT_THROW(rig.node->SetParameters(FlowContext{}, SetOf({16, 8}), kSections), FlowConfigurationError);
  rig.Feed(0, 1, std::vector<float>(16, 1.0f), std::vector<float>(16, 0.0f));
  EXPECT_EQ(rig.Call(), ProcessResult::Continue);
  // The refused sets left the node as it was set up.
  EXPECT_EQ(rig.Out(kRdPower).shape, (std::vector<uint16_t>{1, 16}));
}

TEST(RangeDopplerNode, PublishedSetChangingTheSizesIsRefusedWithOneWarningAndTheRunGoesOn) {
  TestKit::InMemoryFlow flow(1);
  // Subscribed, so sets published in the flow reach the node.
  flow.Add<RangeDopplerNode<0>>({{}, 0, NodeFlags::Subscribe}, 3u);
  // The Rig delivers the default 16, 16 before Attach.
  Rig rig(flow.nodes.back());  // FFTSize 16, NumFramesInPD 16
  flow.Attach();
  const auto i = Ramp(16, 0.5f, 0.25f), q = Ramp(16, -1.0f, 0.5f);
  rig.Feed(0, 1, i, q);
  ASSERT_EQ(rig.Call(), ProcessResult::Continue);
  const auto before = rig.Out(kRdPower);
  ASSERT_EQ(before.shape, (std::vector<uint16_t>{1, 16}));

  const std::pair<Settings, const char*> changes[] = {
      {{32, 16}, "FFTSize 32 (set up for 16)"},
      {{16, 8}, "NumFramesInPD 8 (set up for 16)"},
      {{64, 32}, "FFTSize 64 (set up for 16), NumFramesInPD 32 (set up for 16)"},
  };
  for (const auto& [settings, text] : changes) {
    SCOPED_TRACE(text);
    TestKit::LogCapture log;
    // A published set does not throw. The node logs one warning, and the test counts lines
    // containing "refused".
    flow.runner.Publish(nullptr, SetOf(settings));  // as another node's Process publishes it
    std::vector<std::string> warnings;
    for (const std::string& line : log.Lines())
      if (line.find("refused") != std::string::npos) warnings.push_back(line);
    ASSERT_EQ(warnings.size(), 1u) << log.Text();
    EXPECT_NE(warnings[0].find("rangeDoppler node 3"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find(std::string(": parameter set refused: ") + text +
                               " cannot change after the first frame; the node keeps its settings"),
              std::string::npos)
        << warnings[0];
    rig.Feed(0, 1, i, q);
    ASSERT_EQ(rig.Call(), ProcessResult::Continue);
    EXPECT_EQ(rig.Out(kRdPower).shape, before.shape);
    // The output is identical to the frame before the refused set.
    EXPECT_EQ(rig.Out(kRdPower).floats, before.floats);
  }
  // A published set that keeps the sizes is taken without a word.
  TestKit::LogCapture log;
  // Sizes equal to the set-up ones are taken with no refusal logged.
  flow.runner.Publish(nullptr, SetOf({16, 16}));
  EXPECT_EQ(log.Text().find("refused"), std::string::npos) << log.Text();
}

TEST(RangeDopplerNode, NoParentBreaksAndWritesNothing) {
  Rig rig(Make("rangeDoppler"));
  // An empty parent list gives Break, and the output record stays empty.
  EXPECT_EQ(rig.node->Process(rig.records, {}, 2), ProcessResult::Break);
  EXPECT_TRUE(rig.records[2].GetFrameBytes().empty());
}

TEST(RangeDopplerNode, EveryFamilyMemberIsRegistered) {
  // 0 stands for the unsized name. Ids n + 1 show that each factory passes its id through.
  for (uint32_t n : {0u, 16u, 32u, 64u, 128u, 256u, 512u, 1024u, 2048u, 4096u}) {
    const std::string name = n ? "rangeDoppler_" + std::to_string(n) : "rangeDoppler";
    auto node = Make(name.c_str(), n + 1);
    ASSERT_TRUE(node) << name;
    EXPECT_EQ(node->id, n + 1);
  }
  // The unsized name builds the <0> instance.
  EXPECT_NE(dynamic_cast<RangeDopplerNode<0>*>(Make("rangeDoppler").get()), nullptr);
  EXPECT_NE(dynamic_cast<RangeDopplerNode<4096>*>(Make("rangeDoppler_4096").get()), nullptr);
}

// Row frames after the first of a kind are written from its layout; byte for byte they are what the
// builder makes of the same values, as the sequence number and the time stamp come and go and as
// rows turn from power to complex and back.
TEST(RangeDopplerNode, RowFramesAreTheBuilderBytesWhateverFieldsAndKindsComeAndGo) {
  Rig rig(Make("rangeDoppler_16"));
  int compared = 0;
  for (int step = 0; step < 12; ++step) {
    // Steps 0–3 and 8–11 give power rows, and steps 4–7 complex rows.
    const bool power = step < 4 || step >= 8;
    if (step == 4 || step == 8) {
      // A set is delivered only at steps 4 and 8. It keeps the sizes, so it is taken.
      rig.node->SetParameters(FlowContext{}, SetOf({16, 16, {{"Convert2Pwr", power}}}), kSections);
    }
    // Bins cycle 0, 1, 2 of a sweep of 3.
    const int32_t bin = step % 3;
    // The sequence number is zero at steps 1, 4, 7 and 10.
    const uint32_t sequence = step % 3 == 1 ? 0 : 100 + step;
    // The timestamp is zero at steps 2 and 7.
    const uint64_t timestamp = step % 5 == 2 ? 0 : 5000 + step;
    std::vector<float> iq = Ramp(16, 0.25f * step, 0.1f);
    const std::vector<float> q = Ramp(16, -0.5f, 0.05f * step);
    iq.insert(iq.end(), q.begin(), q.end());
    WriteFrame(rig.records[1], sequence, timestamp, kFsb, {{kBbiq, {2, 16}, iq}}, {}, {{kRangeBin, {1, 2}, {bin, 3}}});
    ASSERT_EQ(rig.Call(), ProcessResult::Continue);

    const uint32_t rowSemantic = power ? kRdPower : kRdComplex;
    const std::vector<float> row = rig.Out(rowSemantic).floats;
    ASSERT_EQ(row.size(), power ? 16u : 32u) << step;
    flatbuffers::FlatBufferBuilder b(1024);
    const std::array<uint16_t, 1> binShape{1};
    const std::array<uint16_t, 2> rowShape{1, static_cast<uint16_t>(row.size())};
    // No map is expected, since OutputRangeDoppler2D is not set. The size prefix is part of the
    // compared bytes.
    b.FinishSizePrefixed(BuildRangeBinFrame(b, sequence, timestamp, 0, kRangeDoppler,
                                            {kRangeBin, binShape, std::span<const int32_t>(&bin, 1)},
                                            {rowSemantic, rowShape, row}));
    const auto got = rig.records[2].GetBufferBytes();
    ASSERT_EQ(Bytes(got.begin(), got.end()), Bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()))
        << "step " << step;
    ++compared;
  }
  // An early ASSERT return would leave the count below 12, so this confirms all twelve steps were
  // compared.
  EXPECT_EQ(compared, 12);
}
