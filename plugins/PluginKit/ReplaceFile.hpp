#pragma once
// Rewriting a file whole or not at all, for the files the plug-ins rewrite (the calibration index,
// its archives): the new content goes to a temporary file in the same folder, reaches the disk, and
// is renamed over the file. Whatever fails on the way, the file keeps its old content; a reader
// sees either the old file or the new one, never an emptied or half-written one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace Quillon::Corvane {

// Replaces the content of `path` by `content` (creating the file when there is none). The new file
// keeps the permissions of the one it replaces. Throws std::runtime_error naming the file and the
// system's reason; the temporary file is removed then.
inline void ReplaceFileContent(const std::filesystem::path& path, std::string_view content) {
  static std::atomic<unsigned> counter{0};
  const auto fail = [&path](const std::string& what, int error) {
    throw std::runtime_error("Could not write " + path.string() + " (" + what + ": " +
                             std::generic_category().message(error) + ")");
  };
  // Created new, with the permissions the process's umask gives a new file.
  std::string temporary;
  int descriptor = -1;
  for (int attempt = 0; descriptor < 0; ++attempt) {
    temporary = path.string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (descriptor < 0 && (errno != EEXIST || attempt == 100)) fail("creating " + temporary, errno);
  }
  const auto abandon = [&](const std::string& what) {
    const int error = errno;
    if (descriptor >= 0) ::close(descriptor);
    ::unlink(temporary.c_str());
    fail(what, error);
  };
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0 && ::fchmod(descriptor, old.st_mode & 07777) != 0)
    abandon("setting the permissions");
  for (size_t written = 0; written < content.size();) {
    const ssize_t n = ::write(descriptor, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) abandon("writing " + temporary);
    written += static_cast<size_t>(n);
  }
  if (::fsync(descriptor) != 0) abandon("writing " + temporary);
  const int closed = ::close(descriptor);
  descriptor = -1;
  if (closed != 0) abandon("writing " + temporary);
  if (::rename(temporary.c_str(), path.c_str()) != 0) abandon("renaming " + temporary);
}

}  // namespace Quillon::Corvane
