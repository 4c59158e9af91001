#pragma once
// "fileSink": records the frames of its parents into "signalframe" files, optionally split into
// several files by size or on command.
// Needs its parents' frames: fileSink (fed by the tick alone it would record tick frames for ever).
// Reads its first listed section only: fileSink.
//
// Parameters (read from the section of the node's first section reference):
//   key               type    default              meaning
//   Path              String  none (required)      output file; relative to the flow's root directory,
//                                                  else to the current directory
//   SplitMinSize      Int32   0 (off), >= 0        start a new file once the current one holds more
//                                                  than this many bytes; raised to 1048576 with a
//                                                  Warning (so 0 here means 1 MiB)
//   SplitManual       Bool    false                obey SplitNow / SplitName from published sets
//   SplitId           String  ""                   kept; no effect
//   SplitTimeSource   String  "RealTime"           "RealTime": split names from the UTC wall clock
//                                                  (whole seconds); other text: from the frame's
//                                                  time stamp (ms since 1970)
//   WriteAsync        Bool    false                write from a writer thread through a bounded ring
//   ApproxBufferSize  UInt32  65536 [bytes], >= 1  ring = ApproxBufferSize x ApproxNumBuffers bytes,
//   ApproxNumBuffers  UInt32  16, >= 1             at most the machine's physical memory; a record
//                                                  must fit into the ring
//   MakeFIFO          Bool    false                true: Path is a named pipe, made at BuildUp when
//                                                  missing; the first record waits for a reader
//                                                  for as long as the run goes on (an interrupt
//                                                  ends the wait); not with file splitting
//   Enabled           Bool    true                 false: no writer, no file, nothing written
//
// Published sets (SetParameters without section references) only, while SplitManual is set; every
// section is searched, later ones override earlier ones (in the node's own section of a parameter
// text they are not read):
//   published.key  type    default  meaning
//   SplitNow       Int32   -        non-zero: start a new file before the next record; zero: withdraw
//                                   that
//   SplitName      String  -        base name (no folder, no extension) of the next and all later
//                                   files; only a plain file name is taken (no separator, not "." or
//                                   ".."), anything else is refused with a Warning
//
// With splitting (SplitManual or SplitMinSize) every file is named
//   <folder>/<stem>_<start, %Y%m%dT%H%M%S UTC>[<elapsed HHMMSS>]<extension>
// or <folder>/<SplitName><extension> once a name has arrived. Each split file is made new, never
// truncating what is there: a name that is one file with a file a running flow of the process uses
// (written by this sink or another, or read, as the recordings a fileSource plays), or that
// anything on disk has already (an earlier run's recording, another process's), gets a counter
// (<name>_1, _2, ...). The counters of one name rise in the order the files are made, which is the
// order a fileSource plays them in.
//
// A failed write ends the run naming the first record that did not reach the file whole; a regular
// file is cut back to its last whole record.
//
// Only sound size-prefixed SignalFrames are recorded: a parent record holding other bytes stops
// the flow with a FlowProcessError naming the parent's slot.
//
// Which record starts which file is decided on the flow thread when the record is handed to the
// writer, so both writers split at the same records in the order the flow produced them; the
// writer's callback only opens the file chosen for its record.
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Core/Corvane.hpp"
#include "Core/NodeParameterDelivery.hpp"
#include "Nodes/FileIO/FileWriters.hpp"

namespace Quillon::Corvane {

namespace FileIO {

// A file opened for recording, written through a buffer of its own.
class RecordFile {
 public:
  static constexpr size_t BufferBytes = size_t{1} << 16;

  RecordFile() = default;
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;
  ~RecordFile();

  // Creates or truncates `path`; throws FileError (system error text, path) when that fails. A
  // FIFO without reader is opened again every PollInterval until a reader comes; `giveUp` is asked
  // between the tries, and true abandons the open (result false). Writes to a FIFO whose reader
  // does not read wait in steps of PollInterval and ask `giveUp` between them too: true abandons
  // the write (Cancelled()).
  static constexpr std::chrono::milliseconds PollInterval{50};
  bool Open(const std::filesystem::path& path, const std::function<bool()>& giveUp = {});
  // Opens `path`, which was made new and empty as the file of device and inode `made`, without
  // creating or truncating anything; throws FileError when it cannot be opened or is no longer
  // that file.
  void OpenMade(const std::filesystem::path& path, std::pair<dev_t, ino_t> made);
  // Replaces what writes ask between their waits (another thread may be the writer now).
  void SetGiveUp(std::function<bool()> giveUp) { giveUp_ = std::move(giveUp); }
  const std::filesystem::path& Path() const { return path_; }
  bool IsOpen() const { return fd_ >= 0; }
  // Appends one record; a failure sets Failed() and ErrorText(). A regular file that a failed
  // write leaves with part of a record is cut back to its last whole record, so that a reader finds
  // whole records only.
  void Write(std::span<const uint8_t> bytes);
  // Writes what is buffered and closes; false when that fails. A failed Write has been seen by its
  // caller already and is not reported again.
  bool Close();

  bool Failed() const { return error_ != 0; }
  // Records of the file opened last whose bytes all reached it.
  uint64_t WholeRecords() const { return wholeRecords_; }
  // A write to a FIFO was given up (giveUp); Failed() as well.
  bool Cancelled() const { return cancelled_; }
  std::string ErrorText() const;

 private:
  // Takes `fd` (opened for writing on `path`, of kind `status`) as the file written to.
  void Adopt(int fd, const std::filesystem::path& path, const struct stat& status, const std::function<bool()>& giveUp);
  bool Flush();
  bool WriteAll(const uint8_t* data, size_t size);
  // Counts the records whose bytes all reached the file; after a failed write (`written` false)
  // cuts off the part of a record that did.
  void Settle(bool written);

  int fd_ = -1;
  std::filesystem::path path_;
  bool pipe_ = false;     // a FIFO: writes after its reader has gone must not raise SIGPIPE
  bool regular_ = false;  // only a regular file can be cut back; a device or FIFO keeps what it took
  bool cancelled_ = false;
  std::function<bool()> giveUp_;
  std::vector<uint8_t> buffer_;
  size_t buffered_ = 0;
  int error_ = 0;
  uint64_t fileBytes_ = 0;             // bytes write() took
  std::vector<uint64_t> pendingEnds_;  // where the records not yet wholly written end in the file
  uint64_t wholeRecords_ = 0;
  uint64_t wholeBytes_ = 0;  // the end of the last whole record
};

// "%Y%m%dT%H%M%S" of the UTC date-time `millisecondsSince1970` falls in; throws std::runtime_error
// "could not convert calendar time to UTC time" when the calendar cannot represent it.
std::string FormatSplitTimeStamp(uint64_t millisecondsSince1970);
// Whole hours, then minutes and seconds, each at least two digits: 512 s -> "000832".
std::string FormatElapsed(uint64_t milliseconds);
// True for a name that stays a single file inside a folder: not empty, not "." or "..", no '/',
// '\\' or NUL, at most 255 bytes.
bool IsPlainFileName(std::string_view name);

}  // namespace FileIO

class SignalFrameSink : public FlowNode, public OutputFileWriter {
 public:
  // Seconds since 1970-01-01 UTC.
  using WallClock = std::function<int64_t()>;

  explicit SignalFrameSink(uint32_t nodeId);
  ~SignalFrameSink() override;

  void BuildUp() override;
  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;
  void TearDown() override;

  // The clock of "RealTime" split names; the system clock unless replaced.
  void SetWallClock(WallClock clock) { wallClock_ = std::move(clock); }

  const std::filesystem::path& ConfiguredPath() const { return configuredPath_; }
  // Two sinks of one flow may not record to one file; a disabled sink writes none.
  std::filesystem::path OutputFile() const override { return enabled_ ? configuredPath_ : std::filesystem::path(); }
  // A splitting sink never writes Path as given but names made up from it, each claimed as made.
  Writes WhatItWrites() const override {
    return SplitNaming() ? Writes::MadeUpNames : makeFifo_ ? Writes::Fifo : Writes::File;
  }
  int64_t SplitMinSize() const { return splitMinSize_; }

  // Names tried for one split file before the sink gives up with an error: the name and its
  // counters, each claimed by a running flow of the process or taken on disk.
  static constexpr uint64_t MaxSplitNameTries = 10000;

 private:
  struct FileName {
    std::filesystem::path directory;
    std::string base;  // without extension
    std::string extension;
  };
  // The file that record number `record` (counted from build-up) starts.
  struct FileSwitch {
    uint64_t record = 0;
    std::filesystem::path path;
    // A split file, made new by the flow thread: its device and inode.
    std::optional<std::pair<dev_t, ino_t>> made;
  };

  void ReadConfiguration(const FlowContext& context, std::span<const uint8_t> parameterSet, uint32_t sectionId);
  void ReadSplitCommands(std::span<const uint8_t> parameterSet);
  bool SplitNaming() const { return splitManual_ || splitMinSize_ != 0; }

  // Flow thread: the sound frame of a parent's record; empty when the record holds nothing.
  std::span<const uint8_t> RecordedFrame(FrameRecord& record, uint32_t slot) const;
  // Flow thread: decides whether `frame` starts a file, and which.
  void PlanFile(std::span<const uint8_t> frame);
  uint64_t NowMs(std::span<const uint8_t> frame) const;
  FileName SplitFileName(uint64_t nowMs);
  // Makes the file of the next split, new and empty, under `name` or its next free counter.
  FileSwitch MakeSplitFile(const FileName& name);
  // Removes the split files made for records the writer never reached (it failed or was stopped):
  // still empty, they hold nothing.
  void RemoveUnwrittenFiles();
  void RemoveUnwritten(const FileSwitch& unwritten);

  // Writer callback (writer thread, or flow thread with the synchronous writer).
  void WriteFileRecord(std::span<const unsigned char> bytes);
  // False when the run stopped before a reader opened the FIFO.
  bool OpenOutput(const FileSwitch& next);
  // Names the first record that did not reach the file whole.
  [[noreturn]] void ThrowWriteFailure() const;

  // Flow thread: has the run been asked to stop? Also tells a writer thread waiting for a reader.
  bool StopAsked();
  void RefuseOversizedRing() const;

  // Drains and destroys the writer; true when a stop cancelled it before it had written all.
  bool ReleaseWriter();
  void MakeFifo() const;

  // Configuration.
  bool enabled_ = true;
  std::filesystem::path configuredPath_;
  bool emptyPath_ = false;  // a Path was given, but empty (a variable without a value)
  bool makeFifo_ = false;
  int64_t splitMinSize_ = 0;
  bool splitManual_ = false;
  std::string splitId_;
  bool frameTimeSource_ = false;
  bool writeAsync_ = false;
  uint64_t approxBufferSize_ = 65536;
  uint64_t approxNumBuffers_ = 16;
  WallClock wallClock_;

  // Split naming and planning (flow thread).
  bool firstRecord_ = true;
  bool splitRequested_ = false;
  std::optional<uint64_t> startTimeMs_;  // empty: not started
  std::filesystem::path directory_;
  std::string stem_;
  std::string extension_;
  bool nameGiven_ = false;
  std::filesystem::path lastSplitName_;  // the name (without counter) of the split file made last
  uint64_t lastSplitCounter_ = 0;        // and its counter (0: none)
  uint64_t recordsHanded_ = 0;
  uint64_t bytesInFile_ = 0;

  // Handed from the flow thread to the writer's callback.
  std::mutex switchMutex_;
  std::deque<FileSwitch> switches_;

  // Set on the flow thread when the run stops (or the sink goes) while a FIFO may still wait for
  // its reader; the writer's open gives up on it.
  std::atomic<bool> openCancelled_{false};
  std::atomic<bool> waitingForReader_{false};  // the writer thread waits for a FIFO's reader

  // Writer side.
  bool abandoned_ = false;  // the run stopped before a reader came: records are dropped
  uint64_t recordsWritten_ = 0;       // handed to the writer's callback
  uint64_t firstRecordOfFile_ = 1;    // number (from 1) of the first record of the file open now
  std::filesystem::path outputPath_;  // the file currently open
  FileIO::RecordFile file_;
  std::unique_ptr<FileWriter<unsigned char>> writer_;  // last member: its thread uses the others
};

}  // namespace Quillon::Corvane
