// "frameStorageBuffer": collecting and emitting, the ring's time order, the bin frames and refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistry.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Nodes/FrameStorageBuffer/FrameStorageBufferNode.hpp"
#include "kit/ErrorText.hpp"
#include "kit/LogCapture.hpp"
#include "kit/PublisherNode.hpp"
#include "kit/RadarFrames.hpp"

using namespace Quillon::Corvane;
using namespace Quillon::Corvane::TestKit::radar;
using Quillon::Corvane::TestKit::ErrorText;

namespace {

// Only the "slow" section is referenced. The "ChipTarn" section in Configure's set is reached by
// name, as the frame-rate test's log shows.
const std::vector<SectionRef> kSections{{0, Quillon::Serialization::Fnv1a32("slow")}};

// p, u and s become NumFramesInPD (the window length), FramesBetweenUpdates (the emission
// interval) and FramesBeforeStart (the extra frames before the first emission). The tests pass
// out-of-range values too, so refusals can be checked.
Parameters RangeDopplerSection(int32_t p, int32_t u, int32_t s) {
  return {{"__semantic_rd", uint32_t{0xE9F6F7E1}},
          {"FPSDecim", int32_t{1}},
          {"NumFramesInPD", p},
          {"FramesBetweenUpdates", u},
          {"FramesBeforeStart", s},
          {"FFTSize", int32_t{16}}};
}

// The ChipTarn section gives the node FPS 64.
// NamesAFrameRateOfTheFramesChipSectionOtherThanItsOwnOnce compares that value with the 40 carried
// by frames.
void Configure(FrameStorageBufferNode& node, int32_t p, int32_t u, int32_t s) {
  node.SetParameters(
      FlowContext{},
      MakeSet({{"ChipTarn", {{"FPS", 64.0f}, {"PulseWidth", 1.0f}}}, {"slow", RangeDopplerSection(p, u, s)}}),
      kSections);
}

// Frame f (1-based): I of bin i = 10 f + i, Q = -(10 f + i).
std::vector<float> FrameValues(uint32_t f, uint32_t bins) {
  std::vector<float> iq(2 * bins);
  for (uint32_t i = 0; i < bins; ++i) {
    iq[i] = 10.0f * f + i;
    iq[bins + i] = -(10.0f * f + i);
  }
  return iq;
}

// Slot 1 is the parent and slot 2 receives the node's output. Node id 4 appears in every error
// text.
struct Rig {
  std::vector<FrameRecord> records = std::vector<FrameRecord>(3);
  std::vector<uint32_t> parent{1};
  FrameStorageBufferNode node{4};
  ProcessResult Call() { return node.Process(records, parent, 2); }
  // changes are state-change bytes (e.g. RangeInfoSet) attached to the frame. They are empty
  // unless given.
  void Feed(uint32_t f, uint32_t bins, const Bytes& changes = {}) {
    WriteTarnFrame(records[1], f, FrameValues(f, bins), changes);
  }
};

// The samples a bin frame holds for bin g of frames `frames`.
std::vector<float> Expected(const std::vector<uint32_t>& frames, uint32_t g) {
  std::vector<float> out;
  for (uint32_t f : frames) out.push_back(10.0f * f + g);
  for (uint32_t f : frames) out.push_back(-(10.0f * f + g));
  return out;
}

}  // namespace

// With P = 4, U = 2 and S = 0, frames 1 to 3 only fill the window, and each returns SubgraphBreak.
TEST(FrameStorageBuffer, CollectsThenEmitsOneFramePerBinInTimeOrder) {
  Rig rig;
  Configure(rig.node, 4, 2, 0);
  using R = ProcessResult;
  std::vector<R> results;
  for (uint32_t f = 1; f <= 3; ++f) {
    // The range information arrives with frame 1 only. It says 3 bins, matching the 3 bins fed.
    rig.Feed(f, 3, f == 1 ? RangeInfoSet(3) : Bytes{});
    EXPECT_EQ(rig.Call(), R::SubgraphBreak) << f;
  }
  rig.Feed(4, 3);
  // Frame 4 completes the window, and each call then emits one bin, so 3 bins take 3 calls.
  for (uint32_t g = 0; g < 3; ++g) {
    ASSERT_EQ(rig.Call(), R::Continue) << g;
    const auto bin = ReadArray(rig.records[2], kFsb, kRangeBin);
    EXPECT_EQ(bin.type, Quillon::Serialization::VariantType::Int32);
    EXPECT_EQ(bin.shape, (std::vector<uint16_t>{1, 2}));
    // The range-bin array holds the bin index and the number of bins.
    EXPECT_EQ(bin.ints, (std::vector<int32_t>{static_cast<int32_t>(g), 3}));
    const auto samples = ReadArray(rig.records[2], kFsb, kBbiq);
    EXPECT_EQ(samples.shape, (std::vector<uint16_t>{2, 4}));
    EXPECT_EQ(samples.floats, Expected({1, 2, 3, 4}, g));
    // Each bin frame takes its sequence number and time stamp from frame 4, the frame that
    // completed the window.
    EXPECT_EQ(rig.records[2].GetSequenceNumber(), 4u);
    EXPECT_EQ(rig.records[2].GetTimestamp(), 1004u);
    // Arrays sorted by semantic; the range information goes out once, with the first bin frame.
    EXPECT_EQ(ArraySemantics(rig.records[2]), (std::vector<uint32_t>{kRangeBin, kBbiq}));
    EXPECT_EQ(HasStateChanges(rig.records[2]), g == 0);
  }
  // After the last bin, the next call reports the end of this emission.
  EXPECT_EQ(rig.Call(), R::EndOfSubgraphData);
  rig.Feed(5, 3);
  // With U = 2, frame 5 is only stored. The next emission comes two frames after the previous one.
  EXPECT_EQ(rig.Call(), R::SubgraphBreak);
  rig.Feed(6, 3);
  ASSERT_EQ(rig.Call(), R::Continue);
  // The window now holds frames 3 to 6, oldest first, even though the ring has overwritten the
  // slots of frames 1 and 2.
  EXPECT_EQ(ReadArray(rig.records[2], kFsb, kBbiq).floats, Expected({3, 4, 5, 6}, 0));
  // The range information was sent with the first emission and is not repeated.
  EXPECT_FALSE(HasStateChanges(rig.records[2]));
  EXPECT_EQ(rig.Call(), R::Continue);
  EXPECT_EQ(rig.Call(), R::Continue);
  EXPECT_EQ(ReadArray(rig.records[2], kFsb, kBbiq).floats, Expected({3, 4, 5, 6}, 2));
  EXPECT_EQ(rig.Call(), R::EndOfSubgraphData);
}

// With P = 4, U = 1 and S = 2, the first emission waits for P + S = 6 frames. It then holds only
// the last 4.
TEST(FrameStorageBuffer, FramesBeforeStartDelayTheFirstEmissionAndOnlyTheLastFramesRemain) {
  Rig rig;
  Configure(rig.node, 4, 1, 2);
  for (uint32_t f = 1; f <= 5; ++f) {
    rig.Feed(f, 2);
    EXPECT_EQ(rig.Call(), ProcessResult::SubgraphBreak) << f;
  }
  rig.Feed(6, 2);
  ASSERT_EQ(rig.Call(), ProcessResult::Continue);
  EXPECT_EQ(ReadArray(rig.records[2], kFsb, kBbiq).floats, Expected({3, 4, 5, 6}, 0));
  ASSERT_EQ(rig.Call(), ProcessResult::Continue);
  EXPECT_EQ(rig.Call(), ProcessResult::EndOfSubgraphData);
  // This emission has one call per bin, 2 here, followed by EndOfSubgraphData.
  rig.Feed(7, 2);  // U = 1: every frame emits
  ASSERT_EQ(rig.Call(), ProcessResult::Continue);
  EXPECT_EQ(ReadArray(rig.records[2], kFsb, kBbiq).floats, Expected({4, 5, 6, 7}, 0));
}

// A fresh rig is used for 301 bins, so the refusal comes on the very first frame and not from a
// change against an earlier one.
TEST(FrameStorageBuffer, TakesUpTo300RangeBins) {
  Rig rig;
  Configure(rig.node, 1, 1, 0);
  rig.Feed(1, 300);
  EXPECT_EQ(rig.Call(), ProcessResult::Continue);
  Rig big;
  Configure(big.node, 1, 1, 0);
  big.Feed(1, 301);
  EXPECT_EQ(ErrorText([&] { big.Call(); }), "way too much float data: 301 range bins refused, at most 300");
  // Calling again with the same frame throws again. A refused frame is not taken in on retry.
  EXPECT_THROW(big.Call(), FlowProcessError);
}

// Each case first feeds a good 2-bin frame, which fixes the bin count at 2. It then writes a
// second frame with the case's shape and number of values.
TEST(FrameStorageBuffer, RefusesBadInput) {
  struct Case {
    std::vector<uint16_t> shape;
    size_t values;
    const char* text;  // whole text, or a part of it after '~'
  };
  for (const Case& c :
       {Case{{3, 2},
             6,
             "bad float data: ARRAY_SEMANTIC_BBIQ_FLOAT32 [3, 2] with 6 values refused, expected [2, range bins]"},
        Case{{2, 2},
             3,
             "bad float data: ARRAY_SEMANTIC_BBIQ_FLOAT32 [2, 2] with 3 values refused, expected all 4 values of its "
             "shape"},
        Case{{2, 3}, 6, "number of rangebins has changed from first frame: 2 then 3"},
        Case{{4}, 4, "~ARRAY_SEMANTIC_BBIQ_FLOAT32 of 1 dimensions refused"},
        Case{{2, 2, 1},
             4,
             "bad float data: ARRAY_SEMANTIC_BBIQ_FLOAT32 [2, 2, 1] with 4 values refused, expected [2, range "
             "bins]"}}) {
    Rig rig;
    Configure(rig.node, 2, 1, 0);
    rig.Feed(1, 2);
    // This first call only collects, since P = 2. It fixes the bin count later compared against.
    rig.Call();
    WriteFrame(rig.records[1], 2, 0, kTarn, {{kBbiq, c.shape, std::vector<float>(c.values, 0.5f)}});
    const std::string text = ErrorText([&] { rig.Call(); });
    // A text starting with '~' is matched as a substring of the error, not as the whole text.
    if (c.text[0] == '~')
      EXPECT_NE(text.find(c.text + 1), std::string::npos) << text;
    else
      EXPECT_EQ(text, c.text);
    EXPECT_THROW(rig.Call(), FlowProcessError);
  }
  // No parameters beyond the basic set are involved. The frame's only array has a semantic other
  // than kBbiq, so the node has no samples to take.
  Rig missing;
  Configure(missing.node, 2, 1, 0);
  WriteFrame(missing.records[1], 1, 0, kTarn, {{0x1234, {2, 2}, {1, 2, 3, 4}}});
  EXPECT_NE(ErrorText([&] { missing.Call(); }).find("frameStorageBuffer node 4: input without"), std::string::npos);
  EXPECT_THROW(missing.Call(), FlowProcessError);
}

// Its rows go out as the range bins of the range information: frames of other bins are refused,
// naming the array, its shape and the shape expected, whether the range information comes with the
// first frame or later.
TEST(FrameStorageBuffer, FramesWhoseBinsDisagreeWithTheRangeInformationAreRefused) {
  // Both 10 and 30 bins disagree with the range information's 20. They are refused whether the
  // range information comes with the first frame or with a later one.
  for (const uint32_t bins : {10u, 30u}) {
    Rig rig;
    Configure(rig.node, 2, 1, 0);
    rig.Feed(1, bins, RangeInfoSet(20));
    EXPECT_EQ(ErrorText([&] { rig.Call(); }),
              "frameStorageBuffer node 4: ARRAY_SEMANTIC_BBIQ_FLOAT32 [2, " + std::to_string(bins) + "] with " +
                  std::to_string(2 * bins) +
                  " values refused, expected [2, 20] (NumberOfBins of the range information)");
    Rig late;
    Configure(late.node, 2, 1, 0);
    // Without range information, the first 10- or 30-bin frame is accepted and only collected.
    late.Feed(1, bins);
    EXPECT_EQ(late.Call(), ProcessResult::SubgraphBreak);
    late.Feed(2, bins, RangeInfoSet(20));
    EXPECT_THROW(late.Call(), FlowProcessError);
  }
  // When bins and range information agree at 20, P = 2 and U = 1 give a break on frame 1 and an
  // emission on frame 2.
  Rig agreeing;
  Configure(agreeing.node, 2, 1, 0);
  agreeing.Feed(1, 20, RangeInfoSet(20));
  EXPECT_EQ(agreeing.Call(), ProcessResult::SubgraphBreak);
  agreeing.Feed(2, 20);
  EXPECT_EQ(agreeing.Call(), ProcessResult::Continue);
}

// The settings are checked on the first Process call, since SetParameters in Configure does not
// throw for these values.
TEST(FrameStorageBuffer, RefusesIncompleteOrUnusableSettings) {
  struct Case {
    int32_t p, u, s;
    const char* text;
  };
  for (const Case& c :
       {Case{0, 1, 0,
             "not all rangedoppler parameters set (frameStorageBuffer node 4: NumFramesInPD missing or 0 in the "
             "section tagged __semantic_rd = rangedoppler.slow)"},
        Case{4, 0, -1,
             "not all rangedoppler parameters set (frameStorageBuffer node 4: FramesBetweenUpdates missing or 0 in "
             "the section tagged __semantic_rd = rangedoppler.slow; FramesBeforeStart missing or negative (-1) in "
             "the section tagged __semantic_rd, expected at least 0)"},
        Case{-4, 1, 0, "bad numeric conversion: negative overflow (key NumFramesInPD, value -4)"},
        Case{4, -1, 0, "bad numeric conversion: negative overflow (key FramesBetweenUpdates, value -1)"},
        Case{70000, 1, 0,
             "frameStorageBuffer node 4: NumFramesInPD = 70000 refused, expected 1 to "
             "65535 frames"}}) {
    Rig rig;
    Configure(rig.node, c.p, c.u, c.s);
    rig.Feed(1, 2);
    EXPECT_EQ(ErrorText([&] { rig.Call(); }), c.text) << c.p << " " << c.u;
  }
  // A node whose SetParameters was never called fails with a configuration error, not a process
  // error, on its first frame.
  Rig unset;
  unset.Feed(1, 2);
  EXPECT_THROW(unset.Call(), FlowConfigurationError);
}

TEST(FrameStorageBuffer, SetChangingTheGeometryAfterTheFirstFrameIsRefusedAndTheRunGoesOn) {
  // The node sits in an in-memory flow as a subscriber, so parameter sets published through the
  // runner reach it.
  TestKit::InMemoryFlow flow(1);
  auto& node = flow.Add<FrameStorageBufferNode>({{}, 0, NodeFlags::Subscribe}, 4u);
  Configure(node, 2, 2, 0);
  flow.Attach();
  std::vector<FrameRecord> records(3);
  const std::vector<uint32_t> parent{1};
  const auto feedAndCall = [&](uint32_t f) {
    WriteTarnFrame(records[1], f, FrameValues(f, 2));
    return node.Process(records, parent, 2);
  };
  // Frame 1 fixes the geometry, P = 2, U = 2 and S = 0. From now on, sets that change it are
  // refused.
  ASSERT_EQ(feedAndCall(1), ProcessResult::SubgraphBreak);

  struct Change {
    int32_t p, u, s;
    const char* text;
  };
  // The changes cover one key at a time and two keys at once. The third case shows that every
  // changed key is listed with its set-up value.
  for (const Change& c :
       {Change{3, 2, 0, "NumFramesInPD 3 (set up for 2)"}, Change{2, 1, 0, "FramesBetweenUpdates 1 (set up for 2)"},
        Change{4, 2, 5, "NumFramesInPD 4 (set up for 2), FramesBeforeStart 5 (set up for 0)"}}) {
    SCOPED_TRACE(c.text);
    const std::string tail = std::string(": parameter set refused: ") + c.text + " cannot change after the first frame";
    const Bytes set =
        MakeSet({{"ChipTarn", {{"FPS", 64.0f}, {"PulseWidth", 1.0f}}}, {"slow", RangeDopplerSection(c.p, c.u, c.s)}});
    // Published (in the middle of another node's Process): one Warning, the run goes on.
    TestKit::LogCapture log;
    // A published set is refused with a warning and the run continues. The same set given to
    // SetParameters directly is an error.
    flow.runner.Publish(nullptr, set);
    std::vector<std::string> warnings;
    // Only the lines containing "refused" are kept. Other log output from the publish does not
    // count.
    for (const std::string& line : log.Lines())
      if (line.find("refused") != std::string::npos) warnings.push_back(line);
    ASSERT_EQ(warnings.size(), 1u) << log.Text();
    EXPECT_NE(warnings[0].find("frameStorageBuffer node 4"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find(tail + "; the node keeps its settings"), std::string::npos) << warnings[0];
    // A configuration set: refused as an error.
    const std::string error = ErrorText([&] { node.SetParameters(FlowContext{}, set, kSections); });
    EXPECT_NE(error.find(tail), std::string::npos) << error;
  }

  // Still P = 2, U = 2: frame 2 emits frames 1 and 2, frame 3 is only stored, frame 4 emits.
  ASSERT_EQ(feedAndCall(2), ProcessResult::Continue);
  EXPECT_EQ(ReadArray(records[2], kFsb, kBbiq).floats, Expected({1, 2}, 0));
  ASSERT_EQ(node.Process(records, parent, 2), ProcessResult::Continue);
  ASSERT_EQ(node.Process(records, parent, 2), ProcessResult::EndOfSubgraphData);
  EXPECT_EQ(feedAndCall(3), ProcessResult::SubgraphBreak);
  ASSERT_EQ(feedAndCall(4), ProcessResult::Continue);
  EXPECT_EQ(ReadArray(records[2], kFsb, kBbiq).floats, Expected({3, 4}, 0));
}

// Without a parent the node answers Break rather than throwing, unlike FrameImputation.
TEST(FrameStorageBuffer, NoParentBreaks) {
  Rig rig;
  EXPECT_EQ(rig.node.Process(rig.records, {}, 2), ProcessResult::Break);
}

TEST(FrameStorageBuffer, TypeNameCreatesTheNode) {
  auto factory = NodeRegistry::Instance().Find(Quillon::Serialization::Fnv1a32("frameStorageBuffer"));
  ASSERT_TRUE(factory);
  auto node = factory(8);
  EXPECT_NE(dynamic_cast<FrameStorageBufferNode*>(node.get()), nullptr);
  // The id given to the factory becomes the node's id.
  EXPECT_EQ(node->id, 8u);
}

// Bin frames after the first are written from the first one's layout; byte for byte they are what
// the builder makes of the same values, also as the sequence number and the time stamp come and go
// (a zero field is not stored, which changes the layout).
TEST(FrameStorageBuffer, BinFramesAreTheBuilderBytesWhateverFieldsComeAndGo) {
  // With P = 4, U = 1 and S = 0, every frame from 4 on emits. That is frames 4 to 10, 7 emissions
  // of 3 bins each, giving the 21 checked at the end.
  Rig rig;
  Configure(rig.node, 4, 1, 0);
  std::vector<uint32_t> fed;
  int compared = 0;
  for (uint32_t f = 1; f <= 10; ++f) {
    // The sequence number is zero for f = 3, 6 and 9. The time stamp is zero for f = 1, 4, 5, 8
    // and 9 and 1000 + f otherwise. Because zero fields are left out, the layout changes from
    // frame to frame.
    const uint32_t sequence = f % 3 == 0 ? 0 : f;
    const uint64_t timestamp = f % 4 < 2 ? 0 : 1000 + f;
    WriteFrame(rig.records[1], sequence, timestamp, kTarn, {{kBbiq, {2, 3}, FrameValues(f, 3)}});
    fed.push_back(f);
    // The window is the last min(fed, 4) frames, e.g. after frame 6 it is {3, 4, 5, 6}.
    const std::vector<uint32_t> window(fed.end() - std::min<size_t>(fed.size(), 4), fed.end());
    // The loop stops at the first call that is not Continue: SubgraphBreak while collecting,
    // EndOfSubgraphData after the last bin.
    for (int32_t g = 0; rig.Call() == ProcessResult::Continue; ++g) {
      flatbuffers::FlatBufferBuilder b(1024);
      const std::array<int32_t, 2> bin{g, 3};
      const std::array<uint16_t, 2> binShape{1, 2}, samplesShape{2, 4};
      const std::vector<float> samples = Expected(window, static_cast<uint32_t>(g));
      b.FinishSizePrefixed(BuildRangeBinFrame(b, sequence, timestamp, 0, kFsb, {kRangeBin, binShape, bin},
                                              {kBbiq, samplesShape, samples}));
      const auto got = rig.records[2].GetBufferBytes();
      // Each bin frame must equal, byte for byte, the builder's output for the same sequence
      // number, time stamp and arrays.
      ASSERT_EQ(Bytes(got.begin(), got.end()), Bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()))
          << "frame " << f << ", bin " << g;
      ++compared;
    }
  }
  EXPECT_EQ(compared, 7 * 3);
}

namespace {

// A recording of another chip run than the node's [ChipTarn] says: the first frame's chip section
// gives 40 frames per second where the node holds 64, and the node says so once, whatever repeats.
TEST(FrameStorageBuffer, NamesAFrameRateOfTheFramesChipSectionOtherThanItsOwnOnce) {
  Rig rig;
  Configure(rig.node, 4, 2, 0);
  // The first section says 3 bins, matching the frames fed. The second gives FPS 40 against the 64
  // configured.
  const Bytes changes =
      MakeSet({{"#5287C15A", {{"NumberOfBins", uint32_t{3}}, {"RangeOffset", 0.5f}, {"BinLength", 0.07f}}},
               {"#1CA267B3", {{"FPS", 40.0f}, {"CenterFreq", int32_t{3}}}}});
  TestKit::LogCapture log;
  for (uint32_t f = 1; f <= 6; ++f) {
    // Every odd frame carries the sections again. The expected log still holds a single line.
    rig.Feed(f, 3, f % 2 == 1 ? changes : Bytes{});
    // Each emission is drained so the next frame starts from a finished emission.
    while (rig.Call() == ProcessResult::Continue) {
    }
  }
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "frameStorageBuffer node 4: the frames' chip section gives ChipTarn.FPS 40, the node's "
                             "parameters 64; the node goes on with 64"}));
}

}  // namespace
