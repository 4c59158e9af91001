#include "python/PyFlow.hpp"

#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/ForcedUnwind.hpp"
#include "Core/NodeNames.hpp"
#include "python/CommandRunner.hpp"
#include "python/FlowArguments.hpp"
#include "python/InterpreterState.hpp"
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

// The output tap's callable as a script gives it, any object: SetOutputTap's caller, not the
// binding layer, refuses what is neither callable nor None. Named as the callable in signatures.
class TapObject : public py::object {
 public:
  PYBIND11_OBJECT_DEFAULT(TapObject, py::object, [](PyObject*) { return true; })
};

}  // namespace Quillon::Corvane::Python

namespace pybind11::detail {
template <>
struct handle_type_name<Quillon::Corvane::Python::SignalFrameObject> {
  static constexpr auto name = const_name("SignalFrame");
};
template <>
struct handle_type_name<Quillon::Corvane::Python::TapObject> {
  static constexpr auto name = make_caster<std::optional<Quillon::Corvane::Python::TapCallable>>::name;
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

// PyCorvane.RunError, made once with the module.
PyObject* g_runErrorType = nullptr;

// The Python error inside `error`, also when it is nested in another exception; null when none.
CORVANE_CATCHES_FORCED_UNWIND std::optional<py::error_already_set> PythonErrorIn(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const py::error_already_set& python) {
    return python;
  } catch (const std::nested_exception& nested) {
    if (nested.nested_ptr()) return PythonErrorIn(nested.nested_ptr());
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
  return std::nullopt;
}

// After the tear-down, with the interpreter lock: a signal handler's error (KeyboardInterrupt) as
// it was raised; a Python exception of the script's own tap or Python-class node as itself, with
// the run failure as its context; any other failure as RunError with the printed text.
void RaiseRunOutcome(const Quillon::Corvane::Python::RunOutcome& outcome) {
  if (outcome.interrupt) std::rethrow_exception(outcome.interrupt);
  if (!outcome.error) return;
  // A text that is not UTF-8 (a path's bytes) keeps its other bytes as escapes.
  const auto text = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
      outcome.errorText.data(), static_cast<Py_ssize_t>(outcome.errorText.size()), "backslashreplace"));
  if (!text) throw py::error_already_set();
  py::object runError = py::reinterpret_steal<py::object>(PyObject_CallOneArg(g_runErrorType, text.ptr()));
  if (!runError) throw py::error_already_set();
  if (std::optional<py::error_already_set> python = PythonErrorIn(outcome.error)) {
    const py::object value = python->value();
    if (PyExceptionInstance_Check(value.ptr()) != 0) {
      const auto context = py::reinterpret_steal<py::object>(PyException_GetContext(value.ptr()));
      if (!context) {
        // The printed line already stands above the script's traceback: kept, not shown again.
        PyException_SetContext(value.ptr(), runError.release().ptr());
        value.attr("__suppress_context__") = true;
      }
    }
    throw *python;
  }
  PyErr_SetObject(g_runErrorType, runError.ptr());
  throw py::error_already_set();
}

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

void PyFlow::LoadFromArguments(const std::vector<std::string>& arguments) {
  // A refused command line leaves the Flow as it was: nothing has been replaced yet.
  BuildFlow(Quillon::Corvane::ParseRunnerArguments(arguments));
}

void PyFlow::Load(const std::vector<std::string>& arguments) {
  RefuseWhileRunning("load a flow");
  if (arguments.empty() || arguments.front().empty()) throw std::invalid_argument("flow must be specified");
  LoadFromArguments(arguments);
}

void PyFlow::SetParameters(const std::string& parameterFile, const std::string& parameterString) {
  // Nodes apply a set as a whole between runs: one arriving half-way through a pass would meet
  // tables derived from the previous values at build-up.
  RefuseWhileRunning("set parameters");
  if (!flow_) throw std::logic_error("flow must be loaded to set parameters");
  if (parameterFile.empty() && parameterString.empty()) {
    throw std::invalid_argument("parFile or parString argument must be specified");
  }
  // Read once: the names checked are those of the sets delivered.
  const std::vector<uint8_t> fileContent =
      parameterFile.empty() ? std::vector<uint8_t>() : Quillon::Corvane::Python::ReadParameterFile(parameterFile);
  Quillon::Corvane::Python::WarnOfUnknownParameterNames(*flow_, parameterFile, fileContent, parameterString);
  try {
    if (!parameterFile.empty()) {
      Quillon::Corvane::Python::DeliverParameterFile(*flow_, parameterFile, fileContent);
    }
    if (!parameterString.empty()) {
      DeliverParameters(*flow_, Quillon::Corvane::Python::ParameterStringBytes(parameterString));
    }
  } catch (const Quillon::Corvane::FlowConfigurationError& error) {
    // A node's refusal names it by type and id: add the name the flow file gives it, as at load.
    const std::string text = Quillon::Corvane::WithNodeName(error.what());
    if (text == error.what()) throw;
    throw Quillon::Corvane::FlowConfigurationError(text);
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

void PyFlow::Run(const std::vector<std::string>& arguments) {
  RefuseWhileRunning("run the flow");
  if (!flow_) {
    if (arguments.empty() || arguments.front().empty())
      throw std::invalid_argument("flow must be loaded or specified to call run");
    LoadFromArguments(arguments);
  }
  running_ = true;
  RunRegistration registration;
  Quillon::Corvane::Python::RunOutcome outcome;
  try {
    outcome = Quillon::Corvane::Python::RunTopLevelFlow(*flow_);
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
  RaiseRunOutcome(outcome);
}

namespace Quillon::Corvane::Python {

namespace {

constexpr const char* kFlowDoc = R"(One flow, loaded from a flow file and run once.

A Flow is empty or holds one loaded flow: load() (or run() with a graph file on an empty Flow)
reads a flow file, set_parameters() and set_output_tap() act on the loaded flow, and run() runs it
to its end and then drops it, so each run needs a new load. All methods run on the calling thread
and keep the interpreter lock; the output tap and Python-class nodes run on that thread too.)";

constexpr const char* kLoadDoc = R"(Loads a flow file, replacing the flow this Flow held.

graph_file: an XML flow file, or a compiled linear flow file (".cvl", any letter case).
Keyword arguments (text values), as the command runner reads them:
  scope           the scope file: variables for the flow's ${...} references
  vars            flow variables "name=value", separated by spaces
  includeFlows    flow files joined before or after the main flow, separated by spaces
  includeFlowIds  the node of the main flow each include flow connects to, separated by spaces
  augment         an augment file (not together with includeFlows or includeFlowIds)
  outputCVL       write the compiled flow to this path ("" for the flow path with ".cvl")
  outputDOT       write the flow graph as Graphviz to this path ("" for the flow path with ".dot")
An output that is a file the load read (the flow file, a parameter file, ...) raises RuntimeError
before anything is written.
Another keyword, or a value that is not text (str or bytes), raises TypeError naming it. Refused
arguments raise ValueError (a path holding a NUL byte among them, naming it); a flow that cannot be
read, compiled or set up raises RuntimeError naming what was wrong, and leaves the Flow empty.)";

constexpr const char* kSetParametersDoc = R"(Hands parameter sets to the loaded flow's nodes.

parameter_file: a parameter text file, or a binary parameter set file (".parb", ".parfb").
parameter_string: parameter text, "[section] Key = value;", applied after the file.
Both are read as written: no ${name} variable is substituted in them (the load's vars and scope
file serve the files the flow lists).
At least one of them must be given (ValueError otherwise); another keyword raises TypeError naming
the closest, and so does a value that is not text; a file path holding a NUL byte raises ValueError.
Raises RuntimeError without a loaded flow, while the flow runs, and when a node refuses a value.)";

constexpr const char* kSetOutputTapDoc = R"(Sets the callable that receives the frames of tapped nodes.

callback(node_id, frame) -> bool is called with the id of each node marked tapOutput="true" and
its frame (a Pointed over the frame's fields, or None), after every pass that node continues. The
frame's array views are valid during the call only. Answering False ends that node's data; an
answer that is not a bool (nor None, a number or a NumPy bool) ends the run with RunError naming the
node. None removes the tap. Replaces an earlier callable. Raises TypeError for a callback that is not
callable, RuntimeError without a loaded flow.)";

constexpr const char* kRunDoc = R"(Runs the flow once, from build-up to tear-down, then drops it.

The keyword arguments are those of load() (another raises TypeError). With a loaded flow,
graph_file and the keyword arguments are not used; an empty Flow first loads graph_file with them,
as load() does. The run ends when every source has ended its data (or a tap answered False) and
returns None. A failure during the run is printed to standard error, the built nodes are torn
down, and then it raises: the exception that the script's own output tap or Python-class node
raised, as itself (the RunError in its __context__ unless it had one); any other failure RunError
with the printed text. Ctrl-C stops the run before its next pass, and KeyboardInterrupt is raised
once the nodes are torn down.

The run keeps the interpreter lock from start to end, also on a worker thread: no other thread of
the script runs meanwhile, and Ctrl-C, which Python handles on the main thread only, does not stop
a run on a worker thread (one that waits, for a paced generator, a wait node or a zmqSource whose
sender never starts, runs on until the process is killed). Stop such a run from inside: a tap
that answers False, or a zmqFlowControl node in the flow that another process sends "Stop".)";

constexpr const char* kRunErrorDoc =
    "A flow run failed: a node's build-up, pass or tear-down, a recording or device that could not "
    "be opened. The text is the line the run printed.";

// Python refuses an unknown keyword of any call with TypeError; the flow keywords are no different.
void RefuseUnknownKeywords(const char* method, const py::kwargs& kwargs,
                           const std::vector<std::string>& known = Quillon::Corvane::Python::LoadKeywords()) {
  if (kwargs.empty()) return;
  for (auto item : kwargs) {
    const std::string name = py::str(item.first).cast<std::string>();
    if (std::find(known.begin(), known.end(), name) != known.end()) continue;
    std::string message = std::string(method) + "() got an unexpected keyword argument '" + name + "'";
    // Letter case aside first: "outputcvl" is as close to "outputDOT" as to "outputCVL" otherwise.
    py::dict byFolded;
    for (const std::string& keyword : known) byFolded[py::str(keyword).attr("casefold")()] = keyword;
    const py::list close = py::module_::import("difflib").attr("get_close_matches")(py::str(name).attr("casefold")(),
                                                                                    py::list(byFolded), 1);
    message += close.empty() ? "." : "; did you mean '" + byFolded[close[0]].cast<std::string>() + "'?";
    message += " Known keywords:";
    for (size_t i = 0; i < known.size(); ++i) message += (i == 0 ? " " : ", ") + known[i];
    throw py::type_error(message);
  }
}

}  // namespace

void BindFlow(py::module_& module) {
  static const bool waitsAtExit = Py_AtExit(&WaitForRunsAtExit) == 0;
  (void)waitsAtExit;
  g_runErrorType = PyErr_NewExceptionWithDoc("PyCorvane.RunError", kRunErrorDoc, PyExc_RuntimeError, nullptr);
  if (g_runErrorType == nullptr) throw py::error_already_set();
  module.add_object("RunError", g_runErrorType);  // the module's reference; the one made is kept for good
  py::class_<PyFlow>(module, "Flow", kFlowDoc)
      .def(py::init<>(), "An empty Flow: load a flow file, or run one, next.")
      .def(
          "load",
          [](PyFlow& self, const TextObject& graphFile, const py::kwargs& kwargs) {
            RefuseUnknownKeywords("Flow.load", kwargs);
            self.Load(
                ArgumentsFromKwargs("Flow.load", TextArgument("Flow.load", "graph_file", graphFile, true), kwargs));
          },
          kLoadDoc, py::arg("graph_file"))
      .def(
          "set_parameters",
          [](PyFlow& self, const TextObject& parameterFile, const TextObject& parameterString,
             const py::kwargs& kwargs) {
            // Named like load's and run's: the binding layer's own refusal would name no keyword.
            RefuseUnknownKeywords("Flow.set_parameters", kwargs, {"parameter_file", "parameter_string"});
            self.SetParameters(TextArgument("Flow.set_parameters", "parameter_file", parameterFile, true),
                               TextArgument("Flow.set_parameters", "parameter_string", parameterString, false));
          },
          kSetParametersDoc, py::arg("parameter_file") = py::str(), py::arg("parameter_string") = py::str())
      .def(
          "set_output_tap",
          [](PyFlow& self, const TapObject& callback) {
            if (!callback.is_none() && PyCallable_Check(callback.ptr()) == 0) {
              const std::string given = Py_TYPE(callback.ptr())->tp_name;
              throw py::type_error(
                  "Flow.set_output_tap(): callback must be a callable (node_id, frame) -> bool, "
                  "or None, not " +
                  given);
            }
            self.SetOutputTap(callback.is_none() ? std::nullopt : std::optional<py::object>(callback));
          },
          kSetOutputTapDoc, py::arg("callback"))
      .def(
          "run",
          [](PyFlow& self, const TextObject& graphFile, const py::kwargs& kwargs) CORVANE_CATCHES_FORCED_UNWIND {
            RefuseUnknownKeywords("Flow.run", kwargs);
            // Judged whether or not the flow is loaded already, as every argument of a call is.
            const std::vector<std::string> arguments =
                ArgumentsFromKwargs("Flow.run", TextArgument("Flow.run", "graph_file", graphFile, true), kwargs);
            try {
              self.Run(arguments);
            } catch (abi::__forced_unwind&) {
              // The interpreter ends this thread at exit; the flow is destroyed by now. The frames
              // above belong to the binding layer, which gives back its references to the call's
              // arguments on the way out: without the lock, which this thread never gets again.
              Quillon::Corvane::Python::HoldEndedThread();
            }
          },
          kRunDoc, py::arg("graph_file") = py::str());
}

}  // namespace Quillon::Corvane::Python
