// Entry code of the plug-in file harness: the loader's reading of a library's file before it loads
// it (Core/PluginFile.hpp), with its bounds.
#include <elf.h>
#include <link.h>

#include <cstring>
#include <string>
#include <vector>

#include "Core/PluginFile.hpp"
#include "Core/PluginNotes.hpp"
#include "fuzz/FuzzInternal.hpp"
#include "fuzz/FuzzTargets.hpp"

namespace Quillon::Corvane::Fuzz {

using Internal::Judge;

namespace {

void ReadImage(Input input) {
  const PluginFile file = ReadPluginFile(input);
  // The work: at most one step per byte, and a few for an image of nothing but headers.
  if (file.steps > input.size() + 16)
    throw FaultError("reading " + std::to_string(input.size()) + " bytes took " + std::to_string(file.steps) +
                     " steps");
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
  if (4 * words > input.size() || names > (PluginFile::kNameLimit + 1) * (input.size() / 16))
    throw FaultError("reading " + std::to_string(input.size()) + " bytes kept " + std::to_string(words) +
                     " note words and " + std::to_string(names) + " bytes of names");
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
                                 const std::vector<std::string>& needed) {
  using Ehdr = ElfW(Ehdr);
  using Shdr = ElfW(Shdr);
  using Sym = ElfW(Sym);
  using Dyn = ElfW(Dyn);
  std::vector<uint8_t> image(sizeof(Ehdr));
  // The notes.
  const size_t notesAt = image.size();
  for (const auto& words : notes) {
    const uint32_t head[3] = {sizeof PluginNotes::kOwner, static_cast<uint32_t>(4 * words.size()),
                              PluginNotes::kNoteType};
    Put(image, image.size(), head);
    Put(image, image.size(), PluginNotes::kOwner);
    for (const uint32_t word : words) Put(image, image.size(), word);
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
      Shdr{0, SHT_NOTE, SHF_ALLOC, 0, notesAt, notesSize, 0, 0, 4, 0},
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
