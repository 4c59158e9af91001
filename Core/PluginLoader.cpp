#include "Core/PluginLoader.hpp"

#include <dlfcn.h>
#include <link.h>

#include <iomanip>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "Common/EnvironmentVariables.hpp"
#include "Common/Log.hpp"
#include "Core/NodeKeyTable.hpp"
#include "Core/PluginProxies.hpp"
#include "Core/Serialization/Fnv1a32.hpp"

namespace Quillon::Corvane {

namespace fs = std::filesystem;

namespace {

// One dlopen'ed library; closed when the last reference goes.
class SharedLibrary {
 public:
  explicit SharedLibrary(const fs::path& file) {
    handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char* reason = dlerror();
      throw std::runtime_error(std::string("Cannot load shared library: ") + (reason ? reason : file.string()));
    }
  }
  ~SharedLibrary() { dlclose(handle_); }
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // The function address held by the exported variable `name`; null when the library has no such
  // export or the variable holds null. An export of that name that is not an 8-byte variable (a
  // function, say) would be called as garbage: it is refused.
  template <class Function>
  Function DataExport(const char* name, const std::string& quotedFile) const {
    dlerror();
    void* symbol = dlsym(handle_, name);
    if (symbol == nullptr) return nullptr;
    Dl_info info{};
    void* entryAddress = nullptr;
    const bool found = dladdr1(symbol, &info, &entryAddress, RTLD_DL_SYMENT) != 0 && entryAddress != nullptr;
    const auto* entry = static_cast<const ElfW(Sym)*>(entryAddress);
    // ELF32_ST_TYPE and ELF64_ST_TYPE are the same (the low four bits).
    if (!found || ELF64_ST_TYPE(entry->st_info) != STT_OBJECT || entry->st_size != sizeof(void*)) {
      throw std::runtime_error(quotedFile + " exports " + name + ", but not as a variable holding a function address");
    }
    return *static_cast<Function const*>(symbol);
  }

 private:
  void* handle_ = nullptr;
};

// The key tables a plug-in declares for its types, by type id. A plug-in without the export, or
// whose tables do not read (a Warning names it), is loaded all the same: its types' keys are then not
// known, as those of a Python-class node.
std::map<uint32_t, std::shared_ptr<const NodeKeyTable>> DeclaredKeyTables(const SharedLibrary& library,
                                                                          const std::string& quotedFile) {
  std::map<uint32_t, std::shared_ptr<const NodeKeyTable>> tables;
  const auto declared = library.DataExport<PluginNodeKeyTablesFn>(kNodeKeyTablesExport, quotedFile);
  if (declared == nullptr) return tables;
  const char* text = declared();
  if (text == nullptr) return tables;
  try {
    for (NodeKeyTable& table : ParseNodeKeyTables(text)) {
      const uint32_t typeId = Serialization::Fnv1a32(table.type);
      tables[typeId] = std::make_shared<const NodeKeyTable>(std::move(table));
    }
  } catch (const std::invalid_argument& e) {
    CVLOG(LogLevel::Warning) << quotedFile << " declares key tables that do not read (" << e.what()
                             << "): the keys of its node types are not checked.";
    tables.clear();
  }
  return tables;
}

void LoadPlugin(NodeRegistry& registry, const fs::path& file) {
  const std::string quoted = QuotedPath(file);
  // Declared outside the guard: an exception thrown by plug-in code may need that code (its
  // what(), its destructor) until the handler is done.
  std::shared_ptr<SharedLibrary> library;
  try {
    CVLOG(LogLevel::Debug) << "Peeking into " << quoted;
    library = std::make_shared<SharedLibrary>(file);

    const auto factoryFunctions = library->DataExport<PluginFactoryFunctionsFn>(kFactoryFunctionsExport, quoted);
    if (factoryFunctions == nullptr) {
      CVLOG(LogLevel::Debug) << quoted << " is not a plugin.";
      return;
    }
    if (const auto inject = library->DataExport<PluginInjectLogOutputterFn>(kInjectLogOutputterExport, quoted)) {
      inject(&HostLogOutputterProxy());
    } else {
      CVLOG(LogLevel::Warning) << quoted << " unable to inject logger.";
    }
    if (const auto inject =
            library->DataExport<PluginInjectSignalFrameConvertersFn>(kInjectSignalFrameConvertersExport, quoted)) {
      inject(&HostSignalFrameConvertersProxy());
    } else {
      CVLOG(LogLevel::Warning) << quoted << " unable to inject converter.";
    }

    const auto keyTables = DeclaredKeyTables(*library, quoted);
    registry.AddPluginAccessor([library, factoryFunctions]() -> const NodeFactoryMap& { return factoryFunctions(); });
    for (const auto& [typeId, factory] : factoryFunctions()) {
      CVLOG(LogLevel::Debug) << "Found node for " << typeId << " in " << quoted;
      if (!registry.Insert(typeId, factory)) continue;
      const auto table = keyTables.find(typeId);
      registry.pluginKeyTables[typeId] = table != keyTables.end() ? table->second : nullptr;
    }
  } catch (const std::exception& e) {
    CVLOG(LogLevel::Info) << "Failed registering flow node plugin: " << e.what();
  } catch (...) {
    // A plug-in may throw anything; one bad library must not end the module's start-up.
    CVLOG(LogLevel::Info) << "Failed registering flow node plugin: unknown exception";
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
      continue;
    }
    std::error_code error;
    if (!fs::is_directory(*folder, error)) {
      CVLOG(LogLevel::Debug) << QuotedPath(*folder) << " directory not found, no plugins loaded.";
      continue;
    }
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
