#pragma once
// Python-class nodes and the conversions from Python objects, as the module wires them in.
#include <pybind11/pybind11.h>

namespace Quillon::Corvane::Python {

// Binds what the module exposes for Python-class nodes: `ProcessResult`, what `process` returns
// (`publish_parameters` and `add_syncpoint` are injected into node instances instead).
void BindPythonNodeSupport(pybind11::module_& module);

// Installs the maker of Python-class nodes (implementation PYTHON) into the node factory and the
// "pythonNodeHost" factory into the start-up; called once at import before StartUpNodeTypes.
void InstallPythonNodeFactories();

}  // namespace Quillon::Corvane::Python
