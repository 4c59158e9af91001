#pragma once
// Everything gathered while one flow document (with its scope file, include fragments and parameter
// files) is read and turned into a linear flow. The graph library stays behind FlowGraph.hpp and the
// XML library behind forward declarations, so this header is cheap to include.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Core/Corvane.hpp"
#include "Core/FlowSharedMemoryImpl.hpp"
#include "flowfile/FlowReaderConversions.hpp"
#include "flowfile/FlowVariables.hpp"

namespace pugi {
class xml_document;
class xml_node;
}  // namespace pugi

namespace Quillon::Serialization {
struct LinearFlowT;
}

namespace Quillon::Corvane {

class LinearFlowSerializer;

// A vertex of the flow graph: vertices are numbered from 0 in the order nodes are created.
using FlowVertex = std::size_t;
struct FlowGraph;  // flowfile/FlowGraph.hpp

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
  std::vector<uint8_t> parameters;      // size-prefixed parameter sets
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

struct SubgraphPair {
  FlowVertex begin = 0;
  FlowVertex end = 0;
};

// Positions in the processing order; end is exclusive.
struct FlowProcessingRange {
  uint64_t begin = 0;
  uint64_t end = 0;
  bool subgraph = false;
};

enum AugmentMode : int32_t { AugmentReplace = 0, AugmentAppend = 1, AugmentAuto = 2 };

// One augment flow to merge into this flow.
struct AugmentEntry {
  std::string path;
  std::vector<std::string> attachIds;
  int32_t mode = AugmentAuto;
  std::optional<std::string> augment;
  std::optional<int32_t> type;
};

enum class ConnectionDirection { To, From };

class FlowBuildContext {
 public:
  FlowBuildContext();
  ~FlowBuildContext();
  FlowBuildContext(const FlowBuildContext&) = delete;
  FlowBuildContext& operator=(const FlowBuildContext&) = delete;

  // --- reading flow documents ---
  // The loader's entry; depth is 0 for the flow the user names. Reads the flow, merges its augment
  // flows (those of `augmentPath`, else the include flows, else the ones the flow file declares) and,
  // at depth 0, orders the graph. Fills the context or throws; deeper than 4 is refused at once.
  void Load(const std::string& flowPath, const std::optional<std::string>& scopePath,
            const std::vector<std::string>& variableTokens, const std::vector<std::string>& includeFlows = {},
            const std::vector<std::string>& includeFlowIds = {}, const std::optional<std::string>& augmentPath = {},
            uint64_t depth = 0);
  void OpenFlowFiles(const std::string& flowPath, const std::optional<std::string>& scopePath,
                     const std::vector<std::string>& variableTokens);
  void ParseGraph(pugi::xml_document& flow, const pugi::xml_document& scope);
  void ParseVariables(const pugi::xml_document& scope);
  // Replaces every include processing instruction below `node` by the fragment it names.
  bool ExpandIncludes(pugi::xml_node node);
  void ParseOptions(pugi::xml_node options);
  void ParseAugmentDeclaration(const pugi::xml_document& flow);
  // Appends the parameter sets of every `file` child of `parameters` to `bytes`.
  void ReadParameterFiles(pugi::xml_node parameters, std::vector<uint8_t>& bytes);

  // --- augment flows ---
  // The augment flows of a load: those of the augment file when one is given, else one Auto entry
  // per include flow (the i-th id, when there is one, as its attach id).
  std::vector<AugmentEntry> BuildAugmentList(const std::vector<std::string>& includeFlows,
                                             const std::vector<std::string>& includeFlowIds,
                                             const std::optional<std::string>& augmentPath) const;
  static std::vector<AugmentEntry> BuildAugmentListFromIncludes(const std::vector<std::string>& includeFlows,
                                                                const std::vector<std::string>& includeFlowIds);
  // The augment elements of an augment file, their paths resolved against `baseDirectory`.
  std::vector<AugmentEntry> LoadAugmentFile(const std::string& augmentPath, const std::string& baseDirectory) const;
  // Attach checks of a Pre or Post flow (`asRead`: this flow's graph before any merge), then the merge.
  void MergePreFlow(const FlowBuildContext& augment, const FlowGraph& asRead, const std::vector<std::string>& attachIds,
                    int32_t mode);
  void MergePostFlow(const FlowBuildContext& augment, const FlowGraph& asRead,
                     const std::vector<std::string>& attachIds, int32_t mode);
  // Copies the augment flow's nodes, edges, subgraphs and resources into this flow, joining it at
  // the attach vertices (before them for Pre, behind them for Post, or in place of the first).
  void MergeFlow(const FlowBuildContext& augment, std::optional<FlowVertex> augmentAttach,
                 const std::vector<FlowVertex>& attachVertices, int32_t flowType, int32_t mode);

  // --- node and resource elements ---
  void ParseProcessing(pugi::xml_node processing);
  void ParseNodeSections(pugi::xml_node sections, std::vector<SectionRef>& sectionList);
  void ParseConnections(pugi::xml_node connections);
  void ParseNestedConnections(pugi::xml_node element, const std::string& parentName, ConnectionDirection direction);
  void ParseSharedMemory(pugi::xml_node sharedMemory);
  void ParsePublicParameters(pugi::xml_node publicParameters);
  void CheckPublicParameterDuplicates() const;

  // Adds a vertex for `record` and enters the record; a name or id already used is refused with a
  // FlowConfigurationError naming both nodes.
  FlowVertex AddNode(const NodeModelRecord& record);
  // Enters a copy of `record` at an existing vertex and points the name map at it; refuses a name
  // that another vertex holds, an id already entered and a vertex that already has a record.
  const NodeModelRecord& InsertNodeModel(uint32_t id, FlowVertex vertex, const NodeModelRecord& record);

  // --- variables ---
  void AddCommandLineVariables(const std::vector<std::string>& tokens);
  void SubstituteVariables(std::string& text, bool checkValues) const;

  // --- graph ---
  // Adds the edge source -> destination; false (after an Error line) when a name is not a node.
  bool AddConnection(const std::string& source, const std::string& destination);
  // Topological order, subgraph blocks, processing ranges, data slots, root flags and inputs.
  void OrderGraph();
  static std::set<FlowVertex> FindRoots(const FlowGraph& graph);
  static std::set<FlowVertex> FindLeaves(const FlowGraph& graph);
  void BuildProcessingRanges();
  void AssignDataSlots();
  std::set<FlowVertex> TrackSlotUsers(FlowVertex vertex) const;
  // Writes the ordered graph as a Graphviz DOT file to `path`, or when it is absent to the path the
  // flow's outputDotFile option named. False when neither names a file, and when the file cannot be
  // written (a Warning names the path; the load is not failed for it).
  bool WriteGraphviz(const std::optional<std::string>& path) const;

  uint32_t GetNodeModelId(FlowVertex vertex) const;
  const NodeModelRecord& GetNodeModel(FlowVertex vertex) const;
  NodeModelRecord& GetNodeModel(FlowVertex vertex);

  FlowGraph& Graph() { return *graph_; }
  const FlowGraph& Graph() const { return *graph_; }
  size_t VertexCount() const;

  // The file named in messages about this flow.
  std::string FlowFileText() const { return flowFile.string(); }

  // --- the container ---
  std::vector<SubgraphPair> subgraphPairs;
  std::vector<std::string> subgraphNames;               // parallel to subgraphPairs
  std::vector<size_t> subgraphEmissionOrder;            // subgraph indices in processing order
  std::vector<std::vector<FlowVertex>> subgraphOrders;  // per subgraph: its vertices in its own order
  std::vector<FlowVertex> processingOrder;
  std::map<std::string, FlowVertex> nodeNames;
  NodeModelIndex nodeModels;
  uint64_t recordCount = 0;
  std::vector<FlowProcessingRange> processingRanges;
  std::vector<uint8_t> globalParameters;
  VariableEnvironments variables;
  std::vector<PublicParameterRecord> publicParameters;
  std::filesystem::path flowFile;       // absolute
  std::filesystem::path flowDirectory;  // parent of flowFile
  std::string explicitRootDirectory;    // rootDir after substitution; empty when the flow gives none
  FlowContext flowContext;              // root directory text (explicit, else the flow folder) and flow name
  std::filesystem::path graphvizOutputPath;
  std::map<uint32_t, MemoryBlock> memoryBlocks;  // by Fnv1a32 of the block id; offsets unset
  int32_t flowType = FlowTypeUnknown;
  std::vector<AugmentEntry> augmentEntries;

 private:
  std::filesystem::path ResolveAgainstRoot(const std::filesystem::path& path) const;
  void MergeAugmentFlows(const std::optional<std::string>& scopePath, const std::vector<std::string>& variableTokens,
                         const std::vector<std::string>& includeFlows, const std::vector<std::string>& includeFlowIds,
                         const std::optional<std::string>& augmentPath, uint64_t depth);
  void ExpandIncludesIn(pugi::xml_node node, std::vector<std::filesystem::path>& chain);

  std::unique_ptr<FlowGraph> graph_;
  VariablePattern pattern_;
  std::vector<size_t> subgraphOfVertex_;  // index into subgraphOrders, or SIZE_MAX; set while ordering
};

// Fills `linearFlow` (cleared first) from an ordered context: the nodes in processing order with
// their inputs, data slots, flags, sections, subscriptions and parameters; the ranges; the record
// count; the context (root_dir only when written); memory blocks; global and public parameters.
// The root directory is written when `writeRootDirectory` says so, by default exactly when the flow
// named an explicit root directory. A vertex without record throws std::invalid_argument.
void MakeLinearFlowObject(const FlowBuildContext& context, Serialization::LinearFlowT& linearFlow,
                          std::optional<bool> writeRootDirectory = std::nullopt);

// Compiles an ordered context into `serializer` (its BuildLinearFlow with the object form above and
// the context's root directory).
void BuildLinearFlow(LinearFlowSerializer& serializer, const FlowBuildContext& context,
                     std::optional<bool> writeRootDirectory = std::nullopt);

// The Graphviz output of a loaded flow: `path` is the runner's output-dot value (absent: the flow
// file's own outputDotFile option). Same as context.WriteGraphviz(path).
bool WriteGraphviz(const FlowBuildContext& context, const std::optional<std::string>& path);

}  // namespace Quillon::Corvane
