// Augment flows: the list of flows to merge into a flow being loaded, their loading (each into a
// context of its own, nested up to four levels) and the merge of their graphs, node records,
// subgraphs and resources in front of, behind or in place of nodes of the receiving flow.
#include <algorithm>
#include <functional>
#include <pugixml.hpp>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "Common/ClosestNames.hpp"
#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/ForcedUnwind.hpp"
#include "flowfile/FlowBuildContext.hpp"
#include "flowfile/FlowDocumentSupport.hpp"
#include "flowfile/FlowGraph.hpp"
#include "flowfile/FlowReadMarks.hpp"

namespace fs = std::filesystem;

namespace Quillon::Corvane {

namespace {

std::string FlowTypeName(int32_t type) {
  switch (type) {
    case FlowTypePre:
      return "Pre";
    case FlowTypePost:
      return "Post";
    default:
      return "Main";
  }
}

// The names of the nodes, each with where it is written: "'a' (flow file F, line 3), 'b' (...)".
std::string QuotedNamesAt(const FlowBuildContext& context, const std::set<FlowVertex>& vertices) {
  const std::vector<FlowVertex> listed(vertices.begin(), vertices.end());
  const std::vector<std::string> places = context.NodePlaceTextsOf(listed);
  std::string text;
  for (size_t i = 0; i < listed.size(); ++i) {
    text += (i == 0 ? "" : ", ") + Quoted(context.GetNodeModel(listed[i]).name) +
            (places[i].empty() ? "" : " (" + places[i] + ")");
  }
  return text;
}

// The node of an augment flow that attaches to the main flow: its one free end (`ends`: the leaves
// of a pre-flow, the roots of a post-flow); none for a flow without nodes. `joined` names the
// augment flow and the flow it joins.
std::optional<FlowVertex> AugmentAttachVertex(FlowBuildContext& augment, const std::set<FlowVertex>& ends,
                                              const std::string& joined, const std::string& endName) {
  if (ends.size() > 1) {
    // What the augment flow left out of its connections may have cut one of them from the rest:
    // named first, as the cause, and not logged as if the load went on.
    std::unordered_set<std::string_view> endNames;
    for (const FlowVertex v : ends) endNames.insert(augment.GetNodeModel(v).name);
    const std::string causes = augment.Model().TakeTiedOmissions(endNames);
    ThrowFlowConfigurationError((causes.empty() ? "" : causes + ": ") + joined + " must have none or one " + endName +
                                " node; it has " + std::to_string(ends.size()) + ": " + QuotedNamesAt(augment, ends));
  }
  if (ends.empty() && augment.VertexCount() != 0) {
    // Without this a flow whose every node feeds another (a cycle) would lose its nodes silently.
    ThrowFlowConfigurationError(joined + " has nodes but no " + endName +
                                " node: its connections form a cycle: " + augment.CycleText());
  }
  if (ends.empty()) return std::nullopt;
  return *ends.begin();
}

// The main-flow nodes an augment flow attaches to: those named by the entry's attach ids (written
// at `idsWhere`, "" for include flow ids), else the main flow's one end opposite the augment flow
// (`mainEnds`: its roots for a pre-flow, its leaves for a post-flow).
std::vector<FlowVertex> MainAttachVertices(const FlowBuildContext& main, const AugmentEntry& entry,
                                           const std::function<std::string()>& idsWhere, const std::string& joined,
                                           const std::set<FlowVertex>& mainEnds, const std::string& endName) {
  const NodeNameTable& nodeNames = main.Model().NodeNames();
  std::vector<FlowVertex> attachVertices;
  if (!entry.attachIds.empty()) {
    for (const std::string& id : entry.attachIds) {
      const auto named = nodeNames.Find(id);
      if (named) {
        attachVertices.push_back(*named);
        continue;
      }
      // Its line is counted only now: the file is read once more.
      const std::string written = idsWhere();
      const std::string where = written.empty() ? std::string() : " (" + written + ")";
      if (id.empty()) {
        ThrowFlowConfigurationError(joined + ": nodeId=" + Quoted(entry.idsText) + where +
                                    " holds an empty name: its names are separated by commas and spaces, with "
                                    "none before the first or after the last");
      }
      std::vector<std::string> names;
      main.Model().NodeModels().ForEach(
          [&names](FlowVertex, const NodeModelRecord& record) { names.push_back(record.name); });
      ThrowFlowConfigurationError(joined + ": " + (entry.idsPlace ? "nodeId" : "the include flow id") + " names " +
                                  Quoted(id) + where + ", which is no node of the flow it joins" +
                                  ClosestNamesText(id, names));
    }
  } else if (mainEnds.size() != 1) {
    const std::string written = idsWhere();
    ThrowFlowConfigurationError("Main-Flow " + main.FlowFileText() + " must have only one " + endName + " node for " +
                                joined.substr(0, joined.find(" (")) +
                                (written.empty() ? std::string() : " (joined at " + written + ")") +
                                " to join without a nodeId naming where; it has " + std::to_string(mainEnds.size()) +
                                (mainEnds.empty() ? "" : ": " + QuotedNamesAt(main, mainEnds)));
  } else {
    attachVertices.push_back(*mainEnds.begin());
  }
  return attachVertices;
}

}  // namespace

CORVANE_CATCHES_FORCED_UNWIND void FlowBuildContext::MergeAugmentFlows(const std::optional<std::string>& scopePath,
                                                                       const std::vector<std::string>& variableTokens,
                                                                       const std::vector<std::string>& includeFlows,
                                                                       const std::vector<std::string>& includeFlowIds,
                                                                       const std::optional<std::string>& augmentPath,
                                                                       uint64_t depth) {
  std::vector<AugmentEntry> entries = BuildAugmentList(includeFlows, includeFlowIds, augmentPath);
  if (!entries.empty()) augmentEntries_ = std::move(entries);
  if (augmentEntries_.empty()) return;

  // Default attach vertices always come from this flow as its file describes it, also after
  // earlier entries have been merged.
  const FlowGraph asRead = model_.Graph();
  for (const AugmentEntry& entry : augmentEntries_) {
    FlowBuildContext augment;
    augment.joinedAt_ = [this, &entry] { return IdsWhere(entry); };
    augment.Load(entry.path, scopePath, variableTokens, {}, {}, entry.augment, depth + 1);
    try {
      const int32_t type = entry.type.value_or(augment.GetFlowType());
      if (type == FlowTypePre) {
        MergePreFlow(augment, asRead, entry);
      } else if (type == FlowTypePost) {
        MergePostFlow(augment, asRead, entry);
      } else {
        const std::string where = IdsWhere(entry);
        ThrowFlowLoadError("Multiple Main-Flow is not supported: the augment flow " + augment.FlowFileText() +
                           (where.empty() ? std::string() : " (joined at " + where + ")") +
                           " is of type Main; an augment flow is of type Pre or Post");
      }
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // Not merged: what its connections left out is not this flow's to report.
      augment.Model().FlushOmissionMessages();
      throw;
    }
  }
}

std::vector<AugmentEntry> FlowBuildContext::BuildAugmentList(const std::vector<std::string>& includeFlows,
                                                             const std::vector<std::string>& includeFlowIds,
                                                             const std::optional<std::string>& augmentPath) {
  if (!augmentPath) return BuildAugmentListFromIncludes(includeFlows, includeFlowIds);
  const std::string baseDirectory = fs::path(*augmentPath).parent_path().string();
  CVLOG(LogLevel::Debug) << "Set Augment graph context root dir to " << baseDirectory;
  return LoadAugmentFile(*augmentPath, baseDirectory);
}

std::vector<AugmentEntry> FlowBuildContext::BuildAugmentListFromIncludes(
    const std::vector<std::string>& includeFlows, const std::vector<std::string>& includeFlowIds) {
  std::vector<AugmentEntry> entries;
  entries.reserve(includeFlows.size());
  for (size_t i = 0; i < includeFlows.size(); ++i) {
    AugmentEntry entry;
    entry.path = includeFlows[i];
    if (i < includeFlowIds.size()) entry.attachIds.push_back(includeFlowIds[i]);
    entry.mode = AugmentAuto;
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<AugmentEntry> FlowBuildContext::LoadAugmentFile(const std::string& augmentPath,
                                                            const std::string& baseDirectory) {
  const fs::path file = augmentPath.empty() ? fs::path() : fs::absolute(augmentPath);
  pugi::xml_document document;
  const pugi::xml_encoding encoding =
      LoadXmlFile(document, file, pugi::parse_default | pugi::parse_pi, "augment flow file");
  // Nothing but its augment elements is read: the rest is named.
  ReadMarks marks(file, "Augment file", encoding, false);
  const pugi::xml_node graph = FirstChildElement(document, "graph");
  const auto found = SelectAugmentElements(document, file.string(), &marks);
  if (!found) {
    ThrowFlowLoadError("Wrong augment File namespace. use: 'urn:quillon:corvane:graph:augment:1.0' (" +
                       ReadMarks::PlaceText(marks.Sources(), marks.PlaceOf(graph)) +
                       ": its 'graph' element binds no prefix to that text)");
  }
  marks.Take(graph, XmlRole::AugmentFileGraph);
  std::vector<AugmentEntry> entries =
      ParseAugmentElements(*found, baseDirectory, "augment file " + file.string(), &marks);
  model_.AddOmissions(marks.Unread(document, {}));
  // Its places are kept with this flow's.
  const auto sourceBase = static_cast<uint32_t>(placeSources_.size());
  placeSources_.insert(placeSources_.end(), marks.Sources().begin(), marks.Sources().end());
  for (AugmentEntry& entry : entries) {
    if (entry.idsPlace) entry.idsPlace->origin.source += sourceBase;
  }
  return entries;
}

std::string FlowBuildContext::JoinedText(const FlowBuildContext& augment, int32_t flowType) const {
  return FlowTypeName(flowType) + "-Flow " + augment.FlowFileText() + " (joined to flow file " + FlowFileText() + ")";
}

std::string FlowBuildContext::IdsWhere(const AugmentEntry& entry) const {
  return entry.idsPlace ? ReadMarks::PlaceText(placeSources_, *entry.idsPlace) : std::string();
}

void FlowBuildContext::MergePreFlow(FlowBuildContext& augment, const FlowGraph& asRead, const AugmentEntry& entry) {
  const std::string joined = JoinedText(augment, FlowTypePre);
  const std::optional<FlowVertex> augmentAttach =
      AugmentAttachVertex(augment, FindLeaves(augment.Graph()), joined, "leaf/sink");
  MergeFlow(augment, augmentAttach,
            MainAttachVertices(
                *this, entry, [&] { return IdsWhere(entry); }, joined, FindRoots(asRead), "root/source"),
            FlowTypePre, entry);
}

void FlowBuildContext::MergePostFlow(FlowBuildContext& augment, const FlowGraph& asRead, const AugmentEntry& entry) {
  const std::string joined = JoinedText(augment, FlowTypePost);
  const std::optional<FlowVertex> augmentAttach =
      AugmentAttachVertex(augment, FindRoots(augment.Graph()), joined, "root/source");
  MergeFlow(augment, augmentAttach,
            MainAttachVertices(
                *this, entry, [&] { return IdsWhere(entry); }, joined, FindLeaves(asRead), "leaf/sink"),
            FlowTypePost, entry);
}

void FlowBuildContext::MergeFlow(const FlowBuildContext& augment, std::optional<FlowVertex> augmentAttach,
                                 const std::vector<FlowVertex>& attachVertices, int32_t flowType,
                                 const AugmentEntry& entry) {
  FlowGraphType& root = model_.Graph().root;
  const FlowGraphType& augmentRoot = augment.Graph().root;
  const size_t augmentCount = boost::num_vertices(augmentRoot);
  const int32_t mode = entry.mode;

  // Where the edges are written, for the refusal of a cycle: the augment flow's in its own files
  // (taken over behind this flow's), the joining ones at the entry's attach ids.
  const auto sourceBase = static_cast<uint32_t>(placeSources_.size());
  placeSources_.insert(placeSources_.end(), augment.placeSources_.begin(), augment.placeSources_.end());
  const std::string joinNote = "joins " + FlowTypeName(flowType) + "-Flow " + augment.FlowFileText();
  auto join = [&](FlowVertex from, FlowVertex to) {
    boost::add_edge(from, to, root);
    PlaceLastEdge(entry.idsPlace.value_or(kNoPlace));
    edgeNotes_[boost::num_edges(root) - 1] = joinNote;
  };

  // Enters an augment node's record at `vertex`. A name that a node of this flow already holds is
  // refused: the name map would otherwise point away from that node and connections by name would
  // reach the wrong one.
  auto enter = [&](FlowVertex vertex, const NodeModelRecord& record) {
    const auto named = model_.NodeNames().Find(record.name);
    const NodeModelRecord* const sameId = model_.NodeModels().FindById(record.id);
    if ((named && *named != vertex) || sameId != nullptr) {
      // Both named where they are written: the augment flow's node among its sources (taken over
      // behind this flow's above), the other among this flow's.
      XmlPlace added{record.origin, nullptr};
      if (added.origin.source != kNoSource) added.origin.source += sourceBase;
      const XmlPlace held{named && *named != vertex ? model_.GetNodeModel(*named).origin : sameId->origin, nullptr};
      const std::vector<std::pair<std::string, size_t>> places = Locate({added, held});
      const auto text = [](const std::pair<std::string, size_t>& place, const std::string& file) {
        const std::string where = place.first.empty() ? "flow file " + file : place.first;
        return place.second != 0 ? where + ", line " + std::to_string(place.second) : where;
      };
      if (named && *named != vertex) {
        ThrowFlowConfigurationError("Duplicate node name '" + record.name + "' in " +
                                    text(places[0], augment.FlowFileText()) + ": " + FlowTypeName(flowType) + "-Flow " +
                                    augment.FlowFileText() + " has a node of the name that flow file " +
                                    FlowFileText() + " (or an augment flow merged into it before) already holds, in " +
                                    text(places[1], FlowFileText()));
      }
      ThrowFlowConfigurationError("Node '" + record.name + "' in " + text(places[0], augment.FlowFileText()) +
                                  " has the id " + HexId(record.id) + " of node '" + sameId->name + "' in " +
                                  text(places[1], FlowFileText()) + " (a hash collision): rename one");
    }
    InsertNodeModel(record.id, vertex, record);
    // Its place stands among the augment flow's sources, taken over behind this flow's.
    if (XmlOrigin& origin = model_.GetNodeModel(vertex).origin; origin.source != kNoSource) origin.source += sourceBase;
  };

  std::vector<FlowVertex> mapped(augmentCount);
  if (augmentAttach && !attachVertices.empty()) {
    const FlowVertex a0 = attachVertices.front();
    for (FlowVertex v = 0; v < augmentCount; ++v) {
      const NodeModelRecord& record = augment.GetNodeModel(v);
      if (v != *augmentAttach) {
        mapped[v] = boost::add_vertex(root);
        enter(mapped[v], record);
        continue;
      }
      const bool append = flowType == FlowTypePre
                              ? mode == AugmentAppend || (mode == AugmentAuto && boost::in_degree(a0, root) > 0)
                              : mode == AugmentAppend || (mode == AugmentAuto && boost::out_degree(a0, root) > 0);
      if (append) {
        const FlowVertex added = boost::add_vertex(root);
        for (FlowVertex attach : attachVertices) {
          if (flowType == FlowTypePre) {
            join(added, attach);
          } else {
            join(attach, added);
          }
        }
        mapped[v] = added;
        enter(added, record);
      } else {
        // In place of A0: its vertex and edges stay, its record and name go.
        model_.RemoveNodeModel(a0);
        mapped[v] = a0;
        enter(a0, record);
        for (size_t k = 1; k < attachVertices.size(); ++k) {
          if (flowType == FlowTypePre) {
            join(a0, attachVertices[k]);
          } else {
            join(attachVertices[k], a0);
          }
        }
      }
    }

    for (FlowVertex v = 0; v < augmentCount; ++v) {
      for (auto [e, end] = boost::in_edges(v, augmentRoot); e != end; ++e) {
        boost::add_edge(mapped[boost::source(*e, augmentRoot)], mapped[v], root);
        const size_t index = boost::get(boost::edge_index, augmentRoot.m_graph, *e);
        if (index < augment.edgePlaces_.size() && augment.edgePlaces_[index].origin.source != kNoSource) {
          XmlPlace place = augment.edgePlaces_[index];
          place.origin.source += sourceBase;
          PlaceLastEdge(place);
        }
        if (const auto note = augment.edgeNotes_.find(index); note != augment.edgeNotes_.end()) {
          edgeNotes_[boost::num_edges(root) - 1] = note->second;
        }
      }
    }
  }

  const std::vector<SubgraphPair>& augmentPairs = augment.Model().SubgraphPairs();
  const std::vector<std::string>& augmentNames = augment.Model().SubgraphNames();
  for (size_t i = 0; i < augmentPairs.size(); ++i) {
    const SubgraphPair& pair = augmentPairs[i];
    model_.AddSubgraph(i < augmentNames.size() ? augmentNames[i] : std::string(), mapped.at(pair.begin),
                       mapped.at(pair.end));
  }
  // The augment flow's parameter files are checked with the flow they join: its nodes read them there.
  // A file both flows list is one text: found by its source through a hashed index, so that flows
  // of many files merge in linear time.
  // By copies of the sources: a text's names, its source among them, move as nodes are added to it.
  std::unordered_map<std::string, size_t> bySource;
  for (size_t i = 0; i < parameterTexts_.size(); ++i) bySource.emplace(parameterTexts_[i].Source(), i);
  for (const Serialization::ParameterTextNames& text : augment.parameterTexts_) {
    if (const auto same = bySource.find(std::string(text.Source())); same != bySource.end()) {
      Serialization::ParameterTextNames& kept = parameterTexts_[same->second];
      kept.AddNodes(text);
      kept.byFlow = kept.byFlow || text.byFlow;
      continue;
    }
    parameterTexts_.push_back(text);
    // Named with the flow that lists it: the receiving flow's own texts need no name of their own.
    if (parameterTexts_.back().FlowFile().empty()) parameterTexts_.back().SetFlowFile(augment.FlowFileText());
    bySource.emplace(parameterTexts_.back().Source(), parameterTexts_.size() - 1);
  }
  listedSectionNames_.insert(augment.listedSectionNames_.begin(), augment.listedSectionNames_.end());
  unknownImplementations_.insert(unknownImplementations_.end(), augment.unknownImplementations_.begin(),
                                 augment.unknownImplementations_.end());
  // A public parameter both flows declare is named where each declares it.
  std::unordered_map<std::string, const PublicParameterRecord*> declared;
  for (const PublicParameterRecord& held : resources_.PublicParameters()) {
    declared.emplace(held.name + "/" + held.section, &held);
  }
  for (const PublicParameterRecord& added : augment.Resources().PublicParameters()) {
    const auto held = declared.find(added.name + "/" + added.section);
    if (held == declared.end()) continue;
    XmlPlace addedPlace{added.origin, nullptr};
    if (addedPlace.origin.source != kNoSource) addedPlace.origin.source += sourceBase;
    const std::vector<std::string> places = ReadMarks::PlaceTexts(placeSources_, {addedPlace, {held->second->origin}});
    ThrowFlowConfigurationError("Duplicate public parameter name and section combination. (public parameter '" +
                                added.name + "' of section '" + added.section +
                                "' is declared twice): " + JoinedText(augment, flowType) + " declares it" +
                                (places[0].empty() ? "" : " in " + places[0]) + ", and so does the flow it joins" +
                                (places[1].empty() ? "" : ", in " + places[1]));
  }
  resources_.Append(augment.Resources(), sourceBase);
  // Last: a merge that failed before leaves them to the augment flow to report.
  model_.AddOmissions(augment.Model().Omissions());
}

}  // namespace Quillon::Corvane
