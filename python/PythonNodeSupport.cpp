#include "python/PythonNodeSupport.hpp"

namespace Quillon::Corvane::Python {

// Filled in with the Python-class node.
void BindPythonNodeSupport(pybind11::module_& /*module*/) {}
void InstallPythonNodeFactories() {}

}  // namespace Quillon::Corvane::Python
