// The inference seam over the runtime's Python interface: one InferenceSession per model, run
// through an IOBinding whose inputs and outputs are the caller's buffers (nothing is copied).
// The plug-in is loaded by a process that runs an interpreter (the PyCorvane module); every call
// into Python takes the interpreter lock only when the calling thread does not hold it.
#include "plugins/InferenceStage/InferenceBackend.hpp"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "Core/CorvaneExceptions.hpp"

namespace py = pybind11;

namespace Quillon::Corvane {
namespace {

// Message for both configuration failures: no interpreter is running, or the package import raises
// ImportError.
constexpr const char* kNoRuntime = "InferenceStage needs the Python package onnxruntime";

// Scoped holder of the interpreter lock. PyGILState_Ensure takes the lock only when this thread
// lacks it, and Release restores the state it found, so holders nest. Copying is deleted so each
// Ensure has exactly one Release.
class InterpreterLock {
 public:
  InterpreterLock() : state_(PyGILState_Ensure()) {}
  ~InterpreterLock() { PyGILState_Release(state_); }
  InterpreterLock(const InterpreterLock&) = delete;
  InterpreterLock& operator=(const InterpreterLock&) = delete;

 private:
  PyGILState_STATE state_;
};

// True only while the interpreter is initialized and not finalizing. The destructor uses it to
// choose between dropping references under the lock and releasing handles without touching Python.
bool InterpreterAlive() { return Py_IsInitialized() != 0 && _Py_IsFinalizing() == 0; }

// The runtime's messages read "[ONNXRuntimeError] : <code> : <NAME> : <text>".
int StatusCode(const std::string& message) {
  const std::string marker = "[ONNXRuntimeError] : ";
  const size_t at = message.find(marker);
  // A message without the marker carries no status code, so the result is 0.
  if (at == std::string::npos) return 0;
  try {
    // std::stoi parses the leading digits after the marker and stops at the next non-digit. For
    // example, "[ONNXRuntimeError] : 7 : X : text" yields 7.
    return std::stoi(message.substr(at + marker.size()));
  } catch (const std::exception&) {
    // Non-numeric or out-of-range text after the marker also gives 0.
    return 0;
  }
}

// A Python exception as the runtime's error; called with the lock held.
[[noreturn]] void RethrowRuntimeError(py::error_already_set& e) {
  const std::string message = py::str(e.value());
  throw InferenceRuntimeError(message, StatusCode(message));
}

// Builds a TensorDescription for each node argument. Only the exact type text "tensor(float)"
// counts as float. A None shape leaves dims empty, and any non-integer dimension becomes -1, so a
// shape like ['batch', 3] gives {-1, 3}.
std::vector<TensorDescription> Describe(const py::handle& nodeArgs) {
  std::vector<TensorDescription> described;
  for (const py::handle arg : nodeArgs) {
    TensorDescription d;
    d.name = py::str(arg.attr("name"));
    d.isFloat = std::string(py::str(arg.attr("type"))) == "tensor(float)";
    const py::object shape = arg.attr("shape");
    if (!shape.is_none()) {
      for (const py::handle dim : shape) d.dims.push_back(py::isinstance<py::int_>(dim) ? dim.cast<int64_t>() : -1);
    }
    described.push_back(std::move(d));
  }
  return described;
}

class PythonSession : public InferenceBackend {
 public:
  // The interpreter check must precede the lock, because PyGILState_Ensure needs an initialized
  // interpreter.
  PythonSession(const std::string& path, int interOpThreads, int intraOpThreads) {
    if (Py_IsInitialized() == 0)
      ThrowFlowConfigurationError(std::string(kNoRuntime) + " in a running Python interpreter");
    InterpreterLock lock;
    py::module_ runtime;
    try {
      runtime = py::module_::import("onnxruntime");
    } catch (py::error_already_set& e) {
      // Only ImportError means the package is absent; any other import failure is reported as a
      // runtime error with its message.
      if (!e.matches(PyExc_ImportError)) RethrowRuntimeError(e);
      ThrowFlowConfigurationError(kNoRuntime);
    }
    try {
      py::object options = runtime.attr("SessionOptions")();
      options.attr("inter_op_num_threads") = interOpThreads;
      options.attr("intra_op_num_threads") = intraOpThreads;
      options.attr("log_severity_level") = 2;  // warnings and above
      py::list providers;
      providers.append("CPUExecutionProvider");
      // Runs on the CPU provider only. The calls after this one cache bound methods, the dtype and
      // the device string, so Run performs no attribute lookups.
      session_ =
          runtime.attr("InferenceSession")(path, py::arg("sess_options") = options, py::arg("providers") = providers);
      inputs_ = Describe(session_.attr("get_inputs")());
      outputs_ = Describe(session_.attr("get_outputs")());
      binding_ = session_.attr("io_binding")();
      float32_ = py::module_::import("numpy").attr("float32");
      bindInput_ = binding_.attr("bind_input");
      bindOutput_ = binding_.attr("bind_output");
      clearOutputs_ = binding_.attr("clear_binding_outputs");
      runWithBinding_ = session_.attr("run_with_iobinding");
      cpu_ = py::str("cpu");
      // Names are held as Python str objects, indexed by BoundBuffer::index in Run.
      for (const TensorDescription& d : inputs_) inputNames_.emplace_back(py::str(d.name));
      for (const TensorDescription& d : outputs_) outputNames_.emplace_back(py::str(d.name));
    } catch (py::error_already_set& e) {
      Reset();  // under the lock: the members outlive it
      RethrowRuntimeError(e);
    }
  }

  // When the interpreter is gone, release() drops every handle without a decref. Otherwise each
  // reference is dropped under the lock.
  ~PythonSession() override {
    if (!InterpreterAlive()) {
      // The interpreter is gone: its objects went with it.
      for (py::object* o : Owned()) o->release();
      // The name vectors are not part of Owned, so they are released here separately.
      for (py::object& o : inputNames_) o.release();
      for (py::object& o : outputNames_) o.release();
      return;
    }
    InterpreterLock lock;
    Reset();
  }

  const std::vector<TensorDescription>& Inputs() const override { return inputs_; }
  const std::vector<TensorDescription>& Outputs() const override { return outputs_; }

  void Run(std::span<const BoundBuffer> inputs, std::span<const BoundBuffer> outputs) override {
    InterpreterLock lock;
    try {
      // bind_input arguments: graph name, device "cpu", device id 0, element type float32, shape,
      // and the buffer's raw address. b.index must be a valid graph input position.
      for (const BoundBuffer& b : inputs) bindInput_(inputNames_[b.index], cpu_, 0, float32_, Shape(b), Address(b));
      // Clearing output bindings first means an output bound on an earlier run but absent from
      // this call is not kept bound.
      clearOutputs_();
      for (const BoundBuffer& b : outputs) bindOutput_(outputNames_[b.index], cpu_, 0, float32_, Shape(b), Address(b));
      // The run writes results straight into the addresses bound above.
      runWithBinding_(binding_);
    } catch (py::error_already_set& e) {
      RethrowRuntimeError(e);
    }
  }

 private:
  static py::list Shape(const BoundBuffer& b) {
    py::list shape;
    for (int64_t d : b.dims) shape.append(d);
    return shape;
  }
  // The binding takes the buffer address as a Python integer.
  static py::int_ Address(const BoundBuffer& b) { return py::int_(reinterpret_cast<uintptr_t>(b.data)); }

  // Assigning an empty object drops each reference, so Reset must run with the lock held.
  void Reset() {
    for (py::object* o : Owned()) *o = py::object();
    inputNames_.clear();
    outputNames_.clear();
  }

  // Lists the eight cached objects so Reset and the destructor treat them the same way.
  std::vector<py::object*> Owned() {
    return {&bindInput_, &bindOutput_, &clearOutputs_, &runWithBinding_, &binding_, &session_, &float32_, &cpu_};
  }

  std::vector<TensorDescription> inputs_;
  std::vector<TensorDescription> outputs_;
  py::object session_, binding_, float32_, cpu_;
  py::object bindInput_, bindOutput_, clearOutputs_, runWithBinding_;
  std::vector<py::object> inputNames_, outputNames_;
};

}  // namespace

// Any exception from the constructor propagates to the caller, and no backend is returned.
std::unique_ptr<InferenceBackend> LoadInferenceModel(const std::string& path, int interOpThreads, int intraOpThreads) {
  return std::make_unique<PythonSession>(path, interOpThreads, intraOpThreads);
}

}  // namespace Quillon::Corvane
