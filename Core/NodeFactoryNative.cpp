#include "Core/NodeFactoryNative.hpp"

#include <stdexcept>

#include "Common/ClosestNames.hpp"
#include "Common/EnvironmentVariables.hpp"
#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/NodeNames.hpp"
#include "Core/PythonNodeName.hpp"
#include "Core/Serialization/Schema.hpp"

namespace Quillon::Corvane {

namespace {

NodeFactoryPython::PythonNodeMaker& InstalledPythonNodeMaker() {
  static NodeFactoryPython::PythonNodeMaker maker;
  return maker;
}

// "node 'n' in flow file f" for messages about a record (`where`: "in flow file f"); empty when the
// record has no name.
std::string NodeOfFlow(const Serialization::NodeModel& record, const std::string& where) {
  if (record.name() == nullptr) return {};
  std::string text = "node '" + record.name()->str() + "'";
  if (!where.empty()) text += " " + where;
  return text;
}

// What an unknown type name may have meant (the closest built-in types), and where plug-in types
// come from.
std::string UnknownTypeDetails(const std::string& type) {
  std::vector<std::string> names;
  for (const BuiltInNodeType& entry : QueuedBuiltInNodeTypes()) names.push_back(entry.typeName);
  std::string text = ClosestNamesText(type, names);
  const auto path = Environment::Get("CORVANE_NODE_PATH");
  text += "; a plug-in type is found in the folders of CORVANE_NODE_PATH, ";
  text += path                                           ? "now '" + *path + "'"
          : Environment::IsSetEmpty("CORVANE_NODE_PATH") ? std::string("which is empty (as if unset: Nodes)")
                                                         : std::string("which is unset");
  // Relative parts are taken from the module's folder: show what was searched, and what failed.
  const NodeRegistry& registry = NodeRegistry::Instance();
  for (size_t i = 0; i < registry.pluginFolders.size(); ++i) {
    text += (i == 0 ? ", searched: " : ", ") + registry.pluginFolders[i];
  }
  for (size_t i = 0; i < registry.failedPlugins.size(); ++i) {
    text += (i == 0 ? "; plug-ins that failed to load: " : "; ") + registry.failedPlugins[i];
  }
  return text;
}

}  // namespace

std::string NodeFactoryNative::WhereWritten(const Serialization::NodeModel& record) const {
  if (nodePlaces_) {
    if (std::string place = nodePlaces_(record.id()); !place.empty()) return "in " + place;
  }
  return flowFile_.empty() ? std::string() : "in flow file " + flowFile_;
}

std::shared_ptr<FlowNode> NodeFactoryNative::Create(const Serialization::NodeModel& record) {
  const int8_t implementation = record.implementation();
  if (implementation != static_cast<int8_t>(ImplementationType::CPP)) {
    const std::string where = NodeOfFlow(record, WhereWritten(record));
    ThrowRuntimeError(std::string("unsupported node implementation type ") + ImplementationTypeName(implementation) +
                      (where.empty() ? std::string() : " (" + where + ")"));
  }
  const auto* type = record.type();
  if (type == nullptr) {
    ThrowRuntimeError("Node record " + std::to_string(record.id()) + " names no node type");
  }
  const uint32_t typeId = Serialization::Fnv1a32(type->c_str());
  NodeRegistry& registry = NodeRegistry::Instance();
  NodeFactory factory = registry.Find(typeId);
  if (!factory) {
    const std::string where = NodeOfFlow(record, WhereWritten(record));
    ThrowRuntimeError(std::string("unsupported node type ") + type->c_str() + " (" + where +
                      (where.empty() ? "" : "; ") + UnknownTypeDetails(type->c_str()).substr(2) + ")");
  }
  // A type that writes a record of its own would clear its parent's frame before reading it.
  if ((record.flags() & NodeFlags::InPlace) && registry.InPlaceSupport(typeId) == InPlace::Refused) {
    ThrowFlowConfigurationError(std::string(type->c_str()) + " node " + std::to_string(record.id()) + " (" +
                                (record.name() ? record.name()->str() : std::string()) +
                                "): processInplace=\"true\" refused, node type \"" + type->c_str() +
                                "\" does not run in place (it writes a record of its own)");
  }
  if (record.name() == nullptr) return factory(record.id());
  return MadeWithNameEntered(factory, record.id(), type->c_str(), record.name()->str());
}

std::shared_ptr<FlowNode> NodeFactoryPython::Create(const Serialization::NodeModel& record) {
  if (record.implementation() != static_cast<int8_t>(ImplementationType::PYTHON)) {
    return NodeFactoryNative::Create(record);
  }
  const std::string name = record.name() ? record.name()->str() : std::string();
  CheckName(name, WhereWritten(record));
  std::shared_ptr<FlowNode> node = MakePythonNode(record.id(), name);
  return WithNameEntered(std::move(node), record.id(), record.type() ? record.type()->str() : std::string("Python"),
                         name);
}

void NodeFactoryPython::CheckName(const std::string& name, const std::string& where) {
  CheckPythonNodeName(name, where);
}

void NodeFactoryPython::SetPythonNodeMaker(PythonNodeMaker maker) { InstalledPythonNodeMaker() = std::move(maker); }

std::shared_ptr<FlowNode> NodeFactoryPython::MakePythonNode(uint32_t nodeId, const std::string& name) {
  const auto& maker = InstalledPythonNodeMaker();
  if (!maker) ThrowRuntimeError(std::string("unsupported node implementation type ") + ImplementationTypeName(2));
  return maker(nodeId, name, flowFile_);
}

}  // namespace Quillon::Corvane
