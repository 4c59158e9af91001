#include "Core/PluginLoader.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <algorithm>
#include <cstring>
#include <iomanip>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "Common/ClosestNames.hpp"
#include "Common/EnvironmentVariables.hpp"
#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/NodeKeyTable.hpp"
#include "Core/NodeNames.hpp"
#include "Core/PluginFile.hpp"
#include "Core/PluginNodeCalls.hpp"
#include "Core/PluginNotes.hpp"
#include "Core/PluginProxies.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"

namespace Quillon::Corvane {

namespace fs = std::filesystem;

namespace {

// One dlopen'ed library; closed when the last reference goes.
class SharedLibrary {
 public:
  explicit SharedLibrary(const fs::path& file) {
    handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char* error = dlerror();
      std::string reason = error != nullptr ? error : "unknown reason";
      // dlerror names the file first; the message names it already.
      const std::string prefix = file.string() + ": ";
      if (reason.starts_with(prefix)) reason.erase(0, prefix.size());
      throw std::runtime_error("cannot load the library: " + reason);
    }
  }
  ~SharedLibrary() { dlclose(handle_); }
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // The value of the exported variable `name`; absent when the library has no such export. An
  // export of that name that is not a variable of T's size (a function, say) would be read as
  // garbage: it is refused, `what` saying what it should be.
  template <class T>
  std::optional<T> Variable(const char* name, const char* what) const {
    dlerror();
    void* symbol = dlsym(handle_, name);
    if (symbol == nullptr) return std::nullopt;
    Dl_info info{};
    void* entryAddress = nullptr;
    const bool found = dladdr1(symbol, &info, &entryAddress, RTLD_DL_SYMENT) != 0 && entryAddress != nullptr;
    const auto* entry = static_cast<const ElfW(Sym)*>(entryAddress);
    // ELF32_ST_TYPE and ELF64_ST_TYPE are the same (the low four bits).
    if (!found || ELF64_ST_TYPE(entry->st_info) != STT_OBJECT || entry->st_size != sizeof(T)) {
      throw std::runtime_error(std::string("exports ") + name + ", but not as " + what);
    }
    return *static_cast<T const*>(symbol);
  }

  // The function address held by the exported variable `name`; null when the library has no such
  // export or the variable holds null.
  template <class Function>
  Function DataExport(const char* name) const {
    return Variable<Function>(name, "a variable holding a function address").value_or(nullptr);
  }

 private:
  void* handle_ = nullptr;
};

// A plug-in that cannot be loaded: logged, and kept for the message of a type nobody registered.
void Failed(NodeRegistry& registry, const std::string& quotedFile, const std::string& reason) {
  CVLOG(LogLevel::Warning) << "Failed registering flow node plugin: " << quotedFile << ": " << reason;
  registry.failedPlugins.push_back(quotedFile + ": " + reason);
}

#ifndef CORVANE_PROJECT_VERSION
#error "CORVANE_PROJECT_VERSION: the module's release, defined by Core/CMakeLists.txt"
#endif

std::string HexMark(uint64_t mark) {
  std::ostringstream text;
  text << std::hex << std::setw(16) << std::setfill('0') << mark;
  return text.str();
}

// "<release> (interface mark <16 hex digits>)"
std::string KitText(const std::string& version, uint64_t mark) {
  return version + " (interface mark " + HexMark(mark) + ")";
}

std::string ModuleText() { return KitText(CORVANE_PROJECT_VERSION, kPluginInterfaceMark); }

// The payload this module's own sources record for a kind of note (empty for a kind without facts).
std::vector<uint32_t> HostPayload(PluginNotes::Kind kind) {
  using namespace PluginNotes;
  const auto copy = [](const auto& facts) { return std::vector<uint32_t>(facts.begin(), facts.end()); };
  switch (kind) {
    case Kind::Node:
      return copy(NodeFacts<FlowNode, FlowContext, SectionRef, OutputTap>());
    case Kind::Frames:
      return copy(FramesFacts<FrameRecord, SignalFrameConverter>());
    case Kind::Registry:
      return copy(RegistryFacts<NodeFactory, NodeFactoryMap, std::shared_ptr<FlowNode>>());
    default:
      return {};
  }
}

std::string ReleaseText(std::span<const uint32_t> words) {
  std::string text;
  for (const uint32_t word : words) {
    for (int shift = 0; shift < 32; shift += 8) {
      const char c = static_cast<char>((word >> shift) & 0xFF);
      if (c == '\0') return text;
      // A release is printable; anything else is shown as '?'.
      text += c >= 0x20 && c < 0x7F ? c : '?';
    }
  }
  return text;
}

uint64_t NoteMark(const std::vector<uint32_t>& note) { return note[2] | (static_cast<uint64_t>(note[3]) << 32); }

// What one build bit means, for the messages.
struct BuildBit {
  uint32_t bit;
  const char* with;     // what a source compiled with it has
  const char* without;  // and without
  const char* advice;
};
constexpr BuildBit kBuildBits[] = {
    {PluginNotes::kRtti, "with RTTI", "without RTTI (-fno-rtti)",
     "the module tells node types apart by RTTI: build every source of the plug-in with it"},
    {PluginNotes::kExceptions, "with exceptions", "without exceptions (-fno-exceptions)",
     "the module and the plug-in throw through each other: build every source of the plug-in with them"},
    {PluginNotes::kDebugContainers, "with _GLIBCXX_DEBUG, whose containers are laid out otherwise",
     "without _GLIBCXX_DEBUG, whose containers are laid out otherwise",
     "build the plug-in as the module is (_GLIBCXX_ASSERTIONS checks too and keeps the layout)"},
};

const char* LibraryName(uint32_t build) {
  switch (
      static_cast<PluginNotes::StandardLibrary>((build & PluginNotes::kLibraryMask) >> PluginNotes::kLibraryShift)) {
    case PluginNotes::StandardLibrary::LibstdcxxCxx11:
      return "libstdc++ with the C++11 string ABI";
    case PluginNotes::StandardLibrary::LibstdcxxOld:
      return "libstdc++ with the old string ABI";
    case PluginNotes::StandardLibrary::Libcxx:
      return "libc++";
    default:
      return "an unknown standard library";
  }
}

// Why the notes a plug-in's sources recorded refuse it; empty when every one agrees with this
// module. `hostProgramsOnly` is set when the plug-in says it must not be loaded into the module.
std::string NotesRefusal(const PluginFile& file, const std::string& quotedFile, bool& hostProgramsOnly) {
  using PluginNotes::Kind;
  const std::string module = ModuleText();
  if (file.notes.empty()) {
    if (file.exportsOldInterfaceMark) {
      return "built with a plug-in kit older than this module's, which records its node interface only where the "
             "module would have to load the library to read it; this module is " +
             module + ": rebuild the plug-in against the module's kit";
    }
    // The three exports are all a plug-in must have: one written without the kit (or built with a
    // kit older than the stamp) loads, unchecked.
    CVLOG(LogLevel::Info) << quotedFile << " records no plug-in kit release and interface mark: its node "
                          << "interface is not checked";
    return {};
  }
  std::optional<std::string> release;
  for (const auto& note : file.notes) {
    if (note.size() < PluginNotes::kHeadWords)
      return "records a plug-in note of " + std::to_string(note.size()) + " words, too short to read";
    if (static_cast<Kind>(note[0]) == Kind::Kit && !release)
      release = ReleaseText(std::span<const uint32_t>(note).subspan(PluginNotes::kHeadWords));
  }
  const std::string built =
      release ? "built with plug-in kit " + KitText(*release, NoteMark(file.notes.front()))
              : "built without the kit's stamp (interface mark " + HexMark(NoteMark(file.notes.front())) + ")";
  const std::string rebuild = ", this module is " + module + ": rebuild the plug-in against the module's kit";
  // How the sources were compiled first: the standard library's name is hashed into the mark too,
  // so a plug-in built against another one (or the old string ABI) would otherwise be told only
  // that its interface differs.
  for (const auto& note : file.notes) {
    const uint32_t build = note[1];
    for (const BuildBit& bit : kBuildBits) {
      if ((build & bit.bit) != (PluginNotes::kThisBuild & bit.bit))
        return built + ", but a source of it was compiled " + ((build & bit.bit) ? bit.with : bit.without) +
               ", unlike this module: " + bit.advice;
    }
    if ((build & PluginNotes::kLibraryMask) != (PluginNotes::kThisBuild & PluginNotes::kLibraryMask))
      return built + ", but a source of it was compiled with " + LibraryName(build) + ", this module with " +
             LibraryName(PluginNotes::kThisBuild) + ": build it with the module's compiler and standard library";
  }
  // Then the interface: with another one, the layouts cannot be compared.
  for (const auto& note : file.notes) {
    if (NoteMark(note) != kPluginInterfaceMark) {
      if (release)
        return "built with plug-in kit " + KitText(*release, NoteMark(note)) + ", whose node interface differs" +
               rebuild;
      return "built against another node interface (interface mark " + HexMark(NoteMark(note)) + ")" + rebuild;
    }
  }
  for (const auto& note : file.notes) {
    const Kind kind = static_cast<Kind>(note[0]);
    const std::span<const uint32_t> payload = std::span<const uint32_t>(note).subspan(PluginNotes::kHeadWords);
    switch (kind) {
      case Kind::Kit:
        if (payload.size() != PluginNotes::kReleaseWords) return built + ", whose stamp does not read" + rebuild;
        break;
      case Kind::HostProgramsOnly:
        hostProgramsOnly = true;
        break;
      case Kind::Node:
      case Kind::Frames:
      case Kind::Registry: {
        const std::vector<uint32_t> own = HostPayload(kind);
        const auto names = PluginNotes::FactNames(kind);
        if (payload.size() != own.size()) return built + ", whose layout notes do not read" + rebuild;
        for (size_t i = 0; i < own.size(); ++i) {
          if (payload[i] == own[i]) continue;
          return built + ", but a source of it lays out the node interface otherwise: " + std::string(names[i]) +
                 " is " + std::to_string(payload[i]) + " there, " + std::to_string(own[i]) +
                 " in this module: build it without -fpack-struct, and without #pragma pack around the framework's "
                 "headers";
        }
        break;
      }
      default:
        return built + ", which records plug-in notes this module does not know (kind " + std::to_string(note[0]) +
               ")" + rebuild;
    }
  }
  return {};
}

// Why the sanitizer runtimes a plug-in needs refuse it: each must be in the process already (a
// sanitized host), since such a runtime loaded later ends the process or misses what ran before it.
std::string SanitizerRefusal(const PluginFile& file) {
  for (const std::string& needed : file.needed) {
    if (!IsSanitizerRuntimeLibrary(needed)) continue;
    void* loaded = dlopen(needed.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (loaded != nullptr) {
      dlclose(loaded);
      continue;
    }
    std::string imports;
    for (const std::string& name : file.sanitizerImports) {
      if (dlsym(RTLD_DEFAULT, name.c_str()) != nullptr) continue;
      imports = " (it imports " + name + ")";
      break;
    }
    return "needs the sanitizer runtime " + needed + imports +
           ", which this process does not run with: build the plug-in without -fsanitize, or start the process with "
           "that runtime";
  }
  for (const std::string& name : file.sanitizerImports) {
    if (dlsym(RTLD_DEFAULT, name.c_str()) != nullptr) continue;
    return "imports " + name +
           " from a sanitizer runtime, which this process does not run with: build the plug-in "
           "without -fsanitize, or start the process with that runtime";
  }
  return {};
}

// The floating-point control modes of the loading thread, kept across a load: a library's
// initialisers (a -ffast-math build's, say) may set flush-to-zero or another rounding for every
// computation of the thread that loads it.
class FloatingPointModesKept {
 public:
  explicit FloatingPointModesKept(const std::string& quotedFile)
      : quotedFile_(quotedFile), saved_(FloatingPointModes::Now()) {}
  ~FloatingPointModesKept() {
    const FloatingPointModes now = FloatingPointModes::Now();
    if (now == saved_) return;
    saved_.Restore();
    CVLOG(LogLevel::Warning) << quotedFile_ << " changed the floating-point modes of the thread that loaded it ("
                             << saved_.ChangesIn(now) << "; built with -ffast-math?): they are set back";
  }
  FloatingPointModesKept(const FloatingPointModesKept&) = delete;
  FloatingPointModesKept& operator=(const FloatingPointModesKept&) = delete;

 private:
  const std::string& quotedFile_;
  FloatingPointModes saved_;
};

// The modes kept across a plug-in's factory making one node; `told` is set when they changed.
class ModesKeptAcrossFactory {
 public:
  ModesKeptAcrossFactory(const std::string& typeName, const std::string& quotedFile, uint32_t nodeId, bool& told)
      : typeName_(typeName), quotedFile_(quotedFile), nodeId_(nodeId), told_(told) {}
  ~ModesKeptAcrossFactory() {
    const FloatingPointModes now = FloatingPointModes::Now();
    if (now == before_) return;
    before_.Restore();
    told_ = true;
    try {
      // A node made for a flow has its name entered while it is made (MadeWithNameEntered).
      std::string node = NamedNode(nodeId_);
      if (!typeName_.empty() && node == "node " + std::to_string(nodeId_)) node = NodeName(typeName_, nodeId_);
      TellPluginNodeChangedModes(node, " of the plug-in " + quotedFile_, "its factory", before_, now);
    } catch (const std::exception&) {
      // The modes are set back; only the message is lost.
    }
  }
  ModesKeptAcrossFactory(const ModesKeptAcrossFactory&) = delete;
  ModesKeptAcrossFactory& operator=(const ModesKeptAcrossFactory&) = delete;

 private:
  const std::string& typeName_;
  const std::string& quotedFile_;
  uint32_t nodeId_;
  bool& told_;
  FloatingPointModes before_ = FloatingPointModes::Now();
};

// A plug-in's factory as the registry holds it: the node it makes is flagged as a plug-in's and
// watched to its destruction (Core/PluginNodeCalls.hpp), and the modes are kept across the making.
NodeFactory PluginNodeFactory(NodeFactory factory, std::string typeName, std::string quotedFile) {
  return [factory = std::move(factory), typeName = std::move(typeName),
          quotedFile = std::move(quotedFile)](uint32_t nodeId) -> std::shared_ptr<FlowNode> {
    std::shared_ptr<FlowNode> node;
    bool told = false;
    {
      const ModesKeptAcrossFactory kept(typeName, quotedFile, nodeId, told);
      node = factory(nodeId);
    }
    return AsPluginNode(std::move(node), told);
  };
}

// The names of the types a plug-in registers, by id; empty without the export.
std::map<uint32_t, std::string> DeclaredTypeNames(const SharedLibrary& library) {
  std::map<uint32_t, std::string> names;
  const auto declared = library.DataExport<PluginNodeTypeNamesFn>(kNodeTypeNamesExport);
  const char* text = declared != nullptr ? declared() : nullptr;
  if (text == nullptr) return names;
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view name = rest.substr(0, end);
    if (!name.empty()) names.emplace(Serialization::Fnv1a32(name), std::string(name));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return names;
}

// Adds the keys of `more` to `table`, as a line that comes again adds its keys to the first.
void MergeKeyTable(NodeKeyTable& table, NodeKeyTable&& more) {
  if (table.frames != more.frames) table.frames = NodeFrames::Unknown;
  for (SectionKeys& section : more.sections) {
    auto same = std::find_if(table.sections.begin(), table.sections.end(), [&](const SectionKeys& s) {
      return s.selector == section.selector && s.name == section.name;
    });
    if (same == table.sections.end()) {
      table.sections.push_back(std::move(section));
      continue;
    }
    same->anyKey = same->anyKey || section.anyKey;
    same->keys.insert(same->keys.end(), section.keys.begin(), section.keys.end());
    std::sort(same->keys.begin(), same->keys.end());
    same->keys.erase(std::unique(same->keys.begin(), same->keys.end()), same->keys.end());
    same->patterns.insert(same->patterns.end(), section.patterns.begin(), section.patterns.end());
  }
}

// The key tables a plug-in declares for its types, by type id. A plug-in without the export, or
// whose tables do not read (a Warning names it), is loaded all the same: its types' keys are then not
// known, as those of a Python-class node. Two tables of one type: both count (their keys add up),
// with a Warning, since the second was most likely meant for another type.
std::map<uint32_t, std::shared_ptr<NodeKeyTable>> DeclaredKeyTables(const SharedLibrary& library,
                                                                    const std::string& quotedFile) {
  std::map<uint32_t, std::shared_ptr<NodeKeyTable>> tables;
  const auto declared = library.DataExport<PluginNodeKeyTablesFn>(kNodeKeyTablesExport);
  if (declared == nullptr) return tables;
  const char* text = declared();
  if (text == nullptr) return tables;
  try {
    for (NodeKeyTable& table : ParseNodeKeyTables(text)) {
      const uint32_t typeId = Serialization::Fnv1a32(table.type);
      auto& entry = tables[typeId];
      if (entry == nullptr) {
        entry = std::make_shared<NodeKeyTable>(std::move(table));
        continue;
      }
      CVLOG(LogLevel::Warning) << quotedFile << " declares two key tables for type '" << table.type
                               << "': their keys are taken together (is one of them meant for another type?)";
      MergeKeyTable(*entry, std::move(table));
    }
  } catch (const std::invalid_argument& e) {
    CVLOG(LogLevel::Warning) << quotedFile << " declares key tables that do not read (" << e.what()
                             << "): the keys of its node types are not checked.";
    tables.clear();
  }
  return tables;
}

// A table whose `type` line names no type of the plug-in checks nothing, and the type it was meant
// for stays unchecked: say so, with the closest type the plug-in registers.
void WarnOfTablesForOtherTypes(const std::map<uint32_t, std::shared_ptr<NodeKeyTable>>& tables,
                               const NodeFactoryMap& offered, const std::map<uint32_t, std::string>& names,
                               const std::string& quotedFile) {
  std::vector<std::string> registered;
  for (const auto& [typeId, factory] : offered) {
    const auto name = names.find(typeId);
    if (name != names.end()) registered.push_back(name->second);
  }
  for (const auto& [typeId, table] : tables) {
    if (offered.contains(typeId)) continue;
    std::string text = quotedFile + " declares a key table for type '" + table->type +
                       "', which it does not register: the table checks nothing" +
                       ClosestNamesText(table->type, registered);
    for (const std::string& closest : ClosestNames(table->type, registered, 1)) {
      if (!tables.contains(Serialization::Fnv1a32(closest))) text += " (whose keys are not checked: it has no table)";
    }
    CVLOG(LogLevel::Warning) << text;
  }
}

// The host's name of the node whose parameters are being delivered on this thread (the plug-in's
// own is never set: the host delivers).
const std::string* HostReadingNode() { return Serialization::detail::readingNode; }

// The library's file, judged before anything of it runs: why it is refused, or empty. Sets
// `leaveUnloaded` (and says why at Debug) for a library not to load though it is not refused: one that
// exports no FactoryFunctions, or a host program's own plug-in seen by the module inside it. Only
// what is judged is read (Core/PluginFile.hpp), through one descriptor; the file must be the same
// from its opening to the load.
std::string FileRefusal(const fs::path& file, const std::string& quoted, PluginHost host, bool& leaveUnloaded) {
  std::optional<PluginFileOnDisk> opened;
  PluginFile facts;
  try {
    opened.emplace(file);
    facts = ReadPluginFile(*opened);
    if (!opened->Unchanged()) throw std::runtime_error("the library changed while it was read");
  } catch (const std::runtime_error& e) {
    const std::string reason = e.what();
    return reason.starts_with("cannot ") ? reason : "cannot load the library: " + reason;
  }
  if (!facts.factoryFunctions) {
    CVLOG(LogLevel::Debug) << quoted << " is not a plugin.";
    leaveUnloaded = true;
    return {};
  }
  // An export of that name that is not a variable of one address (a function, say) would be read
  // as garbage.
  if (facts.factoryFunctions->type != STT_OBJECT || facts.factoryFunctions->size != sizeof(PluginFactoryFunctionsFn))
    return std::string("exports ") + kFactoryFunctionsExport + ", but not as a variable holding a function address";
  bool hostProgramsOnly = false;
  if (std::string refusal = NotesRefusal(facts, quoted, hostProgramsOnly); !refusal.empty()) return refusal;
  if (hostProgramsOnly && host == PluginHost::PythonModule) {
    // The module imported by a host program's interpreter, the host having loaded the plug-in
    // (looked up by the file's identity, nothing run): the host's, nothing to say.
    if (void* loaded = dlopen(file.c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
      dlclose(loaded);
      CVLOG(LogLevel::Debug) << quoted << " is a plug-in for host programs, loaded by this one: left to it.";
      leaveUnloaded = true;
      return {};
    }
    return "a plug-in for host programs without a Python interpreter (it runs one of its own), which the module "
           "never loads";
  }
  if (std::string refusal = SanitizerRefusal(facts); !refusal.empty()) return refusal;
  // What is loaded next must be the file judged here.
  if (!opened->StillNamedBy(file)) return "the library changed while it was judged";
  return {};
}

void LoadPlugin(NodeRegistry& registry, const fs::path& file, PluginHost host) {
  const std::string quoted = QuotedPath(file);
  // Declared outside the guard: an exception thrown by plug-in code may need that code (its
  // what(), its destructor) until the handler is done.
  std::shared_ptr<SharedLibrary> library;
  try {
    CVLOG(LogLevel::Debug) << "Peeking into " << quoted;
    bool leaveUnloaded = false;
    if (const std::string refusal = FileRefusal(file, quoted, host, leaveUnloaded); !refusal.empty())
      return Failed(registry, quoted, refusal);
    if (leaveUnloaded) return;
    // Plug-in code runs from here on: its initialisers, then the calls below.
    const FloatingPointModesKept modes(quoted);
    library = std::make_shared<SharedLibrary>(file);

    const auto factoryFunctions = library->DataExport<PluginFactoryFunctionsFn>(kFactoryFunctionsExport);
    if (factoryFunctions == nullptr) {
      CVLOG(LogLevel::Debug) << quoted << " is not a plugin.";
      return;
    }

    // Both are optional (Core/PluginProxies.hpp): a plug-in without them works, unheard.
    if (const auto inject = library->DataExport<PluginInjectLogOutputterFn>(kInjectLogOutputterExport)) {
      inject(&HostLogOutputterProxy());
    } else {
      CVLOG(LogLevel::Info) << quoted << " unable to inject logger.";
    }
    if (const auto inject =
            library->DataExport<PluginInjectSignalFrameConvertersFn>(kInjectSignalFrameConvertersExport)) {
      inject(&HostSignalFrameConvertersProxy());
    } else {
      CVLOG(LogLevel::Info) << quoted << " unable to inject converter.";
    }
    if (const auto inject = library->DataExport<PluginInjectReadingNodeFn>(kInjectReadingNodeExport)) {
      inject(&HostReadingNode);
    }

    const auto keyTables = DeclaredKeyTables(*library, quoted);
    registry.AddPluginAccessor([library, factoryFunctions]() -> const NodeFactoryMap& { return factoryFunctions(); });
    const NodeFactoryMap& offered = factoryFunctions();
    const auto typeNames = DeclaredTypeNames(*library);
    WarnOfTablesForOtherTypes(keyTables, offered, typeNames, quoted);
    for (const auto& [typeId, factory] : offered) {
      CVLOG(LogLevel::Debug) << "Found node for " << typeId << " in " << quoted;
      const auto typeName = typeNames.find(typeId);
      NodeFactory held =
          factory ? PluginNodeFactory(factory, typeName != typeNames.end() ? typeName->second : std::string(), quoted)
                  : factory;
      if (!registry.Insert(typeId, std::move(held))) continue;
      const auto table = keyTables.find(typeId);
      registry.pluginKeyTables[typeId] = table != keyTables.end() ? table->second : nullptr;
    }
  } catch (const std::exception& e) {
    Failed(registry, quoted, e.what());
  } catch (...) {
    // A plug-in may throw anything; one bad library must not end the module's start-up.
    Failed(registry, quoted, "unknown exception");
  }
}

void LogWalkError(const fs::path& path, const std::error_code& error) {
  CVLOG(LogLevel::Warning) << "Cannot search " << QuotedPath(path) << " for plugins: " << error.message();
}

// Anyone on the machine could have put a library there, and loading it runs its code in this process.
bool WritableByEveryone(const fs::file_status& status) {
  return (status.permissions() & fs::perms::others_write) != fs::perms::none;
}

// One walk of a plug-in folder.
struct WalkState {
  NodeRegistry& registry;
  PluginHost host;
  fs::path root;                // the searched folder, canonical
  std::set<fs::path> searched;  // canonical
  // Folders (canonical) whose own or an ancestor's others' write bit lets anyone replace what lies
  // below them, with that folder; a sticky one (as /tmp) lets nobody replace another's entry.
  std::map<fs::path, std::optional<fs::path>> openAncestors;
};

// The first of `folder` (canonical) and its ancestors that everyone may write to without the sticky
// bit: whoever may write there can put another folder, and so other libraries, in place of ours.
std::optional<fs::path> OpenAncestor(WalkState& state, const fs::path& folder) {
  const auto known = state.openAncestors.find(folder);
  if (known != state.openAncestors.end()) return known->second;
  std::optional<fs::path> open;
  std::error_code error;
  const fs::file_status status = fs::status(folder, error);
  const fs::perms permissions = status.permissions();
  if (!error && (permissions & fs::perms::others_write) != fs::perms::none &&
      (permissions & fs::perms::sticky_bit) == fs::perms::none) {
    open = folder;
  } else if (folder.has_relative_path() && folder.parent_path() != folder) {
    open = OpenAncestor(state, folder.parent_path());
  }
  state.openAncestors.emplace(folder, open);
  return open;
}

bool Within(const fs::path& path, const fs::path& folder) {
  auto [end, at] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return end == folder.end();
}

void Walk(WalkState& state, const fs::path& folder) {
  std::error_code error;
  const fs::path canonical = fs::canonical(folder, error);
  if (error) return LogWalkError(folder, error);
  // A link leading out of the searched folder (to its parent, say) would search folders nobody
  // named for plug-ins.
  if (!Within(canonical, state.root)) {
    CVLOG(LogLevel::Warning) << QuotedPath(folder) << " leads to " << QuotedPath(canonical) << ", outside "
                             << QuotedPath(state.root) << ": not searched for plugins.";
    return;
  }
  // A link back to a folder already searched (an ancestor, for a loop) would walk forever.
  if (!state.searched.insert(canonical).second) return;
  const fs::file_status folderStatus = fs::status(canonical, error);
  if (error) return LogWalkError(folder, error);
  if (WritableByEveryone(folderStatus)) {
    CVLOG(LogLevel::Warning) << QuotedPath(folder) << " is writable by everyone, not searched for plugins.";
    return;
  }
  if (const auto open = OpenAncestor(state, canonical.parent_path())) {
    CVLOG(LogLevel::Warning) << QuotedPath(folder) << " lies in " << QuotedPath(*open)
                             << ", which is writable by everyone, not searched for plugins.";
    return;
  }

  fs::directory_iterator it(folder, error);
  if (error) return LogWalkError(folder, error);
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) return LogWalkError(folder, error);
    const fs::path& path = it->path();
    std::error_code typeError;
    const fs::file_status status = it->status(typeError);  // follows links
    if (typeError) {
      // A dangling link is nothing to load, not an error.
      if (status.type() != fs::file_type::not_found) LogWalkError(path, typeError);
      continue;
    }
    if (fs::is_directory(status)) {
      Walk(state, path);
    } else if (fs::is_regular_file(status) && path.extension() == ".so") {
      // A link to a library elsewhere: where it lies must be as safe as the folder.
      std::optional<fs::path> open;
      if (it->is_symlink(typeError)) {
        const fs::path target = fs::canonical(path, typeError);
        if (!typeError) open = OpenAncestor(state, target.parent_path());
      }
      if (WritableByEveryone(status) || open) {
        const std::string why = open ? "lies in " + QuotedPath(*open) + ", which is writable by everyone"
                                     : std::string("writable by everyone");
        CVLOG(LogLevel::Warning) << QuotedPath(path) << (open ? " " : " is ") << why << ", not loaded.";
        state.registry.failedPlugins.push_back(QuotedPath(path) + ": " + why + ", not loaded");
      } else {
        LoadPlugin(state.registry, path, state.host);
      }
    }
  }
  if (error) LogWalkError(folder, error);
}

}  // namespace

fs::path ModuleFolderOf(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == '\0') return {};
  std::error_code error;
  const fs::path file = fs::absolute(info.dli_fname, error);
  if (error) return {};
  return file.lexically_normal().parent_path();
}

void LoadPluginsAtStartup(const fs::path& moduleFolder, PluginHost host) {
  LoadPlugins(NodeRegistry::Instance(), moduleFolder, host);
}

void LoadPlugins(NodeRegistry& registry, const fs::path& moduleFolder, PluginHost host) {
  for (const std::string& part : SplitPluginPath(Environment::Get("CORVANE_NODE_PATH"))) {
    // An empty part (a ';' too many) names no folder: taken as the module's own, it would load the
    // module's libraries and the plug-ins kept beside its plug-in folder.
    if (part.empty()) {
      CVLOG(LogLevel::Debug) << "An empty part of CORVANE_NODE_PATH names no folder: skipped.";
      continue;
    }
    const auto folder = ResolvePluginFolder(part, moduleFolder);
    if (!folder) {
      CVLOG(LogLevel::Warning)
          << QuotedPath(part)
          << " not searched for plugins: a relative folder, and the module's own folder is unknown.";
      registry.pluginFolders.push_back(QuotedPath(part) + " (not searched: relative, the module's folder unknown)");
      continue;
    }
    std::error_code error;
    if (!fs::is_directory(*folder, error)) {
      CVLOG(LogLevel::Debug) << QuotedPath(*folder) << " directory not found, no plugins loaded.";
      registry.pluginFolders.push_back(QuotedPath(*folder) + " (no such folder)");
      continue;
    }
    registry.pluginFolders.push_back(QuotedPath(*folder));
    LoadPluginsFrom(registry, *folder, host);
  }
}

void LoadPluginsFrom(NodeRegistry& registry, const fs::path& folder, PluginHost host) {
  WalkState state{registry, host, {}, {}, {}};
  std::error_code error;
  state.root = fs::canonical(folder, error);
  if (error) return LogWalkError(folder, error);
  Walk(state, folder);
}

std::vector<std::string> SplitPluginPath(const std::optional<std::string>& value) {
  if (!value) return {"Nodes"};
  std::vector<std::string> parts;
  std::string::size_type begin = 0;
  for (;;) {
    const auto end = value->find(';', begin);
    parts.push_back(value->substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    if (end == std::string::npos) return parts;
    begin = end + 1;
  }
}

std::optional<fs::path> ResolvePluginFolder(const std::string& part, const fs::path& moduleFolder) {
  const fs::path path(part);
  if (part.empty()) return std::nullopt;
  if (path.is_absolute()) return path;
  if (moduleFolder.empty()) return std::nullopt;
  return moduleFolder / path;
}

std::string QuotedPath(const fs::path& path) {
  std::ostringstream text;
  text << std::quoted(path.string(), '"', '&');
  return text.str();
}

}  // namespace Quillon::Corvane
