#include "python/FlowArguments.hpp"

#include "python/CommandRunner.hpp"

namespace Quillon::Corvane::Python {

py::handle FindKwarg(const py::dict& kwargs, std::string_view name) {
  for (auto item : kwargs) {
    if (py::str(item.first).cast<std::string>() == name) return item.second;
  }
  return {};
}

std::vector<std::string> ArgumentsFromKwargs(const std::string& graphFile, const py::dict& kwargs) {
  std::vector<std::string> arguments{graphFile};
  KwargsToArguments(
      [&kwargs](std::string_view name) -> std::optional<std::string> {
        const py::handle value = FindKwarg(kwargs, name);
        if (!value) return std::nullopt;
        return value.cast<std::string>();
      },
      arguments);
  return arguments;
}

std::vector<std::string> LoadKeywords() {
  std::vector<std::string> names;
  std::vector<std::string> unused;
  KwargsToArguments(
      [&names](std::string_view name) -> std::optional<std::string> {
        names.emplace_back(name);
        return std::nullopt;
      },
      unused);
  return names;
}

}  // namespace Quillon::Corvane::Python
