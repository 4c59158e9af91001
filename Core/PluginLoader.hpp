#pragma once
// The node plug-in loader: finds shared libraries (".so") in the plug-in folders, copies their node
// factories into the registry (the first registration of an id wins), with the key tables it declares
// for them (NodeRegistry::pluginKeyTables), and hands each plug-in the host's log and converter
// proxies (Core/PluginProxies.hpp). It runs once at start-up, before the
// built-in node types are registered (Core/NodeStartUp.hpp), so a plug-in type replaces a built-in
// type of the same name, without a message. Loaded plug-ins stay loaded until the registry is
// destroyed at exit. A plug-in whose kit's interface mark is not the module's (or that records
// none) is not loaded: its calls would go through other slots than the host's. The folders searched
// and the plug-ins that failed are kept in the registry for the message of an unknown type.
//
// Plug-in folders: CORVANE_NODE_PATH split at every ';' (parts neither trimmed nor dropped), each
// part taken relative to the folder of the module holding this code (an empty part is that folder
// itself); unset: the one part "Nodes". When the module's folder is unknown, relative parts are
// skipped with a Warning rather than taken against the current directory.
//
// Log lines (paths quoted, '"' and '&' inside escaped by '&'):
//   Debug    Peeking into "P"  |  "P" is not a plugin.  |  Found node for <id> in "P"
//            "F" directory not found, no plugins loaded.
//   Warning  "P" unable to inject logger.  |  "P" unable to inject converter.
//            "P" is writable by everyone, not loaded.
//            "P" declares key tables that do not read (<fault>): the keys of its node types are not checked.
//            "P" declares a key table for type 'T', which it does not register: ...; closest: 'U'
//            "P" declares two key tables for type 'T': their keys are taken together ...
//            "F" is writable by everyone, not searched for plugins.
//            Failed registering flow node plugin: "P": <reason>   (the library cannot be loaded, its
//            kit's stamp refuses it, or it threw while registering)
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Core/NodeRegistry.hpp"

namespace Quillon::Corvane {

// The folder of the module (shared library or executable) whose code or data holds `address`, made
// absolute; empty when the platform cannot tell.
std::filesystem::path ModuleFolderOf(const void* address);

// `NodeRegistry::Instance()`, then LoadPlugins on it.
void LoadPluginsAtStartup(const std::filesystem::path& moduleFolder);

// Resolves the plug-in folders and loads the plug-ins of every existing one, in order.
// `moduleFolder`: the folder relative parts are taken against; empty when unknown.
void LoadPlugins(NodeRegistry& registry, const std::filesystem::path& moduleFolder);

// Walks `folder` depth first (links followed, each directory searched once per call, so a link
// back to an ancestor ends there) and loads every regular file whose extension is exactly ".so".
// A failure with one library is logged and the walk goes on; a folder that cannot be listed is
// logged at Warning and skipped. A folder or library that everyone may write to (others' write
// bit, after links) is skipped with a Warning: whoever can put a library there would run code in
// this process.
void LoadPluginsFrom(NodeRegistry& registry, const std::filesystem::path& folder);

// The parts of a CORVANE_NODE_PATH value; unset: {"Nodes"}.
std::vector<std::string> SplitPluginPath(const std::optional<std::string>& value);

// The folder a part names: absolute parts unchanged, relative ones appended to `moduleFolder`, the
// empty part `moduleFolder` itself. Absent for a relative (or empty) part when `moduleFolder` is
// empty (unknown).
std::optional<std::filesystem::path> ResolvePluginFolder(const std::string& part,
                                                         const std::filesystem::path& moduleFolder);

// `"text"` with an '&' before every '"' and '&' inside.
std::string QuotedPath(const std::filesystem::path& path);

}  // namespace Quillon::Corvane
