// The MTI post-scaling family: the inverse power response of the MTI taps on the FFT grid, capped
// near zero Doppler, multiplied into the Doppler rows and fft-shifted map rows in place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <variant>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeParameterDelivery.hpp"
#include "Core/NodeRegistry.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Nodes/RangeDoppler/MTIPostScalingNode.hpp"
#include "kit/ErrorText.hpp"
#include "kit/LogCapture.hpp"
#include "kit/RadarFrames.hpp"

using namespace Quillon::Corvane;
using namespace Quillon::Corvane::TestKit::radar;
using Quillon::Corvane::TestKit::ErrorText;
using Quillon::Corvane::TestKit::LogCapture;
namespace ser = ::Quillon::Serialization;

namespace {

// A single section, index 0, tagged by the hash of "mti", which is the section KeysSet fills.
const std::vector<SectionRef> kSections{{0, ser::Fnv1a32("mti")}};

// Taps, the saturation index K, and whether the fft-shifted map rows are scaled too.
Bytes KeysSet(const std::vector<float>& taps, int32_t k, bool map) {
  return MakeSet(
      {{"mti", {{"MTIFilterCoeffsVec", taps}, {"MtiFilterMaxIndexSaturation", k}, {"OutputRangeDoppler2D", map}}}});
}

// Id 9 is the "node 9" in the expected error texts. The parameters are delivered at once, so a
// refusal made at delivery surfaces from Make itself.
std::shared_ptr<FlowNode> Make(const char* type, const std::vector<float>& taps, int32_t k, bool map = false) {
  auto factory = NodeRegistry::Instance().Find(ser::Fnv1a32(type));
  EXPECT_TRUE(factory) << type;
  auto node = factory(9);
  node->SetParameters(FlowContext{}, KeysSet(taps, k, map), kSections);
  return node;
}

// Record 0 is unused. The node reads and scales record 1 in place, which the parent list {1}
// points it to.
struct Slot {
  std::vector<FrameRecord> records = std::vector<FrameRecord>(2);
  std::vector<uint32_t> parent{1};
  // The row is written as shape [1, n] and the map as [mapRows, size / mapRows], so a map needs a
  // nonzero mapRows. Arrays are sorted by semantic so the frame lists them in the same order
  // whichever were given.
  void Write(const std::vector<float>& row, const std::vector<float>& map = {}, uint16_t mapRows = 0) {
    std::vector<FloatArray> arrays{{kRdPower, {1, static_cast<uint16_t>(row.size())}, row}};
    if (!map.empty()) arrays.push_back({kPowerMap, {mapRows, static_cast<uint16_t>(map.size() / mapRows)}, map});
    std::sort(arrays.begin(), arrays.end(), [](auto& a, auto& b) { return a.semantic < b.semantic; });
    WriteFrame(records[1], 1, 1, kRangeDoppler, arrays);
  }
  // Output index 1 is the parent record itself, so the scaling happens in place.
  ProcessResult Run(FlowNode& node) { return node.Process(records, parent, 1); }
  std::vector<float> Row() { return ReadArray(records[1], kRangeDoppler, kRdPower).floats; }
  std::vector<float> Map() { return ReadArray(records[1], kRangeDoppler, kPowerMap).floats; }
};

// 1 / (2 - 2 cos(2 pi k / 16)): the two-pulse canceller's inverse power response.
double Inverse(int k) { return 1.0 / (2.0 - 2.0 * std::cos(2.0 * std::numbers::pi * k / 16.0)); }

}  // namespace

// A row of ones makes each output bin equal to its scale. K 0 caps only bin 0. K 2 caps the bins
// within two of zero on both sides. K 7 caps every bin but 8, the farthest from zero Doppler.
TEST(MTIPostScaling, ScaleIsTheCappedInverseResponse) {
  struct Case {
    int32_t k;
    std::vector<int> capped;  // bins that take the scale of bin max(k, 1)
  };
  for (const Case& c :
       {Case{0, {0}}, Case{2, {0, 1, 2, 14, 15}}, Case{7, {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15}}}) {
    auto node = Make("mtiPostScaling_16", {1.0f, -1.0f}, c.k);
    Slot s;
    s.Write(std::vector<float>(16, 1.0f));
    ASSERT_EQ(s.Run(*node), ProcessResult::Continue);
    const auto row = s.Row();
    // Capped bins take the scale of bin max(K, 1). For example, K 0 gives bin 0 the value 1 / (2 -
    // 2 cos(pi / 8)), about 6.57.
    const int cap = std::max(c.k, 1);
    for (int k = 0; k < 16; ++k) {
      const bool capped = std::find(c.capped.begin(), c.capped.end(), k) != c.capped.end();
      // Relative tolerance, since the scales range from about 6.57 down to 0.25 at bin 8.
      EXPECT_NEAR(row[k], Inverse(capped ? cap : k), 1e-5 * Inverse(capped ? cap : k)) << "K " << c.k << " bin " << k;
    }
  }
  // K -1 caps nothing: bin 0 of a canceller divides by zero.
  auto open = Make("mtiPostScaling", {1.0f, -1.0f}, -1);
  // The unsized node takes its size, 16, from this row. Bin 8 gives 2 × 1 / (2 - 2 cos(pi)) = 0.5.
  Slot s;
  s.Write(std::vector<float>(16, 2.0f));
  ASSERT_EQ(s.Run(*open), ProcessResult::Continue);
  EXPECT_TRUE(std::isinf(s.Row()[0]));
  EXPECT_NEAR(s.Row()[8], 2.0 * Inverse(8), 1e-6);
}

// Column c of a map row holds bin (c + 8) mod 16. Column 8 gets the scale of bin 0, column 0 that
// of bin 8, and column 15 that of bin 7.
TEST(MTIPostScaling, MapRowsAreScaledInShiftedOrderAndOnlyWhenAsked) {
  auto node = Make("mtiPostScaling_16", {1.0f, -1.0f}, 0, true);
  // The typed instance for 16 is needed to read Scale() for comparison.
  auto* typed = dynamic_cast<MTIPostScalingNode<16>*>(node.get());
  ASSERT_NE(typed, nullptr);
  Slot s;
  // 48 map floats as 3 rows of 16.
  s.Write(std::vector<float>(16, 1.0f), std::vector<float>(48, 1.0f), 3);
  ASSERT_EQ(s.Run(*node), ProcessResult::Continue);
  const auto scale = typed->Scale();
  const auto map = s.Map();
  for (int r = 0; r < 3; ++r) {
    EXPECT_EQ(map[r * 16 + 8], scale[0]);  // zero Doppler sits in column 8
    EXPECT_EQ(map[r * 16 + 0], scale[8]);
    EXPECT_EQ(map[r * 16 + 15], scale[7]);
  }
  // With map scaling on, a frame without a map is still processed.
  s.Write(std::vector<float>(16, 1.0f));  // no map in this frame: the row alone
  EXPECT_EQ(s.Run(*node), ProcessResult::Continue);

  // With map scaling off, a present map is left exactly as written.
  auto rowOnly = Make("mtiPostScaling_16", {1.0f, -1.0f}, 0, false);
  s.Write(std::vector<float>(16, 1.0f), std::vector<float>(48, 1.0f), 3);
  ASSERT_EQ(s.Run(*rowOnly), ProcessResult::Continue);
  EXPECT_EQ(s.Map(), std::vector<float>(48, 1.0f));
}

// Each case writes a frame of rows × n ones and expects its text within the Process error.
TEST(MTIPostScaling, Refusals) {
  struct Case {
    const char* type;
    std::vector<float> taps;
    int32_t k;
    uint16_t rows;
    uint16_t n;
    std::string text;
  };
  // K equal to half the FFT size is refused for both the fixed and the unsized node. Also refused:
  // a 32 node fed rows of 16, an unsized node fed 24 bins, a frame with two rows, and an empty tap
  // list.
  const std::vector<Case> cases{
      {"mtiPostScaling_16",
       {1, -1},
       8,
       1,
       16,
       "MtiFilterMaxIndexSaturation in mtipostscaling node too big, must be <fftsize/2 (mtiPostScaling_16 node 9: "
       "MtiFilterMaxIndexSaturation = 8, expected below 8, half the FFT size 16)"},
      {"mtiPostScaling",
       {1, -1},
       8,
       1,
       16,
       "MtiFilterMaxIndexSaturation in mtipostscaling node too big, must be <fftsize/2 (mtiPostScaling node 9: "
       "MtiFilterMaxIndexSaturation = 8, expected below 8, half the FFT size 16)"},
      {"mtiPostScaling_32",
       {1, -1},
       0,
       1,
       16,
       "fftsize in parameter file not matching specified mtipostscaling node with fftsize=32 (mtiPostScaling_32 node "
       "9: power rows of 16 Doppler bins, expected 32, the FFTSize of the range-Doppler node before it)"},
      {"mtiPostScaling", {1, -1}, 0, 1, 24, "fftsize not supported in rangedoppler node"},
      {"mtiPostScaling_16", {1, -1}, 0, 2, 16, "bad float data"},
      {"mtiPostScaling_16", {}, 0, 1, 16, "MTIFilterCoeffsVec holds no taps"},
  };
  for (const Case& c : cases) {
    auto node = Make(c.type, c.taps, c.k);
    std::vector<FrameRecord> records(2);
    WriteFrame(records[1], 1, 1, kRangeDoppler,
               {{kRdPower, {c.rows, c.n}, std::vector<float>(size_t{c.rows} * c.n, 1.0f)}});
    const std::vector<uint32_t> parent{1};
    const std::string text = ErrorText([&] { node->Process(records, parent, 1); });
    EXPECT_NE(text.find(c.text), std::string::npos) << c.type << ": " << text;
  }
  // Five taps are refused while Make delivers the parameters, before any frame.
  EXPECT_NE(ErrorText([] { Make("mtiPostScaling_16", {1, 2, 3, 4, 5}, 0); }).find("holds 5 taps"), std::string::npos);

  // A fixed size refuses K as soon as the delivery is complete; the size of "mtiPostScaling" is only
  // known at the first frame.
  const auto tooBig = Make("mtiPostScaling_16", {1, -1}, 8);
  // The fixed node knows its size, so K is checked without any frame.
  EXPECT_EQ(ErrorText([&] { CheckDeliveredParameters(*tooBig); }),
            "MtiFilterMaxIndexSaturation in mtipostscaling node too big, must be <fftsize/2 (mtiPostScaling_16 node 9: "
            "MtiFilterMaxIndexSaturation = 8, expected below 8, half the FFT size 16)");
  // 7 is below 8, half of 16.
  EXPECT_NO_THROW(CheckDeliveredParameters(*Make("mtiPostScaling_16", {1, -1}, 7)));
  // The unsized node cannot judge K until a row gives its size, so even 4000 passes.
  EXPECT_NO_THROW(CheckDeliveredParameters(*Make("mtiPostScaling", {1, -1}, 4000)));

  // A failed first frame leaves the node unset: once the row fits, the next frame sets it up.
  auto node = Make("mtiPostScaling_16", {1, -1}, 0);
  Slot s;
  s.Write(std::vector<float>(32, 1.0f));
  // Refused against the fixed size 16 before any setup.
  EXPECT_NE(ErrorText([&] { s.Run(*node); }).find("fftsize=16"), std::string::npos);
  s.Write(std::vector<float>(16, 1.0f));
  // The failed frame left nothing set, so a fitting row now sets the node up.
  EXPECT_EQ(s.Run(*node), ProcessResult::Continue);
  s.Write(std::vector<float>(32, 1.0f));  // a later row of another length
  // After setup, the length is held to the set-up size.
  EXPECT_NE(ErrorText([&] { s.Run(*node); }).find("set up for 16"), std::string::npos);
  std::vector<FrameRecord> records(2);
  // A frame with no arrays is refused, naming the expected signal and array.
  WriteFrame(records[1], 1, 1, kRangeDoppler, {});
  const std::vector<uint32_t> parent{1};
  EXPECT_NE(ErrorText([&] { node->Process(records, parent, 1); })
                .find("mtiPostScaling expected signal SIGNAL_SEMANTIC_RANGEDOPPLER / SIGNAL_SEMANTIC_RANGEDOPPLER see "
                      "Semantics"),
            std::string::npos);
}

// The initialisation line is logged on setup only, not on each frame.
TEST(MTIPostScaling, InitialisedLineOnce) {
  LogCapture log;
  auto node = Make("mtiPostScaling_16", {1, -1}, 0);
  Slot s;
  for (int i = 0; i < 3; ++i) {
    s.Write(std::vector<float>(16, 1.0f));
    s.Run(*node);
  }
  size_t count = 0;
  // Each search restarts one past the last hit, so overlapping matches are counted too.
  for (size_t at = 0; (at = log.Text().find("initialised mtiPostScalingNode: 9", at)) != std::string::npos; ++at)
    ++count;
  EXPECT_EQ(count, 1u);
}
