#include "flowfile/FlowBuildContext.hpp"

#include <cstdio>
#include <stdexcept>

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

FlowBuildContext::FlowBuildContext() : graph_(std::make_unique<FlowGraph>()) {}
FlowBuildContext::~FlowBuildContext() = default;

size_t FlowBuildContext::VertexCount() const { return boost::num_vertices(graph_->root); }

FlowVertex FlowBuildContext::AddNode(const NodeModelRecord& record) {
  // Checked before the vertex exists, so that a refused node leaves the graph untouched.
  if (auto named = nodeNames.find(record.name); named != nodeNames.end()) {
    ThrowFlowConfigurationError("Duplicate node name '" + record.name + "' in flow file " + FlowFileText() +
                                ": every node element needs its own name");
  }
  if (const NodeModelRecord* other = nodeModels.FindById(record.id)) {
    ThrowFlowConfigurationError("Node '" + record.name + "' in flow file " + FlowFileText() + " has the id " +
                                HexId(record.id) + " of node '" + other->name + "' (a hash collision): rename one");
  }
  const FlowVertex vertex = boost::add_vertex(graph_->root);
  InsertNodeModel(record.id, vertex, record);
  return vertex;
}

const NodeModelRecord& FlowBuildContext::InsertNodeModel(uint32_t id, FlowVertex vertex,
                                                         const NodeModelRecord& record) {
  if (auto named = nodeNames.find(record.name); named != nodeNames.end() && named->second != vertex) {
    ThrowFlowConfigurationError("Duplicate node name '" + record.name + "' in flow file " + FlowFileText() +
                                ": every node element needs its own name");
  }
  if (const NodeModelRecord* other = nodeModels.FindById(id)) {
    ThrowFlowConfigurationError("Node '" + record.name + "' in flow file " + FlowFileText() + " has the id " +
                                HexId(id) + " of node '" + other->name + "' (a hash collision): rename one");
  }
  if (nodeModels.FindByVertex(vertex) != nullptr) {
    throw std::logic_error("vertex " + std::to_string(vertex) + " already holds a node record");
  }
  nodeNames[record.name] = vertex;
  return nodeModels.Insert(id, vertex, record);
}

uint32_t FlowBuildContext::GetNodeModelId(FlowVertex vertex) const { return GetNodeModel(vertex).id; }

const NodeModelRecord& FlowBuildContext::GetNodeModel(FlowVertex vertex) const {
  const NodeModelRecord* record = nodeModels.FindByVertex(vertex);
  if (record == nullptr) ThrowWithLocation(std::invalid_argument("Invalid node model id"));
  return *record;
}

NodeModelRecord& FlowBuildContext::GetNodeModel(FlowVertex vertex) {
  NodeModelRecord* record = nodeModels.FindByVertex(vertex);
  if (record == nullptr) ThrowWithLocation(std::invalid_argument("Invalid node model id"));
  return *record;
}

void FlowBuildContext::AddCommandLineVariables(const std::vector<std::string>& tokens) {
  Corvane::AddCommandLineVariables(variables, tokens);
}

void FlowBuildContext::SubstituteVariables(std::string& text, bool checkValues) const {
  pattern_.Substitute(variables, text, checkValues);
}

}  // namespace Quillon::Corvane
