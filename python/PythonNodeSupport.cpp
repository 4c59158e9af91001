#include "python/PythonNodeSupport.hpp"

#include <memory>
#include <string>

#include "Core/NodeStartUp.hpp"
#include "Nodes/NodeFactoryNative.hpp"
#include "python/PythonNode.hpp"

namespace Quillon::Corvane::Python {

namespace {

std::shared_ptr<FlowNode> MakePythonNodeHost(uint32_t nodeId) { return std::make_shared<PythonNode>(nodeId); }

}  // namespace

void BindPythonNodeSupport(pybind11::module_& /*module*/) {
  // Nothing to bind: node instances receive their callables when they are bound to their node.
}

void InstallPythonNodeFactories() {
  NodeFactoryPython::SetPythonNodeMaker([](uint32_t nodeId, const std::string& name) -> std::shared_ptr<FlowNode> {
    return std::make_shared<PythonNode>(nodeId, name);
  });
  SetPythonNodeHostFactory(&MakePythonNodeHost);
}

}  // namespace Quillon::Corvane::Python
