// The context's own calls that join its parts: messages about nodes name this flow's file.
#include "flowfile/FlowBuildContext.hpp"

#include <algorithm>

#include "flowfile/FlowGraph.hpp"
#include "flowfile/FlowReadMarks.hpp"

namespace Quillon::Corvane {

FlowBuildContext::FlowBuildContext() = default;
FlowBuildContext::~FlowBuildContext() = default;

// Sets the file and everything derived from it; the flow context's root directory starts as the
// file's folder and the flow name as the file name without its extension.
void FlowBuildContext::SetFlowFile(const std::filesystem::path& flowFile) {
  flowFile_ = flowFile;
  // One shared copy of the file's text, which node records point to instead of each holding its
  // own.
  flowFileText_ = std::make_shared<const std::string>(flowFile_.string());
  flowDirectory_ = flowFile.parent_path();
  flowContext_.rootdir = flowDirectory_.string();
  flowContext_.flowName = flowFile.stem().string();
}

FlowVertex FlowBuildContext::AddNode(const NodeModelRecord& record) {
  // The callback gives where the record is written: its marked place, or just "flow file F" when
  // nothing is being marked or the record has no source.
  const FlowVertex vertex = model_.AddNode(record, [this, &record] {
    if (Marks() == nullptr || record.origin.source == kNoSource) return "flow file " + FlowFileText();
    return ReadMarks::PlaceText(Marks()->Sources(), {record.origin});
  });
  NodeModelRecord& added = model_.GetNodeModel(vertex);
  // A record that already names a file keeps it; any other shares this flow's text.
  if (!added.flowFile) added.flowFile = flowFileText_;
  return vertex;
}

const NodeModelRecord& FlowBuildContext::InsertNodeModel(uint32_t id, FlowVertex vertex,
                                                         const NodeModelRecord& record) {
  return model_.InsertNodeModel(id, vertex, record, FlowFileText());
}

bool FlowBuildContext::AddConnection(const std::string& source, const std::string& destination) {
  return model_.AddConnection(source, destination, FlowFileText());
}

// The callbacks let the ordering's messages name where the edges and nodes involved are written.
void FlowBuildContext::OrderGraph() {
  ordering_.Order(
      model_, FlowFileText(), [this](const std::vector<size_t>& edges) { return EdgePlacesOf(edges); },
      [this](const std::vector<FlowVertex>& vertices) { return NodePlaceTextsOf(vertices); });
}

std::string FlowBuildContext::CycleText() const {
  return Corvane::CycleText(model_, FlowFileText(),
                            [this](const std::vector<size_t>& edges) { return EdgePlacesOf(edges); });
}

std::vector<std::string> FlowBuildContext::NodePlaceTextsOf(const std::vector<FlowVertex>& vertices) const {
  std::vector<XmlPlace> places;
  places.reserve(vertices.size());
  // Only the origin matters here; PlaceTexts reads each file once for all the places.
  for (const FlowVertex vertex : vertices) places.push_back({model_.GetNodeModel(vertex).origin, nullptr});
  return ReadMarks::PlaceTexts(placeSources_, places);
}

void FlowBuildContext::PlaceLastEdge(const XmlPlace& place) {
  // Must follow the edge's addition at once: the newest edge is the one at index count minus one.
  const size_t edge = boost::num_edges(model_.Graph().root) - 1;  // indices count the edges added
  // Edges added without a place get kNoPlace. For example, with 5 edges and 3 places kept, index 3
  // becomes kNoPlace and index 4 gets `place`.
  if (edgePlaces_.size() <= edge) edgePlaces_.resize(edge + 1, kNoPlace);
  edgePlaces_[edge] = place;
}

std::vector<std::pair<std::string, size_t>> FlowBuildContext::Locate(const std::vector<XmlPlace>& places) const {
  // Lines for every place come from one call, so each file is read only once.
  const std::vector<size_t> lines = ReadMarks::LinesOf(placeSources_, places);
  std::vector<std::pair<std::string, size_t>> located;
  located.reserve(places.size());
  for (size_t i = 0; i < places.size(); ++i) {
    const uint32_t source = places[i].origin.source;
    if (source >= placeSources_.size()) {
      located.emplace_back();
      continue;
    }
    located.emplace_back(ReadMarks::SourceText(placeSources_[source]), lines[i]);
  }
  return located;
}

std::vector<EdgePlace> FlowBuildContext::EdgePlacesOf(const std::vector<size_t>& edges) const {
  std::vector<XmlPlace> places;
  places.reserve(edges.size());
  for (const size_t edge : edges) {
    // An edge past the kept places counts as not known.
    places.push_back(edge < edgePlaces_.size() ? edgePlaces_[edge] : kNoPlace);
  }
  const std::vector<std::pair<std::string, size_t>> located = Locate(places);
  std::vector<EdgePlace> result(edges.size());
  for (size_t i = 0; i < edges.size(); ++i) {
    result[i].file = located[i].first;
    result[i].line = located[i].second;
    // Only edges that have a note (such as an augment flow's attach edges) get one; the rest keep
    // an empty note.
    if (const auto note = edgeNotes_.find(edges[i]); note != edgeNotes_.end()) result[i].note = note->second;
  }
  return result;
}

std::function<std::string(uint32_t)> FlowBuildContext::NodePlaces() const {
  struct Placed {
    uint32_t id;
    XmlOrigin origin;
  };
  struct Places {
    std::vector<Placed> nodes;  // in vertex order: looked up only for a refusal
    std::vector<XmlSource> sources;
  };
  // Snapshot of ids, origins and sources, held by the returned function, so it still answers after
  // the context is gone.
  auto places = std::make_shared<Places>();
  places->nodes.reserve(model_.NodeModels().Size());
  model_.NodeModels().ForEach([&places](FlowVertex, const NodeModelRecord& record) {
    // Nodes without a source are left out, so their ids later yield "".
    if (record.origin.source != kNoSource) places->nodes.push_back({record.id, record.origin});
  });
  places->sources = placeSources_;
  return [places = std::shared_ptr<const Places>(std::move(places))](uint32_t id) -> std::string {
    // Linear search by id; the line is counted only when a refusal asks for it.
    const auto found =
        std::find_if(places->nodes.begin(), places->nodes.end(), [id](const Placed& node) { return node.id == id; });
    return found == places->nodes.end() ? std::string() : ReadMarks::PlaceText(places->sources, {found->origin});
  };
}

void FlowBuildContext::CheckPublicParameterDuplicates() const { resources_.CheckPublicParameterDuplicates(); }

void FlowBuildContext::AddCommandLineVariables(const std::vector<std::string>& tokens) {
  Corvane::AddCommandLineVariables(variables_, tokens);
}

void FlowBuildContext::SubstituteVariables(std::string& text, bool checkValues,
                                           std::vector<UndefinedReference>* undefined,
                                           const SubstitutionPlace& place) const {
  pattern_.Substitute(variables_, text, checkValues, undefined, place);
}

}  // namespace Quillon::Corvane
