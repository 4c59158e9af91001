// The PyCorvane extension module: its initialiser and the module body.
#include <pybind11/pybind11.h>

#include <cstring>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <tuple>

#include "Core/Corvane.hpp"
#include "Core/NodeStartUp.hpp"
#include "Core/PluginLoader.hpp"
#include "python/PyFlow.hpp"
#include "python/PythonNodeSupport.hpp"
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

// Folder of this module's file (the one holding this very function): node plug-ins are looked for
// relative to it. Empty when the dynamic loader cannot tell.
// Empty when unknown (an empty or relative dladdr name is never resolved against the current
// directory), so relative plug-in folders are skipped rather than searched somewhere arbitrary.
std::filesystem::path ModuleFolder() { return ModuleFolderOf(reinterpret_cast<const void*>(&ModuleFolder)); }

// The node types of the process: the makers of Python-class nodes, then plug-ins and the built-in
// types. Runs once per process.
void StartUpNodeTypesForModule() {
  InstallPythonNodeFactories();
  StartUpNodeTypes(ModuleFolder(), PluginHost::PythonModule);
}

// A C++ error whose text is not UTF-8 (a path's bytes, a file's text in another encoding) is raised
// as the exception it maps to, its text's other bytes shown as escapes: the default translation
// would raise UnicodeDecodeError in its place, naming none of it. Texts in UTF-8 go on to the
// default translation.
void TranslateUndecodableErrors() {
  py::register_exception_translator([](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const py::error_already_set&) {
      throw;
    } catch (const py::builtin_exception&) {
      throw;
    } catch (const std::exception& cause) {
      const char* const text = cause.what();
      const auto size = static_cast<Py_ssize_t>(std::strlen(text));
      PyObject* message = PyUnicode_DecodeUTF8(text, size, "strict");
      if (message != nullptr) {
        Py_DECREF(message);
        throw;
      }
      PyErr_Clear();
      message = PyUnicode_DecodeUTF8(text, size, "backslashreplace");
      if (message == nullptr) return;  // out of memory: that error is set
      // The exception types the default translation gives these.
      PyObject* type = PyExc_RuntimeError;
      if (dynamic_cast<const std::bad_alloc*>(&cause)) {
        type = PyExc_MemoryError;
      } else if (dynamic_cast<const std::out_of_range*>(&cause)) {
        type = PyExc_IndexError;
      } else if (dynamic_cast<const std::overflow_error*>(&cause)) {
        type = PyExc_OverflowError;
      } else if (dynamic_cast<const std::domain_error*>(&cause) || dynamic_cast<const std::invalid_argument*>(&cause) ||
                 dynamic_cast<const std::length_error*>(&cause) || dynamic_cast<const std::range_error*>(&cause)) {
        type = PyExc_ValueError;
      }
      PyErr_SetObject(type, message);
      Py_DECREF(message);
    }
  });
}

constexpr const char* kModuleDoc = R"(Corvane: dataflow flows for pulsed radar sensing, driven from Python.

A Flow loads a flow file (XML, or a compiled ".cvl"), takes parameter sets and an output tap, and
runs the flow once:

    flow = PyCorvane.Flow()
    flow.load("flow.xml", scope="scope.xml", vars="frames=100")
    flow.set_output_tap(lambda node_id, frame: True)
    flow.run()

A run that fails raises once its nodes are torn down: RunError with the printed text, or the
exception the script's own tap or Python-class node raised; Ctrl-C raises KeyboardInterrupt.
Frames reach Python as Pointed objects over IDDict dicts, their arrays as VariantArray views
(buffer protocol, valid during the call). A Python-class node's process(frames) gets a
SignalFrameBuffers and returns (frame or None, ProcessResult).)";

void DefineModule(py::module_& module) {
  module.doc() = kModuleDoc;
  TranslateUndecodableErrors();
  BindFlow(module);
  BindValueClasses(module);

  BindPythonNodeSupport(module);

  module.def(
      "corvane_get_version", [] { return std::make_tuple(kVersionMajor, kVersionMinor, kVersionPatch); },
      "The module's version as (major, minor, patch).");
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
    py::detail::get_internals();
    StartUpNodeTypesForModule();
    static PyModuleDef definition;
    auto module = py::module_::create_extension_module("PyCorvane", nullptr, &definition);
    DefineModule(module);
    return module.ptr();
  }
  PYBIND11_CATCH_INIT_EXCEPTIONS
  return nullptr;
}
