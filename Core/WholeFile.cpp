#include "Core/WholeFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FileIdentity.hpp"

namespace Quillon::Corvane {

namespace fs = std::filesystem;

namespace {

// Names of new files beside the one they replace: tried until one is made exclusively.
constexpr int kNameTries = 100;
// Of the replaced file's name, at most this much goes into the new file's name (NAME_MAX is 255).
constexpr size_t kNameKept = 180;

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return fd_; }
  // Closes now, with the system's answer (a write-back error shows here): 0 or an errno.
  int Close() {
    const int result = ::close(std::exchange(fd_, -1));
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

std::string SystemText(int error) { return std::strerror(error != 0 ? error : EIO); }

// The path for messages, a NUL byte in it shown as "\0".
std::string PathText(const std::string& path) {
  std::string text;
  for (const char c : path) text += c == '\0' ? std::string("\\0") : std::string(1, c);
  return text;
}

void RefuseNulByte(const std::string& path) {
  if (path.find('\0') != std::string::npos) ThrowFileError("A path holding a NUL byte names no file", PathText(path));
}

const char* KindText(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

// The refusal of a file of `mode` that is no regular file.
[[noreturn]] void RefuseKind(mode_t mode, const std::string& path) {
  if (S_ISDIR(mode)) ThrowFileError(SystemText(EISDIR), path);
  ThrowFileError(std::string("Not a regular file (") + KindText(mode) + ")", path);
}

// `path` as the system takes it (a std::filesystem::path's native text).
template <class Bytes>
void AppendTo(Bytes& bytes, const std::string& path) {
  RefuseNulByte(path);
  // Without O_NONBLOCK a FIFO would hold the open until a writer comes; a regular file reads alike
  // either way.
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.Get() < 0) {
    const int cause = errno;
    struct stat status {};
    // A socket is refused by the open itself, in words that do not say why.
    if (cause == ENXIO && ::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode))
      RefuseKind(status.st_mode, path);
    ThrowFileError(SystemText(cause), path);
  }
  struct stat status {};
  if (::fstat(file.Get(), &status) != 0) ThrowFileError(SystemText(errno), path);
  if (!S_ISREG(status.st_mode)) RefuseKind(status.st_mode, path);

  // One byte more than the size, so that a file grown since it was opened shows in the read.
  const size_t size = static_cast<size_t>(status.st_size);
  const size_t start = bytes.size();
  bytes.resize(start + size + 1);
  size_t got = 0;
  while (got <= size) {
    const ssize_t read = ::read(file.Get(), bytes.data() + start + got, size + 1 - got);
    if (read < 0 && errno == EINTR) continue;
    if (read < 0) {
      const int cause = errno;
      bytes.resize(start);
      ThrowFileError(SystemText(cause), path);
    }
    if (read == 0) break;
    got += static_cast<size_t>(read);
  }
  if (got != size) {
    bytes.resize(start);
    ThrowFileError("Changed its size while it was read (" + std::to_string(size) + " bytes when opened)", path);
  }
  bytes.resize(start + size);
}

// Writes all of `bytes` to `fd`: 0, or the errno of the write that failed.
int WriteAll(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    if (written == 0) return EIO;
    done += static_cast<size_t>(written);
  }
  return 0;
}

// A stream keeps nothing to replace: written in place, as an open for writing does.
void WriteInPlace(const fs::path& target, const fs::path& given, std::span<const uint8_t> bytes) {
  Descriptor file(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666));
  if (file.Get() < 0) ThrowFileError(SystemText(errno), given.string());
  int cause = WriteAll(file.Get(), bytes);
  const int closed = file.Close();
  if (cause == 0) cause = closed;
  if (cause != 0) ThrowFileError(SystemText(cause), given.string());
}

}  // namespace

void AppendRegularFile(std::vector<uint8_t>& bytes, const fs::path& path) { AppendTo(bytes, path.native()); }

void AppendRegularFile(std::string& text, const fs::path& path) { AppendTo(text, path.native()); }

void AppendRegularFile(std::vector<uint8_t>& bytes, const std::string& path) { AppendTo(bytes, path); }

void AppendRegularFile(std::string& text, const std::string& path) { AppendTo(text, path); }

void ReplaceFile(const fs::path& path, std::span<const uint8_t> bytes) {
  RefuseNulByte(path.native());
  const FileLocation location = LocateFile(path);
  const fs::path& target = location.path;
  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) ThrowFileError(SystemText(EISDIR), path.string());
  if (location.stream) {
    WriteInPlace(target, path, bytes);
    return;
  }

  static std::atomic<uint64_t> made{0};
  const std::string name = target.filename().string().substr(0, kNameKept);
  fs::path fresh;
  int fd = -1;
  for (int tries = 0; fd < 0; ++tries) {
    fresh = target.parent_path() /
            ("." + name + "." + std::to_string(::getpid()) + "." + std::to_string(made.fetch_add(1)) + ".tmp");
    fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd >= 0 || (errno == EEXIST && tries + 1 < kNameTries)) continue;
    const int cause = errno;
    // A file one may write in a folder one may not add to: written in place, as it always was.
    if ((cause == EACCES || cause == EPERM) && exists && S_ISREG(existing.st_mode) &&
        ::access(target.c_str(), W_OK) == 0) {
      WriteInPlace(target, path, bytes);
      return;
    }
    ThrowFileError(SystemText(cause), path.string());
  }
  Descriptor file(fd);
  // The file it replaces keeps its permission bits (whoever may read it still may).
  if (exists && S_ISREG(existing.st_mode)) (void)::fchmod(file.Get(), existing.st_mode & 07777);
  int cause = WriteAll(file.Get(), bytes);
  const int closed = file.Close();
  if (cause == 0) cause = closed;
  if (cause == 0 && ::rename(fresh.c_str(), target.c_str()) != 0) cause = errno;
  if (cause != 0) {
    ::unlink(fresh.c_str());
    ThrowFileError(SystemText(cause), path.string());
  }
}

}  // namespace Quillon::Corvane
