#pragma once
// Start-up of the node types of a process: node plug-ins first, then the built-in node types, so
// that a plug-in's type of the same name wins. The module calls it once at import.
#include <filesystem>

#include "Core/NodeRegistry.hpp"

namespace Quillon::Corvane {

// The factory of the built-in "pythonNodeHost" type (a Python-class node without a class), which
// lives in the module; the module sets it before StartUpNodeTypes, which registers it last.
void SetPythonNodeHostFactory(NodeFactoryFunction factory);

// `moduleFolder`: folder of the module file; plug-in folders are taken relative to it (empty when
// unknown). Calling it again does nothing.
void StartUpNodeTypes(const std::filesystem::path& moduleFolder);

}  // namespace Quillon::Corvane
