#pragma once
// What the plug-in loader learns of a library from its file alone, before it loads it, so that no
// code of a library it refuses ever runs: the notes its sources recorded (Core/PluginNotes.hpp),
// whether it exports FactoryFunctions (and as what), whether it exports the stamp of a kit before
// the notes, the libraries it needs and the symbols it imports from a sanitizer runtime.
//
// A reader of outside input: an ELF shared library of this process's class, byte order and machine.
// It reads only what it judges, each piece once and bounded by its own size: the ELF header, the
// section table, the dynamic symbols with their strings, and (of a library that exports
// FactoryFunctions) the note sections and the dynamic section; a section it does not judge costs
// nothing however large. Every offset and size is checked against the file's size before it is
// read, note sections that would be read twice are refused, and names are compared over at most a
// fixed number of bytes, so the work and the memory are at most a constant times the file's size
// (`steps` counts the work: headers, entries and bytes of notes visited; `bytesRead` the bytes).
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Quillon::Corvane {

// Where the reader takes a file's bytes from, a range at a time.
class PluginFileBytes {
 public:
  virtual ~PluginFileBytes() = default;
  virtual uint64_t Size() const = 0;
  // Fills `into` with the bytes at `offset`; the reader asks only for ranges within Size(). Throws
  // std::runtime_error when they cannot be read.
  virtual void Read(uint64_t offset, std::span<uint8_t> into) const = 0;
};

// Bytes in memory (the tests, the fuzz harness).
class PluginFileInMemory final : public PluginFileBytes {
 public:
  explicit PluginFileInMemory(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  uint64_t Size() const override { return bytes_.size(); }
  void Read(uint64_t offset, std::span<uint8_t> into) const override;

 private:
  std::span<const uint8_t> bytes_;
};

// A regular file, read through the one descriptor it was opened with, and its identity then
// (device, inode, size, modification and status-change times).
class PluginFileOnDisk final : public PluginFileBytes {
 public:
  // Throws std::runtime_error ("cannot open the library: <the system's reason>", "not a regular
  // file").
  explicit PluginFileOnDisk(const std::filesystem::path& path);
  ~PluginFileOnDisk() override;
  PluginFileOnDisk(const PluginFileOnDisk&) = delete;
  PluginFileOnDisk& operator=(const PluginFileOnDisk&) = delete;

  uint64_t Size() const override { return static_cast<uint64_t>(identity_.st_size); }
  // Throws "cannot read the library: <reason>", or "the library changed while it was read" when it
  // ends early.
  void Read(uint64_t offset, std::span<uint8_t> into) const override;

  // Whether the file opened is as it was when opened.
  bool Unchanged() const;
  // Whether `path` names the file opened, as it was when opened.
  bool StillNamedBy(const std::filesystem::path& path) const;

 private:
  int fd_ = -1;
  struct stat identity_ {};
};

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
  // The bytes read from the file.
  uint64_t bytesRead = 0;

  static constexpr size_t kNameLimit = 256;
};

enum class PluginFileReading {
  // As the loader judges a library: the notes and the needed libraries only of one that exports
  // FactoryFunctions (any other is no plug-in, whatever they hold).
  AsTheLoader,
  // Every table, whatever the library exports.
  Whole,
};

// Throws std::runtime_error saying what is wrong for a file that is not an ELF shared library of
// this process's kind or whose tables do not lie within it.
PluginFile ReadPluginFile(const PluginFileBytes& file, PluginFileReading reading = PluginFileReading::AsTheLoader);
// The whole of an image in memory.
PluginFile ReadPluginFile(std::span<const uint8_t> image);

// One note of a note section, as the ELF layout places it: the descriptor at 12 + the name's size
// rounded up (as a whole) to the section's alignment (4 below 4, else 4 or 8), the next note after
// the descriptor rounded up alike.
struct PluginFileNote {
  uint64_t section = 0;  // the index of its section
  std::string name;      // the owner, its namesz bytes as they lie (the NUL included)
  uint32_t type = 0;
  std::vector<uint8_t> descriptor;
};

// Every note of every note section of the file, in the section table's order (what readelf -n
// shows of a file with section headers); throws as ReadPluginFile does.
std::vector<PluginFileNote> ReadPluginFileNotes(const PluginFileBytes& file);

// The ELF machine number of this process's processor.
uint16_t PluginFileMachine();

// Whether `name` is that of a sanitizer runtime library ("libasan.so.8", "libclang_rt.asan-x86_64.so",
// ...): such a runtime must be in a process from its start.
bool IsSanitizerRuntimeLibrary(const std::string& name);

}  // namespace Quillon::Corvane
