#include "Core/PluginLoader.hpp"

#include <dlfcn.h>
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
#include "Core/NodeKeyTable.hpp"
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

// "<release> (interface mark <16 hex digits>)"
std::string KitText(const std::string& version, uint64_t mark) {
  std::ostringstream text;
  text << version << " (interface mark " << std::hex << std::setw(16) << std::setfill('0') << mark << ")";
  return text.str();
}

// Why a plug-in's stamp refuses it; empty when it was built against a kit of this module's
// interface. Plug-in code has not run yet but for the library's static initialisers.
std::string StampRefusal(const SharedLibrary& library, const std::string& quotedFile) {
  const auto mark = library.Variable<uint64_t>(kPluginInterfaceMarkExport, "a 64-bit variable");
  const auto version = library.Variable<const char*>(kPluginKitVersionExport, "a variable holding a text");
  const std::string module = KitText(CORVANE_PROJECT_VERSION, kPluginInterfaceMark);
  if (mark && *mark == kPluginInterfaceMark) return {};
  const std::string rebuild = ", this module is " + module + ": rebuild the plug-in against the module's kit";
  if (!mark) {
    // The three exports are all a plug-in must have: one written without the kit (or built with a
    // kit older than the stamp) loads, unchecked.
    CVLOG(LogLevel::Info) << quotedFile << " records no plug-in kit release and interface mark: its node "
                          << "interface is not checked";
    return {};
  }
  if (!version || *version == nullptr) {
    return "built with a plug-in kit that records an interface mark but no release, so its node interface cannot "
           "be checked" +
           rebuild;
  }
  // A text of the library's read-only data; bounded all the same.
  const std::string given(*version, strnlen(*version, 64));
  return "built with plug-in kit " + KitText(given, *mark) + ", whose node interface differs" + rebuild;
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

void LoadPlugin(NodeRegistry& registry, const fs::path& file) {
  const std::string quoted = QuotedPath(file);
  // Declared outside the guard: an exception thrown by plug-in code may need that code (its
  // what(), its destructor) until the handler is done.
  std::shared_ptr<SharedLibrary> library;
  try {
    CVLOG(LogLevel::Debug) << "Peeking into " << quoted;
    library = std::make_shared<SharedLibrary>(file);

    const auto factoryFunctions = library->DataExport<PluginFactoryFunctionsFn>(kFactoryFunctionsExport);
    if (factoryFunctions == nullptr) {
      CVLOG(LogLevel::Debug) << quoted << " is not a plugin.";
      return;
    }
    // Before any call into the plug-in: one built against another node interface would call and be
    // called through the wrong slots.
    if (const std::string refusal = StampRefusal(*library, quoted); !refusal.empty())
      return Failed(registry, quoted, refusal);

    if (const auto inject = library->DataExport<PluginInjectLogOutputterFn>(kInjectLogOutputterExport)) {
      inject(&HostLogOutputterProxy());
    } else {
      CVLOG(LogLevel::Warning) << quoted << " unable to inject logger.";
    }
    if (const auto inject =
            library->DataExport<PluginInjectSignalFrameConvertersFn>(kInjectSignalFrameConvertersExport)) {
      inject(&HostSignalFrameConvertersProxy());
    } else {
      CVLOG(LogLevel::Warning) << quoted << " unable to inject converter.";
    }
    if (const auto inject = library->DataExport<PluginInjectReadingNodeFn>(kInjectReadingNodeExport)) {
      inject(&HostReadingNode);
    }

    const auto keyTables = DeclaredKeyTables(*library, quoted);
    registry.AddPluginAccessor([library, factoryFunctions]() -> const NodeFactoryMap& { return factoryFunctions(); });
    const NodeFactoryMap& offered = factoryFunctions();
    WarnOfTablesForOtherTypes(keyTables, offered, DeclaredTypeNames(*library), quoted);
    for (const auto& [typeId, factory] : offered) {
      CVLOG(LogLevel::Debug) << "Found node for " << typeId << " in " << quoted;
      if (!registry.Insert(typeId, factory)) continue;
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

void Walk(NodeRegistry& registry, const fs::path& folder, std::set<fs::path>& searched) {
  std::error_code error;
  const fs::path canonical = fs::canonical(folder, error);
  if (error) return LogWalkError(folder, error);
  // A link back to a folder already searched (an ancestor, for a loop) would walk forever.
  if (!searched.insert(canonical).second) return;
  const fs::file_status folderStatus = fs::status(canonical, error);
  if (error) return LogWalkError(folder, error);
  if (WritableByEveryone(folderStatus)) {
    CVLOG(LogLevel::Warning) << QuotedPath(folder) << " is writable by everyone, not searched for plugins.";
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
      Walk(registry, path, searched);
    } else if (fs::is_regular_file(status) && path.extension() == ".so") {
      if (WritableByEveryone(status)) {
        CVLOG(LogLevel::Warning) << QuotedPath(path) << " is writable by everyone, not loaded.";
        registry.failedPlugins.push_back(QuotedPath(path) + ": writable by everyone, not loaded");
      } else {
        LoadPlugin(registry, path);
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

void LoadPluginsAtStartup(const fs::path& moduleFolder) { LoadPlugins(NodeRegistry::Instance(), moduleFolder); }

void LoadPlugins(NodeRegistry& registry, const fs::path& moduleFolder) {
  for (const std::string& part : SplitPluginPath(Environment::Get("CORVANE_NODE_PATH"))) {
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
    LoadPluginsFrom(registry, *folder);
  }
}

void LoadPluginsFrom(NodeRegistry& registry, const fs::path& folder) {
  std::set<fs::path> searched;
  Walk(registry, folder, searched);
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
  if (path.is_absolute()) return path;
  if (moduleFolder.empty()) return std::nullopt;
  if (part.empty()) return moduleFolder;
  return moduleFolder / path;
}

std::string QuotedPath(const fs::path& path) {
  std::ostringstream text;
  text << std::quoted(path.string(), '"', '&');
  return text.str();
}

}  // namespace Quillon::Corvane
