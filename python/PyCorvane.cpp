// The PyCorvane extension module: its initialiser and the module body.
#include <pybind11/pybind11.h>

#include <string>
#include <tuple>

#include "Core/Corvane.hpp"
#include "python/ValueClasses.hpp"
#include "python/Version.hpp"
#include "python/VersionCheck.hpp"

namespace py = pybind11;

#ifdef CORVANE_PROJECT_VERSION
static_assert(Quillon::Corvane::kVersionText == CORVANE_PROJECT_VERSION, "python/Version.hpp lags the project version");
#endif

namespace Quillon::Corvane::Python {

namespace {

constexpr const char* kBuiltForPython = PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION);

void DefineModule(py::module_& module) {
  // Class `Flow` (load, set_parameters, set_output_tap, run) is bound first, here, once the run
  // engine and the flow loaders are in; it builds on the classes below (the output tap:
  // python/OutputTap.hpp, its keyword arguments: python/FlowArguments.hpp).

  BindValueClasses(module);

  py::enum_<ProcessResult>(module, "ProcessResult")
      .value("Continue", ProcessResult::Continue)
      .value("Break", ProcessResult::Break)
      .value("EndOfData", ProcessResult::EndOfData)
      .value("EndOfSubgraphData", ProcessResult::EndOfSubgraphData)
      .value("SubgraphBreak", ProcessResult::SubgraphBreak)
      .export_values();

  module.def("corvane_get_version", [] { return std::make_tuple(kVersionMajor, kVersionMinor, kVersionPatch); });
  module.attr("__version__") = std::string(kVersionText);
}

}  // namespace

}  // namespace Quillon::Corvane::Python

// Written out rather than PYBIND11_MODULE so that the interpreter check is the tested one.
extern "C" PYBIND11_EXPORT PyObject* PyInit_PyCorvane() {
  using namespace Quillon::Corvane::Python;
  if (const auto mismatch = InterpreterVersionMismatch(kBuiltForPython, Py_GetVersion())) {
    PyErr_SetString(PyExc_ImportError, mismatch->c_str());
    return nullptr;
  }
  try {
    static PyModuleDef definition;
    auto module = py::module_::create_extension_module("PyCorvane", nullptr, &definition);
    DefineModule(module);
    return module.ptr();
  }
  PYBIND11_CATCH_INIT_EXCEPTIONS
  return nullptr;
}
