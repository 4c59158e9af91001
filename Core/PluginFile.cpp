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
constexpr unsigned char kClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kData = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
#if defined(__x86_64__)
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

[[noreturn]] void RefuseImage(const std::string& what) { throw std::runtime_error(what); }

// The image, every read checked against its end.
class Image {
 public:
  explicit Image(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  size_t Size() const { return bytes_.size(); }

  // Whether [offset, offset + count * size) lies within the image.
  bool Holds(uint64_t offset, uint64_t count, uint64_t size) const {
    if (offset > bytes_.size()) return false;
    const uint64_t room = bytes_.size() - offset;
    return size == 0 || count <= room / size;
  }

  template <class T>
  T At(uint64_t offset, const char* what) const {
    if (!Holds(offset, 1, sizeof(T)))
      RefuseImage(std::string(what) + " at " + std::to_string(offset) + " lies beyond the file's " +
                  std::to_string(bytes_.size()) + " bytes");
    T value;
    std::memcpy(&value, bytes_.data() + offset, sizeof(T));
    return value;
  }

  std::span<const uint8_t> Bytes(uint64_t offset, uint64_t size, const char* what) const {
    if (!Holds(offset, 1, size))
      RefuseImage(std::string(what) + " (" + std::to_string(size) + " bytes at " + std::to_string(offset) +
                  ") lies beyond the file's " + std::to_string(bytes_.size()) + " bytes");
    return bytes_.subspan(static_cast<size_t>(offset), static_cast<size_t>(size));
  }

 private:
  std::span<const uint8_t> bytes_;
};

// A string table; names are read up to their NUL, at most `limit` characters.
class StringTable {
 public:
  StringTable() = default;
  explicit StringTable(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  // The name at `offset`, cut to `limit` characters; refused past the table.
  std::string_view Name(uint64_t offset, size_t limit, const char* what) const {
    if (offset >= bytes_.size()) RefuseImage(std::string(what) + "'s name lies beyond its string table");
    const auto* start = reinterpret_cast<const char*>(bytes_.data()) + offset;
    const size_t room = std::min<uint64_t>(bytes_.size() - offset, limit);
    return {start, static_cast<size_t>(std::find(start, start + room, '\0') - start)};
  }

 private:
  std::span<const uint8_t> bytes_;
};

// Section `index`'s header; `count` headers at `offset`.
Shdr SectionHeader(const Image& image, uint64_t offset, uint64_t index) {
  return image.At<Shdr>(offset + index * sizeof(Shdr), "a section header");
}

std::span<const uint8_t> SectionBytes(const Image& image, const Shdr& section, const char* what) {
  if (section.sh_type == SHT_NOBITS) RefuseImage(std::string(what) + " has no bytes in the file");
  return image.Bytes(section.sh_offset, section.sh_size, what);
}

// The notes of one note section: the kit's are kept.
void ReadNotes(std::span<const uint8_t> bytes, uint64_t alignment, PluginFile& file) {
  const uint64_t align = alignment == 8 ? 8 : 4;
  const auto padded = [align](uint64_t size) { return (size + align - 1) / align * align; };
  uint64_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 12) RefuseImage("a note is cut short");
    uint32_t head[3];
    std::memcpy(head, bytes.data() + at, sizeof head);
    const uint64_t nameSize = head[0];
    const uint64_t descSize = head[1];
    const uint64_t nameAt = at + 12;
    if (nameSize > bytes.size() - nameAt) RefuseImage("a note's name runs past its section");
    const uint64_t descAt = nameAt + padded(nameSize);
    // The last note's padding may be left out.
    if (descAt > bytes.size() || descSize > bytes.size() - descAt) RefuseImage("a note runs past its section");
    const std::string_view name(reinterpret_cast<const char*>(bytes.data() + nameAt), static_cast<size_t>(nameSize));
    file.steps += 1 + (12 + nameSize + descSize) / 4;
    if (name == std::string_view(PluginNotes::kOwner, sizeof PluginNotes::kOwner) &&
        head[2] == PluginNotes::kNoteType) {
      if (descSize % 4 != 0) RefuseImage("a plug-in note of " + std::to_string(descSize) + " bytes, not whole words");
      std::vector<uint32_t> words(static_cast<size_t>(descSize / 4));
      if (!words.empty()) std::memcpy(words.data(), bytes.data() + descAt, static_cast<size_t>(descSize));
      file.notes.push_back(std::move(words));
    }
    at = descAt + padded(descSize);
  }
}

constexpr std::array<std::string_view, 8> kSanitizerPrefixes{"__asan_",  "__hwasan_", "__msan_",  "__tsan_",
                                                             "__ubsan_", "__lsan_",   "__dfsan_", "__sanitizer_"};

bool IsSanitizerSymbol(std::string_view name) {
  return std::any_of(kSanitizerPrefixes.begin(), kSanitizerPrefixes.end(),
                     [name](std::string_view prefix) { return name.starts_with(prefix); });
}

void ReadSymbols(const Image& image, const Shdr& symbols, const Shdr& strings, PluginFile& file) {
  if (symbols.sh_entsize != sizeof(Sym))
    RefuseImage("dynamic symbols of " + std::to_string(symbols.sh_entsize) + " bytes, not " +
                std::to_string(sizeof(Sym)));
  const auto table = SectionBytes(image, symbols, "the dynamic symbol table");
  const StringTable names(SectionBytes(image, strings, "the dynamic string table"));
  const size_t count = table.size() / sizeof(Sym);
  for (size_t i = 1; i < count; ++i) {
    ++file.steps;
    Sym symbol;
    std::memcpy(&symbol, table.data() + i * sizeof(Sym), sizeof(Sym));
    const std::string_view name = names.Name(symbol.st_name, PluginFile::kNameLimit, "a dynamic symbol");
    const unsigned char binding = ELF64_ST_BIND(symbol.st_info);
    if (symbol.st_shndx == SHN_UNDEF) {
      if (binding == STB_GLOBAL && IsSanitizerSymbol(name)) file.sanitizerImports.emplace_back(name);
      continue;
    }
    if (binding != STB_GLOBAL && binding != STB_WEAK && binding != STB_GNU_UNIQUE) continue;
    if (name == "FactoryFunctions") {
      file.factoryFunctions = PluginFileSymbol{static_cast<unsigned char>(ELF64_ST_TYPE(symbol.st_info)),
                                               static_cast<uint64_t>(symbol.st_size)};
    } else if (name == "PluginInterfaceMark") {
      file.exportsOldInterfaceMark = true;
    }
  }
}

void ReadDynamic(const Image& image, const Shdr& dynamic, const Shdr& strings, PluginFile& file) {
  const auto entries = SectionBytes(image, dynamic, "the dynamic section");
  const StringTable names(SectionBytes(image, strings, "the dynamic section's string table"));
  for (size_t at = 0; at + sizeof(Dyn) <= entries.size(); at += sizeof(Dyn)) {
    ++file.steps;
    Dyn entry;
    std::memcpy(&entry, entries.data() + at, sizeof(Dyn));
    if (entry.d_tag == DT_NULL) break;
    if (entry.d_tag == DT_NEEDED)
      file.needed.emplace_back(names.Name(entry.d_un.d_val, PluginFile::kNameLimit, "a needed library"));
  }
}

// The string table a section links to.
Shdr LinkedStrings(const Image& image, const Ehdr& header, uint64_t count, const Shdr& section, const char* what) {
  if (section.sh_link == 0 || section.sh_link >= count) RefuseImage(std::string(what) + " links to no string table");
  const Shdr strings = SectionHeader(image, header.e_shoff, section.sh_link);
  if (strings.sh_type != SHT_STRTAB) RefuseImage(std::string(what) + " links to a section that is no string table");
  return strings;
}

}  // namespace

PluginFile ReadPluginFile(std::span<const uint8_t> bytes) {
  const Image image(bytes);
  if (bytes.size() < EI_NIDENT || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) RefuseImage("not an ELF file");
  if (bytes[EI_CLASS] != kClass || bytes[EI_DATA] != kData)
    RefuseImage(std::string("an ELF file of another class or byte order (") +
                (bytes[EI_CLASS] == ELFCLASS64 ? "64" : "32") + "-bit, " +
                (bytes[EI_DATA] == ELFDATA2LSB ? "little" : "big") + "-endian)");
  const Ehdr header = image.At<Ehdr>(0, "the ELF header");
  if (header.e_machine != kMachine)
    RefuseImage("an ELF file for another processor (machine " + std::to_string(header.e_machine) + ", this one " +
                std::to_string(kMachine) + ")");
  if (header.e_type != ET_DYN)
    RefuseImage("an ELF file that is no shared library (type " + std::to_string(header.e_type) + ")");
  if (header.e_shoff == 0)
    RefuseImage("a shared library without section headers, whose exports cannot be read from the file");
  if (header.e_shentsize != sizeof(Shdr))
    RefuseImage("section headers of " + std::to_string(header.e_shentsize) + " bytes, not " +
                std::to_string(sizeof(Shdr)));
  // More sections than e_shnum holds: the count is in section 0's size.
  uint64_t count = header.e_shnum;
  if (count == 0) count = SectionHeader(image, header.e_shoff, 0).sh_size;
  if (!image.Holds(header.e_shoff, count, sizeof(Shdr)))
    RefuseImage(std::to_string(count) + " section headers at " + std::to_string(header.e_shoff) +
                " lie beyond the file's " + std::to_string(bytes.size()) + " bytes");

  PluginFile file;
  std::optional<Shdr> symbols, dynamic;
  uint64_t noteBytes = 0;
  for (uint64_t i = 0; i < count; ++i) {
    ++file.steps;
    const Shdr section = SectionHeader(image, header.e_shoff, i);
    switch (section.sh_type) {
      case SHT_NOTE: {
        const auto notes = SectionBytes(image, section, "a note section");
        // Sections may overlap: their bytes together may be no more than the file's, so that no
        // file makes the reader read it many times over.
        noteBytes += notes.size();
        if (noteBytes > bytes.size()) RefuseImage("note sections that overlap");
        ReadNotes(notes, section.sh_addralign, file);
        break;
      }
      case SHT_DYNSYM:
        if (symbols) RefuseImage("two dynamic symbol tables");
        symbols = section;
        break;
      case SHT_DYNAMIC:
        if (dynamic) RefuseImage("two dynamic sections");
        dynamic = section;
        break;
      default:
        break;
    }
  }
  if (symbols)
    ReadSymbols(image, *symbols, LinkedStrings(image, header, count, *symbols, "the dynamic symbol table"), file);
  if (dynamic) ReadDynamic(image, *dynamic, LinkedStrings(image, header, count, *dynamic, "the dynamic section"), file);
  return file;
}

uint16_t PluginFileMachine() { return kMachine; }

bool IsSanitizerRuntimeLibrary(const std::string& name) {
  for (const std::string_view runtime : {"libasan.", "libhwasan.", "libtsan.", "libubsan.", "liblsan.", "libclang_rt."})
    if (name.starts_with(runtime)) return true;
  return false;
}

namespace {

bool SameIdentity(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

[[noreturn]] void RefuseWithErrno(const std::string& what) {
  throw std::runtime_error(what + ": " + std::system_category().message(errno));
}

// Closes the descriptor on every way out.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

FileImage ReadFileImage(const std::filesystem::path& path, size_t limit) {
  Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0) RefuseWithErrno("cannot open the library");
  FileImage image;
  if (::fstat(file.fd, &image.identity) != 0) RefuseWithErrno("cannot read the library");
  if (!S_ISREG(image.identity.st_mode)) RefuseImage("not a regular file");
  if (image.identity.st_size < 0 || static_cast<uint64_t>(image.identity.st_size) > limit)
    RefuseImage("a library of " + std::to_string(image.identity.st_size) + " bytes, more than the " +
                std::to_string(limit) + " a plug-in may have");
  image.bytes.resize(static_cast<size_t>(image.identity.st_size));
  size_t at = 0;
  for (;;) {
    // One byte more than expected tells a file that grew.
    std::array<uint8_t, 1> beyond{};
    uint8_t* into = at < image.bytes.size() ? image.bytes.data() + at : beyond.data();
    const size_t room = at < image.bytes.size() ? image.bytes.size() - at : beyond.size();
    const ssize_t got = ::read(file.fd, into, room);
    if (got < 0) {
      if (errno == EINTR) continue;
      RefuseWithErrno("cannot read the library");
    }
    if (got == 0) break;
    if (at >= image.bytes.size()) RefuseImage("the library grew while it was read");
    at += static_cast<size_t>(got);
  }
  struct stat after {};
  if (at != image.bytes.size() || ::fstat(file.fd, &after) != 0 || !SameIdentity(image.identity, after))
    RefuseImage("the library changed while it was read");
  return image;
}

bool StillTheFileRead(const FileImage& image, const std::filesystem::path& path) {
  struct stat now {};
  return ::stat(path.c_str(), &now) == 0 && SameIdentity(image.identity, now);
}

}  // namespace Quillon::Corvane
