/*
 * Reads what can be judged of an ELF shared library from its bytes alone, through any
 * PluginFileBytes source. Image bounds every read against the file's size and adds each read to
 * `bytesRead`; the steps in order are ReadSections, locating the single dynamic symbol table and
 * dynamic section, ReadSymbols, then (unless the loader's reading finds no FactoryFunctions) the
 * note sections and ReadDynamic, each adding to `steps`. Every refusal is a std::runtime_error
 * with a readable reason. PluginFileOnDisk supplies the bytes through one descriptor and records
 * the file's stat identity, so callers can check later that the file neither changed nor was
 * replaced.
 */
#include "Core/PluginFile.hpp"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "Core/PluginNotes.hpp"

namespace Quillon::Corvane {

namespace {

// This process's kind of ELF file.
using Ehdr = ElfW(Ehdr);
using Shdr = ElfW(Shdr);
using Sym = ElfW(Sym);
using Dyn = ElfW(Dyn);
// Compared with the identification bytes, so only files of this process's word size and byte order
// are read; the Ehdr, Shdr, Sym and Dyn layouts above depend on that.
constexpr unsigned char kClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kData = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
#if defined(__x86_64__)
// Compared with e_machine; a processor missing from this list stops the build instead of accepting
// every machine.
constexpr uint16_t kMachine = EM_X86_64;
#elif defined(__i386__)
constexpr uint16_t kMachine = EM_386;
#elif defined(__aarch64__)
constexpr uint16_t kMachine = EM_AARCH64;
#elif defined(__arm__)
constexpr uint16_t kMachine = EM_ARM;
#elif defined(__riscv)
constexpr uint16_t kMachine = EM_RISCV;
#elif defined(__powerpc64__)
constexpr uint16_t kMachine = EM_PPC64;
#elif defined(__s390x__)
constexpr uint16_t kMachine = EM_S390;
#else
#error "the plug-in file reader knows no ELF machine number for this processor"
#endif

// Every refusal of the file's content is this one exception type, which FileRefusal in the loader
// catches and turns into a message.
[[noreturn]] void RefuseImage(const std::string& what) { throw std::runtime_error(what); }

// The file, every range checked against its size before it is read, and the bytes read counted.
class Image {
 public:
  // Holds references: both the byte source and `facts` must outlive the Image. The size is fetched
  // once and used for every bounds check.
  Image(const PluginFileBytes& file, PluginFile& facts) : file_(file), size_(file.Size()), facts_(facts) {}

  uint64_t Size() const { return size_; }

  // Whether [offset, offset + count * size) lies within the file.
  bool Holds(uint64_t offset, uint64_t count, uint64_t size) const {
    // Divides instead of multiplying, so a huge count cannot overflow. Example: a 100-byte file,
    // offset 90, three 4-byte items: room 10, 10/4 = 2, and 3 > 2 refuses. A size of 0 fits at any
    // offset up to the end.
    if (offset > size_) return false;
    const uint64_t room = size_ - offset;
    return size == 0 || count <= room / size;
  }

  template <class T>
  T At(uint64_t offset, const char* what) const {
    if (!Holds(offset, 1, sizeof(T)))
      RefuseImage(std::string(what) + " at " + std::to_string(offset) + " lies beyond the file's " +
                  std::to_string(size_) + " bytes");
    // Filled bytewise, so T must be a plain layout type such as an ELF header.
    T value;
    ReadInto(offset, std::span<uint8_t>(reinterpret_cast<uint8_t*>(&value), sizeof(T)));
    return value;
  }

  std::vector<uint8_t> Bytes(uint64_t offset, uint64_t size, const char* what) const {
    if (!Holds(offset, 1, size))
      RefuseImage(std::string(what) + " (" + std::to_string(size) + " bytes at " + std::to_string(offset) +
                  ") lies beyond the file's " + std::to_string(size_) + " bytes");
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    ReadInto(offset, bytes);
    return bytes;
  }

 private:
  void ReadInto(uint64_t offset, std::span<uint8_t> into) const {
    // Empty ranges never reach the source and add nothing to `bytesRead`.
    if (into.empty()) return;
    file_.Read(offset, into);
    facts_.bytesRead += into.size();
  }

  const PluginFileBytes& file_;
  uint64_t size_ = 0;
  PluginFile& facts_;
};

// A string table; names are read up to their NUL, at most `limit` characters.
class StringTable {
 public:
  StringTable() = default;
  explicit StringTable(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

  // The name at `offset`, cut to `limit` characters; refused past the table.
  std::string_view Name(uint64_t offset, size_t limit, const char* what) const {
    // An offset equal to the table's size is refused too. A name with no NUL before the limit or
    // the table's end is cut there, not refused.
    if (offset >= bytes_.size()) RefuseImage(std::string(what) + "'s name lies beyond its string table");
    const auto* start = reinterpret_cast<const char*>(bytes_.data()) + offset;
    // Example: a 10-byte table, offset 4, limit 256: the search runs over 6 bytes.
    const size_t room = std::min<uint64_t>(bytes_.size() - offset, limit);
    return {start, static_cast<size_t>(std::find(start, start + room, '\0') - start)};
  }

 private:
  std::vector<uint8_t> bytes_;
};

std::vector<uint8_t> SectionBytes(const Image& image, const Shdr& section, const char* what) {
  // An SHT_NOBITS section has an offset and size but occupies nothing in the file, so reading at
  // its offset would return unrelated bytes.
  if (section.sh_type == SHT_NOBITS) RefuseImage(std::string(what) + " has no bytes in the file");
  return image.Bytes(section.sh_offset, section.sh_size, what);
}

// The ELF header and the section table, checked.
struct Sections {
  Ehdr header{};
  std::vector<Shdr> table;
};

Sections ReadSections(const Image& image, PluginFile& facts) {
  if (image.Size() < EI_NIDENT) RefuseImage("not an ELF file");
  const auto ident = image.Bytes(0, EI_NIDENT, "the ELF identification");
  if (std::memcmp(ident.data(), ELFMAG, SELFMAG) != 0) RefuseImage("not an ELF file");
  if (ident[EI_CLASS] != kClass || ident[EI_DATA] != kData)
    RefuseImage(std::string("an ELF file of another class or byte order (") +
                (ident[EI_CLASS] == ELFCLASS64 ? "64" : "32") + "-bit, " +
                (ident[EI_DATA] == ELFDATA2LSB ? "little" : "big") + "-endian)");
  Sections sections;
  // Read only after the class and byte order match, so the Ehdr layout fits the bytes.
  const Ehdr& header = sections.header = image.At<Ehdr>(0, "the ELF header");
  if (header.e_machine != kMachine)
    RefuseImage("an ELF file for another processor (machine " + std::to_string(header.e_machine) + ", this one " +
                std::to_string(kMachine) + ")");
  if (header.e_type != ET_DYN)
    RefuseImage("an ELF file that is no shared library (type " + std::to_string(header.e_type) + ")");
  // An offset of 0 means the file has no section table.
  if (header.e_shoff == 0)
    RefuseImage("a shared library without section headers, whose exports cannot be read from the file");
  if (header.e_shentsize != sizeof(Shdr))
    RefuseImage("section headers of " + std::to_string(header.e_shentsize) + " bytes, not " +
                std::to_string(sizeof(Shdr)));
  // More sections than e_shnum holds: the count is in section 0's size.
  uint64_t count = header.e_shnum;
  // Extended numbering: an e_shnum of 0 means section 0's sh_size holds the count. When that is 0
  // too, the table is empty.
  if (count == 0) count = image.At<Shdr>(header.e_shoff, "a section header").sh_size;
  // Checked before `count * sizeof(Shdr)` below, so that product cannot overflow.
  if (!image.Holds(header.e_shoff, count, sizeof(Shdr)))
    RefuseImage(std::to_string(count) + " section headers at " + std::to_string(header.e_shoff) +
                " lie beyond the file's " + std::to_string(image.Size()) + " bytes");
  const auto table = image.Bytes(header.e_shoff, count * sizeof(Shdr), "the section headers");
  sections.table.resize(static_cast<size_t>(count));
  // An empty vector's data() may be null, so memcpy runs only with bytes to copy.
  if (count > 0) std::memcpy(sections.table.data(), table.data(), table.size());
  facts.steps += sections.table.size();
  return sections;
}

// The note sections in the table's order; their bytes together may be no more than the file's, so
// that no file makes the reader read it many times over through sections over the same bytes.
std::vector<uint64_t> NoteSections(const Image& image, const Sections& sections) {
  std::vector<uint64_t> notes;
  uint64_t noteBytes = 0;
  for (uint64_t i = 0; i < sections.table.size(); ++i) {
    const Shdr& section = sections.table[i];
    if (section.sh_type != SHT_NOTE) continue;
    // Each section is bounds-checked before its size is added, so each addend is at most the
    // file's size and the sum cannot wrap.
    if (!image.Holds(section.sh_offset, 1, section.sh_size))
      RefuseImage("a note section (" + std::to_string(section.sh_size) + " bytes at " +
                  std::to_string(section.sh_offset) + ") lies beyond the file's " + std::to_string(image.Size()) +
                  " bytes");
    noteBytes += section.sh_size;
    // Example: a 1000-byte file with two 600-byte note sections at the same offset gives a sum of
    // 1200 and is refused.
    if (noteBytes > image.Size()) RefuseImage("note sections that overlap");
    notes.push_back(i);
  }
  return notes;
}

// The notes of one note section, each handed to `take` (name, type, descriptor). The descriptor
// lies at 12 + the name's size rounded up as a whole to the alignment, and the next note at the
// descriptor's end rounded up alike; the last note's padding may be left out. Alignments below 4
// are taken as 4 (as readelf does); others than 4 and 8 are no note layout.
template <class Take>
void ReadNotes(std::span<const uint8_t> bytes, uint64_t alignment, PluginFile& file, Take&& take) {
  // Alignments 0 through 4 pass here and are treated as 4.
  if (alignment > 4 && alignment != 8)
    RefuseImage("a note section aligned to " + std::to_string(alignment) + " bytes, where notes lie at 4 or 8");
  const uint64_t align = alignment == 8 ? 8 : 4;
  // Rounds up to a multiple of `align`: 17 becomes 20 with 4, 24 with 8.
  const auto padded = [align](uint64_t size) { return (size + align - 1) / align * align; };
  uint64_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 12) RefuseImage("a note is cut short");
    uint32_t head[3];
    // Copied out because the section's bytes need not be aligned for uint32_t; native byte order
    // is correct since the file's matches.
    std::memcpy(head, bytes.data() + at, sizeof head);
    const uint64_t nameSize = head[0];
    const uint64_t descSize = head[1];
    const uint64_t room = bytes.size() - at;
    // `room` is at least 12 here, so `room - 12` cannot underflow.
    if (nameSize > room - 12) RefuseImage("a note's name runs past its section");
    // Example: a 5-byte name with alignment 4: 12 + 5 = 17, so the descriptor begins at 20.
    const uint64_t descAt = padded(12 + nameSize);
    // `descAt > room` is tested first, so `room - descAt` never underflows.
    if (descAt > room || descSize > room - descAt) RefuseImage("a note runs past its section");
    // One step per note, plus one per 4 bytes of its header, name and descriptor.
    file.steps += 1 + (12 + nameSize + descSize) / 4;
    take(bytes.subspan(static_cast<size_t>(at + 12), static_cast<size_t>(nameSize)), head[2],
         bytes.subspan(static_cast<size_t>(at + descAt), static_cast<size_t>(descSize)));
    // Can move past the end when the last note omits its padding; the loop then ends.
    at += padded(descAt + descSize);
  }
}

constexpr std::array<std::string_view, 8> kSanitizerPrefixes{"__asan_",  "__hwasan_", "__msan_",  "__tsan_",
                                                             "__ubsan_", "__lsan_",   "__dfsan_", "__sanitizer_"};

bool IsSanitizerSymbol(std::string_view name) {
  return std::any_of(kSanitizerPrefixes.begin(), kSanitizerPrefixes.end(),
                     [name](std::string_view prefix) { return name.starts_with(prefix); });
}

// The string tables of the dynamic symbols and of the dynamic section, each read once (they are
// mostly one).
class LinkedStringTables {
 public:
  LinkedStringTables(const Image& image, const Sections& sections) : image_(image), sections_(sections) {}

  // Caches one table, keyed by the linked index. The returned reference is valid only until a call
  // for a different link replaces `table_`. Link 0 (SHN_UNDEF) or an index past the table is
  // refused.
  const StringTable& Of(const Shdr& section, const char* what, const char* tableWhat) {
    if (section.sh_link == 0 || section.sh_link >= sections_.table.size())
      RefuseImage(std::string(what) + " links to no string table");
    if (read_ && index_ == section.sh_link) return table_;
    const Shdr& strings = sections_.table[section.sh_link];
    if (strings.sh_type != SHT_STRTAB) RefuseImage(std::string(what) + " links to a section that is no string table");
    table_ = StringTable(SectionBytes(image_, strings, tableWhat));
    index_ = section.sh_link;
    read_ = true;
    return table_;
  }

 private:
  const Image& image_;
  const Sections& sections_;
  StringTable table_;
  uint64_t index_ = 0;
  bool read_ = false;
};

void ReadSymbols(const Image& image, const Shdr& symbols, const StringTable& names, PluginFile& file) {
  const auto table = SectionBytes(image, symbols, "the dynamic symbol table");
  // The caller has checked sh_entsize; a partial trailing entry is ignored.
  const size_t count = table.size() / sizeof(Sym);
  // Entry 0 is the reserved null symbol.
  for (size_t i = 1; i < count; ++i) {
    ++file.steps;
    Sym symbol;
    std::memcpy(&symbol, table.data() + i * sizeof(Sym), sizeof(Sym));
    const std::string_view name = names.Name(symbol.st_name, PluginFile::kNameLimit, "a dynamic symbol");
    // ELF32_ST_BIND and ELF64_ST_BIND are the same macro (the high four bits).
    const unsigned char binding = ELF64_ST_BIND(symbol.st_info);
    // Among undefined symbols, only global ones are recorded as sanitizer imports; weak references
    // are not.
    if (symbol.st_shndx == SHN_UNDEF) {
      if (binding == STB_GLOBAL && IsSanitizerSymbol(name)) file.sanitizerImports.emplace_back(name);
      continue;
    }
    // Local and other bindings export nothing.
    if (binding != STB_GLOBAL && binding != STB_WEAK && binding != STB_GNU_UNIQUE) continue;
    // If the name occurs more than once, the last defined entry wins.
    if (name == "FactoryFunctions") {
      file.factoryFunctions = PluginFileSymbol{static_cast<unsigned char>(ELF64_ST_TYPE(symbol.st_info)),
                                               static_cast<uint64_t>(symbol.st_size)};
    } else if (name == "PluginInterfaceMark") {
      file.exportsOldInterfaceMark = true;
    }
  }
}

void ReadDynamic(const Image& image, const Shdr& dynamic, const StringTable& names, PluginFile& file) {
  const auto entries = SectionBytes(image, dynamic, "the dynamic section");
  // Stops at DT_NULL or at the last whole entry.
  for (size_t at = 0; at + sizeof(Dyn) <= entries.size(); at += sizeof(Dyn)) {
    ++file.steps;
    Dyn entry;
    std::memcpy(&entry, entries.data() + at, sizeof(Dyn));
    if (entry.d_tag == DT_NULL) break;
    if (entry.d_tag == DT_NEEDED)
      file.needed.emplace_back(names.Name(entry.d_un.d_val, PluginFile::kNameLimit, "a needed library"));
  }
}

}  // namespace

void PluginFileInMemory::Read(uint64_t offset, std::span<uint8_t> into) const {
  // The test on `offset` is done first, so the subtraction cannot underflow. Image checks every
  // range first, so reaching the throw is a logic error rather than bad input.
  if (offset > bytes_.size() || into.size() > bytes_.size() - offset)
    throw std::logic_error("a read past the end of the bytes in memory");
  std::memcpy(into.data(), bytes_.data() + offset, into.size());
}

PluginFile ReadPluginFile(const PluginFileBytes& bytes, PluginFileReading reading) {
  PluginFile file;
  const Image image(bytes, file);
  const Sections sections = ReadSections(image, file);

  std::optional<Shdr> symbols, dynamic;
  // More than one of either section is refused, not resolved by picking one.
  for (const Shdr& section : sections.table) {
    if (section.sh_type == SHT_DYNSYM) {
      if (symbols) RefuseImage("two dynamic symbol tables");
      symbols = section;
    } else if (section.sh_type == SHT_DYNAMIC) {
      if (dynamic) RefuseImage("two dynamic sections");
      dynamic = section;
    }
  }
  LinkedStringTables strings(image, sections);
  if (symbols) {
    // The ElfW(Sym) layout is copied straight from the bytes, so another entry size is refused.
    if (symbols->sh_entsize != sizeof(Sym))
      RefuseImage("dynamic symbols of " + std::to_string(symbols->sh_entsize) + " bytes, not " +
                  std::to_string(sizeof(Sym)));
    ReadSymbols(image, *symbols, strings.Of(*symbols, "the dynamic symbol table", "the dynamic string table"), file);
  }
  // A library that exports no FactoryFunctions is no plug-in: nothing else of it is judged.
  if (!file.factoryFunctions && reading == PluginFileReading::AsTheLoader) return file;

  for (const uint64_t index : NoteSections(image, sections)) {
    const Shdr& section = sections.table[index];
    const auto notes = SectionBytes(image, section, "a note section");
    ReadNotes(notes, section.sh_addralign, file,
              [&file](std::span<const uint8_t> name, uint32_t type, std::span<const uint8_t> descriptor) {
                // Only the owner and type the plug-in kit records are kept. The name must be
                // exactly `sizeof PluginNotes::kOwner` bytes and equal to them.
                if (type != PluginNotes::kNoteType ||
                    std::string_view(reinterpret_cast<const char*>(name.data()), name.size()) !=
                        std::string_view(PluginNotes::kOwner, sizeof PluginNotes::kOwner))
                  return;
                // The descriptor is stored as 32-bit words, so a size that is not a multiple of 4
                // is refused.
                if (descriptor.size() % 4 != 0)
                  RefuseImage("a plug-in note of " + std::to_string(descriptor.size()) + " bytes, not whole words");
                std::vector<uint32_t> words(descriptor.size() / 4);
                if (!words.empty()) std::memcpy(words.data(), descriptor.data(), descriptor.size());
                file.notes.push_back(std::move(words));
              });
  }
  // Read after the notes, and with the loader's reading only for a library exporting
  // FactoryFunctions.
  if (dynamic)
    ReadDynamic(image, *dynamic, strings.Of(*dynamic, "the dynamic section", "the dynamic section's string table"),
                file);
  return file;
}

// The span's bytes must outlive the call. Every table is read whatever the library exports.
PluginFile ReadPluginFile(std::span<const uint8_t> image) {
  return ReadPluginFile(PluginFileInMemory(image), PluginFileReading::Whole);
}

// Lists every note with no filtering by owner or type and reads no symbols. `file` serves only for
// Image's counters.
std::vector<PluginFileNote> ReadPluginFileNotes(const PluginFileBytes& bytes) {
  PluginFile file;
  const Image image(bytes, file);
  const Sections sections = ReadSections(image, file);
  std::vector<PluginFileNote> notes;
  for (const uint64_t index : NoteSections(image, sections)) {
    const Shdr& section = sections.table[index];
    const auto content = SectionBytes(image, section, "a note section");
    ReadNotes(content, section.sh_addralign, file,
              [&](std::span<const uint8_t> name, uint32_t type, std::span<const uint8_t> descriptor) {
                notes.push_back(PluginFileNote{index, std::string(name.begin(), name.end()), type,
                                               std::vector<uint8_t>(descriptor.begin(), descriptor.end())});
              });
  }
  return notes;
}

uint16_t PluginFileMachine() { return kMachine; }

// Matches prefixes of the name, so any version suffix is accepted.
bool IsSanitizerRuntimeLibrary(const std::string& name) {
  for (const std::string_view runtime : {"libasan.", "libhwasan.", "libtsan.", "libubsan.", "liblsan.", "libclang_rt."})
    if (name.starts_with(runtime)) return true;
  return false;
}

namespace {

// Times are compared to the nanosecond. A file rewritten in place changes its size, modification
// or status-change time; one replaced under its name changes its device or inode.
bool SameIdentity(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Reads errno when called, so callers must keep errno intact up to this call.
[[noreturn]] void RefuseWithErrno(const std::string& what) {
  throw std::runtime_error(what + ": " + std::system_category().message(errno));
}

}  // namespace

PluginFileOnDisk::PluginFileOnDisk(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor out of programs this process later executes.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd_ < 0) RefuseWithErrno("cannot open the library");
  if (::fstat(fd_, &identity_) != 0) {
    // close() may overwrite errno, so fstat's error is saved and restored for the message.
    const int error = errno;
    ::close(fd_);
    errno = error;
    RefuseWithErrno("cannot read the library");
  }
  // Refuses directories, pipes and devices. The descriptor is closed here because the destructor
  // does not run when a constructor throws.
  if (!S_ISREG(identity_.st_mode) || identity_.st_size < 0) {
    ::close(fd_);
    RefuseImage("not a regular file");
  }
}

PluginFileOnDisk::~PluginFileOnDisk() { ::close(fd_); }

void PluginFileOnDisk::Read(uint64_t offset, std::span<uint8_t> into) const {
  size_t done = 0;
  while (done < into.size()) {
    // pread reads at an absolute offset without moving a file position, so Read stays const. Short
    // reads are continued in the loop.
    const ssize_t got = ::pread(fd_, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      // An interrupted call is retried.
      if (errno == EINTR) continue;
      RefuseWithErrno("cannot read the library");
    }
    // Shorter than it was when opened.
    if (got == 0) RefuseImage("the library changed while it was read");
    done += static_cast<size_t>(got);
  }
}

// fstat on the open descriptor: detects changes to the file that was read, even if the path now
// names another.
bool PluginFileOnDisk::Unchanged() const {
  struct stat now {};
  return ::fstat(fd_, &now) == 0 && SameIdentity(identity_, now);
}

// stat follows links, so a path that is a link to the same file still matches.
bool PluginFileOnDisk::StillNamedBy(const std::filesystem::path& path) const {
  struct stat now {};
  return ::stat(path.c_str(), &now) == 0 && SameIdentity(identity_, now);
}

}  // namespace Quillon::Corvane
