// "frameMuConverter" and "OldFormatConverter": raw device buffers and old-format frames into
// multi-channel frames.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/Wren/FrameMuConverter/FrameMuConverter.hpp"
#include "Nodes/Wren/FrameMuConverter/OldFormatConverter.hpp"
#include "WrenNodeTesting.hpp"
#include "kit/ErrorText.hpp"

using namespace Quillon::Corvane;
using namespace Quillon::Corvane::TestKit::wren;
using Quillon::Corvane::TestKit::ErrorText;
namespace radar = Quillon::Corvane::TestKit::radar;
namespace fb = ::flatbuffers;
namespace ser = ::Quillon::Serialization;

namespace {

// Matches a fragment, so each refusal case only needs the distinctive part of the message.
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Little-endian floats followed by the mask words, as a device leaves them.
std::vector<uint8_t> DeviceBuffer(const std::vector<float>& samples, std::vector<uint32_t> words) {
  // Four bytes for each float and each mask word.
  std::vector<uint8_t> bytes(samples.size() * 4 + words.size() * 4);
  // Copies are skipped for empty inputs, so buffers without samples or without words can be built.
  if (!samples.empty()) std::memcpy(bytes.data(), samples.data(), samples.size() * 4);
  if (!words.empty()) std::memcpy(bytes.data() + samples.size() * 4, words.data(), words.size() * 4);
  return bytes;
}

// An old-format frame: RF [channels, n] and Bool masks [1, T], [1, R].
void WriteOldFrame(FrameRecord& record, uint32_t sequence, uint16_t channels, const std::vector<float>& rf,
                   const std::vector<uint8_t>& tx, const std::vector<uint8_t>& rx) {
  // The record is cleared before each write, so one record can be reused frame after frame.
  record.Clear();
  auto& b = record.builder;
  // Builds a Bool array of shape [1, entries], the mask format of old frames.
  auto boolArray = [&b](uint32_t id, const std::vector<uint8_t>& v) {
    const std::vector<uint16_t> shape{1, static_cast<uint16_t>(v.size())};
    return ser::CreateSignalArray(
        b, id, ser::CreateVariantArray(b, ser::VariantType::Bool, b.CreateVector(shape), b.CreateVector(v)));
  };
  // Samples per channel is the RF length divided by the channel count. For example, 16 values over
  // 2 channels give [2, 8].
  const std::vector<uint16_t> shape{channels, static_cast<uint16_t>(rf.size() / channels)};
  std::vector<fb::Offset<ser::SignalArray>> arrays{
      boolArray(radar::kRxMask, rx), boolArray(radar::kTxMask, tx),
      ser::CreateSignalArray(
          b, kRf,
          ser::CreateVariantArray(b, ser::VariantType::Float, b.CreateVector(shape), 0, 0, 0, b.CreateVector(rf)))};
  const auto arrayVector = b.CreateVector(arrays);
  std::vector<fb::Offset<ser::Signal>> signals{ser::CreateSignal(b, radar::kWren, arrayVector)};
  const auto signalVector = b.CreateVector(signals);
  // Size-prefixed, with timestamp 500 + sequence.
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, sequence, 500 + sequence, 0, 0, signalVector));
  record.MarkWritten();
}

// Copies the float's bits into an integer, so a value can be compared exactly.
uint32_t Bits(float value) {
  uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

}  // namespace

// Both spellings of the signal semantic select the Wren layout. The last two words of the buffer
// become the masks: the first is the tx mask, the second the rx mask.
TEST(FrameMuConverter, SplitsADeviceBufferIntoSamplesAndMasks) {
  for (const char* name : {"radar_wren", "SIGNAL_SEMANTIC_RADAR_WREN"}) {
    FrameMuConverter node(2);
    Configure(node, {{"SignalSemantic", std::string(name)}});
    EXPECT_EQ(node.SignalSemantic(), radar::kWren);
    node.BuildUp();
    std::vector<float> samples(1024);
    for (size_t n = 0; n < samples.size(); ++n) samples[n] = 0.5f * static_cast<float>(n) - 3.0f;
    Slots s;
    const auto bytes = DeviceBuffer(samples, {2, 3});
    // 1024 floats and 2 words give 4096 + 8 bytes.
    ASSERT_EQ(bytes.size(), 4104u);
    s.records[1].AssignRaw(bytes);
    ASSERT_EQ(s.Run(node), ProcessResult::Continue);
    const auto rf = radar::ReadArray(s.Out(), radar::kWren, kRf);
    EXPECT_EQ(rf.shape, (std::vector<uint16_t>{1, 1024}));
    EXPECT_EQ(rf.floats, samples);
    EXPECT_EQ(radar::ReadArray(s.Out(), radar::kWren, radar::kTxMask).uints, std::vector<uint32_t>{2});
    EXPECT_EQ(radar::ReadArray(s.Out(), radar::kWren, radar::kRxMask).uints, std::vector<uint32_t>{3});
    // The arrays come out ordered by semantic value, not in the order they were read.
    EXPECT_EQ(radar::ArraySemantics(s.Out()),
              (std::vector<uint32_t>{radar::kRxMask, kRf, radar::kTxMask}));  // ascending
  }
}

// Unconfigured, the node puts the whole buffer as floats into an application-state array. The
// sequence starts again at 0 after each BuildUp.
TEST(FrameMuConverter, DefaultsWrapFloatsAndCountFramesFromEachBuildUp) {
  FrameMuConverter node(2);
  std::vector<float> values(16);
  for (size_t n = 0; n < values.size(); ++n) values[n] = static_cast<float>(n) * 1.25f;
  Slots s;
  // Sixteen floats and no mask words: the default layout needs no words.
  s.records[1].AssignRaw(DeviceBuffer(values, {}));
  std::vector<uint32_t> sequence;
  for (int round = 0; round < 2; ++round) {
    node.BuildUp();
    for (int f = 0; f < 3; ++f) {
      ASSERT_EQ(s.Run(node), ProcessResult::Continue);
      sequence.push_back(s.Out().GetSequenceNumber());
    }
  }
  EXPECT_EQ(sequence, (std::vector<uint32_t>{0, 1, 2, 0, 1, 2}));
  const auto state = radar::ReadArray(s.Out(), kAppOutput, kAppState);
  EXPECT_EQ(state.shape, std::vector<uint16_t>{16});
  EXPECT_EQ(state.floats, values);
  EXPECT_GT(s.Out().GetTimestamp(), 1600000000000u);  // wall clock, ms since 1970
}

TEST(FrameMuConverter, RefusesBuffersItCannotSplitAndUnknownLayouts) {
  struct Case {
    std::string semantic;
    size_t bytes;
    const char* text;
  };
  // With the Wren layout a buffer needs a multiple of 4 bytes and at least 8 for the two words.
  // With the default layout, 10 bytes is refused only for not being a multiple of 4. 65536 samples
  // is one more than a uint16_t dimension can hold.
  const std::vector<Case> cases{
      {"radar_wren", 6, "buffer of 6 bytes refused, expected a multiple of 4 and at least 8"},
      {"radar_wren", 4, "buffer of 4 bytes refused"},
      {"radar_wren", 14, "buffer of 14 bytes refused"},
      {"", 10, "buffer of 10 bytes refused, expected a multiple of 4"},
      {"radar_wren", 8 + 4 * 65536, "sample count 65536 refused"},
      {"SIGNAL_SEMANTIC_RADAR_TARN", 64, "FrameMuConverter: Unsupported signal semantic"},
  };
  for (const Case& k : cases) {
    FrameMuConverter node(2);
    if (!k.semantic.empty()) Configure(node, {{"SignalSemantic", k.semantic}});
    node.BuildUp();
    Slots s;
    s.records[1].AssignRaw(std::vector<uint8_t>(k.bytes, 0));
    EXPECT_TRUE(Contains(ErrorText([&] { s.Run(node); }), k.text)) << k.bytes << " " << ErrorText([&] { s.Run(node); });
  }
  // An unknown layout name passes configuration and BuildUp, and is refused only when a frame
  // runs.
  FrameMuConverter node(2);
  Configure(node, {{"SignalSemantic", std::string("rf")}});
  node.BuildUp();
  Slots s;
  s.records[1].AssignRaw(std::vector<uint8_t>(16, 0));
  EXPECT_THROW(s.Run(node), FlowConfigurationError);
}

// Each Bool entry i that is set becomes bit i of the mask word: {1, 1} gives 3 and {0, 1} gives 2.
// The RF output keeps one row per rx entry.
TEST(OldFormatConverter, BoolMasksBecomeBitWords) {
  struct Case {
    std::vector<uint8_t> tx, rx;
    uint16_t channels;
    uint32_t txWord, rxWord;
  };
  const std::vector<Case> cases{
      {{1, 0}, {1, 1}, 2, 1, 3},
      {{1}, {1}, 1, 1, 1},
      {{0, 1}, {0, 1}, 2, 2, 2},
  };
  for (const Case& k : cases) {
    OldFormatConverter node(6);
    Slots s;
    // Eight samples per channel.
    std::vector<float> rf(k.channels * 8);
    for (size_t n = 0; n < rf.size(); ++n) rf[n] = static_cast<float>(n) - 2.5f;
    for (uint32_t f = 0; f < 2; ++f) {
      WriteOldFrame(s.records[1], 40 + f, k.channels, rf, k.tx, k.rx);
      ASSERT_EQ(s.Run(node), ProcessResult::Continue);
      EXPECT_EQ(radar::ReadArray(s.Out(), radar::kWren, radar::kTxMask).uints, std::vector<uint32_t>{k.txWord});
      EXPECT_EQ(radar::ReadArray(s.Out(), radar::kWren, radar::kRxMask).uints, std::vector<uint32_t>{k.rxWord});
      const auto out = radar::ReadArray(s.Out(), radar::kWren, kRf);
      EXPECT_EQ(out.shape, (std::vector<uint16_t>{static_cast<uint16_t>(k.rx.size()), 8}));
      // The output takes the first rx-count x 8 values of the RF array.
      EXPECT_EQ(out.floats, std::vector<float>(rf.begin(), rf.begin() + static_cast<long>(k.rx.size() * 8)));
      EXPECT_EQ(s.Out().GetSequenceNumber(), 40 + f);
      const RangeInfo range = ReadRangeInfo(ser::GetStateChanges(s.Out()));
      // Range information is only sent with the first frame a converter sees: 8 bins, offset 0,
      // bin length compared by bits.
      EXPECT_EQ(range.valid, f == 0);
      if (f == 0) {
        EXPECT_EQ(range.NumberOfBins, 8u);
        EXPECT_EQ(range.RangeOffset, 0.0f);
        EXPECT_EQ(Bits(range.BinLength), 0x3EE66666u);
      }
    }
  }
}

// A first frame fixes the sample, Tx and Rx counts; later frames must match them. Frames without
// any active transmitter, and masks that are not Bool, are refused.
TEST(OldFormatConverter, RefusesFramesWithoutTransmitterOrOfAnotherSize) {
  OldFormatConverter node(6);
  Slots s;
  WriteOldFrame(s.records[1], 0, 2, std::vector<float>(16), {0, 0}, {1, 1});
  EXPECT_EQ(ErrorText([&] { s.Run(node); }), "No active Tx channel in tx_mask in oldformatconverter node");
  struct Case {
    uint16_t channels;
    size_t samples;
    std::vector<uint8_t> tx, rx;
    const char* text;
  };
  const std::vector<Case> cases{
      {2, 12, {1, 0}, {1, 1}, "frame of 12 samples, 2 Tx and 2 Rx entries refused, the first frame had 8, 2 and 2"},
      {2, 8, {1}, {1, 1}, "1 Tx and 2 Rx entries refused"},
      {1, 8, {1, 0}, {1, 1}, "2 Rx channels of 8 samples refused, the RF array holds 8 values"},
  };
  // Each case primes a new converter with a 2-channel, 8-sample frame with masks {1, 0} and {1,
  // 1}. The mismatched frame comes next.
  for (const Case& k : cases) {
    WriteOldFrame(s.records[1], 1, 2, std::vector<float>(16), {1, 0}, {1, 1});
    OldFormatConverter fresh(6);
    ASSERT_EQ(s.Run(fresh), ProcessResult::Continue);
    WriteOldFrame(s.records[1], 2, k.channels, std::vector<float>(k.channels * k.samples), k.tx, k.rx);
    EXPECT_TRUE(Contains(ErrorText([&] { s.Run(fresh); }), k.text)) << ErrorText([&] { s.Run(fresh); });
  }
  // A frame already in the Wren layout lacks the expected RF array and is refused as the wrong
  // signal.
  radar::WriteWrenFrame(s.records[1], 0, 1, std::vector<float>(4), 1, 1);
  EXPECT_EQ(ErrorText([&] { s.Run(node); }),
            "FSB expected signal SIGNAL_SEMANTIC_RADAR_WREN / ARRAY_SEMANTIC_RF_FLOAT32 see Semantics");
  WriteRfFrame(s.records[1], 0, 1, std::vector<float>(4), 1, 1);  // one-word masks: not Bool
  // Only the start of the message is checked: rfind from position 0 finds the prefix only at the
  // beginning.
  EXPECT_EQ(ErrorText([&] { s.Run(node); }).rfind("Semantic has bad datatype. ", 0), 0u);
}
