#include "Core/NodeFactoryNative.hpp"

#include <stdexcept>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/PythonNodeName.hpp"
#include "Core/Serialization/Schema.hpp"

namespace Quillon::Corvane {

namespace {

NodeFactoryPython::PythonNodeMaker& InstalledPythonNodeMaker() {
  static NodeFactoryPython::PythonNodeMaker maker;
  return maker;
}

}  // namespace

std::shared_ptr<FlowNode> NodeFactoryNative::Create(const Serialization::NodeModel& record) {
  const int8_t implementation = record.implementation();
  if (implementation != static_cast<int8_t>(ImplementationType::CPP)) {
    ThrowRuntimeError(std::string("unsupported node implementation type ") + ImplementationTypeName(implementation));
  }
  const auto* type = record.type();
  if (type == nullptr) {
    ThrowRuntimeError("Node record " + std::to_string(record.id()) + " names no node type");
  }
  const uint32_t typeId = Serialization::Fnv1a32(type->c_str());
  NodeRegistry& registry = NodeRegistry::Instance();
  NodeFactory factory = registry.Find(typeId);
  if (!factory) ThrowRuntimeError(std::string("unsupported node type ") + type->c_str());
  // A type that writes a record of its own would clear its parent's frame before reading it.
  if ((record.flags() & NodeFlags::InPlace) && registry.InPlaceSupport(typeId) == InPlace::Refused) {
    ThrowFlowConfigurationError(std::string(type->c_str()) + " node " + std::to_string(record.id()) + " (" +
                                (record.name() ? record.name()->str() : std::string()) +
                                "): processInplace=\"true\" refused, node type \"" + type->c_str() +
                                "\" does not run in place (it writes a record of its own)");
  }
  return factory(record.id());
}

std::shared_ptr<FlowNode> NodeFactoryPython::Create(const Serialization::NodeModel& record) {
  if (record.implementation() != static_cast<int8_t>(ImplementationType::PYTHON)) {
    return NodeFactoryNative::Create(record);
  }
  const std::string name = record.name() ? record.name()->str() : std::string();
  CheckName(name);
  return MakePythonNode(record.id(), name);
}

void NodeFactoryPython::CheckName(const std::string& name) { CheckPythonNodeName(name); }

void NodeFactoryPython::SetPythonNodeMaker(PythonNodeMaker maker) { InstalledPythonNodeMaker() = std::move(maker); }

std::shared_ptr<FlowNode> NodeFactoryPython::MakePythonNode(uint32_t nodeId, const std::string& name) {
  const auto& maker = InstalledPythonNodeMaker();
  if (!maker) ThrowRuntimeError(std::string("unsupported node implementation type ") + ImplementationTypeName(2));
  return maker(nodeId, name);
}

}  // namespace Quillon::Corvane
