#pragma once
// Turning node records of a linear flow into nodes.
//
// NodeFactoryNative makes C++ nodes through the node registry by the id of the record's type
// name. NodeFactoryPython additionally makes Python-class nodes for records with implementation
// PYTHON; the Python module supplies the maker of such nodes (SetPythonNodeMaker or an override of
// MakePythonNode). Without one, PYTHON records are refused like any other non-CPP record.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Core/Corvane.hpp"
#include "Core/NodeRegistry.hpp"

namespace Quillon::Serialization {
struct NodeModel;
}

namespace Quillon::Corvane {

class NodeFactoryNative {
 public:
  virtual ~NodeFactoryNative() = default;
  // Implementation CPP (or absent): the registered factory of the record's type, called with the
  // record's id. Throws std::runtime_error "unsupported node type <type>" for an unregistered
  // type, then in parentheses the node and where it is written (SetNodePlaces, else the flow file),
  // the closest built-in types and the value of CORVANE_NODE_PATH, and "unsupported node
  // implementation type <name>" for any other implementation (then the node and where it is written
  // when the record is named). A record flagged in place whose type declares InPlace::Refused (a
  // compiled flow: the XML reader gives such a node a record of its own) is a FlowConfigurationError
  // naming the node, its type and the attribute. Exceptions from the node's factory pass unchanged.
  virtual std::shared_ptr<FlowNode> Create(const Serialization::NodeModel& record);

  // The flow file named by the messages about records (empty: none).
  void SetFlowFile(std::string flowFile) { flowFile_ = std::move(flowFile); }
  // Where the node of each id is written, named by those messages in place of the flow file
  // ("include fragment F, line L"; "" or none: the flow file).
  void SetNodePlaces(std::function<std::string(uint32_t id)> nodePlaces) { nodePlaces_ = std::move(nodePlaces); }

 protected:
  // "in include fragment F, line L", "in flow file F", or "" when neither is known.
  std::string WhereWritten(const Serialization::NodeModel& record) const;

  std::string flowFile_;
  std::function<std::string(uint32_t id)> nodePlaces_;
};

class NodeFactoryPython : public NodeFactoryNative {
 public:
  // `flowFile`: the flow file the node comes from, for its messages (empty: not known).
  using PythonNodeMaker =
      std::function<std::shared_ptr<FlowNode>(uint32_t nodeId, const std::string& name, const std::string& flowFile)>;

  // PYTHON records: CheckName on the record's name, then MakePythonNode; others: the native road.
  std::shared_ptr<FlowNode> Create(const Serialization::NodeModel& record) override;

  // A Python-class node is named [moduleN.]module.class[.instance]: at least one '.'. Otherwise
  // logs an Error line and throws FlowConfigurationError naming the node and `where` it is.
  static void CheckName(const std::string& name, const std::string& where = {});

  // Process-wide maker of Python-class nodes, installed by the Python module; empty: none.
  static void SetPythonNodeMaker(PythonNodeMaker maker);

 protected:
  // The installed maker's node; without a maker, std::runtime_error
  // "unsupported node implementation type PYTHON".
  virtual std::shared_ptr<FlowNode> MakePythonNode(uint32_t nodeId, const std::string& name);
};

}  // namespace Quillon::Corvane
