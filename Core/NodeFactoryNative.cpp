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
  NodeFactory factory = NodeRegistry::Instance().Find(Serialization::Fnv1a32(type->c_str()));
  if (!factory) ThrowRuntimeError(std::string("unsupported node type ") + type->c_str());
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
