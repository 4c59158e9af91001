// The multi-channel IIR static removal nodes built on the multi-channel frame helper.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistry.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Nodes/StaticRemoval/StaticRemovalInplace_IIR_Wren.hpp"
#include "Nodes/StaticRemoval/StaticRemoval_IIR_Wren.hpp"
#include "kit/AllocationCounter.hpp"
#include "kit/ErrorText.hpp"
#include "kit/LogCapture.hpp"
#include "kit/RadarFrames.hpp"

using namespace Quillon::Corvane;
using namespace Quillon::Corvane::TestKit::radar;
using Quillon::Corvane::TestKit::ErrorText;

namespace {

// The set built by Configure holds one section named "sr". This reference gives section 0 that
// name's hash, so the parameters can be found.
const std::vector<SectionRef> kSections{{0, Quillon::Serialization::Fnv1a32("sr")}};

void Configure(FlowNode& node, const Parameters& parameters) {
  node.SetParameters(FlowContext{}, MakeSet({{"sr", parameters}}), kSections);
}

// Record 1 is the parent. In-place nodes filter it directly, while copying nodes write record 2.
struct Slots {
  std::vector<FrameRecord> records = std::vector<FrameRecord>(3);
  std::vector<uint32_t> parent{1};
  ProcessResult Run(FlowNode& node) { return node.Process(records, parent, node.flags & NodeFlags::InPlace ? 1 : 2); }
};

// Returns a copy of x with every element multiplied by s, used to state expected outputs as a gain
// times the input.
std::vector<float> Scaled(const std::vector<float>& x, float s) {
  std::vector<float> y(x);
  for (float& v : y) v *= s;
  return y;
}

const std::vector<float> kA{1, 2, 3, 4, 5, 6, 7, 8};  // 2 channels x (I, Q) x 2 bins
const std::vector<float> kB{-4, 8, 0.5f, 2, -1, 3, 6, 10};

// Builds a state-change set whose "ModeChange" section carries ModePresetIndex. This is what
// selects a Tx/Rx set.
Bytes ModeChange(int32_t index) { return MakeSet({{"ModeChange", {{"ModePresetIndex", index}}}}); }

// Searches again from at + 1, so overlapping occurrences are counted too.
size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Varied values for frame k of 2 channels x (I, Q) x 2 bins: a static part plus a moving one.
std::vector<float> Varied(uint32_t k) {
  std::vector<float> x(8);
  for (size_t i = 0; i < x.size(); ++i)
    x[i] = static_cast<float>(i + 1) + std::sin(0.7f * static_cast<float>(k) + static_cast<float>(i));
  return x;
}

}  // namespace

// With EnableDCOutput, the output is the running mean itself: after one frame at c = 0.5, it is
// 0.5 * kA.
TEST(StaticRemovalIIRWren, DcOutputGivesTheRunningMean) {
  StaticRemoval_IIR_Wren node(3);
  Configure(node, {{"DCEstimationSmoothCoeff", 0.5f}, {"channel_count", int32_t{1}}, {"EnableDCOutput", true}});
  Slots s;
  WriteWrenFrame(s.records[1], 9, 2, kA, 1, 3, RangeInfoSet(2));
  ASSERT_EQ(s.Run(node), ProcessResult::Continue);
  EXPECT_EQ(ReadArray(s.records[2], kWren, kBbiq).floats, Scaled(kA, 0.5f));
  EXPECT_EQ(ReadArray(s.records[2], kWren, kBbiq).shape, (std::vector<uint16_t>{2, 2, 2}));
  // The output repeats the Rx mask, Tx mask and BBIQ arrays in this order, with the input's mask
  // values.
  EXPECT_EQ(ArraySemantics(s.records[2]), (std::vector<uint32_t>{kRxMask, kTxMask, kBbiq}));
  EXPECT_EQ(ReadArray(s.records[2], kWren, kTxMask).uints, std::vector<uint32_t>{1});
  EXPECT_EQ(ReadArray(s.records[2], kWren, kRxMask).uints, std::vector<uint32_t>{3});
  EXPECT_EQ(s.records[2].GetSequenceNumber(), 9u);
  EXPECT_EQ(s.records[2].GetTimestamp(), 1009u);
  EXPECT_TRUE(HasStateChanges(s.records[2]));
  EXPECT_EQ(ReadArray(s.records[1], kWren, kBbiq).floats, kA);  // the input is left alone
}

// These frames carry no range information, yet the first one is filtered: this node sizes itself
// from the frame. g = (1 + 0.5) / 2 = 0.75 applies to x minus the transmitter's own mean.
TEST(StaticRemovalIIRWren, AlternatingTransmittersKeepTheirOwnMeans) {
  Quillon::Corvane::TestKit::LogCapture log;
  StaticRemoval_IIR_Wren node(3);
  Configure(node, {{"DCEstimationSmoothCoeff", 0.5f}, {"channel_count", int32_t{2}}});
  Slots s;
  WriteWrenFrame(s.records[1], 0, 2, kA, 1, 3);
  s.Run(node);
  EXPECT_EQ(ReadArray(s.records[2], kWren, kBbiq).floats, Scaled(kA, 0.75f));  // g = 0.75, means zero
  WriteWrenFrame(s.records[1], 1, 2, kB, 2, 3);
  s.Run(node);
  EXPECT_EQ(ReadArray(s.records[2], kWren, kBbiq).floats, Scaled(kB, 0.75f));  // Tx2's block is still zero
  WriteWrenFrame(s.records[1], 2, 2, kA, 1, 3);
  s.Run(node);
  // Tx1's mean is kA / 2 after its first frame, so (kA - kA / 2) * 0.75 = 0.375 kA.
  EXPECT_EQ(ReadArray(s.records[2], kWren, kBbiq).floats, Scaled(kA, 0.375f));  // (x - x / 2) * 0.75
  EXPECT_FALSE(log.Contains("out-of-sync"));
  WriteWrenFrame(s.records[1], 3, 2, kB, 2, 3);
  s.Run(node);
  WriteWrenFrame(s.records[1], 4, 2, kB, 2, 3);  // Tx2 twice: out of order, filtered all the same
  EXPECT_EQ(s.Run(node), ProcessResult::Continue);
  // Frame 4 repeats Tx2 and breaks the expected alternation. The node logs it with the frame
  // counter, yet still returns Continue.
  EXPECT_TRUE(log.Contains("Tx/Rx mask out-of-sync in staticremoval_iir_wren node on frameCtr: 4\n")) << log.Text();
  EXPECT_FALSE(log.Contains("frameCtr: 3"));
}

// channel_count 1 gives one Tx block, so Tx index 1 is refused. Once the first frame has fixed the
// size at 2 channels and 2 bins, another size is refused on every call.
TEST(StaticRemovalIIRWren, RefusesTransmittersAndSizesWithoutMeans) {
  StaticRemoval_IIR_Wren node(3);
  Configure(node, {{"DCEstimationSmoothCoeff", 0.5f}, {"channel_count", int32_t{1}}});
  Slots s;
  WriteWrenFrame(s.records[1], 0, 2, kA, 1, 3);
  s.Run(node);
  WriteWrenFrame(s.records[1], 1, 2, kA, 2, 3);
  EXPECT_NE(ErrorText([&] { s.Run(node); }).find("Tx index 1 refused, the running means hold 1 Tx blocks"),
            std::string::npos);
  WriteWrenFrame(s.records[1], 2, 1, std::vector<float>(6, 1.0f), 1, 3);
  EXPECT_NE(ErrorText([&] { s.Run(node); }).find("frame of 1 channels and 3 bins refused"), std::string::npos);
  EXPECT_THROW(s.Run(node), FlowProcessError);
}

// The ulpp in-place variant also requires NodeFlags::InPlace before BuildUp.
TEST(StaticRemovalIIRWrenUlpp, NeedsProcessInplace) {
  StaticRemovalInplace_IIR_Wren node(5);
  EXPECT_EQ(ErrorText([&] { node.BuildUp(); }), "StaticRemovalInplace_IIR_Wren processInplace=true not set in flow ");
  node.flags = NodeFlags::InPlace;
  EXPECT_NO_THROW(node.BuildUp());
}

// Without InitialiseOnTxRxChange, the node starts on the first frame and needs no state change.
// Alternating masks 1 and 2 fill both Tx blocks.
TEST(StaticRemovalIIRWrenUlpp, StartsOnceOnTheFirstFrameByDefault) {
  StaticRemovalInplace_IIR_Wren node(5);
  node.flags = NodeFlags::InPlace;
  Configure(node, {{"DCEstimationSmoothCoeff", 0.5f}, {"SmoothCoeff_SteadyStateCtr", int32_t{2}}});
  Slots s;
  for (uint32_t k = 0; k < 4; ++k) {
    WriteWrenFrame(s.records[1], k, 2, kA, k % 2 ? 2 : 1, 3);
    ASSERT_EQ(s.Run(node), ProcessResult::Continue) << k;
  }
  // Set 0: Tx1 and Tx2, each with its block; the ramp went 0.25, 0.5, then the target.
  EXPECT_EQ(node.Means().size(), 16u);
  EXPECT_EQ(node.Ramp().counter, 2u);
  EXPECT_EQ(node.Ramp().coefficient, 0.5f);
  EXPECT_EQ(node.CurrentTxRxSet(), 0);
}

// With InitialiseOnTxRxChange, nothing is filtered until a ModeChange arrives. Preset index i
// selects SupportedTxRxSets[i].
TEST(StaticRemovalIIRWrenUlpp, ModeChangeSwitchesTheSetAndRestartsTheMeansButNotTheRamp) {
  StaticRemovalInplace_IIR_Wren node(5);
  node.flags = NodeFlags::InPlace;
  Configure(node, {{"DCEstimationSmoothCoeff", 0.5f},
                   {"SmoothCoeff_SteadyStateCtr", int32_t{4}},
                   {"InitialiseOnTxRxChange", true},
                   {"SupportedTxRxSets", std::vector<int32_t>{0, 3}}});
  Slots s;
  WriteWrenFrame(s.records[1], 0, 2, kA, 1, 3);
  EXPECT_EQ(s.Run(node), ProcessResult::Break);  // no means before the first state change
  EXPECT_EQ(ReadArray(s.records[1], kWren, kBbiq).floats, kA);

  WriteWrenFrame(s.records[1], 1, 2, kA, 1, 3, ModeChange(0));
  ASSERT_EQ(s.Run(node), ProcessResult::Continue);
  WriteWrenFrame(s.records[1], 2, 2, kA, 1, 3);
  s.Run(node);
  EXPECT_EQ(node.Ramp().counter, 2u);
  EXPECT_NE(node.Means()[0], 0.0f);

  // Set 3 is Tx2 alone: one transmitter, at index 1, which still has its block.
  WriteWrenFrame(s.records[1], 3, 2, kB, 2, 1, ModeChange(1));
  // Counter 4 at its third step gives 0.5^(4/3) ≈ 0.397. The ramp continues across the set change
  // instead of restarting.
  const float c = powf(0.5f, 4.0f / 3.0f);
  ASSERT_EQ(s.Run(node), ProcessResult::Continue);
  EXPECT_EQ(node.CurrentTxRxSet(), 3);
  EXPECT_EQ(node.Ramp().counter, 3u);
  EXPECT_EQ(node.Ramp().coefficient, c);
  const auto y = ReadArray(s.records[1], kWren, kBbiq).floats;
  // Means restarted at zero, so y = (1 + c) / 2 * x.
  for (size_t i = 0; i < kB.size(); ++i) EXPECT_FLOAT_EQ(y[i], (c + 1) * 0.5f * kB[i]) << i;  // means restarted
}

// InitialisingTxRxSet 3 is not in the default SupportedTxRxSets [0], so BuildUp logs one warning.
TEST(StaticRemovalIIRWrenUlpp, AnInitialisingSetNoSupportedSetSelectsWarnsOnceAndKeepsTheOrderBounded) {
  Quillon::Corvane::TestKit::LogCapture log;
  StaticRemovalInplace_IIR_Wren node(5);
  node.flags = NodeFlags::InPlace;
  Configure(node, {{"DCEstimationSmoothCoeff", 0.5f}, {"InitialisingTxRxSet", int32_t{3}}});
  node.BuildUp();
  const std::string warning =
      "staticRemovalInplace_IIR_Wren_ulpp node 5: InitialisingTxRxSet 3 is none of SupportedTxRxSets [0], so the "
      "filter restarts on every frame\n";
  EXPECT_TRUE(log.Contains(warning)) << log.Text();

  // Set 3 is never marked, so every frame restarts the means; the order stays set 0's two pairs
  // and, after the first frame, every frame costs the same allocations.
  Slots s;
  // perFrame holds one allocation count per frame over 10000 frames. From the second frame on,
  // every count must be equal, so restarting on every frame does not grow storage.
  const auto perFrame = Quillon::Corvane::TestKit::AllocationsPerCall(
      10000, [&](uint32_t k) { WriteWrenFrame(s.records[1], k, 2, kA, k % 2 ? 2 : 1, 3); },
      [&](uint32_t k) { EXPECT_EQ(s.Run(node), ProcessResult::Continue) << k; });
  EXPECT_EQ(*std::min_element(perFrame.begin() + 1, perFrame.end()),
            *std::max_element(perFrame.begin() + 1, perFrame.end()));
  // The expected order stays set 0's two Tx pairs instead of growing with every restart.
  EXPECT_EQ(node.Helper().Sequence().ExpectedTxMasks().size(), 2u);
  EXPECT_EQ(node.Means().size(), 16u);
  EXPECT_EQ(ReadArray(s.records[1], kWren, kBbiq).floats, Scaled(kA, 0.5f));  // c 0, the means restarted at zero
  // The warning appears once in the whole log, not once per frame.
  EXPECT_EQ(Occurrences(log.Text(), warning), 1u) << log.Text();
}

// Regression check: 64 frames of Varied input per case, pinned by a digest of the output bits. Any
// change in the arithmetic, or in the order of operations, changes the digest.
TEST(StaticRemovalIIRWrenUlpp, ConfigurationsThatSelectTheirSetAreUnchanged) {
  struct Case {
    const char* name;
    Parameters parameters;
    std::vector<std::pair<uint32_t, int32_t>> modeChanges;  // (frame, ModePresetIndex)
    size_t orderLength;  // expected pairs at the end: a different set is still appended
    uint64_t digest;     // BitDigest of every output, taken before the change that bounds the order
  };
  const std::vector<Case> cases{
      {"defaults",
       {{"DCEstimationSmoothCoeff", 0.9f}, {"SmoothCoeff_SteadyStateCtr", int32_t{3}}},
       {},
       2,
       2947911049437515139u},
      {"mode changes",
       {{"DCEstimationSmoothCoeff", 0.9f},
        {"SmoothCoeff_SteadyStateCtr", int32_t{3}},
        {"InitialiseOnTxRxChange", true},
        {"SupportedTxRxSets", std::vector<int32_t>{0, 4}}},
       {{0, 0}, {20, 1}, {40, 0}},
       6,
       2317010434406912862u},
  };
  for (const Case& c : cases) {
    Quillon::Corvane::TestKit::LogCapture log;
    StaticRemovalInplace_IIR_Wren node(5);
    node.flags = NodeFlags::InPlace;
    Configure(node, c.parameters);
    node.BuildUp();
    Slots s;
    std::vector<float> outputs;
    // ModeSchedule turns the (frame, ModePresetIndex) pairs into each frame's masks and state
    // changes, which are written along with the frame.
    ModeSchedule schedule(c.modeChanges);
    for (uint32_t k = 0; k < 64; ++k) {
      const ModeSchedule::Frame frame = schedule.Next(k);
      WriteWrenFrame(s.records[1], k, 2, Varied(k), frame.txMask, frame.rxMask, frame.stateChanges);
      ASSERT_EQ(s.Run(node), ProcessResult::Continue) << c.name << " " << k;
      const auto y = ReadArray(s.records[1], kWren, kBbiq).floats;
      outputs.insert(outputs.end(), y.begin(), y.end());
    }
    EXPECT_EQ(BitDigest(outputs), c.digest) << c.name;
    EXPECT_EQ(node.Helper().Sequence().ExpectedTxMasks().size(), c.orderLength) << c.name;
    // Configurations that select their set never log the InitialisingTxRxSet warning.
    EXPECT_FALSE(log.Contains("InitialisingTxRxSet")) << log.Text();
  }
}

// SetParameters refuses more than two SupportedTxRxSets. A ModePresetIndex past the end, or a
// negative one, is refused when the frame is processed.
TEST(StaticRemovalIIRWrenUlpp, RefusesModesAndSetsItCannotHold) {
  StaticRemovalInplace_IIR_Wren node(5);
  node.flags = NodeFlags::InPlace;
  EXPECT_NE(ErrorText([&] {
              Configure(node, {{"SupportedTxRxSets", std::vector<int32_t>{0, 1, 4}}});
            }).find("SupportedTxRxSets of 3 sets refused, expected at most 2"),
            std::string::npos);
  Configure(node, {{"InitialiseOnTxRxChange", true}, {"SupportedTxRxSets", std::vector<int32_t>{0, 4}}});
  Slots s;
  WriteWrenFrame(s.records[1], 0, 2, kA, 1, 3, ModeChange(2));
  EXPECT_NE(ErrorText([&] { s.Run(node); }).find("ModePresetIndex 2 refused, SupportedTxRxSets holds 2 sets"),
            std::string::npos);
  WriteWrenFrame(s.records[1], 1, 2, kA, 1, 3, ModeChange(-1));
  EXPECT_THROW(s.Run(node), FlowProcessError);
}

// The lowercase type names map to the copying class and to the ulpp in-place class.
TEST(StaticRemovalIIRWrenUlpp, TypeNamesCreateTheirClasses) {
  auto make = [](const char* name) {
    auto factory = NodeRegistry::Instance().Find(Quillon::Serialization::Fnv1a32(name));
    EXPECT_TRUE(factory) << name;
    return factory ? factory(31) : nullptr;
  };
  EXPECT_NE(dynamic_cast<StaticRemoval_IIR_Wren*>(make("staticRemoval_IIR_Wren").get()), nullptr);
  EXPECT_NE(dynamic_cast<StaticRemovalInplace_IIR_Wren*>(make("staticRemovalInplace_IIR_Wren_ulpp").get()), nullptr);
}
