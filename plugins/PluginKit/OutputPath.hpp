#pragma once
// Where a plug-in writes a file its parameters name (a video, a sync file): an absolute path is
// used unchanged; a relative one is joined to the flow's root folder or, when the flow has none,
// made absolute against the working folder (std::filesystem::filesystem_error on failure).
#include <filesystem>
#include <string>

namespace Quillon::Corvane {

inline std::string ResolveOutputPath(const std::string& rootDirectory, const std::string& value) {
  const std::filesystem::path path(value);
  if (path.is_absolute()) return value;
  if (!rootDirectory.empty()) return (std::filesystem::path(rootDirectory) / path).string();
  return std::filesystem::absolute(path).string();
}

}  // namespace Quillon::Corvane
