#include "python/OutputTap.hpp"

#include <memory>

#include "Core/FlowRunner.hpp"
#include "Core/ForcedUnwind.hpp"
#include "Core/Serialization/Schema.hpp"
#include "python/FrameConversions.hpp"
#include "python/FrameViews.hpp"
#include "python/InterpreterState.hpp"

namespace Quillon::Corvane::Python {

namespace {

struct TapState {
  py::object callable;
  const FlowRunner* runner = nullptr;
  ViewSource views;
  uint32_t lastNodeId = 0;
  py::object lastNodeIdObject;  // the int of lastNodeId: a flow taps few nodes, mostly one

  explicit TapState(py::object c) : callable(std::move(c)) {}
  ~TapState() {
    if (!InterpreterAlive()) {
      // No interpreter to take the references back.
      callable.release();
      lastNodeIdObject.release();
      return;
    }
    py::gil_scoped_acquire gil;
    callable = py::object();
    lastNodeIdObject = py::object();
  }
};

bool Truth(const py::object& result) {
  if (result.ptr() == Py_True) return true;
  if (result.ptr() == Py_False) return false;
  return result.cast<bool>();
}

CORVANE_CATCHES_FORCED_UNWIND bool CallTap(TapState& state, uint32_t nodeId, std::span<const uint8_t> frame) {
  InterpreterLock lock;
  if (!state.lastNodeIdObject || state.lastNodeId != nodeId) {
    state.lastNodeIdObject = py::int_(nodeId);
    state.lastNodeId = nodeId;
  }
  ViewCall call(state.views);
  if (state.runner != nullptr) {
    if (FrameRecord* record = state.runner->TappedRecord()) call.Cover(*record);
  }
  const auto* root =
      frame.size() >= 8 ? Serialization::GetSizePrefixedRoot<Serialization::SignalFrame>(frame.data()) : nullptr;
  py::object frameObject;
  py::object result;
  try {
    frameObject = SignalFrameToDict(root, call.Token());
    PyObject* arguments[] = {state.lastNodeIdObject.ptr(), frameObject.ptr()};
    result = py::reinterpret_steal<py::object>(PyObject_Vectorcall(state.callable.ptr(), arguments, 2, nullptr));
    if (!result) throw py::error_already_set();
    frameObject = py::object();  // let go before the call's views expire
  } catch (abi::__forced_unwind&) {
    // The interpreter ends this thread (a daemon thread at exit) without its lock, while it tears
    // itself down: nothing of Python may be touched on the way out.
    frameObject.release();
    result.release();
    call.Abandon();
    throw;
  }
  return Truth(result);
}

}  // namespace

OutputTap MakePythonOutputTap(py::object callable, const FlowRunner* runner) {
  auto state = std::make_shared<TapState>(std::move(callable));
  state->runner = runner;
  return [state](uint32_t nodeId, std::span<const uint8_t> frame) -> bool { return CallTap(*state, nodeId, frame); };
}

}  // namespace Quillon::Corvane::Python
