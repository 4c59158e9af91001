#include "flowfile/FlowGraphModel.hpp"

#include <cstdio>
#include <stdexcept>

#include "Common/ClosestNames.hpp"
#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "flowfile/FlowGraph.hpp"

namespace Quillon::Corvane {

namespace {

std::string HexId(uint32_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", id);
  return text;
}

}  // namespace

const NodeModelRecord& NodeModelIndex::Insert(uint32_t id, FlowVertex vertex, const NodeModelRecord& record) {
  if (auto it = byId_.find(id); it != byId_.end()) return it->second.record;
  if (idByVertex_.count(vertex) != 0) return byId_.at(idByVertex_.at(vertex)).record;
  auto [it, inserted] = byId_.emplace(id, Entry{vertex, record});
  idByVertex_.emplace(vertex, id);
  return it->second.record;
}

NodeModelRecord* NodeModelIndex::FindById(uint32_t id) {
  auto it = byId_.find(id);
  return it == byId_.end() ? nullptr : &it->second.record;
}

const NodeModelRecord* NodeModelIndex::FindById(uint32_t id) const {
  auto it = byId_.find(id);
  return it == byId_.end() ? nullptr : &it->second.record;
}

NodeModelRecord* NodeModelIndex::FindByVertex(FlowVertex vertex) {
  auto it = idByVertex_.find(vertex);
  return it == idByVertex_.end() ? nullptr : FindById(it->second);
}

const NodeModelRecord* NodeModelIndex::FindByVertex(FlowVertex vertex) const {
  auto it = idByVertex_.find(vertex);
  return it == idByVertex_.end() ? nullptr : FindById(it->second);
}

std::optional<FlowVertex> NodeModelIndex::VertexOf(uint32_t id) const {
  auto it = byId_.find(id);
  if (it == byId_.end()) return std::nullopt;
  return it->second.vertex;
}

bool NodeModelIndex::EraseVertex(FlowVertex vertex) {
  auto it = idByVertex_.find(vertex);
  if (it == idByVertex_.end()) return false;
  byId_.erase(it->second);
  idByVertex_.erase(it);
  return true;
}

FlowGraphModel::FlowGraphModel() : graph_(std::make_unique<FlowGraph>()) {}
FlowGraphModel::~FlowGraphModel() = default;

size_t FlowGraphModel::VertexCount() const { return boost::num_vertices(graph_->root); }

FlowVertex FlowGraphModel::AddNode(const NodeModelRecord& record, const std::string& flowFileText) {
  // Checked before the vertex exists, so that a refused node leaves the graph untouched.
  if (auto named = nodeNames_.find(record.name); named != nodeNames_.end()) {
    ThrowFlowConfigurationError("Duplicate node name '" + record.name + "' in flow file " + flowFileText +
                                ": every node element needs its own name");
  }
  if (const NodeModelRecord* other = nodeModels_.FindById(record.id)) {
    ThrowFlowConfigurationError("Node '" + record.name + "' in flow file " + flowFileText + " has the id " +
                                HexId(record.id) + " of node '" + other->name + "' (a hash collision): rename one");
  }
  const FlowVertex vertex = boost::add_vertex(graph_->root);
  InsertNodeModel(record.id, vertex, record, flowFileText);
  return vertex;
}

const NodeModelRecord& FlowGraphModel::InsertNodeModel(uint32_t id, FlowVertex vertex, const NodeModelRecord& record,
                                                       const std::string& flowFileText) {
  if (auto named = nodeNames_.find(record.name); named != nodeNames_.end() && named->second != vertex) {
    ThrowFlowConfigurationError("Duplicate node name '" + record.name + "' in flow file " + flowFileText +
                                ": every node element needs its own name");
  }
  if (const NodeModelRecord* other = nodeModels_.FindById(id)) {
    ThrowFlowConfigurationError("Node '" + record.name + "' in flow file " + flowFileText + " has the id " + HexId(id) +
                                " of node '" + other->name + "' (a hash collision): rename one");
  }
  if (nodeModels_.FindByVertex(vertex) != nullptr) {
    throw std::logic_error("vertex " + std::to_string(vertex) + " already holds a node record");
  }
  nodeNames_[record.name] = vertex;
  return nodeModels_.Insert(id, vertex, record);
}

bool FlowGraphModel::RemoveNodeModel(FlowVertex vertex) {
  const NodeModelRecord* removed = nodeModels_.FindByVertex(vertex);
  if (removed == nullptr) return false;
  if (auto named = nodeNames_.find(removed->name); named != nodeNames_.end() && named->second == vertex) {
    nodeNames_.erase(named);
  }
  return nodeModels_.EraseVertex(vertex);
}

bool FlowGraphModel::AddConnection(const std::string& source, const std::string& destination,
                                   const std::string& flowFileText) {
  // The Parts' line, then where it is and what may have been meant: the load goes on without the edge.
  auto missing = [&](const std::string& name) {
    std::vector<std::string> names;
    for (const auto& [known, vertex] : nodeNames_) names.push_back(known);
    std::string text = " (";
    if (!flowFileText.empty()) text += "flow file " + flowFileText + ": ";
    text += "no node is named '" + name + "', the connection is skipped" + ClosestNamesText(name, names) + ")";
    return text;
  };
  auto from = nodeNames_.find(source);
  if (from == nodeNames_.end()) {
    CVLOG(LogLevel::Error) << "Connection source not found: " << source << ", destination: " << destination
                           << missing(source);
    skippedConnections_.push_back({source, destination, true, flowFileText});
    return false;
  }
  auto to = nodeNames_.find(destination);
  if (to == nodeNames_.end()) {
    CVLOG(LogLevel::Error) << "Connection destination not found: " << destination << ", source: " << source
                           << missing(destination);
    skippedConnections_.push_back({source, destination, false, flowFileText});
    return false;
  }
  boost::add_edge(from->second, to->second, graph_->root);
  return true;
}

void FlowGraphModel::AddSkippedConnections(const std::vector<SkippedConnection>& skipped) {
  skippedConnections_.insert(skippedConnections_.end(), skipped.begin(), skipped.end());
}

void FlowGraphModel::RefuseConnectionsThatOrphanNodes() const {
  if (skippedConnections_.empty()) return;
  std::vector<std::string> names;
  names.reserve(nodeNames_.size());
  for (const auto& [name, vertex] : nodeNames_) names.push_back(name);
  // Checked on the whole flow, augment flows merged: another file may give the node its parent.
  auto orphan = [&](const std::string& name) {
    const auto found = nodeNames_.find(name);
    return found != nodeNames_.end() && boost::in_degree(found->second, graph_->root) == 0;
  };
  for (const SkippedConnection& skipped : skippedConnections_) {
    const std::string& absent = skipped.sourceMissing ? skipped.source : skipped.destination;
    const std::vector<std::string> closest = ClosestNames(absent, names);
    std::string fed;
    if (skipped.sourceMissing) {
      if (orphan(skipped.destination)) fed = skipped.destination;
    } else {
      for (const std::string& candidate : closest) {
        if (candidate != skipped.source && orphan(candidate)) {
          fed = candidate;
          break;
        }
      }
    }
    if (fed.empty()) continue;
    std::string text = skipped.sourceMissing
                           ? "Connection source not found: " + skipped.source + ", destination: " + skipped.destination
                           : "Connection destination not found: " + skipped.destination + ", source: " + skipped.source;
    text += " (flow file " + skipped.flowFile + ": no node is named '" + absent + "'" +
            ClosestNamesText(absent, names) + "): node '" + fed +
            "' would be left without a parent and run as a root fed by the tick; the flow is not loaded";
    ThrowFlowConfigurationError(text);
  }
}

void FlowGraphModel::AddSubgraph(const std::string& name, FlowVertex begin, FlowVertex end) {
  subgraphPairs_.push_back({begin, end});
  subgraphNames_.push_back(name);
}

uint32_t FlowGraphModel::GetNodeModelId(FlowVertex vertex) const { return GetNodeModel(vertex).id; }

const NodeModelRecord& FlowGraphModel::GetNodeModel(FlowVertex vertex) const {
  const NodeModelRecord* record = nodeModels_.FindByVertex(vertex);
  if (record == nullptr) ThrowWithLocation(std::invalid_argument("Invalid node model id"));
  return *record;
}

NodeModelRecord& FlowGraphModel::GetNodeModel(FlowVertex vertex) {
  NodeModelRecord* record = nodeModels_.FindByVertex(vertex);
  if (record == nullptr) ThrowWithLocation(std::invalid_argument("Invalid node model id"));
  return *record;
}

std::set<FlowVertex> FlowGraphModel::FindRoots(const FlowGraph& graph) {
  std::set<FlowVertex> roots;
  for (auto [v, end] = boost::vertices(graph.root); v != end; ++v) {
    if (boost::in_degree(*v, graph.root) == 0) roots.insert(*v);
  }
  return roots;
}

std::set<FlowVertex> FlowGraphModel::FindLeaves(const FlowGraph& graph) {
  std::set<FlowVertex> leaves;
  for (auto [v, end] = boost::vertices(graph.root); v != end; ++v) {
    if (boost::out_degree(*v, graph.root) == 0) leaves.insert(*v);
  }
  return leaves;
}

}  // namespace Quillon::Corvane
