#pragma once
// Whether Python objects may still be touched: holders of references that can outlive the
// interpreter (an output tap, a Python-class node) ask before giving their references back.
#include <pybind11/pybind11.h>
#include <unistd.h>

#include <optional>

namespace Quillon::Corvane::Python {

inline bool InterpreterAlive() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsInitialized() && !Py_IsFinalizing();
#else
  return Py_IsInitialized() && !_Py_IsFinalizing();
#endif
}

// For a thread that the interpreter ends at exit (a daemon thread, unwound by a forced unwind), once
// the unwind has passed everything of ours: frames above that hold Python references cannot let
// go of them without the interpreter lock, which the thread can never take again. Such a thread
// waits here until the process ends instead (as later interpreters keep their daemon threads).
// Any other forced unwind goes on.
[[noreturn]] inline void HoldEndedThread() {
  if (InterpreterAlive()) throw;
  for (;;) ::pause();
}

// Takes the interpreter lock unless the calling thread holds it. The run thread holds it for the
// whole run, so a call into Python from there leaves the lock alone, also when the interpreter ends
// the thread (a daemon thread at exit) with a forced unwind through the call.
class InterpreterLock {
 public:
  InterpreterLock() {
    if (PyGILState_Check() == 0) acquired_.emplace();
  }

 private:
  std::optional<pybind11::gil_scoped_acquire> acquired_;
};

}  // namespace Quillon::Corvane::Python
