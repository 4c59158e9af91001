#pragma once
// Keyword arguments of Flow.load / a loading Flow.run as the command line the runner parses.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <vector>

namespace Quillon::Corvane::Python {

namespace py = pybind11;

// The entry whose key, taken as text, equals `name`; a null handle when there is none.
py::handle FindKwarg(const py::dict& kwargs, std::string_view name);

// The graph file, then the tokens of the recognised keywords (KwargsToArguments). Each value used
// goes through pybind11's string conversion: a value that is not text raises its cast error
// (RuntimeError); keywords that are not recognised are never looked at.
std::vector<std::string> ArgumentsFromKwargs(const std::string& graphFile, const py::dict& kwargs);

// The keywords KwargsToArguments recognises, in the order it looks them up.
std::vector<std::string> LoadKeywords();

}  // namespace Quillon::Corvane::Python
