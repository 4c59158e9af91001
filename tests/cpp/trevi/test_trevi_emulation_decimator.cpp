// The Trevi emulation decimator: counter unpacking, the window, range groups, the divisor, the
// first frame's state changes and every refusal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistry.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/Trevi/TreviEmulationDecimator.hpp"
#include "kit/ErrorText.hpp"
#include "kit/LogCapture.hpp"
#include "kit/RadarFrames.hpp"

using namespace Quillon::Corvane;
using namespace Quillon::Corvane::TestKit::radar;
using Quillon::Corvane::TestKit::ErrorText;
namespace ser = Quillon::Serialization;
namespace fb = flatbuffers;

namespace {

// The array id 0x781AC48Bu that the tests read back is the decimator's float output; the input is
// the byte array that WriteBytes writes under this signal.
constexpr uint32_t kTarnSignal = TestKit::radar::kTarn;

// Fills the decimator's own section. The tests' divisors work out as FPS / DecimationFactor ×
// NumFramesToDecimate × RangeDecimFactor, so the default adf of 1 leaves them unchanged.
Parameters Own(int32_t df, int32_t nfd, int32_t rdf, float adf = 1.0f) {
  return {{"DecimationFactor", df},
          {"NumFramesToDecimate", nfd},
          {"RangeDecimFactor", rdf},
          {"AdditionalDownscalingFactor", adf}};
}

// Two sections: the decimator's own, which Rig points the node at by the hash of "dec", and a
// second one that supplies BytesPerCounter and FPS.
Sections Settings(int32_t df, int32_t nfd, int32_t rdf, int32_t bpc = 1, float fps = 8.0f) {
  return {{"dec", Own(df, nfd, rdf)}, {"#1CA267B3", {{"BytesPerCounter", bpc}, {"FPS", fps}}}};
}

// A frame of raw bytes with the given shape; optionally the range section as state changes.
void WriteBytes(FrameRecord& record, uint64_t timestamp, std::vector<uint16_t> shape, std::vector<uint8_t> bytes,
                uint32_t rangeBins = 0) {
  // Clears the record so that a record used for an earlier frame can be written again.
  record.Clear();
  auto& b = record.builder;
  // An offset of 0 means the frame carries no state changes. Only a frame given a nonzero bin
  // count carries the range section, with offset -0.3 and bin length 0.05, the values checked on
  // output.
  fb::Offset<fb::Vector<uint8_t>> changes = 0;
  if (rangeBins != 0) {
    const Bytes set = RangeInfoSet(rangeBins, -0.3f, 0.05f);
    changes = ser::CreateStateChanges(b, set);
  }
  // The shape and byte vectors are built before the array table that refers to them, as a
  // flatbuffers builder requires.
  const auto sv = b.CreateVector(shape);
  const auto dv = b.CreateVector(bytes);
  // A Binary variant with only the byte vector set; every other data vector is left as 0.
  std::vector<fb::Offset<ser::SignalArray>> arrays{
      ser::CreateSignalArray(b, TreviEmulationIds::kArrayBbiqBytes,
                             ser::CreateVariantArray(b, ser::VariantType::Binary, sv, 0, 0, 0, 0, 0, 0, dv))};
  std::vector<fb::Offset<ser::Signal>> signals{ser::CreateSignal(b, kTarnSignal, b.CreateVector(arrays))};
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, 1, timestamp, 0, changes, b.CreateVector(signals)));
  record.MarkWritten();
}

// One decimator fed from records[0], with its output read back from records[1]. The first frame
// sent carries the range section with `bins` bins, and no later frame does.
struct Rig {
  TreviEmulationDecimator node{9};
  std::vector<FrameRecord> records = std::vector<FrameRecord>(2);
  std::vector<uint32_t> parent{0};
  uint32_t bins;
  bool first = true;

  // The section ref names "dec" by its hash, so the "dec" section is the node's own and the other
  // section is read on its own terms.
  Rig(const Sections& s, uint32_t bins_) : bins(bins_) {
    node.SetParameters(FlowContext{}, MakeSet(s), std::vector<SectionRef>{{0, ser::Fnv1a32("dec")}});
    node.BuildUp();
  }
  // One byte per counter: counters row 0 then row 1 (as [2, bins]).
  ProcessResult Frame(uint64_t timestamp, const std::vector<int8_t>& rows) {
    // Rows are given row-major, [2, bins], but are stored bin-major as shape [bins, 2, 1]. So for
    // bins = 2, rows {1,2,3,4} become bytes {1,3,2,4}, and the decimator's output comes back
    // row-major.
    std::vector<uint8_t> bytes(2 * bins);
    for (uint32_t b = 0; b < bins; ++b) {
      bytes[2 * b] = static_cast<uint8_t>(rows[b]);
      bytes[2 * b + 1] = static_cast<uint8_t>(rows[bins + b]);
    }
    WriteBytes(records[0], timestamp, {static_cast<uint16_t>(bins), 2, 1}, bytes, first ? bins : 0);
    first = false;
    return node.Process(records, parent, 1);
  }
  // Only the float data of the output; the shape is read separately where it is checked.
  std::vector<float> Output() { return ReadArray(records[1], kTarnSignal, 0x781AC48Bu).floats; }
};

// The node is found both under a fixed id and under the FNV-1a hash of its name, and the two
// hashes are pinned here.
TEST(TreviEmulationDecimator, IsRegisteredUnderItsStoredIdAndItsNameHash) {
  EXPECT_TRUE(NodeRegistry::Instance().Find(0x572E026Fu));
  EXPECT_TRUE(NodeRegistry::Instance().Find(ser::Fnv1a32("TreviEmulationDecimator")));
  EXPECT_EQ(ser::Fnv1a32("TreviEmulationDecimator"), 0x6F77EFC9u);
  EXPECT_EQ(ser::Fnv1a32("ChipTarn"), 0x7F1BA508u);
}

// With DecimationFactor 4 and NumFramesToDecimate 2, only frames 11 and 12 are summed,
// {11,22,33,44}. Frames 13 and 14 only count toward the window, and the output comes on frame 14
// with that frame's timestamp, divided by 2 × 2 × 1 = 4.
TEST(TreviEmulationDecimator, SumsTheFirstFramesOfEachWindowAndEmitsOnTheLast) {
  Rig rig(Settings(4, 2, 1, 1, 8.0f), 2);
  EXPECT_EQ(rig.Frame(11, {1, 2, 3, 4}), ProcessResult::Break);
  EXPECT_EQ(rig.Frame(12, {10, 20, 30, 40}), ProcessResult::Break);
  EXPECT_EQ(rig.Frame(13, {100, 100, 100, 100}), ProcessResult::Break);
  ASSERT_EQ(rig.Frame(14, {100, 100, 100, 100}), ProcessResult::Continue);
  const auto* frame = rig.records[1].GetSignalFrame();
  EXPECT_EQ(frame->timestamp(), 14u);
  EXPECT_EQ(frame->sequence_number(), 1u);
  // FPS / DecimationFactor = 2, times NumFramesToDecimate 2, times RangeDecimFactor 1.
  const float divisor = (8.0f / 4.0f) * 2.0f * 1.0f;
  EXPECT_EQ(rig.Output(), (std::vector<float>{11 / divisor, 22 / divisor, 33 / divisor, 44 / divisor}));
  EXPECT_EQ(ReadArray(rig.records[1], kTarnSignal, 0x781AC48Bu).shape, (std::vector<uint16_t>{2, 2}));
  // The first output carries the range section and the decimation section.
  const auto* changes = ser::GetStateChanges(frame);
  ASSERT_NE(changes, nullptr);
  const RangeInfo info = ReadRangeInfo(changes);
  EXPECT_EQ(info.NumberOfBins, 2u);
  EXPECT_EQ(info.RangeOffset, -0.3f);
  EXPECT_EQ(info.BinLength, 0.05f);
  const auto* decimation = ser::FindSection(changes, TreviEmulationIds::kSectionDecimation);
  ASSERT_NE(decimation, nullptr);
  EXPECT_EQ(ser::GetInt32At(ser::FindParameterValue(decimation, "DecimationFactor"), 0), 4);
  EXPECT_EQ(ser::GetInt32At(ser::FindParameterValue(decimation, "NumFramesToDecimate"), 0), 2);
  // The decimation factor goes in the decimator's own section, not as an entry of the range
  // section.
  EXPECT_EQ(
      ser::FindParameterValueById(ser::FindSection(changes, RangeInfoIds::Section), RangeInfoIds::DecimationFactor),
      nullptr);
  // Four frames fill the next window, so the second output has sequence number 2 and carries no
  // state changes.
  for (int t = 0; t < 4; ++t) rig.Frame(20 + t, {1, 1, 1, 1});
  EXPECT_EQ(rig.records[1].GetSignalFrame()->sequence_number(), 2u);
  EXPECT_EQ(ser::GetStateChanges(rig.records[1].GetSignalFrame()), nullptr);
}

// The window is DecimationFactor = 2 frames, but the divisor still uses NumFramesToDecimate = 3.
// So the sums {12, 16} are divided by (10 / 2) × 3 = 15, not by the two frames actually summed.
TEST(TreviEmulationDecimator, TheDivisorUsesTheConfiguredFrameCount) {
  Rig rig(Settings(2, 3, 1, 1, 10.0f), 1);
  rig.Frame(1, {6, 8});
  ASSERT_EQ(rig.Frame(2, {6, 8}), ProcessResult::Continue);
  const float divisor = (10.0f / 2.0f) * 3.0f;
  EXPECT_EQ(rig.Output(), (std::vector<float>{12 / divisor, 16 / divisor}));
}

// With RangeDecimFactor 2, bins 0–1 and 2–3 of each row are summed, divided by 2, and written back
// to both bins of the group. So 1 + 2 = 3 gives 1.5 twice, and the shape keeps all four bins.
TEST(TreviEmulationDecimator, RangeGroupsAreSummedInPlace) {
  Rig rig(Settings(1, 1, 2, 1, 1.0f), 4);
  ASSERT_EQ(rig.Frame(1, {1, 2, 3, 4, -1, -2, -3, -4}), ProcessResult::Continue);
  EXPECT_EQ(rig.Output(), (std::vector<float>{1.5f, 1.5f, 3.5f, 3.5f, -1.5f, -1.5f, -3.5f, -3.5f}));
}

// Three bytes per counter, least significant first, with bit 23 as the sign. For example {01 02
// 03} is 0x030201 = 197121, and {00 00 80} is the most negative value, -8388608. Every factor is
// 1, so the output is the counter itself.
TEST(TreviEmulationDecimator, CountersAreLittleEndianTwosComplement) {
  struct Case {
    std::vector<uint8_t> pair;  // two 3-byte counters
    float first, second;
  } cases[] = {{{0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x00}, -1.0f, 127.0f},
               {{0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F}, -8388608.0f, 8388607.0f},
               {{0x01, 0x02, 0x03, 0x00, 0x01, 0x00}, 197121.0f, 256.0f}};
  for (const auto& c : cases) {
    // Each case uses a fresh node, and BuildUp is not called before Process.
    TreviEmulationDecimator node(1);
    node.SetParameters(FlowContext{}, MakeSet(Settings(1, 1, 1, 3, 1.0f)),
                       std::vector<SectionRef>{{0, ser::Fnv1a32("dec")}});
    std::vector<FrameRecord> records(2);
    WriteBytes(records[0], 5, {1, 2, 3}, c.pair, 1);
    std::vector<uint32_t> parent{0};
    ASSERT_EQ(node.Process(records, parent, 1), ProcessResult::Continue);
    EXPECT_EQ(ReadArray(records[1], kTarnSignal, 0x781AC48Bu).floats, (std::vector<float>{c.first, c.second}));
  }
}

// Without BuildUp, the node holds back every frame until one carries the range section.
TEST(TreviEmulationDecimator, WaitsForTheRangeInformation) {
  TreviEmulationDecimator node(1);
  node.SetParameters(FlowContext{}, MakeSet(Settings(1, 1, 1)), std::vector<SectionRef>{{0, ser::Fnv1a32("dec")}});
  std::vector<FrameRecord> records(2);
  std::vector<uint32_t> parent{0};
  TestKit::LogCapture log;
  // Neither record has been written yet.
  EXPECT_EQ(node.Process(records, parent, 1), ProcessResult::Break);  // never held a frame
  WriteBytes(records[0], 5, {1, 2, 1}, {1, 2});
  // This frame has data but no state changes, so nothing is emitted and the reason is logged.
  EXPECT_EQ(node.Process(records, parent, 1), ProcessResult::Break);
  EXPECT_TRUE(log.Contains("No state changes found ever, returning"));
  WriteBytes(records[0], 6, {1, 2, 1}, {3, 4}, 1);
  // With the default FPS of 8 and every other factor 1, the divisor is 8.
  EXPECT_EQ(node.Process(records, parent, 1), ProcessResult::Continue);
  EXPECT_EQ(ReadArray(records[1], kTarnSignal, 0x781AC48Bu).floats, (std::vector<float>{3 / 8.0f, 4 / 8.0f}));
  std::vector<uint32_t> none;
  // An empty parent list ends the pass with Break rather than an error.
  EXPECT_EQ(node.Process(records, none, 1), ProcessResult::Break);
}

// Every case arrives with range information for 4 bins, so "Not exactly enough" comes from a shape
// of 2 bins against the 4 announced. The other cases break the counter count, BytesPerCounter, the
// byte total or the number of dimensions.
TEST(TreviEmulationDecimator, RefusesUnsoundFramesWithTheirTexts) {
  struct Case {
    std::vector<uint16_t> shape;
    size_t bytes;
    const char* text;
  } cases[] = {
      {{4, 3, 1}, 12, "Bad byte data"},
      {{2, 2, 1}, 4, "Not exactly enough byte data"},
      {{4, 2, 2}, 16, "Received wrong bytes per counter"},
      {{4, 2, 1}, 5, "fewer than its shape's 8"},
      {{4, 2}, 8, "dimensions"},
  };
  for (const auto& c : cases) {
    TreviEmulationDecimator node(1);
    node.SetParameters(FlowContext{}, MakeSet(Settings(1, 1, 1)), std::vector<SectionRef>{{0, ser::Fnv1a32("dec")}});
    std::vector<FrameRecord> records(2);
    std::vector<uint32_t> parent{0};
    WriteBytes(records[0], 5, c.shape, std::vector<uint8_t>(c.bytes, 1), 4);
    EXPECT_THROW(node.Process(records, parent, 1), FlowProcessError) << c.text;
    // Processing the same record again repeats the same refusal, so the text is read from a second
    // call.
    const std::string text = ErrorText([&] { node.Process(records, parent, 1); });
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
  }
  {
    TreviEmulationDecimator node(1);
    node.SetParameters(FlowContext{}, MakeSet(Settings(1, 1, 3)), std::vector<SectionRef>{{0, ser::Fnv1a32("dec")}});
    std::vector<FrameRecord> records(2);
    std::vector<uint32_t> parent{0};
    // Four bins cannot be split into groups of 3, so the frame is refused even though its shape
    // and bytes are sound.
    WriteBytes(records[0], 5, {4, 2, 1}, std::vector<uint8_t>(8, 1), 4);
    EXPECT_EQ(ErrorText([&] { node.Process(records, parent, 1); }),
              "Range decimation factor is not a factor of the number of bins");
    // No bytes: a float frame is passed over, anything else is refused.
    WriteFrame(records[0], 2, 3, kTarnSignal, {{0x38C49C98u, {1, 2}, {1.0f, 2.0f}}});
    // A float frame carrying the other array id ends the pass quietly, while the id that the
    // decimator itself emits is refused with the message below.
    EXPECT_EQ(node.Process(records, parent, 1), ProcessResult::Break);
    WriteFrame(records[0], 2, 3, kTarnSignal, {{0x781AC48Bu, {1, 2}, {1.0f, 2.0f}}});
    EXPECT_EQ(ErrorText([&] { node.Process(records, parent, 1); }),
              "TreviEmulationDecimator expected signal SIGNAL_SEMANTIC_TARN / ARRAY_SEMANTIC_BBIQ_BYTES");
  }
}

// Each refusal text names the setting and the refused value.
TEST(TreviEmulationDecimator, RefusesUnsoundSettings) {
  struct Case {
    Sections sections;
    const char* key;
  } cases[] = {
      {Settings(0, 1, 1), "DecimationFactor 0"},   {Settings(1, 0, 1), "NumFramesToDecimate 0"},
      {Settings(1, 1, 0), "RangeDecimFactor 0"},   {Settings(1, 1, 1, 9), "BytesPerCounter 9"},
      {Settings(1, 1, 1, 0), "BytesPerCounter 0"},
  };
  for (const auto& c : cases) {
    TreviEmulationDecimator node(1);
    const std::string text = ErrorText([&] {
      node.SetParameters(FlowContext{}, MakeSet(c.sections), std::vector<SectionRef>{{0, ser::Fnv1a32("dec")}});
    });
    EXPECT_NE(text.find(c.key), std::string::npos) << text;
    // 1 and 2 are the values a fresh node holds; checking them shows that nothing from the refused
    // set was applied.
    EXPECT_EQ(node.DecimationFactor, 1);  // a refused set changes nothing
    EXPECT_EQ(node.RangeDecimFactor, 2);
  }
  TreviEmulationDecimator node(1);  // BytesPerCounter never set
  // BytesPerCounter has no default, so BuildUp refuses a node that was never configured.
  EXPECT_THROW(node.BuildUp(), FlowConfigurationError);
}

// The second section is named "ChipTarn" here and has no FPS, so FPS is reported as 0. Its id
// appears in the log as 0x1CA267B3.
TEST(TreviEmulationDecimator, BuildUpReportsItsSettingsAndAZeroFrameRate) {
  TreviEmulationDecimator node(1);
  node.SetParameters(FlowContext{},
                     MakeSet({{"dec", Own(3, 2, 2, 0.5f)}, {"ChipTarn", {{"BytesPerCounter", int32_t{4}}}}}),
                     std::vector<SectionRef>{{0, ser::Fnv1a32("dec")}});
  TestKit::LogCapture log;
  node.BuildUp();
  for (const char* line :
       {"buildup BBIQFloat32Decimator", "TreviEmulationDecimator.DecimationFactor = 3",
        "TreviEmulationDecimator.RangeDecimFactor = 2", "TreviEmulationDecimator.NumFramesToDecimate = 2",
        "TreviEmulationDecimator.BytesPerCounter = 4", "TreviEmulationDecimator.FPS = 0",
        "TreviEmulationDecimator.AdditionalDownscalingFactor = 0.5", "ChipTarn (id 0x1CA267B3)"})
    EXPECT_TRUE(log.Contains(line)) << line << "\n" << log.Text();
}

TEST(TreviEmulationDecimator, APublishedSetOnlyLogsTheError) {
  TreviEmulationDecimator node(1);
  TestKit::LogCapture log;
  // With no section ref, the node cannot tell which section is its own. It logs this instead of
  // throwing and keeps its earlier values.
  node.SetParameters(FlowContext{}, MakeSet(Settings(5, 1, 1)), {});
  EXPECT_TRUE(log.Contains("BBIQFloat32Decimator node needs parameter section name"));
  EXPECT_EQ(node.DecimationFactor, 1);
}

TEST(TreviEmulationDecimator, TheFactorProductDoesNotOverflow) {
  // 40000 * 60000 overflows int32; the divisor must still be 2.4e9.
  Rig rig(Settings(1, 60000, 40000, 1, 1.0f), 40000);
  // Row 0 is all ones and row 1 all zeros. The 40000 bins form a single range group, so the summed
  // value is 40000.
  std::vector<int8_t> rows(80000, 0);
  std::fill(rows.begin(), rows.begin() + 40000, int8_t{1});
  ASSERT_EQ(rig.Frame(1, rows), ProcessResult::Continue);
  const auto out = rig.Output();
  EXPECT_EQ(out.front(), 40000.0f / static_cast<float>(int64_t{40000} * 60000));
  EXPECT_GT(out.front(), 0.0f);
}

}  // namespace
