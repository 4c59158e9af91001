#include "python/PyFlow.hpp"

#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Core/ForcedUnwind.hpp"
#include "python/CommandRunner.hpp"
#include "python/FlowArguments.hpp"
#include "python/OutputTap.hpp"
#include "python/TopLevelFlow.hpp"

namespace py = pybind11;
using Quillon::Corvane::RunnerOptions;
using Quillon::Corvane::Python::TopLevelFlow;

namespace Quillon::Corvane::Python {

// A frame as the output tap receives it (its Python form: a `Pointed` over the frame's fields, or
// None); only the name in generated signatures.
class SignalFrameObject : public py::object {
 public:
  PYBIND11_OBJECT_DEFAULT(SignalFrameObject, py::object, [](PyObject*) { return true; })
};

using TapCallable = py::typing::Callable<bool(uint32_t, SignalFrameObject)>;

}  // namespace Quillon::Corvane::Python

namespace pybind11::detail {
template <>
struct handle_type_name<Quillon::Corvane::Python::SignalFrameObject> {
  static constexpr auto name = const_name("SignalFrame");
};
}  // namespace pybind11::detail

namespace {

// The runs in progress on every thread. At exit the interpreter ends a daemon thread that runs a
// flow when that thread next waits for the interpreter lock (the run holds the lock, so at exit it
// is waiting), and the unwind destroys the flow, which writes out what its sinks hold. The process
// must not end before that unwind is done, or a recording is cut short in the middle of a record.
class RunsInProgress {
 public:
  void Enter() {
    const std::lock_guard lock(mutex_);
    ++running_;
  }
  // The run's flow is about to be destroyed.
  void Ending() {
    const std::lock_guard lock(mutex_);
    --running_;
    ++ending_;
  }
  void Leave(bool ending) {
    {
      const std::lock_guard lock(mutex_);
      --(ending ? ending_ : running_);
    }
    changed_.notify_all();
  }

  // Called once the interpreter is finalized: every daemon thread still in a run is then ended as
  // soon as it waits for the lock. A run can only fail to end when its thread is held elsewhere
  // (Python code of a node or tap blocked in a call that let go of the lock); that one is waited
  // for a bounded time. A flow being destroyed is always waited for.
  void WaitAtExit() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kEndWait, [this] { return running_ == 0; })) {
      std::fputs("PyCorvane: a flow still running on a daemon thread at interpreter exit is not written out\n", stderr);
    }
    changed_.wait(lock, [this] { return ending_ == 0; });
  }

 private:
  static constexpr std::chrono::seconds kEndWait{10};

  std::mutex mutex_;
  std::condition_variable changed_;
  int running_ = 0;
  int ending_ = 0;
};

// Never destroyed: a thread still in a run may use it while the process ends.
RunsInProgress& Runs() {
  static auto* const runs = new RunsInProgress;
  return *runs;
}

void WaitForRunsAtExit() { Runs().WaitAtExit(); }

class RunRegistration {
 public:
  RunRegistration() { Runs().Enter(); }
  ~RunRegistration() { Runs().Leave(ending_); }
  RunRegistration(const RunRegistration&) = delete;
  RunRegistration& operator=(const RunRegistration&) = delete;

  void Ending() {
    if (ending_) return;
    Runs().Ending();
    ending_ = true;
  }

 private:
  bool ending_ = false;
};

}  // namespace

PyFlow::PyFlow() = default;
PyFlow::~PyFlow() = default;

void PyFlow::RefuseWhileRunning(const char* what) const {
  if (running_) throw std::logic_error(std::string("cannot ") + what + " while the flow is running");
}

void PyFlow::ResetFlow(std::unique_ptr<TopLevelFlow> flow) {
  std::unique_ptr<TopLevelFlow> previous = std::exchange(flow_, std::move(flow));
  previous.reset();
}

void PyFlow::BuildFlow(const RunnerOptions& options) {
  ResetFlow(std::make_unique<TopLevelFlow>());
  try {
    Quillon::Corvane::Python::BuildTopLevelFlow(*flow_, options);
  } catch (...) {
    // Nodes that got only some of their parameters, or none, must never run.
    flow_.reset();
    throw;
  }
}

void PyFlow::LoadFromArguments(const std::string& graphFile, const py::dict& kwargs) {
  // A refused command line leaves the Flow as it was: nothing has been replaced yet.
  const RunnerOptions options =
      Quillon::Corvane::ParseRunnerArguments(Quillon::Corvane::Python::ArgumentsFromKwargs(graphFile, kwargs));
  BuildFlow(options);
}

void PyFlow::Load(const std::string& graphFile, const py::dict& kwargs) {
  RefuseWhileRunning("load a flow");
  if (graphFile.empty()) throw std::invalid_argument("flow must be specified");
  LoadFromArguments(graphFile, kwargs);
}

void PyFlow::SetParameters(const std::string& parameterFile, const std::string& parameterString) {
  // Nodes apply a set as a whole between runs: one arriving half-way through a pass would meet
  // tables derived from the previous values at build-up.
  RefuseWhileRunning("set parameters");
  if (!flow_) throw std::logic_error("flow must be loaded to set parameters");
  if (parameterFile.empty() && parameterString.empty()) {
    throw std::invalid_argument("parFile or parString argument must be specified");
  }
  Quillon::Corvane::Python::WarnOfUnknownParameterNames(*flow_, parameterFile, parameterString);
  if (!parameterFile.empty()) {
    DeliverParameters(*flow_, Quillon::Corvane::Python::ReadParameterFileBytes(parameterFile));
  }
  if (!parameterString.empty()) {
    DeliverParameters(*flow_, Quillon::Corvane::Python::ParameterStringBytes(parameterString));
  }
}

void PyFlow::SetOutputTap(std::optional<py::object> callable) {
  RefuseWhileRunning("set the output tap");
  if (!flow_) throw std::logic_error("flow must be loaded to set output tap");
  // No callable: no tap, so every tapped frame is answered "go on".
  flow_->runner.SetOutputTap(callable
                                 ? Quillon::Corvane::Python::MakePythonOutputTap(std::move(*callable), &flow_->runner)
                                 : Quillon::Corvane::OutputTap());
}

void PyFlow::Run(const std::string& graphFile, const py::dict& kwargs) {
  RefuseWhileRunning("run the flow");
  if (!flow_) {
    if (graphFile.empty()) throw std::invalid_argument("flow must be loaded or specified to call run");
    LoadFromArguments(graphFile, kwargs);
  }
  running_ = true;
  RunRegistration registration;
  try {
    Quillon::Corvane::Python::RunTopLevelFlow(*flow_);
  } catch (...) {
    // Also the unwind of a thread the interpreter ends at exit: the flow is destroyed on the way.
    running_ = false;
    registration.Ending();
    flow_.reset();
    throw;
  }
  running_ = false;
  registration.Ending();
  flow_.reset();  // each flow runs once
}

namespace Quillon::Corvane::Python {

void BindFlow(py::module_& module) {
  static const bool waitsAtExit = Py_AtExit(&WaitForRunsAtExit) == 0;
  (void)waitsAtExit;
  py::class_<PyFlow>(module, "Flow")
      .def(py::init<>())
      .def(
          "load",
          [](PyFlow& self, const std::string& graphFile, const py::kwargs& kwargs) { self.Load(graphFile, kwargs); },
          py::arg("graph_file"))
      .def("set_parameters", &PyFlow::SetParameters, py::arg("parameter_file") = std::string(),
           py::arg("parameter_string") = std::string())
      .def(
          "set_output_tap",
          [](PyFlow& self, std::optional<TapCallable> callback) {
            self.SetOutputTap(callback ? std::optional<py::object>(std::move(*callback)) : std::nullopt);
          },
          py::arg("callback"))
      .def(
          "run",
          [](PyFlow& self, const std::string& graphFile, const py::kwargs& kwargs) CORVANE_CATCHES_FORCED_UNWIND {
            try {
              self.Run(graphFile, kwargs);
            } catch (abi::__forced_unwind&) {
              // The interpreter ends this thread at exit, without its lock. The call's own
              // references to the keyword dict are dropped on the way out, and freeing the dict
              // would need the lock: one more reference keeps it (a leak at exit).
              kwargs.inc_ref();
              throw;
            }
          },
          py::arg("graph_file") = std::string());
}

}  // namespace Quillon::Corvane::Python
