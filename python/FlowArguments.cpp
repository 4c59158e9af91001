/*
 * Turns the Python arguments of Flow's loading methods into the token list that CommandRunner
 * parses. Each recognised keyword is found in the kwargs dict, converted to bytes by TextArgument
 * and placed by KwargsToArguments. LoadKeywords replays the same lookup sequence with a recording
 * callback to learn which keywords are recognised and in what order.
 */
#include "python/FlowArguments.hpp"

#include "python/CommandRunner.hpp"

namespace Quillon::Corvane::Python {

namespace {

// The keywords whose values name files (includeFlows: several, separated by spaces).
bool IsPathKeyword(std::string_view name) {
  // includeFlowIds and vars are not paths: their str values are taken as UTF-8 and may hold NUL
  // bytes.
  return name == "scope" || name == "includeFlows" || name == "augment" || name == "outputCVL" || name == "outputDOT";
}

std::string Prefix(std::string_view method) { return std::string(method) + "(): "; }

}  // namespace

std::string TextArgument(std::string_view method, std::string_view name, py::handle value, bool isPath) {
  PyObject* raw = value.ptr();
  std::string text;
  if (PyUnicode_Check(raw)) {
    if (isPath) {
      // The file system's encoding gives the bytes the operating system will receive for this
      // path.
      const auto encoded = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(raw));
      if (!encoded) throw py::error_already_set();
      text.assign(PyBytes_AS_STRING(encoded.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.ptr())));
    } else {
      Py_ssize_t size = 0;
      const char* data = PyUnicode_AsUTF8AndSize(raw, &size);
      if (data == nullptr) throw py::error_already_set();
      text.assign(data, static_cast<size_t>(size));
    }
  } else if (PyBytes_Check(raw)) {
    text.assign(PyBytes_AS_STRING(raw), static_cast<size_t>(PyBytes_GET_SIZE(raw)));
  } else if (PyByteArray_Check(raw)) {
    text.assign(PyByteArray_AS_STRING(raw), static_cast<size_t>(PyByteArray_GET_SIZE(raw)));
  } else {
    const std::string given = value.is_none() ? std::string("None") : std::string(Py_TYPE(raw)->tp_name);
    throw py::type_error(Prefix(method) + std::string(name) + " must be str, not " + given);
  }
  if (isPath && text.find('\0') != std::string::npos) {
    throw py::value_error(Prefix(method) + "embedded null byte in " + std::string(name));
  }
  return text;
}

py::handle FindKwarg(const py::dict& kwargs, std::string_view name) {
  // A linear scan that turns each key into its str form, so a non-str key such as 1 compares as
  // "1".
  for (auto item : kwargs) {
    if (py::str(item.first).cast<std::string>() == name) return item.second;
  }
  return {};
}

std::vector<std::string> ArgumentsFromKwargs(std::string_view method, const std::string& graphFile,
                                             const py::dict& kwargs) {
  std::vector<std::string> arguments{graphFile};
  KwargsToArguments(
      [&kwargs, method](std::string_view name) -> std::optional<std::string> {
        const py::handle value = FindKwarg(kwargs, name);
        if (!value) return std::nullopt;
        // A value is converted only when its keyword is looked up, so a type error names the
        // keyword that failed.
        return TextArgument(method, name, value, IsPathKeyword(name));
      },
      arguments);
  return arguments;
}

std::vector<std::string> LoadKeywords() {
  std::vector<std::string> names;
  std::vector<std::string> unused;
  KwargsToArguments(
      [&names](std::string_view name) -> std::optional<std::string> {
        // Recording the name and reporting it absent produces no token, so only the lookup order
        // is captured.
        names.emplace_back(name);
        return std::nullopt;
      },
      unused);
  return names;
}

}  // namespace Quillon::Corvane::Python
