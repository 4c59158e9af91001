// The "fileSink" node: round trips from the file source, size splits and split names, split
// commands published by other nodes, refusals and writer failures, with both writers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FlowRunDriver.hpp"
#include "Core/FlowRunner.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Nodes/FileIO/FileSink.hpp"
#include "Nodes/FileIO/FileSource.hpp"
#include "data/recordings/RecordingWriters.hpp"
#include "kit/ErrorText.hpp"
#include "kit/FileContent.hpp"
#include "kit/PublisherNode.hpp"
#include "kit/TestNodes.hpp"

namespace {

using namespace Quillon::Corvane;
using namespace RecordingWriters;
namespace fs = std::filesystem;
namespace fb = ::flatbuffers;

// Wall-clock seconds used as a run's start; T0ms is the same instant in milliseconds, the unit of
// frame time stamps.
constexpr int64_t T0 = 1706745599;  // 2024-01-31 23:59:59 UTC
constexpr uint64_t T0ms = 1706745599000ull;

// The sink's keys in one section (id 1), sorted by key id as a parameter file delivers them.
class Keys {
 public:
  Keys& Bool(const char* key, bool value) {
    const uint8_t v = value ? 1 : 0;
    // The zero arguments leave the VariantArray's earlier value vectors empty, so the single value
    // lands in the vector that matches its type.
    return Add(key, ser::CreateVariantArray(b_, ser::VariantType::Bool, 0, b_.CreateVector(&v, 1)));
  }
  Keys& UInt32(const char* key, uint32_t value) {
    return Add(key, ser::CreateVariantArray(b_, ser::VariantType::UInt32, 0, 0, b_.CreateVector(&value, 1)));
  }
  Keys& Int32(const char* key, int32_t value) {
    return Add(key, ser::CreateVariantArray(b_, ser::VariantType::Int32, 0, 0, 0, b_.CreateVector(&value, 1)));
  }
  Keys& String(const char* key, const std::string& value) {
    std::vector<fb::Offset<fb::String>> strings{b_.CreateString(value)};
    return Add(key,
               ser::CreateVariantArray(b_, ser::VariantType::String, 0, 0, 0, 0, 0, 0, 0, 0, b_.CreateVector(strings)));
  }
  // Sorts the collected parameters into the one section and returns a copy of the finished,
  // size-prefixed buffer.
  Bytes Finish() {
    auto parameters = b_.CreateVectorOfSortedTables(&parameters_);
    std::vector<fb::Offset<ser::ParameterSection>> sections{ser::CreateParameterSection(b_, 1, parameters)};
    b_.FinishSizePrefixed(ser::CreateParameterSet(b_, b_.CreateVectorOfSortedTables(&sections), 0));
    return {b_.GetBufferPointer(), b_.GetBufferPointer() + b_.GetSize()};
  }

 private:
  Keys& Add(const char* key, fb::Offset<ser::VariantArray> value) {
    // A parameter is keyed by the Fnv1a32 hash of its name, not by the name itself.
    parameters_.push_back(ser::CreateParameter(b_, ser::Fnv1a32(key), value));
    return *this;
  }
  fb::FlatBufferBuilder b_{1024};
  std::vector<fb::Offset<ser::Parameter>> parameters_;
};

using TestKit::ErrorText;

// Name -> content of every file in `folder`.
std::map<std::string, Bytes> FilesIn(const fs::path& folder) {
  std::map<std::string, Bytes> files;
  // is_regular_file follows links, so folders and dangling links are skipped; the split tests rely
  // on this when such entries hold a name.
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.is_regular_file()) files[entry.path().filename().string()] = TestKit::ReadBytes(entry.path());
  return files;
}

// The bytes a sink should write for records [first, end), in order.
Bytes Concatenated(const std::vector<Bytes>& records, size_t first, size_t end) {
  Bytes out;
  for (size_t i = first; i < end; ++i) Append(out, records[i]);
  return out;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  // The search restarts one past each match, so overlapping occurrences count too.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The writer choices every recording case runs with.
struct WriterChoice {
  const char* name;
  bool async;
  uint32_t bufferSize;
  uint32_t numBuffers;
};
// 65536 and 16 are the values WithWriter treats as defaults; the third choice makes a ring of 3 x
// 1024 bytes, small next to most frames, so the flow thread often waits for room.
const WriterChoice Sync{"sync", false, 65536, 16};
const WriterChoice Async{"async", true, 65536, 16};
const WriterChoice AsyncSmallRing{"async, 3 KiB ring", true, 1024, 3};

// Keys are added only where they differ from 65536 x 16, so leaving them out exercises the
// defaults; the synchronous writer gets no key at all.
Keys& WithWriter(Keys& w, const WriterChoice& writer) {
  if (!writer.async) return w;
  w.Bool("WriteAsync", true);
  if (writer.bufferSize != 65536) w.UInt32("ApproxBufferSize", writer.bufferSize);
  if (writer.numBuffers != 16) w.UInt32("ApproxNumBuffers", writer.numBuffers);
  return w;
}

// One sink driven by hand: parent slot 1 holds the frame being recorded; the wall clock reads
// `now` (seconds).
class Sink {
 public:
  Sink() {
    node.sections = sections;
    // The lambda reads `now` on each call, so tests move the clock by assigning to it between
    // feeds.
    node.SetWallClock([this] { return now; });
  }

  // The flow root is what relative Path values resolve against, and the sink's own section list
  // goes with it.
  void Configure(Keys& writer, const std::string& root = "/") {
    node.SetParameters(FlowContext{root, "test"}, writer.Finish(), sections);
  }
  // Unlike Configure, no flow root and no section list are given: this is how the tests hand the
  // sink keys published by another node.
  void Publish(Keys& writer) { node.SetParameters(FlowContext{}, writer.Finish(), {}); }

  // Process must answer Continue whatever the parent's result; the parent's result only decides
  // whether the frame is written.
  void Feed(const Bytes& frame, ProcessResult parentResult = ProcessResult::Continue) {
    records[1].Assign(frame);
    records[1].lastResult = static_cast<uint32_t>(parentResult);
    EXPECT_EQ(node.Process(records, inputs, 2), ProcessResult::Continue);
  }

  // Node id 21 appears in every error and log line the tests compare.
  SignalFrameSink node{21};
  // inputs names slot 1 as the only parent, and Process is given 2 as the sink's own slot.
  std::vector<FrameRecord> records = std::vector<FrameRecord>(3);
  std::vector<uint32_t> inputs{1};
  // One section with id 1, the id Keys writes its section under.
  std::vector<SectionRef> sections{SectionRef{0, 1}};
  int64_t now = T0;
};

// --- formats of split names ----------------------------------------------------------------------

TEST(FileSinkNames, ElapsedTimeIsHoursMinutesSecondsOfAtLeastTwoDigitsEach) {
  // 512000 ms is 8 min 32 s, so 000832; 999 ms is cut down to 000000; at 100 h 1 min 1 s the hour
  // field grows to three digits, giving 1000101.
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "000000"},
      {999, "000000"},
      {512000, "000832"},
      {59'000, "000059"},
      {3'600'000, "010000"},
      {37 * 3'600'000ull, "370000"},
      {(100 * 3600 + 61) * 1000ull, "1000101"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(FileIO::FormatElapsed(ms), text) << ms;
}

TEST(FileSinkNames, StartTimesAreUtcToTheSecond) {
  EXPECT_EQ(FileIO::FormatSplitTimeStamp(0), "19700101T000000");
  EXPECT_EQ(FileIO::FormatSplitTimeStamp(T0ms), "20240131T235959");
  // Milliseconds are cut to whole seconds: T0ms + 999 keeps T0's stamp, and T0ms + 1000 rolls over
  // to the next second, which here also starts a new day.
  EXPECT_EQ(FileIO::FormatSplitTimeStamp(T0ms + 999), "20240131T235959");
  EXPECT_EQ(FileIO::FormatSplitTimeStamp(T0ms + 1000), "20240201T000000");
}

TEST(FileSinkNames, OnlyPlainFileNamesAreSplitNames) {
  for (const char* good : {"takeA", "take.A", "a..b", "-x", " spaced name"}) EXPECT_TRUE(FileIO::IsPlainFileName(good));
  // Refused: empty, "." and "..", anything with a slash, a backslash or an embedded NUL, and a
  // name of 256 characters.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "../x", "/tmp/x", "a/b", "a\\b",
                                                         std::string("a\0b", 3), std::string(256, 'n')})
    EXPECT_FALSE(FileIO::IsPlainFileName(bad)) << bad;
}

// --- configuration -------------------------------------------------------------------------------

TEST(FileSinkConfiguration, SplitMinSizeIsRaisedToOneMebibyteWithAWarningAndNegativeIsRefused) {
  // Values below 1048576, zero included, are raised to 1048576; only a raised value logs the
  // warning.
  const std::pair<int32_t, int64_t> cases[] = {{500000, 1048576}, {0, 1048576}, {1048576, 1048576}, {2000000, 2000000}};
  for (const auto& [given, used] : cases) {
    Sink s;
    // The warning goes to stdout, which is captured for each case separately.
    testing::internal::CaptureStdout();
    s.Configure(Keys().Int32("SplitMinSize", given));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(s.node.SplitMinSize(), used) << given;
    const std::string warning =
        "fileSink node 21: File split size set to minimum value: 1048576 (SplitMinSize = " + std::to_string(given) +
        ")";
    EXPECT_EQ(log.find(warning) != std::string::npos, given != used) << log;
  }
  Sink s;
  // A negative value throws already at configuration instead of being raised.
  EXPECT_EQ(ErrorText([&] { s.Configure(Keys().Int32("SplitMinSize", -1)); }),
            "fileSink node 21: SplitMinSize cannot be a negative number, got -1");
}

TEST(FileSinkConfiguration, RelativePathsAreTakenFromTheFlowRootOrElseTheCurrentFolder) {
  Sink s;
  s.Configure(Keys().String("Path", "out/rec.bin"), "/flows/mine");
  EXPECT_EQ(s.node.ConfiguredPath(), fs::path("/flows/mine/out/rec.bin"));
  // An empty flow root falls back to the current folder.
  s.Configure(Keys().String("Path", "rec.bin"), "");
  EXPECT_EQ(s.node.ConfiguredPath(), fs::current_path() / "rec.bin");
  s.Configure(Keys().String("Path", "/data/rec.bin"), "/flows/mine");
  EXPECT_EQ(s.node.ConfiguredPath(), fs::path("/data/rec.bin"));
  s.Configure(Keys().String("Path", ""), "/flows/mine");  // empty: unchanged
  EXPECT_EQ(s.node.ConfiguredPath(), fs::path("/data/rec.bin"));
}

TEST(FileSinkConfiguration, BuildUpRefusals) {
  struct Case {
    const char* what;
    std::function<void(Keys&)> keys;
    const char* error;
  };
  const Case cases[] = {
      {"no Path", [](Keys&) {},
       "No output file configured ([FileOutput]->Path) (fileSink node 21: no Path in section 0x00000001 (the "
       "first one its flow element names), expected the file to record to)"},
      {"MakeFIFO with size splits",
       [](Keys& w) { w.String("Path", "/tmp/x.bin").Bool("MakeFIFO", true).Int32("SplitMinSize", 0); },
       "fileSink node 21: MakeFIFO cannot be combined with file splitting (SplitMinSize, SplitManual)"},
      {"MakeFIFO on a regular file", [](Keys& w) { w.String("Path", "/proc/self/status").Bool("MakeFIFO", true); },
       "fileSink node 21: MakeFIFO: /proc/self/status exists and is not a FIFO"},
      {"empty ring",
       [](Keys& w) { w.String("Path", "/tmp/x.bin").Bool("WriteAsync", true).UInt32("ApproxNumBuffers", 0); },
       "fileSink node 21: ApproxBufferSize and ApproxNumBuffers must be at least 1, got 65536 and 0"},
  };
  // The refusals come from BuildUp, not from configuration, and a second BuildUp fails the same
  // way with a FlowConfigurationError.
  for (const Case& c : cases) {
    Sink s;
    Keys w;
    c.keys(w);
    s.Configure(w);
    EXPECT_EQ(ErrorText([&] { s.node.BuildUp(); }), c.error) << c.what;
    EXPECT_THROW(s.node.BuildUp(), FlowConfigurationError) << c.what;
  }
}

// The ring is allocated and zeroed at build-up: a size beyond the machine is refused instead.
TEST(FileSinkConfiguration, RefusesARingLargerThanTheMachinesMemoryNamingBothValues) {
  // Each product is huge: 1048576 x 4194304 is 2^42 bytes (4 TiB), and the other two pairs are
  // larger still.
  const std::pair<uint32_t, uint32_t> rings[] = {
      {4294967295u, 4294967295u}, {1048576u, 4194304u}, {65536u, 4294967295u}};
  for (const auto& [bytes, count] : rings) {
    Sink s;
    s.Configure(Keys()
                    .String("Path", "/tmp/never-written.bin")
                    .Bool("WriteAsync", true)
                    .UInt32("ApproxBufferSize", bytes)
                    .UInt32("ApproxNumBuffers", count));
    const std::string error = ErrorText([&] { s.node.BuildUp(); });
    // Only the fixed start of the message is compared, since the memory size at its end differs
    // from machine to machine.
    EXPECT_NE(error.find("fileSink node 21: the writer's ring of ApproxBufferSize x ApproxNumBuffers = " +
                         std::to_string(bytes) + " x " + std::to_string(count) +
                         " bytes is larger than the machine's memory ("),
              std::string::npos)
        << error;
    EXPECT_THROW(s.node.BuildUp(), FlowConfigurationError);
  }
  // The synchronous writer has no ring.
  Sink s;
  // The same huge buffer size is accepted without WriteAsync, so BuildUp and TearDown both
  // succeed.
  s.Configure(Keys().String("Path", "/tmp/never-written.bin").UInt32("ApproxBufferSize", 4294967295u));
  s.node.BuildUp();
  s.node.TearDown();
}

TEST(FileSinkConfiguration, DisabledSinkCreatesNoFileAndNeedsNoPath) {
  TempDir dir;
  const Bytes frame = SignalFrameRecord({1, 2, 2, 4, 0.0f});
  for (const bool withPath : {false, true}) {
    Sink s;
    Keys w;
    // With or without a Path, a disabled sink must build up, process a frame and tear down,
    // leaving the folder empty.
    if (withPath) w.String("Path", dir.File("rec.bin"));
    w.Bool("Enabled", false);
    s.Configure(w);
    s.node.BuildUp();
    s.Feed(frame);
    s.node.TearDown();
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// --- recording -----------------------------------------------------------------------------------

TEST(FileSinkRecording, WritesEachFrameAsTheParentLeftItAndSkipsParentsThatDidNotContinue) {
  TempDir dir;
  std::vector<Bytes> frames;
  for (uint32_t i = 0; i < 6; ++i)
    frames.push_back(SignalFrameRecord({i, 10ull * i, 2, static_cast<uint16_t>(1 + i), 1.0f}));
  for (const WriterChoice& writer : {Sync, Async}) {
    Sink s;
    Keys w;
    s.Configure(WithWriter(w.String("Path", dir.File(std::string(writer.name) + ".bin")), writer));
    s.node.BuildUp();
    for (size_t i = 0; i < frames.size(); ++i)
      s.Feed(frames[i], i == 2 ? ProcessResult::Break : ProcessResult::Continue);
    s.node.TearDown();
    Bytes expected;
    for (size_t i = 0; i < frames.size(); ++i)
      if (i != 2) Append(expected, frames[i]);
    EXPECT_EQ(TestKit::ReadBytes(dir.File(std::string(writer.name) + ".bin")), expected) << writer.name;
  }
}

// A FIFO hands the recording to a reader process; a reader that leaves early ends the recording
// with a write error, not with SIGPIPE ending the process.
TEST(FileSinkRecording, MakeFifoRecordsIntoANamedPipe) {
  TempDir dir;
  std::vector<Bytes> frames;
  for (uint32_t i = 0; i < 40; ++i) frames.push_back(SignalFrameRecord({i, 0, 2, 2000, 1.0f}));
  for (const WriterChoice& writer : {Sync, Async}) {
    for (const bool readerLeaves : {false, true}) {
      SCOPED_TRACE(std::string(writer.name) + (readerLeaves ? ", reader leaves" : ""));
      // Each case gets its own pipe path, so a pipe left by one case never serves the next.
      const std::string path = dir.File(std::string(writer.name) + (readerLeaves ? "-gone" : "") + ".pipe");
      Sink s;
      Keys w;
      s.Configure(WithWriter(w.String("Path", path).Bool("MakeFIFO", true), writer));
      s.node.BuildUp();
      struct stat status {};
      ASSERT_EQ(::stat(path.c_str(), &status), 0);
      EXPECT_TRUE(S_ISFIFO(status.st_mode));
      s.node.BuildUp();  // the pipe made before is used again

      Bytes received;
      // Opening the read end lets the sink's open of the pipe complete; a leaving reader closes at
      // once, so the sink's later writes find no reader.
      std::thread reader([&] {
        const int fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0) return;
        uint8_t chunk[4096];
        ssize_t n;
        // readerLeaves is checked before each read, so a leaving reader reads nothing.
        while (!readerLeaves && (n = ::read(fd, chunk, sizeof chunk)) > 0)
          received.insert(received.end(), chunk, chunk + n);
        ::close(fd);
      });
      std::string error;
      // Feeding and tear-down share one try, because the write error can surface in either,
      // depending on the writer and on when the reader left.
      try {
        for (const Bytes& frame : frames) s.Feed(frame);
        s.node.TearDown();
      } catch (const std::exception& e) {
        error = e.what();
      }
      // Joined only once the writing side is done, so `received` is complete when compared.
      reader.join();
      if (readerLeaves) {
        EXPECT_NE(error.find("Could not write to file."), std::string::npos) << error;
      } else {
        EXPECT_EQ(error, "");
        // Everything fed must reach the reader byte for byte.
        EXPECT_EQ(received, Concatenated(frames, 0, frames.size()));
      }
    }
  }
}

TEST(FileSinkRecording, ARunThatWritesNoRecordCreatesNoFile) {
  TempDir dir;
  Sink s;
  s.Configure(Keys().String("Path", dir.File("rec.bin")).Bool("WriteAsync", true));
  s.node.BuildUp();
  // The only frame comes from a parent that did not continue, so nothing is written and not even
  // the asynchronous writer may create the file.
  s.Feed(SignalFrameRecord({}), ProcessResult::Break);
  s.node.TearDown();
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(FileSinkRecording, RefusesARecordThatIsNoFrame) {
  TempDir dir;
  Sink s;
  s.Configure(Keys().String("Path", dir.File("rec.bin")));
  s.node.BuildUp();
  Bytes raw(1032, 0x41);  // e.g. a raw RF buffer: 256 samples and two masks
  s.records[1].Assign(raw);
  s.records[1].lastResult = 0;
  // The record is checked for the frame shape before anything is written, and the refusal names
  // the slot and the byte count.
  EXPECT_EQ(
      ErrorText([&] { s.node.Process(s.records, s.inputs, 2); }),
      "fileSink node 21: the record of parent slot 1 (1032 bytes) is no size-prefixed SignalFrame; only frames can be "
      "recorded");
  s.node.TearDown();
}

// --- round trips through a flow ------------------------------------------------------------------

struct FlowOutcome {
  bool failed = false;
  std::string errors;  // what the run driver printed
  // Stdout of the run, where the sink logs warnings, refused names and stops.
  std::string log;
};

// fileSource (root) replays `recording` into a fileSink configured by `sinkKeys`. Each command is
// published by a kit PublisherNode that runs only on its tick, behind a kit Recorder gate; the
// gates and publishers come before the sink, so a command of tick k is seen before record k.
struct Command {
  uint32_t tick;
  Bytes set;
};

FlowOutcome RecordFlow(const std::string& recording, Keys& sinkKeys, const std::vector<Command>& commands = {},
                       const StopCheck& stop = {}) {
  // Slot 1 carries the source's frames, each command takes two slots (gate, then publisher), and
  // the sink comes last; with two commands the sink's slot is 6 and the flow has 7 slots.
  const uint32_t sinkSlot = 2 + 2 * static_cast<uint32_t>(commands.size());
  TestKit::InMemoryFlow flow(sinkSlot + 1);
  auto& source = flow.Add<CorvaneSource>({{0}, 1, NodeFlags::Root}, 1u);
  uint32_t slot = 2;
  for (const Command& command : commands) {
    // The script is Break up to the command's tick and Continue only at it; Break is also given
    // for later ticks, so the publisher behind the gate runs once.
    std::vector<ProcessResult> script(command.tick + 1, ProcessResult::Break);
    script[command.tick] = ProcessResult::Continue;
    // Gate ids are 100 + slot and publisher ids 101 + slot, apart from the source (1) and the sink
    // (9).
    flow.Add<TestKit::Recorder>({{1}, slot}, 100 + slot, script, ProcessResult::Break);
    flow.Add<TestKit::PublisherNode>({{slot}, slot + 1}, 101 + slot, command.set);
    slot += 2;
  }
  // The sink reads slot 1 straight from the source and is flagged Subscribe, which is how the
  // published commands reach it.
  auto& sink = flow.Add<SignalFrameSink>({{1}, sinkSlot, NodeFlags::Subscribe}, 9u);
  sink.SetWallClock([] { return int64_t{0}; });  // split names in these flows come from frame time
  flow.Attach();
  // Both nodes get the flow root "/", so the absolute paths these tests pass are used as given.
  source.SetParameters(FlowContext{"/", "replay"}, Keys().String("Path", recording).Finish(), source.sections);
  sink.SetParameters(FlowContext{"/", "replay"}, sinkKeys.Finish(), sink.sections);

  FlowOutcome outcome;
  RunState state;
  std::ostringstream err;
  // Stdout is captured for the whole run; what the run driver prints as errors goes to `err`
  // instead.
  testing::internal::CaptureStdout();
  RunFlow(flow.runner, state, stop, err);
  outcome.log = testing::internal::GetCapturedStdout();
  outcome.failed = state.failed;
  outcome.errors = err.str();
  return outcome;
}

// Frames of many sizes: sequence i, time stamp T0ms + 1000 i.
std::vector<Bytes> GeneratedFrames(uint32_t count, uint16_t maxColumns = 200) {
  std::vector<Bytes> frames;
  for (uint32_t i = 0; i < count; ++i) {
    // Rows cycle 1 to 3 and columns step by 37 modulo maxColumns, so sizes vary record by record;
    // i = 6 gives 1 row and 1 + 222 % 200 = 23 columns.
    const uint16_t rows = static_cast<uint16_t>(1 + i % 3);
    const uint16_t columns = static_cast<uint16_t>(1 + (i * 37) % maxColumns);
    frames.push_back(SignalFrameRecord({i, T0ms + 1000ull * i, rows, columns, 0.5f * static_cast<float>(i)}));
  }
  return frames;
}

// Without a reader the FIFO's open would wait for ever; the run's stop check ends the wait, so an
// interrupt stops the run and tear-down completes. The stop comes while the sink waits for a
// reader (synchronous writer), while the flow thread waits for room in the ring (small ring), or
// while tear-down waits for the writer thread.
TEST(FileSinkRoundTrip, AStopEndsTheWaitForAFifoReader) {
  TempDir dir;
  std::vector<Bytes> frames;
  for (uint32_t i = 0; i < 8; ++i) frames.push_back(SignalFrameRecord({i, 0, 2, 250, 1.0f}));
  WriteFile(dir.File("in.bin"), Concatenated(frames, 0, frames.size()));
  for (const WriterChoice& writer : {Sync, Async, AsyncSmallRing}) {
    SCOPED_TRACE(writer.name);
    const std::string path = dir.File(std::string(writer.name) + ".pipe");
    Keys keys;
    int asked = 0;
    const FlowOutcome outcome =
        RecordFlow(dir.File("in.bin"), WithWriter(keys.String("Path", path).Bool("MakeFIFO", true), writer), {},
                   [&asked] { return ++asked >= 3; });
    // A stop is not a failure: the run ends without errors and the sink only logs it.
    EXPECT_FALSE(outcome.failed);
    EXPECT_EQ(outcome.errors, "");
    EXPECT_NE(outcome.log.find("fileSink: the run stopped before"), std::string::npos) << outcome.log;
    // Nothing went into the pipe.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    uint8_t byte = 0;
    EXPECT_EQ(::read(fd, &byte, 1), 0);
    ::close(fd);
  }
}

TEST(FileSinkRoundTrip, ReplayedRecordingsAreWrittenByteForByteWithEachWriter) {
  TempDir dir;
  WriteFile(dir.File("generated.bin"), Concatenated(GeneratedFrames(500), 0, 500));
  // A shipped recording and 500 generated frames of varied sizes, each replayed with every writer
  // choice.
  const std::string inputs[] = {std::string(CORVANE_TEST_DATA_DIR) + "/recordings/signalframe.bin",
                                dir.File("generated.bin")};
  for (const std::string& input : inputs) {
    const Bytes original = TestKit::ReadBytes(input);
    ASSERT_FALSE(original.empty()) << input;
    for (const WriterChoice& writer : {Sync, Async, AsyncSmallRing}) {
      const std::string output = dir.File("copy.bin");
      Keys keys;
      const FlowOutcome outcome = RecordFlow(input, WithWriter(keys.String("Path", output), writer));
      ASSERT_FALSE(outcome.failed) << outcome.errors;
      EXPECT_EQ(TestKit::ReadBytes(output), original) << input << " with " << writer.name;
      // Removed so the next writer starts without an existing output file.
      fs::remove(output);
    }
  }
}

TEST(FileSinkRoundTrip, FailuresOfTheWriterStopTheFlowWithTheirErrorOnce) {
  TempDir dir;
  // Records above the file buffer's 64 KiB reach the disk at once.
  std::vector<Bytes> frames;
  for (uint32_t i = 0; i < 4; ++i) frames.push_back(SignalFrameRecord({i, 0, 2, 9000, 1.0f}));
  WriteFile(dir.File("in.bin"), Concatenated(frames, 0, frames.size()));
  // The folder does not exist, so opening the file fails before any record is written.
  const std::string missing = (dir.path() / "no such folder" / "rec.bin").string();
  struct Case {
    std::string path;
    std::string error;
    const char* logged;
  };
  // Each error and Error line names the reason beside its fixed text: the system error, the file
  // and the record.
  const std::string full = "No space left on device: /dev/full (record 1)";
  // The missing folder fails at open and logs no write error; /dev/full fails the first record's
  // write.
  const Case cases[] = {
      {missing, "No such file or directory", nullptr},
      {"/dev/full", "Could not write to file. " + full, "Error writing signal frame to flatbuffers file: "},
  };
  for (const Case& c : cases) {
    for (const WriterChoice& writer : {Sync, Async}) {
      Keys keys;
      const FlowOutcome outcome = RecordFlow(dir.File("in.bin"), WithWriter(keys.String("Path", c.path), writer));
      EXPECT_TRUE(outcome.failed) << c.path << " with " << writer.name;
      // A count of one shows the error is reported once, whichever of the flow thread and the
      // writer thread met it first.
      EXPECT_EQ(Count(outcome.errors, c.error), 1u) << writer.name << ":\n" << outcome.errors;
      // A file error names the node whose file it was (the writer fails in Process, or in TearDown
      // when the asynchronous one drains).
      if (c.path == missing) {
        // Counting " of node 9): " + missing shows that the file error carries the sink's node id
        // as well as the path.
        EXPECT_EQ(Count(outcome.errors, " of node 9): " + missing), 1u) << outcome.errors;
      }
      if (c.logged) {
        EXPECT_NE(outcome.log.find(c.logged + full), std::string::npos) << outcome.log;
      }
      // The asynchronous writer's thread logs what ended it.
      if (writer.async) {
        // For the missing folder, the writer thread logs the error under its unknown-exception
        // text, followed by the system error.
        const std::string ended = c.logged ? "Could not write to file. " + full : "Unknown Exception. " + c.error;
        EXPECT_NE(outcome.log.find(ended), std::string::npos) << outcome.log;
      }
    }
  }
}

// RLIMIT_FSIZE fails a regular file's write part-way at a chosen byte, as a full disk does (a write
// that crosses the limit is cut short, the next one fails); SIGXFSZ is ignored so that the write
// returns EFBIG instead of ending the process.
class FileSizeLimit {
 public:
  // Saves the current limit and the SIGXFSZ handler, then lowers only the soft limit to `bytes`;
  // the hard limit stays as it was.
  explicit FileSizeLimit(uint64_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &before_);
    signal_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = before_;
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  // Copying is deleted, so the saved limit and handler are restored exactly once.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  // Restores both, so the limit never outlives the scope that records under it.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    std::signal(SIGXFSZ, signal_);
  }

 private:
  rlimit before_{};
  void (*signal_)(int) = nullptr;
};

// A write that fails part-way leaves the file with whole records only, and the error names the
// first record that did not reach it whole, not the count of records handed to the writer.
TEST(FileSinkRoundTrip, AWriteFailingPartWayLeavesWholeRecordsAndNamesTheFirstRecordNotWritten) {
  TempDir dir;
  struct Case {
    const char* what;
    uint16_t columns;  // 9000: records above the file buffer's 64 KiB; 100: records it gathers
    uint32_t count;
    uint32_t whole;  // records that fit below the limit, which falls in the middle of the next
  };
  // With 9000 columns the limit falls inside record 4 after 3 whole ones; with 100 columns, inside
  // record 151 after 150.
  const Case cases[] = {{"large records", 9000, 6, 3}, {"buffered records", 100, 400, 150}};
  for (const Case& c : cases) {
    std::vector<Bytes> frames;
    for (uint32_t i = 0; i < c.count; ++i) frames.push_back(SignalFrameRecord({i, 0, 2, c.columns, 1.0f}));
    const Bytes whole = Concatenated(frames, 0, c.whole);
    const std::string in = dir.File(std::string(c.what) + ".in");
    WriteFile(in, Concatenated(frames, 0, frames.size()));
    for (const WriterChoice& writer : {Sync, Async}) {
      SCOPED_TRACE(std::string(c.what) + " with " + writer.name);
      const std::string out = dir.File("out.bin");
      Keys keys;
      FlowOutcome outcome;
      {
        // Whole records plus half of the next: that record is cut mid-way, and the sink has to cut
        // the file back to the whole records.
        const FileSizeLimit limit(whole.size() + frames[c.whole].size() / 2);
        outcome = RecordFlow(in, WithWriter(keys.String("Path", out), writer));
      }
      EXPECT_TRUE(outcome.failed);
      // Records are counted from 1 in the message, so c.whole + 1 is the first record that did not
      // reach the file whole.
      EXPECT_EQ(Count(outcome.errors, "fileSink node 9: Could not write to file. File too large: " + out + " (record " +
                                          std::to_string(c.whole + 1) + ")"),
                1u)
          << outcome.errors;
      EXPECT_EQ(TestKit::ReadBytes(out), whole);
    }
    // A device cannot be cut back and is not tried: the error is the device's own.
    for (const WriterChoice& writer : {Sync, Async}) {
      Keys keys;
      const FlowOutcome outcome = RecordFlow(in, WithWriter(keys.String("Path", "/dev/full"), writer));
      EXPECT_EQ(Count(outcome.errors,
                      "fileSink node 9: Could not write to file. No space left on device: /dev/full "
                      "(record 1)"),
                1u)
          << c.what << " with " << writer.name << ":\n"
          << outcome.errors;
      // No attempt to cut /dev/full back appears in the log.
      EXPECT_EQ(outcome.log.find("Could not cut"), std::string::npos) << outcome.log;
    }
  }
}

TEST(FileSinkRoundTrip, ARecordLargerThanTheRingStopsTheFlowNamingBothSizes) {
  TempDir dir;
  const Bytes frame = SignalFrameRecord({0, 0, 2, 64, 1.0f});
  WriteFile(dir.File("in.bin"), frame);
  Keys keys;
  // The ring is 100 x 2 = 200 bytes, less than one frame of 2 x 64 values.
  keys.String("Path", dir.File("out.bin"))
      .Bool("WriteAsync", true)
      .UInt32("ApproxBufferSize", 100)
      .UInt32("ApproxNumBuffers", 2);
  const FlowOutcome outcome = RecordFlow(dir.File("in.bin"), keys);
  EXPECT_TRUE(outcome.failed);
  EXPECT_NE(outcome.errors.find("fileSink node 9: a record of " + std::to_string(frame.size()) +
                                " bytes does not fit into the writer's ring of 200 bytes"),
            std::string::npos)
      << outcome.errors;
}

// --- size splits ---------------------------------------------------------------------------------

TEST(FileSinkSplits, SizeSplitsEndEachFileWithTheRecordThatTakesItPastTheLimit) {
  // 80 records of 64 KiB and a little more: 16 of them are the first to pass 1 MiB, so every
  // file holds 16. The wall clock advances 10 s per record.
  std::vector<Bytes> frames;
  for (uint32_t i = 0; i < 80; ++i) frames.push_back(SignalFrameRecord({i, 0, 2, 8192, static_cast<float>(i)}));
  const size_t recordSize = frames[0].size();
  // Guards the premise: 15 records stay at or below 1 MiB, and the 16th passes it.
  ASSERT_GT(recordSize * 16, 1048576u);
  ASSERT_LE(recordSize * 15, 1048576u);

  for (const WriterChoice& writer : {Sync, Async}) {
    TempDir dir;
    Sink s;
    Keys w;
    testing::internal::CaptureStdout();
    s.Configure(WithWriter(w.String("Path", dir.File("rec.bin")).Int32("SplitMinSize", 500000), writer));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("File split size set to minimum value: 1048576"),
              std::string::npos);
    s.node.BuildUp();
    for (size_t i = 0; i < frames.size(); ++i) {
      // The clock gains 10 s per record, so file k starts at record 16k, 160k seconds after T0.
      s.now = T0 + 10 * static_cast<int64_t>(i);
      s.Feed(frames[i]);
    }
    s.node.TearDown();

    // Each name keeps the run's start stamp and adds the time since that start in brackets: file 2
    // starts at record 16, 160 s in, giving [000240]; file 5 starts 640 s in, giving [001040].
    const std::map<std::string, Bytes> expected{
        {"rec_20240131T235959[000000].bin", Concatenated(frames, 0, 16)},
        {"rec_20240131T235959[000240].bin", Concatenated(frames, 16, 32)},
        {"rec_20240131T235959[000520].bin", Concatenated(frames, 32, 48)},
        {"rec_20240131T235959[000800].bin", Concatenated(frames, 48, 64)},
        {"rec_20240131T235959[001040].bin", Concatenated(frames, 64, 80)},
    };
    const auto files = FilesIn(dir.path());
    EXPECT_EQ(files.size(), expected.size()) << writer.name;
    for (const auto& [name, content] : expected) {
      ASSERT_TRUE(files.count(name)) << name << " missing with " << writer.name;
      EXPECT_EQ(files.at(name).size(), 16 * recordSize) << name;
      EXPECT_TRUE(files.at(name) == content) << name << " differs with " << writer.name;
    }
  }
}

TEST(FileSinkSplits, WithoutSplittingAllRecordsGoToThePathWithSplittingEvenTheFirstNameIsStamped) {
  const Bytes frame = SignalFrameRecord({0, 5, 2, 4, 0.0f});
  struct Case {
    std::function<void(Keys&)> keys;
    const char* file;
  };
  // Without split keys the Path is used as is; SplitManual, or any SplitMinSize (2000000 bytes is
  // never reached by three small records), makes even the first file take the stamped name.
  const Case cases[] = {
      {[](Keys&) {}, "rec.bin"},
      {[](Keys& w) { w.Bool("SplitManual", true); }, "rec_20240131T235959[000000].bin"},
      {[](Keys& w) { w.Int32("SplitMinSize", 2000000); }, "rec_20240131T235959[000000].bin"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Sink s;
    Keys w;
    w.String("Path", dir.File("rec.bin"));
    c.keys(w);
    s.Configure(w);
    s.node.BuildUp();
    for (int i = 0; i < 3; ++i) {
      // The clock moves a second per record, yet the name keeps the first record's time.
      s.now = T0 + i;
      s.Feed(frame);
    }
    s.node.TearDown();
    const auto files = FilesIn(dir.path());
    ASSERT_EQ(files.size(), 1u) << c.file;
    EXPECT_EQ(files.begin()->first, c.file);
    EXPECT_EQ(files.begin()->second.size(), 3 * frame.size());
  }
}

TEST(FileSinkSplits, FrameTimeNamesFollowTheRecordsStamps) {
  TempDir dir;
  Sink s;
  s.now = 0;  // the wall clock must not matter
  s.Configure(
      Keys().String("Path", dir.File("rec.bin")).Bool("SplitManual", true).String("SplitTimeSource", "FrameTime"));
  s.node.BuildUp();
  // Stamps 0, 400 ms, 512 s and 37 h after T0ms: a name holds the time since the first frame's
  // stamp, so [000832] for 512 s and [370000] for 37 h.
  const std::vector<Bytes> frames{
      SignalFrameRecord({0, T0ms, 2, 4, 0.0f}), SignalFrameRecord({1, T0ms + 400, 2, 4, 0.0f}),
      SignalFrameRecord({2, T0ms + 512000, 2, 4, 0.0f}), SignalFrameRecord({3, T0ms + 37 * 3'600'000ull, 2, 4, 0.0f})};
  s.Feed(frames[0]);
  // No split command comes between frames 0 and 1, so both share the first file.
  s.Feed(frames[1]);
  s.Publish(Keys().Int32("SplitNow", 1));
  s.Feed(frames[2]);
  s.Publish(Keys().Int32("SplitNow", 1));
  s.Feed(frames[3]);
  s.node.TearDown();
  const std::map<std::string, Bytes> expected{
      {"rec_20240131T235959[000000].bin", Concatenated(frames, 0, 2)},
      {"rec_20240131T235959[000832].bin", Concatenated(frames, 2, 3)},
      {"rec_20240131T235959[370000].bin", Concatenated(frames, 3, 4)},
  };
  EXPECT_EQ(FilesIn(dir.path()), expected);
}

TEST(FileSinkSplits, SplitsWithinOneSecondKeepTheEarlierFiles) {
  TempDir dir;
  const std::vector<Bytes> frames = GeneratedFrames(4);
  for (const WriterChoice& writer : {Sync, Async}) {
    Sink s;
    Keys w;
    s.Configure(
        WithWriter(w.String("Path", dir.File(std::string(writer.name) + ".bin")).Bool("SplitManual", true), writer));
    s.node.BuildUp();
    s.Feed(frames[0]);
    for (size_t i = 1; i < frames.size(); ++i) {
      s.Publish(Keys().Int32("SplitNow", 1));
      s.Feed(frames[i]);
    }
    s.node.TearDown();
    const std::string stem = std::string(writer.name) + "_20240131T235959[000000]";
    const auto files = FilesIn(dir.path());
    for (size_t i = 0; i < frames.size(); ++i) {
      // All four names share one stamp because the wall clock stays at T0, so the second and later
      // files get _1, _2 and _3.
      const std::string name = stem + (i == 0 ? "" : "_" + std::to_string(i)) + ".bin";
      ASSERT_TRUE(files.count(name)) << name;
      EXPECT_EQ(files.at(name), frames[i]) << name;
    }
  }
  // Four files per writer; the two writers' names differ by their stem.
  EXPECT_EQ(FilesIn(dir.path()).size(), 8u);
}

// The sequence numbers a fileSource plays from `folder`.
std::vector<uint64_t> ReplayedSequences(const fs::path& folder) {
  // Points a source at the folder rather than at one file and steps it by hand until EndOfData,
  // keeping the sequence number of each Continue.
  const std::vector<SectionRef> sections{SectionRef{0, 1}};
  CorvaneSource source(5);
  source.sections = sections;
  source.SetParameters(FlowContext{"/", "replay"}, Keys().String("Path", folder.string()).Finish(), sections);
  source.BuildUp();
  std::vector<FrameRecord> records(2);
  const std::vector<uint32_t> inputs{0};
  std::vector<uint64_t> played;
  // Other results are skipped without recording anything.
  for (ProcessResult r; (r = source.Process(records, inputs, 1)) != ProcessResult::EndOfData;)
    if (r == ProcessResult::Continue) played.push_back(records[1].GetSequenceNumber());
  source.TearDown();
  return played;
}

// The sequence numbers 0 to end - 1, the order in which the frames were made.
std::vector<uint64_t> Iota(uint64_t end) {
  std::vector<uint64_t> v(end);
  for (uint64_t i = 0; i < end; ++i) v[i] = i;
  return v;
}

// Split files made within one second are told apart by counters _1, _2, ... that reach two and
// three digits; replayed from their folder, the records come back in the order they were recorded.
TEST(FileSinkSplits, ManyFilesWithinOneSecondReplayFromTheirFolderInTheOrderRecorded) {
  struct Case {
    const char* what;
    uint32_t frames;
    uint16_t rows;
    uint16_t columns;
    bool manual;
    std::function<void(Sink&, uint32_t)> beforeRecord;
  };
  const auto splitBeforeEach = [](Sink& s, uint32_t i) {
    if (i > 0) s.Publish(Keys().Int32("SplitNow", 1));
  };
  const Case cases[] = {
      // Records of 512 KiB and a little more: every second one passes 1 MiB.
      {"size splits", 40, 4, 32768, false, {}},
      {"a split before each record", 150, 2, 4, true, splitBeforeEach},
      {"a split name, then a split before each record", 30, 2, 4, true,
       [&](Sink& s, uint32_t i) {
         if (i == 0) s.Publish(Keys().String("SplitName", "take"));
         splitBeforeEach(s, i);
       }},
  };
  for (const Case& c : cases) {
    std::vector<Bytes> frames;
    // Every frame has the stamp T0ms, so all names fall in the same second.
    for (uint32_t i = 0; i < c.frames; ++i) frames.push_back(SignalFrameRecord({i, T0ms, c.rows, c.columns, 0.0f}));
    for (const WriterChoice& writer : {Sync, Async}) {
      SCOPED_TRACE(std::string(c.what) + " with " + writer.name);
      TempDir dir;
      Sink s;  // the wall clock stays at T0
      Keys w;
      w.String("Path", dir.File("x.bin"));
      if (c.manual) {
        w.Bool("SplitManual", true);
      } else {
        // 0 is raised to 1 MiB, so with records just over 512 KiB every second record closes a
        // file: 40 frames make 20 files.
        w.Int32("SplitMinSize", 0);
      }
      testing::internal::CaptureStdout();
      s.Configure(WithWriter(w, writer));
      // The raised-minimum warning is captured and dropped.
      testing::internal::GetCapturedStdout();
      s.node.BuildUp();
      for (uint32_t i = 0; i < c.frames; ++i) {
        if (c.beforeRecord) c.beforeRecord(s, i);
        s.Feed(frames[i]);
      }
      s.node.TearDown();
      // The manual cases split before every record after the first, so one file per frame; 150
      // frames need counters up to _149, three digits.
      const size_t files = c.manual ? c.frames : c.frames / 2;
      EXPECT_EQ(FilesIn(dir.path()).size(), files);
      // Replay must yield 0 .. frames - 1, so _2 must come before _10, and in the third case the
      // take files must come after the stamped first file.
      EXPECT_EQ(ReplayedSequences(dir.path()), Iota(c.frames));
    }
  }
}

// A second run within the same second, of the same sink or of another with the same Path, finds
// the earlier run's files on disk: its own take the next counters, and nothing earlier is lost.
TEST(FileSinkSplits, ARunWithinTheSecondOfAnEarlierOneKeepsTheEarlierFiles) {
  const std::vector<Bytes> frames = GeneratedFrames(8);
  for (const WriterChoice& writer : {Sync, Async}) {
    for (const bool sameNode : {true, false}) {
      SCOPED_TRACE(std::string(writer.name) + (sameNode ? ", one sink run twice" : ", two sinks"));
      TempDir dir;
      Sink first;
      Sink second;
      // Four records, a split before the third.
      const auto run = [&](Sink& s, size_t from) {
        Keys w;
        s.Configure(WithWriter(w.String("Path", dir.File("rec.bin")).Bool("SplitManual", true), writer));
        s.node.BuildUp();
        for (size_t i = from; i < from + 4; ++i) {
          if (i == from + 2) s.Publish(Keys().Int32("SplitNow", 1));
          s.Feed(frames[i]);
        }
        s.node.TearDown();
      };
      run(first, 0);
      // The second run uses the same Path within the same wall-clock second, starting at frame 4;
      // its two files must take counters _2 and _3.
      run(sameNode ? first : second, 4);
      const std::string stem = "rec_20240131T235959[000000]";
      const std::map<std::string, Bytes> expected{
          {stem + ".bin", Concatenated(frames, 0, 2)},
          {stem + "_1.bin", Concatenated(frames, 2, 4)},
          {stem + "_2.bin", Concatenated(frames, 4, 6)},
          {stem + "_3.bin", Concatenated(frames, 6, 8)},
      };
      EXPECT_EQ(FilesIn(dir.path()), expected);
    }
  }
}

// Whatever holds a split name on disk is left as it is, and the records go to the next counter: a
// file, a folder, or a dangling symbolic link (whose target a write would make).
TEST(FileSinkSplits, ANameTakenOnDiskIsPassedOverAndWhatHoldsItKept) {
  const std::vector<Bytes> frames = GeneratedFrames(4);
  const std::string stamped = "rec_20240131T235959[000000]";
  // Bytes that must survive untouched in the file already on disk.
  const Bytes earlier{'e', 'a', 'r', 'l', 'i', 'e', 'r'};
  struct Case {
    const char* what;
    std::function<void(const TempDir&, const std::string&)> take;
  };
  const Case cases[] = {
      {"a file", [&](const TempDir& dir, const std::string& name) { WriteFile(dir.File(name), earlier); }},
      {"a folder", [](const TempDir& dir, const std::string& name) { fs::create_directory(dir.File(name)); }},
      {"a dangling link",
       [](const TempDir& dir, const std::string& name) {
         // The link points into `target`, which must stay empty: a write through the link would
         // create its target there.
         fs::create_symlink(dir.path() / "target" / (name + ".target"), dir.File(name));
       }},
  };
  for (const Case& c : cases) {
    for (const WriterChoice& writer : {Sync, Async}) {
      SCOPED_TRACE(std::string(c.what) + " with " + writer.name);
      TempDir dir;
      fs::create_directory(dir.path() / "target");
      // Both the first stamped name and the later SplitName are taken, so each file must go to its
      // _1 counter.
      c.take(dir, stamped + ".bin");
      c.take(dir, "takeA.bin");
      // FilesIn skips folders and dangling links, so for those cases `before` is empty.
      const auto before = FilesIn(dir.path());
      Sink s;
      Keys w;
      s.Configure(WithWriter(w.String("Path", dir.File("rec.bin")).Bool("SplitManual", true), writer));
      s.node.BuildUp();
      s.Feed(frames[0]);
      s.Feed(frames[1]);
      // Name and split in one publish: the split takes the new name at once.
      s.Publish(Keys().String("SplitName", "takeA").Int32("SplitNow", 1));
      s.Feed(frames[2]);
      s.Feed(frames[3]);
      s.node.TearDown();
      auto expected = before;
      expected[stamped + "_1.bin"] = Concatenated(frames, 0, 2);
      expected["takeA_1.bin"] = Concatenated(frames, 2, 4);
      // The earlier file compares equal afterwards, so it was not overwritten.
      EXPECT_EQ(FilesIn(dir.path()), expected);
      EXPECT_TRUE(fs::is_empty(dir.path() / "target"));
    }
  }
}

TEST(FileSinkSplits, WhenEveryCounterOfANameIsTakenTheRunEndsNamingTheNodeAndTheFile) {
  TempDir dir;
  // Fills takeA.bin and counters _1 up to MaxSplitNameTries - 1 with empty files; O_EXCL makes
  // each one new.
  for (uint64_t i = 0; i < SignalFrameSink::MaxSplitNameTries; ++i) {
    const std::string name = dir.File("takeA" + (i == 0 ? std::string() : "_" + std::to_string(i)) + ".bin");
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
  }
  Sink s;
  s.Configure(Keys().String("Path", dir.File("rec.bin")).Bool("SplitManual", true));
  s.node.BuildUp();
  // Published before the first record, the name is used for the very first file, so takeA is tried
  // first.
  s.Publish(Keys().String("SplitName", "takeA"));
  s.records[1].Assign(SignalFrameRecord({0, 0, 2, 4, 0.0f}));
  s.records[1].lastResult = static_cast<uint32_t>(ProcessResult::Continue);
  // Process itself throws and names the whole range of counters tried; TearDown afterwards must
  // still succeed.
  EXPECT_EQ(ErrorText([&] { s.node.Process(s.records, s.inputs, 2); }),
            "fileSink node 21: no free name for the next split file: " + dir.File("takeA.bin") +
                " and the next 9999 counters up to takeA_9999.bin are all taken, on disk or by a running flow of "
                "the process; no file is overwritten");
  s.node.TearDown();
  // No file was added or removed.
  EXPECT_EQ(FilesIn(dir.path()).size(), SignalFrameSink::MaxSplitNameTries);
}

// A failed write ends the run; the split files made for records that never reached their file are
// removed again, so that the file whose write failed is the last one.
TEST(FileSinkSplits, AFailedWriteLeavesNoEmptySplitFileBehind) {
  const std::vector<Bytes> frames = GeneratedFrames(6, 20);  // small: the file's buffer gathers them
  for (const WriterChoice& writer : {Sync, Async}) {
    SCOPED_TRACE(writer.name);
    TempDir dir;
    Sink s;
    Keys w;
    s.Configure(WithWriter(w.String("Path", dir.File("rec.bin")).Bool("SplitManual", true), writer));
    s.node.BuildUp();
    {
      const FileSizeLimit limit(8);  // less than a record
      // The error may surface in any Process call or only at TearDown, depending on the writer;
      // both are caught, and only the folder is checked.
      try {
        for (size_t i = 0; i < frames.size(); ++i) {
          if (i > 0) s.Publish(Keys().Int32("SplitNow", 1));
          s.Feed(frames[i]);
        }
      } catch (const FlowProcessError&) {
      }
      try {
        s.node.TearDown();  // the writer thread's failure, unless a record has reported it
      } catch (const FlowProcessError&) {
      }
    }
    // Only the first file remains, empty because a record does not fit under 8 bytes and the file
    // is cut back to whole records; no split file past it is left.
    EXPECT_EQ(FilesIn(dir.path()), (std::map<std::string, Bytes>{{"rec_20240131T235959[000000].bin", {}}}));
  }
}

// --- published split commands --------------------------------------------------------------------

// A published set with one section per entry: {section id, SplitNow (or none), SplitName (or none)}.
struct SectionCommand {
  uint32_t section;
  std::optional<int32_t> splitNow;
  std::optional<std::string> splitName;
};
// Unlike Keys, each entry becomes its own section with its own id, so one set can carry opposing
// SplitNow values in different sections; sections and parameters are each sorted.
Bytes CommandSet(const std::vector<SectionCommand>& sections) {
  fb::FlatBufferBuilder b(1024);
  std::vector<fb::Offset<ser::ParameterSection>> sectionOffsets;
  for (const SectionCommand& s : sections) {
    std::vector<fb::Offset<ser::Parameter>> parameters;
    if (s.splitNow) {
      // SplitNow sits in the Int32 slot of its VariantArray, the same slot Keys::Int32 uses.
      auto data = b.CreateVector(&*s.splitNow, 1);
      parameters.push_back(ser::CreateParameter(b, ser::Fnv1a32("SplitNow"),
                                                ser::CreateVariantArray(b, ser::VariantType::Int32, 0, 0, 0, data)));
    }
    if (s.splitName) {
      std::vector<fb::Offset<fb::String>> strings{b.CreateString(*s.splitName)};
      auto data = b.CreateVector(strings);
      parameters.push_back(
          ser::CreateParameter(b, ser::Fnv1a32("SplitName"),
                               ser::CreateVariantArray(b, ser::VariantType::String, 0, 0, 0, 0, 0, 0, 0, 0, data)));
    }
    auto parametersVec = b.CreateVectorOfSortedTables(&parameters);
    sectionOffsets.push_back(ser::CreateParameterSection(b, s.section, parametersVec));
  }
  auto sectionsVec = b.CreateVectorOfSortedTables(&sectionOffsets);
  b.FinishSizePrefixed(ser::CreateParameterSet(b, sectionsVec, 0));
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// Published commands use section 7 while the sink's own section is 1; the tests below show they
// still take effect.
Bytes SplitNow(int32_t value) { return CommandSet({{7, value, std::nullopt}}); }
Bytes SplitName(const std::string& name, std::optional<int32_t> splitNow = std::nullopt) {
  return CommandSet({{7, splitNow, name}});
}

TEST(FileSinkPublishedCommands, NamesAndSplitRequestsTakeEffectOnlyWithManualSplitting) {
  TempDir dir;
  const std::vector<Bytes> frames = GeneratedFrames(8);
  WriteFile(dir.File("in.bin"), Concatenated(frames, 0, frames.size()));
  const std::string first = "rec_20240131T235959[000000].bin";

  struct Case {
    const char* what;
    bool manual;
    std::vector<Command> commands;
    std::vector<std::tuple<std::string, size_t, size_t>> files;  // name, records [first, end)
  };
  // Frame i is stamped T0ms + 1000 i, so a split before record 5 gets [000005]; a SplitNow of 0
  // later in the same tick, or in a later section of the same set, cancels a pending 1; a name
  // waits for the next split and stays for the ones after it.
  const Case cases[] = {
      {"a split request", true, {{5, SplitNow(1)}}, {{first, 0, 5}, {"rec_20240131T235959[000005].bin", 5, 8}}},
      {"a name, later a split",
       true,
       {{2, SplitName("takeA")}, {4, SplitNow(1)}},
       {{first, 0, 4}, {"takeA.bin", 4, 8}}},
      {"a request withdrawn before the next record", true, {{3, SplitNow(1)}, {3, SplitNow(0)}}, {{first, 0, 8}}},
      {"a request withdrawn by a later section",
       true,
       {{3, CommandSet({{5, 1, std::nullopt}, {9, 0, std::nullopt}})}},
       {{first, 0, 8}}},
      {"a second split under the same name",
       true,
       {{2, SplitName("takeA", 1)}, {5, SplitNow(1)}},
       {{first, 0, 2}, {"takeA.bin", 2, 5}, {"takeA_1.bin", 5, 8}}},
      {"manual splitting off", false, {{2, SplitName("takeA", 1)}, {5, SplitNow(1)}}, {{"rec.bin", 0, 8}}},
  };
  for (const Case& c : cases) {
    for (const WriterChoice& writer : {Sync, Async}) {
      // A fresh out folder per run keeps the previous case's files from taking names.
      fs::remove_all(dir.path() / "out");
      fs::create_directories(dir.path() / "out");
      Keys keys;
      keys.String("Path", (dir.path() / "out" / "rec.bin").string()).String("SplitTimeSource", "FrameTime");
      if (c.manual) keys.Bool("SplitManual", true);
      const FlowOutcome outcome = RecordFlow(dir.File("in.bin"), WithWriter(keys, writer), c.commands);
      ASSERT_FALSE(outcome.failed) << outcome.errors;
      std::map<std::string, Bytes> expected;
      for (const auto& [name, from, end] : c.files) expected[name] = Concatenated(frames, from, end);
      EXPECT_EQ(FilesIn(dir.path() / "out"), expected) << c.what << " with " << writer.name;
    }
  }
}

TEST(FileSinkPublishedCommands, NamesThatWouldLeaveTheFolderAreRefusedAndTheFlowGoesOn) {
  TempDir dir;
  const std::vector<Bytes> frames = GeneratedFrames(6);
  WriteFile(dir.File("in.bin"), Concatenated(frames, 0, frames.size()));
  // An absolute path outside the test folder, made unique by the process id.
  const std::string outside = (fs::temp_directory_path() / ("corvane-escape-" + std::to_string(getpid()))).string();
  const std::string names[] = {"../x", outside, "a/b", "..", ".", "", "a\\b"};
  for (const std::string& name : names) {
    fs::remove_all(dir.path() / "out");
    fs::create_directories(dir.path() / "out");
    Keys keys;
    keys.String("Path", (dir.path() / "out" / "rec.bin").string())
        .Bool("SplitManual", true)
        .String("SplitTimeSource", "FrameTime");
    // Each bad name arrives with SplitNow 1 at tick 3.
    const FlowOutcome outcome = RecordFlow(dir.File("in.bin"), keys, {{3, SplitName(name, 1)}});
    // A refused name does not fail the run; it is only logged, and the split goes ahead.
    ASSERT_FALSE(outcome.failed) << outcome.errors;
    EXPECT_NE(outcome.log.find("fileSink: SplitName \"" + name + "\" refused"), std::string::npos) << outcome.log;
    // The split itself still happens, under the time-stamped name.
    const std::map<std::string, Bytes> expected{
        {"rec_20240131T235959[000000].bin", Concatenated(frames, 0, 3)},
        {"rec_20240131T235959[000003].bin", Concatenated(frames, 3, 6)},
    };
    EXPECT_EQ(FilesIn(dir.path() / "out"), expected) << name;
    EXPECT_EQ(FilesIn(dir.path()).size(), 1u) << name;  // in.bin only
    EXPECT_FALSE(fs::exists(outside + ".bin"));
    fs::remove(outside + ".bin");  // should a faulty sink have made it
    // "a/b" must not have made a folder "a" inside out.
    EXPECT_FALSE(fs::exists(dir.path() / "out" / "a"));
  }
}

}  // namespace
