#pragma once
// The output tap of a Flow as a Python callable (node id, frame) -> bool.
#include <pybind11/pybind11.h>

#include "Core/Corvane.hpp"

namespace Quillon::Corvane {
class FlowRunner;
}

namespace Quillon::Corvane::Python {

namespace py = pybind11;

// Wraps `callable` as the runner's tap. Each call takes the interpreter lock (a no-op on the
// thread that runs the flow), passes the node id as an int and the frame as SignalFrameToDict of
// its root (None for empty bytes), and converts the result by pybind11's bool rules. The frame's
// views expire when the callable returns; a Python exception propagates as py::error_already_set.
// The callable is released with the lock held, or leaked when the interpreter is already gone.
// With `runner` (the runner the tap is set on, which owns it), a buffer exported from the frame and
// still alive when the callable returns keeps that frame's storage (python/FrameViews.hpp).
OutputTap MakePythonOutputTap(py::object callable, const FlowRunner* runner = nullptr);

}  // namespace Quillon::Corvane::Python
