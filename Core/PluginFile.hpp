#pragma once
// What the plug-in loader learns of a library from its file alone, before it loads it, so that no
// code of a library it refuses ever runs: the notes its sources recorded (Core/PluginNotes.hpp),
// whether it exports FactoryFunctions (and as what), whether it exports the stamp of a kit before
// the notes, the libraries it needs and the symbols it imports from a sanitizer runtime.
//
// A reader of outside input: an ELF shared library of this process's class, byte order and machine,
// read from memory (the whole file, read once: ReadFileImage). Every offset and size is checked
// against the image, sections that would be read twice are refused, and names are compared over at
// most a fixed number of bytes, so the work and the memory are at most a constant times the file's
// size (`steps` counts the work: headers, entries and bytes of notes visited).
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Quillon::Corvane {

struct PluginFileSymbol {
  unsigned char type = 0;  // STT_*
  uint64_t size = 0;
};

struct PluginFile {
  // The descriptors of the notes of owner PluginNotes::kOwner and type PluginNotes::kNoteType, as
  // words, in the file's order.
  std::vector<std::vector<uint32_t>> notes;
  // FactoryFunctions as a defined dynamic symbol; absent when the library does not export it.
  std::optional<PluginFileSymbol> factoryFunctions;
  // A defined dynamic symbol PluginInterfaceMark: the stamp of a kit before the notes.
  bool exportsOldInterfaceMark = false;
  // DT_NEEDED, in order, each cut to kNameLimit characters.
  std::vector<std::string> needed;
  // Symbols the library imports (undefined, not weak) whose names only a sanitizer runtime defines
  // ("__asan_", "__hwasan_", "__msan_", "__tsan_", "__ubsan_", "__lsan_", "__dfsan_" and
  // "__sanitizer_" prefixes), each cut to kNameLimit characters.
  std::vector<std::string> sanitizerImports;
  // The work done: section headers, notes' bytes, symbols and dynamic entries visited.
  size_t steps = 0;

  static constexpr size_t kNameLimit = 256;
};

// Throws std::runtime_error saying what is wrong for an image that is not an ELF shared library of
// this process's kind or whose tables do not lie within it.
PluginFile ReadPluginFile(std::span<const uint8_t> image);

// The ELF machine number of this process's processor.
uint16_t PluginFileMachine();

// Whether `name` is that of a sanitizer runtime library ("libasan.so.8", "libclang_rt.asan-x86_64.so",
// ...): such a runtime must be in a process from its start.
bool IsSanitizerRuntimeLibrary(const std::string& name);

// A file's bytes and the identity they were read under.
struct FileImage {
  std::vector<uint8_t> bytes;
  struct stat identity {};
};

// Reads the regular file `path` whole through one descriptor; throws std::runtime_error (with the
// system's reason) when it cannot be read, is larger than `limit`, or changed while it was read.
FileImage ReadFileImage(const std::filesystem::path& path, size_t limit);

// Whether `path` still names the file that `image` was read from, unchanged (device, inode, size,
// modification and status-change times).
bool StillTheFileRead(const FileImage& image, const std::filesystem::path& path);

}  // namespace Quillon::Corvane
