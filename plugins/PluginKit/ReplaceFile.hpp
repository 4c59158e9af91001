#pragma once
// Rewriting a file whole or not at all, for the files the plug-ins rewrite (the calibration index,
// its archives): the new content goes to a temporary file in the same folder, reaches the disk, and
// is renamed over the file, and the folder's entry reaches the disk too. Whatever fails on the way,
// the file keeps its old content; a reader sees either the old file or the new one, never an
// emptied or half-written one. A symbolic link is followed: its final target is replaced (the
// temporary file lies beside the target), so a file shared through a link keeps being shared.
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
  // The file itself: the end of the chain of links `path` may be (a link's target is relative to
  // the link's folder). A target that does not exist yet is created, as writing through the link
  // would create it.
  std::filesystem::path target = path;
  for (int hops = 0;; ++hops) {
    struct stat entry {};
    if (::lstat(target.c_str(), &entry) != 0 || !S_ISLNK(entry.st_mode)) break;
    if (hops == 40) fail("following the links to the file", ELOOP);
    std::error_code error;
    const std::filesystem::path next = std::filesystem::read_symlink(target, error);
    if (error) fail("reading the link " + target.string(), error.value());
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  // Created new, with the permissions the process's umask gives a new file.
  std::string temporary;
  int descriptor = -1;
  for (int attempt = 0; descriptor < 0; ++attempt) {
    temporary = target.string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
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
  if (::stat(target.c_str(), &old) == 0 && ::fchmod(descriptor, old.st_mode & 07777) != 0)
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
  if (::rename(temporary.c_str(), target.c_str()) != 0) abandon("renaming " + temporary);
  // The rename is an entry of the folder: until the folder reaches the disk, a crash may bring the
  // old file back.
  const int folderDescriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderDescriptor < 0) fail("opening the folder " + folder.string() + " to sync it", errno);
  const int synced = ::fsync(folderDescriptor) == 0 ? 0 : errno;
  ::close(folderDescriptor);
  if (synced != 0 && synced != EINVAL) fail("syncing the folder " + folder.string(), synced);
}

}  // namespace Quillon::Corvane
