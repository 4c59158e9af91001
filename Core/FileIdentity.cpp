#include "Core/FileIdentity.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace Quillon::Corvane {

namespace fs = std::filesystem;

namespace {

// As many links as the kernel follows in one path before it gives up (ELOOP).
constexpr int MaxLinks = 40;

std::optional<std::pair<dev_t, ino_t>> FileOf(const fs::path& path, bool* stream = nullptr) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  if (stream != nullptr) *stream = S_ISCHR(status.st_mode) || S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode);
  return std::pair{status.st_dev, status.st_ino};
}

std::string Spelt(const FileLocation& location) { return location.path.lexically_normal().string(); }

}  // namespace

FileLocation LocateFile(const fs::path& given) {
  std::error_code error;
  fs::path path = given.is_absolute() ? given : fs::absolute(given, error);
  if (error) path = given;
  // A dangling link is followed by hand: opening it for writing makes its target.
  for (int hops = 0; hops < MaxLinks; ++hops) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) break;
    const fs::path target = fs::read_symlink(path, error);
    if (error) break;
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  FileLocation location;
  location.path = path;
  location.file = FileOf(path, &location.stream);
  if (const auto folder = FileOf(path.parent_path())) {
    location.entry = std::tuple{folder->first, folder->second, path.filename().string()};
  }
  return location;
}

bool SameFile(const FileLocation& a, const FileLocation& b) {
  if (a.file && b.file && *a.file == *b.file) return true;
  if (a.entry && b.entry) return *a.entry == *b.entry;
  return !a.entry && !b.entry && Spelt(a) == Spelt(b);
}

fs::path ShownPath(const FileLocation& location) {
  std::error_code error;
  fs::path shown = fs::weakly_canonical(location.path, error);
  return error ? location.path.lexically_normal() : shown;
}

std::string GivenAs(const fs::path& shown, const FileLocation& other) {
  const fs::path otherShown = ShownPath(other);
  return otherShown == shown ? std::string() : " (given as " + otherShown.string() + ")";
}

std::string LoadedFileWrittenText(const std::string& writer, const FileLocation& written, const FileLocation& loaded,
                                  std::string_view what, const std::string& other) {
  const fs::path shown = ShownPath(loaded);
  return writer + " would write the file " + shown.string() + GivenAs(shown, written) +
         ", which the flow was loaded from (its " + std::string(what) + "): writing it would destroy that file (give " +
         other + ")";
}

namespace FileClaims {

namespace {

// Indexed by both identities, so that a claim costs a lookup however many files are claimed; a
// file that did not exist when it was claimed is asked again (and indexed once it exists) only when
// a claim of an existing file could be it.
struct Registry {
  std::mutex mutex;
  std::multimap<std::pair<dev_t, ino_t>, const void*> files;
  std::multimap<std::tuple<dev_t, ino_t, std::string>, const void*> entries;
  std::multimap<std::string, const void*> spelt;  // folder not there when claimed
  std::vector<std::pair<const void*, fs::path>> unborn;

  bool Claimed(const FileLocation& location) {
    if (location.entry && entries.count(*location.entry) != 0) return true;
    if (!location.entry && spelt.count(Spelt(location)) != 0) return true;
    if (!location.file) return false;
    if (files.count(*location.file) != 0) return true;
    bool found = false;
    std::erase_if(unborn, [&](const auto& claim) {
      const auto file = FileOf(claim.second);
      if (!file) return false;
      files.emplace(*file, claim.first);
      found = found || *file == *location.file;
      return true;
    });
    return found;
  }

  void Add(const void* owner, const FileLocation& location) {
    if (location.entry) {
      entries.emplace(*location.entry, owner);
    } else {
      spelt.emplace(Spelt(location), owner);
    }
    if (location.file) {
      files.emplace(*location.file, owner);
    } else {
      unborn.emplace_back(owner, location.path);
    }
  }
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

template <class Map>
void EraseOwner(Map& map, const void* owner) {
  std::erase_if(map, [owner](const auto& claim) { return claim.second == owner; });
}

}  // namespace

bool TryClaim(const void* owner, const fs::path& path) {
  const FileLocation location = LocateFile(path);
  Registry& registry = TheRegistry();
  const std::lock_guard lock(registry.mutex);
  if (registry.Claimed(location)) return false;
  registry.Add(owner, location);
  return true;
}

void Claim(const void* owner, const fs::path& path) {
  const FileLocation location = LocateFile(path);
  Registry& registry = TheRegistry();
  const std::lock_guard lock(registry.mutex);
  registry.Add(owner, location);
}

void Release(const void* owner) {
  Registry& registry = TheRegistry();
  const std::lock_guard lock(registry.mutex);
  EraseOwner(registry.files, owner);
  EraseOwner(registry.entries, owner);
  EraseOwner(registry.spelt, owner);
  std::erase_if(registry.unborn, [owner](const auto& claim) { return claim.first == owner; });
}

}  // namespace FileClaims

namespace {

thread_local LoadedFileRecorder* currentRecorder = nullptr;

}  // namespace

LoadedFileRecorder::LoadedFileRecorder() : outer_(currentRecorder) { currentRecorder = this; }

LoadedFileRecorder::~LoadedFileRecorder() { currentRecorder = outer_; }

std::vector<LoadedFile> LoadedFileRecorder::Take() {
  std::vector<LoadedFile> files;
  std::deque<std::pair<std::string, uint32_t>> entries = files_.Take();
  files.reserve(entries.size());
  for (auto& [path, what] : entries) files.push_back({std::move(path), whats_[what]});
  return files;
}

void NoteLoadedFile(const fs::path& path, std::string_view what) {
  if (currentRecorder != nullptr) NoteLoadedFile(path.native(), what);
}

void NoteLoadedFile(const std::string& path, std::string_view what) {
  LoadedFileRecorder* recorder = currentRecorder;
  if (recorder == nullptr) return;
  const bool absolute = !path.empty() && path.front() == '/';  // as std::filesystem::path::is_absolute
  std::string made;
  if (!absolute) {
    std::error_code error;
    made = fs::absolute(path, error).native();
    if (error) made = path;
  }
  // An include fragment may be read more than once.
  const auto [entry, added] = absolute ? recorder->files_.Enter(path) : recorder->files_.Enter(std::move(made));
  if (!added) return;
  std::vector<std::string>& whats = recorder->whats_;
  auto kind = std::find(whats.begin(), whats.end(), what);
  if (kind == whats.end()) kind = whats.insert(whats.end(), std::string(what));
  *entry = static_cast<uint32_t>(kind - whats.begin());
}

std::optional<LoadedFile> LoadedFileAt(const FileLocation& location) {
  const LoadedFileRecorder* recorder = currentRecorder;
  if (recorder == nullptr) return std::nullopt;
  for (const auto& [path, what] : recorder->files_.Entries()) {
    if (SameFile(LocateFile(path), location)) return LoadedFile{path, recorder->whats_[what]};
  }
  return std::nullopt;
}

}  // namespace Quillon::Corvane
