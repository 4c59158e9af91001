#pragma once
// Files read and written whole: the flow's own files (flow, scope, augment, include fragments,
// parameter files, a compiled flow) and what a load writes beside them (the compiled flow, the
// Graphviz drawing).
//
// A reader is given a path, which may name anything: a FIFO would hold the open until a writer
// comes, a device would be read without end. The kind is judged on the descriptor opened (without
// waiting for a writer), so that what is judged is what is read, and the read takes the size that
// descriptor gave; a file that changes its size while read is refused, never read in part.
//
// A writer replaces a file only once the new bytes are whole beside it: a write that fails (a full
// disk, a file-size limit) leaves the file there as it was.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace Quillon::Corvane {

// Appends every byte of the regular file at `path` (symbolic links followed). Throws FileError
// naming the path: the system's reason when it cannot be opened or read ("No such file or
// directory", "Is a directory"); "Not a regular file (a FIFO)" (a character device, a block
// device, a socket) for any other kind; "Changed its size while it was read (N bytes when opened)"
// when the read ends before or after the size the open file had; a path holding a NUL byte, which
// no file name can. `bytes` is unchanged on failure.
void AppendRegularFile(std::vector<uint8_t>& bytes, const std::filesystem::path& path);
void AppendRegularFile(std::string& text, const std::filesystem::path& path);
// The same for a path as text: a load that lists a file per node makes no std::filesystem::path
// of each.
void AppendRegularFile(std::vector<uint8_t>& bytes, const std::string& path);
void AppendRegularFile(std::string& text, const std::string& path);

// Writes `bytes` as the whole file at `path` (symbolic links of its last part followed): into a
// new file of a name of its own beside it, created exclusively, which is then renamed over it. On
// failure that file is removed and the one at `path` is left as it was; FileError names `path` and
// the system's reason. A file there keeps its permission bits. A path that leads to a character
// device, FIFO or socket is written directly: what is written there is not kept to be replaced;
// so is a file one may write in a folder where no file may be made.
void ReplaceFile(const std::filesystem::path& path, std::span<const uint8_t> bytes);

}  // namespace Quillon::Corvane
