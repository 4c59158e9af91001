// The Trevi emulation power-channel shuffler: channel order from the decimators' state changes,
// the reverse normalisation, the interleaved layout and the refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistry.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Nodes/Trevi/TreviEmulationDecimator.hpp"
#include "Nodes/Trevi/TreviEmulationPowerChannelShuffler.hpp"
#include "kit/ErrorText.hpp"
#include "kit/LogCapture.hpp"
#include "kit/RadarFrames.hpp"

using namespace Quillon::Corvane;
using namespace Quillon::Corvane::TestKit::radar;
using Quillon::Corvane::TestKit::ErrorText;
namespace ser = Quillon::Serialization;

namespace {

// The float array is the decimators' output, which the shuffler reads from each parent; the
// shuffler writes kZorb.
constexpr uint32_t kTarnSignal = 0x5AF51478u, kFloat32 = 0x781AC48Bu, kZorb = 0x38C49C98u;

// The first section holds PulsesPerStep, Iterations and DACRange; the "shuffle" section, which Rig
// names as the node's own, holds RangeDecimFactor and ReverseNormalization.
Sections Settings(int32_t pps = 1, int32_t iterations = 1, int32_t rdf = 2, bool reverse = false) {
  return {
      {"#1CA267B3", {{"PulsesPerStep", pps}, {"Iterations", iterations}, {"DACRange", std::vector<int32_t>{5, 1000}}}},
      {"shuffle", {{"RangeDecimFactor", rdf}, {"ReverseNormalization", reverse}}}};
}

// A decimator's output: [2, bins] values; with `frames` > 0 the first frame's state changes.
void WriteChannel(FrameRecord& record, uint32_t sequence, std::vector<float> values, int32_t frames = 0,
                  std::vector<uint16_t> shape = {}) {
  // By default the values are split into two rows of equal length.
  if (shape.empty()) shape = {2, static_cast<uint16_t>(values.size() / 2)};
  Bytes changes;
  // NumFramesToDecimate and DecimationFactor are both set to `frames`. These state changes are
  // what the shuffler compares to order its channels.
  if (frames > 0) changes = MakeSet({{"#FFB04BC9", {{"NumFramesToDecimate", frames}, {"DecimationFactor", frames}}}});
  // The timestamp is 9000 + sequence, so a test can tell from the output header which parent it
  // came from.
  WriteFrame(record, sequence, 9000 + sequence, kTarnSignal, {{kFloat32, shape, values}}, {}, {}, changes);
}

// Two parents, in records[0] and records[1], feed the shuffler, and its output is read from
// records[2].
struct Rig {
  TreviEmulationPowerChannelShuffler node{5};
  std::vector<FrameRecord> records = std::vector<FrameRecord>(3);
  std::vector<uint32_t> parents{0, 1};

  explicit Rig(const Sections& s = Settings()) {
    node.SetParameters(FlowContext{}, MakeSet(s), std::vector<SectionRef>{{0, ser::Fnv1a32("shuffle")}});
    node.BuildUp();
  }
  ProcessResult Run() { return node.Process(records, parents, 2); }
  ArrayView Out() { return ReadArray(records[2], kTarnSignal, kZorb); }
};

TEST(TreviEmulationShuffler, IsRegisteredUnderItsStoredIdAndItsNameHash) {
  EXPECT_TRUE(NodeRegistry::Instance().Find(0xA6B437EEu));
  EXPECT_TRUE(NodeRegistry::Instance().Find(ser::Fnv1a32("TreviEmulationPowerChannelShuffler")));
  EXPECT_EQ(ser::Fnv1a32("TreviEmulationPowerChannelShuffler"), 0xDEA439A8u);
}

// The parent announcing fewer frames becomes output channel 0; on a tie, parent 1 wins, so {4, 4}
// gives 20. The output header follows channel 0, so its sequence number is 3 or 4.
TEST(TreviEmulationShuffler, TheStreamWithFewerFramesBecomesChannelZero) {
  struct Case {
    int32_t frames0, frames1;
    float channel0;  // the first value of output channel 0
  } cases[] = {{2, 8, 10.0f}, {8, 2, 20.0f}, {4, 4, 20.0f}};
  for (const auto& c : cases) {
    Rig rig;
    WriteChannel(rig.records[0], 3, {10, 11, 12, 13}, c.frames0);
    WriteChannel(rig.records[1], 4, {20, 21, 22, 23}, c.frames1);
    ASSERT_EQ(rig.Run(), ProcessResult::Continue);
    const auto out = rig.Out();
    EXPECT_EQ(out.floats.at(0), c.channel0) << c.frames0 << " " << c.frames1;
    // For parent 0, the stored integration equals its frame count times 1024 under these settings.
    EXPECT_EQ(rig.node.IntegrationPerParent[0], static_cast<float>(c.frames0) * 1024.0f);
    // The header is the first channel's.
    EXPECT_EQ(rig.records[2].GetSignalFrame()->sequence_number(), c.channel0 == 10.0f ? 3u : 4u);
  }
}

// Parent 0 announces 1 frame and parent 1 announces 2, so parent 0 is channel 0. Each channel is
// laid out bin by bin with its two rows side by side, giving shape [2 channels, 4 bins, 2 rows].
// The values pass through unchanged.
TEST(TreviEmulationShuffler, InterleavesChannelBinRow) {
  Rig rig;
  WriteChannel(rig.records[0], 7, {1, 2, 3, 4, 5, 6, 7, 8}, 1);  // rows [1 2 3 4], [5 6 7 8]
  WriteChannel(rig.records[1], 8, {11, 12, 13, 14, 15, 16, 17, 18}, 2);
  ASSERT_EQ(rig.Run(), ProcessResult::Continue);
  const auto out = rig.Out();
  EXPECT_EQ(out.shape, (std::vector<uint16_t>{2, 4, 2}));
  EXPECT_EQ(out.floats, (std::vector<float>{1, 5, 2, 6, 3, 7, 4, 8, 11, 15, 12, 16, 13, 17, 14, 18}));
  EXPECT_EQ(rig.records[2].GetSignalFrame()->timestamp(), 9007u);
  // Once ready, later frames need no state changes.
  WriteChannel(rig.records[0], 9, {1, 1, 1, 1, 1, 1, 1, 1});
  WriteChannel(rig.records[1], 10, {2, 2, 2, 2, 2, 2, 2, 2});
  ASSERT_EQ(rig.Run(), ProcessResult::Continue);
  EXPECT_EQ(rig.records[2].GetSignalFrame()->sequence_number(), 9u);
}

TEST(TreviEmulationShuffler, ReverseNormalizationRoundsToTheFirmwareScale) {
  Rig rig(Settings(1, 1, 1, true));
  // Equal frame counts: parent 1 is channel 0 (x * 2048 * 1.16), parent 0 channel 1 (y * 2048 / 234.42).
  WriteChannel(rig.records[0], 1, {100, -100}, 2);
  WriteChannel(rig.records[1], 2, {0.5f, -0.5f}, 2);
  ASSERT_EQ(rig.Run(), ProcessResult::Continue);
  // 0.5 × 2048 × 1.16 = 1187.84, which rounds to 1188. 100 × 2048 / 234.42 ≈ 873.65, which rounds
  // to 874. The signs are kept.
  EXPECT_EQ(rig.Out().floats, (std::vector<float>{1188, -1188, 874, -874}));
}

TEST(TreviEmulationShuffler, NeverReadyWithoutPulsesOrIterations) {
  for (auto [pps, iterations] : {std::pair{0, 1}, std::pair{1, 0}}) {
    TestKit::LogCapture log;
    // BuildUp logs which of the two settings is zero, naming the section by its id.
    Rig rig(Settings(pps, iterations));
    EXPECT_TRUE(log.Contains("ChipTarn (id 0x1CA267B3)")) << log.Text();
    EXPECT_TRUE(log.Contains(pps == 0 ? "PulsesPerStep" : "Iterations"));
    WriteChannel(rig.records[0], 1, {1, 2}, 2);
    WriteChannel(rig.records[1], 2, {1, 2}, 2);
    // A zero PulsesPerStep or Iterations keeps the node unready on every pass, even though both
    // parents carry state changes.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.Run(), ProcessResult::Break);
    EXPECT_TRUE(log.Contains("State changes not received correctly."));
  }
}

TEST(TreviEmulationShuffler, RefusesWhatItCannotMerge) {
  {
    TreviEmulationPowerChannelShuffler node(1);
    node.SetParameters(FlowContext{}, MakeSet(Settings(1, 1, 0)),
                       std::vector<SectionRef>{{0, ser::Fnv1a32("shuffle")}});
    // RangeDecimFactor 0 is refused at BuildUp, and so is a node that was never given settings.
    EXPECT_THROW(node.BuildUp(), FlowConfigurationError);
    TreviEmulationPowerChannelShuffler unset(2);
    EXPECT_THROW(unset.BuildUp(), FlowConfigurationError);
  }
  struct Case {
    std::vector<float> second;
    std::vector<uint16_t> shape;
    const char* text;
  } cases[] = {
      {{1, 2, 3, 4}, {2, 2}, "the second channel"},     // fewer bins than the first
      {{1, 2, 3, 4, 5}, {2, 4}, "the second channel"},  // fewer values than its shape
  };
  // The first channel always has 4 bins and 8 values; each case spoils the second channel, and a
  // second run gives the same message.
  for (const auto& c : cases) {
    Rig rig;
    WriteChannel(rig.records[0], 1, {1, 2, 3, 4, 5, 6, 7, 8}, 1);
    WriteChannel(rig.records[1], 2, c.second, 2, c.shape);
    EXPECT_THROW(rig.Run(), FlowProcessError);
    EXPECT_NE(ErrorText([&] { rig.Run(); }).find(c.text), std::string::npos);
  }
  {
    // Two bins cannot be grouped by 3.
    Rig rig(Settings(1, 1, 3));
    WriteChannel(rig.records[0], 1, {1, 2, 3, 4}, 1);
    WriteChannel(rig.records[1], 2, {1, 2, 3, 4}, 2);
    EXPECT_EQ(ErrorText([&] { rig.Run(); }), "Range decimation factor is not a factor of the number of bins");
    // Once parent 1 carries a different array id, the shuffler reports the signal and array it
    // expects for both channels.
    WriteFrame(rig.records[1], 2, 3, kTarnSignal, {{kZorb, {1, 2}, {1.0f, 2.0f}}});
    EXPECT_EQ(ErrorText([&] { rig.Run(); }),
              "TreviEmulationPowerChannelShuffler expected signal SIGNAL_SEMANTIC_TARN / ARRAY_SEMANTIC_BBIQ_FLOAT32 "
              "for 2 channels.");
  }
}

TEST(TreviEmulationShuffler, ParentsThatCannotServeEndThePass) {
  Rig rig;
  TestKit::LogCapture log;
  std::vector<uint32_t> one{0}, none;
  // Fewer than two parents ends the pass; only the single-parent call is checked against the log
  // text.
  EXPECT_EQ(rig.node.Process(rig.records, none, 2), ProcessResult::Break);
  EXPECT_EQ(rig.node.Process(rig.records, one, 2), ProcessResult::Break);
  EXPECT_TRUE(
      log.Contains("TreviEmulationPowerChannelShuffler needs both low/high power channels to do the lord's "
                   "work. \n"))
      << log.Text();
  // A parent that never held a frame: no state changes, not ready.
  WriteChannel(rig.records[0], 1, {1, 2}, 2);
  EXPECT_EQ(rig.Run(), ProcessResult::Break);
  EXPECT_TRUE(log.Contains("No state changes found..."));
  // Without a section ref the set is only logged, and RangeDecimFactor keeps the rig's value of 2.
  rig.node.SetParameters(FlowContext{}, MakeSet(Settings(9, 9, 9)), {});
  EXPECT_TRUE(log.Contains("TreviEmulationPowerChannelShuffler node needs parameter section name"));
  EXPECT_EQ(rig.node.RangeDecimFactor, 2);
}

TEST(TreviEmulationShuffler, BuildUpReportsItsSettings) {
  TreviEmulationPowerChannelShuffler node(1);
  node.SetParameters(FlowContext{}, MakeSet(Settings(3, 4, 2, true)),
                     std::vector<SectionRef>{{0, ser::Fnv1a32("shuffle")}});
  TestKit::LogCapture log;
  node.BuildUp();
  // DACRange is printed as "low - high", and the flag ReverseNormalization as 1.
  for (const char* line :
       {"buildup TreviEmulationPowerChannelShuffler", "TreviEmulationPowerChannelShuffler.DACRange = 5 - 1000",
        "TreviEmulationPowerChannelShuffler.Iterations = 4", "TreviEmulationPowerChannelShuffler.PPS = 3",
        "TreviEmulationPowerChannelShuffler.RangeDecimFactor = 2",
        "TreviEmulationPowerChannelShuffler.ReverseNormalization = 1"})
    EXPECT_TRUE(log.Contains(line)) << line << "\n" << log.Text();
}

}  // namespace
