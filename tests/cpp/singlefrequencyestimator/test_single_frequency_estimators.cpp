// "SingleFrequencyEstimator" and "SingleFrequencyEstimatorDiffPhase", in place: the smoothed lag
// products, the receive-phase difference, the Tx1-to-Tx2 lag product, mode gating and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistry.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "kit/ErrorText.hpp"
#include "kit/RadarFrames.hpp"

using namespace Quillon::Corvane;
using Quillon::Corvane::TestKit::ErrorText;
namespace radar = Quillon::Corvane::TestKit::radar;

namespace {

using C = std::complex<double>;

// The one section reference passed on every Configure: type hash 0 and the name hash of "sfe", the
// section that radar::MakeSet fills from the given parameters.
const std::vector<SectionRef> kSections{{0, Quillon::Serialization::Fnv1a32("sfe")}};

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// An in-place node on records[1]; the frames it changes are read back from there.
struct Rig {
  // Looks the node type up by the Fnv1a32 hash of its name and creates it with id 17, the id the
  // refusal texts quote as "node 17"; passing inPlace false leaves the flag unset so the BuildUp
  // refusal can be tested.
  Rig(const char* type, const radar::Parameters& parameters, bool inPlace = true) {
    auto factory = NodeRegistry::Instance().Find(Quillon::Serialization::Fnv1a32(type));
    EXPECT_TRUE(factory) << type;
    node = factory(17);
    if (inPlace) node->flags |= NodeFlags::InPlace;
    Configure(parameters);
  }
  // May be called again on a built node; the Refusals tests show a NaN SmoothCoeff throwing and a
  // value of another type being ignored, so the earlier setting stays.
  void Configure(const radar::Parameters& parameters) {
    node->SetParameters(FlowContext{}, radar::MakeSet({{"sfe", parameters}}), kSections);
  }
  // records[1] is both the input and, in place, the output; the parent list {1} points the node at
  // it.
  ProcessResult Run() { return node->Process(records, parent, 1); }

  // Single channel: complex bins -> [2, n].
  ProcessResult FeedTarn(const std::vector<C>& x, const radar::Bytes& changes = {}) {
    // Lays out [2, n]: all real parts first, then all imaginary parts; sequence is incremented
    // before writing, so the first frame carries sequence 1.
    std::vector<float> iq;
    for (const C& c : x) iq.push_back(static_cast<float>(c.real()));
    for (const C& c : x) iq.push_back(static_cast<float>(c.imag()));
    radar::WriteTarnFrame(records[1], ++sequence, iq, changes);
    return Run();
  }
  std::vector<C> Tarn() {
    // Reads the same layout back: bin k is floats[k] + i·floats[n + k].
    const auto view = radar::ReadArray(records[1], radar::kTarn, radar::kBbiq);
    const size_t n = view.shape.at(1);
    std::vector<C> x;
    for (size_t k = 0; k < n; ++k) x.emplace_back(view.floats[k], view.floats[n + k]);
    return x;
  }

  // Multi-channel: one complex row per channel -> [channels, 2, bins].
  ProcessResult FeedWren(const std::vector<std::vector<C>>& channels, uint32_t txMask,
                         const radar::Bytes& changes = {}) {
    // Each channel contributes its real row and then its imaginary row, giving [channels, 2,
    // bins].
    std::vector<float> bbiq;
    for (const auto& channel : channels) {
      for (const C& c : channel) bbiq.push_back(static_cast<float>(c.real()));
      for (const C& c : channel) bbiq.push_back(static_cast<float>(c.imag()));
    }
    radar::WriteWrenFrame(records[1], ++sequence, static_cast<uint16_t>(channels.size()), bbiq, txMask, 3, changes);
    return Run();
  }
  std::vector<std::vector<C>> Wren() {
    const auto view = radar::ReadArray(records[1], radar::kWren, radar::kBbiq);
    // Channel c's real row starts at 2·c·bins and its imaginary row at (2·c + 1)·bins; for bins 3
    // and c 1 that is floats 6..8 and 9..11.
    const size_t bins = view.shape.at(2);
    std::vector<std::vector<C>> out(view.shape.at(0));
    for (size_t c = 0; c < out.size(); ++c)
      for (size_t k = 0; k < bins; ++k)
        out[c].emplace_back(view.floats[2 * c * bins + k], view.floats[(2 * c + 1) * bins + k]);
    return out;
  }

  std::shared_ptr<FlowNode> node;
  std::vector<FrameRecord> records = std::vector<FrameRecord>(2);
  std::vector<uint32_t> parent{1};
  uint32_t sequence = 0;
};

// A size mismatch stops only this helper; otherwise each bin must lie within tolerance of the
// wanted value by complex distance.
void ExpectNear(const std::vector<C>& got, const std::vector<C>& want, double tolerance, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t k = 0; k < got.size(); ++k) EXPECT_LT(std::abs(got[k] - want[k]), tolerance) << what << " bin " << k;
}

}  // namespace

// --- SingleFrequencyEstimator ------------------------------------------------------------------

TEST(SingleFrequencyEstimator, PhaseStepPerFrameFromTheSecondFrame) {
  // With no SmoothCoeff the output is the plain lag product x_t·conj(x_{t−1}); bin 0 steps 0.1 rad
  // per frame at amplitude 1 (product 1∠0.1), bin 1 steps −0.3 at amplitude 2 (product 4∠−0.3),
  // and the first frame, with no predecessor, comes out zero.
  Rig rig("SingleFrequencyEstimator", {});
  rig.node->BuildUp();
  for (int t = 0; t < 6; ++t) {
    const std::vector<C> x{std::polar(1.0, 0.1 * t), std::polar(2.0, -0.3 * t), C{}};
    ASSERT_EQ(rig.FeedTarn(x, t == 0 ? radar::RangeInfoSet(3) : radar::Bytes{}), ProcessResult::Continue);
    const auto y = rig.Tarn();
    if (t == 0) {
      ExpectNear(y, {C{}, C{}, C{}}, 1e-12, "first frame");
      continue;
    }
    EXPECT_NEAR(std::arg(y[0]), 0.1, 1e-5) << t;
    EXPECT_NEAR(std::abs(y[0]), 1.0, 1e-5) << t;
    EXPECT_NEAR(std::arg(y[1]), -0.3, 1e-5) << t;
    EXPECT_NEAR(std::abs(y[1]), 4.0, 1e-4) << t;
  }
}

// A constant input of 2 gives a lag product of 4 each frame, and each output is 0.5·previous +
// 0.5·4 starting from the first frame's 0, so 2, 3, 3.5, 3.75.
TEST(SingleFrequencyEstimator, SmoothsTheLagProducts) {
  Rig rig("SingleFrequencyEstimator", {{"SmoothCoeff", 0.5f}});
  rig.node->BuildUp();
  const std::vector<double> want{0, 2, 3, 3.5, 3.75};
  for (size_t t = 0; t < want.size(); ++t) {
    rig.FeedTarn({C{2.0, 0.0}}, t == 0 ? radar::RangeInfoSet(1) : radar::Bytes{});
    ExpectNear(rig.Tarn(), {C{want[t], 0.0}}, 1e-6, "frame " + std::to_string(t));
  }
}

// Without range information the node answers Break and leaves the frame as it was; those frames
// are not remembered, so the first frame with range information still comes out zero.
TEST(SingleFrequencyEstimator, WaitsForTheRangeInformationWithTheFrameUntouched) {
  Rig rig("SingleFrequencyEstimator", {});
  rig.node->BuildUp();
  for (int t = 0; t < 2; ++t) {
    ASSERT_EQ(rig.FeedTarn({C{1, 2}, C{3, 4}}), ProcessResult::Break);
    ExpectNear(rig.Tarn(), {C{1, 2}, C{3, 4}}, 0.0 + 1e-12, "untouched");
  }
  ASSERT_EQ(rig.FeedTarn({C{1, 2}, C{3, 4}}, radar::RangeInfoSet(2)), ProcessResult::Continue);
  ExpectNear(rig.Tarn(), {C{}, C{}}, 1e-12, "first processed frame");
}

// Its stores hold each bin of the range information in its place: a frame of fewer or more bins would
// be read as if its bins were the first ones of the range information.
TEST(SingleFrequencyEstimator, FramesWhoseBinsDisagreeWithTheRangeInformationAreRefused) {
  Rig rig("SingleFrequencyEstimator", {});
  rig.node->BuildUp();
  // Stores the three-bin frame 1, i, 2 as the previous one.
  rig.FeedTarn({C{1, 0}, C{0, 1}, C{2, 0}}, radar::RangeInfoSet(3));
  for (const size_t bins : {size_t{2}, size_t{4}}) {
    EXPECT_EQ(ErrorText([&] { rig.FeedTarn(std::vector<C>(bins)); }),
              "SingleFrequencyEstimator node 17: ARRAY_SEMANTIC_BBIQ_FLOAT32 [2, " + std::to_string(bins) + "] with " +
                  std::to_string(2 * bins) +
                  " values refused, expected [2, 3] (NumberOfBins of the range information)");
  }
  // After the refused frames the stored frame is still 1, i, 2, so the products are 1·1 = 1,
  // 2i·conj(i) = 2 and 2·2 = 4.
  rig.FeedTarn({C{1, 0}, C{0, 2}, C{2, 0}});
  ExpectNear(rig.Tarn(), {C{1, 0}, C{2, 0}, C{4, 0}}, 1e-6, "three bins");
}

TEST(SingleFrequencyEstimator, Refusals) {
  {
    // BuildUp refuses a node without the InPlace flag, and refuses again on a second call rather
    // than passing.
    Rig rig("SingleFrequencyEstimator", {}, false);
    EXPECT_EQ(ErrorText([&] { rig.node->BuildUp(); }), "SingleFrequencyEstimator processInplace=true not set in flow ");
    EXPECT_THROW(rig.node->BuildUp(), FlowConfigurationError);
  }
  {
    Rig rig("SingleFrequencyEstimator", {});
    // A Wren frame is the wrong signal for this node, whatever its array.
    radar::WriteFrame(rig.records[1], 1, 1, radar::kWren, {{radar::kBbiq, {1, 2, 2}, {1, 2, 3, 4}}});
    EXPECT_EQ(
        ErrorText([&] { rig.Run(); }),
        "SingleFrequencyEstimator expected SIGNAL_SEMANTIC_RADAR_FRAME / ARRAY_SEMANTIC_BBIQ_FLOAT32 see Semantics");
    // A Tarn frame whose first dimension is not 2 is refused by shape.
    radar::WriteFrame(rig.records[1], 1, 1, radar::kTarn, {{radar::kBbiq, {1, 4}, {1, 2, 3, 4}}});
    EXPECT_TRUE(Contains(ErrorText([&] { rig.Run(); }), "shape [1, 4] with 4 values refused"));
    // With an empty parent list Process answers Break instead of throwing.
    EXPECT_EQ(rig.node->Process(rig.records, {}, 1), ProcessResult::Break);
  }
  {
    Rig rig("SingleFrequencyEstimator", {{"SmoothCoeff", 0.25f}});
    // NaN is rejected outright, while the bool on the next line is ignored and 0.25 stays: the
    // second frame gives 0.25·0 + 0.75·4 = 3.
    EXPECT_THROW(rig.Configure({{"SmoothCoeff", std::numeric_limits<float>::quiet_NaN()}}), FlowConfigurationError);
    rig.Configure({{"SmoothCoeff", true}});  // another type, no number: ignored with a Warning
    rig.node->BuildUp();
    rig.FeedTarn({C{2, 0}}, radar::RangeInfoSet(1));
    rig.FeedTarn({C{2, 0}});
    ExpectNear(rig.Tarn(), {C{3.0, 0}}, 1e-6, "SmoothCoeff 0.25 kept");
  }
}

// --- SingleFrequencyEstimatorDiffPhase ---------------------------------------------------------

TEST(SingleFrequencyEstimatorDiffPhase, ChannelZeroBecomesTheReceivePhaseDifference) {
  // Without EnableDiffDoppler channel 0 becomes x0·conj(x1) and channel 1 passes through
  // unchanged.
  Rig rig("SingleFrequencyEstimatorDiffPhase", {});
  rig.node->BuildUp();
  const std::vector<C> x0{{1, 2}, {-3, 0.5}, {0.25, -4}};
  const std::vector<C> x1{{2, -1}, {0, 1}, {-1.5, -2}};
  ASSERT_EQ(rig.FeedWren({x0, x1}, 1), ProcessResult::Continue);
  const auto y = rig.Wren();
  std::vector<C> want;
  for (size_t k = 0; k < x0.size(); ++k) want.push_back(x0[k] * std::conj(x1[k]));
  ExpectNear(y[0], want, 1e-5, "channel 0");
  ExpectNear(y[1], x1, 0.0 + 1e-12, "channel 1");

  // Equal receivers: |x0|^2 with a zero imaginary part.
  rig.FeedWren({x0, x0}, 2);
  // Multiplying a value by its own conjugate gives a zero imaginary part exactly, not only within
  // tolerance.
  const auto same = rig.Wren();
  for (size_t k = 0; k < x0.size(); ++k) {
    EXPECT_FLOAT_EQ(static_cast<float>(same[0][k].real()), static_cast<float>(std::norm(x0[k])));
    EXPECT_EQ(same[0][k].imag(), 0.0);
  }
}

TEST(SingleFrequencyEstimatorDiffPhase, TxLagProductOnTx2Frames) {
  // With EnableDiffDoppler a Tx2 frame's channel 1 becomes the sum over both channels of the
  // previous frame times the conjugate of this one; Tx1 frames leave channel 1 raw.
  Rig rig("SingleFrequencyEstimatorDiffPhase", {{"EnableDiffDoppler", true}});
  rig.node->BuildUp();
  auto frame = [](double phase) {
    return std::vector<std::vector<C>>{{std::polar(1.0, phase), std::polar(2.0, phase + 1.0)},
                                       {std::polar(0.5, phase - 0.2), std::polar(3.0, phase + 0.7)}};
  };
  // Built from the raw input rows, so the frame kept for the lag is the input as received, before
  // channel 0 was rewritten.
  auto lag = [](const std::vector<std::vector<C>>& x, const std::vector<std::vector<C>>& y) {
    std::vector<C> sum(2, C{});
    for (size_t r = 0; r < 2; ++r)
      for (size_t k = 0; k < 2; ++k) sum[k] += x[r][k] * std::conj(y[r][k]);
    return sum;
  };
  auto diff = [](const std::vector<std::vector<C>>& x) {
    return std::vector<C>{x[0][0] * std::conj(x[1][0]), x[0][1] * std::conj(x[1][1])};
  };
  // The very first frame gives no lag product, even from Tx2.
  const auto f0 = frame(0.0);
  rig.FeedWren(f0, 2);
  ExpectNear(rig.Wren()[1], f0[1], 1e-6, "first frame");
  const auto f1 = frame(0.3);
  rig.FeedWren(f1, 1);
  auto y = rig.Wren();
  ExpectNear(y[0], diff(f1), 1e-5, "Tx1 channel 0");
  ExpectNear(y[1], f1[1], 1e-6, "Tx1 channel 1 raw");
  const auto f2 = frame(0.5);
  rig.FeedWren(f2, 2);
  y = rig.Wren();
  ExpectNear(y[0], diff(f2), 1e-5, "Tx2 channel 0");
  ExpectNear(y[1], lag(f1, f2), 1e-5, "Tx2 lag product");
  // Every value of frame(0.3) times the conjugate of frame(0.5) has phase 0.3 − 0.5 = −0.2, so
  // each summed bin does too.
  for (size_t k = 0; k < 2; ++k) EXPECT_NEAR(std::arg(y[1][k]), -0.2, 1e-5);  // phase step Tx1 -> Tx2
}

TEST(SingleFrequencyEstimatorDiffPhase, FollowsTheModePreset) {
  // The node works only while the mode preset index is 1; before any ModeChange it answers Break
  // and leaves the frame untouched.
  Rig rig("SingleFrequencyEstimatorDiffPhase", {{"SupportedModePresetIndex", int32_t{1}}});
  rig.node->BuildUp();
  const std::vector<C> x0{{1, 1}};
  const std::vector<C> x1{{2, 0}};
  EXPECT_EQ(rig.FeedWren({x0, x1}, 1), ProcessResult::Break);
  ExpectNear(rig.Wren()[0], x0, 1e-12, "idle");
  const radar::Bytes toOne = radar::MakeSet({{"ModeChange", {{"ModePresetIndex", int32_t{1}}}}});
  EXPECT_EQ(rig.FeedWren({x0, x1}, 2, toOne), ProcessResult::Continue);
  // The frame that carries the change is already processed: (1 + i)·conj(2) = 2 + 2i.
  ExpectNear(rig.Wren()[0], {C{2, 2}}, 1e-6, "the switching frame itself");
  EXPECT_EQ(rig.FeedWren({x0, x1}, 1), ProcessResult::Continue);
  // A published set (no section references) switches it off again.
  rig.node->SetParameters(FlowContext{}, radar::MakeSet({{"ModeChange", {{"ModePresetIndex", int32_t{0}}}}}), {});
  EXPECT_EQ(rig.FeedWren({x0, x1}, 2), ProcessResult::Break);
}

TEST(SingleFrequencyEstimatorDiffPhase, Refusals) {
  {
    Rig rig("SingleFrequencyEstimatorDiffPhase", {}, false);
    EXPECT_EQ(ErrorText([&] { rig.node->BuildUp(); }),
              "SingleFrequencyEstimatorDiffPhase processInplace=true not set in flow ");
  }
  {
    Rig rig("SingleFrequencyEstimatorDiffPhase", {});
    rig.node->BuildUp();
    // One channel of 128 floats: the receive-phase difference needs two.
    radar::WriteWrenFrame(rig.records[1], 1, 1, std::vector<float>(128, 1.0f), 1, 3);
    EXPECT_EQ(ErrorText([&] { rig.Run(); }), "SingleFrequencyEstimatorDiffPhase expected 2 Rx Channels in input data");
  }
  {
    // This InputTxRxSet together with EnableDiffDoppler is refused on the first frame, which has
    // Tx mask 1.
    Rig rig("SingleFrequencyEstimatorDiffPhase", {{"InputTxRxSet", int32_t{1}}, {"EnableDiffDoppler", true}});
    rig.node->BuildUp();
    EXPECT_EQ(ErrorText([&] {
                rig.FeedWren({{C{1, 0}}, {C{1, 0}}}, 1);
              }),
              "SingleFrequencyEstimatorDiffPhase expected 2 Tx Channels when using diff-doppler feature");
  }
  {
    Rig rig("SingleFrequencyEstimatorDiffPhase", {{"EnableDiffDoppler", true}});
    rig.node->BuildUp();
    // Fills the frame store with two bins, so a one-bin Tx2 frame after it cannot be multiplied
    // bin by bin and is refused.
    rig.FeedWren({{C{1, 0}, C{1, 0}}, {C{1, 0}, C{1, 0}}}, 1);
    EXPECT_EQ(ErrorText([&] {
                rig.FeedWren({{C{1, 0}}, {C{1, 0}}}, 2);
              }),
              "SingleFrequencyEstimatorDiffPhase node 17: frame of 1 bins refused, the frame store holds frames of 2");
  }
  {
    // Without the frame store the bin count may change.
    Rig rig("SingleFrequencyEstimatorDiffPhase", {});
    rig.node->BuildUp();
    rig.FeedWren({{C{1, 0}, C{1, 0}}, {C{1, 0}, C{1, 0}}}, 1);
    EXPECT_EQ(rig.FeedWren({{C{1, 0}}, {C{1, 0}}}, 2), ProcessResult::Continue);
  }
  {
    Rig rig("SingleFrequencyEstimatorDiffPhase", {});
    rig.node->BuildUp();
    // A Wren frame that carries only the Tx and Rx masks and no BBIQ array is refused.
    radar::WriteFrame(rig.records[1], 1, 1, radar::kWren, {}, {{radar::kTxMask, {1}}, {radar::kRxMask, {3}}});
    EXPECT_EQ(ErrorText([&] { rig.Run(); }),
              "Expected signal SIGNAL_SEMANTIC_RADAR_WREN / ARRAY_SEMANTIC_BBIQ_FLOAT32 see Semantics");
  }
}
