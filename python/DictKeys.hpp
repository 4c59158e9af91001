#pragma once
// The dict keys of frames and parameter sets as Python sees them, shared by the conversions in
// both directions (python/FrameConversions.hpp, python/FromPython.hpp). Use with the interpreter
// lock held.
#include <pybind11/pybind11.h>

namespace Quillon::Corvane::Python {

namespace py = pybind11;

// Made once and kept for the life of the process (never released, so that no reference is dropped
// after the interpreter is gone).
struct DictKeys {
  py::handle sequenceNumber = py::str("sequence_number").release();
  py::handle timestamp = py::str("timestamp").release();
  py::handle tag = py::str("tag").release();
  py::handle stateChanges = py::str("state_changes").release();
  py::handle signals = py::str("signals").release();
  py::handle signalSemantic = py::str("signal_semantic").release();
  py::handle arrays = py::str("arrays").release();
  py::handle arraySemantic = py::str("array_semantic").release();
  py::handle array = py::str("array").release();
  py::handle name = py::str("name").release();
  py::handle parameters = py::str("parameters").release();
  py::handle values = py::str("values").release();
};

inline const DictKeys& Keys() {
  static const DictKeys keys;
  return keys;
}

}  // namespace Quillon::Corvane::Python
