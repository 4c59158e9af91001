#pragma once
// Whether two paths lead to one file, however they are spelt: by the file's device and inode when
// it exists, and by the folder it would be made in (its device and inode) and its name there when
// it does not exist yet. Symbolic links of the last part are followed, dangling ones too (writing
// through a dangling link makes its target), so a link to a file and the file are one.
//
// FileClaims: the files the running flows of this process read or write, so that a file a sink
// names while it runs (a split name) never truncates a file another node of a running flow uses.
//
// LoadedFiles: the files the load of a flow reads (its flow file, scope file, include fragments,
// augment files and parameter files), so that no sink of the flow writes one.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "Common/KeyTable.hpp"

namespace Quillon::Corvane {

struct FileLocation {
  // The file as the path gives it, with the symbolic links of its last part followed.
  std::filesystem::path path;
  // Device and inode of the file; absent when it does not exist (or cannot be asked).
  std::optional<std::pair<dev_t, ino_t>> file;
  // Device and inode of the folder the file is (or would be) in, and its name there; absent when
  // the folder does not exist.
  std::optional<std::tuple<dev_t, ino_t, std::string>> entry;
  // The file is a character device, a FIFO or a socket: what is written to it flows on and is not
  // kept in it, so no writer can overwrite what another wrote.
  bool stream = false;
};

// Where `path` leads now (a relative path against the current directory).
FileLocation LocateFile(const std::filesystem::path& path);

// Whether the two locations are one file: the same existing file, or the same name in the same
// folder; paths neither of whose folders exists compare as written, made absolute and normal.
bool SameFile(const FileLocation& a, const FileLocation& b);

// The path for messages: symbolic links and "." or ".." resolved as far as the path exists.
std::filesystem::path ShownPath(const FileLocation& location);

// " (given as <path>)" when `other` spells the file otherwise than `shown` (a ShownPath).
std::string GivenAs(const std::filesystem::path& shown, const FileLocation& other);

// The refusal of `writer` (a node, a keyword of the load) writing `written`, which is the file
// `loaded` the flow was loaded from (`what` it was to the load): "<writer> would write the file F
// (given as G), which the flow was loaded from (its <what>): writing it would destroy that file
// (give <other>)".
std::string LoadedFileWrittenText(const std::string& writer, const FileLocation& written, const FileLocation& loaded,
                                  std::string_view what, const std::string& other);

namespace FileClaims {

// Claims `path` for `owner` unless a claim of any owner (`owner` included) is one file with it;
// false when it is claimed already.
bool TryClaim(const void* owner, const std::filesystem::path& path);
// Claims `path` for `owner`, whether or not it is claimed already.
void Claim(const void* owner, const std::filesystem::path& path);
// Drops every claim of `owner`.
void Release(const void* owner);

}  // namespace FileClaims

// A file the load of a flow read, with what it was to the load ("flow file", "scope file", "include
// flow fragment file", "augment flow file", "parameter file").
struct LoadedFile {
  std::string path;  // absolute; a flow of many nodes may list a file per node
  std::string what;
};

// While a recorder lives on a thread, NoteLoadedFile records every file read on that thread into
// the innermost one.
class LoadedFileRecorder {
 public:
  LoadedFileRecorder();
  ~LoadedFileRecorder();
  LoadedFileRecorder(const LoadedFileRecorder&) = delete;
  LoadedFileRecorder& operator=(const LoadedFileRecorder&) = delete;

  // The files noted so far, each once, in the order first read; the recorder is empty afterwards.
  std::vector<LoadedFile> Take();

 private:
  friend void NoteLoadedFile(const std::string& path, std::string_view what);
  friend std::optional<LoadedFile> LoadedFileAt(const FileLocation& location);
  // What each path was to the load, by its place in whats_: a flow may list a parameter file per
  // node, and the few kinds of file are held once.
  PathTable<uint32_t> files_;
  std::vector<std::string> whats_;
  LoadedFileRecorder* outer_ = nullptr;
};

// Called by the flow loader for each file it has read; does nothing without a recorder.
void NoteLoadedFile(const std::filesystem::path& path, std::string_view what);
// The same for a path as text (native).
void NoteLoadedFile(const std::string& path, std::string_view what);
inline void NoteLoadedFile(const char* path, std::string_view what) { NoteLoadedFile(std::string(path), what); }

// The file noted so far in this thread's innermost recorder that is one file with `location`
// (SameFile), the first one noted; absent when none is, or without a recorder.
std::optional<LoadedFile> LoadedFileAt(const FileLocation& location);

}  // namespace Quillon::Corvane
