#include "Nodes/FileIO/RecordingFiles.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/regex.hpp>
#include <cerrno>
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
  // A zero-length file cannot be mapped; it simply holds no records.
  std::error_code ec;
  if (fs::is_regular_file(name, ec) && fs::file_size(name, ec) == 0 && !ec) return true;
  // Kept open beside the mapping to learn the file's size as it is now (CurrentSize).
  descriptor_ = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor_ < 0) ThrowFileError(std::system_category().message(errno), name);
  try {
    mapping_.open(name);
  } catch (const std::exception& e) {
    Close();
    ThrowFileError(e.what(), name);
  }
  if (!mapping_.is_open()) {
    const int error = errno;
    Close();
    ThrowFileError(std::system_category().message(error), name);
  }
  // Records are read once, front to back.
  ::madvise(const_cast<char*>(mapping_.data()), mapping_.size(), MADV_SEQUENTIAL);
  return true;
}

void FileSet::Close() {
  if (descriptor_ >= 0) ::close(descriptor_);
  descriptor_ = -1;
  if (!mapping_.is_open()) return;
  CVLOG(LogLevel::Debug) << "Closing file source";
  mapping_.close();
}

uint64_t FileSet::CurrentSize() const {
  if (descriptor_ < 0) return Mapping().size();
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

std::span<const uint8_t> FileSet::Mapping() const {
  if (!mapping_.is_open()) return {};
  return {reinterpret_cast<const uint8_t*>(mapping_.data()), mapping_.size()};
}

void RecordReader::StartFile() {
  const auto mapping = files.Mapping();
  read_ = mapping.data();
  remaining_ = mapping.size();
  populatedTo_ = read_;
  pending_ = {};
  recordsTaken_ = 0;
}

bool RecordReader::OpenNextFile() {
  if (!files.OpenNext()) return false;
  StartFile();
  return true;
}

void RecordReader::Close() {
  files.Close();
  read_ = nullptr;
  populatedTo_ = nullptr;
  remaining_ = 0;
  pending_ = {};
}

bool RecordReader::TakeFileRecord(size_t headerBytes, PayloadLength payloadLength) {
  if (remaining_ < headerBytes) {
    if (remaining_ > 0) {
      CVLOG(LogLevel::Warning) << "Partial frame header: '" << files.CurrentFile() << "', expected " << headerBytes
                               << ", actual " << remaining_;
    }
    return false;
  }
  // The mapping keeps the size the file had when it was opened. A page past the file's current end
  // would raise SIGBUS when touched, so nothing past that end is read.
  const uint64_t offset = static_cast<uint64_t>(read_ - files.Mapping().data());
  const uint64_t inFile = files.CurrentSize();
  CheckInFile(recordsTaken_, offset, offset + headerBytes, inFile);
  // At most 2^35 + 44: no overflow in 64 bits.
  const uint64_t length = headerBytes + payloadLength({read_, headerBytes});
  if (remaining_ < length) {
    CVLOG(LogLevel::Warning) << "Partial frame: '" << files.CurrentFile() << "', expected " << length << ", actual "
                             << remaining_;
    return false;
  }
  CheckInFile(recordsTaken_, offset, offset + length, inFile);
  pending_ = {read_, static_cast<size_t>(length)};
  pendingIndex_ = recordsTaken_++;
  pendingOffset_ = static_cast<uint64_t>(read_ - files.Mapping().data());
  read_ += length;
  remaining_ -= length;
  ReadAhead();
  return true;
}

void RecordReader::CheckInFile(uint64_t index, uint64_t offset, uint64_t end, uint64_t inFile) const {
  if (end <= inFile) return;
  ThrowFileError("Recording is " + std::to_string(inFile) + " bytes now, shorter than when it was opened (" +
                     std::to_string(files.Mapping().size()) + " bytes): record " + std::to_string(index) + " at byte " +
                     std::to_string(offset) + " needs the bytes up to " + std::to_string(end),
                 files.CurrentFile());
}

void RecordReader::CheckPendingInFile() const {
  if (pending_.empty()) return;
  CheckInFile(pendingIndex_, pendingOffset_, pendingOffset_ + pending_.size(), files.CurrentSize());
}

void RecordReader::ReadAhead() {
  // The page tables of the next window are filled in one call rather than fault by fault, and the
  // start of the next record is brought into the cache while this one is on its way through the
  // flow; its copy out of the mapping then finds it there.
  if (read_ + ReadAheadBytes > populatedTo_ && populatedTo_ < read_ + remaining_) {
    const uint8_t* end = read_ + remaining_;
    const uint8_t* from = std::max(populatedTo_, read_);
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<uintptr_t>(from) & ~(page - 1);
    const uint8_t* to = std::min(end, from + PopulateWindowBytes);
    // Only a hint: where the kernel cannot (an old kernel), the pages fault in as they are read.
    (void)::madvise(reinterpret_cast<void*>(start), static_cast<size_t>(reinterpret_cast<uintptr_t>(to) - start),
                    MADV_POPULATE_READ);
    populatedTo_ = to;
  }
  const size_t ahead = static_cast<size_t>(std::min<uint64_t>(remaining_, ReadAheadBytes));
  for (size_t at = 0; at < ahead; at += 64) __builtin_prefetch(read_ + at);
}

bool RecordReader::TakeFileRecordOrNextFile(size_t headerBytes, PayloadLength payloadLength) {
  if (TakeFileRecord(headerBytes, payloadLength)) return true;
  // Empty files hold no records and are passed over; any other next file must start with a
  // complete record, or the data ends there.
  do {
    if (!OpenNextFile()) return false;
  } while (remaining_ == 0);
  return TakeFileRecord(headerBytes, payloadLength);
}

}  // namespace Quillon::Corvane::FileIO
