#pragma once
// The arguments of Flow's methods as a script gives them: text (paths, keyword values) and the
// keyword arguments of Flow.load / a loading Flow.run as the command line the runner parses.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <vector>

namespace Quillon::Corvane::Python {

namespace py = pybind11;

// A text argument taken as any object, so that TextArgument, not the binding layer, refuses what
// is not text; named "str" in the generated signatures.
class TextObject : public py::object {
 public:
  PYBIND11_OBJECT_DEFAULT(TextObject, py::object, [](PyObject*) { return true; })
};

// The text of argument `name` of `method` ("Flow.load"): a str (as UTF-8; a path in the file system's
// encoding, as os.fsencode gives it), or bytes or bytearray as they are. Anything else raises
// TypeError "Flow.load(): scope must be str, not int". A path (`isPath`) holding a NUL byte raises
// ValueError "Flow.load(): embedded null byte in graph_file", as Python's open() does: the system
// would read the path only up to it.
std::string TextArgument(std::string_view method, std::string_view name, py::handle value, bool isPath);

// The entry whose key, taken as text, equals `name`; a null handle when there is none.
py::handle FindKwarg(const py::dict& kwargs, std::string_view name);

// The graph file, then the tokens of the recognised keywords (KwargsToArguments), each value taken
// by TextArgument for `method` (scope, includeFlows, augment, outputCVL and outputDOT as paths);
// keywords that are not recognised are never looked at.
std::vector<std::string> ArgumentsFromKwargs(std::string_view method, const std::string& graphFile,
                                             const py::dict& kwargs);

// The keywords KwargsToArguments recognises, in the order it looks them up.
std::vector<std::string> LoadKeywords();

}  // namespace Quillon::Corvane::Python

namespace pybind11::detail {
template <>
struct handle_type_name<Quillon::Corvane::Python::TextObject> {
  static constexpr auto name = const_name("str");
};
}  // namespace pybind11::detail
