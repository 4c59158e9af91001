#pragma once
// The graph model of a flow being read: the directed graph (behind FlowGraph.hpp), one node record
// per vertex, the map from node names to vertices and the declared subgraphs. It keeps names,
// ids and vertices in step: every call that enters or removes a record updates all three.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Common/BlockDeque.hpp"
#include "Common/Prefetch.hpp"
#include "Core/Corvane.hpp"
#include "Core/NodeKeyTable.hpp"
#include "Core/TickFedNodes.hpp"
#include "flowfile/FlowPlace.hpp"
#include "flowfile/FlowReaderConversions.hpp"

namespace Quillon::Corvane {

// A vertex of the flow graph: vertices are numbered from 0 in the order nodes are created.
using FlowVertex = std::size_t;
struct FlowGraph;  // flowfile/FlowGraph.hpp

// The size-prefixed parameter sets of the files a node lists, file by file in the order it lists
// them. Each file's sets are read and kept once however many records list it, whatever else each
// lists: a record holds the files in order, never a joined copy of them. Read-only; a record given
// other sets gets another object. A record holding one file (most do) holds it as one pointer, and
// copying a record copies a pointer or two: records are copied as the graph is built.
class ParameterBytes {
 public:
  using File = std::shared_ptr<const std::vector<uint8_t>>;
  ParameterBytes() = default;
  explicit ParameterBytes(std::vector<uint8_t> bytes) {
    if (!bytes.empty()) one_ = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  }
  // A file without sets is left out.
  explicit ParameterBytes(File file) {
    if (file && !file->empty()) one_ = std::move(file);
  }
  explicit ParameterBytes(std::vector<File> files) {
    std::erase_if(files, [](const File& file) { return !file || file->empty(); });
    if (files.size() == 1) {
      one_ = std::move(files.front());
    } else if (files.size() > 1) {
      many_ = std::make_shared<const std::vector<File>>(std::move(files));
    }
  }

  std::span<const File> Files() const {
    if (many_) return *many_;
    return one_ ? std::span<const File>(&one_, 1) : std::span<const File>();
  }
  // The files' sets one after the other: a copy, for a form that holds them so.
  std::vector<uint8_t> Joined() const {
    std::vector<uint8_t> joined;
    joined.reserve(size());
    for (const File& file : Files()) joined.insert(joined.end(), file->begin(), file->end());
    return joined;
  }
  bool empty() const { return !one_ && !many_; }
  size_t size() const {
    size_t total = 0;
    for (const File& file : Files()) total += file->size();
    return total;
  }
  friend bool operator==(const ParameterBytes& a, const std::vector<uint8_t>& b) { return a.Joined() == b; }
  friend bool operator==(const ParameterBytes& a, const ParameterBytes& b) { return a.Joined() == b.Joined(); }

 private:
  File one_;                                       // the one file; null with none or several
  std::shared_ptr<const std::vector<File>> many_;  // two files or more, in order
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
  // The flow file the node is written in (null: not known); an augment flow's node keeps its own
  // when merged, so that lines about the node name the file where it is mended.
  std::shared_ptr<const std::string> flowFile;
  // Where its element is written, in the place sources of the context that holds the record; a
  // refusal of the node counts the line from it.
  XmlOrigin origin{kNoSource, -1};
};

// Node records, unique by vertex, by id and by name. Each lookup takes constant time whatever the
// size of the flow: vertices are numbered densely, and ids and names are found in open-addressed
// tables. A record keeps its address for as long as the index holds it. A lookup by name remembers
// what it found: not for concurrent readers.
class NodeModelIndex {
 public:
  // Stores a copy of `record` under (vertex, id) and its name unless the id or the vertex already
  // holds a record; returns the record stored under the id (the existing one when the id was taken).
  // No other record may have the name.
  const NodeModelRecord& Insert(uint32_t id, FlowVertex vertex, const NodeModelRecord& record);
  NodeModelRecord* FindById(uint32_t id);
  const NodeModelRecord* FindById(uint32_t id) const;
  NodeModelRecord* FindByVertex(FlowVertex vertex) {
    const uint32_t entry = vertex < entryOfVertex_.size() ? entryOfVertex_[vertex] : kNone;
    return entry != kNone ? &entries_[entry].record : nullptr;
  }
  const NodeModelRecord* FindByVertex(FlowVertex vertex) const {
    const uint32_t entry = vertex < entryOfVertex_.size() ? entryOfVertex_[vertex] : kNone;
    return entry != kNone ? &entries_[entry].record : nullptr;
  }
  std::optional<FlowVertex> VertexOf(uint32_t id) const;
  // The vertex of the record named `name`.
  std::optional<FlowVertex> VertexOfName(std::string_view name) const;
  bool EraseVertex(FlowVertex vertex);
  size_t Size() const { return count_; }
  // Room for `records` records in all without growing the tables.
  void Reserve(size_t records);
  // Starts to read where the table holds the id and name hashed to `hash` (a node's of a flow file,
  // Fnv1a32 of its name), so that an Insert or lookup of it soon after need not wait for memory.
  void Prefetch(uint32_t hash) const {
    if (!slots_.empty()) PrefetchForRead(&slots_[Home(hash)]);
  }
  // Calls `visit(vertex, record)` for every record, by ascending vertex.
  template <class Visit>
  void ForEach(Visit&& visit) const {
    for (FlowVertex vertex = 0; vertex < entryOfVertex_.size(); ++vertex) {
      if (entryOfVertex_[vertex] != kNone) visit(vertex, entries_[entryOfVertex_[vertex]].record);
    }
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Entry {
    uint32_t id = 0;
    FlowVertex vertex = 0;
    NodeModelRecord record;
  };
  // Two tables probed apart in one array, the ids' and the names'. A name is hashed as ids are
  // made (Fnv1a32), so that the id and the name of a node of a flow file share a slot: entering a
  // node and looking it up by name and id touch one place of the array.
  struct Slot {
    uint32_t id = 0;
    uint32_t idEntry = kNone;  // kNone: this half of the slot is free
    uint32_t name = 0;         // the name's hash
    uint32_t nameEntry = kNone;
  };
  size_t Home(uint32_t key) const {
    // Keys are hashes already; the multiplication spreads keys that differ in high bits only.
    return static_cast<size_t>((uint64_t{key} * 0x9E3779B97F4A7C15ull) >> 32) & (slots_.size() - 1);
  }
  size_t IdSlotOf(uint32_t id) const;  // the slot holding `id`, or the free slot where it would go
  size_t NameSlotOf(std::string_view name, uint32_t hash) const;
  void Grow(size_t size);
  template <uint32_t Slot::*Key, uint32_t Slot::*Value>
  void EraseFrom(size_t hole);

  // In the order they were entered; an erased record stays behind unreachable, so that every other
  // keeps its address (records are erased only where an augment flow replaces a node).
  BlockDeque<Entry> entries_;
  std::vector<uint32_t> entryOfVertex_;  // kNone: no record
  std::vector<Slot> slots_;              // linear probing, each table at most half full
  size_t count_ = 0;
  mutable uint32_t lastNamed_ = kNone;  // the entry VertexOfName found last
};

// The node names of a flow and their vertices: the names of the records of an index.
class NodeNameTable {
 public:
  explicit NodeNameTable(const NodeModelIndex& records) : records_(records) {}
  NodeNameTable(const NodeNameTable&) = delete;
  NodeNameTable& operator=(const NodeNameTable&) = delete;

  std::optional<FlowVertex> Find(std::string_view name) const { return records_.VertexOfName(name); }
  size_t count(std::string_view name) const { return Find(name) ? 1 : 0; }
  // std::out_of_range when no node has the name.
  FlowVertex at(std::string_view name) const;
  size_t size() const { return records_.Size(); }

 private:
  const NodeModelIndex& records_;
};

// A part of a flow the reader left out: a connection one of whose ends names no node, a connection
// element whose direction is invalid (left out with its nested elements and its own attributes),
// and an element, attribute, text or processing instruction that nothing read (flowfile/
// FlowReadMarks.hpp). Kept so that a load in which a node is left without a parent names those
// that were connections of it. A document may leave out a part on each of many thousand nodes:
// what omissions say alike they share.
struct FlowOmission {
  enum class Kind : uint8_t {
    Connection,  // source -> destination; sourceMissing tells which end names no node
    Direction,   // element with connections=value
    Unread,      // `element` says what and where, in `fileLabel` `flowFile` at `line` (0: not known)
  };
  // What an omission says besides its part and place; never changed once made.
  struct Detail {
    std::string source;  // of a Connection: its ends
    std::string destination;
    std::string value;                 // of a Direction: what its connections attribute says
    std::string reason;                // of an Unread: why it is not read, said before the closest names
    std::vector<std::string> closest;  // of an Unread: the names read there that are closest to it
  };
  Kind kind = Kind::Connection;
  bool sourceMissing = false;
  const char* fileLabel = "Flow file";  // how the file is named
  size_t line = 0;                      // 0: not known
  std::string element;
  // The nodes it would connect: of a Direction the names its element and what is nested in it name
  // (as written), of an Unread the nodes of the flow it may connect (ReadMarks::Unread).
  std::vector<std::string> nodes;

  // With fileLabel and line: where the part is written ("" when not known).
  const std::string& FlowFile() const { return flowFile_ ? *flowFile_ : Empty(); }
  void SetFlowFile(std::shared_ptr<const std::string> file) { flowFile_ = std::move(file); }
  void SetFlowFile(std::string file) { flowFile_ = std::make_shared<const std::string>(std::move(file)); }
  const Detail& Said() const { return detail_ ? *detail_ : EmptyDetail(); }
  void SetDetail(std::shared_ptr<const Detail> detail) { detail_ = std::move(detail); }
  void SetDetail(Detail detail) { detail_ = std::make_shared<const Detail>(std::move(detail)); }

 private:
  static const std::string& Empty() {
    static const std::string empty;
    return empty;
  }
  static const Detail& EmptyDetail() {
    static const Detail empty;
    return empty;
  }
  std::shared_ptr<const std::string> flowFile_;
  std::shared_ptr<const Detail> detail_;
};

// A node id as messages give it: "0x5e4daa9d".
std::string HexId(uint32_t id);

// What a node type does with the frames it is fed (Core/NodeKeyTable.hpp); nullopt for a type no
// table judges. Not asked for Python-class nodes.
using TypeFrames = std::function<std::optional<NodeFrames>(const std::string& type)>;
// Where each of the nodes at these vertices is written, as a message names it within its text
// ("flow file F, line L", "include fragment F, line L"; "" where not known).
using NodePlaceTexts = std::function<std::vector<std::string>(const std::vector<FlowVertex>& vertices)>;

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

  // Room for `nodes` nodes in all: a reader that knows how many nodes come enters them without
  // growing its tables on the way.
  void Reserve(size_t nodes);
  // A node of this id (the Fnv1a32 of its name) is added soon (NodeModelIndex::Prefetch).
  void PrefetchNode(uint32_t id) const { nodeModels_.Prefetch(id); }
  // Adds a vertex for `record` and enters the record; a name or id already used is refused with a
  // FlowConfigurationError naming both nodes and `flowFileText`.
  FlowVertex AddNode(const NodeModelRecord& record, const std::string& flowFileText);
  // The same, the refusal naming the node `where` says it is written ("flow file F, line L"), asked
  // only then.
  FlowVertex AddNode(const NodeModelRecord& record, const std::function<std::string()>& where);
  // Enters a copy of `record` at an existing vertex and points the name map at it; refuses a name
  // that another vertex holds, an id already entered and a vertex that already has a record.
  const NodeModelRecord& InsertNodeModel(uint32_t id, FlowVertex vertex, const NodeModelRecord& record,
                                         const std::string& flowFileText);
  // Takes the record (and its name, when the name still points here) off `vertex`; the vertex and
  // its edges stay. False when the vertex held no record.
  bool RemoveNodeModel(FlowVertex vertex);

  // Adds the edge source -> destination; false when a name is not a node (the Error line names the
  // flow file and the closest node names; NoteOmission says when it is logged).
  bool AddConnection(const std::string& source, const std::string& destination, const std::string& flowFileText = {});

  // A part of the connections left out. Its line (the Error line of a connection or direction, a
  // Warning for an element or attribute) is logged at once, or while messages are deferred, by
  // ReportOmissions: a load that fails because of it then says so once, in its error.
  void NoteOmission(FlowOmission omission);
  const std::deque<FlowOmission>& Omissions() const { return omissions_; }
  // Where the `index`-th omission is written, once its file and line are known.
  void PlaceOmission(size_t index, std::string flowFile, const char* fileLabel, size_t line);
  // Takes over the omissions of a flow merged into this one (their lines are this flow's to log).
  void AddOmissions(const std::deque<FlowOmission>& omissions);
  void AddOmissions(std::deque<FlowOmission>&& omissions);
  void DeferOmissionMessages() { deferMessages_ = true; }
  // Logs the lines kept back by DeferOmissionMessages and logs later omissions at once again.
  void FlushOmissionMessages();
  // Lets go of the omissions whose lines are logged: a load that went on past its report holds
  // none of them while it builds the rest (80,000 unread attributes hold some 15 MB).
  void ReleaseLoggedOmissions();
  // Judged on the whole flow, augment flows merged: a node whose type needs its parents' frames
  // (`typeFrames`) and that would see the tick frame alone, without any parent or behind roots that
  // only pass the tick on (Core/TickFedNodes.hpp), whether or not anything was left out (a sink
  // recording the tick frame for ever, a processing node breaking or failing on it). Then
  // FlowConfigurationError naming every such node and every omission that was a connection of it or
  // of a node it descends from, with the closest names: a connection one of whose ends is such a
  // node, or names no node and is close to such a node or to none at all; an element of an invalid
  // direction naming such a node beside another; a part not read that may connect such a node
  // (FlowReadMarks.hpp).
  // The lines of those are not logged, those of the other omissions are. `flowFileText` names the
  // flow; `placesOf`, when given, where each refused node is written. Otherwise the kept lines are
  // logged, and a Warning for each such node of a type that forwards published sets besides, named
  // where it is written (`placesOf`) or else with `flowFileText`. Nodes
  // on a cycle are left to the ordering. An empty `typeFrames` fails nothing.
  void ReportOmissions(const TypeFrames& typeFrames, const std::string& flowFileText = {},
                       const NodePlaceTexts& placesOf = {});
  // The omissions not logged yet that were connections of the nodes `concernedNames` names, by the
  // rule above, as one text with their closest names ("" for none); the lines of the others are
  // logged. For a refusal that they may explain, which says them once.
  std::string TakeTiedOmissions(const std::unordered_set<std::string_view>& concernedNames);
  // The nodes as the tick-frame check takes them (Core/TickFedNodes.hpp), parents first: in
  // `vertices` the vertex of each, in `parents` the positions their parents views hold; names and
  // types are views into this model's records.
  std::vector<TickFedInput> TickFedInputs(const TypeFrames& typeFrames, std::vector<FlowVertex>& vertices,
                                          std::vector<uint32_t>& parents) const;
  // Declares a subgraph running from `begin` to `end`.
  void AddSubgraph(const std::string& name, FlowVertex begin, FlowVertex end);

  uint32_t GetNodeModelId(FlowVertex vertex) const;
  // The record of `vertex`; std::invalid_argument "Invalid node model id" when it has none.
  const NodeModelRecord& GetNodeModel(FlowVertex vertex) const;
  NodeModelRecord& GetNodeModel(FlowVertex vertex);
  // Lets go of the parameter sets of every record, once a compiled flow holds them.
  void ReleaseParameterSets();

  const NodeNameTable& NodeNames() const { return nodeNames_; }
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
  NodeModelIndex nodeModels_;
  NodeNameTable nodeNames_{nodeModels_};
  std::vector<SubgraphPair> subgraphPairs_;
  std::vector<std::string> subgraphNames_;
  std::deque<FlowOmission> omissions_;
  size_t loggedOmissions_ = 0;  // omissions_ before this index have had their line
  bool deferMessages_ = false;
};

}  // namespace Quillon::Corvane
