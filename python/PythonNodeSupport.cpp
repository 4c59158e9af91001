#include "python/PythonNodeSupport.hpp"

#include <exception>
#include <memory>
#include <string>
#include <type_traits>

#include "Core/Corvane.hpp"
#include "Core/FlowRunner.hpp"
#include "Core/NodeFactoryNative.hpp"
#include "Core/NodeStartUp.hpp"
#include "python/PythonNode.hpp"

namespace Quillon::Corvane::Python {

namespace {

std::shared_ptr<FlowNode> MakePythonNodeHost(uint32_t nodeId) { return std::make_shared<PythonNode>(nodeId); }

// What Python raises keeps its class and text where the runner names the node an exception leaves:
// an error a node's class raised (the node names itself in a note on it) and the binding layer's
// errors, which are Python's TypeError, ValueError, ...
bool RaisedByPython(const std::exception& error) {
  return dynamic_cast<const pybind11::error_already_set*>(&error) != nullptr ||
         dynamic_cast<const pybind11::builtin_exception*>(&error) != nullptr;
}

}  // namespace

void BindPythonNodeSupport(pybind11::module_& module) {
  // Node instances receive their callables when they are bound to their node; only the results
  // of `process` are the module's.
  pybind11::enum_<ProcessResult> processResult(
      module, "ProcessResult",
      "What a node's pass gives its children: Continue (a frame was written), Break (no frame this "
      "pass), EndOfData (the node's data ended), EndOfSubgraphData and SubgraphBreak (the same for a "
      "repeated subgraph range). A Python-class node's process returns one beside its frame.");
  processResult.value("Continue", ProcessResult::Continue)
      .value("Break", ProcessResult::Break)
      .value("EndOfData", ProcessResult::EndOfData)
      .value("EndOfSubgraphData", ProcessResult::EndOfSubgraphData)
      .value("SubgraphBreak", ProcessResult::SubgraphBreak)
      .export_values();
  // The enum's own constructor takes any int: a value no member has would pass as a result no node
  // gives. Replaced, not overloaded, so that help() shows one signature.
  pybind11::delattr(processResult, "__init__");
  processResult.def(pybind11::init([](std::underlying_type_t<ProcessResult> value) {
                      if (!IsProcessResult(value)) {
                        throw pybind11::value_error(std::to_string(value) + " is not a valid ProcessResult (" +
                                                    kProcessResultMembers + ")");
                      }
                      return static_cast<ProcessResult>(value);
                    }),
                    pybind11::arg("value"));
}

void InstallPythonNodeFactories() {
  NodeFactoryPython::SetPythonNodeMaker(
      [](uint32_t nodeId, const std::string& name, const std::string& flowFile) -> std::shared_ptr<FlowNode> {
        return std::make_shared<PythonNode>(nodeId, name, flowFile);
      });
  SetPythonNodeHostFactory(&MakePythonNodeHost);
  KeepErrorsAsRaised(&RaisedByPython);
}

}  // namespace Quillon::Corvane::Python
