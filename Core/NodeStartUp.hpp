#pragma once
// Start-up of the node types of a process, in one explicit sequence (never left to the order of
// static initialisers across object files):
//   1. the plug-in loader (Core/PluginLoader.hpp): every plug-in's node factories;
//   2. the built-in node types, in the order of Core/BuiltInNodeTypes.hpp;
//   3. "pythonNodeHost", last of all.
// Every step keeps the first registration of an id, so a plug-in's type replaces a built-in type of
// the same name. The module calls it once at import.
#include <filesystem>

#include "Core/NodeRegistry.hpp"
#include "Core/PluginLoader.hpp"

namespace Quillon::Corvane {

// The factory of the built-in "pythonNodeHost" type (a Python-class node without a class), which
// lives in the module; the module sets it before StartUpNodeTypes, which registers it last.
void SetPythonNodeHostFactory(NodeFactoryFunction factory);

// `moduleFolder`: folder of the module file (ModuleFolderOf in Core/PluginLoader.hpp); plug-in
// folders are taken relative to it. Empty when unknown: relative plug-in folders are then skipped.
// `host`: who loads the plug-ins (the Python module refuses those for host programs only). Calling
// it again does nothing.
void StartUpNodeTypes(const std::filesystem::path& moduleFolder, PluginHost host = PluginHost::Program);

}  // namespace Quillon::Corvane
