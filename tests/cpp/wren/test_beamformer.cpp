// "DigitalBeamformer" and "CombineBeamsIntoMultiple": steering weights, waiting for the range
// information and forwarding it once, and the refusals of frames that do not fit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Nodes/Wren/DigitalBeamFormer/CombineBeamsIntoMultiple.hpp"
#include "Nodes/Wren/DigitalBeamFormer/DigitalBeamformer.hpp"
#include "WrenNodeTesting.hpp"
#include "kit/ErrorText.hpp"

using namespace Quillon::Corvane;
using namespace Quillon::Corvane::TestKit::wren;
using Quillon::Corvane::TestKit::ErrorText;
namespace radar = Quillon::Corvane::TestKit::radar;

namespace {

// [2 channels, 2, 3 bins]: channel 0 I, Q, then channel 1 I, Q.
const std::vector<float> kFrame{1, 2, 3, -1, 0.5f, 4, 10, -20, 30, 7, 8, -9};

// Matches a fragment rather than the whole message, so each refusal case only has to name the part
// of the text it is about.
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Builds the expected beam without the node, in double. Weights are (re, im) pairs indexed by
// [tx][channel] with two channels per row, so channel c of row tx sits at 2 * (tx * 2 + c).
// Example with row 0 weights (1, 0) and (0, 1), bin 0: channel 0 gives I 1, Q -1, and channel 1 (a
// 10, b 7) adds I -7, Q 10, so the result is I -6, Q 9.
std::vector<float> Beam(const std::vector<float>& weights, uint32_t rxMask, size_t tx) {
  // Independent of the node: complex arithmetic in double over the recorded channels.
  std::vector<double> i(3, 0.0), q(3, 0.0);
  // Only channel bits 0 and 1 are looked at, since kFrame holds exactly two channels.
  for (size_t c = 0; c < 2; ++c) {
    // A channel whose rx bit is clear adds nothing, so rx mask 1 or 2 leaves that channel out of
    // the sum entirely.
    if (!(rxMask >> c & 1u)) continue;
    const double wr = weights[2 * (tx * 2 + c)];
    const double wi = weights[2 * (tx * 2 + c) + 1];
    for (size_t n = 0; n < 3; ++n) {
      const double a = kFrame[c * 6 + n];
      const double b = kFrame[c * 6 + 3 + n];
      // Complex product (a + jb)(wr + j wi), added into the beam for this bin.
      i[n] += a * wr - b * wi;
      q[n] += a * wi + b * wr;
    }
  }
  std::vector<float> out;
  for (double v : i) out.push_back(static_cast<float>(v));
  for (double v : q) out.push_back(static_cast<float>(v));
  return out;
}

}  // namespace

// In every case the hand-written weights equal amp times (cos phase, sin phase), with phase in
// degrees and amp 1 when SteeringAmp is absent. For example, 2 at 180 degrees gives (-2, 0), and
// 0.5 at -90 degrees gives (0, -0.5).
TEST(DigitalBeamformer, SteersTheRecordedChannels) {
  struct Case {
    std::vector<float> phase, amp;
    uint32_t tx, rx;
    std::vector<float> weights;  // (re, im) per [transmitter][channel]
  };
  // The first three cases share one table and vary only the rx mask. The last two use row 1 (tx
  // mask 2) with mixed amplitudes.
  const std::vector<Case> cases{
      {{0, 90, 0, 0}, {}, 1, 3, {1, 0, 0, 1, 1, 0, 1, 0}},  // channel 0 + j channel 1
      {{0, 90, 0, 0}, {}, 1, 1, {1, 0, 0, 1, 1, 0, 1, 0}},  // channel 0 only
      {{0, 90, 0, 0}, {}, 1, 2, {1, 0, 0, 1, 1, 0, 1, 0}},  // channel 1 with its own weight
      {{0, 0, 180, -90}, {1, 1, 2, 0.5f}, 2, 3, {1, 0, 1, 0, -2, 0, 0, -0.5f}},
      {{0, 0, 180, -90}, {1, 1, 2, 0.5f}, 2, 2, {1, 0, 1, 0, -2, 0, 0, -0.5f}},
  };
  for (size_t n = 0; n < cases.size(); ++n) {
    const Case& k = cases[n];
    // A fresh node for each case, so nothing converted or remembered from an earlier case carries
    // over.
    DigitalBeamformer node(9);
    // channel_count is the number of steering-table rows (transmitters), so four phases form 2
    // rows of 2 channels.
    Parameters parameters{{"channel_count", int32_t{2}}, {"BeamIndex", int32_t{5}}, {"SteeringPhase", k.phase}};
    if (!k.amp.empty()) parameters.emplace_back("SteeringAmp", k.amp);
    Configure(node, parameters);
    Slots s;
    // Frame: sequence 3, 2 channels, 3 range bins, with range information of 3 bins. The next test
    // shows that without range information the node answers Break instead of Continue.
    radar::WriteWrenFrame(s.records[1], 3, 2, kFrame, k.tx, k.rx, radar::RangeInfoSet(3));
    ASSERT_EQ(s.Run(node), ProcessResult::Continue) << n;
    const auto beam = radar::ReadArray(s.Out(), radar::kTarn, radar::kBbiq);
    EXPECT_EQ(beam.shape, (std::vector<uint16_t>{2, 3}));
    // Tx mask 1 selects row 0 and tx mask 2 selects row 1 of the weights.
    const auto want = Beam(k.weights, k.rx, k.tx == 2 ? 1 : 0);
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(beam.floats[i], want[i], 1e-5) << n << " " << i;
    // The configured BeamIndex is published as its own array next to the beam.
    EXPECT_EQ(radar::ReadArray(s.Out(), radar::kTarn, kBeamIndex).ints, std::vector<int32_t>{5});
    // The rx mask of the input frame is passed through unchanged.
    EXPECT_EQ(radar::ReadArray(s.Out(), radar::kTarn, radar::kRxMask).uints, std::vector<uint32_t>{k.rx});
    EXPECT_EQ(radar::ArraySemantics(s.Out()),
              (std::vector<uint32_t>{radar::kRxMask, radar::kTxMask, radar::kBbiq, kBeamIndex}));
  }
}

// The node gives no output until a frame carries range information. That information is then
// forwarded on the first output only, and kept for later frames that carry none.
TEST(DigitalBeamformer, WaitsForTheRangeInformationAndForwardsItOnce) {
  DigitalBeamformer node(9);
  Configure(node, {{"channel_count", int32_t{1}}, {"SteeringPhase", std::vector<float>{0, 0}}});
  Slots s;
  // No range information yet, so the frame yields Break.
  radar::WriteWrenFrame(s.records[1], 0, 2, kFrame, 1, 3);
  EXPECT_EQ(s.Run(node), ProcessResult::Break);
  radar::WriteWrenFrame(s.records[1], 1, 2, kFrame, 1, 3, radar::RangeInfoSet(3, 0.5f, 0.25f));
  ASSERT_EQ(s.Run(node), ProcessResult::Continue);
  // The range information just received is forwarded as state changes, on sequence 1.
  EXPECT_TRUE(radar::HasStateChanges(s.Out()));
  EXPECT_EQ(s.Out().GetSequenceNumber(), 1u);
  radar::WriteWrenFrame(s.records[1], 2, 2, kFrame, 1, 3, radar::RangeInfoSet(3));
  ASSERT_EQ(s.Run(node), ProcessResult::Continue);
  // A second range information is not forwarded again.
  EXPECT_FALSE(radar::HasStateChanges(s.Out()));
  // Tables already converted: weights later set are taken as they stand.
  Configure(node, {{"SteeringPhase", std::vector<float>{2, 0}}, {"SteeringAmp", std::vector<float>{0, 0}}});
  // This frame carries no range information and still runs, because the earlier one is remembered.
  radar::WriteWrenFrame(s.records[1], 3, 2, kFrame, 1, 1);
  ASSERT_EQ(s.Run(node), ProcessResult::Continue);
  // Only channel 0 is recorded (rx mask 1), and every value is doubled: I 1, 2, 3 becomes 2, 4, 6.
  // So phase 2 with amplitude 0 acts as the weight (2, 0).
  EXPECT_EQ(radar::ReadArray(s.Out(), radar::kTarn, radar::kBbiq).floats, (std::vector<float>{2, 4, 6, -2, 1, 8}));
}

// Each case gets its own node and frame. The expected text only has to appear somewhere in the
// error message.
TEST(DigitalBeamformer, RefusesFramesAndTablesThatDoNotFit) {
  struct Case {
    const char* name;
    int32_t transmitters;
    std::vector<float> phase;
    uint32_t tx, rx;
    uint32_t rangeBins;
    const char* text;
  };
  // The "bins" case carries range information of 4 bins with a 3-bin frame. The "row" case has a
  // one-row table but tx mask 2, which asks for row 1.
  const std::vector<Case> cases{
      {"no transmitter", 2, {0, 0, 0, 0}, 0, 3, 3, "No active Tx channel in tx_mask in downconverter node"},
      {"short tables", 2, {0, 0, 0}, 1, 3, 3, "steering tables of 3 phases and 3 amplitudes refused"},
      {"bins",
       2,
       {0, 0, 0, 0},
       1,
       3,
       4,
       "DigitalBeamformer node 9: ARRAY_SEMANTIC_BBIQ_FLOAT32 [2, 2, 3] with 12 values refused, expected [2, 2, 4] "
       "(NumberOfBins of the range information)"},
      {"row", 1, {0, 0}, 2, 3, 3, "Tx index 1 refused, the steering tables have channel_count 1 rows"},
  };
  for (const Case& k : cases) {
    DigitalBeamformer node(9);
    Configure(node, {{"channel_count", k.transmitters}, {"SteeringPhase", k.phase}});
    Slots s;
    radar::WriteWrenFrame(s.records[1], 0, 2, kFrame, k.tx, k.rx, radar::RangeInfoSet(k.rangeBins));
    // The second ErrorText call only feeds the failure message, so a case that fails shows the
    // text actually produced.
    EXPECT_TRUE(Contains(ErrorText([&] { s.Run(node); }), k.text)) << k.name << ": " << ErrorText([&] { s.Run(node); });
  }
  DigitalBeamformer node(9);
  // A table of five phases is refused at configuration with FlowConfigurationError.
  EXPECT_THROW(Configure(node, {{"SteeringPhase", std::vector<float>(5, 0.0f)}}), FlowConfigurationError);
  Slots s;
  // The beam array must have 3 dimensions, so a [2, 3] array is refused even under the Wren
  // signal.
  radar::WriteFrame(s.records[1], 0, 0, radar::kWren, {{radar::kBbiq, {2, 3}, std::vector<float>(6)}});
  EXPECT_TRUE(Contains(ErrorText([&] { s.Run(node); }), "refused, needs 3 dimensions"));
  // The same array under the Tarn signal is refused as the wrong signal, with this exact text.
  radar::WriteFrame(s.records[1], 0, 0, radar::kTarn, {{radar::kBbiq, {2, 3}, std::vector<float>(6)}});
  EXPECT_EQ(ErrorText([&] { s.Run(node); }),
            "Digitalbeamformer expected signal SIGNAL_SEMANTIC_FSB / ARRAY_SEMANTIC_BBIQ_FLOAT32 see Semantics");
}

// Three parents each give a [2, 300] beam; the node stacks them into [3, 2, 300] in parent order.
// Each value is 1000 * p + n, so a misplaced row shows up directly.
TEST(CombineBeamsIntoMultiple, GathersOneRowPairPerParent) {
  CombineBeamsIntoMultiple node(11);
  Slots s;
  s.parents = {1, 2, 3};
  auto beam = [](size_t p) {
    std::vector<float> iq(600);
    for (size_t n = 0; n < iq.size(); ++n) iq[n] = static_cast<float>(1000 * p + n);
    return iq;
  };
  for (size_t p = 0; p < 3; ++p) radar::WriteTarnFrame(s.records[1 + p], static_cast<uint32_t>(p + 20), beam(p));
  // No parent has range information yet, so the node waits.
  EXPECT_EQ(s.Run(node), ProcessResult::Break);
  radar::WriteTarnFrame(s.records[2], 21, beam(1), radar::RangeInfoSet(300));
  // Range information on parent 1 alone is not enough.
  EXPECT_EQ(s.Run(node), ProcessResult::Break);  // the range information is looked for from parent 0 on
  radar::WriteTarnFrame(s.records[1], 20, beam(0), radar::RangeInfoSet(300));
  ASSERT_EQ(s.Run(node), ProcessResult::Continue);
  const auto out = radar::ReadArray(s.Out(), radar::kTarn, radar::kBbiq);
  EXPECT_EQ(out.shape, (std::vector<uint16_t>{3, 2, 300}));
  std::vector<float> want;
  for (size_t p = 0; p < 3; ++p) {
    const auto b = beam(p);
    want.insert(want.end(), b.begin(), b.end());
  }
  // Parent 0's 600 values come first, then parent 1's, then parent 2's.
  EXPECT_EQ(out.floats, want);
  // Sequence and timestamp equal those of the frame written for the last parent (sequence 22,
  // timestamp 1022), not parent 0's 20.
  EXPECT_EQ(s.Out().GetSequenceNumber(), 22u);
  EXPECT_EQ(s.Out().GetTimestamp(), 1022u);
  EXPECT_TRUE(radar::HasStateChanges(s.Out()));
  // Running again on the same records produces output, but the range information is not forwarded
  // a second time.
  ASSERT_EQ(s.Run(node), ProcessResult::Continue);
  EXPECT_FALSE(radar::HasStateChanges(s.Out()));
  // A parent beam of 500 floats ([2, 250]) no longer matches and is refused, with the parent
  // named.
  radar::WriteTarnFrame(s.records[3], 23, std::vector<float>(500, 1.0f));
  EXPECT_TRUE(Contains(ErrorText([&] { s.Run(node); }), "parent 2: ARRAY_SEMANTIC_BBIQ_FLOAT32 [2, 250]"));
}

// Four parents of 2 x 300 floats need 2400, more than the 1800 the store holds, which is three
// parents' worth.
TEST(CombineBeamsIntoMultiple, RefusesMoreThanItsStoreHolds) {
  CombineBeamsIntoMultiple node(11);
  Slots s;
  s.parents = {0, 1, 2, 3};
  for (size_t p = 0; p < 4; ++p)
    radar::WriteTarnFrame(s.records[p], 0, std::vector<float>(600, 1.0f), radar::RangeInfoSet(300));
  EXPECT_EQ(ErrorText([&] { s.Run(node); }),
            "CombineBeamsIntoMultiple node 11: 4 parents x 2 x 300 bins refused, the store holds at most 1800 floats");
}
