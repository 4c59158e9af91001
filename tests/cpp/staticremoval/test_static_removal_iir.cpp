// The IIR static removal nodes on single-channel frames and the older multi-channel in-place node.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistry.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Nodes/StaticRemoval/StaticRemovalInplace_IIR.hpp"
#include "Nodes/StaticRemoval/StaticRemovalInplace_IIR_Wren_deprecated.hpp"
#include "Nodes/StaticRemoval/StaticRemoval_IIR.hpp"
#include "kit/ErrorText.hpp"
#include "kit/LogCapture.hpp"
#include "kit/RadarFrames.hpp"

using namespace Quillon::Corvane;
using namespace Quillon::Corvane::TestKit::radar;
using Quillon::Corvane::TestKit::ErrorText;

namespace {

const std::vector<SectionRef> kSections{{0, Quillon::Serialization::Fnv1a32("sr")}};

template <class Node>
void Configure(Node& node, const Parameters& parameters) {
  node.SetParameters(FlowContext{}, MakeSet({{"sr", parameters}}), kSections);
}

// Record 1 is the parent; in-place nodes work on it, copying nodes write record 2.
struct Slots {
  std::vector<FrameRecord> records = std::vector<FrameRecord>(3);
  std::vector<uint32_t> parent{1};
  template <class Node>
  ProcessResult Run(Node& node) {
    return node.Process(records, parent, node.flags & NodeFlags::InPlace ? 1 : 2);
  }
};

std::vector<float> Bbiq(FrameRecord& record, uint32_t signal = kTarn) {
  return ReadArray(record, signal, kBbiq).floats;
}

}  // namespace

// With DCEstimationSmoothCoeff c = 0.9 and SmoothCoeff_SteadyStateCtr N = 3, the coefficient runs
// c^(N/1), c^(N/2), c^(N/3) and then stays at c. Exact equality means the node's value must match
// powf bit for bit.
TEST(StaticRemovalIIR, RampUsesTargetPowersThenTheTarget) {
  StaticRemovalInplace_IIR node(5);
  node.flags = NodeFlags::InPlace;
  Configure(node, {{"DCEstimationSmoothCoeff", 0.9f}, {"SmoothCoeff_SteadyStateCtr", int32_t{3}}});
  Slots s;
  const std::vector<float> expected{powf(0.9f, 3.0f), powf(0.9f, 1.5f), powf(0.9f, 1.0f), 0.9f, 0.9f};
  // Worked values: 0.9^3 = 0.729 and 0.9^1.5 ≈ 0.853815, pinned so the ramp's exponents cannot
  // drift unnoticed.
  EXPECT_NEAR(expected[0], 0.729f, 1e-6f);
  EXPECT_NEAR(expected[1], 0.853815f, 1e-6f);
  const float x = 2.0f;
  for (size_t k = 0; k < expected.size(); ++k) {
    WriteTarnFrame(s.records[1], static_cast<uint32_t>(k), std::vector<float>(4, x), RangeInfoSet(2));
    ASSERT_EQ(s.Run(node), ProcessResult::Continue);
    EXPECT_EQ(node.Ramp().coefficient, expected[k]) << k;
    if (k == 0) {
      // Means start at zero: y = (1 + c) / 2 * x.
      for (float y : Bbiq(s.records[1])) EXPECT_FLOAT_EQ(y, 0.5f * (1.0f + 0.729f) * x);
    }
  }
  // Five frames ran, but the counter stops at N = 3 once the ramp reaches the target.
  EXPECT_EQ(node.Ramp().counter, 3u);
}

// A constant input must fade: the magnitude of lane 2 (input 7.0, the largest) may never grow from
// frame to frame, and after 60 frames at c = 0.5 it is below 1e-6.
TEST(StaticRemovalIIR, ConstantDecaysAndNeverReachesTheOutputInSteadyState) {
  StaticRemovalInplace_IIR node(5);
  node.flags = NodeFlags::InPlace;
  Configure(node, {{"DCEstimationSmoothCoeff", 0.5f}, {"SmoothCoeff_SteadyStateCtr", int32_t{2}}});
  Slots s;
  // Starts at infinity so the first frame's comparison always passes.
  float previous = INFINITY;
  for (uint32_t k = 0; k < 60; ++k) {
    WriteTarnFrame(s.records[1], k, {3.0f, -1.0f, 7.0f, 0.25f}, RangeInfoSet(2));
    s.Run(node);
    const float y = std::fabs(Bbiq(s.records[1])[2]);
    EXPECT_LE(y, previous) << k;
    previous = y;
  }
  EXPECT_LT(previous, 1e-6f);
}

// SteadyStateCtr 0 puts the coefficient at 0 on every frame. The output is then half the
// difference to the previous frame, and half the input on frame 0. For example, lane 0 of frame 1
// gives (5 - 1) / 2 = 2.
TEST(StaticRemovalIIR, WithoutRampTheOutputIsHalfTheFrameDifference) {
  StaticRemovalInplace_IIR node(5);
  node.flags = NodeFlags::InPlace;
  Configure(node, {{"DCEstimationSmoothCoeff", 0.9f}, {"SmoothCoeff_SteadyStateCtr", int32_t{0}}});
  Slots s;
  const std::vector<std::vector<float>> frames{{1, 2, 3, 4}, {5, -2, 3, 8}, {0.5f, 0, 1, 1}};
  for (size_t k = 0; k < frames.size(); ++k) {
    WriteTarnFrame(s.records[1], static_cast<uint32_t>(k), frames[k], RangeInfoSet(2));
    s.Run(node);
    EXPECT_EQ(node.Ramp().coefficient, 0.0f);
    const auto y = Bbiq(s.records[1]);
    for (size_t i = 0; i < 4; ++i) {
      const float want = k == 0 ? frames[0][i] / 2 : (frames[k][i] - frames[k - 1][i]) / 2;
      EXPECT_FLOAT_EQ(y[i], want) << k << " " << i;
    }
  }
}

// A frame without range information returns Break, leaves the data as it was and does not advance
// the ramp.
TEST(StaticRemovalIIR, FramesBeforeRangeInformationBreakUntouched) {
  StaticRemovalInplace_IIR node(5);
  node.flags = NodeFlags::InPlace;
  Configure(node, {{"DCEstimationSmoothCoeff", 0.9f}, {"SmoothCoeff_SteadyStateCtr", int32_t{3}}});
  Slots s;
  const std::vector<float> data{1, 2, 3, 4};
  WriteTarnFrame(s.records[1], 0, data);
  EXPECT_EQ(s.Run(node), ProcessResult::Break);
  EXPECT_EQ(Bbiq(s.records[1]), data);
  EXPECT_EQ(node.Ramp().counter, 0u);
  WriteTarnFrame(s.records[1], 1, data, RangeInfoSet(2));
  // The first frame carrying RangeInfoSet(2) initialises the node and is filtered. It is the first
  // ramp step.
  EXPECT_EQ(s.Run(node), ProcessResult::Continue);
  // Later frames need no range information of their own.
  WriteTarnFrame(s.records[1], 2, data);
  EXPECT_EQ(s.Run(node), ProcessResult::Continue);
  // Two frames have been filtered since initialisation, so the counter is 2.
  EXPECT_EQ(node.Ramp().counter, 2u);
  // Parameters changed after the start do not reach the filter.
  Configure(node, {{"DCEstimationSmoothCoeff", 0.1f}});
  WriteTarnFrame(s.records[1], 3, data);
  s.Run(node);
  // Frame 3 is the third ramp step, c^(3/3) = 0.9, which equals the target. A coefficient of 0.1
  // here would show that the new parameters had reached the filter.
  EXPECT_EQ(node.Ramp().coefficient, 0.9f);
}

// An empty parent list returns Break for both the in-place node and the copying node, before any
// record is read.
TEST(StaticRemovalIIR, NoParentBreaks) {
  StaticRemovalInplace_IIR node(5);
  std::vector<FrameRecord> records(2);
  EXPECT_EQ(node.Process(records, {}, 1), ProcessResult::Break);
  StaticRemoval_IIR copy(6);
  EXPECT_EQ(copy.Process(records, {}, 1), ProcessResult::Break);
}

// BuildUp refuses to run without NodeFlags::InPlace. The text and the exception type are checked
// by separate calls.
TEST(StaticRemovalIIR, InPlaceMembersNeedProcessInplace) {
  StaticRemovalInplace_IIR node(5);
  EXPECT_EQ(ErrorText([&] { node.BuildUp(); }), "StaticRemovalInplace_IIR processInplace=true not set in flow ");
  EXPECT_THROW(node.BuildUp(), FlowConfigurationError);
  StaticRemovalInplace_IIR_Wren_deprecated wren(6);
  // The deprecated Wren node reports the same message, naming StaticRemovalInplace_IIR.
  EXPECT_EQ(ErrorText([&] { wren.BuildUp(); }), "StaticRemovalInplace_IIR processInplace=true not set in flow ");
  node.flags = NodeFlags::InPlace;
  EXPECT_NO_THROW(node.BuildUp());
}

// First, a frame whose only array uses another semantic is refused with the semantics message.
TEST(StaticRemovalIIR, RefusesMissingArraysAndFramesOfAnotherBinCount) {
  StaticRemovalInplace_IIR node(5);
  node.flags = NodeFlags::InPlace;
  Slots s;
  WriteFrame(s.records[1], 0, 0, kTarn, {{0x1234, {2, 2}, {1, 2, 3, 4}}});
  EXPECT_EQ(ErrorText([&] { s.Run(node); }),
            "StaticRemoval_IIR expected SIGNAL_SEMANTIC_RADAR_FRAME / ARRAY_SEMANTIC_BBIQ_FLOAT32 see Semantics");
  // This initialises the node with two bins, so every later BBIQ shape is compared against [2, 2].
  WriteTarnFrame(s.records[1], 0, {1, 2, 3, 4}, RangeInfoSet(2));
  s.Run(node);
  struct Case {
    std::vector<uint16_t> shape;
    size_t values;
  };
  // The four cases are a wider array, a narrower array, a one-dimensional array, and a shape whose
  // value count is wrong. Each must be refused with the expected shape in the text.
  for (const Case& c : {Case{{2, 3}, 6}, Case{{2, 1}, 2}, Case{{4}, 4}, Case{{2, 2}, 3}}) {
    WriteFrame(s.records[1], 1, 0, kTarn, {{kBbiq, c.shape, std::vector<float>(c.values, 1.0f)}});
    try {
      s.Run(node);
      // Reached only if Process returned instead of throwing.
      ADD_FAILURE() << "not refused";
    } catch (const FlowProcessError& e) {
      EXPECT_NE(std::string(e.what()).find("StaticRemovalInplace_IIR node 5: ARRAY_SEMANTIC_BBIQ_FLOAT32"),
                std::string::npos)
          << e.what();
      EXPECT_NE(std::string(e.what()).find("expected [2, 2]"), std::string::npos) << e.what();
    }
  }
}

// The BBIQ array holds UInt32 values. The error text comes from the array reader, which names the
// array and the signal by their hashes.
TEST(StaticRemovalIIR, BadDatatypeIsTheReadersError) {
  StaticRemovalInplace_IIR node(5);
  Slots s;
  WriteFrame(s.records[1], 0, 0, kTarn, {}, {{kBbiq, {1, 2}}});
  EXPECT_EQ(ErrorText([&] { s.Run(node); }),
            "Semantic has bad datatype. (array 0x781AC48B of signal 0x5AF51478) UInt32 values given, Float expected");
}

// The copying node writes record 2 and leaves record 1 as it was. The output keeps the input's
// sequence number, its timestamp and its state-change bytes unchanged.
TEST(StaticRemovalIIR, CopyWritesANewFrameWithTheInputsHeaderAndStateChanges) {
  StaticRemoval_IIR node(9);
  Configure(node, {{"DCEstimationSmoothCoeff", 0.5f}, {"SmoothCoeff_SteadyStateCtr", int32_t{1}}});
  Slots s;
  const Bytes changes = RangeInfoSet(3);
  WriteTarnFrame(s.records[1], 41, {1, 2, 3, 4, 5, 6}, changes);
  ASSERT_EQ(s.Run(node), ProcessResult::Continue);
  EXPECT_EQ(s.records[2].GetSequenceNumber(), 41u);
  // 1041 is the timestamp the writer gives to frame 41, carried over to the output.
  EXPECT_EQ(s.records[2].GetTimestamp(), 1041u);
  const auto* frame = s.records[2].GetSignalFrame();
  ASSERT_TRUE(frame->state_changes());
  EXPECT_EQ(Bytes(frame->state_changes()->begin(), frame->state_changes()->end()), changes);
  const auto out = ReadArray(s.records[2], kTarn, kBbiq);
  // Six values with RangeInfoSet(3) give two rows of three bins.
  EXPECT_EQ(out.shape, (std::vector<uint16_t>{2, 3}));
  // c = 0.5 on the first frame: y = 0.75 x; the input stays as it was.
  EXPECT_EQ(out.floats, (std::vector<float>{0.75f, 1.5f, 2.25f, 3.0f, 3.75f, 4.5f}));
  EXPECT_EQ(Bbiq(s.records[1]), (std::vector<float>{1, 2, 3, 4, 5, 6}));

  WriteTarnFrame(s.records[1], 42, {1, 2, 3, 4, 5, 6});
  s.Run(node);
  // The second input carries no state changes, so the output carries none either.
  EXPECT_FALSE(HasStateChanges(s.records[2]));
  // Then the target: (x - x / 2) * 0.75.
  EXPECT_EQ(ReadArray(s.records[2], kTarn, kBbiq).floats,
            (std::vector<float>{0.375f, 0.75f, 1.125f, 1.5f, 1.875f, 2.25f}));

  // A frame with fewer bins than NumberOfBins would leave stale values in the output's tail.
  WriteTarnFrame(s.records[1], 43, {1, 2, 3, 4});
  // Only three columns instead of NumberOfBins = 3 per row: four values are refused rather than
  // partly written.
  EXPECT_THROW(s.Run(node), FlowProcessError);
}

// The Tx mask must have exactly one bit set. Masks 3 and 7 have several bits and are illegal, and
// 0 has none. Each case is run twice: once to check the text, once to check the exception type.
TEST(StaticRemovalIIR, DeprecatedWrenNodeChecksTheTxMask) {
  StaticRemovalInplace_IIR_Wren_deprecated node(12);
  node.flags = NodeFlags::InPlace;
  Configure(node, {{"DCEstimationSmoothCoeff", 0.5f}, {"channel_count", int32_t{2}}});
  Slots s;
  const std::vector<float> data{1, 2, 3, 4, 5, 6, 7, 8};  // 2 channels x (I, Q) x 2 bins
  struct Case {
    uint32_t mask;
    const char* text;
  };
  for (const Case& c : {Case{3, "Illegal tx_mask in StaticRemovalInplace_IIR_Wren node"},
                        Case{7, "Illegal tx_mask in StaticRemovalInplace_IIR_Wren node"},
                        Case{0, "No active Tx channel in tx_mask in StaticRemovalInplace_IIR_Wren node"}}) {
    WriteWrenFrame(s.records[1], 0, 2, data, c.mask, 3, RangeInfoSet(2));
    EXPECT_EQ(ErrorText([&] { s.Run(node); }), c.text) << c.mask;
    EXPECT_THROW(s.Run(node), FlowProcessError);
  }
  // A frame with BBIQ data and an Rx mask but no Tx mask array is refused.
  WriteFrame(s.records[1], 0, 0, kWren, {{kBbiq, {2, 2, 2}, data}}, {{kRxMask, {3}}});
  EXPECT_THROW(s.Run(node), FlowProcessError);  // no Tx mask values
  // This frame has both masks but no BBIQ array, so the semantics message names the Wren frame
  // signal.
  WriteFrame(s.records[1], 0, 0, kWren, {}, {{kTxMask, {1}}, {kRxMask, {3}}});
  EXPECT_EQ(ErrorText([&] { s.Run(node); }),
            "StaticRemovalInplace_IIR_Wren expected SIGNAL_SEMANTIC_RADAR_FRAME_WREN / ARRAY_SEMANTIC_BBIQ_FLOAT32 "
            "see Semantics");
}

// channel_count 2 gives the running means two Tx blocks. The bit position of the Tx mask chooses
// the block.
TEST(StaticRemovalIIR, DeprecatedWrenNodeKeepsOneBlockPerTx) {
  StaticRemovalInplace_IIR_Wren_deprecated node(12);
  node.flags = NodeFlags::InPlace;
  Configure(
      node,
      {{"DCEstimationSmoothCoeff", 0.5f}, {"SmoothCoeff_SteadyStateCtr", int32_t{1}}, {"channel_count", int32_t{2}}});
  Slots s;
  const std::vector<float> data{1, 2, 3, 4, 5, 6, 7, 8};
  WriteWrenFrame(s.records[1], 0, 2, data, 2, 3);
  // Range information has not arrived yet, so the frame breaks and the data stays untouched.
  EXPECT_EQ(s.Run(node), ProcessResult::Break);  // no range information yet
  EXPECT_EQ(Bbiq(s.records[1], kWren), data);

  WriteWrenFrame(s.records[1], 1, 2, data, 2, 3, RangeInfoSet(2));
  ASSERT_EQ(s.Run(node), ProcessResult::Continue);
  const auto means = node.Means();
  ASSERT_EQ(means.size(), 16u);  // 2 Tx x 2 channels x (I, Q) x 2 bins
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(means[i], 0.0f) << i;                // block 0 untouched
    // Mask 2 selects block 1 (means[8..15]). After one frame at c = 0.5, each mean there is half
    // the input.
    EXPECT_EQ(means[8 + i], 0.5f * data[i]) << i;  // mask 2 uses block 1
  }
  // With the mean starting at zero, lane 0 gives (1 + 0.5) / 2 * 1 = 0.75.
  EXPECT_EQ(Bbiq(s.records[1], kWren)[0], 0.75f);

  // A third transmitter has no block; another bin count does not match the means.
  StaticRemovalInplace_IIR_Wren_deprecated one(13);
  one.flags = NodeFlags::InPlace;
  Configure(one, {{"channel_count", int32_t{1}}});
  WriteWrenFrame(s.records[1], 2, 2, data, 2, 3, RangeInfoSet(2));
  EXPECT_NE(ErrorText([&] { s.Run(one); }).find("Tx index 1 refused"), std::string::npos);
  // Node 12 was sized for 2 bins, so a frame of 3 bins per row is refused.
  WriteWrenFrame(s.records[1], 3, 2, std::vector<float>(12, 1.0f), 1, 3);
  EXPECT_EQ(ErrorText([&] { s.Run(node); }),
            "staticRemovalInplace_IIR_Wren node 12: ARRAY_SEMANTIC_BBIQ_FLOAT32 [2, 2, 3] with 12 values refused, "
            "expected [2, 2, 2] (NumberOfBins of the range information)");
}

// At Debug3, the first initialisation logs a line that carries the node id.
TEST(StaticRemovalIIR, InitialisationIsLoggedWithTheNodeId) {
  Quillon::Corvane::TestKit::LogCapture log;
  Quillon::Corvane::TestKit::LevelGuard level(Quillon::LogLevel::Debug3);
  StaticRemoval_IIR node(77);
  Slots s;
  WriteTarnFrame(s.records[1], 0, {1, 2}, RangeInfoSet(1));
  s.Run(node);
  EXPECT_TRUE(log.Contains("initialising StaticRemoval_IIR node 77\n")) << log.Text();
}

// Each type name is looked up by its FNV-1a hash in the registry, and the factory is called with
// id 31.
TEST(StaticRemovalIIR, TypeNamesCreateTheirClasses) {
  auto make = [](const char* name) {
    auto factory = NodeRegistry::Instance().Find(Quillon::Serialization::Fnv1a32(name));
    EXPECT_TRUE(factory) << name;
    return factory ? factory(31) : nullptr;
  };
  EXPECT_NE(dynamic_cast<StaticRemoval_IIR*>(make("StaticRemoval_IIR").get()), nullptr);
  auto inplace = make("StaticRemovalInplace_IIR");
  EXPECT_NE(dynamic_cast<StaticRemovalInplace_IIR*>(inplace.get()), nullptr);
  // The plain in-place name does not produce the deprecated Wren class. That class is reached only
  // through the name with a lowercase first letter.
  EXPECT_EQ(dynamic_cast<StaticRemovalInplace_IIR_Wren_deprecated*>(inplace.get()), nullptr);
  EXPECT_NE(dynamic_cast<StaticRemovalInplace_IIR_Wren_deprecated*>(make("staticRemovalInplace_IIR_Wren").get()),
            nullptr);
  // The id passed to the factory ends up in the node's id member.
  EXPECT_EQ(make("StaticRemoval_IIR")->id, 31u);
}
