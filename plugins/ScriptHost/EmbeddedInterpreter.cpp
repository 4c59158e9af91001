#include "plugins/ScriptHost/EmbeddedInterpreter.hpp"

#include <Python.h>
#include <dlfcn.h>
#include <pybind11/embed.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>

namespace Quillon::Corvane::EmbeddedInterpreter {

namespace {

std::mutex g_startLock;
bool g_started = false;  // under g_startLock

// With no script the empty entry of sys.argv puts the working directory first on the search path.
constexpr const char* kSearchPathStatement =
    "import sys, os.path; sys.path.insert(0, os.path.abspath(os.path.dirname(sys.argv[0])) if sys.argv and "
    "os.path.exists(sys.argv[0]) else '')";

[[noreturn]] void Fail(PyConfig& config, const PyStatus& status, const char* fallback) {
  PyConfig_Clear(&config);
  throw std::runtime_error(PyStatus_IsError(status) && status.err_msg != nullptr ? std::string(status.err_msg)
                                                                                 : std::string(fallback));
}

// The plug-in was loaded with its own symbols local, libpython's among them; extension modules the
// interpreter imports (PyCorvane, NumPy) look those symbols up globally.
void MakeInterpreterSymbolsGlobal() {
  Dl_info library{};
  if (dladdr(reinterpret_cast<void*>(&Py_InitializeFromConfig), &library) == 0 || library.dli_fname == nullptr) return;
  // Kept open for good: the interpreter lives until the process ends.
  dlopen(library.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL);
}

// Python's threading module takes the thread that imported it for the main thread, and at
// finalisation waits for that thread's end unless it is the finalising thread itself. In a host the
// thread that ends the process may be another one (the interpreter started on a worker thread, or
// the host exits from a worker): that thread runs no Python any more, so its wait is released as
// threading releases the main thread's own.
constexpr const char* kReleaseMainThreadStatement =
    "import sys\n"
    "threading = sys.modules.get('threading')\n"
    "if threading is not None and threading.main_thread().ident != threading.get_ident():\n"
    "    lock = getattr(threading.main_thread(), '_tstate_lock', None)\n"
    "    if lock is not None and lock.locked():\n"
    "        lock.release()\n";

void ReleaseMainThreadWait() {
  PyObject* globals = PyDict_New();
  if (globals == nullptr) return PyErr_Clear();
  PyObject* done = PyRun_String(kReleaseMainThreadStatement, Py_file_input, globals, globals);
  if (done == nullptr) PyErr_Clear();  // then finalisation waits as it would have
  Py_XDECREF(done);
  Py_DECREF(globals);
}

// Runs on whichever thread ends the process, which may never have touched Python: it takes the
// lock with a thread state of its own. Python objects still held by nodes are abandoned by them
// once the interpreter is finalising.
void FinalizeAtExit() {
  if (Py_IsInitialized() == 0) return;
  PyGILState_Ensure();  // not given back: the interpreter ends with this thread holding it
  ReleaseMainThreadWait();
  // The binding layer's own end of an embedded interpreter: its process-wide state (registered
  // types, translators, thread-state keys) is cleared along with the interpreter.
  pybind11::finalize_interpreter();
}

}  // namespace

void Start() {
  std::lock_guard<std::mutex> lock(g_startLock);
  if (g_started) return;
  PyConfig config;
  PyConfig_InitPythonConfig(&config);  // not isolated: PYTHONPATH, PYTHONHOME and site apply
  config.parse_argv = 0;
  config.install_signal_handlers = 1;
  if (Py_IsInitialized() != 0) {
    PyConfig_Clear(&config);
    throw std::runtime_error("The interpreter is already running");
  }
  MakeInterpreterSymbolsGlobal();
  PyStatus status = PyConfig_SetBytesArgv(&config, 0, nullptr);
  if (PyStatus_Exception(status)) Fail(config, status, "Failed to prepare CPython");
  status = Py_InitializeFromConfig(&config);
  if (PyStatus_Exception(status)) Fail(config, status, "Failed to init CPython");
  PyRun_SimpleString(kSearchPathStatement);
  PyConfig_Clear(&config);
  std::atexit(&FinalizeAtExit);
  g_started = true;
  // Every call into Python takes the lock for itself, from whichever thread of the host it comes;
  // kept here, it would shut out every other thread for good.
  PyEval_SaveThread();
}

}  // namespace Quillon::Corvane::EmbeddedInterpreter
