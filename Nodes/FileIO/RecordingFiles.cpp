#include "Nodes/FileIO/RecordingFiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/regex.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"

namespace Quillon::Corvane::FileIO {

namespace fs = std::filesystem;

void FileSet::Scan(const std::string& directory, const std::string& pattern) {
  boost::regex expression;
  try {
    expression.assign(pattern, boost::regex::perl);
  } catch (const boost::regex_error& e) {
    ThrowFlowConfigurationError("Invalid Pattern \"" + pattern + "\" for " + directory + ": " + e.what());
  }

  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code statusError;
    if (!it->is_regular_file(statusError)) continue;
    const std::string name = it->path().filename().string();
    if (boost::regex_match(name, expression)) names_.push_back((fs::path(directory) / name).string());
  }
  if (ec) ThrowFileError("Cannot list directory (" + ec.message() + ")", directory);
  sortBeforeUse_ = true;
}

void FileSet::SortIfScanned() {
  // std::string compares like memcmp: ascending unsigned byte order.
  if (sortBeforeUse_) std::sort(names_.begin(), names_.end());
}

void FileSet::Rewind() {
  Close();
  index_ = None;
}

bool FileSet::OpenNext() {
  const size_t next = index_ == None ? 0 : index_ + 1;
  if (next >= names_.size()) return false;
  index_ = next;
  Close();

  const std::string& name = names_[index_];
  descriptor_ = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor_ < 0) ThrowFileError(std::system_category().message(errno), name);
  struct stat status {};
  if (::fstat(descriptor_, &status) != 0) {
    const int error = errno;
    Close();
    ThrowFileError(std::system_category().message(error), name);
  }
  if (!S_ISREG(status.st_mode)) {
    Close();
    ThrowFileError(S_ISDIR(status.st_mode) ? std::system_category().message(EISDIR) : "Not a regular file", name);
  }
  openedSize_ = static_cast<uint64_t>(status.st_size);
  // Records are read once, front to back: the kernel may read ahead generously.
  (void)::posix_fadvise(descriptor_, 0, 0, POSIX_FADV_SEQUENTIAL);
  return true;
}

void FileSet::Close() {
  openedSize_ = 0;
  if (descriptor_ < 0) return;
  CVLOG(LogLevel::Debug) << "Closing file source";
  ::close(descriptor_);
  descriptor_ = -1;
}

size_t FileSet::ReadAt(uint64_t offset, std::span<uint8_t> first, std::span<uint8_t> second) const {
  std::array<iovec, 2> parts{iovec{first.data(), first.size()}, iovec{second.data(), second.size()}};
  size_t next = 0;  // the first part not read in full
  size_t total = 0;
  const auto skip = [&](size_t bytes) {
    for (; next < parts.size() && bytes >= parts[next].iov_len; ++next) bytes -= parts[next].iov_len;
    if (next < parts.size()) {
      parts[next].iov_base = static_cast<uint8_t*>(parts[next].iov_base) + bytes;
      parts[next].iov_len -= bytes;
    }
  };
  skip(0);
  while (next < parts.size()) {
    const ssize_t got = ::preadv(descriptor_, parts.data() + next, static_cast<int>(parts.size() - next),
                                 static_cast<off_t>(offset + total));
    if (got < 0) {
      if (errno == EINTR) continue;
      ThrowFileError(std::system_category().message(errno), CurrentFile());
    }
    if (got == 0) break;  // the file's current end
    total += static_cast<size_t>(got);
    skip(static_cast<size_t>(got));
  }
  // A cut made while the kernel copied may have zeroed bytes past the new end before they were
  // copied: only what lies before the end the file has after the read is the file's. One look per
  // read, that is per block or large record.
  if (total > 0) {
    const uint64_t now = CurrentSize();
    total = static_cast<size_t>(std::min<uint64_t>(total, now > offset ? now - offset : 0));
  }
  return total;
}

uint64_t FileSet::CurrentSize() const {
  if (descriptor_ < 0) return openedSize_;
  struct stat status {};
  if (::fstat(descriptor_, &status) != 0) ThrowFileError(std::system_category().message(errno), CurrentFile());
  return static_cast<uint64_t>(status.st_size);
}

const std::string& FileSet::CurrentFile() const {
  if (index_ == None || index_ >= names_.size()) {
    CVLOG(LogLevel::Error) << "FileSet: Invalid current file";
    throw std::invalid_argument("FileSet: Invalid current file");
  }
  return names_[index_];
}

// --- records -----------------------------------------------------------------------------------

bool RecordReader::OpenNextFile() {
  begin_ = end_ = 0;
  nextLength_ = 0;
  pending_ = {};
  bool opened = false;
  try {
    opened = files.OpenNext();
  } catch (...) {
    offset_ = 0;  // the last file is closed: nothing is left of it
    recordsTaken_ = 0;
    throw;
  }
  // Without a next file the last one stays current, with nothing left to read.
  if (opened) {
    offset_ = 0;
    recordsTaken_ = 0;
  }
  return opened;
}

void RecordReader::Close() {
  files.Close();
  std::vector<uint64_t>().swap(storage_);
  begin_ = end_ = 0;
  offset_ = 0;
  nextLength_ = 0;
  pending_ = {};
}

bool RecordReader::NextRecord(size_t headerBytes, PayloadLength payloadLength) {
  nextLength_ = 0;
  const uint64_t remaining = files.OpenedSize() - offset_;
  if (remaining < headerBytes) {
    if (remaining > 0) {
      CVLOG(LogLevel::Warning) << "Partial frame header: '" << files.CurrentFile() << "', expected " << headerBytes
                               << ", actual " << remaining;
    }
    return false;
  }
  Buffer(headerBytes);
  // At most 2^35 + 44: no overflow in 64 bits.
  const uint64_t length = headerBytes + payloadLength({Base() + begin_, headerBytes});
  if (remaining < length) {
    CVLOG(LogLevel::Warning) << "Partial frame: '" << files.CurrentFile() << "', expected " << length << ", actual "
                             << remaining;
    return false;
  }
  nextLength_ = length;
  return true;
}

bool RecordReader::NextRecordOrNextFile(size_t headerBytes, PayloadLength payloadLength) {
  if (NextRecord(headerBytes, payloadLength)) return true;
  // Empty files hold no records and are passed over; any other next file must start with a
  // complete record, or the data ends there.
  do {
    if (!OpenNextFile()) return false;
  } while (files.OpenedSize() == 0);
  return NextRecord(headerBytes, payloadLength);
}

void RecordReader::Take() {
  if (nextLength_ == 0) throw std::logic_error("RecordReader::Take without a record found");
  const uint64_t length = nextLength_;
  Buffer(length);
  pending_ = {Base() + begin_, static_cast<size_t>(length)};
  begin_ += static_cast<size_t>(length);
  Advance(length);
}

void RecordReader::TakeInto(std::span<uint8_t> destination) {
  if (nextLength_ == 0 || destination.size() != nextLength_)
    throw std::logic_error("RecordReader::TakeInto without a record found or with a destination of another size");
  const uint64_t length = nextLength_;
  const size_t copied = static_cast<size_t>(std::min<uint64_t>(Buffered(), length));
  if (copied > 0) std::memcpy(destination.data(), Base() + begin_, copied);
  begin_ += copied;
  if (copied < length) {
    // The buffer is used up: the rest of the record is read straight into its place, and what
    // follows it into the buffer, in one call.
    const uint64_t after = offset_ + length;
    const size_t ahead = static_cast<size_t>(std::min<uint64_t>(files.OpenedSize() - after, AheadOf(length)));
    const size_t front = after % 8;
    if (BufferBytes() < front + ahead) std::vector<uint64_t>((front + ahead + 7) / 8).swap(storage_);
    begin_ = end_ = front;
    const std::span<uint8_t> rest = destination.subspan(copied);
    const size_t got = files.ReadAt(offset_ + copied, rest, {Base() + front, ahead});
    if (got < rest.size()) ThrowShrunk(offset_ + copied + got, after);
    end_ += got - rest.size();
  }
  pending_ = destination;
  Advance(length);
}

bool RecordReader::TakeFileRecord(size_t headerBytes, PayloadLength payloadLength) {
  if (!NextRecord(headerBytes, payloadLength)) return false;
  Take();
  return true;
}

bool RecordReader::TakeFileRecordOrNextFile(size_t headerBytes, PayloadLength payloadLength) {
  if (!NextRecordOrNextFile(headerBytes, payloadLength)) return false;
  Take();
  return true;
}

void RecordReader::Buffer(uint64_t need) {
  const size_t have = Buffered();
  if (have >= need) return;
  const uint64_t want = std::min<uint64_t>(files.OpenedSize() - offset_, need + AheadOf(need));
  // The bytes keep their file offset's place modulo 8, so that a record at an aligned offset
  // is read in place by flatbuffers.
  const size_t front = offset_ % 8;
  const size_t bytes = front + static_cast<size_t>(want);
  if (BufferBytes() < bytes) {
    std::vector<uint64_t> larger((bytes + 7) / 8);
    if (have > 0) std::memcpy(reinterpret_cast<uint8_t*>(larger.data()) + front, Base() + begin_, have);
    storage_.swap(larger);
  } else if (begin_ != front && have > 0) {
    std::memmove(Base() + front, Base() + begin_, have);
  }
  begin_ = front;
  end_ = front + have;
  end_ += files.ReadAt(offset_ + have, {Base() + end_, bytes - end_});
  if (Buffered() < need) ThrowShrunk(offset_ + Buffered(), offset_ + need);
}

void RecordReader::Advance(uint64_t length) {
  pendingIndex_ = recordsTaken_++;
  pendingOffset_ = offset_;
  offset_ += length;
  nextLength_ = 0;
}

void RecordReader::ThrowShrunk(uint64_t readEnd, uint64_t end) const {
  // The file ended at `readEnd` when it was read; it may have changed again since.
  const uint64_t now = std::min(files.CurrentSize(), readEnd);
  ThrowFileError("Recording is " + std::to_string(now) + " bytes now, shorter than when it was opened (" +
                     std::to_string(files.OpenedSize()) + " bytes): record " + std::to_string(recordsTaken_) +
                     " at byte " + std::to_string(offset_) + " needs the bytes up to " + std::to_string(end),
                 files.CurrentFile());
}

}  // namespace Quillon::Corvane::FileIO
