// The recording formats read by the file source: headers, frame conversions, radar-frame
// verification, the raw RF buffer, and the file list / record cursor reading files through pread.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/FileIO/RecordingFiles.hpp"
#include "Nodes/FileIO/RecordingFormats.hpp"
#include "data/recordings/RecordingWriters.hpp"
#include "kit/ErrorText.hpp"
#include "kit/OverlaidFrames.hpp"

namespace {

using namespace Quillon::Corvane;
using namespace Quillon::Corvane::FileIO;
using namespace RecordingWriters;

using TestKit::ErrorText;

// --- format names ------------------------------------------------------------------------------

TEST(SourceFormatNames, AcceptsTheFourFormatsExactly) {
  // Only these four lowercase spellings are accepted.
  EXPECT_EQ(ParseSourceFormat("signalframe"), SourceFormat::SignalFrame);
  EXPECT_EQ(ParseSourceFormat("baseband_iq"), SourceFormat::BasebandIq);
  EXPECT_EQ(ParseSourceFormat("baseband_float"), SourceFormat::BasebandFloat);
  EXPECT_EQ(ParseSourceFormat("radarframe"), SourceFormat::RadarFrame);
}

TEST(SourceFormatNames, RefusesOtherTextsWithTheFixedMessage) {
  // A different case, a trailing space, an empty text and a prefix of a valid name are all
  // refused.
  for (const char* text : {"SignalFrame", "signalframe ", "", "baseband"}) {
    EXPECT_THROW(ParseSourceFormat(text), FlowConfigurationError);
    // ErrorText runs the lambda and returns the text of the exception it throws; the message
    // quotes the given text as it is.
    EXPECT_EQ(ErrorText([&] { ParseSourceFormat(text); }),
              "Unsupported file format " + std::string(text) +
                  " specified in parameters. Must be either \"signalframe\", \"baseband_iq\", or \"baseband_float\".");
  }
}

// --- baseband ----------------------------------------------------------------------------------

TEST(BasebandRecords, HeaderFieldsComeFromTheirDocumentedOffsets) {
  for (bool floatHeader : {false, true}) {
    // Built with header type floatHeader, frame counter 0xA1B2C3D4, 138 bins, bin length 0.0714
    // and range offset -1.5.
    const Bytes record = BasebandRecord(floatHeader, 0xA1B2C3D4u, 138, 0.0714f, -1.5f);
    const BasebandLayout& layout = floatHeader ? BasebandFloatLayout : BasebandIqLayout;
    // The record is the layout's header plus 8 bytes per bin: 138 bins give 1104 payload bytes.
    ASSERT_EQ(record.size(), layout.headerBytes + 8 * 138);
    const BasebandHeader h = ReadBasebandHeader(record, layout);
    EXPECT_EQ(h.frameCounter, 0xA1B2C3D4u);
    EXPECT_EQ(h.bins, 138u);
    EXPECT_EQ(h.binLength, 0.0714f);
    EXPECT_EQ(h.rangeOffset, -1.5f) << "float header " << floatHeader;
    // BasebandPayloadLength takes no layout and gives 8 × 138 for both headers, so it reads the
    // bin count the same way from either header.
    EXPECT_EQ(BasebandPayloadLength(record), 8u * 138);
  }
}

TEST(BasebandRecords, PayloadLengthOfTheLargestBinCountDoesNotWrap) {
  Bytes header = BasebandRecord(false, 0, 0, 0, 0);
  // Bytes 4 to 7 are the bin count, set here to 0xFFFFFFFF.
  std::memset(header.data() + 4, 0xFF, 4);
  // 8 × 4294967295 = 34359738360 does not fit in 32 bits, so the length has to be computed in 64
  // bits.
  EXPECT_EQ(BasebandPayloadLength(header), 8ull * 0xFFFFFFFFull);
}

TEST(BasebandRecords, FrameCarriesTheSamplesBitExactAsTarnBasebandArray) {
  const uint32_t n = 5;
  const Bytes record = BasebandRecord(true, 42, n, 0.25f, 3.0f);
  const BasebandHeader h = ReadBasebandHeader(record, BasebandFloatLayout);
  FrameRecord out;
  // The samples follow the float header's 44 bytes; no range info is passed and the alignment is
  // 1.
  WriteBasebandFrame(out, h, 1234567, std::span(record).subspan(44), {}, 1);

  const auto* frame = out.GetSignalFrame();
  ASSERT_NE(frame, nullptr);
  ASSERT_TRUE(Quillon::Serialization::VerifySizePrefixedSignalFrame(out.GetFrameBytes()));
  EXPECT_EQ(frame->sequence_number(), 42u);
  EXPECT_EQ(frame->timestamp(), 1234567u);
  // With no range-info bytes the frame gets no state changes.
  EXPECT_EQ(frame->state_changes(), nullptr);
  const auto view = Quillon::Serialization::GetSignalHelper<Quillon::Serialization::VariantType::Float>(
      frame, 0x5AF51478u, 0x781AC48Bu);
  ASSERT_EQ(view.shape.size(), 2u);
  EXPECT_EQ(view.shape[0], 2);
  // The shape is [2, n], so 5 bins give 10 values.
  EXPECT_EQ(view.shape[1], n);
  ASSERT_EQ(view.data.size(), 2 * n);
  // Samples are compared as bits, so the frame must carry the file's floats unchanged, including
  // any NaN patterns.
  for (uint32_t k = 0; k < 2 * n; ++k) EXPECT_EQ(BitsOf(view.data[k]), SampleBits(42, k)) << k;
}

TEST(BasebandRecords, RangeInfoHoldsExactlyTheThreeKeysInAscendingOrder) {
  const BasebandHeader h{7, 186, 0.0714f, 0.4f};
  flatbuffers::FlatBufferBuilder scratch(1024);
  // The range info is built in `scratch` as a size-prefixed ParameterSet that the frame writer
  // then embeds.
  const auto bytes = BuildBasebandRangeInfo(scratch, h);
  ASSERT_TRUE(Quillon::Serialization::VerifySizePrefixedParameterSet(bytes));

  const Bytes samples = BasebandRecord(false, 7, 186, 0, 0);
  FrameRecord out;
  // The IQ header is 24 bytes, so the samples start at offset 24; the scratch builder's alignment
  // is passed with the range info.
  WriteBasebandFrame(out, h, 1, std::span(samples).subspan(24), bytes, scratch.GetBufferMinAlignment());
  ASSERT_TRUE(Quillon::Serialization::VerifySizePrefixedSignalFrame(out.GetFrameBytes()));
  const auto* set = Quillon::Serialization::GetStateChanges(out.GetSignalFrame());
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->semantic(), 0u);
  ASSERT_EQ(set->array()->size(), 1u);
  const auto* section = set->array()->Get(0);
  EXPECT_EQ(section->name(), 0x5287C15Au);
  ASSERT_EQ(section->parameters()->size(), 3u);
  // The keys are listed in ascending numeric order, which is the order the parameters must have in
  // the section.
  const uint32_t keys[] = {0x41424F0Bu, 0x8A68A35Au, 0xC861A815u};
  const Quillon::Serialization::VariantType types[] = {Quillon::Serialization::VariantType::UInt32,
                                                       Quillon::Serialization::VariantType::Float,
                                                       Quillon::Serialization::VariantType::Float};
  for (uint32_t i = 0; i < 3; ++i) {
    const auto* p = section->parameters()->Get(i);
    EXPECT_EQ(p->name(), keys[i]);
    // The first parameter is a UInt32 and the other two are Floats, each held in a one-element
    // array.
    EXPECT_EQ(p->values()->type(), types[i]);
    ASSERT_NE(p->values()->shape(), nullptr);
    EXPECT_EQ(p->values()->shape()->size(), 1u);
    EXPECT_EQ(p->values()->shape()->Get(0), 1);
  }
  // ReadRangeInfo must give back the header's bin count, bin length and range offset, with
  // DecimationFactor 1.
  const RangeInfo info = ReadRangeInfo(set);
  EXPECT_TRUE(info.valid);
  EXPECT_EQ(info.NumberOfBins, 186u);
  EXPECT_EQ(info.BinLength, 0.0714f);
  EXPECT_EQ(info.RangeOffset, 0.4f);
  EXPECT_EQ(info.DecimationFactor, 1);
}

// --- radar frames ------------------------------------------------------------------------------

class RadarFrames : public ::testing::Test {
 protected:
  std::string file = "/recordings/radar.bin";
  // Record index 3 at byte 96 of this file; these three values appear in every decode error text.
  RecordOrigin origin{file, 3, 96};

  RadarFrameContent Decode(const Bytes& record) {
    RadarFrameContent content;
    // The record goes through AlignedRecord so that the decoder always gets an 8-byte-aligned
    // buffer.
    DecodeRadarFrameRecord(aligned_.Get(record), origin, content);
    return content;
  }

 private:
  AlignedRecord aligned_;
};

TEST_F(RadarFrames, TwoSubFramesBecomeInterleavedSubFrameBinComponentValues) {
  const RadarFrameContent c = Decode(RadarFrameRecord(TwoSubFrames()));
  EXPECT_EQ(c.sequenceNumber, 77u);
  EXPECT_EQ(c.timestamp, 1700000000123ull);
  for (size_t m = 0; m < 2; ++m)
    for (size_t k = 0; k < 36; ++k)
      for (size_t comp = 0; comp < 2; ++comp) EXPECT_EQ(c.values[(m * 36 + k) * 2 + comp], RadarValue(m, k, comp));

  FrameRecord out;
  WriteRadarFrame(out, c);
  ASSERT_TRUE(Quillon::Serialization::VerifySizePrefixedSignalFrame(out.GetFrameBytes()));
  const auto* frame = out.GetSignalFrame();
  EXPECT_EQ(frame->sequence_number(), 77u);
  EXPECT_EQ(frame->timestamp(), 1700000000123ull);
  const auto view = Quillon::Serialization::GetSignalHelper<Quillon::Serialization::VariantType::Float>(
      frame, 0x5AF51478u, 0x38C49C98u);
  ASSERT_EQ(view.shape.size(), 3u);
  // Two sub-frames of 36 bins with two components give 2 × 36 × 2 = 144 values.
  EXPECT_EQ(std::vector<uint16_t>(view.shape.begin(), view.shape.end()), (std::vector<uint16_t>{2, 36, 2}));
  ASSERT_EQ(view.data.size(), 144u);
  // [1][5][0]: the sixth value of the second sub-frame's first vector.
  EXPECT_EQ(view.data[(1 * 36 + 5) * 2 + 0], RadarValue(1, 5, 0));
}

TEST_F(RadarFrames, ExtraBinsAndTheOptionalTablesAreAccepted) {
  for (uint8_t headerType : {uint8_t{1}, uint8_t{2}, uint8_t{9}}) {
    // Vectors of 40 values are longer than needed.
    RadarSpec desc = TwoSubFrames(40);
    desc.headerType = headerType;
    desc.withParameters = true;
    desc.withStatus = true;
    const RadarFrameContent c = Decode(RadarFrameRecord(desc));
    // Index (1 × 36 + 35) × 2 + 1 = 143 is the last of the 144 values, so only the first 36 bins
    // of each vector are kept and the layout stays 2 × 36 × 2.
    EXPECT_EQ(c.values[(1 * 36 + 35) * 2 + 1], RadarValue(1, 35, 1)) << int(headerType);
  }
}

TEST_F(RadarFrames, MissingCounterAndTimeStampReadAsZero) {
  RadarSpec desc = TwoSubFrames();
  desc.counter = 0;
  desc.timestamp = 0;
  // Counter and timestamp set to 0 decode as 0.
  const RadarFrameContent c = Decode(RadarFrameRecord(desc));
  EXPECT_EQ(c.sequenceNumber, 0u);
  EXPECT_EQ(c.timestamp, 0u);
}

struct MalformedRadarCase {
  const char* name;
  Bytes (*make)();
  // The exact exception text expected.
  const char* text;
  // True when a FileError is expected; false when a plain std::runtime_error is expected.
  bool fileError;
};

// Overwrites the four bytes at `at` with `value` in host byte order, working on a copy of the
// record.
Bytes WithU32At(Bytes b, size_t at, uint32_t value) {
  std::memcpy(b.data() + at, &value, 4);
  return b;
}

// Every verifier failure gives the same text, naming the record, its byte offset and its file.
const char kRadarVerifyFailed[] =
    "radar prefixed frame verify failed: radarframe record 3 at byte 96 of '/recordings/radar.bin'";

const MalformedRadarCase kMalformedRadar[] = {
    {"RootOffsetPastTheEnd",
     [] {
       Bytes b = RadarFrameRecord(TwoSubFrames());
       // The word after the 4-byte size prefix is the root offset; setting it to the record's size
       // makes it point past the end.
       return WithU32At(b, 4, static_cast<uint32_t>(b.size()));
     },
     kRadarVerifyFailed, false},
    {"RootOffsetZero", [] { return WithU32At(RadarFrameRecord(TwoSubFrames()), 4, 0); }, kRadarVerifyFailed, false},
    {"VtableOutsideTheBuffer",
     [] {
       Bytes b = RadarFrameRecord(TwoSubFrames());
       uint32_t root;
       // Reads the root offset so that the root table's first word can be overwritten.
       std::memcpy(&root, b.data() + 4, 4);
       return WithU32At(b, 4 + root, 0x7FFFFF00u);  // soffset of the root table to its vtable
     },
     kRadarVerifyFailed, false},
    {"RecordOfSevenBytes", [] { return Bytes{3, 0, 0, 0, 1, 0, 0}; }, kRadarVerifyFailed, false},
    {"SubFrameVectorCountPastTheEnd",
     [] {
       // Grow every plausible vector length (the two sub-frame entries count as 2) to huge.
       Bytes b = RadarFrameRecord(TwoSubFrames());
       // The scan starts after the size prefix and the root offset and looks at each 4-byte word.
       for (size_t at = 8; at + 4 <= b.size(); at += 4) {
         uint32_t v;
         std::memcpy(&v, b.data() + at, 4);
         // Every word equal to 36 becomes 0x7F7F7F7F, so any vector count that was 36 now runs far
         // past the buffer.
         if (v == 36) std::memset(b.data() + at, 0x7F, 4);
       }
       return b;
     },
     kRadarVerifyFailed, false},
    {"ThreeSubFrames",
     [] {
       RadarSpec desc = TwoSubFrames();
       desc.first.push_back(desc.first[0]);
       desc.second.push_back(desc.second[0]);
       // Three sub-frames are refused with a std::runtime_error whose text names no file.
       return RadarFrameRecord(desc);
     },
     "radar frame contains too many BBIQ frames", false},
    {"OneSubFrame",
     [] {
       RadarSpec desc = TwoSubFrames();
       desc.first.pop_back();
       desc.second.pop_back();
       // Fewer sub-frames than expected is a FileError naming the record, its offset and the file.
       return RadarFrameRecord(desc);
     },
     "radarframe record 3 at byte 96 holds 1 BBIQ frames, expected 2: /recordings/radar.bin", true},
    {"ThirtyFiveValues", [] { return RadarFrameRecord(TwoSubFrames(35)); },
     "radarframe record 3 at byte 96: BBIQ frame 0 holds 35 and 35 values, expected at least 36 each: "
     "/recordings/radar.bin",
     true},
    {"MissingSecondVector",
     [] {
       RadarSpec desc = TwoSubFrames();
       desc.second.pop_back();
       // A missing second vector gives frame 1 a count of 0 values and is refused in the same way.
       return RadarFrameRecord(desc);
     },
     "radarframe record 3 at byte 96: BBIQ frame 1 holds 36 and 0 values, expected at least 36 each: "
     "/recordings/radar.bin",
     true},
};

// Combines the RadarFrames fixture with the malformed cases as parameters.
class MalformedRadarFrames : public RadarFrames, public ::testing::WithParamInterface<MalformedRadarCase> {};

TEST_P(MalformedRadarFrames, AreRefusedInAnOrderlyWay) {
  const MalformedRadarCase& c = GetParam();
  const Bytes record = c.make();
  try {
    Decode(record);
    FAIL() << "accepted";
  } catch (const FileError& e) {
    EXPECT_TRUE(c.fileError);
    EXPECT_EQ(std::string(e.what()), c.text);
  } catch (const std::runtime_error& e) {
    EXPECT_FALSE(c.fileError);
    EXPECT_EQ(std::string(e.what()), c.text);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MalformedRadarFrames, ::testing::ValuesIn(kMalformedRadar),
                         [](const auto& info) { return std::string(info.param.name); });

// --- raw RF buffer -----------------------------------------------------------------------------

class RawRfBuffer : public ::testing::Test {
 protected:
  std::string file = "/recordings/wren.bin";
  // Record index 0 at byte 0, as the expected error texts show.
  RecordOrigin origin{file, 0, 0};

  std::vector<uint8_t> Write(const Bytes& frameRecord) {
    // Reads the generated record's size-prefixed root directly, without AlignedRecord.
    const auto* frame = flatbuffers::GetSizePrefixedRoot<Quillon::Serialization::SignalFrame>(frameRecord.data());
    FrameRecord out;
    const uint32_t before = out.revision;
    WriteRawRfBuffer(out, frame, origin);
    // WriteRawRfBuffer must raise the revision by exactly one and keep flatbufferRevision equal to
    // it.
    EXPECT_EQ(out.revision, before + 1);
    EXPECT_EQ(out.flatbufferRevision, out.revision);
    // Returns the builder's bytes, which hold the raw buffer.
    return {out.builder.GetBufferPointer(), out.builder.GetBufferPointer() + out.builder.GetSize()};
  }
};

TEST_F(RawRfBuffer, HoldsSamplesThenTxMaskThenRxMask) {
  const auto raw = Write(WrenFrameRecord(256, {2}, {3}));
  // 256 float samples take 1024 bytes, and the Tx and Rx masks add 4 bytes each: 1032.
  ASSERT_EQ(raw.size(), 1032u);
  for (uint32_t i = 0; i < 256; ++i) {
    float v;
    std::memcpy(&v, raw.data() + 4 * i, 4);
    // The generated sample i has the value 0.5 + i.
    ASSERT_EQ(v, 0.5f + static_cast<float>(i)) << i;
  }
  uint32_t tx, rx;
  std::memcpy(&tx, raw.data() + 1024, 4);
  std::memcpy(&rx, raw.data() + 1028, 4);
  EXPECT_EQ(tx, 2u);
  EXPECT_EQ(rx, 3u);
}

TEST_F(RawRfBuffer, WithoutSamplesIsTheEightMaskBytes) {
  const auto raw = Write(WrenFrameRecord(0, {1}, {2}));
  // With no samples only the masks remain: Tx mask 1, then Rx mask 2, each as four bytes.
  EXPECT_EQ(raw, (std::vector<uint8_t>{1, 0, 0, 0, 2, 0, 0, 0}));
}

TEST_F(RawRfBuffer, RefusesFramesWithoutMasksOrWithMistypedSamples) {
  // A missing Tx mask or a missing Rx mask is refused with a text naming the missing semantic, the
  // record and the file.
  EXPECT_EQ(ErrorText([&] { Write(WrenFrameRecord(4, {}, {1})); }),
            "signalframe record 0 at byte 0 has no ARRAY_SEMANTIC_TX_MASK value for the raw RF buffer: "
            "/recordings/wren.bin");
  EXPECT_EQ(ErrorText([&] { Write(WrenFrameRecord(4, {1}, {})); }),
            "signalframe record 0 at byte 0 has no ARRAY_SEMANTIC_RX_MASK value for the raw RF buffer: "
            "/recordings/wren.bin");
  EXPECT_EQ(ErrorText([&] {
              Write(WrenFrameRecord(4, {1}, {1}, Quillon::Serialization::VariantType::Int32));
            }).rfind("Semantic has bad datatype. ", 0),
            0u);
}

// --- "signalframe" verification and alignment ----------------------------------------------------

TEST(SignalFrameRecords, SoundFramesPassAndDamagedOnesNameTheRecord) {
  const std::string file = "/recordings/a.bin";
  const RecordOrigin origin{file, 5, 1000};
  AlignedRecord aligned;
  // A sound record must pass verification without throwing.
  const Bytes good = SignalFrameRecord({1, 2, 2, 4, 0.0f});
  EXPECT_NO_THROW(VerifySignalFrameRecord(aligned.Get(good), origin));

  Bytes garbage = good;
  // Every byte from offset 8 on is overwritten with the pattern i × 37 + 11, while the size prefix
  // and the root offset stay as they were.
  for (size_t i = 8; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 37 + 11);
  EXPECT_EQ(ErrorText([&] { VerifySignalFrameRecord(aligned.Get(garbage), origin); }),
            "Corrupt signalframe record 5 at byte 1000 (" + std::to_string(good.size()) +
                " bytes): not a valid SignalFrame: /recordings/a.bin");
  // A size prefix of 0 with nothing after it is refused with a FileError.
  EXPECT_THROW(VerifySignalFrameRecord(aligned.Get(Bytes{0, 0, 0, 0}), origin), FileError);
}

// A record the reader stamps itself (the file source's sync mode) is told whether its timestamp is
// its own, in the check's walk, so that the stamp writes it in place; any other gets the plain check.
TEST(SignalFrameRecords, ARecordToBeStampedIsToldWhetherItsTimestampIsItsOwn) {
  const RecordOrigin origin{"/recordings/a.bin", 1, 0};
  AlignedRecord aligned;
  for (const TestKit::OverlaidFrame& c : TestKit::OverlaidFrames()) {
    SCOPED_TRACE(c.what);
    const Bytes bytes = c.Bytes();
    // With stamping requested, kTimestampAlone comes back only for frames whose timestamp stands
    // alone, and 0 for the others.
    EXPECT_EQ(VerifySignalFrameRecord(aligned.Get(bytes), origin, true),
              c.timestampAlone ? FrameRecord::kTimestampAlone : 0);
    // Without stamping the result is always 0.
    EXPECT_EQ(VerifySignalFrameRecord(aligned.Get(bytes), origin, false), 0);
  }
}

TEST(SignalFrameRecords, AlignedRecordCopiesOnlyMisalignedRecords) {
  // The vector of uint64_t gives storage aligned to 8 bytes.
  std::vector<uint64_t> storage(8, 0x0102030405060708ull);
  const auto* base = reinterpret_cast<const uint8_t*>(storage.data());
  AlignedRecord aligned;
  const std::span<const uint8_t> inPlace(base, 24);
  // An aligned span is returned as it is, without a copy.
  EXPECT_EQ(aligned.Get(inPlace).data(), base);
  const std::span<const uint8_t> odd(base + 4, 20);
  // A span starting 4 bytes in is copied into storage aligned to 8 bytes, with its bytes
  // unchanged.
  const auto copy = aligned.Get(odd);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(copy.data()) % 8, 0u);
  EXPECT_EQ(std::vector<uint8_t>(copy.begin(), copy.end()), std::vector<uint8_t>(odd.begin(), odd.end()));
}

// --- file list and record cursor -----------------------------------------------------------------

TEST(FileSets, ScanKeepsRegularFilesWhoseWholeNameMatchesSortedByBytes) {
  TempDir dir;
  // rec_1.bin.bak and xrec_1.bin only partly match the pattern, and Rec_3.bin differs in case, so
  // none of them is kept.
  for (const char* name : {"rec_2.bin", "rec_10.bin", "rec_1.bin", "xrec_1.bin", "rec_1.bin.bak", "Rec_3.bin"})
    WriteFile(dir.File(name), {1, 2, 3});
  // rec_sub.bin matches the pattern but is a directory, so neither it nor the file inside it is
  // listed.
  std::filesystem::create_directories(dir.path() / "rec_sub.bin");
  WriteFile(dir.File("rec_sub.bin/rec_4.bin"), {1});

  FileSet files;
  files.Append("/zzz/explicit.bin");
  files.Scan(dir.path().string(), "rec_.*\\.bin");
  files.SortIfScanned();
  // The whole list is sorted, names given one by one included.
  EXPECT_EQ(files.Names(), (std::vector<std::string>{dir.File("rec_1.bin"), dir.File("rec_10.bin"),
                                                     dir.File("rec_2.bin"), "/zzz/explicit.bin"}));
}

// The numbered names of a splitting sink ("<base>_<n><ext>" beside "<base><ext>") follow their
// file in the order of their numbers; every other name keeps the place byte order gives it, and a
// folder whose names sort alike either way plays as it always did.
TEST(FileSets, NumberedSplitFilesFollowTheirFileInTheOrderOfTheirNumbers) {
  // The shared stem used by the first case.
  const std::string t = "x_20240131T235959[000000]";
  // Each folder's names in the order they are to play.
  const std::vector<std::string> cases[] = {
      // Numbered in two digits.
      {t + ".bin", t + "_1.bin", t + "_2.bin", t + "_9.bin", t + "_10.bin", t + "_11.bin", t + "_19.bin",
       "x_20240131T235959[000001].bin", "x_20240131T235959[000001]_1.bin"},
      // Without extension, and a stem with a dot but no extension.
      {"take", "take_1", "take_2", "take_10"},
      {"take.v", "take.v_1", "take.v_2", "take.v_10"},
      // A name numbered after a numbered name.
      {"a.bin", "a_1.bin", "a_1_1.bin", "a_1_2.bin", "a_1_10.bin", "a_2.bin", "a_10.bin"},
      // Names of others between them keep their places: the group takes the places it holds.
      {"rec.bin", "rec2.bin", "rec_0.bin", "rec_01.bin", "rec_1.bin", "rec_2.bin", "rec_1x.bin", "rec_10.bin"},
      // As ever: without the file they are numbered after, or sorting alike.
      {"rec_1.bin", "rec_10.bin", "rec_2.bin"},
      {"rec.bin", "rec_1.bin", "rec_2.bin", "rec_3.bin", "rec_a.bin"},
      {"rec.bin", "rec_1.dat", "rec_10.dat", "rec_2.dat"},
  };
  // Each case is written into its own fresh directory, then scanned with ".*" and sorted; the
  // names must come out in the order listed.
  for (const std::vector<std::string>& played : cases) {
    TempDir dir;
    std::vector<std::string> expected;
    for (const std::string& name : played) {
      WriteFile(dir.File(name), {1});
      expected.push_back(dir.File(name));
    }
    FileSet files;
    files.Scan(dir.path().string(), ".*");
    files.SortIfScanned();
    EXPECT_EQ(files.Names(), expected);
  }
}

TEST(FileSets, RefusesABadPatternAndAnUnreadableDirectory) {
  TempDir dir;
  FileSet files;
  // An unbalanced parenthesis is a configuration error; a directory that does not exist is a file
  // error.
  EXPECT_THROW(files.Scan(dir.path().string(), "rec_(.*"), FlowConfigurationError);
  EXPECT_THROW(files.Scan(dir.File("missing"), ".*"), FileError);
}

TEST(FileSets, OpensFilesInOrderAndRefusesMissingFilesAndDirectories) {
  TempDir dir;
  WriteFile(dir.File("a"), {1, 2, 3});
  WriteFile(dir.File("b"), {});
  std::filesystem::create_directories(dir.path() / "folder");
  FileSet files;
  files.Append(dir.File("a"));
  files.Append(dir.File("b"));
  files.Append(dir.File("missing"));
  files.Append(dir.File("folder"));
  // Before any file is opened there is no current file, and asking for one throws.
  EXPECT_THROW(files.CurrentFile(), std::invalid_argument);
  ASSERT_TRUE(files.OpenNext());
  EXPECT_EQ(files.CurrentFile(), dir.File("a"));
  // OpenedSize is the size of the file just opened: 3 bytes for "a", then 0 for the empty "b",
  // which still opens.
  EXPECT_EQ(files.OpenedSize(), 3u);
  ASSERT_TRUE(files.OpenNext());
  EXPECT_EQ(files.OpenedSize(), 0u);
  for (const char* name : {"missing", "folder"}) {
    try {
      // Each failing OpenNext throws a FileError naming that file, and the next call moves on to
      // the following entry.
      files.OpenNext();
      FAIL() << "opened " << name;
    } catch (const FileError& e) {
      EXPECT_EQ(e.GetFileName(), dir.File(name));
    }
  }
  // After the four entries the list is exhausted.
  EXPECT_FALSE(files.OpenNext());
}

TEST(RecordCursor, TakesWholeRecordsAndWarnsAboutPartialOnesAtTheEnd) {
  const Bytes r0 = SignalFrameRecord({0, 0, 2, 4, 0.0f});
  const Bytes r1 = SignalFrameRecord({1, 0, 2, 4, 8.0f});
  struct Case {
    Bytes tail;
    std::string warning;
  };
  // The first 10 bytes of r1, which are a size prefix and an incomplete body.
  const Bytes partial(r1.begin(), r1.begin() + 10);
  const std::vector<Case> cases = {
      {{}, ""},
      {{0x10, 0x00}, "Partial frame header: '{file}', expected 4, actual 2\n"},
      {partial, "Partial frame: '{file}', expected " + std::to_string(r1.size()) + ", actual 10\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Bytes bytes = r0;
    Append(bytes, r1);
    Append(bytes, c.tail);
    WriteFile(dir.File("rec"), bytes);
    RecordReader reader;
    reader.files.Append(dir.File("rec"));
    ASSERT_TRUE(reader.OpenNextFile());
    ASSERT_TRUE(reader.TakeFileRecord(4, PrefixedPayloadLength));
    EXPECT_EQ(std::vector<uint8_t>(reader.Pending().begin(), reader.Pending().end()), r0);
    ASSERT_TRUE(reader.TakeFileRecord(4, PrefixedPayloadLength));
    EXPECT_EQ(std::vector<uint8_t>(reader.Pending().begin(), reader.Pending().end()), r1);
    // The second record is index 1 and starts right after r0.
    EXPECT_EQ(reader.PendingOrigin().index, 1u);
    EXPECT_EQ(reader.PendingOrigin().byteOffset, r0.size());

    testing::internal::CaptureStdout();
    // At the end the reader returns false and prints its warning to stdout instead of throwing.
    EXPECT_FALSE(reader.TakeFileRecord(4, PrefixedPayloadLength));
    std::string expected = c.warning;
    // Puts the real file path in place of the placeholder.
    if (auto at = expected.find("{file}"); at != std::string::npos) expected.replace(at, 6, dir.File("rec"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
  }
}

TEST(RecordCursor, AnnouncedBasebandLengthIsCheckedBeforeTheSamplesAreTouched) {
  TempDir dir;
  Bytes record = BasebandRecord(false, 1, 4, 0, 0);
  // The announced length becomes 24 + 8 × 4294967295 = 34359738384 bytes.
  std::memset(record.data() + 4, 0xFF, 4);  // n = 2^32 - 1
  WriteFile(dir.File("bb"), record);
  RecordReader reader;
  reader.files.Append(dir.File("bb"));
  ASSERT_TRUE(reader.OpenNextFile());
  testing::internal::CaptureStdout();
  EXPECT_FALSE(reader.TakeFileRecord(24, BasebandPayloadLength));
  // The reader compares the announced length with the bytes left in the file before it reads any
  // samples, and reports a partial frame.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Partial frame: '" + dir.File("bb") + "', expected " +
                                                        std::to_string(24 + 8ull * 0xFFFFFFFFull) + ", actual " +
                                                        std::to_string(record.size()) + "\n");
}

TEST(RecordCursor, MovesToTheNextFileOnlyForItsFirstRecordPassingOverEmptyFiles) {
  TempDir dir;
  const Bytes r = SignalFrameRecord({9, 0, 2, 4, 0.0f});
  WriteFile(dir.File("1"), r);
  WriteFile(dir.File("2"), {});
  WriteFile(dir.File("3"), {});
  // A size prefix announcing 64 bytes with no body after it.
  WriteFile(dir.File("4"), {0x40, 0, 0, 0});
  WriteFile(dir.File("5"), r);
  RecordReader reader;
  for (const char* n : {"1", "2", "3", "4", "5"}) reader.files.Append(dir.File(n));
  ASSERT_TRUE(reader.OpenNextFile());
  // The call takes the single record of file 1.
  EXPECT_TRUE(reader.TakeFileRecordOrNextFile(4, PrefixedPayloadLength));
  // Files 2 and 3 hold nothing; file 4 starts with a partial record: the data ends there although
  // file 5 follows.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(reader.TakeFileRecordOrNextFile(4, PrefixedPayloadLength));
  // Files 2 and 3 are passed over; file 4's record needs 4 + 64 = 68 bytes and only 4 are there.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Partial frame: '" + dir.File("4") + "', expected 68, actual 4\n");
  // The reader stays on file 4 and never opens file 5.
  EXPECT_EQ(reader.files.CurrentFile(), dir.File("4"));
}

// Records of 7 bytes to 512 KiB, those behind the 7-byte one at offsets that are no multiple of 8.
std::vector<Bytes> MixedRecords() {
  std::vector<Bytes> records;
  for (uint16_t columns : {1, 4, 500, 3, 40000, 65000, 2, 9000, 1, 60000, 1})
    records.push_back(SignalFrameRecord({columns, columns, 2, columns, static_cast<float>(columns)}));
  // The 7-byte record goes in at index 3, giving 12 records in all.
  records.insert(records.begin() + 3, Bytes{0x03, 0x00, 0x00, 0x00, 0xAA, 0xBB, 0xCC});  // 4 + 3 bytes
  return records;
}

// How a test takes each record found: into the reader's buffer, into a destination of its own, or
// alternately.
enum class Taking { Buffer, Destination, Alternately };

std::span<const uint8_t> TakeOne(RecordReader& reader, Taking taking, size_t index, std::vector<uint64_t>& own) {
  // Buffer, or an even index when alternating, takes the record into the reader's own buffer.
  if (taking == Taking::Buffer || (taking == Taking::Alternately && index % 2 == 0)) {
    reader.Take();
  } else {
    // Rounds up to whole 8-byte words so the destination is 8-byte aligned and can hold the
    // record.
    own.assign((reader.NextLength() + 7) / 8, 0);
    reader.TakeInto({reinterpret_cast<uint8_t*>(own.data()), static_cast<size_t>(reader.NextLength())});
  }
  // Either way the taken record is then exposed through Pending.
  return reader.Pending();
}

TEST(RecordCursor, ReadsEveryRecordWholeWhateverTheBlockAndHoldsNoMoreThanTheLargestRecordAndABlock) {
  const std::vector<Bytes> records = MixedRecords();
  Bytes file;
  size_t largest = 0;
  for (const Bytes& r : records) {
    Append(file, r);
    largest = std::max(largest, r.size());
  }
  TempDir dir;
  WriteFile(dir.File("rec"), file);
  // Block sizes range from a single byte to the reader's default, so records are split across
  // reads in every way.
  for (size_t block : {size_t{1}, size_t{7}, size_t{64}, size_t{4096}, RecordReader::DefaultBlockBytes}) {
    for (Taking taking : {Taking::Buffer, Taking::Destination, Taking::Alternately}) {
      RecordReader reader(block);
      reader.files.Append(dir.File("rec"));
      ASSERT_TRUE(reader.OpenNextFile());
      std::vector<uint64_t> own;
      uint64_t offset = 0;
      for (size_t i = 0; i < records.size(); ++i) {
        ASSERT_TRUE(reader.NextRecord(4, PrefixedPayloadLength)) << block << " " << i;
        ASSERT_EQ(reader.NextLength(), records[i].size());
        const auto taken = TakeOne(reader, taking, i, own);
        ASSERT_EQ(Bytes(taken.begin(), taken.end()), records[i]) << block << " " << i;
        EXPECT_EQ(reader.PendingOrigin().index, i);
        // The origin gives each record's index in the file and the byte offset where it starts.
        EXPECT_EQ(reader.PendingOrigin().byteOffset, offset);
        // A record at an aligned offset is read in place by flatbuffers.
        if (offset % 8 == 0) EXPECT_EQ(reinterpret_cast<uintptr_t>(taken.data()) % 8, 0u) << block << " " << i;
        offset += records[i].size();
        // Whatever the block size, the buffer never grows beyond the largest record plus the
        // larger of the block size and TailBytes, plus 8 bytes.
        EXPECT_LE(reader.BufferBytes(), largest + std::max(block, RecordReader::TailBytes) + 8) << block << " " << i;
      }
      // After the 12th record the file has no more.
      EXPECT_FALSE(reader.NextRecord(4, PrefixedPayloadLength));
    }
  }
}

TEST(RecordCursor, AFileCutShortIsAnErrorAtTheReadThatComesUpShortAndOneThatGrewIsReadAsOpened) {
  const std::vector<Bytes> records = MixedRecords();
  Bytes file;
  std::vector<uint64_t> ends;
  for (const Bytes& r : records) {
    Append(file, r);
    // ends[i] is the byte just past record i.
    ends.push_back(file.size());
  }
  TempDir dir;
  const std::string name = dir.File("rec");
  // With blocks of one byte the reader holds one byte behind the record it took last; so after
  // taking `taken` records and cutting, the records that still lie whole before the cut (and no
  // others) are read, then the first read past the cut fails.
  struct Case {
    size_t block;
    size_t taken;  // records taken before the cut
    uint64_t cut;
  };
  // The cases cut the file at 0 before anything is read, inside or at the end of a record, and one
  // byte short of the last record.
  const std::vector<Case> cases = {
      {1, 0, 0},
      {1, 1, 0},
      {1, 5, ends[5] + 2},
      {1, 5, ends[7]},
      {1, 6, ends[6] + 9000},
      {1, 9, ends[9] - 1},
      {1, 11, ends[11] - 1},
      {1, 2, ends[2] + 5},
  };
  for (const Case& c : cases) {
    for (Taking taking : {Taking::Buffer, Taking::Destination}) {
      WriteFile(name, file);
      RecordReader reader(c.block);
      reader.files.Append(name);
      ASSERT_TRUE(reader.OpenNextFile());
      std::vector<uint64_t> own;
      size_t i = 0;
      for (; i < c.taken; ++i) {
        ASSERT_TRUE(reader.NextRecord(4, PrefixedPayloadLength));
        TakeOne(reader, taking, i, own);
      }
      // The file is cut after the reader opened it and took `taken` records.
      std::filesystem::resize_file(name, c.cut);
      // Only records that lie whole before the cut are expected to be read.
      while (i < records.size() && ends[i] <= c.cut) {
        ASSERT_TRUE(reader.NextRecord(4, PrefixedPayloadLength)) << c.cut << " " << i;
        const auto taken = TakeOne(reader, taking, i, own);
        ASSERT_EQ(Bytes(taken.begin(), taken.end()), records[i]) << c.cut << " " << i;
        ++i;
      }
      // The byte where the first unreadable record starts, which the error text names.
      const uint64_t start = i == 0 ? 0 : ends[i - 1];
      try {
        // The short read may show up either in NextRecord or in taking the record, so both are
        // inside the try.
        if (reader.NextRecord(4, PrefixedPayloadLength)) TakeOne(reader, taking, i, own);
        FAIL() << "read past the file's end: cut " << c.cut << ", record " << i;
      } catch (const FileError& e) {
        EXPECT_EQ(e.GetFileName(), name);
        const std::string text = e.what();
        // The text gives the current size, the size at opening, and the record and its start
        // offset.
        const std::string expected = "Recording is " + std::to_string(c.cut) +
                                     " bytes now, shorter than when it was opened (" + std::to_string(file.size()) +
                                     " bytes): record " + std::to_string(i) + " at byte " + std::to_string(start) +
                                     " needs the bytes up to ";
        EXPECT_EQ(text.substr(0, expected.size()), expected) << text;
        EXPECT_NE(text.find(": " + name), std::string::npos) << text;
      }
    }
  }
  {
    WriteFile(name, records[0]);
    RecordReader reader;
    reader.files.Append(name);
    ASSERT_TRUE(reader.OpenNextFile());
    // The file grows after it was opened.
    WriteFile(name, file);  // the same file, now longer
    ASSERT_TRUE(reader.TakeFileRecord(4, PrefixedPayloadLength));
    // The reader only reads as far as the size the file had when it was opened, so it stops after
    // the first record.
    EXPECT_FALSE(reader.TakeFileRecord(4, PrefixedPayloadLength)) << "read beyond the size at opening";
  }
}

}  // namespace
