// Entry code of the plug-in file harness: the loader's reading of a library's file before it loads
// it (Core/PluginFile.hpp), with its bounds.
#include <elf.h>
#include <link.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Core/PluginFile.hpp"
#include "Core/PluginNotes.hpp"
#include "fuzz/FuzzInternal.hpp"
#include "fuzz/FuzzTargets.hpp"

namespace Quillon::Corvane::Fuzz {

using Internal::Judge;

namespace {

// The bounds of one reading of `size` bytes.
void CheckBounds(const PluginFile& file, size_t size, const char* reading) {
  // The work: at most one step per byte, and a few for an image of nothing but headers.
  if (file.steps > size + 16)
    throw FaultError(std::string(reading) + " of " + std::to_string(size) + " bytes took " +
                     std::to_string(file.steps) + " steps");
  // The bytes read: each table once (the section table, the dynamic symbols, at most two string
  // tables, the notes together, the dynamic section), and the identification and header.
  if (file.bytesRead > 6 * uint64_t{size} + 80)
    throw FaultError(std::string(reading) + " of " + std::to_string(size) + " bytes read " +
                     std::to_string(file.bytesRead));
  // What it keeps: the notes' words come from the file once each; every name is cut to its limit and
  // comes from an entry of at least 16 bytes.
  size_t words = 0;
  for (const auto& note : file.notes) words += note.size();
  size_t names = 0;
  for (const auto* list : {&file.needed, &file.sanitizerImports})
    for (const std::string& name : *list) {
      if (name.size() > PluginFile::kNameLimit) throw FaultError("a name longer than its limit");
      names += name.size() + 1;
    }
  if (4 * words > size || names > (PluginFile::kNameLimit + 1) * (size / 16))
    throw FaultError(std::string(reading) + " of " + std::to_string(size) + " bytes kept " + std::to_string(words) +
                     " note words and " + std::to_string(names) + " bytes of names");
}

void ReadImage(Input input) {
  const PluginFileInMemory bytes(input);
  // As the loader reads it: the notes and needed libraries only of a library exporting
  // FactoryFunctions, so it may take what the whole reading refuses, never the other way round.
  std::optional<PluginFile> asTheLoader;
  std::string loaderRefusal;
  try {
    asTheLoader = ReadPluginFile(bytes, PluginFileReading::AsTheLoader);
    CheckBounds(*asTheLoader, input.size(), "reading as the loader");
  } catch (const std::runtime_error& e) {
    loaderRefusal = e.what();
  }
  const PluginFile file = ReadPluginFile(bytes, PluginFileReading::Whole);
  CheckBounds(file, input.size(), "reading whole");
  if (!asTheLoader) throw FaultError("the loader's reading refused what the whole reading takes: " + loaderRefusal);
  const bool plugin = file.factoryFunctions.has_value();
  if (asTheLoader->factoryFunctions.has_value() != plugin ||
      asTheLoader->exportsOldInterfaceMark != file.exportsOldInterfaceMark ||
      asTheLoader->sanitizerImports != file.sanitizerImports)
    throw FaultError("the loader's reading read the exports otherwise");
  if (plugin ? (asTheLoader->notes != file.notes || asTheLoader->needed != file.needed)
             : (!asTheLoader->notes.empty() || !asTheLoader->needed.empty()))
    throw FaultError("the loader's reading read the notes or needed libraries otherwise");
  // Every note, as the readelf comparison reads them: the kit's among them are the ones kept.
  std::vector<std::vector<uint32_t>> kept;
  for (const PluginFileNote& note : ReadPluginFileNotes(bytes)) {
    if (note.type != PluginNotes::kNoteType ||
        note.name != std::string(PluginNotes::kOwner, sizeof PluginNotes::kOwner))
      continue;
    std::vector<uint32_t> words(note.descriptor.size() / 4);
    if (!words.empty()) std::memcpy(words.data(), note.descriptor.data(), 4 * words.size());
    kept.push_back(std::move(words));
  }
  if (kept != file.notes) throw FaultError("the notes read one by one are not the plug-in notes read");
}

template <class T>
void Put(std::vector<uint8_t>& image, size_t at, const T& value) {
  if (image.size() < at + sizeof(T)) image.resize(at + sizeof(T));
  std::memcpy(image.data() + at, &value, sizeof(T));
}

}  // namespace

Outcome PluginFileImage(Input input) {
  return Judge([&] { ReadImage(input); });
}

std::vector<uint8_t> PluginImage(const std::vector<std::vector<uint32_t>>& notes,
                                 const std::vector<std::string>& exports, const std::vector<std::string>& imports,
                                 const std::vector<std::string>& needed, uint32_t noteAlignment) {
  using Ehdr = ElfW(Ehdr);
  using Shdr = ElfW(Shdr);
  using Sym = ElfW(Sym);
  using Dyn = ElfW(Dyn);
  std::vector<uint8_t> image(sizeof(Ehdr));
  // The notes: a name and a descriptor each rounded up to the alignment as a whole, after the
  // 12 bytes of sizes and type.
  const size_t notesAt = image.size();
  const auto pad = [&image, notesAt, noteAlignment] {
    while ((image.size() - notesAt) % noteAlignment != 0) image.push_back(0);
  };
  if (noteAlignment == 8) {
    // Before them, what an 8-aligned .note.gnu.property holds: owner "GNU", the x86 ISA needed.
    const uint32_t head[3] = {4, 16, NT_GNU_PROPERTY_TYPE_0};
    const uint32_t property[4] = {GNU_PROPERTY_X86_ISA_1_NEEDED, 4, GNU_PROPERTY_X86_ISA_1_V2, 0};
    Put(image, image.size(), head);
    Put(image, image.size(), "GNU");
    pad();
    Put(image, image.size(), property);
  }
  for (const auto& words : notes) {
    const uint32_t head[3] = {sizeof PluginNotes::kOwner, static_cast<uint32_t>(4 * words.size()),
                              PluginNotes::kNoteType};
    Put(image, image.size(), head);
    Put(image, image.size(), PluginNotes::kOwner);
    pad();
    for (const uint32_t word : words) Put(image, image.size(), word);
    pad();
  }
  const size_t notesSize = image.size() - notesAt;
  // The dynamic strings, symbols and section.
  std::string strings(1, '\0');
  const auto name = [&strings](const std::string& text) {
    const size_t at = strings.size();
    strings += text + '\0';
    return static_cast<uint32_t>(at);
  };
  std::vector<Sym> symbols(1);
  for (const std::string& text : exports) {
    Sym symbol{};
    symbol.st_name = name(text);
    symbol.st_info = ELF64_ST_INFO(STB_GLOBAL, STT_OBJECT);
    symbol.st_shndx = 1;
    symbol.st_size = sizeof(void*);
    symbols.push_back(symbol);
  }
  for (const std::string& text : imports) {
    Sym symbol{};
    symbol.st_name = name(text);
    symbol.st_info = ELF64_ST_INFO(STB_GLOBAL, STT_FUNC);
    symbols.push_back(symbol);
  }
  std::vector<Dyn> dynamic;
  for (const std::string& text : needed) dynamic.push_back(Dyn{DT_NEEDED, {name(text)}});
  dynamic.push_back(Dyn{DT_NULL, {0}});
  const size_t symbolsAt = image.size();
  for (const Sym& symbol : symbols) Put(image, image.size(), symbol);
  const size_t dynamicAt = image.size();
  for (const Dyn& entry : dynamic) Put(image, image.size(), entry);
  const size_t stringsAt = image.size();
  image.insert(image.end(), strings.begin(), strings.end());
  while (image.size() % 8 != 0) image.push_back(0);
  // Sections: none, the notes, the symbols, the dynamic section, their strings.
  const Shdr sections[5] = {
      Shdr{},
      Shdr{0, SHT_NOTE, SHF_ALLOC, 0, notesAt, notesSize, 0, 0, noteAlignment, 0},
      Shdr{0, SHT_DYNSYM, SHF_ALLOC, 0, symbolsAt, symbols.size() * sizeof(Sym), 4, 1, 8, sizeof(Sym)},
      Shdr{0, SHT_DYNAMIC, SHF_ALLOC, 0, dynamicAt, dynamic.size() * sizeof(Dyn), 4, 0, 8, sizeof(Dyn)},
      Shdr{0, SHT_STRTAB, SHF_ALLOC, 0, stringsAt, strings.size(), 0, 0, 1, 0},
  };
  const size_t sectionsAt = image.size();
  for (const Shdr& section : sections) Put(image, image.size(), section);
  Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
  header.e_ident[EI_DATA] = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_DYN;
  header.e_machine = PluginFileMachine();
  header.e_version = EV_CURRENT;
  header.e_shoff = sectionsAt;
  header.e_ehsize = sizeof(Ehdr);
  header.e_shentsize = sizeof(Shdr);
  header.e_shnum = 5;
  Put(image, 0, header);
  return image;
}

}  // namespace Quillon::Corvane::Fuzz
