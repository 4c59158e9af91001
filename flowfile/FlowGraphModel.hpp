#pragma once
// The graph model of a flow being read: the directed graph (behind FlowGraph.hpp), one node record
// per vertex, the map from node names to vertices and the declared subgraphs. It keeps names,
// ids and vertices in step: every call that enters or removes a record updates all three.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Core/Corvane.hpp"
#include "flowfile/FlowReaderConversions.hpp"

namespace Quillon::Corvane {

// A vertex of the flow graph: vertices are numbered from 0 in the order nodes are created.
using FlowVertex = std::size_t;
struct FlowGraph;  // flowfile/FlowGraph.hpp

// Size-prefixed parameter sets that several records may hold at once: a parameter file listed by
// many nodes is read and kept once. Read-only; a record given other sets gets another object.
class ParameterBytes {
 public:
  ParameterBytes() = default;
  explicit ParameterBytes(std::vector<uint8_t> bytes)
      : bytes_(std::make_shared<const std::vector<uint8_t>>(std::move(bytes))) {}
  explicit ParameterBytes(std::shared_ptr<const std::vector<uint8_t>> bytes) : bytes_(std::move(bytes)) {}

  const std::vector<uint8_t>& Bytes() const { return bytes_ ? *bytes_ : Empty(); }
  operator const std::vector<uint8_t>&() const { return Bytes(); }  // NOLINT: read as the bytes
  const std::shared_ptr<const std::vector<uint8_t>>& Shared() const { return bytes_; }
  bool empty() const { return Bytes().empty(); }
  size_t size() const { return Bytes().size(); }
  const uint8_t* data() const { return Bytes().data(); }
  std::vector<uint8_t>::const_iterator begin() const { return Bytes().begin(); }
  std::vector<uint8_t>::const_iterator end() const { return Bytes().end(); }
  friend bool operator==(const ParameterBytes& a, const std::vector<uint8_t>& b) { return a.Bytes() == b; }
  friend bool operator==(const ParameterBytes& a, const ParameterBytes& b) { return a.Bytes() == b.Bytes(); }

 private:
  static const std::vector<uint8_t>& Empty() {
    static const std::vector<uint8_t> empty;
    return empty;
  }
  std::shared_ptr<const std::vector<uint8_t>> bytes_;
};

// The in-memory form of one node of the linear flow.
struct NodeModelRecord {
  uint32_t id = 0;  // Fnv1a32 of the name
  std::string name;
  std::string type;
  int32_t implementation = ImplementationUnknown;
  uint32_t dataSlot = 0;
  std::vector<uint32_t> inputs;
  int32_t processPolicy = ProcessPolicy::AllParents;
  uint32_t flags = 0;  // NodeFlags
  std::vector<SectionRef> sections;
  ParameterBytes parameters;            // size-prefixed parameter sets
  std::vector<uint32_t> subscriptions;  // empty: every published set
};

// Node records, unique by vertex and unique by id.
class NodeModelIndex {
 public:
  // Stores a copy of `record` under (vertex, id) unless the id or the vertex already holds a record;
  // returns the record stored under the id (the existing one when the id was taken).
  const NodeModelRecord& Insert(uint32_t id, FlowVertex vertex, const NodeModelRecord& record);
  NodeModelRecord* FindById(uint32_t id);
  const NodeModelRecord* FindById(uint32_t id) const;
  NodeModelRecord* FindByVertex(FlowVertex vertex);
  const NodeModelRecord* FindByVertex(FlowVertex vertex) const;
  std::optional<FlowVertex> VertexOf(uint32_t id) const;
  bool EraseVertex(FlowVertex vertex);
  size_t Size() const { return byId_.size(); }

 private:
  struct Entry {
    FlowVertex vertex = 0;
    NodeModelRecord record;
  };
  std::map<uint32_t, Entry> byId_;
  std::map<FlowVertex, uint32_t> idByVertex_;
};

// A connection left out because one of its ends names no node, kept so that the load can refuse
// one that leaves the node it was to feed without any parent.
struct SkippedConnection {
  std::string source;
  std::string destination;
  bool sourceMissing = false;  // else the destination is missing
  std::string flowFile;
};

struct SubgraphPair {
  FlowVertex begin = 0;
  FlowVertex end = 0;
};

class FlowGraphModel {
 public:
  FlowGraphModel();
  ~FlowGraphModel();
  FlowGraphModel(const FlowGraphModel&) = delete;
  FlowGraphModel& operator=(const FlowGraphModel&) = delete;

  // Adds a vertex for `record` and enters the record; a name or id already used is refused with a
  // FlowConfigurationError naming both nodes and `flowFileText`.
  FlowVertex AddNode(const NodeModelRecord& record, const std::string& flowFileText);
  // Enters a copy of `record` at an existing vertex and points the name map at it; refuses a name
  // that another vertex holds, an id already entered and a vertex that already has a record.
  const NodeModelRecord& InsertNodeModel(uint32_t id, FlowVertex vertex, const NodeModelRecord& record,
                                         const std::string& flowFileText);
  // Takes the record (and its name, when the name still points here) off `vertex`; the vertex and
  // its edges stay. False when the vertex held no record.
  bool RemoveNodeModel(FlowVertex vertex);

  // Adds the edge source -> destination; false (after an Error line naming the flow file and the
  // closest node names) when a name is not a node.
  bool AddConnection(const std::string& source, const std::string& destination, const std::string& flowFileText = {});
  const std::vector<SkippedConnection>& SkippedConnections() const { return skippedConnections_; }
  // Takes over the skipped connections of a flow merged into this one.
  void AddSkippedConnections(const std::vector<SkippedConnection>& skipped);
  // A skipped connection would have fed a node that now has no parent at all, so the node would run
  // as a root fed by the tick (a sink recording the tick frame for ever): FlowConfigurationError
  // naming the flow file, the connection, the missing node and the closest names. The node it was
  // to feed is the existing destination, or for a missing destination the closest names of it.
  void RefuseConnectionsThatOrphanNodes() const;
  // Declares a subgraph running from `begin` to `end`.
  void AddSubgraph(const std::string& name, FlowVertex begin, FlowVertex end);

  uint32_t GetNodeModelId(FlowVertex vertex) const;
  // The record of `vertex`; std::invalid_argument "Invalid node model id" when it has none.
  const NodeModelRecord& GetNodeModel(FlowVertex vertex) const;
  NodeModelRecord& GetNodeModel(FlowVertex vertex);

  const std::map<std::string, FlowVertex>& NodeNames() const { return nodeNames_; }
  const NodeModelIndex& NodeModels() const { return nodeModels_; }
  const std::vector<SubgraphPair>& SubgraphPairs() const { return subgraphPairs_; }
  const std::vector<std::string>& SubgraphNames() const { return subgraphNames_; }  // parallel to the pairs

  FlowGraph& Graph() { return *graph_; }
  const FlowGraph& Graph() const { return *graph_; }
  size_t VertexCount() const;

  static std::set<FlowVertex> FindRoots(const FlowGraph& graph);
  static std::set<FlowVertex> FindLeaves(const FlowGraph& graph);

 private:
  std::unique_ptr<FlowGraph> graph_;
  std::map<std::string, FlowVertex> nodeNames_;
  NodeModelIndex nodeModels_;
  std::vector<SubgraphPair> subgraphPairs_;
  std::vector<std::string> subgraphNames_;
  std::vector<SkippedConnection> skippedConnections_;
};

}  // namespace Quillon::Corvane
