#include "python/PyFlow.hpp"

#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <stdexcept>
#include <utility>
#include <vector>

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
  try {
    Quillon::Corvane::Python::RunTopLevelFlow(*flow_);
  } catch (...) {
    running_ = false;
    flow_.reset();
    throw;
  }
  running_ = false;
  flow_.reset();  // each flow runs once
}

namespace Quillon::Corvane::Python {

void BindFlow(py::module_& module) {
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
          [](PyFlow& self, const std::string& graphFile, const py::kwargs& kwargs) { self.Run(graphFile, kwargs); },
          py::arg("graph_file") = std::string());
}

}  // namespace Quillon::Corvane::Python
