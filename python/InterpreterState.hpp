#pragma once
// Whether Python objects may still be touched: holders of references that can outlive the
// interpreter (an output tap, a Python-class node) ask before giving their references back.
#include <pybind11/pybind11.h>

namespace Quillon::Corvane::Python {

inline bool InterpreterAlive() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsInitialized() && !Py_IsFinalizing();
#else
  return Py_IsInitialized() && !_Py_IsFinalizing();
#endif
}

}  // namespace Quillon::Corvane::Python
