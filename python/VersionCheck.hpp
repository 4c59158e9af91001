#pragma once
// The interpreter check of the module's initialiser, kept free of Python so that tests can feed
// it any version text.
#include <optional>
#include <string>
#include <string_view>

namespace Quillon::Corvane::Python {

// Empty when `interpreterVersion` (the text of Py_GetVersion) belongs to the CPython release
// `builtFor` ("3.11"): it starts with `builtFor` and the character after it is not a digit, so
// every 3.11.x passes while 3.1, 3.110 and 3.12 do not. Otherwise the ImportError text.
std::optional<std::string> InterpreterVersionMismatch(std::string_view builtFor, std::string_view interpreterVersion);

}  // namespace Quillon::Corvane::Python
