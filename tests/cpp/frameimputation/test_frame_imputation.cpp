// The frame imputation node: plain copies when disabled, tearing, garbage and overflow repairs,
// replacement by the last good frame, its log lines and refusals.
#include <gtest/gtest.h>

#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistry.hpp"
#include "Nodes/FrameImputation/FrameImputation.hpp"
#include "kit/ErrorText.hpp"
#include "kit/LogCapture.hpp"
#include "kit/RadarFrames.hpp"

using namespace Quillon::Corvane;
using namespace Quillon::Corvane::TestKit::radar;
using Quillon::Corvane::TestKit::ErrorText;
using Quillon::Corvane::TestKit::LogCapture;

namespace {

// The single section reference points at the section named "fi", which is the name Configure gives
// the parameters. The node therefore reads its settings from that section.
const std::vector<SectionRef> kSections{{0, Quillon::Serialization::Fnv1a32("fi")}};

// GarbageThreshold 100 sits between the ordinary test values and the 500 and -400 used in
// GarbageAndOverflowRepairs. ZeroDataThreshold 1e-6 puts the 0 at the end of Torn's first row
// below it, while the 1 of Good stays above.
Parameters Enabled(int32_t start, bool prints = true) {
  return {{"Enable", true},
          {"EnablePrints", prints},
          {"StartAtUpdateNumber", start},
          {"GarbageThreshold", 100.0f},
          {"ZeroDataThreshold", 1e-6f}};
}

void Configure(FrameImputation& node, const Parameters& parameters) {
  node.SetParameters(FlowContext{}, MakeSet({{"fi", parameters}}), kSections);
}

// Slot 1 is the parent frame that each test writes, and slot 2 is the node's own record. Bytes
// copies a slot's frame bytes into a vector, so two slots can be compared with EXPECT_EQ.
struct Slots : TestKit::radar::OneParentSlots {
  std::vector<uint8_t> Bytes(uint32_t slot) {
    const auto bytes = records[slot].GetFrameBytes();
    return {bytes.begin(), bytes.end()};
  }
};

// Four bins per row; `value` fills everything but the rows' ends, which hold 1.
std::vector<float> Good(float value) { return {value, value, value, 1.0f, -value, -value, -value, 1.0f}; }
// This differs from Good only in the last value of the first row, 0 instead of 1. The tests expect
// such a frame to be logged as "Tearing".
std::vector<float> Torn(float value) { return {value, value, value, 0.0f, -value, -value, -value, 1.0f}; }

}  // namespace

// No "Enable" key is given, so the node stays off. Even a threshold of 0.5, which every value here
// exceeds, changes nothing. Running three frames shows that no state carried between frames alters
// the copy.
TEST(FrameImputation, DisabledIsAByteCopy) {
  FrameImputation node(2);
  Configure(node, {{"GarbageThreshold", 0.5f}});
  Slots s;
  for (uint32_t frame = 0; frame < 3; ++frame) {
    WriteTarnFrame(s.records[1], frame, Torn(1000.0f + frame), RangeInfoSet(4));
    ASSERT_EQ(s.Run(node), ProcessResult::Continue);
    EXPECT_EQ(s.Bytes(2), s.Bytes(1));
    EXPECT_EQ(ReadArray(s.records[2], kTarn, kBbiq).floats, Torn(1000.0f + frame));
  }
}

// Trace with start 2. Frames 0 and 1 come before the start and are stored unchanged. Frame 2 is
// torn and gets the stored Torn(3). Frame 3 is good, so it replaces the reference. Frame 4 is torn
// and gets Good(5).
TEST(FrameImputation, TornFrameIsReplacedOnceTheCounterReachesTheStart) {
  LogCapture log;
  FrameImputation node(2);
  Configure(node, Enabled(2));
  // BuildUp is what writes "Frame imputations enabled." The other enabled tests skip it, and their
  // logs lack that line.
  node.BuildUp();
  Slots s;
  // Updates 0 and 1 come before the start: even the torn frame 1 becomes the stored reference.
  const std::vector<std::vector<float>> in{Good(2), Torn(3), Torn(4), Good(5), Torn(6)};
  const std::vector<std::vector<float>> out{Good(2), Torn(3), Torn(3), Good(5), Good(5)};
  for (uint32_t frame = 0; frame < in.size(); ++frame) {
    // Sequence numbers start at 10. The log lines below show sequence and time stamp, where the
    // time stamp is 1000 plus the sequence, e.g. frame index 1 logs as "11, 1011".
    WriteTarnFrame(s.records[1], 10 + frame, in[frame]);
    ASSERT_EQ(s.Run(node), ProcessResult::Continue);
    EXPECT_EQ(ReadArray(s.records[2], kTarn, kBbiq).floats, out[frame]) << frame;
    // The repair is written into the parent's frame, which the own record copies byte for byte.
    EXPECT_EQ(s.Bytes(2), s.Bytes(1)) << frame;
  }
  // The counter went up once for each of the five processed frames.
  EXPECT_EQ(node.UpdateCounter(), 5);
  // Tearing is reported on every torn frame, including frame 1 before the start. "Repaired frame"
  // appears only once the counter has reached the start.
  const std::vector<std::string> want{"Frame imputations enabled.", "  11, 1011: Tearing",
                                      "  12, 1012: Tearing",        "  12, 1012: Repaired frame",
                                      "  14, 1014: Tearing",        "  14, 1014: Repaired frame"};
  EXPECT_EQ(log.Lines(), want);
}

// The start is 0, so the very first frame is already checked. With nothing stored, the torn frame
// passes through unchanged and is not kept as a reference. The failure is logged even though
// EnablePrints is false.
TEST(FrameImputation, BadFirstFrameAtStartZeroCannotBeRepaired) {
  LogCapture log;
  FrameImputation node(2);
  Configure(node, Enabled(0, false));
  Slots s;
  WriteTarnFrame(s.records[1], 0, Torn(3));
  ASSERT_EQ(s.Run(node), ProcessResult::Continue);
  EXPECT_EQ(ReadArray(s.records[2], kTarn, kBbiq).floats, Torn(3));
  EXPECT_TRUE(node.StoredFrame().empty());
  EXPECT_TRUE(log.Contains("  0, 1000: Could NOT repair frame\n"));
}

// Both frames are checked from the start. The first frame's overflow is repaired in place and the
// frame is then stored. The second frame is garbage, so it receives that stored, already repaired
// frame.
TEST(FrameImputation, GarbageAndOverflowRepairs) {
  LogCapture log;
  FrameImputation node(2);
  Configure(node, Enabled(0));
  Slots s;
  // A first value above the threshold: values 0 and 1 become values 2 and 3; the frame stays good.
  WriteTarnFrame(s.records[1], 0, {500.0f, 7.0f, 8.0f, 9.0f, 10.0f, 11.0f, 12.0f, 13.0f});
  s.Run(node);
  // Values 0 and 1 now equal values 2 and 3 (8 and 9). The rest of the frame is untouched.
  EXPECT_EQ(ReadArray(s.records[2], kTarn, kBbiq).floats,
            (std::vector<float>{8.0f, 9.0f, 8.0f, 9.0f, 10.0f, 11.0f, 12.0f, 13.0f}));
  // A row ending above the threshold is garbage and is replaced.
  WriteTarnFrame(s.records[1], 1, {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, -400.0f});
  s.Run(node);
  // The output equals the first frame after its repair, not the 500-led input. This shows the
  // stored reference is the repaired frame.
  EXPECT_EQ(ReadArray(s.records[2], kTarn, kBbiq).floats,
            (std::vector<float>{8.0f, 9.0f, 8.0f, 9.0f, 10.0f, 11.0f, 12.0f, 13.0f}));
  // No "Frame imputations enabled." line appears because this test never calls BuildUp.
  const std::vector<std::string> want{"  0, 1000: Repaired overflow", "  1, 1001: Garbage",
                                      "  1, 1001: Repaired frame"};
  EXPECT_EQ(log.Lines(), want);
}

TEST(FrameImputation, BuildUpNamesTheMissingSetting) {
  struct Case {
    const char* key;
    const char* text;
  };
  // Each case removes one key from an otherwise complete enabled set. BuildUp must then name
  // exactly that key.
  for (const Case c : {Case{"StartAtUpdateNumber", "FrameImputation: StartAtUpdateNumber not set"},
                       Case{"GarbageThreshold", "FrameImputation: GarbageThreshold not set"},
                       Case{"ZeroDataThreshold", "FrameImputation: ZeroDataThreshold not set"}}) {
    FrameImputation node(2);
    Parameters parameters;
    for (auto& entry : Enabled(1))
      if (entry.first != c.key) parameters.push_back(entry);
    Configure(node, parameters);
    EXPECT_EQ(ErrorText([&] { node.BuildUp(); }), c.text);
    // A second BuildUp fails again with the same exception type. The failure therefore holds on
    // each call, not just once.
    EXPECT_THROW(node.BuildUp(), FlowConfigurationError);
  }
  // This node was given no parameters at all, so it is not enabled, and BuildUp accepts the three
  // missing settings.
  FrameImputation disabled(3);
  EXPECT_NO_THROW(disabled.BuildUp());
}

TEST(FrameImputation, RefusesFramesItCannotCheck) {
  FrameImputation node(2);
  Configure(node, Enabled(0));
  Slots s;
  // An empty parent list is refused with an error here, whereas frameStorageBuffer answers the
  // same case with Break.
  EXPECT_EQ(ErrorText([&] { node.Process(s.records, {}, 2); }),
            "FrameImputation node 2: no parent to take frames from");
  // The frame holds a 2×2 array under a semantic other than kBbiq. The node finds nothing it can
  // check and names the signal and array it expects.
  WriteFrame(s.records[1], 0, 0, kTarn, {{0x1234, {2, 2}, {1, 2, 3, 4}}});
  EXPECT_EQ(ErrorText([&] { s.Run(node); }),
            "FrameImputation expected signal SIGNAL_SEMANTIC_RADAR_TARN / ARRAY_SEMANTIC_BBIQ_FLOAT32 see Semantics");
  // The right semantic with a one-dimensional shape {4} is still refused, because the node needs
  // rows and bins.
  WriteFrame(s.records[1], 0, 0, kTarn, {{kBbiq, {4}, {1, 2, 3, 4}}});
  EXPECT_EQ(ErrorText([&] { s.Run(node); }),
            "FrameImputation node 2: ARRAY_SEMANTIC_BBIQ_FLOAT32 refused, expected [rows, bins] with all its values");
  EXPECT_THROW(s.Run(node), FlowProcessError);
}

// The registry is keyed by the FNV-1a hash of the type name. The factory takes the node id, here
// 31.
TEST(FrameImputation, TypeNameCreatesItsClass) {
  auto make = [](const char* name) {
    auto factory = NodeRegistry::Instance().Find(Quillon::Serialization::Fnv1a32(name));
    EXPECT_TRUE(factory) << name;
    return factory ? factory(31) : nullptr;
  };
  EXPECT_NE(dynamic_cast<FrameImputation*>(make("FrameImputation").get()), nullptr);
}
