#pragma once
// Start-up of the node types of a process: node plug-ins first, then the built-in node types, so
// that a plug-in's type of the same name wins. The module calls it once at import.
#include <filesystem>

namespace Quillon::Corvane {

// `moduleFolder`: folder of the module file; plug-in folders are taken relative to it. Calling it
// again does nothing.
void StartUpNodeTypes(const std::filesystem::path& moduleFolder);

}  // namespace Quillon::Corvane
