#pragma once
// The output tap of a Flow as a Python callable (node id, frame) -> bool.
#include <pybind11/pybind11.h>

#include <exception>

#include "Core/Corvane.hpp"

namespace Quillon::Corvane {
class FlowRunner;
}

namespace Quillon::Corvane::Python {

namespace py = pybind11;

// Wraps `callable` as the runner's tap. Each call takes the interpreter lock (a no-op on the
// thread that runs the flow), passes the node id as an int and the frame as SignalFrameToDict of
// its root (None for empty bytes), and converts the result by pybind11's bool rules. The frame's
// views expire when the callable returns; a Python exception propagates as py::error_already_set,
// a frame whose strings would make more text than its size allows as TextBoundError naming the node.
// The callable is released with the lock held, or leaked when the interpreter is already gone.
// With `runner` (the runner the tap is set on, which owns it), a buffer exported from the frame and
// still alive when the callable returns keeps that frame's storage (python/FrameViews.hpp).
OutputTap MakePythonOutputTap(py::object callable, const FlowRunner* runner = nullptr);

// Ctrl-C while the tap's Python code runs raises KeyboardInterrupt inside it: that is a stop, not a
// failure of the run. The tap keeps the interrupt for `runner` (its node goes on with this pass)
// and the run's stop check takes it, so that the run stops, tears down and raises it as Ctrl-C
// between passes does. Called with the interpreter lock held; null when none is kept.
std::exception_ptr TakeTapInterrupt(const FlowRunner* runner);

}  // namespace Quillon::Corvane::Python
