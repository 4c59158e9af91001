#include "python/PythonNodeSupport.hpp"

#include <memory>
#include <string>

#include "Core/Corvane.hpp"
#include "Core/NodeFactoryNative.hpp"
#include "Core/NodeStartUp.hpp"
#include "python/PythonNode.hpp"

namespace Quillon::Corvane::Python {

namespace {

std::shared_ptr<FlowNode> MakePythonNodeHost(uint32_t nodeId) { return std::make_shared<PythonNode>(nodeId); }

}  // namespace

void BindPythonNodeSupport(pybind11::module_& module) {
  // Node instances receive their callables when they are bound to their node; only the results
  // of `process` are the module's.
  pybind11::enum_<ProcessResult>(
      module, "ProcessResult",
      "What a node's pass gives its children: Continue (a frame was written), Break (no frame this "
      "pass), EndOfData (the node's data ended), EndOfSubgraphData and SubgraphBreak (the same for a "
      "repeated subgraph range). A Python-class node's process returns one beside its frame.")
      .value("Continue", ProcessResult::Continue)
      .value("Break", ProcessResult::Break)
      .value("EndOfData", ProcessResult::EndOfData)
      .value("EndOfSubgraphData", ProcessResult::EndOfSubgraphData)
      .value("SubgraphBreak", ProcessResult::SubgraphBreak)
      .export_values();
}

void InstallPythonNodeFactories() {
  NodeFactoryPython::SetPythonNodeMaker(
      [](uint32_t nodeId, const std::string& name, const std::string& flowFile) -> std::shared_ptr<FlowNode> {
        return std::make_shared<PythonNode>(nodeId, name, flowFile);
      });
  SetPythonNodeHostFactory(&MakePythonNodeHost);
}

}  // namespace Quillon::Corvane::Python
