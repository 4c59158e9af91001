#pragma once
// The node plug-in loader: finds shared libraries (".so") in the plug-in folders, copies their node
// factories into the registry (the first registration of an id wins), with the key tables it declares
// for them (NodeRegistry::pluginKeyTables), and hands each plug-in the host's log and converter
// proxies (Core/PluginProxies.hpp). It runs once at start-up, before the
// built-in node types are registered (Core/NodeStartUp.hpp), so a plug-in type replaces a built-in
// type of the same name, without a message. Loaded plug-ins stay loaded until the registry is
// destroyed at exit. The folders searched and the plug-ins that failed are kept in the registry for
// the message of an unknown type.
//
// A library is judged from its file before it is loaded, so that no code of a library it refuses
// runs (Core/PluginFile.hpp reads what it judges of the file, through one descriptor;
// Core/PluginNotes.hpp says what a plug-in records): one that exports no FactoryFunctions is no
// plug-in and is never loaded; a plug-in is refused when a source of it was compiled otherwise than
// the module (RTTI, exceptions, debug-mode containers, the standard library: told first, since the
// standard library's name is part of the interface mark too), recorded another interface mark than
// the module's or lays the interface's types out otherwise, when it needs a sanitizer runtime the
// process does not run with, when it is for host programs only and this is the Python module, or
// when the file changed while it was judged. One that records no notes at all (written without the
// kit) loads unchecked. The floating-point control modes of the loading thread are kept across a
// load, and those of the flow's thread across every call into a node a plug-in made
// (Core/PluginNodeCalls.hpp: its factory wrapped here flags the node).
//
// Plug-in folders: CORVANE_NODE_PATH split at every ';' (parts not trimmed, empty parts skipped),
// each part taken relative to the folder of the module holding this code; unset or empty: the one
// part "Nodes". When the module's folder is unknown, relative parts are skipped with a Warning
// rather than taken against the current directory.
//
// Log lines (paths quoted, '"' and '&' inside escaped by '&'):
//   Debug    Peeking into "P"  |  "P" is not a plugin.  |  Found node for <id> in "P"
//            "F" directory not found, no plugins loaded.
//   Info     "P" unable to inject logger.  |  "P" unable to inject converter.
//   Warning  "P" is writable by everyone, not loaded.  |  "P" lies in "A", which is writable by
//            everyone, not loaded.
//            "P" declares key tables that do not read (<fault>): the keys of its node types are not checked.
//            "P" declares a key table for type 'T', which it does not register: ...; closest: 'U'
//            "P" declares two key tables for type 'T': their keys are taken together ...
//            "F" is writable by everyone, not searched for plugins.  |  "F" lies in "A", which is
//            writable by everyone, not searched for plugins.  |  "F" leads to "G", outside "R": not
//            searched for plugins.
//            "P" changed the floating-point modes of the thread that loaded it (...): they are set back
//            <node> of the plug-in "P" changed the floating-point modes of the flow's thread in <call>
//            (...): they are set back after each call into it   (once per node)
//            Failed registering flow node plugin: "P": <reason>   (the library cannot be read or
//            loaded, its notes or needs refuse it, or it threw while registering)
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Core/NodeRegistry.hpp"

namespace Quillon::Corvane {

// Who loads plug-ins: a program, or the Python module, which runs inside an interpreter and so
// refuses the plug-ins that run one of their own (CORVANE_PLUGIN_FOR_HOST_PROGRAMS_ONLY).
enum class PluginHost { Program, PythonModule };

// The folder of the module (shared library or executable) whose code or data holds `address`, made
// absolute; empty when the platform cannot tell.
std::filesystem::path ModuleFolderOf(const void* address);

// `NodeRegistry::Instance()`, then LoadPlugins on it.
void LoadPluginsAtStartup(const std::filesystem::path& moduleFolder, PluginHost host = PluginHost::Program);

// Resolves the plug-in folders and loads the plug-ins of every existing one, in order.
// `moduleFolder`: the folder relative parts are taken against; empty when unknown.
void LoadPlugins(NodeRegistry& registry, const std::filesystem::path& moduleFolder,
                 PluginHost host = PluginHost::Program);

// Walks `folder` depth first (links followed, each directory searched once per call, so a link
// back to an ancestor ends there) and loads every regular file whose extension is exactly ".so".
// A link to a folder outside `folder` is not followed (Warning). A failure with one library is
// logged and the walk goes on; a folder that cannot be listed is logged at Warning and skipped. A
// folder or library that everyone may write to (others' write bit, after links), or that lies in a
// folder everyone may write to without the sticky bit, is skipped with a Warning: whoever can put a
// library there would run code in this process.
void LoadPluginsFrom(NodeRegistry& registry, const std::filesystem::path& folder,
                     PluginHost host = PluginHost::Program);

// The parts of a CORVANE_NODE_PATH value, empty ones too; unset: {"Nodes"}.
std::vector<std::string> SplitPluginPath(const std::optional<std::string>& value);

// The folder a part names: absolute parts unchanged, relative ones appended to `moduleFolder`.
// Absent for the empty part, which names no folder, and for a relative part when `moduleFolder` is
// empty (unknown).
std::optional<std::filesystem::path> ResolvePluginFolder(const std::string& part,
                                                         const std::filesystem::path& moduleFolder);

// `"text"` with an '&' before every '"' and '&' inside.
std::string QuotedPath(const std::filesystem::path& path);

}  // namespace Quillon::Corvane
