#pragma once
// The Python class `Flow`: a script's handle on one flow. It is empty or holds one top-level flow
// object; `load` (and `run` with a graph file on an empty Flow) replaces it, `set_parameters` and
// `set_output_tap` act on it, and `run` runs it once and destroys it.
//
// Every method runs on the calling Python thread with the interpreter lock held. While `run` is
// running the flow (its output tap and Python-class nodes may call back into the same Flow),
// `set_parameters` reaches the running nodes, while `load`, `run` and `set_output_tap`, which
// would destroy or replace what is running, raise RuntimeError.
#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Quillon::Corvane {
struct RunnerOptions;
}

namespace Quillon::Corvane::Python {
struct TopLevelFlow;
}

class PyFlow {
 public:
  PyFlow();
  ~PyFlow();  // destroys a held flow without tearing its nodes down
  PyFlow(const PyFlow&) = delete;
  PyFlow& operator=(const PyFlow&) = delete;

  // `arguments`: the graph file, then the command-line tokens of the load's keywords
  // (ArgumentsFromKwargs). Failures: std::invalid_argument "flow must be specified" for an empty
  // graph file; the command runner's errors before anything changes; then anything the build
  // throws, after which the Flow is empty (a half-built flow is never kept).
  void Load(const std::vector<std::string>& arguments);
  // std::logic_error "flow must be loaded to set parameters"; std::invalid_argument "parFile or
  // parString argument must be specified" when both are empty. The file's sets are delivered first,
  // then the string's.
  void SetParameters(const std::string& parameterFile, const std::string& parameterString);
  // std::logic_error "flow must be loaded to set output tap". A null callable removes the tap.
  void SetOutputTap(std::optional<pybind11::object> callable);
  // Loads first when empty (std::invalid_argument "flow must be loaded or specified to call run"
  // without a graph file, `arguments` as Load's); with a loaded flow the arguments are ignored. Failures of the run are
  // printed; once the nodes are torn down and the flow destroyed, a failure throws (the Python
  // error of a tap or Python-class node as itself, any other as PyCorvane.RunError) and so does a
  // signal handler's error (KeyboardInterrupt).
  void Run(const std::vector<std::string>& arguments);

  bool HasFlow() const { return flow_ != nullptr; }

 private:
  void LoadFromArguments(const std::vector<std::string>& arguments);
  void BuildFlow(const Quillon::Corvane::RunnerOptions& options);
  // Installs `flow` and destroys the previous one.
  void ResetFlow(std::unique_ptr<Quillon::Corvane::Python::TopLevelFlow> flow);
  void RefuseWhileRunning(const char* what) const;

  std::unique_ptr<Quillon::Corvane::Python::TopLevelFlow> flow_;
  bool running_ = false;
};

namespace Quillon::Corvane::Python {

// Binds class `Flow` into `module`.
void BindFlow(pybind11::module_& module);

}  // namespace Quillon::Corvane::Python
