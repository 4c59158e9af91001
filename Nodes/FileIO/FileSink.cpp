#include "Nodes/FileIO/FileSink.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <stdexcept>
#include <thread>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FileIdentity.hpp"
#include "Core/ForcedUnwind.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Nodes/FileIO/OwnSection.hpp"
#include "Nodes/FileIO/RecordingFormats.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;
namespace fs = std::filesystem;

namespace {

constexpr int64_t MinimumSplitSize = 1048576;
constexpr NodeErrorPrefixOf Prefix{"fileSink"};

int64_t SystemWallClock() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()).time_since_epoch().count();
}

// A received name as it can safely appear in a log line.
std::string Printable(const std::string& text) {
  std::string out = text.substr(0, 300);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return out;
}

// Bytes of memory the machine has; 0 when unknown.
uint64_t PhysicalMemoryBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(pages), static_cast<uint64_t>(pageSize), &bytes))
    return std::numeric_limits<uint64_t>::max();
  return bytes;
}

}  // namespace

// --- output file ---------------------------------------------------------------------------------

namespace FileIO {

RecordFile::~RecordFile() {
  if (IsOpen() && !Close()) {
    CVLOG(LogLevel::Error) << "Error writing signal frame to flatbuffers file: " << ErrorText();
  }
}

bool RecordFile::Open(const fs::path& path, const std::function<bool()>& giveUp) {
  // Without O_NONBLOCK a FIFO's open blocks until a reader comes, past any interrupt; with it,
  // ENXIO says there is no reader yet.
  int fd = -1;
  for (;;) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd >= 0) break;
    if (errno == EINTR) continue;
    if (errno != ENXIO) ThrowFileError(std::strerror(errno), path.string());
    // ENXIO means a reader to wait for only at a FIFO: a socket or a device without its hardware
    // answers so too, and no wait makes them writable.
    if (struct stat status{}; ::stat(path.c_str(), &status) != 0 || !S_ISFIFO(status.st_mode))
      ThrowFileError(std::strerror(ENXIO), path.string());
    if (giveUp && giveUp()) return false;
    std::this_thread::sleep_for(PollInterval);
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) status.st_mode = 0;  // of no known kind
  // Writes to a file block again. Writes to a pipe stay non-blocking: a reader that stops reading
  // would otherwise hold the writer in write() past any interrupt; WriteAll waits in steps instead.
  const int flags = ::fcntl(fd, F_GETFL);
  if (!S_ISFIFO(status.st_mode) && (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)) {
    const int error = errno;
    ::close(fd);
    ThrowFileError(std::strerror(error), path.string());
  }
  Adopt(fd, path, status, giveUp);
  return true;
}

void RecordFile::OpenMade(const fs::path& path, std::pair<dev_t, ino_t> made) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) ThrowFileError(std::strerror(errno), path.string());
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    const int error = errno;
    ::close(fd);
    ThrowFileError(std::strerror(error), path.string());
  }
  if (status.st_dev != made.first || status.st_ino != made.second) {
    ::close(fd);
    ThrowFileError("Replaced by another file after the sink made it", path.string());
  }
  Adopt(fd, path, status, {});
}

void RecordFile::Adopt(int fd, const fs::path& path, const struct stat& status, const std::function<bool()>& giveUp) {
  fd_ = fd;
  path_ = path;
  pipe_ = S_ISFIFO(status.st_mode);
  regular_ = S_ISREG(status.st_mode);
  giveUp_ = giveUp;
  cancelled_ = false;
  error_ = 0;
  buffered_ = 0;
  buffer_.resize(BufferBytes);
  fileBytes_ = 0;
  pendingEnds_.clear();
  wholeRecords_ = 0;
  wholeBytes_ = 0;
}

namespace {

// Blocks SIGPIPE on this thread while writing to a pipe, so a reader that has gone turns into an
// EPIPE write failure instead of ending the process; the signal that write raised is taken back.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipeSignal_);
    sigaddset(&pipeSignal_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    pendingBefore_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSignal_, &previous_);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;
  ~SigpipeGuard() {
    const int savedErrno = errno;
    if (!pendingBefore_) {
      const timespec noWait{};
      while (sigtimedwait(&pipeSignal_, nullptr, &noWait) == -1 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    errno = savedErrno;
  }

 private:
  sigset_t pipeSignal_{};
  sigset_t previous_{};
  bool pendingBefore_ = false;
};

}  // namespace

bool RecordFile::WriteAll(const uint8_t* data, size_t size) {
  std::optional<SigpipeGuard> guard;
  if (pipe_) guard.emplace();
  while (size > 0) {
    const ssize_t written = ::write(fd_, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (pipe_ && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The reader is not reading: wait for room in bounded steps, asking whether to give up.
        if (giveUp_ && giveUp_()) {
          cancelled_ = true;
          error_ = ECANCELED;
          return false;
        }
        pollfd room{fd_, POLLOUT, 0};
        ::poll(&room, 1, static_cast<int>(PollInterval.count()));
        continue;
      }
      error_ = errno;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
    fileBytes_ += static_cast<uint64_t>(written);
  }
  return true;
}

bool RecordFile::Flush() {
  const size_t pending = buffered_;
  buffered_ = 0;
  const bool written = WriteAll(buffer_.data(), pending);
  Settle(written);
  return written;
}

void RecordFile::Settle(bool written) {
  size_t whole = 0;
  while (whole < pendingEnds_.size() && pendingEnds_[whole] <= fileBytes_) ++whole;
  if (whole > 0) {
    wholeRecords_ += whole;
    wholeBytes_ = pendingEnds_[whole - 1];
    pendingEnds_.erase(pendingEnds_.begin(), pendingEnds_.begin() + static_cast<std::ptrdiff_t>(whole));
  }
  if (written || !regular_ || fileBytes_ == wholeBytes_) return;
  // A full disk takes part of a record: without it the reader finds the recording ending cleanly.
  int result;
  do {
    result = ::ftruncate(fd_, static_cast<off_t>(wholeBytes_));
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    CVLOG(LogLevel::Warning) << "Could not cut " << path_.string() << " back to its last whole record at byte "
                             << wholeBytes_ << ": " << std::strerror(errno);
  }
}

void RecordFile::Write(std::span<const uint8_t> bytes) {
  if (error_ != 0) return;
  if (!IsOpen()) {
    error_ = EBADF;
    return;
  }
  pendingEnds_.push_back(fileBytes_ + buffered_ + bytes.size());
  if (buffered_ + bytes.size() <= buffer_.size()) {
    std::memcpy(buffer_.data() + buffered_, bytes.data(), bytes.size());
    buffered_ += bytes.size();
    return;
  }
  if (!Flush()) return;
  if (bytes.size() >= buffer_.size()) {
    Settle(WriteAll(bytes.data(), bytes.size()));
  } else {
    std::memcpy(buffer_.data(), bytes.data(), bytes.size());
    buffered_ = bytes.size();
  }
}

bool RecordFile::Close() {
  if (!IsOpen()) return true;
  const bool failedBefore = error_ != 0;
  if (!failedBefore) Flush();
  buffered_ = 0;
  if (::close(fd_) != 0 && error_ == 0) error_ = errno;
  fd_ = -1;
  return failedBefore || error_ == 0;
}

std::string RecordFile::ErrorText() const { return std::strerror(error_); }

std::string FormatSplitTimeStamp(uint64_t millisecondsSince1970) {
  const std::time_t seconds = static_cast<std::time_t>(millisecondsSince1970 / 1000);
  std::tm utc{};
  if (gmtime_r(&seconds, &utc) == nullptr) throw std::runtime_error("could not convert calendar time to UTC time");
  char text[64];
  const size_t length = std::strftime(text, sizeof text, "%Y%m%dT%H%M%S", &utc);
  if (length == 0) throw std::runtime_error("could not convert calendar time to UTC time");
  return {text, length};
}

std::string FormatElapsed(uint64_t milliseconds) {
  const uint64_t seconds = milliseconds / 1000;
  char text[64];
  std::snprintf(text, sizeof text, "%02llu%02llu%02llu", static_cast<unsigned long long>(seconds / 3600),
                static_cast<unsigned long long>(seconds / 60 % 60), static_cast<unsigned long long>(seconds % 60));
  return text;
}

bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace FileIO

// --- configuration -----------------------------------------------------------------------------

SignalFrameSink::SignalFrameSink(uint32_t nodeId) : FlowNode(nodeId), wallClock_(SystemWallClock) {}

SignalFrameSink::~SignalFrameSink() {
  // Destroyed without tear-down (for example by a thread ended at interpreter exit): what the
  // writer holds still goes to the file, but no wait for a FIFO's reader, and no stop check (the
  // runner may be gone).
  openCancelled_ = true;
  try {
    if (writer_) writer_->SetStopCheck({});
    ReleaseWriter();
    RemoveUnwrittenFiles();
  } catch (const std::exception& e) {
    const std::string text = e.what();
    CVLOG(LogLevel::Error) << (text.starts_with(Prefix(id)) ? "" : Prefix(id)) << text;
  }
  FileClaims::Release(this);
}

void SignalFrameSink::SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                                    std::span<const SectionRef> sections) {
  if (parameterSet.size() < 8) return;
  if (sections.empty()) {
    ReadSplitCommands(parameterSet);
  } else {
    ReadConfiguration(context, parameterSet, sections[0].section);
  }
}

void SignalFrameSink::ReadConfiguration(const FlowContext& context, std::span<const uint8_t> parameterSet,
                                        uint32_t sectionId) {
  const auto* set = ser::GetSizePrefixedRoot<ser::ParameterSet>(parameterSet.data());
  const ser::ParameterSection* section = ser::FindSection(set, sectionId);
  const auto value = [section](const char* key) { return ser::FindParameterValue(section, key); };
  const auto text = [&](const char* key) {
    auto t = ser::GetStringAt(value(key), 0);
    return t && !t->empty() ? t : std::nullopt;
  };
  const auto unsignedValue = [&](const char* key) {
    return ser::detail::GetAt<ser::VariantType::UInt32>(value(key), 0);
  };

  if (auto path = ser::GetStringAt(value("Path"), 0)) emptyPath_ = path->empty();
  if (auto path = text("Path")) {
    fs::path p(*path);
    if (p.is_absolute()) {
      configuredPath_ = p;
    } else if (!context.rootdir.empty()) {
      configuredPath_ = fs::path(context.rootdir) / p;
    } else {
      configuredPath_ = fs::absolute(p);
    }
  }
  if (auto v = ser::GetInt32At(value("SplitMinSize"), 0)) {
    if (*v < 0) {
      ThrowFlowConfigurationError(Prefix(id) + "SplitMinSize cannot be a negative number, got " + std::to_string(*v));
    }
    splitMinSize_ = std::max<int64_t>(*v, MinimumSplitSize);
    if (splitMinSize_ != *v) {
      CVLOG(LogLevel::Warning) << Prefix(id) << "File split size set to minimum value: " << splitMinSize_
                               << " (SplitMinSize = " << *v << ")";
    }
  }
  if (auto v = ser::GetBoolAt(value("SplitManual"), 0)) splitManual_ = *v;
  if (auto t = text("SplitId")) splitId_ = *t;
  if (auto t = text("SplitTimeSource")) frameTimeSource_ = *t != "RealTime";
  if (auto v = ser::GetBoolAt(value("WriteAsync"), 0)) writeAsync_ = *v;
  if (auto v = unsignedValue("ApproxBufferSize")) approxBufferSize_ = *v;
  if (auto v = unsignedValue("ApproxNumBuffers")) approxNumBuffers_ = *v;
  if (auto v = ser::GetBoolAt(value("MakeFIFO"), 0)) makeFifo_ = *v;
  if (auto v = ser::GetBoolAt(value("Enabled"), 0)) enabled_ = *v;
}

void SignalFrameSink::ReadSplitCommands(std::span<const uint8_t> parameterSet) {
  if (!splitManual_) return;
  const auto* set = ser::GetSizePrefixedRoot<ser::ParameterSet>(parameterSet.data());
  if (set->array() == nullptr) return;
  for (const ser::ParameterSection* section : *set->array()) {
    if (auto v = ser::GetInt32At(ser::FindParameterValue(section, "SplitNow"), 0)) splitRequested_ = *v != 0;
    if (auto name = ser::GetStringAt(ser::FindParameterValue(section, "SplitName"), 0)) {
      // Published sets may come from other processes: a name must not lead out of the folder.
      if (FileIO::IsPlainFileName(*name) && name->size() + extension_.size() <= 255) {
        stem_ = *name;
        nameGiven_ = true;
      } else {
        CVLOG(LogLevel::Warning) << "fileSink: SplitName \"" << Printable(*name)
                                 << "\" refused: a split name must be a plain file name (no folder, not \".\" or "
                                    "\"..\", at most 255 bytes with the extension)";
      }
    }
  }
}

// --- life cycle ----------------------------------------------------------------------------------

bool SignalFrameSink::ReleaseWriter() {
  if (!writer_) return false;
  const std::unique_ptr<FileWriter<unsigned char>> writer = std::move(writer_);
  writer->Drain();
  const auto* async = dynamic_cast<const AsyncFileWriter<unsigned char>*>(writer.get());
  return async != nullptr && async->Cancelled();
}

void SignalFrameSink::BuildUp() {
  if (!enabled_) return;
  if (configuredPath_.empty()) {
    ThrowFlowConfigurationError(
        "No output file configured ([FileOutput]->Path) (" + NodeErrorPrefix("fileSink", id) +
        (emptyPath_ ? FileIO::EmptyPathText(id, sections) : "no Path in " + FileIO::OwnSectionText(id, sections)) +
        ", expected the file to record to)");
  }
  firstRecord_ = true;
  if (SplitNaming()) {
    directory_ = configuredPath_.parent_path();
    stem_ = configuredPath_.stem().string();
    extension_ = configuredPath_.extension().string();
    startTimeMs_.reset();
    lastSplitName_.clear();
    lastSplitCounter_ = 0;
  }
  if (makeFifo_) MakeFifo();
  if (writeAsync_ && (approxBufferSize_ == 0 || approxNumBuffers_ == 0)) {
    ThrowFlowConfigurationError(Prefix(id) + "ApproxBufferSize and ApproxNumBuffers must be at least 1, got " +
                                std::to_string(approxBufferSize_) + " and " + std::to_string(approxNumBuffers_));
  }
  if (writeAsync_) RefuseOversizedRing();

  // A writer left from an earlier build-up writes out what it holds into its own file.
  ReleaseWriter();
  RemoveUnwrittenFiles();
  if (!file_.Close()) ThrowWriteFailure();
  openCancelled_ = false;
  waitingForReader_ = false;
  abandoned_ = false;
  recordsHanded_ = 0;
  recordsWritten_ = 0;
  firstRecordOfFile_ = 1;
  bytesInFile_ = 0;
  switches_.clear();
  // The files of this run, claimed for the process: a split name another sink (or this one) makes
  // up gets a counter rather than truncate one of them, or a recording the flow plays.
  FileClaims::Release(this);
  if (!SplitNaming()) FileClaims::Claim(this, configuredPath_);

  auto callback = [this](std::span<const unsigned char> bytes) { WriteFileRecord(bytes); };
  if (writeAsync_) {
    writer_ = std::make_unique<AsyncFileWriter<unsigned char>>(callback, approxBufferSize_, approxNumBuffers_);
    // Only a writer held up by a FIFO without reader is given up: records on their way to a slow
    // disk are still written out when the run stops.
    writer_->SetStopCheck([this] { return waitingForReader_ && StopAsked(); });
  } else {
    writer_ = std::make_unique<SyncFileWriter<unsigned char>>(callback);
  }
}

// The ring is allocated and zeroed at once: a size the machine cannot hold would end in bad_alloc
// or the OOM killer instead of a refusal.
void SignalFrameSink::RefuseOversizedRing() const {
  uint64_t ring = 0;
  const bool overflow = __builtin_mul_overflow(approxBufferSize_, approxNumBuffers_, &ring);
  const uint64_t memory = PhysicalMemoryBytes();
  if (overflow || (memory != 0 && ring > memory)) {
    ThrowFlowConfigurationError(Prefix(id) + "the writer's ring of ApproxBufferSize x ApproxNumBuffers = " +
                                std::to_string(approxBufferSize_) + " x " + std::to_string(approxNumBuffers_) +
                                " bytes is larger than the machine's memory (" + std::to_string(memory) + " bytes)");
  }
}

bool SignalFrameSink::StopAsked() {
  if (openCancelled_) return true;
  if (services != nullptr && services->CheckStop()) {
    openCancelled_ = true;
    return true;
  }
  return false;
}

// A reader process takes the recording from the pipe; split files would bypass it.
void SignalFrameSink::MakeFifo() const {
  if (SplitNaming()) {
    ThrowFlowConfigurationError(Prefix(id) +
                                "MakeFIFO cannot be combined with file splitting (SplitMinSize, SplitManual)");
  }
  struct stat status {};
  if (::lstat(configuredPath_.c_str(), &status) == 0) {
    if (S_ISFIFO(status.st_mode)) return;  // made earlier, or by the reader
    ThrowFlowConfigurationError(Prefix(id) + "MakeFIFO: " + configuredPath_.string() + " exists and is not a FIFO");
  }
  if (errno != ENOENT || ::mkfifo(configuredPath_.c_str(), 0666) != 0) {
    ThrowFileError(std::strerror(errno), configuredPath_.string());
  }
}

CORVANE_CATCHES_FORCED_UNWIND void SignalFrameSink::TearDown() {
  if (!enabled_) return;
  std::exception_ptr failure;
  bool cancelled = false;
  try {
    cancelled = ReleaseWriter();  // writes every record still queued, unless the run stops meanwhile
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (cancelled) {
    CVLOG(LogLevel::Warning) << "fileSink: the run stopped before every record reached "
                             << (outputPath_.empty() ? configuredPath_ : outputPath_).string()
                             << "; the records still queued are not written";
  }
  // The last buffered bytes may wait for a reader that does not read: Ctrl-C ends that wait too.
  file_.SetGiveUp([this] { return StopAsked(); });
  const bool closed = file_.Close() || file_.Cancelled();
  if (file_.Cancelled() && !abandoned_) {
    CVLOG(LogLevel::Warning) << "fileSink: the run stopped while the reader of " << file_.Path().string()
                             << " was not reading; the last records are not written";
  }
  RemoveUnwrittenFiles();
  FileClaims::Release(this);
  if (failure) std::rethrow_exception(failure);
  if (!closed) ThrowWriteFailure();
}

void SignalFrameSink::RemoveUnwrittenFiles() {
  std::lock_guard lock(switchMutex_);
  for (const FileSwitch& unwritten : switches_) RemoveUnwritten(unwritten);
  switches_.clear();
}

void SignalFrameSink::RemoveUnwritten(const FileSwitch& unwritten) {
  if (!unwritten.made) return;
  // Only the empty file made, not what may have replaced it since.
  struct stat status {};
  if (::lstat(unwritten.path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size == 0 &&
      std::pair{status.st_dev, status.st_ino} == *unwritten.made)
    ::unlink(unwritten.path.c_str());
}

// --- recording -----------------------------------------------------------------------------------

ProcessResult SignalFrameSink::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                       uint32_t /*dataSlot*/) {
  if (!enabled_) return ProcessResult::Continue;
  if (!writer_) ThrowFlowProcessError(Prefix(id) + "Process before BuildUp");
  for (const uint32_t slot : inputs) {
    FrameRecord& record = records[slot];
    if (!record.Produced()) continue;
    const auto frame = RecordedFrame(record, slot);
    if (frame.empty()) continue;
    PlanFile(frame);
    try {
      writer_->Write(frame);
    } catch (const OperationCancelledError&) {
      // The run was stopped while the ring was full; it ends before the next tick.
      return ProcessResult::Continue;
    } catch (const BufferQueueFullError&) {
      ThrowFlowProcessError(Prefix(id) + "a record of " + std::to_string(frame.size()) +
                            " bytes does not fit into the writer's ring of " +
                            std::to_string(approxBufferSize_ * approxNumBuffers_) +
                            " bytes (ApproxBufferSize x ApproxNumBuffers)");
    }
  }
  return ProcessResult::Continue;
}

std::span<const uint8_t> SignalFrameSink::RecordedFrame(FrameRecord& record, uint32_t slot) const {
  const auto frame = record.GetFrameBytes();
  if (!frame.empty() && ser::VerifySizePrefixedSignalFrame(frame)) return frame;
  const auto buffer = record.GetBufferBytes();
  if (buffer.empty()) return {};
  // A recording of other bytes could not be read back as "signalframe".
  ThrowFlowProcessError(Prefix(id) + "the record of parent slot " + std::to_string(slot) + " (" +
                        std::to_string(buffer.size()) + " bytes) is no size-prefixed SignalFrame; only frames " +
                        "can be recorded");
}

void SignalFrameSink::PlanFile(std::span<const uint8_t> frame) {
  std::optional<FileName> next;
  std::optional<FileSwitch> start;
  if (firstRecord_) {
    firstRecord_ = false;
    if (SplitNaming()) {
      next = SplitFileName(NowMs(frame));
    } else {
      start = FileSwitch{recordsHanded_, configuredPath_, std::nullopt};  // claimed at build-up
    }
  } else if (splitRequested_) {
    splitRequested_ = false;
    next = SplitFileName(NowMs(frame));
  } else if (splitMinSize_ != 0 && bytesInFile_ > static_cast<uint64_t>(splitMinSize_)) {
    next = SplitFileName(NowMs(frame));
  }
  if (next) start = MakeSplitFile(*next);
  if (start) {
    std::lock_guard lock(switchMutex_);
    switches_.push_back(std::move(*start));
    bytesInFile_ = 0;
  }
  ++recordsHanded_;
  bytesInFile_ += frame.size();
}

uint64_t SignalFrameSink::NowMs(std::span<const uint8_t> frame) const {
  if (frameTimeSource_) return ser::GetSizePrefixedRoot<ser::SignalFrame>(frame.data())->timestamp();
  return static_cast<uint64_t>(std::max<int64_t>(wallClock_(), 0)) * 1000;
}

SignalFrameSink::FileName SignalFrameSink::SplitFileName(uint64_t nowMs) {
  if (nameGiven_) return {directory_, stem_, extension_};
  if (!startTimeMs_) startTimeMs_ = nowMs;
  // Frame times may run backwards; such a file counts as starting with the recording.
  const uint64_t elapsed = nowMs > *startTimeMs_ ? nowMs - *startTimeMs_ : 0;
  return {directory_,
          stem_ + "_" + FileIO::FormatSplitTimeStamp(*startTimeMs_) + "[" + FileIO::FormatElapsed(elapsed) + "]",
          extension_};
}

// Made here, on the flow thread, rather than by the writer: the counters then rise in the order of
// the records, whichever thread writes, and a name taken on disk is known before its file is due.
SignalFrameSink::FileSwitch SignalFrameSink::MakeSplitFile(const FileName& name) {
  const fs::path plain = name.directory / (name.base + name.extension);
  const auto numbered = [&](uint64_t counter) {
    return counter == 0 ? plain : name.directory / (name.base + "_" + std::to_string(counter) + name.extension);
  };
  // A name used again continues after its last counter: an earlier counter left free (a file
  // removed meanwhile) would put the new file before the older ones.
  const uint64_t first = plain == lastSplitName_ ? lastSplitCounter_ + 1 : 0;
  for (uint64_t counter = first; counter - first < MaxSplitNameTries; ++counter) {
    const fs::path path = numbered(counter);
    // A file of a running flow of the process (this sink's too) first, then anything on disk. The
    // claim of a name taken on disk is kept: no sink of the process needs to try it again.
    if (!FileClaims::TryClaim(this, path)) continue;
    int fd = -1;
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) ThrowFileError(std::strerror(errno), path.string());
    struct stat status {};
    const int statResult = ::fstat(fd, &status);
    const int error = errno;
    ::close(fd);
    if (statResult != 0) ThrowFileError(std::strerror(error), path.string());
    lastSplitName_ = plain;
    lastSplitCounter_ = counter;
    return {recordsHanded_, path, std::pair{status.st_dev, status.st_ino}};
  }
  ThrowFlowProcessError(Prefix(id) + "no free name for the next split file: " + numbered(first).string() +
                        " and the next " + std::to_string(MaxSplitNameTries - 1) + " counters up to " +
                        numbered(first + MaxSplitNameTries - 1).filename().string() +
                        " are all taken, on disk or by a running flow of the process; no file is overwritten");
}

void SignalFrameSink::WriteFileRecord(std::span<const unsigned char> bytes) {
  std::optional<FileSwitch> next;
  {
    std::lock_guard lock(switchMutex_);
    if (!switches_.empty() && switches_.front().record == recordsWritten_) {
      next = std::move(switches_.front());
      switches_.pop_front();
    }
  }
  ++recordsWritten_;
  if (abandoned_) return;
  if (next && !OpenOutput(*next)) {
    abandoned_ = true;
    CVLOG(LogLevel::Warning) << "fileSink: the run stopped before a reader opened " << next->path.string()
                             << "; nothing is written to it";
    return;
  }
  file_.Write(bytes);
  waitingForReader_ = false;
  if (file_.Cancelled()) {
    abandoned_ = true;
    CVLOG(LogLevel::Warning) << "fileSink: the run stopped while the reader of " << file_.Path().string()
                             << " was not reading; the records from record " << recordsWritten_
                             << " on are not written";
    return;
  }
  if (file_.Failed()) ThrowWriteFailure();
}

bool SignalFrameSink::OpenOutput(const FileSwitch& next) {
  if (!file_.Close()) {
    RemoveUnwritten(next);
    ThrowWriteFailure();
  }
  const fs::path& path = next.path;
  firstRecordOfFile_ = recordsWritten_;
  outputPath_ = path;
  CVLOG(LogLevel::Debug) << "fileSink: recording to " << path.string();
  if (next.made) {
    file_.OpenMade(path, *next.made);
    return true;
  }
  // The flow thread (synchronous writer) may ask the run; a writer thread only sees the flag the
  // flow thread sets.
  if (!writeAsync_) return file_.Open(path, [this] { return StopAsked(); });
  const bool opened = file_.Open(path, [this] {
    waitingForReader_ = true;
    return openCancelled_.load();
  });
  waitingForReader_ = false;
  return opened;
}

void SignalFrameSink::ThrowWriteFailure() const {
  // The reason beside the fixed texts: the log line may go elsewhere than the error.
  const std::string reason = file_.ErrorText() + ": " + file_.Path().string() + " (record " +
                             std::to_string(firstRecordOfFile_ + file_.WholeRecords()) + ")";
  CVLOG(LogLevel::Error) << Prefix(id) << "Error writing signal frame to flatbuffers file: " << reason;
  ThrowFlowProcessError(Prefix(id) + "Could not write to file. " + reason);
}

}  // namespace Quillon::Corvane

CORVANE_REGISTER_NODE("fileSink", InPlace::Supported, Quillon::Corvane::SignalFrameSink)
