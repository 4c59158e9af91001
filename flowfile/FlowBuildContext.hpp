#pragma once
// Everything gathered while one flow document (with its scope file, include fragments and parameter
// files) is read and turned into a linear flow. The graph library stays behind FlowGraph.hpp and the
// XML library behind forward declarations, so this header is cheap to include.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Common/BlockDeque.hpp"
#include "Common/KeyTable.hpp"
#include "Core/Corvane.hpp"
#include "flowfile/FlowGraphModel.hpp"
#include "flowfile/FlowOrdering.hpp"
#include "flowfile/FlowPlace.hpp"
#include "flowfile/FlowReaderConversions.hpp"
#include "flowfile/FlowResources.hpp"
#include "flowfile/FlowVariables.hpp"
#include "flowfile/ParameterText.hpp"

namespace pugi {
class xml_document;
class xml_node;
}  // namespace pugi

namespace Quillon::Serialization {
struct LinearFlowT;
}

namespace Quillon::Corvane {

class LinearFlowSerializer;
class ReadMarks;
struct XmlOrigins;
struct XmlSource;

enum AugmentMode : int32_t { AugmentReplace = 0, AugmentAppend = 1, AugmentAuto = 2 };

// One augment flow to merge into this flow.
struct AugmentEntry {
  std::string path;
  std::vector<std::string> attachIds;
  int32_t mode = AugmentAuto;
  std::optional<std::string> augment;
  std::optional<int32_t> type;
  // Where the attach ids are written (the nodeId attribute, else the element), in the place sources
  // of the context that reads the entry, and the nodeId as written; none for an include flow.
  std::optional<XmlPlace> idsPlace;
  std::string idsText;
};

enum class ConnectionDirection { To, From };

// A node element whose implementation text names no implementation.
struct UnknownImplementation {
  std::string node;
  std::string element;  // holding the attribute: the node or `processing`
  std::string attribute;
  std::string value;
  std::string where;  // where the attribute is written (FlowBuildContext::WrittenAt)
};

// Everything gathered while one flow document is read, in four parts: the document reading (this
// class: files, root directory, variables, options and the augment declaration), the graph model
// (FlowGraphModel), its ordering (FlowOrdering) and the declared resources (FlowResources); the
// augment merge joins other contexts' models and resources into this one.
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
  // At depth 0, a node whose type needs its parents' frames (SetTypeFrames) and that would see the
  // tick frame alone fails the load, naming what the connections left out
  // (FlowGraphModel::ReportOmissions).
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
  // What each node type does with the frames it is fed, for the check that refuses a node that needs
  // its parents' frames where it would see the tick frame alone; without it (the default) that check
  // fails no load.
  void SetTypeFrames(TypeFrames typeFrames) { typeFrames_ = std::move(typeFrames); }
  // The parameter sets of every `file` child of `parameters`, file by file in order. Each file is
  // read and parsed once per load however many elements list it, and every element listing it holds
  // its sets, shared, whatever else the element lists.
  // A file that cannot be read throws FileError naming it, the node (or the flow's configuration)
  // that lists it and where the listing is written (WrittenAt).
  ParameterBytes ReadParameterFiles(pugi::xml_node parameters);
  // The names in the parameter text files this flow document and the augment flows merged into it
  // read, one entry per file, with the nodes that list it.
  const std::vector<Serialization::ParameterTextNames>& ParameterTexts() const { return parameterTexts_; }
  // Hands them over once the load is done with them.
  std::vector<Serialization::ParameterTextNames> TakeParameterTexts() { return std::move(parameterTexts_); }
  // The section names the flow (with its merged augment flows) lists for its nodes as written, in
  // `section` attributes and `sections` elements (not the node names taken without either).
  std::vector<std::string> ListedSectionNames() const {
    return {listedSectionNames_.begin(), listedSectionNames_.end()};
  }
  // Lets go of the parameter sets the nodes' records hold and of the files read, once a compiled flow
  // holds them: what the load makes after (the check of names) then takes their room.
  void ReleaseParameterSets() {
    model_.ReleaseParameterSets();
    parameterFiles_ = {};
  }
  // How many parameter files this context has read and parsed.
  size_t ParameterFileReads() const { return parameterFileReads_; }

  // The flow file this context reads (as given; OpenFlowFiles gives it absolute): sets its folder,
  // and the flow context's root directory (the folder, until the document names one) and flow name.
  void SetFlowFile(const std::filesystem::path& flowFile);
  // The file named in messages about this flow.
  std::string FlowFileText() const { return flowFile_.string(); }
  // Where `element` (its `attribute` when given) of the document being read is written, as a message
  // names it within its text: "flow file F, line L" or "include fragment F, line L" (the line counted
  // now); "flow file F" when the reading marks nothing. WrittenAtStart: as a message starts with it.
  std::string WrittenAt(pugi::xml_node element, const char* attribute = nullptr) const;
  std::string WrittenAtStart(pugi::xml_node element, const char* attribute = nullptr) const;
  // The same for many parts (element, attribute or null) at once: each file is read once for all.
  std::vector<std::string> WrittenAt(const std::vector<std::pair<pugi::xml_node, const char*>>& parts) const;
  const std::filesystem::path& FlowFilePath() const { return flowFile_; }
  const std::filesystem::path& FlowDirectory() const { return flowDirectory_; }
  // rootDir after substitution; empty when the flow gives none.
  const std::string& ExplicitRootDirectory() const { return explicitRootDirectory_; }
  // Root directory text (explicit, else the flow folder) and flow name.
  const FlowContext& GetFlowContext() const { return flowContext_; }
  const std::filesystem::path& GraphvizOutputPath() const { return graphvizOutputPath_; }
  // Where the outputDotFile option that gives it is written ("flow file F, line L"; "" where not known).
  std::string GraphvizOutputPlace() const;
  int32_t GetFlowType() const { return flowType_; }
  const std::vector<AugmentEntry>& AugmentEntries() const { return augmentEntries_; }
  // Where each node of the read flow is written, by its id, as the refusals of a node made from the
  // compiled flow name it: "flow file F, line L" or "include fragment F, line L" ("" for an id of no
  // node). The line is counted when asked for; the context may be gone by then.
  std::function<std::string(uint32_t id)> NodePlaces() const;
  // Where the nodes at these vertices are written, as a message names it within its text ("" where
  // not known); each file is read once for all.
  std::vector<std::string> NodePlaceTextsOf(const std::vector<FlowVertex>& vertices) const;

  // --- node and resource elements ---
  void ParseProcessing(pugi::xml_node processing);
  // A node whose impl (or the processing's defaultImpl) names no implementation cannot be made: for
  // a load that makes the nodes, FlowConfigurationError naming the node, the file and the text given
  // (the node factory's refusal knows the implementation only as unknown). Reading a flow for its
  // graph alone takes such a node as implementation -1.
  void RefuseUnknownImplementations() const;
  void ParseNodeSections(pugi::xml_node sections, std::vector<SectionRef>& sectionList);
  void ParseConnections(pugi::xml_node connections);
  void ParseNestedConnections(pugi::xml_node element, const std::string& parentName, ConnectionDirection direction);
  void ParseSharedMemory(pugi::xml_node sharedMemory);
  void ParsePublicParameters(pugi::xml_node publicParameters);
  void CheckPublicParameterDuplicates() const;

  // --- variables ---
  void AddCommandLineVariables(const std::vector<std::string>& tokens);
  // `undefined`, when given, gets the references no variable defines (each replaced by nothing);
  // `place` names where the text stands (VariablePattern::Substitute).
  void SubstituteVariables(std::string& text, bool checkValues, std::vector<UndefinedReference>* undefined = nullptr,
                           const SubstitutionPlace& place = {}) const;
  // The same for the text of `element` (of its `attribute` when given) of the document being read,
  // without the check of values: its Warnings and errors name where it is written (WrittenAt).
  void SubstituteVariablesAt(std::string& text, pugi::xml_node element, const char* attribute = nullptr) const;
  const VariableEnvironments& Variables() const { return variables_; }

  // --- augment flows ---
  // The augment flows of a load: those of the augment file when one is given, else one Auto entry
  // per include flow (the i-th id, when there is one, as its attach id).
  std::vector<AugmentEntry> BuildAugmentList(const std::vector<std::string>& includeFlows,
                                             const std::vector<std::string>& includeFlowIds,
                                             const std::optional<std::string>& augmentPath);
  static std::vector<AugmentEntry> BuildAugmentListFromIncludes(const std::vector<std::string>& includeFlows,
                                                                const std::vector<std::string>& includeFlowIds);
  // The augment elements of an augment file, their paths resolved against `baseDirectory`; what
  // else the file holds is named as not read.
  std::vector<AugmentEntry> LoadAugmentFile(const std::string& augmentPath, const std::string& baseDirectory);
  // Attach checks of a Pre or Post flow (`asRead`: this flow's graph before any merge), then the merge.
  // A refused join takes the augment flow's omissions that may explain it into its error.
  void MergePreFlow(FlowBuildContext& augment, const FlowGraph& asRead, const AugmentEntry& entry);
  void MergePostFlow(FlowBuildContext& augment, const FlowGraph& asRead, const AugmentEntry& entry);
  // Copies the augment flow's nodes, edges, subgraphs and resources into this flow, joining it at
  // the attach vertices (before them for Pre, behind them for Post, or in place of the first, as
  // the entry's mode says).
  void MergeFlow(const FlowBuildContext& augment, std::optional<FlowVertex> augmentAttach,
                 const std::vector<FlowVertex>& attachVertices, int32_t flowType, const AugmentEntry& entry);

  // --- graph model (messages name this flow's file) ---
  FlowVertex AddNode(const NodeModelRecord& record);
  const NodeModelRecord& InsertNodeModel(uint32_t id, FlowVertex vertex, const NodeModelRecord& record);
  bool AddConnection(const std::string& source, const std::string& destination);
  uint32_t GetNodeModelId(FlowVertex vertex) const { return model_.GetNodeModelId(vertex); }
  const NodeModelRecord& GetNodeModel(FlowVertex vertex) const { return model_.GetNodeModel(vertex); }
  NodeModelRecord& GetNodeModel(FlowVertex vertex) { return model_.GetNodeModel(vertex); }
  FlowGraph& Graph() { return model_.Graph(); }
  const FlowGraph& Graph() const { return model_.Graph(); }
  size_t VertexCount() const { return model_.VertexCount(); }
  static std::set<FlowVertex> FindRoots(const FlowGraph& graph) { return FlowGraphModel::FindRoots(graph); }
  static std::set<FlowVertex> FindLeaves(const FlowGraph& graph) { return FlowGraphModel::FindLeaves(graph); }
  FlowGraphModel& Model() { return model_; }
  const FlowGraphModel& Model() const { return model_; }

  // --- ordering ---
  // Topological order, subgraph blocks, processing ranges, data slots, root flags and inputs.
  void OrderGraph();
  // One cycle of the graph, as the ordering's refusal names it (CycleText); "" for none.
  std::string CycleText() const;
  const FlowOrdering& Ordering() const { return ordering_; }

  // --- resources ---
  FlowResources& Resources() { return resources_; }
  const FlowResources& Resources() const { return resources_; }

  // Writes the ordered graph as a Graphviz DOT file to `path`, or when it is absent to the path the
  // flow's outputDotFile option named. False when neither names a file, and when the file cannot be
  // written (a Warning names the path; the load is not failed for it).
  bool WriteGraphviz(const std::optional<std::string>& path) const;

 private:
  std::filesystem::path ResolveAgainstRoot(const std::filesystem::path& path) const;
  void MergeAugmentFlows(const std::optional<std::string>& scopePath, const std::vector<std::string>& variableTokens,
                         const std::vector<std::string>& includeFlows, const std::vector<std::string>& includeFlowIds,
                         const std::optional<std::string>& augmentPath, uint64_t depth);
  // `topFile`: the include fragment whose document `node` belongs to (null: the flow file's), read in
  // `topEncoding` (a pugi::xml_encoding).
  void ExpandIncludesIn(pugi::xml_node node, std::vector<std::filesystem::path>& chain, XmlOrigins* origins,
                        const std::filesystem::path* topFile = nullptr, int topEncoding = 0);
  // AddConnection, with the place of a connection naming no node noted at `element` (at its
  // `attribute` when given) for the line its message names.
  void AddConnectionAt(const std::string& source, const std::string& destination, pugi::xml_node element,
                       const char* attribute = nullptr);
  // Gives the omissions noted while reading the document their files and lines.
  void PlaceNotedOmissions();
  // The graph's last edge is written at `place` (in placeSources_).
  void PlaceLastEdge(const XmlPlace& place);
  // How messages name the file of each of `places` ("flow file F"; "" where not known) and its line
  // (0: not known).
  std::vector<std::pair<std::string, size_t>> Locate(const std::vector<XmlPlace>& places) const;
  std::vector<EdgePlace> EdgePlacesOf(const std::vector<size_t>& edges) const;
  // "Post-Flow P (joined to flow file F)".
  std::string JoinedText(const FlowBuildContext& augment, int32_t flowType) const;
  // Where the entry's attach ids are written ("flow file F, line N"); "" for include flow ids.
  std::string IdsWhere(const AugmentEntry& entry) const;
  // The marks of the document being read (ParseGraph); null otherwise, and then nothing is marked.
  ReadMarks* Marks() const { return marks_.get(); }
  // A parameter file as read: its sets and, for text, the index of its names in parameterTexts_.
  struct ReadParameterFile {
    std::shared_ptr<const std::vector<uint8_t>> bytes;
    std::optional<size_t> namesIndex;
  };
  // `nodeBytes`: room in its names for the node that lists it first (ParameterTextNames::Start).
  ReadParameterFile ReadParameterFileOnce(const std::string& resolved, const std::string& text, size_t nodeBytes);

  // Document reading.
  std::filesystem::path flowFile_;                   // absolute once OpenFlowFiles ran
  std::shared_ptr<const std::string> flowFileText_;  // its text, which the records of its nodes share
  std::filesystem::path flowDirectory_;              // parent of flowFile_
  int flowFileEncoding_ = 0;                         // the pugi::xml_encoding it was read in (0: UTF-8, as given)
  std::string explicitRootDirectory_;
  FlowContext flowContext_;
  std::filesystem::path graphvizOutputPath_;
  XmlOrigin graphvizOutputOrigin_{kNoSource, -1};  // among placeSources_
  int32_t flowType_ = FlowTypeUnknown;
  std::vector<AugmentEntry> augmentEntries_;
  VariableEnvironments variables_;
  VariablePattern pattern_;
  std::vector<Serialization::ParameterTextNames> parameterTexts_;
  std::set<std::string> listedSectionNames_;
  std::vector<UnknownImplementation> unknownImplementations_;  // this flow's and merged augment flows'
  PathTable<ReadParameterFile> parameterFiles_;                // by resolved path
  size_t parameterFileReads_ = 0;
  TypeFrames typeFrames_;
  std::unique_ptr<ReadMarks> marks_;
  // For an augment flow, where the flow it joins declares it ("" where nothing does: an include
  // flow), for the refusals of its file as a whole; the line is counted when one needs it.
  std::function<std::string()> joinedAt_;
  // The places of element texts' substitutions whose line was counted (SubstituteVariablesAt).
  static constexpr size_t MaxCountedSubstitutionPlaces = 64;
  mutable size_t countedSubstitutionPlaces_ = 0;
  // The files of the places below, kept from the marks of this flow and of the flows merged into it.
  std::vector<XmlSource> placeSources_;
  // Where each edge of the graph is written, by edge index (kNoPlace: not known),
  // and what joined an edge that no connection element made (an augment flow's attach edges).
  BlockDeque<XmlPlace> edgePlaces_;  // in blocks: a vector doubling to a big flow's edges held twice its size
  std::unordered_map<size_t, std::string> edgeNotes_;

  FlowGraphModel model_;
  FlowOrdering ordering_;
  FlowResources resources_;
};

// Fills `linearFlow` (cleared first) from an ordered context: the nodes in processing order with
// their inputs, data slots, flags, sections, subscriptions and parameters (each node's files joined
// in its `parameters`, which reads as the compiled flow's files one after the other); the ranges; the record
// count; the context (root_dir only when written); memory blocks; global and public parameters.
// The root directory is written when `writeRootDirectory` says so, by default exactly when the flow
// named an explicit root directory. A vertex without record throws std::invalid_argument.
void MakeLinearFlowObject(const FlowBuildContext& context, Serialization::LinearFlowT& linearFlow,
                          std::optional<bool> writeRootDirectory = std::nullopt);

// Compiles an ordered context into `serializer` (its BuildLinearFlow with the object form above, the
// nodes' files as their records hold them, and the context's root directory): each parameter file
// is held once in the compiled flow, however many nodes list it.
void BuildLinearFlow(LinearFlowSerializer& serializer, const FlowBuildContext& context,
                     std::optional<bool> writeRootDirectory = std::nullopt);

// The Graphviz output of a loaded flow: `path` is the runner's output-dot value (absent: the flow
// file's own outputDotFile option). Same as context.WriteGraphviz(path).
bool WriteGraphviz(const FlowBuildContext& context, const std::optional<std::string>& path);

}  // namespace Quillon::Corvane
