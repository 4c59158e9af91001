// The range decimation nodes: filtered and plain group decimation, the output range information,
// the pass-through for factor 1 and the refusals of settings and inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistry.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/RangeDecimation/RangeDecimation.hpp"
#include "Nodes/RangeDecimation/RangeDecimationBasic.hpp"
#include "kit/ErrorText.hpp"
#include "kit/LogCapture.hpp"
#include "kit/RadarFrames.hpp"

using namespace Quillon::Corvane;
using namespace Quillon::Corvane::TestKit::radar;
using Quillon::Corvane::TestKit::ErrorText;
using Quillon::Corvane::TestKit::LogCapture;

namespace {

// Maps section index 0 to the hash of "rd", the section name that Configure gives MakeSet.
const std::vector<SectionRef> kSections{{0, Quillon::Serialization::Fnv1a32("rd")}};

// Uses an empty FlowContext; each call hands the node a complete new set, and the later-change
// test shows the decimation factors are still kept from the first set-up.
void Configure(FlowNode& node, const Parameters& parameters) {
  node.SetParameters(FlowContext{}, MakeSet({{"rd", parameters}}), kSections);
}

using Slots = TestKit::radar::OneParentSlots;

// I row 0.5 k^2 - 3 k, Q row sin(k): distinct values in every bin.
std::vector<float> Ramp(uint32_t bins) {
  std::vector<float> iq(2 * bins);
  for (uint32_t k = 0; k < bins; ++k) {
    iq[k] = 0.5f * k * k - 3.0f * k;
    iq[bins + k] = std::sin(static_cast<float>(k));
  }
  return iq;
}

// The full linear convolution in double, as a reference independent of CMSIS.
std::vector<double> Convolve(const float* x, size_t n, const std::vector<float>& h) {
  // The full output has n + K - 1 entries, where c[i + j] accumulates x[i] * h[j].
  std::vector<double> c(n + h.size() - 1, 0.0);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < h.size(); ++j) c[i + j] += static_cast<double>(x[i]) * h[j];
  return c;
}

// Reads the range information from the state changes written into the output record.
RangeInfo OutputInfo(FrameRecord& record) { return ReadRangeInfo(Quillon::Serialization::GetStateChanges(record)); }

}  // namespace

TEST(RangeDecimation, KeepsTheFilteredValueCentredOnEveryDthBin) {
  const std::vector<std::vector<float>> filters{
      {1.0f}, {0.25f, 0.5f, 0.25f}, {0.1f, 0.2f, 0.4f, 0.2f, 0.1f}, {0.5f, 0.5f}};
  const std::vector<int32_t> factors{2, 3};
  for (const auto& h : filters) {
    for (int32_t d : factors) {
      SCOPED_TRACE(testing::Message() << "K " << h.size() << " D " << d);
      RangeDecimation node(3);
      Configure(node, {{"DecimFactor", d}, {"CoeffsVec", h}});
      Slots s;
      const uint32_t n = 10;
      const auto x = Ramp(n);
      WriteTarnFrame(s.records[1], 5, x, RangeInfoSet(n, 0.5f, 0.25f));
      ASSERT_EQ(s.Run(node), ProcessResult::Continue);
      const auto out = ReadArray(s.records[2], kTarn, kBbiq);
      // Integer division drops the remainder, so n = 10 with d = 3 gives m = 3.
      const uint32_t m = n / static_cast<uint32_t>(d);
      ASSERT_EQ(out.shape, (std::vector<uint16_t>{2, static_cast<uint16_t>(m)}));
      for (uint32_t row = 0; row < 2; ++row) {
        const auto c = Convolve(x.data() + row * n, n, h);
        for (uint32_t i = 0; i < m; ++i)
          EXPECT_NEAR(out.floats[row * m + i], c[h.size() / 2 + i * d], 1e-5) << row << " " << i;
      }
    }
  }
}

TEST(RangeDecimation, UnitFilterPicksEverySecondBin) {
  RangeDecimation node(3);
  Configure(node, {{"DecimFactor", int32_t{2}}, {"CoeffsVec", std::vector<float>{1.0f}}});
  Slots s;
  const auto x = Ramp(10);
  WriteTarnFrame(s.records[1], 0, x, RangeInfoSet(10));
  s.Run(node);
  const std::vector<float> want{x[0], x[2], x[4], x[6], x[8], x[10], x[12], x[14], x[16], x[18]};
  EXPECT_EQ(ReadArray(s.records[2], kTarn, kBbiq).floats, want);
}

TEST(RangeDecimationBasic, SumsTheFirstMBinsOfEachGroupOverRootM) {
  struct Case {
    uint32_t n;
    int32_t d;
    int32_t m;
  };
  for (const Case c : {Case{9, 3, 2}, Case{10, 2, 1}, Case{12, 4, 4}, Case{11, 3, 3}}) {
    SCOPED_TRACE(testing::Message() << "N " << c.n << " D " << c.d << " M " << c.m);
    RangeDecimationBasic node(4);
    Configure(node, {{"DecimFactor", c.d}, {"NumRangeBinsToCombine", c.m}});
    Slots s;
    const auto x = Ramp(c.n);
    WriteTarnFrame(s.records[1], 0, x, RangeInfoSet(c.n));
    ASSERT_EQ(s.Run(node), ProcessResult::Continue);
    const auto out = ReadArray(s.records[2], kTarn, kBbiq).floats;
    // Bins past the last full group are unused; for example n = 11 with d = 3 gives three output
    // bins, and bins 9 and 10 are dropped.
    const uint32_t outBins = c.n / static_cast<uint32_t>(c.d);
    ASSERT_EQ(out.size(), 2u * outBins);
    for (uint32_t row = 0; row < 2; ++row)
      for (uint32_t i = 0; i < outBins; ++i) {
        double sum = 0;
        // Output i sums input bins i*d to i*d + m - 1 and divides by sqrt(m); for example n = 9, d
        // = 3, m = 2, i = 1 gives (x[3] + x[4]) / sqrt 2.
        for (int32_t j = 0; j < c.m; ++j) sum += x[row * c.n + i * c.d + j];
        EXPECT_NEAR(out[row * outBins + i], sum / std::sqrt(static_cast<double>(c.m)), 1e-5) << row << " " << i;
      }
  }
}

TEST(RangeDecimation, OutputRangeInformationOnTheFirstFrameOnly) {
  RangeDecimationBasic node(4);
  Configure(node, {{"DecimFactor", int32_t{3}}, {"NumRangeBinsToCombine", int32_t{2}}});
  Slots s;
  // With no input frame written yet, Process stops with Break.
  EXPECT_EQ(node.Process(s.records, {}, 2), ProcessResult::Break);
  WriteTarnFrame(s.records[1], 0, Ramp(9));
  // The frame has data but no range information, so the node still has no bin count and breaks.
  EXPECT_EQ(s.Run(node), ProcessResult::Break);  // no range information yet
  for (uint32_t frame = 1; frame < 4; ++frame) {
    WriteTarnFrame(s.records[1], frame, Ramp(9), RangeInfoSet(9, 0.75f, 0.125f));
    ASSERT_EQ(s.Run(node), ProcessResult::Continue);
    EXPECT_EQ(s.records[2].GetSequenceNumber(), frame);
    EXPECT_EQ(s.records[2].GetTimestamp(), 1000u + frame);
    // Only the first output frame carries state changes.
    EXPECT_EQ(HasStateChanges(s.records[2]), frame == 1);
    if (frame == 1) {
      const RangeInfo info = OutputInfo(s.records[2]);
      EXPECT_TRUE(info.valid);
      EXPECT_EQ(info.NumberOfBins, 3u);
      EXPECT_EQ(info.RangeOffset, 0.75f);
      // The offset passes through unchanged, while the bin length grows by the factor (0.125 * 3 =
      // 0.375) and the bin count shrinks by it (9 / 3 = 3).
      EXPECT_EQ(info.BinLength, 0.375f);
      EXPECT_EQ(info.DecimationFactor, 3);
    }
  }
}

TEST(RangeDecimation, FactorOneCopiesTheFrameByteForByteAfterTheWarning) {
  LogCapture log;
  RangeDecimation node(3);
  Configure(node, {{"DecimFactor", int32_t{1}}, {"CoeffsVec", std::vector<float>{0.25f, 0.5f, 0.25f}}});
  Slots s;
  for (uint32_t frame = 0; frame < 2; ++frame) {
    // Both frames, with and without range information, are copied unchanged, and the factor
    // warning is logged.
    WriteTarnFrame(s.records[1], frame, Ramp(10), frame == 0 ? RangeInfoSet(10) : Bytes{});
    ASSERT_EQ(s.Run(node), ProcessResult::Continue);
    const auto in = s.records[1].GetFrameBytes();
    const auto out = s.records[2].GetFrameBytes();
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), std::vector<uint8_t>(in.begin(), in.end()));
  }
  EXPECT_TRUE(log.Contains("RangeDecimationFactor < 2 in rangeDecim node, this node not needed or not configured\n"));
}

TEST(RangeDecimation, RefusesSettingsNoOutputCanBeFormedWith) {
  struct Case {
    const char* name;
    bool basic;
    Parameters parameters;
    const char* text;
  };
  const std::vector<Case> cases{
      {"12 coefficients",
       false,
       {{"DecimFactor", int32_t{2}}, {"CoeffsVec", std::vector<float>(12, 0.1f)}},
       "Number of range decimation filter coefficients too big in rangedecimation node"},
      {"no coefficients",
       false,
       {{"DecimFactor", int32_t{2}}},
       "rangeDecimation node 3: CoeffsVec is empty, expected 1 to 11 filter coefficients"},
      {"factor 0",
       false,
       {{"CoeffsVec", std::vector<float>{1.0f}}},
       "rangeDecimation node 3: DecimFactor 0 refused, expected input bins per output bin (at least 1)"},
      {"basic factor -2",
       true,
       {{"DecimFactor", int32_t{-2}}},
       "rangeDecimationBasic node 3: DecimFactor -2 refused, expected input bins per output bin (at least 1)"},
      {"basic M 0",
       true,
       {{"DecimFactor", int32_t{2}}, {"NumRangeBinsToCombine", int32_t{0}}},
       "number of bins to combine cant be zero"},
      {"basic M above D",
       true,
       {{"DecimFactor", int32_t{2}}, {"NumRangeBinsToCombine", int32_t{3}}},
       "number of bins to combine must be <= DecimFactor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<FlowNode> node;
    if (c.basic)
      node = std::make_unique<RangeDecimationBasic>(3);
    else
      node = std::make_unique<RangeDecimation>(3);
    Configure(*node, c.parameters);
    Slots s;
    WriteTarnFrame(s.records[1], 0, Ramp(10), RangeInfoSet(10));
    // These settings are accepted by Configure and refused only when a frame is processed; the
    // message includes the node id 3 where the node formats it.
    EXPECT_EQ(ErrorText([&] { s.Run(*node); }), c.text);
  }
  RangeDecimation node(3);
  // A coefficient vector longer than 600 is refused already at Configure, while exactly 600 is
  // accepted.
  EXPECT_EQ(ErrorText([&] {
              Configure(node, {{"CoeffsVec", std::vector<float>(601, 0.0f)}});
            }),
            "rangeDecimation node 3: CoeffsVec of 601 values refused, at most 600 are stored");
  EXPECT_NO_THROW(Configure(node, {{"CoeffsVec", std::vector<float>(600, 0.0f)}}));
}

TEST(RangeDecimation, RefusesInputsOfTheWrongShape) {
  struct Case {
    uint16_t rows;
    uint16_t bins;
    const char* text;
  };
  RangeDecimationBasic node(4);
  Configure(node, {{"DecimFactor", int32_t{2}}, {"NumRangeBinsToCombine", int32_t{2}}});
  Slots s;
  // The first frame sets NumberOfBins to 100, which the third case below is checked against.
  WriteTarnFrame(s.records[1], 0, std::vector<float>(200, 1.0f), RangeInfoSet(100));
  ASSERT_EQ(s.Run(node), ProcessResult::Continue);
  // The three cases are three rows, 301 bins (above the 300 limit) and 99 bins (not the 100
  // announced).
  for (const Case c :
       {Case{3, 100,
             "bad float data: ARRAY_SEMANTIC_BBIQ_FLOAT32 [3, 100] with 300 values refused, expected [2, range bins]"},
        Case{2, 301, "way too much float data: 301 range bins refused, at most 300"},
        Case{2, 99,
             "rangeDecimationBasic node 4: ARRAY_SEMANTIC_BBIQ_FLOAT32 [2, 99] with 198 values refused, expected [2, "
             "100] (NumberOfBins of the range information)"}}) {
    WriteFrame(s.records[1], 1, 1, kTarn,
               {{kBbiq, {c.rows, c.bins}, std::vector<float>(size_t{c.rows} * c.bins, 1.0f)}});
    EXPECT_EQ(ErrorText([&] { s.Run(node); }), c.text);
    // Running the same bad frame again throws again, so one refusal does not clear the fault.
    EXPECT_THROW(s.Run(node), FlowProcessError);
  }
}

TEST(RangeDecimation, LaterChangesOfTheFactorsAreIgnoredWithAWarning) {
  RangeDecimationBasic node(4);
  Configure(node, {{"DecimFactor", int32_t{2}}, {"NumRangeBinsToCombine", int32_t{1}}});
  Slots s;
  WriteTarnFrame(s.records[1], 0, Ramp(10), RangeInfoSet(10));
  ASSERT_EQ(s.Run(node), ProcessResult::Continue);
  LogCapture log;
  // The factors are fixed after the first run, so this set only produces the warning.
  Configure(node, {{"DecimFactor", int32_t{5}}, {"NumRangeBinsToCombine", int32_t{5}}});
  EXPECT_TRUE(log.Contains("rangeDecimationBasic node 4: DecimFactor and NumRangeBinsToCombine are taken at set-up"));
  const auto x = Ramp(10);
  WriteTarnFrame(s.records[1], 1, x);
  ASSERT_EQ(s.Run(node), ProcessResult::Continue);
  const auto out = ReadArray(s.records[2], kTarn, kBbiq).floats;
  ASSERT_EQ(out.size(), 10u);
  // The output is still D = 2 and M = 1, giving 2 rows of 5 bins, so out[1] is x[2] divided by
  // sqrt 1.
  EXPECT_EQ(out[1], x[2]);
}

TEST(RangeDecimation, TypeNamesCreateTheirClasses) {
  auto make = [](const char* name) {
    // The registry is keyed by the Fnv1a32 hash of the type name; factory(31) builds a node with
    // id 31, and dynamic_cast checks that the right class came back.
    auto factory = NodeRegistry::Instance().Find(Quillon::Serialization::Fnv1a32(name));
    EXPECT_TRUE(factory) << name;
    return factory ? factory(31) : nullptr;
  };
  EXPECT_NE(dynamic_cast<RangeDecimation*>(make("rangeDecimation").get()), nullptr);
  EXPECT_NE(dynamic_cast<RangeDecimationBasic*>(make("rangeDecimationBasic").get()), nullptr);
}
