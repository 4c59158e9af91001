// The "fileSource" node: file lists and patterns, the four formats, slicing, damaged files and
// replay in step with the flow clock, alone and in flows run by the run driver.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Core/FlowRunDriver.hpp"
#include "Core/FlowRunner.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistry.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/FileIO/FileSource.hpp"
#include "data/recordings/RecordingWriters.hpp"
#include "kit/ErrorText.hpp"
#include "kit/FileContent.hpp"
#include "kit/OverlaidFrames.hpp"
#include "kit/PublisherNode.hpp"
#include "kit/TestNodes.hpp"

namespace {

using namespace Quillon::Corvane;
using namespace RecordingWriters;
namespace ser = Quillon::Serialization;

using TestKit::ErrorText;

// Exercises the file source node (CorvaneSource) end to end. Each test writes recordings into a
// temporary folder with the RecordingWriters helpers and configures the node through a
// ParameterSetWriter. It then either steps the node by hand through the Source wrapper, which owns
// the tick record and the node's output record, or runs it inside an InMemoryFlow driven by
// RunFlow. Value-parameterised suites hold the range, jump, refusal, baseband, last-record and
// sync cases as tables of inputs and expected outputs. The sync tests put a TimeProbe behind one
// or more sources to capture the tick time and each released frame. Iota builds the half-open list
// first..end-1 used as expected sequence numbers.
std::vector<uint64_t> Iota(uint64_t first, uint64_t end) {
  std::vector<uint64_t> v;
  for (uint64_t i = first; i < end; ++i) v.push_back(i);
  return v;
}

// A "signalframe" recording of `count` frames: sequence i, time stamp 1000 + 10 i.
Bytes Recording(uint32_t count, uint32_t firstSequence = 0) {
  Bytes bytes;
  // firstSequence shifts only the sequence numbers; time stamps restart at 1000 on every call, so
  // two Recording calls appended into one file repeat their stamps (Recording(6, 10) then
  // Recording(5, 35) stamps 1000..1050 and then 1000..1040 again).
  for (uint32_t i = 0; i < count; ++i)
    Append(bytes, SignalFrameRecord({firstSequence + i, 1000 + 10ull * i, 2, 4, static_cast<float>(i)}));
  return bytes;
}

// One source node driven by hand: record 0 is the tick frame, record 1 the node's own.
class Source {
 public:
  // Hands the node the section list used for configuration; a test that replaces `sections`
  // afterwards must assign node.sections again, as the "own" refusal case does.
  Source() { node.sections = sections; }

  // Each call finishes the writer into one serialized set and passes it with the wrapper's
  // sections, so repeated calls act as successive configurations; the default root "/" is what
  // relative paths are joined to.
  void Configure(ParameterSetWriter& writer, const std::string& root = "/") {
    const Bytes set = writer.Finish();
    node.SetParameters(FlowContext{root, "test"}, set, sections);
  }

  // Only index 0 is listed as input, so the tick frame is the single parent the node sees, and the
  // node writes its frame into records[1].
  ProcessResult Step() { return node.Process(records, inputs, 1); }

  // Sequence numbers of the frames emitted (Continue) until EndOfData; at most `limit` calls.
  std::vector<uint64_t> EmittedSequences(size_t limit = 100000) {
    std::vector<uint64_t> seen;
    for (size_t i = 0; i < limit; ++i) {
      const ProcessResult r = Step();
      if (r == ProcessResult::EndOfData) return seen;
      if (r == ProcessResult::Continue) seen.push_back(records[1].GetSequenceNumber());
    }
    ADD_FAILURE() << "no end of data after " << limit << " calls";
    return seen;
  }

  // Copies the bytes out, so a later Step that overwrites or empties record 1 cannot change a
  // snapshot taken earlier.
  Bytes OwnBytes() {
    const auto bytes = records[1].GetFrameBytes();
    return {bytes.begin(), bytes.end()};
  }

  // Id 17 appears in the refusal texts as "fileSource node 17".
  CorvaneSource node{17};
  std::vector<FrameRecord> records = std::vector<FrameRecord>(2);
  std::vector<uint32_t> inputs{0};
  // SectionRef{0, 1} produces the "section 0x00000001" wording in the BuildUp refusals; a section
  // id equal to the node id switches to the "named after the node" wording.
  std::vector<SectionRef> sections{SectionRef{0, 1}};
};

// --- file lists ----------------------------------------------------------------------------------

TEST(FileSourceFiles, APathNamingAFileReplacesOrAppendsAsAppendPathSays) {
  Source s;
  s.Configure(ParameterSetWriter().String("Path", "/rec/a.bin"));
  // Without AppendPath a second Path replaces the list, so only b.bin remains.
  s.Configure(ParameterSetWriter().String("Path", "/rec/b.bin"));
  EXPECT_EQ(s.node.Files(), (std::vector<std::string>{"/rec/b.bin"}));
  // With AppendPath true, c.bin goes after b.bin and the earlier entry is kept.
  s.Configure(ParameterSetWriter().Bool("AppendPath", true).String("Path", "/rec/c.bin"));
  EXPECT_EQ(s.node.Files(), (std::vector<std::string>{"/rec/b.bin", "/rec/c.bin"}));
}

TEST(FileSourceFiles, RelativePathsAreTakenFromTheFlowRootDirectory) {
  Source s;
  // The relative path is joined to the flow root: "/flows/mine" + "data/rec.bin" gives
  // "/flows/mine/data/rec.bin".
  s.Configure(ParameterSetWriter().String("Path", "data/rec.bin"), "/flows/mine");
  EXPECT_EQ(s.node.Files(), (std::vector<std::string>{"/flows/mine/data/rec.bin"}));
}

TEST(FileSourceFiles, ADirectoryPlaysTheMatchingFilesInByteOrderAndSkipsTheRest) {
  TempDir dir;
  WriteFile(dir.File("rec_2.bin"), Recording(2, 200));
  WriteFile(dir.File("rec_1.bin"), Recording(3, 100));
  WriteFile(dir.File("rec_10.bin"), Recording(1, 1000));
  WriteFile(dir.File("rec_0.bin"), {});  // empty files hold no records and are passed over
  WriteFile(dir.File("rec_11.bin"), {});
  WriteFile(dir.File("xrec_1.bin"), Recording(1, 9000));
  std::filesystem::create_directories(dir.path() / "rec_sub");
  WriteFile(dir.File("rec_sub/rec_5.bin"), Recording(1, 5000));

  Source s;
  // xrec_1.bin is left out and the rec_sub folder's file is not played. The rest sort bytewise as
  // rec_0, rec_1, rec_10, rec_11, rec_2, so rec_10's frame 1000 comes between rec_1 (100..102) and
  // rec_2 (200, 201), and the empty rec_0 and rec_11 add nothing.
  s.Configure(ParameterSetWriter().String("Path", dir.path().string()).String("Pattern", "rec_.*"));
  // The folder is listed and checked here, not in Configure: the refusal test below gets all its
  // errors from BuildUp.
  s.node.BuildUp();
  EXPECT_EQ(s.EmittedSequences(), (std::vector<uint64_t>{100, 101, 102, 1000, 200, 201}));
  EXPECT_EQ(s.Step(), ProcessResult::EndOfData);  // latched
}

TEST(FileSourceFiles, RefusesAnEmptyListAndReportsAFileThatCannotBeMapped) {
  // The refusal names the node and the section its Path belongs in: the node's own name where the
  // section is named after it, the section's id where the flow element names another.
  Source empty;
  // No Configure call, so the node has no Path at all when BuildUp runs.
  EXPECT_EQ(ErrorText([&] { empty.node.BuildUp(); }),
            "CorvaneSource::No source files (fileSource node 17: no Path in section 0x00000001 (the first one "
            "its flow element names), expected a recording or a folder of recordings)");
  // Besides its text, the refusal is thrown as a FlowConfigurationError.
  EXPECT_THROW(empty.node.BuildUp(), FlowConfigurationError);
  Source own;
  // Section id 17 equals the node id, which selects the "section named after the node" text.
  own.sections = {SectionRef{0, 17}};
  own.node.sections = own.sections;
  EXPECT_EQ(ErrorText([&] { own.node.BuildUp(); }),
            "CorvaneSource::No source files (fileSource node 17: no Path in the section named after the node, "
            "expected a recording or a folder of recordings)");

  TempDir dir;
  WriteFile(dir.File("other.bin"), Recording(1, 1));
  Source unmatched;
  // The folder exists and holds a file, but none matches the pattern, so the text names both the
  // folder and the pattern.
  unmatched.Configure(ParameterSetWriter().String("Path", dir.path().string()).String("Pattern", "rec_.*"));
  EXPECT_EQ(ErrorText([&] { unmatched.node.BuildUp(); }),
            "CorvaneSource::No source files (fileSource node 17: no file in the folder " + dir.path().string() +
                " matches Pattern \"rec_.*\" (Path in section 0x00000001 (the first one its flow element "
                "names)))");

  Source missing;
  // A path that cannot be opened comes out as a FileError carrying that path, not as a
  // configuration error.
  missing.Configure(ParameterSetWriter().String("Path", "/nonexistent/rec.bin"));
  try {
    missing.node.BuildUp();
    FAIL() << "built up without its file";
  } catch (const FileError& e) {
    EXPECT_EQ(e.GetFileName(), "/nonexistent/rec.bin");
  }
}

TEST(FileSourceFiles, IgnoresPublishedParameterSets) {
  Source s;
  s.Configure(ParameterSetWriter().String("Path", "/rec/a.bin"));
  const Bytes published = ParameterSetWriter().String("Path", "/rec/other.bin").String("Format", "bogus").Finish();
  // An empty FlowContext with no sections is how a published set arrives; its Path and even an
  // invalid Format leave the configured list untouched, and nothing is thrown.
  s.node.SetParameters(FlowContext{}, published, {});
  EXPECT_EQ(s.node.Files(), (std::vector<std::string>{"/rec/a.bin"}));
}

TEST(FileSourceFiles, FormatIsParsedExactly) {
  Source s;
  s.Configure(ParameterSetWriter().String("Format", "radarframe"));
  EXPECT_EQ(s.node.Format(), FileIO::SourceFormat::RadarFrame);
  // Format names are compared case-sensitively: "Baseband_IQ" is refused although "baseband_iq" is
  // accepted.
  EXPECT_EQ(ErrorText([&] { s.Configure(ParameterSetWriter().String("Format", "Baseband_IQ")); }),
            "Unsupported file format Baseband_IQ specified in parameters. Must be either \"signalframe\", "
            "\"baseband_iq\", or \"baseband_float\".");
}

// --- "signalframe" -------------------------------------------------------------------------------

TEST(FileSourceSignalFrames, ThousandFramesReplayByteForByteThroughAFlow) {
  TempDir dir;
  std::vector<Bytes> frames;
  Bytes file;
  for (uint32_t i = 0; i < 1000; ++i) {
    // Each record holds 256 samples so the flow moves 1000 sizeable frames; every record is kept
    // so the tap output can be compared byte for byte.
    frames.push_back(SignalFrameRecord({i, 1000 + 10ull * i, 2, 256, static_cast<float>(i)}));
    Append(file, frames.back());
  }
  WriteFile(dir.File("rec.bin"), file);

  TestKit::InMemoryFlow flow(3);
  // Slot 0 is the tick, slot 1 the source's output and slot 2 the recorder's. TapOutput sends each
  // of the source's frames to the tap under the id 5 given here.
  auto& source = flow.Add<CorvaneSource>({{0}, 1, NodeFlags::Root | NodeFlags::TapOutput}, 5u);
  auto& recorder = flow.Add<TestKit::Recorder>({{1}, 2}, 6u);
  flow.Attach();
  const Bytes parameters = ParameterSetWriter().String("Path", dir.File("rec.bin")).Finish();
  // Parameters are set after Attach, using the sections the flow gave the node.
  source.SetParameters(FlowContext{"/", "replay"}, parameters, source.sections);

  std::vector<Bytes> tapped;
  // The tap sees only node 5, once for each frame the source emits.
  flow.runner.SetOutputTap([&](uint32_t id, std::span<const uint8_t> bytes) {
    EXPECT_EQ(id, 5u);
    tapped.emplace_back(bytes.begin(), bytes.end());
    return true;
  });
  RunState state;
  std::ostringstream err;
  // err collects the driver's messages and is printed if the run fails.
  RunFlow(flow.runner, state, {}, err);
  EXPECT_FALSE(state.failed) << err.str();
  ASSERT_EQ(tapped.size(), 1000u);
  for (size_t i = 0; i < frames.size(); ++i) ASSERT_EQ(tapped[i], frames[i]) << "frame " << i;
  // The recorder processes once per emitted frame, so the count matches the 1000 tapped frames.
  EXPECT_EQ(recorder.processCount, 1000u);
}

TEST(FileSourceSignalFrames, ATruncatedLastRecordWarnsAndEndsTheData) {
  TempDir dir;
  Bytes file = Recording(3);
  const Bytes next = SignalFrameRecord({3, 0, 2, 4, 0.0f});
  // Only the first 17 bytes of record 3 are written, so its length prefix promises more than the
  // file holds.
  Append(file, Bytes(next.begin(), next.begin() + 17));
  WriteFile(dir.File("rec.bin"), file);
  Source s;
  s.Configure(ParameterSetWriter().String("Path", dir.File("rec.bin")));
  s.node.BuildUp();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(s.Step(), ProcessResult::Continue);
  // The warning goes to stdout and names the file, the full record length and the bytes actually
  // present.
  testing::internal::CaptureStdout();
  EXPECT_EQ(s.Step(), ProcessResult::EndOfData);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Partial frame: '" + dir.File("rec.bin") + "', expected " + std::to_string(next.size()) + ", actual 17\n");
  // EndOfData repeats on later calls.
  EXPECT_EQ(s.Step(), ProcessResult::EndOfData);
}

TEST(FileSourceSignalFrames, AFileWhoseFirstRecordIsIncompleteEndsThePlayback) {
  TempDir dir;
  WriteFile(dir.File("1.bin"), Recording(2, 10));
  // The length prefix promises 0x40 = 64 bytes but only 2 follow, so 64 + 4 prefix bytes gives
  // "expected 68" against "actual 6".
  WriteFile(dir.File("2.bin"), {0x40, 0, 0, 0, 1, 2});
  WriteFile(dir.File("3.bin"), Recording(2, 30));
  Source s;
  s.Configure(ParameterSetWriter().String("Path", dir.path().string()));
  s.node.BuildUp();
  testing::internal::CaptureStdout();
  // 3.bin is never played: a partial record ends the whole playback, not only its own file.
  EXPECT_EQ(s.EmittedSequences(), (std::vector<uint64_t>{10, 11}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Partial frame: '" + dir.File("2.bin") + "', expected 68, actual 6\n");
}

TEST(FileSourceSignalFrames, ACorruptRecordIsAnErrorNamingTheFileAndRecord) {
  struct Case {
    const char* name;
    Bytes record;
  };
  Bytes garbage = SignalFrameRecord({2, 0, 2, 4, 0.0f});
  // Everything after the 4-byte length prefix is overwritten with a fixed pattern. The length
  // stays right, so the record is read whole and only verification rejects it.
  for (size_t i = 4; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(0xA5 ^ (i * 13));
  // A record with a zero length and one with a 4-byte body are refused the same way as the
  // scrambled one.
  const std::vector<Case> cases = {
      {"garbage body", garbage},
      {"zero length", Bytes{0, 0, 0, 0}},
      {"tiny", Bytes{4, 0, 0, 0, 4, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Bytes file = Recording(2);
    // The damaged record starts at the end of the two good ones; the error must report this byte
    // offset and the index 2.
    const size_t offset = file.size();
    Append(file, c.record);
    // A valid record after the damaged one shows the node throws instead of skipping the bad
    // record.
    Append(file, Recording(1));
    WriteFile(dir.File("rec.bin"), file);
    Source s;
    s.Configure(ParameterSetWriter().String("Path", dir.File("rec.bin")));
    s.node.BuildUp();
    ASSERT_EQ(s.Step(), ProcessResult::Continue);
    ASSERT_EQ(s.Step(), ProcessResult::Continue);
    // Snapshot of the last good frame, taken so it can be compared once the bad record is refused.
    const Bytes before = s.OwnBytes();
    try {
      s.Step();
      FAIL() << c.name << ": accepted";
    } catch (const FileError& e) {
      EXPECT_EQ(std::string(e.what()), "Corrupt signalframe record 2 at byte " + std::to_string(offset) + " (" +
                                           std::to_string(c.record.size()) +
                                           " bytes): not a valid SignalFrame: " + dir.File("rec.bin"))
          << c.name;
    }
    // For these small records, a refused record leaves the previous frame in record 1; the
    // large-record test below shows the opposite.
    EXPECT_EQ(s.OwnBytes(), before) << c.name << ": the damaged record reached the frame record";
  }
}

TEST(FileSourceSignalFrames, ACorruptRecordStopsAFlowWithAFileError) {
  TempDir dir;
  Bytes file = Recording(1);
  // A 12-byte record whose body does not verify as a SignalFrame.
  Append(file, Bytes{12, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3, 4, 5, 6, 7, 8});
  WriteFile(dir.File("rec.bin"), file);
  TestKit::InMemoryFlow flow(3);
  auto& source = flow.Add<CorvaneSource>({{0}, 1, NodeFlags::Root}, 5u);
  auto& recorder = flow.Add<TestKit::Recorder>({{1}, 2}, 6u);
  flow.Attach();
  source.SetParameters(FlowContext{"/", "f"}, ParameterSetWriter().String("Path", dir.File("rec.bin")).Finish(),
                       source.sections);
  RunState state;
  std::ostringstream err;
  RunFlow(flow.runner, state, {}, err);
  // The run fails with the "File error: <path>: " prefix around the node's message.
  EXPECT_TRUE(state.failed);
  EXPECT_NE(err.str().find("File error: " + dir.File("rec.bin") + ": Corrupt signalframe record 1"), std::string::npos)
      << err.str();
  // The recorder saw only the first, valid frame before the run stopped.
  EXPECT_EQ(recorder.processCount, 1u);
}

TEST(FileSourceSignalFrames, MisalignedRecordsAreCopiedBeforeTheyAreRead) {
  // A record of odd length (a hand-made file) leaves the next one misaligned in the mapping.
  TempDir dir;
  Bytes odd = SignalFrameRecord({1, 5, 2, 4, 0.0f});
  // The extra byte is counted into the length prefix, so the first record still verifies while the
  // second starts at an odd offset in the file.
  odd.push_back(0);  // one byte of padding inside the record
  const uint32_t length = static_cast<uint32_t>(odd.size() - 4);
  std::memcpy(odd.data(), &length, 4);
  Bytes file = odd;
  const Bytes second = SignalFrameRecord({2, 6, 2, 4, 0.0f});
  Append(file, second);
  WriteFile(dir.File("rec.bin"), file);
  Source s;
  s.Configure(ParameterSetWriter().String("Path", dir.File("rec.bin")));
  s.node.BuildUp();
  ASSERT_EQ(s.Step(), ProcessResult::Continue);
  ASSERT_EQ(s.Step(), ProcessResult::Continue);
  // The second record arrives intact, and its time stamp 6 is read correctly.
  EXPECT_EQ(s.OwnBytes(), second);
  EXPECT_EQ(s.records[1].GetTimestamp(), 6u);
}

TEST(FileSourceSignalFrames, LargeRecordsAreReadIntoTheFrameRecordWholeAndADamagedOneLeavesNoFrame) {
  // Records of 64 KiB and more go straight into the own record, at any offset; one that does not
  // verify there cannot leave the last frame behind, so the record then holds none.
  TempDir dir;
  const Bytes small = SignalFrameRecord({1, 10, 2, 4, 1.0f});
  const Bytes large = SignalFrameRecord({2, 20, 2, 20000, 2.0f});
  Bytes odd = SignalFrameRecord({3, 30, 4, 9000, 3.0f});  // one byte longer: the next one off 8
  odd.push_back(0);
  const uint32_t oddLength = static_cast<uint32_t>(odd.size() - 4);
  std::memcpy(odd.data(), &oddLength, 4);
  Bytes damaged = large;
  std::memset(damaged.data() + 4, 0xFF, 4);  // root offset far outside
  Bytes file = small;
  // File order is small, large, odd, large, damaged, so the damaged record has index 4.
  for (const Bytes* r : std::initializer_list<const Bytes*>{&large, &odd, &large, &damaged}) Append(file, *r);
  WriteFile(dir.File("rec.bin"), file);
  Source s;
  s.Configure(ParameterSetWriter().String("Path", dir.File("rec.bin")));
  s.node.BuildUp();
  // Each good record, whether small or large and whether at an aligned offset or not, arrives
  // byte-identical and verifies in place.
  for (const Bytes* expected : std::initializer_list<const Bytes*>{&small, &large, &odd, &large}) {
    ASSERT_EQ(s.Step(), ProcessResult::Continue);
    ASSERT_EQ(s.OwnBytes(), *expected);
    ASSERT_TRUE(ser::VerifySizePrefixedSignalFrame(s.records[1].GetFrameBytes()));
  }
  // The damaged record is the last in the file, so it starts at the file size minus its own size.
  const uint64_t offset = file.size() - damaged.size();
  try {
    s.Step();
    FAIL() << "accepted a damaged record";
  } catch (const FileError& e) {
    // rfind(..., 0) == 0 checks only the prefix of the message, since the file name follows it.
    EXPECT_EQ(std::string(e.what()).rfind("Corrupt signalframe record 4 at byte " + std::to_string(offset) + " (" +
                                              std::to_string(damaged.size()) + " bytes): not a valid SignalFrame",
                                          0),
              0u)
        << e.what();
  }
  // For a large record the frame record ends up empty and has no SignalFrame, instead of keeping
  // the previous frame.
  EXPECT_TRUE(s.OwnBytes().empty());
  EXPECT_EQ(s.records[1].GetSignalFrame(), nullptr);
}

// A record replayed as it is gets the plain check, which tells nothing of its timestamp; where a
// reader restamps the source's frames (a syncBuffer says so on the record), the check's walk tells
// whether the timestamp is its own, and the reader's copies carry it to the restamp. Small records
// and large ones read straight into the record alike. The records sync mode stamps are told too
// (SignalFrameRecords in test_recording_formats.cpp).
TEST(FileSourceSignalFrames, ARecordTellsWhetherItsTimestampIsItsOwnWhereAReaderRestampsIt) {
  TempDir dir;
  Bytes file;
  std::vector<bool> alone;
  for (const TestKit::OverlaidFrame& c : TestKit::OverlaidFrames()) {
    Append(file, c.Bytes());
    // Each overlaid frame says whether its time stamp is stored on its own; the expected bit is
    // taken from that flag.
    alone.push_back(c.timestampAlone);
  }
  Append(file, SignalFrameRecord({2, 20, 2, 20000, 2.0f}));  // read into the record whole
  // A large record read straight into the frame record, with an ordinary time stamp, is expected
  // to count as alone.
  alone.push_back(true);
  WriteFile(dir.File("rec.bin"), file);
  for (const bool restamped : {false, true}) {
    SCOPED_TRACE(restamped ? "a reader restamps" : "no reader restamps");
    Source s;
    s.Configure(ParameterSetWriter().String("Path", dir.File("rec.bin")));
    s.node.BuildUp();
    // Set before the first Step, so every record is read as restamped.
    if (restamped) s.records[1].NoteRestampingReader();
    for (size_t i = 0; i < alone.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(s.Step(), ProcessResult::Continue);
      // The bit is set only when a reader restamps and the frame's stamp is alone; with no
      // restamping reader it is never set, even for frames whose stamp is alone.
      EXPECT_EQ(s.records[1].KnownLayout() & FrameRecord::kTimestampAlone,
                restamped && alone[i] ? FrameRecord::kTimestampAlone : 0);
    }
  }
}

TEST(FileSourceSignalFrames, RawBufferModeEmitsSamplesAndMasks) {
  TempDir dir;
  Bytes file = WrenFrameRecord(256, {1}, {3});
  Append(file, WrenFrameRecord(2, {2}, {3}));
  WriteFile(dir.File("wren.bin"), file);
  Source s;
  s.Configure(ParameterSetWriter().String("Path", dir.File("wren.bin")).Bool("OutputRawBuffer", true));
  s.node.BuildUp();
  const auto raw = [&] {
    // In raw mode the output is checked in the record's builder buffer, not through GetFrameBytes.
    auto& b = s.records[1].builder;
    return Bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
  };
  ASSERT_EQ(s.Step(), ProcessResult::Continue);
  Bytes first = raw();
  // 256 samples of 4 bytes fill 1024 bytes, followed by the two 4-byte words 1 and 3, giving 1032
  // bytes.
  ASSERT_EQ(first.size(), 1032u);
  EXPECT_EQ(Bytes(first.begin() + 1024, first.end()), (Bytes{1, 0, 0, 0, 3, 0, 0, 0}));
  ASSERT_EQ(s.Step(), ProcessResult::Continue);
  Bytes second = raw();
  // Two samples make 8 bytes plus 8 bytes of masks, 16 in all; the sample after the first 4-byte
  // word reads as 1.5.
  ASSERT_EQ(second.size(), 16u);
  float v;
  std::memcpy(&v, second.data() + 4, 4);
  EXPECT_EQ(v, 1.5f);
  EXPECT_EQ(s.Step(), ProcessResult::EndOfData);
}

// --- slicing -----------------------------------------------------------------------------------

struct RangeCase {
  const char* name;
  const char* key;
  std::vector<int32_t> values;
  // Expected sequence numbers for Recording(12), whose stamps are 1000 + 10 i.
  std::vector<uint64_t> emitted;  // sequence numbers
};

class FileSourceRanges : public ::testing::TestWithParam<RangeCase> {};

TEST_P(FileSourceRanges, EmitTheSelectedRecordsAndReadToTheEnd) {
  const RangeCase& c = GetParam();
  TempDir dir;
  // 12 records, sequence numbers 0..11, time stamps 1000 + 10 i.
  WriteFile(dir.File("rec.bin"), Recording(12));
  Source s;
  s.Configure(ParameterSetWriter().String("Path", dir.File("rec.bin")).Int32(c.key, c.values));
  s.node.BuildUp();
  std::vector<uint64_t> emitted;
  size_t calls = 0;
  // Every result except EndOfData counts as a call, so a record outside the ranges still costs
  // one: 12 records always give 12 calls. Playback keeps reading to the end of the file instead of
  // stopping after the last range.
  for (ProcessResult r; (r = s.Step()) != ProcessResult::EndOfData; ++calls) {
    if (r == ProcessResult::Continue) emitted.push_back(s.records[1].GetSequenceNumber());
  }
  EXPECT_EQ(calls, 12u);
  EXPECT_EQ(emitted, c.emitted);
}

// Pairs are half-open: {2, 5} gives 2, 3, 4, and a single value is open-ended. {-1} starts beyond
// every record. Time stamps count from the first one, 1000, so {20, 50} covers offsets 20, 30, 40,
// which are records 2 to 4, and {100} covers 100 and 110, which are records 10 and 11. Touching or
// overlapping pairs both give 0..8.
INSTANTIATE_TEST_SUITE_P(Cases, FileSourceRanges,
                         ::testing::Values(RangeCase{"Pair", "FrameRanges", {2, 5}, {2, 3, 4}},
                                           RangeCase{"OpenEnded", "FrameRanges", {7}, {7, 8, 9, 10, 11}},
                                           RangeCase{"TouchingPairsMerge", "FrameRanges", {0, 5, 5, 9}, Iota(0, 9)},
                                           RangeCase{"OverlappingPairsMerge", "FrameRanges", {0, 5, 4, 9}, Iota(0, 9)},
                                           RangeCase{"TwoPairs", "FrameRanges", {1, 3, 6, 8}, {1, 2, 6, 7}},
                                           RangeCase{"EmptyPair", "FrameRanges", {4, 4}, {}},
                                           RangeCase{"MinusOneIsTheLargestValue", "FrameRanges", {-1}, {}},
                                           RangeCase{"SequenceNumbers", "SequenceNumberRanges", {3, 6}, {3, 4, 5}},
                                           RangeCase{"TimeStamps", "TimeStampRanges", {20, 50}, {2, 3, 4}},
                                           RangeCase{"TimeStampsOpenEnded", "TimeStampRanges", {100}, {10, 11}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FileSourceRangeJumps, ASequenceJumpIntoALaterPairIsEmitted) {
  // 10..15 then 35..39: the jump passes the whole first pair's end and the second pair's start.
  TempDir dir;
  Bytes file = Recording(6, 10);
  // The second block repeats time stamps 1000..1040, which has no effect on sequence-number
  // ranges.
  Append(file, Recording(5, 35));
  WriteFile(dir.File("rec.bin"), file);
  Source s;
  s.Configure(ParameterSetWriter().String("Path", dir.File("rec.bin")).Int32("SequenceNumberRanges", {10, 20, 30, 40}));
  s.node.BuildUp();
  EXPECT_EQ(s.EmittedSequences(), (std::vector<uint64_t>{10, 11, 12, 13, 14, 15, 35, 36, 37, 38, 39}));
}

TEST(FileSourceRangeJumps, FramesStampedBeforeTheFirstDoNotMoveTheTimeCursor) {
  TempDir dir;
  Bytes file;
  // Offsets from the first stamp 5000 are 0, 1000, (100 is earlier than the first), 1200, 1900,
  // 2000. The range [1000, 2000) takes records 1, 3 and 4. Record 2 is not emitted and does not
  // hold the cursor back, so record 3 still is.
  const uint64_t stamps[] = {5000, 6000, 100, 6200, 6900, 7000};
  for (uint32_t i = 0; i < 6; ++i) Append(file, SignalFrameRecord({i, stamps[i], 2, 4, 0.0f}));
  WriteFile(dir.File("rec.bin"), file);
  Source s;
  s.Configure(ParameterSetWriter().String("Path", dir.File("rec.bin")).Int32("TimeStampRanges", {1000, 2000}));
  s.node.BuildUp();
  EXPECT_EQ(s.EmittedSequences(), (std::vector<uint64_t>{1, 3, 4}));
}

TEST(FileSourceRangeJumps, TheFirstTimeStampIsTheFirstNonZeroOne) {
  TempDir dir;
  Bytes file;
  // The first non-zero stamp, 3000, is the base, so the offsets are 500, 1000 and 1600. Records 4
  // and 5 fall in [1000, 2000); the zero-stamped records 0 and 1 are not emitted.
  const uint64_t stamps[] = {0, 0, 3000, 3500, 4000, 4600};
  for (uint32_t i = 0; i < 6; ++i) Append(file, SignalFrameRecord({i, stamps[i], 2, 4, 0.0f}));
  WriteFile(dir.File("rec.bin"), file);
  Source s;
  s.Configure(ParameterSetWriter().String("Path", dir.File("rec.bin")).Int32("TimeStampRanges", {1000, 2000}));
  s.node.BuildUp();
  EXPECT_EQ(s.EmittedSequences(), (std::vector<uint64_t>{4, 5}));
}

// One record that passes several pairs at once: every pair it passed is behind the cursor, so
// the record is emitted only when it lies in the pair it reached.
struct JumpCase {
  const char* name;
  const char* key;
  std::vector<int32_t> ranges;
  // Each entry becomes one SignalFrameRecord with that sequence number and stamp.
  std::vector<std::pair<uint32_t, uint64_t>> frames;  // sequence number, time stamp
  std::vector<uint64_t> emitted;                      // sequence numbers
};
// gtest prints a failing parameter with this, showing only the case name.
void PrintTo(const JumpCase& c, std::ostream* out) { *out << c.name; }

class FileSourceRangeJumpTable : public ::testing::TestWithParam<JumpCase> {};

TEST_P(FileSourceRangeJumpTable, EmitsOnlyWhatLiesInThePairReached) {
  const JumpCase& c = GetParam();
  TempDir dir;
  Bytes file;
  for (const auto& [sequence, stamp] : c.frames) Append(file, SignalFrameRecord({sequence, stamp, 2, 4, 0.0f}));
  WriteFile(dir.File("rec.bin"), file);
  Source s;
  s.Configure(ParameterSetWriter().String("Path", dir.File("rec.bin")).Int32(c.key, c.ranges));
  s.node.BuildUp();
  EXPECT_EQ(s.EmittedSequences(), c.emitted);
}

// First case: pairs [10,12), [14,16), [18,20), [30,40). Records 10 and 11 are emitted; 25 passes
// three pairs into the gap before 30 and is dropped; 31 lies in [30,40). In the time-stamp case
// offsets from 1000 are 0, 5, 60 and 150: 60 falls in the gap 50..100, while 150 lies in
// [100,200).
INSTANTIATE_TEST_SUITE_P(
    Cases, FileSourceRangeJumpTable,
    ::testing::Values(JumpCase{"PastSeveralPairsIntoAGap",
                               "SequenceNumberRanges",
                               {10, 12, 14, 16, 18, 20, 30, 40},
                               {{10, 1}, {11, 2}, {25, 3}, {31, 4}},
                               {10, 11, 31}},
                      JumpCase{
                          "PastEveryPair", "SequenceNumberRanges", {10, 12, 14, 16}, {{10, 1}, {50, 2}, {51, 3}}, {10}},
                      JumpCase{"PastSeveralPairsIntoALaterOne",
                               "SequenceNumberRanges",
                               {10, 12, 14, 16, 18, 20, 30, 40},
                               {{11, 1}, {35, 2}, {36, 3}, {45, 4}},
                               {11, 35, 36}},
                      JumpCase{"TimeStampsPastSeveralPairs",
                               "TimeStampRanges",
                               {0, 10, 20, 30, 40, 50, 100, 200},
                               {{0, 1000}, {1, 1005}, {2, 1060}, {3, 1150}},
                               {0, 1, 3}}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
  const char* name;
  std::vector<std::pair<const char*, std::vector<int32_t>>> keys;
  const char* text;
};

class FileSourceRangeRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(FileSourceRangeRefusals, AreConfigurationErrorsWithTheirTexts) {
  const RefusalCase& c = GetParam();
  Source s;
  ParameterSetWriter writer;
  for (const auto& [key, values] : c.keys) writer.Int32(key, values);
  const Bytes set = writer.Finish();
  try {
    // SetParameters itself throws, before any BuildUp.
    s.node.SetParameters(FlowContext{"/", "t"}, set, s.sections);
    FAIL() << "accepted";
  } catch (const FlowConfigurationError& e) {
    EXPECT_EQ(std::string(e.what()), c.text);
  }
}

// Together with the range cases above: {0, 5, 4, 9} overlaps and is accepted, while {0, 5, 2, 4}
// lies inside the previous pair and {0, 5, 0, 9} repeats its start, and both are refused. The
// drift keys are checked at configuration time too, with a 0 denominator and a negative nominator
// refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileSourceRangeRefusals,
    ::testing::Values(RefusalCase{"InsidePreviousPair",
                                  {{"FrameRanges", {0, 5, 2, 4}}},
                                  "Pairs need to be strictly increasing. Invalid value in FrameRanges : [2, 4]"},
                      RefusalCase{"SameStart",
                                  {{"FrameRanges", {0, 5, 0, 9}}},
                                  "Pairs need to be strictly increasing. Invalid value in FrameRanges : [0, 9]"},
                      RefusalCase{"Decreasing",
                                  {{"FrameRanges", {5, 2}}},
                                  "Pairwise values of FrameRanges ranges need to be increasing"},
                      RefusalCase{"ThreeValues",
                                  {{"SequenceNumberRanges", {1, 2, 3}}},
                                  "SequenceNumberRanges length needs to be an even number or 1"},
                      RefusalCase{"TwoKeys",
                                  {{"FrameRanges", {0, 5}}, {"TimeStampRanges", {0, 100}}},
                                  "At most one file slice range type can be specified"},
                      RefusalCase{"ZeroDenominator",
                                  {{"SyncDriftDenominator", {0}}},
                                  "fileSource: SyncDriftDenominator must be at least 1, got 0"},
                      RefusalCase{"NegativeNominator",
                                  {{"SyncDriftNominator", {-2}}},
                                  "fileSource: SyncDriftNominator must be at least 1, got -2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FileSourceRangeRefusals, ASyncKeyMakesTheNodeIgnoreTheRangeKeys) {
  Source s;
  s.Configure(
      ParameterSetWriter().Int32("FrameRanges", {0, 5}).Int32("TimeStampRanges", {0, 100}).Int32("SyncOffset", {0}));
  // FrameRanges and TimeStampRanges together would be refused without sync; with SyncOffset set
  // they are passed over and the node is in sync mode.
  EXPECT_TRUE(s.node.SyncMode());
}

TEST(FileSourceRangeRefusals, AMistypedRangeKeyCountsAsAbsent) {
  TempDir dir;
  WriteFile(dir.File("rec.bin"), Recording(3));
  Source s;
  testing::internal::CaptureStdout();
  // A float array under FrameRanges only prints a type mismatch, so the key counts as absent and
  // all three records play.
  s.Configure(ParameterSetWriter().String("Path", dir.File("rec.bin")).Float("FrameRanges", {1.0f, 2.0f}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Parameter type mismatch: Float != Int32\n");
  s.node.BuildUp();
  EXPECT_EQ(s.EmittedSequences(), (std::vector<uint64_t>{0, 1, 2}));
}

// --- baseband ----------------------------------------------------------------------------------

uint64_t NowMs() {
  // Wall-clock milliseconds since the epoch. Baseband frames are stamped when read, so each Step
  // is bracketed between two readings.
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

class FileSourceBaseband : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter chooses the float-header variant; the recordings and the Format name follow it.
  bool floatHeader() const { return GetParam(); }
  const char* format() const { return floatHeader() ? "baseband_float" : "baseband_iq"; }
};

TEST_P(FileSourceBaseband, SamplesArriveBitExactWithRangeInfoWhenTheBinCountChanges) {
  TempDir dir;
  // The bin count changes only at record 3, so range info is expected on records 0 and 3 and
  // nowhere else.
  const uint32_t bins[] = {138, 138, 138, 186, 186};
  Bytes file;
  for (uint32_t i = 0; i < 5; ++i)
    Append(file, BasebandRecord(floatHeader(), 20000 + i, bins[i], 0.5f + i, -0.25f * i));
  WriteFile(dir.File("bb.bin"), file);
  Source s;
  s.Configure(ParameterSetWriter().String("Path", dir.File("bb.bin")).String("Format", format()));
  s.node.BuildUp();
  for (uint32_t i = 0; i < 5; ++i) {
    const uint64_t before = NowMs();
    ASSERT_EQ(s.Step(), ProcessResult::Continue);
    const uint64_t after = NowMs();
    const auto* frame = s.records[1].GetSignalFrame();
    ASSERT_TRUE(ser::VerifySizePrefixedSignalFrame(s.records[1].GetFrameBytes()));
    EXPECT_EQ(frame->sequence_number(), 20000 + i);
    EXPECT_GE(frame->timestamp(), before);
    EXPECT_LE(frame->timestamp(), after);
    const auto view = ser::GetSignalHelper<ser::VariantType::Float>(frame, 0x5AF51478u, 0x781AC48Bu);
    // Shape {2, bins}: two rows of bins samples each, so the data holds 2 × bins floats.
    ASSERT_EQ(view.shape.size(), 2u);
    EXPECT_EQ(view.shape[0], 2);
    EXPECT_EQ(view.shape[1], bins[i]);
    ASSERT_EQ(view.data.size(), 2u * bins[i]);
    // Samples are compared by bit pattern instead of float equality, so every stored bit must
    // survive.
    for (uint32_t k = 0; k < 2 * bins[i]; ++k) ASSERT_EQ(BitsOf(view.data[k]), SampleBits(20000 + i, k)) << k;

    const RangeInfo info = ReadRangeInfo(ser::GetStateChanges(frame));
    const bool announced = i == 0 || i == 3;
    EXPECT_EQ(info.valid, announced) << "record " << i;
    // Records that announce nothing carry no state_changes at all.
    EXPECT_EQ(frame->state_changes() != nullptr, announced) << "record " << i;
    if (announced) {
      EXPECT_EQ(info.NumberOfBins, bins[i]);
      EXPECT_EQ(info.BinLength, 0.5f + i);
      EXPECT_EQ(info.RangeOffset, -0.25f * i);
    }
  }
  EXPECT_EQ(s.Step(), ProcessResult::EndOfData);
  EXPECT_EQ(s.Step(), ProcessResult::EndOfData);
}

TEST_P(FileSourceBaseband, AcceptsTheLargestBinCountAndRefusesMore) {
  TempDir dir;
  Bytes file = BasebandRecord(floatHeader(), 1, 2018, 1, 0);
  // 2018 bins is accepted and 2019 is refused, so 2018 is the largest count allowed.
  Append(file, BasebandRecord(floatHeader(), 2, 2019, 1, 0));
  WriteFile(dir.File("bb.bin"), file);
  Source s;
  s.Configure(ParameterSetWriter().String("Path", dir.File("bb.bin")).String("Format", format()));
  s.node.BuildUp();
  ASSERT_EQ(s.Step(), ProcessResult::Continue);
  EXPECT_EQ(s.records[1].GetSequenceNumber(), 1u);
  try {
    s.Step();
    FAIL() << "accepted 2019 bins";
  } catch (const FileError& e) {
    EXPECT_EQ(std::string(e.what()), "Unlikely number of bins encountered, aborting: " + dir.File("bb.bin"));
  }
}

TEST_P(FileSourceBaseband, RefusesARecordWithoutBins) {
  TempDir dir;
  WriteFile(dir.File("bb.bin"), BasebandRecord(floatHeader(), 1, 0, 1, 0));
  Source s;
  s.Configure(ParameterSetWriter().String("Path", dir.File("bb.bin")).String("Format", format()));
  s.node.BuildUp();
  // The message gives the record index and its byte offset, both 0 here.
  EXPECT_EQ(ErrorText([&] { s.Step(); }), "Baseband record 0 at byte 0 has 0 range bins: " + dir.File("bb.bin"));
}

TEST_P(FileSourceBaseband, ATruncatedRecordWarnsBeforeTheBinCountIsChecked) {
  TempDir dir;
  Bytes file = BasebandRecord(floatHeader(), 1, 4, 1, 0);
  Append(file, BasebandRecord(floatHeader(), 2, 5000, 1, 0, 6));  // far too many bins, and short
  WriteFile(dir.File("1.bin"), file);
  WriteFile(dir.File("2.bin"), BasebandRecord(floatHeader(), 3, 4, 1, 0));
  Source s;
  s.Configure(ParameterSetWriter().String("Path", dir.path().string()).String("Format", format()));
  s.node.BuildUp();
  ASSERT_EQ(s.Step(), ProcessResult::Continue);
  // Header sizes are 44 and 24 bytes. A 5000-bin record needs header + 8 × 5000 bytes, 40024 with
  // the IQ header, but only header + 24 are present, so the partial-record warning comes before
  // any bin-count check.
  const size_t header = floatHeader() ? 44 : 24;
  testing::internal::CaptureStdout();
  // Unlike the signalframe case, where a partial first record ends all playback, here playback
  // goes on with 2.bin's record 3.
  ASSERT_EQ(s.Step(), ProcessResult::Continue);  // the next file's record
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Partial frame: '" + dir.File("1.bin") + "', expected " +
                                                        std::to_string(header + 8 * 5000) + ", actual " +
                                                        std::to_string(header + 24) + "\n");
  EXPECT_EQ(s.records[1].GetSequenceNumber(), 3u);
  EXPECT_EQ(s.Step(), ProcessResult::EndOfData);
}

INSTANTIATE_TEST_SUITE_P(Headers, FileSourceBaseband, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Float" : "Iq"); });

// --- "radarframe" ------------------------------------------------------------------------------

TEST(FileSourceRadarFrames, RecordsBecomeZorbFramesAcrossFiles) {
  TempDir dir;
  RadarSpec a = TwoSubFrames();
  RadarSpec b = TwoSubFrames();
  // The second file differs in counter and timestamp, so the order of the frames across files can
  // be checked.
  b.counter = 78;
  b.timestamp = 1700000000223ull;
  WriteFile(dir.File("r1.bin"), RadarFrameRecord(a));
  WriteFile(dir.File("r2.bin"), RadarFrameRecord(b));
  Source s;
  s.Configure(ParameterSetWriter().String("Path", dir.path().string()).String("Format", "radarframe"));
  s.node.BuildUp();
  for (const RadarSpec* radar : {&a, &b}) {
    ASSERT_EQ(s.Step(), ProcessResult::Continue);
    const auto* frame = s.records[1].GetSignalFrame();
    EXPECT_EQ(frame->sequence_number(), radar->counter);
    EXPECT_EQ(frame->timestamp(), radar->timestamp);
    const auto view = ser::GetSignalHelper<ser::VariantType::Float>(frame, 0x5AF51478u, 0x38C49C98u);
    // 144 floats = 2 sub-frames × 36 bins × 2 values; the index (1 × 36 + 5) × 2 is the first
    // value of sub-frame 1, bin 5.
    ASSERT_EQ(view.data.size(), 144u);
    EXPECT_EQ(view.data[(1 * 36 + 5) * 2], RadarValue(1, 5, 0));
  }
  EXPECT_EQ(s.Step(), ProcessResult::EndOfData);
}

TEST(FileSourceRadarFrames, AMalformedRecordStopsWithTheVerificationError) {
  TempDir dir;
  Bytes bad = RadarFrameRecord(TwoSubFrames());
  const uint32_t pastEnd = static_cast<uint32_t>(bad.size());
  // The word after the length prefix is set to the record's own size, which points past its end.
  std::memcpy(bad.data() + 4, &pastEnd, 4);
  Bytes file = RadarFrameRecord(TwoSubFrames());
  Append(file, bad);
  WriteFile(dir.File("r.bin"), file);
  Source s;
  s.Configure(ParameterSetWriter().String("Path", dir.File("r.bin")).String("Format", "radarframe"));
  s.node.BuildUp();
  ASSERT_EQ(s.Step(), ProcessResult::Continue);
  testing::internal::CaptureStdout();
  const std::string error = ErrorText([&] { s.Step(); });
  EXPECT_EQ(error, "radar prefixed frame verify failed: radarframe record 1 at byte " +
                       std::to_string(file.size() - bad.size()) + " of '" + dir.File("r.bin") + "'");
  // The failure is also printed to stdout, and that output includes the file name.
  EXPECT_NE(testing::internal::GetCapturedStdout().find(dir.File("r.bin")), std::string::npos);
}

// --- the last record of a file --------------------------------------------------------------------

// Every format takes its records through the same length check: a last record one byte short is
// a partial record (never read past the end of the mapping), one exactly complete is played.
struct LastRecordCase {
  const char* name;
  const char* format;
  std::function<Bytes(uint32_t)> record;  // record i (i = 1, 2, 3)
};
void PrintTo(const LastRecordCase& c, std::ostream* out) { *out << c.name; }

class FileSourceLastRecord : public ::testing::TestWithParam<LastRecordCase> {};

TEST_P(FileSourceLastRecord, OneByteShortIsPartialAndExactlyCompleteIsPlayed) {
  const LastRecordCase& c = GetParam();
  for (const bool complete : {true, false}) {
    TempDir dir;
    Bytes file = c.record(1);
    Append(file, c.record(2));
    Bytes last = c.record(3);
    const size_t length = last.size();
    // Dropping one byte makes the last record's length exceed what is left in the file by exactly
    // one.
    if (!complete) last.pop_back();
    Append(file, last);
    WriteFile(dir.File("rec.bin"), file);
    Source s;
    s.Configure(ParameterSetWriter().String("Path", dir.File("rec.bin")).String("Format", c.format));
    s.node.BuildUp();
    testing::internal::CaptureStdout();
    size_t played = 0;
    // At most 10 calls, so a node that never ends cannot hang the test.
    for (size_t call = 0; call < 10 && s.Step() != ProcessResult::EndOfData; ++call) ++played;
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(played, complete ? 3u : 2u) << (complete ? "complete" : "one byte short");
    EXPECT_EQ(log, complete ? std::string()
                            : "Partial frame: '" + dir.File("rec.bin") + "', expected " + std::to_string(length) +
                                  ", actual " + std::to_string(length - 1) + "\n");
  }
}

// Small records in every format, so three of them fit easily and only the length check decides.
INSTANTIATE_TEST_SUITE_P(Formats, FileSourceLastRecord,
                         ::testing::Values(LastRecordCase{"signalframe", "signalframe",
                                                          [](uint32_t i) {
                                                            return SignalFrameRecord({i, 1000 + i, 2, 4, 0.0f});
                                                          }},
                                           LastRecordCase{"baseband_iq", "baseband_iq",
                                                          [](uint32_t i) { return BasebandRecord(false, i, 4, 1, 0); }},
                                           LastRecordCase{"baseband_float", "baseband_float",
                                                          [](uint32_t i) { return BasebandRecord(true, i, 4, 1, 0); }},
                                           LastRecordCase{"radarframe", "radarframe",
                                                          [](uint32_t i) {
                                                            RadarSpec radar = TwoSubFrames();
                                                            radar.counter = i;
                                                            return RadarFrameRecord(radar);
                                                          }}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- recordings written by an independent writer (tests/data/recordings/make_recordings.py) ---

std::string Recorded(const char* name) { return std::string(CORVANE_TEST_DATA_DIR) + "/recordings/" + name; }

TEST(FileSourcePythonRecordings, SignalFramesArriveAsTheFileHoldsThem) {
  const Bytes file = TestKit::ReadBytes(Recorded("signalframe.bin"));
  ASSERT_FALSE(file.empty());
  Source s;
  s.Configure(ParameterSetWriter().String("Path", Recorded("signalframe.bin")));
  s.node.BuildUp();
  // Walks the file by its own length prefixes: each record is a 4-byte length n followed by n
  // bytes.
  size_t at = 0;
  for (uint32_t i = 0; i < 5; ++i) {
    ASSERT_EQ(s.Step(), ProcessResult::Continue);
    uint32_t n;
    std::memcpy(&n, file.data() + at, 4);
    EXPECT_EQ(s.OwnBytes(), Bytes(file.begin() + at, file.begin() + at + 4 + n)) << i;
    at += 4 + n;
    const auto* frame = s.records[1].GetSignalFrame();
    EXPECT_EQ(frame->sequence_number(), i);
    EXPECT_EQ(frame->timestamp(), 1000 + 10 * i);
    const auto view = ser::GetSignalHelper<ser::VariantType::Float>(frame, 0x5AF51478u, 0x781AC48Bu);
    ASSERT_EQ(view.data.size(), 8u);
    for (uint32_t k = 0; k < 8; ++k) EXPECT_EQ(view.data[k], 100.0f * i + 0.5f * k);
  }
  // After five records the walk has reached the end of the file, so no bytes trail.
  EXPECT_EQ(at, file.size());
  EXPECT_EQ(s.Step(), ProcessResult::EndOfData);
}

TEST(FileSourcePythonRecordings, BasebandRecordsOfBothHeaders) {
  for (const char* format : {"baseband_iq", "baseband_float"}) {
    Source s;
    s.Configure(
        ParameterSetWriter().String("Path", Recorded((std::string(format) + ".bin").c_str())).String("Format", format));
    s.node.BuildUp();
    // Range info is expected where the count is first seen or changes: records 0 and 2, not record
    // 1.
    const uint32_t bins[] = {3, 3, 5};
    for (uint32_t r = 0; r < 3; ++r) {
      ASSERT_EQ(s.Step(), ProcessResult::Continue) << format;
      const auto* frame = s.records[1].GetSignalFrame();
      EXPECT_EQ(frame->sequence_number(), 7 + r);
      const auto view = ser::GetSignalHelper<ser::VariantType::Float>(frame, 0x5AF51478u, 0x781AC48Bu);
      ASSERT_EQ(view.data.size(), 2u * bins[r]);
      for (uint32_t k = 0; k < bins[r]; ++k) {
        // Row 0 holds r + k/8 and row 1 its negation, for example record 2, bin 1: 2.125 and
        // -2.125.
        const float value = static_cast<float>(r + k / 8.0);
        EXPECT_EQ(view.data[k], value);
        EXPECT_EQ(view.data[bins[r] + k], -value);
      }
      const RangeInfo info = ReadRangeInfo(ser::GetStateChanges(frame));
      EXPECT_EQ(info.valid, r != 1) << format << " record " << r;
      if (info.valid) {
        EXPECT_EQ(info.NumberOfBins, bins[r]);
        // Both header variants yield the same float 0.0714f.
        EXPECT_EQ(info.BinLength, 0.0714f);
        EXPECT_EQ(info.RangeOffset, 0.25f * r);
      }
    }
    EXPECT_EQ(s.Step(), ProcessResult::EndOfData) << format;
  }
}

TEST(FileSourcePythonRecordings, RadarFramesBecomeZorbArrays) {
  Source s;
  s.Configure(ParameterSetWriter().String("Path", Recorded("radarframe.bin")).String("Format", "radarframe"));
  s.node.BuildUp();
  for (uint32_t r = 0; r < 2; ++r) {
    ASSERT_EQ(s.Step(), ProcessResult::Continue);
    const auto* frame = s.records[1].GetSignalFrame();
    EXPECT_EQ(frame->sequence_number(), 500 + r);
    EXPECT_EQ(frame->timestamp(), 1700000000000ull + 100 * r);
    const auto view = ser::GetSignalHelper<ser::VariantType::Float>(frame, 0x5AF51478u, 0x38C49C98u);
    ASSERT_EQ(view.data.size(), 144u);
    // For sub-frame m and bin k the pair is (1000 m + k + 0.5 + r) and its negation.
    for (uint32_t m = 0; m < 2; ++m) {
      for (uint32_t k = 0; k < 36; ++k) {
        const float first = 1000.0f * m + k + 0.5f + r;
        EXPECT_EQ(view.data[(m * 36 + k) * 2], first);
        EXPECT_EQ(view.data[(m * 36 + k) * 2 + 1], -first);
      }
    }
  }
  EXPECT_EQ(s.Step(), ProcessResult::EndOfData);
}

// --- sync mode ---------------------------------------------------------------------------------

// Records, for every call in which one of its parents continued, the tick's time stamp and the
// time stamp, sequence number and frame of each parent that continued.
class TimeProbe : public FlowNode {
 public:
  using FlowNode::FlowNode;
  struct Seen {
    uint64_t tick;
    uint32_t parent;
    uint64_t timestamp;
    uint32_t sequence;
    Bytes frame;
  };
  // The same three-way choice for each parent index p; `in` maps p to the parent's record slot.
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> in, uint32_t) override {
    for (size_t p = 0; p < in.size(); ++p) {
      FrameRecord& r = records[in[p]];
      // Parents that did not continue on this call are skipped, so a call triggered by one source
      // does not record the other source's older frame.
      if (r.lastResult != static_cast<uint32_t>(ProcessResult::Continue)) continue;
      const auto frame = r.GetFrameBytes();
      // records[0] is the tick, so `tick` is the flow time at which this frame reached the probe.
      seen.push_back({records[0].GetTimestamp(), static_cast<uint32_t>(p), r.GetTimestamp(), r.GetSequenceNumber(),
                      Bytes(frame.begin(), frame.end())});
    }
    // The probe emits no frame of its own; it only records.
    return ProcessResult::Break;
  }
  std::vector<Seen> seen;
};

struct SyncFlow {
  // Slot 0 is the tick, slots 1..n are the sources and slot n + 1 is the probe.
  explicit SyncFlow(size_t sources) : flow(sources + 2) {
    std::vector<uint32_t> slots;
    for (size_t i = 0; i < sources; ++i) {
      const auto slot = static_cast<uint32_t>(i + 1);
      // Source i gets node id 10 + i and writes to slot i + 1, both driven by the tick.
      this->sources.push_back(&flow.Add<CorvaneSource>({{0}, slot, NodeFlags::Root}, static_cast<uint32_t>(10 + i)));
      slots.push_back(slot);
    }
    // AnyParent runs the probe whenever any one source continued, so several sources are seen
    // interleaved, one release at a time.
    probe = &flow.Add<TimeProbe>({slots, static_cast<uint32_t>(sources + 1), 0, ProcessPolicy::AnyParent}, 99u);
    flow.Attach();
  }

  void Configure(size_t source, ParameterSetWriter& writer) {
    sources[source]->SetParameters(FlowContext{"/", "sync"}, writer.Finish(), sources[source]->sections);
  }

  // Fails the test if the run failed and returns the driver's messages.
  std::string Run() {
    RunState state;
    std::ostringstream err;
    RunFlow(flow.runner, state, {}, err);
    EXPECT_FALSE(state.failed) << err.str();
    return err.str();
  }

  TestKit::InMemoryFlow flow;
  std::vector<CorvaneSource*> sources;
  TimeProbe* probe = nullptr;
};

Bytes StampedRecording(const std::vector<uint64_t>& stamps) {
  Bytes file;
  // The sequence number equals the record's index, so each release can be matched to its record.
  for (uint32_t i = 0; i < stamps.size(); ++i) Append(file, SignalFrameRecord({i, stamps[i], 2, 4, 0.0f}));
  return file;
}

struct SyncCase {
  const char* name;
  int32_t offset;
  int32_t nominator;
  int32_t denominator;
  std::vector<uint64_t> released;  // for records stamped 5000, 5040, 5080
};

class FileSourceSync : public ::testing::TestWithParam<SyncCase> {};

// Both the probe's tick and the released frame's stamp must equal the mapped time.
TEST_P(FileSourceSync, ReleasesEachRecordOnTheTickOfItsMappedTimeStampedWithIt) {
  const SyncCase& c = GetParam();
  TempDir dir;
  WriteFile(dir.File("rec.bin"), StampedRecording({5000, 5040, 5080}));
  SyncFlow f(1);
  f.Configure(0, ParameterSetWriter()
                     .String("Path", dir.File("rec.bin"))
                     .Int32("SyncOffset", {c.offset})
                     .Int32("SyncDriftNominator", {c.nominator})
                     .Int32("SyncDriftDenominator", {c.denominator}));
  f.Run();
  ASSERT_EQ(f.probe->seen.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(f.probe->seen[i].tick, c.released[i]) << i;
    EXPECT_EQ(f.probe->seen[i].timestamp, c.released[i]) << i;
    EXPECT_EQ(f.probe->seen[i].sequence, i);
  }
}

// (stamp + offset) × nominator ÷ denominator, rounded down, fits every row: (5000 + 1000) × 2 =
// 12000, 5080 ÷ 3 = 1693.33 gives 1693, and 5000 − 5000 = 0.
INSTANTIATE_TEST_SUITE_P(Cases, FileSourceSync,
                         ::testing::Values(SyncCase{"Offset", 1000, 1, 1, {6000, 6040, 6080}},
                                           SyncCase{"Drift2To1", 1000, 2, 1, {12000, 12080, 12160}},
                                           SyncCase{"Drift1To3", 0, 1, 3, {1666, 1680, 1693}},
                                           SyncCase{"NegativeOffset", -5000, 1, 1, {0, 40, 80}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FileSourceSyncFlows, TwoSynchronisedSourcesInterleaveInTimeOrder) {
  TempDir dir;
  WriteFile(dir.File("a.bin"), StampedRecording({1000, 1030, 1060}));
  WriteFile(dir.File("b.bin"), StampedRecording({1010, 1020, 1070}));
  SyncFlow f(2);
  // SyncOffset 0 with no drift keys releases each record at its own stamp.
  f.Configure(0, ParameterSetWriter().String("Path", dir.File("a.bin")).Int32("SyncOffset", {0}));
  f.Configure(1, ParameterSetWriter().String("Path", dir.File("b.bin")).Int32("SyncOffset", {0}));
  f.Run();
  std::vector<std::pair<uint32_t, uint64_t>> order;
  for (const auto& s : f.probe->seen) {
    EXPECT_EQ(s.tick, s.timestamp);
    order.emplace_back(s.parent, s.timestamp);
  }
  // The frames of both files arrive merged by time stamp, not one file after the other.
  EXPECT_EQ(order, (std::vector<std::pair<uint32_t, uint64_t>>{
                       {0, 1000}, {1, 1010}, {1, 1020}, {0, 1030}, {0, 1060}, {1, 1070}}));
}

TEST(FileSourceSyncFlows, PlaysOnlyTheFirstFileAndEndsAtAPartialRecord) {
  TempDir dir;
  Bytes first = StampedRecording({100, 200});
  // Length 50 with a single byte after it: 50 + 4 gives "expected 54" against "actual 5".
  Append(first, Bytes{50, 0, 0, 0, 1});
  WriteFile(dir.File("1.bin"), first);
  WriteFile(dir.File("2.bin"), StampedRecording({300}));
  SyncFlow f(1);
  f.Configure(0, ParameterSetWriter().String("Path", dir.path().string()).Int32("SyncOffset", {0}));
  testing::internal::CaptureStdout();
  f.Run();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Partial frame: '" + dir.File("1.bin") + "', expected 54, actual 5\n");
  // 2.bin's record 300 is never released: in sync mode only the first file plays, and the partial
  // record ends it.
  ASSERT_EQ(f.probe->seen.size(), 2u);
  EXPECT_EQ(f.probe->seen[1].timestamp, 200u);
}

TEST(FileSourceSyncFlows, ARecordWithoutAFlowTimeIsAFileError) {
  TempDir dir;
  WriteFile(dir.File("rec.bin"), StampedRecording({5000}));
  SyncFlow f(1);
  // 5000 − 6000 is below zero, so the record has no flow time and the run fails with a FileError.
  f.Configure(0, ParameterSetWriter().String("Path", dir.File("rec.bin")).Int32("SyncOffset", {-6000}));
  RunState state;
  std::ostringstream err;
  RunFlow(f.flow.runner, state, {}, err);
  EXPECT_TRUE(state.failed);
  EXPECT_NE(err.str().find("Time stamp 5000 of record 0 cannot be replayed in sync mode (SyncOffset -6000, drift 1/1 "
                           "give no flow time)"),
            std::string::npos)
      << err.str();
}

TEST(FileSourceSyncFlows, ACorruptRecordIsRefusedBeforeItsTimeIsRead) {
  TempDir dir;
  Bytes file = StampedRecording({5000});
  // An 8-byte record that does not verify, placed after a valid one.
  Append(file, Bytes{8, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x0F, 0, 0, 0, 0});
  WriteFile(dir.File("rec.bin"), file);
  SyncFlow f(1);
  f.Configure(0, ParameterSetWriter().String("Path", dir.File("rec.bin")).Int32("SyncOffset", {0}));
  RunState state;
  std::ostringstream err;
  RunFlow(f.flow.runner, state, {}, err);
  EXPECT_TRUE(state.failed);
  EXPECT_NE(err.str().find("Corrupt signalframe record 1"), std::string::npos) << err.str();
  // The next record is taken (and refused) in the call that would have released record 0.
  EXPECT_TRUE(f.probe->seen.empty());
}

// Records whose time stamp shares its bytes with another part of the frame (its sequence number,
// tag, vtable, a vector's length): each is released stamped with its mapped time, and every other
// field reads as recorded. A record without a time stamp keeps none.
TEST(FileSourceSyncFlows, RestampsARecordWhoseTimeStampSharesItsBytesAndNothingElse) {
  TempDir dir;
  Bytes file;
  for (const TestKit::OverlaidFrame& c : TestKit::OverlaidFrames()) Append(file, c.Bytes());
  WriteFile(dir.File("rec.bin"), file);
  SyncFlow f(1);
  // Each frame's mapped time is its stamp plus 1000.
  f.Configure(0, ParameterSetWriter().String("Path", dir.File("rec.bin")).Int32("SyncOffset", {1000}));
  f.Run();
  ASSERT_EQ(f.probe->seen.size(), TestKit::OverlaidFrames().size());
  for (size_t i = 0; i < f.probe->seen.size(); ++i) {
    const TestKit::OverlaidFrame& c = TestKit::OverlaidFrames()[i];
    SCOPED_TRACE(c.what);
    const Bytes given = c.Bytes();
    const auto* original = flatbuffers::GetSizePrefixedRoot<ser::SignalFrame>(given.data());
    const TimeProbe::Seen& seen = f.probe->seen[i];
    ASSERT_TRUE(ser::VerifySizePrefixedSignalFrame(seen.frame));
    const auto* frame = flatbuffers::GetSizePrefixedRoot<ser::SignalFrame>(seen.frame.data());
    // The tick always follows the stamp read from the original frame, even when the frame stores
    // none.
    EXPECT_EQ(seen.tick, original->timestamp() + 1000);
    // Only frames that store a time stamp are restamped; a frame without one is released byte for
    // byte unchanged.
    if (TestKit::StoresField(*original, ser::SignalFrame::VT_TIMESTAMP)) {
      EXPECT_EQ(frame->timestamp(), original->timestamp() + 1000);
    } else {
      EXPECT_EQ(seen.frame, given);
    }
    EXPECT_EQ(frame->sequence_number(), original->sequence_number());
    EXPECT_EQ(frame->tag(), original->tag());
    EXPECT_EQ(TestKit::ObjectBytes(*frame), TestKit::ObjectBytes(*original));
  }
}

// --- registration ------------------------------------------------------------------------------

TEST(FileSourceRegistration, IsRegisteredAsFileSource) {
  // Looks the node up by the FNV-1a 32-bit hash of its name, "fileSource".
  const NodeFactory factory = NodeRegistry::Instance().Find(ser::Fnv1a32("fileSource"));
  ASSERT_TRUE(factory);
  // The factory takes the node id; the created node must carry it and be a CorvaneSource.
  const auto node = factory(42);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->id, 42u);
  EXPECT_NE(dynamic_cast<CorvaneSource*>(node.get()), nullptr);
}

}  // namespace
