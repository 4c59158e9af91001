#include "python/OutputTap.hpp"

#include <map>
#include <memory>

#include "Common/Log.hpp"
#include "Core/FlowRunner.hpp"
#include "Core/ForcedUnwind.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeNames.hpp"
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
  bool warnedOfNone = false;    // a tap belongs to one loaded flow, which runs once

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

// Interrupts kept by taps, by runner; only touched with the interpreter lock held. Never destroyed:
// what it may hold at exit belongs to an interpreter that is gone by then.
std::map<const FlowRunner*, std::exception_ptr>& KeptInterrupts() {
  static auto* const kept = new std::map<const FlowRunner*, std::exception_ptr>;
  return *kept;
}

// Adds the note `text` to the exception of `error` (Python 3.11 on; a help only).
void AddNote(py::error_already_set& error, const std::string& text) {
  try {
    const py::object& value = error.value();
    if (value && PyObject_HasAttrString(value.ptr(), "add_note") != 0) value.attr("add_note")(text);
  } catch (const py::error_already_set&) {
    // The exception goes on as it came.
  }
}

// What the tap answered for node `nodeId`: a bool, or what the binding layer takes as one (None,
// a number, a NumPy bool or an array of one element); anything else is refused naming its type.
bool Truth(const py::object& result, uint32_t nodeId) {
  if (result.ptr() == Py_True) return true;
  if (result.ptr() == Py_False) return false;
  py::detail::make_caster<bool> truth;
  if (!truth.load(result, true)) {
    ThrowFlowProcessError("the output tap returned " + std::string(Py_TYPE(result.ptr())->tp_name) + " for " +
                          NamedNode(nodeId) + ", where a bool is expected: True goes on, False ends that node's data");
  }
  return static_cast<bool>(truth);
}

CORVANE_CATCHES_FORCED_UNWIND bool CallTap(TapState& state, uint32_t nodeId, std::span<const uint8_t> frame) {
  InterpreterLock lock;
  if (!state.lastNodeIdObject || state.lastNodeId != nodeId) {
    state.lastNodeIdObject = py::int_(nodeId);
    state.lastNodeId = nodeId;
  }
  ViewCall call(state.views);
  const Serialization::SignalFrame* root = nullptr;
  FrameRecord* record = state.runner != nullptr ? state.runner->TappedRecord() : nullptr;
  if (record != nullptr) {
    // Its views are writable and reach the record (its children see the change); a write into one
    // array must change no other part of the frame (ViewToken::ViewedFrame).
    call.Cover(*record);
    frame = record->GetFrameBytes();
    root = record->GetSignalFrame();
  } else if (frame.size() >= 8) {
    root = Serialization::GetSizePrefixedRoot<Serialization::SignalFrame>(frame.data());
  }
  py::object frameObject;
  py::object result;
  try {
    try {
      frameObject = SignalFrameToDict(root, frame, call.Token());
    } catch (const TextBoundError& error) {
      throw TextBoundError("output tap of " + NamedNode(nodeId) + ": " + error.what());
    }
    PyObject* arguments[] = {state.lastNodeIdObject.ptr(), frameObject.ptr()};
    result = py::reinterpret_steal<py::object>(PyObject_Vectorcall(state.callable.ptr(), arguments, 2, nullptr));
    if (!result) {
      if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) == 0) throw py::error_already_set();
      std::exception_ptr& kept = KeptInterrupts()[state.runner];
      if (!kept) kept = std::make_exception_ptr(py::error_already_set());
      PyErr_Clear();
      return true;
    }
    frameObject = py::object();  // let go before the call's views expire
  } catch (py::error_already_set& error) {
    // A write into a read-only view fails with NumPy's words alone, and a MemoryError with none:
    // say why, and whose frame it is.
    if (const std::string& reason = state.views.ReadOnlyReason(); !reason.empty())
      AddNote(error, "output tap of " + NamedNode(nodeId) + ": " + reason);
    if (const std::string failed = state.views.FailedLayout(); !failed.empty())
      AddNote(error, "output tap of " + NamedNode(nodeId) + ": " + failed);
    throw;
  } catch (abi::__forced_unwind&) {
    // The interpreter ends this thread (a daemon thread at exit) without its lock, while it tears
    // itself down: nothing of Python may be touched on the way out.
    frameObject.release();
    result.release();
    call.Abandon();
    throw;
  }
  call.End();
  if (const std::string lost = state.views.LostFrame(); !lost.empty())
    ThrowFlowProcessError("output tap of " + NamedNode(nodeId) + ": " + lost);
  if (const std::string lost = state.views.LostWrite(); !lost.empty())
    ThrowFlowProcessError("output tap of " + NamedNode(nodeId) +
                          ": a change the tap made through the views of its frame is lost: " + lost);
  if (result.is_none() && !state.warnedOfNone) {
    // Taken as False all the same; a tap that forgets its return would end the run without a word.
    state.warnedOfNone = true;
    CVLOG(LogLevel::Warning) << "the output tap returned None for " << NamedNode(nodeId)
                             << ", taken as False, the run ends (a tap returns True to go on)";
  }
  return Truth(result, nodeId);
}

}  // namespace

std::exception_ptr TakeTapInterrupt(const FlowRunner* runner) {
  auto& kept = KeptInterrupts();
  const auto it = kept.find(runner);
  if (it == kept.end()) return nullptr;
  std::exception_ptr interrupt = std::move(it->second);
  kept.erase(it);
  return interrupt;
}

OutputTap MakePythonOutputTap(py::object callable, const FlowRunner* runner) {
  auto state = std::make_shared<TapState>(std::move(callable));
  state->runner = runner;
  return [state](uint32_t nodeId, std::span<const uint8_t> frame) -> bool { return CallTap(*state, nodeId, frame); };
}

}  // namespace Quillon::Corvane::Python
