#include "Nodes/FileIO/RecordingFiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/regex.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_map>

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

namespace {

using NameIndex = std::unordered_map<std::string_view, size_t>;

// For "<dir>/<base>_<n><ext>" when "<dir>/<base><ext>" is listed: the index of that name and n. A
// splitting sink puts its number before the extension of its Path, which starts at the last dot
// of the file name (not a leading one), or is empty.
std::optional<std::pair<size_t, uint64_t>> NumberedAfter(std::string_view path, const NameIndex& index) {
  const size_t slash = path.rfind('/');
  const size_t nameStart = slash == std::string_view::npos ? 0 : slash + 1;
  const std::string_view name = path.substr(nameStart);
  const size_t dot = name.rfind('.');
  const size_t dottedExtension = dot != std::string_view::npos && dot > 0 ? name.size() - dot : 0;
  std::string parent;
  for (const size_t extension : {dottedExtension, size_t{0}}) {
    const std::string_view stem = name.substr(0, name.size() - extension);
    const size_t underscore = stem.rfind('_');
    if (underscore == std::string_view::npos) continue;
    const std::string_view digits = stem.substr(underscore + 1);
    // At most 18 digits: no overflow.
    if (digits.empty() || digits.size() > 18 || digits[0] == '0' ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    parent.assign(path.substr(0, nameStart + underscore));
    parent.append(name.substr(name.size() - extension));
    const auto found = index.find(parent);
    if (found == index.end()) continue;
    uint64_t number = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), number);
    return std::pair{found->second, number};
  }
  return std::nullopt;
}

// `names`, sorted by bytes: each file and the names numbered after it (transitively) are put in
// the order of their numbers, into the places the group holds.
void OrderNumberedNames(std::vector<std::string>& names) {
  NameIndex index;
  index.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) index.emplace(names[i], i);
  std::vector<std::optional<std::pair<size_t, uint64_t>>> after(names.size());
  bool any = false;
  for (size_t i = 0; i < names.size(); ++i) {
    after[i] = NumberedAfter(names[i], index);
    any = any || after[i].has_value();
  }
  if (!any) return;

  struct Member {
    size_t index;
    std::vector<uint64_t> numbers;  // from the group's first file down
  };
  std::map<size_t, std::vector<Member>> groups;  // by the index of the file without number
  for (size_t i = 0; i < names.size(); ++i) {
    if (!after[i]) continue;
    Member member{i, {}};
    size_t first = i;
    // Each step takes "_<n>" off the name: the chain ends.
    for (; after[first]; first = after[first]->first) member.numbers.push_back(after[first]->second);
    std::reverse(member.numbers.begin(), member.numbers.end());
    auto& group = groups[first];
    if (group.empty()) group.push_back({first, {}});
    group.push_back(std::move(member));
  }
  std::vector<std::string> ordered(names.size());
  std::vector<bool> placed(names.size());
  std::vector<size_t> places;
  for (auto& [first, members] : groups) {
    places.clear();
    for (const Member& m : members) places.push_back(m.index);
    std::sort(places.begin(), places.end());
    std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.numbers < b.numbers; });
    for (size_t k = 0; k < members.size(); ++k) {
      ordered[places[k]] = std::move(names[members[k].index]);
      placed[places[k]] = true;
    }
  }
  for (size_t i = 0; i < names.size(); ++i)
    if (!placed[i]) ordered[i] = std::move(names[i]);
  names.swap(ordered);
}

// Why a file that is no regular file is not played.
std::string NotRegularText(mode_t mode) {
  if (S_ISDIR(mode)) return std::system_category().message(EISDIR);
  if (S_ISFIFO(mode)) return "Not a regular file but a named pipe (FIFO)";
  if (S_ISCHR(mode)) return "Not a regular file but a character device";
  if (S_ISBLK(mode)) return "Not a regular file but a block device";
  if (S_ISSOCK(mode)) return "Not a regular file but a socket";
  return "Not a regular file";
}

}  // namespace

void FileSet::SortIfScanned() {
  if (!sortBeforeUse_) return;
  // std::string compares like memcmp: ascending unsigned byte order.
  std::sort(names_.begin(), names_.end());
  // A sink's split files numbered _1 ... _10 would otherwise play _10 before _2.
  OrderNumberedNames(names_);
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
  // A FIFO's open waits for a writer, for ever when none comes, and a device's open may act on the
  // device: only a regular file is opened, and without waiting, since it may have been replaced by
  // something else after the look; the descriptor confirms what was opened.
  struct stat status {};
  if (::stat(name.c_str(), &status) != 0) ThrowFileError(std::system_category().message(errno), name);
  if (!S_ISREG(status.st_mode)) ThrowFileError(NotRegularText(status.st_mode), name);
  descriptor_ = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (descriptor_ < 0) ThrowFileError(std::system_category().message(errno), name);
  if (::fstat(descriptor_, &status) != 0) {
    const int error = errno;
    Close();
    ThrowFileError(std::system_category().message(error), name);
  }
  if (!S_ISREG(status.st_mode)) {
    Close();
    ThrowFileError(NotRegularText(status.st_mode), name);
  }
  // The flag has no use on a regular file: taken off again.
  if (const int flags = ::fcntl(descriptor_, F_GETFL); flags >= 0)
    (void)::fcntl(descriptor_, F_SETFL, flags & ~O_NONBLOCK);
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
