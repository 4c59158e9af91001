#pragma once
// Python-class nodes and the conversions from Python objects, as the module wires them in.
#include <pybind11/pybind11.h>

#include <type_traits>

#include "Core/Corvane.hpp"

namespace Quillon::Corvane::Python {

// Whether `value` is that of a member of ProcessResult, and the members as refusals list them.
constexpr bool IsProcessResult(std::underlying_type_t<ProcessResult> value) {
  return value <= static_cast<std::underlying_type_t<ProcessResult>>(ProcessResult::SubgraphBreak);
}
inline constexpr const char* kProcessResultMembers =
    "its members: Continue = 0, Break = 1, EndOfData = 2, EndOfSubgraphData = 3, SubgraphBreak = 4";

// Binds what the module exposes for Python-class nodes: `ProcessResult`, what `process` returns
// (`publish_parameters` and `add_syncpoint` are injected into node instances instead).
void BindPythonNodeSupport(pybind11::module_& module);

// Installs the maker of Python-class nodes (implementation PYTHON) into the node factory and the
// "pythonNodeHost" factory into the start-up, and keeps Python's errors as raised where a run names
// the node (KeepErrorsAsRaised); called once at import before StartUpNodeTypes.
void InstallPythonNodeFactories();

}  // namespace Quillon::Corvane::Python
