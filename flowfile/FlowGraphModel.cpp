#include "flowfile/FlowGraphModel.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "Common/ClosestNames.hpp"
#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/TickFedNodes.hpp"
#include "flowfile/FlowGraph.hpp"

namespace Quillon::Corvane {

std::string HexId(uint32_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", id);
  return text;
}

size_t NodeModelIndex::IdSlotOf(uint32_t id) const {
  const size_t mask = slots_.size() - 1;
  size_t slot = Home(id);
  while (slots_[slot].idEntry != kNone && slots_[slot].id != id) slot = (slot + 1) & mask;
  return slot;
}

size_t NodeModelIndex::NameSlotOf(std::string_view name, uint32_t hash) const {
  const size_t mask = slots_.size() - 1;
  size_t slot = Home(hash);
  while (slots_[slot].nameEntry != kNone &&
         (slots_[slot].name != hash || entries_[slots_[slot].nameEntry].record.name != name)) {
    slot = (slot + 1) & mask;
  }
  return slot;
}

void NodeModelIndex::Grow(size_t size) {
  std::vector<Slot> slots = std::move(slots_);
  slots_.assign(size, Slot{});
  const size_t mask = size - 1;
  for (const Slot& old : slots) {
    if (old.idEntry != kNone) {
      size_t at = Home(old.id);
      while (slots_[at].idEntry != kNone) at = (at + 1) & mask;
      slots_[at].id = old.id;
      slots_[at].idEntry = old.idEntry;
    }
    if (old.nameEntry != kNone) {
      size_t at = Home(old.name);
      while (slots_[at].nameEntry != kNone) at = (at + 1) & mask;
      slots_[at].name = old.name;
      slots_[at].nameEntry = old.nameEntry;
    }
  }
}

void NodeModelIndex::Reserve(size_t records) {
  if (records * 2 > slots_.size()) Grow(std::bit_ceil(std::max<size_t>(64, records * 2)));
  entryOfVertex_.reserve(records);
}

const NodeModelRecord& NodeModelIndex::Insert(uint32_t id, FlowVertex vertex, const NodeModelRecord& record) {
  if (NodeModelRecord* existing = FindById(id)) return *existing;
  if (NodeModelRecord* existing = FindByVertex(vertex)) return *existing;
  if (entries_.size() >= kNone) throw std::length_error("too many node records");
  if ((count_ + 1) * 2 > slots_.size()) Grow(std::max<size_t>(64, slots_.size() * 2));
  const auto entry = static_cast<uint32_t>(entries_.size());
  entries_.push_back(Entry{id, vertex, record});
  if (vertex >= entryOfVertex_.size()) entryOfVertex_.resize(vertex + 1, kNone);
  entryOfVertex_[vertex] = entry;
  Slot& byId = slots_[IdSlotOf(id)];
  byId.id = id;
  byId.idEntry = entry;
  const std::string& name = entries_.back().record.name;
  const uint32_t hash = Serialization::Fnv1a32(name);
  Slot& byName = slots_[NameSlotOf(name, hash)];
  byName.name = hash;
  byName.nameEntry = entry;
  ++count_;
  return entries_.back().record;
}

NodeModelRecord* NodeModelIndex::FindById(uint32_t id) {
  if (slots_.empty()) return nullptr;
  const Slot& slot = slots_[IdSlotOf(id)];
  return slot.idEntry == kNone ? nullptr : &entries_[slot.idEntry].record;
}

const NodeModelRecord* NodeModelIndex::FindById(uint32_t id) const {
  if (slots_.empty()) return nullptr;
  const Slot& slot = slots_[IdSlotOf(id)];
  return slot.idEntry == kNone ? nullptr : &entries_[slot.idEntry].record;
}

std::optional<FlowVertex> NodeModelIndex::VertexOf(uint32_t id) const {
  if (slots_.empty()) return std::nullopt;
  const Slot& slot = slots_[IdSlotOf(id)];
  if (slot.idEntry == kNone) return std::nullopt;
  return entries_[slot.idEntry].vertex;
}

std::optional<FlowVertex> NodeModelIndex::VertexOfName(std::string_view name) const {
  if (slots_.empty()) return std::nullopt;
  // Connections name mostly the node entered after the one named last, or that one again: those
  // are compared first, beside the last, where the table's slot of the name would be far away.
  for (const uint32_t entry : {lastNamed_ + 1, lastNamed_}) {
    if (entry < entries_.size() && entries_[entry].record.name == name &&
        entryOfVertex_[entries_[entry].vertex] == entry) {
      lastNamed_ = entry;
      return entries_[entry].vertex;
    }
  }
  const Slot& slot = slots_[NameSlotOf(name, Serialization::Fnv1a32(name))];
  if (slot.nameEntry == kNone) return std::nullopt;
  lastNamed_ = slot.nameEntry;
  return entries_[slot.nameEntry].vertex;
}

// Backward shift: each later slot of the run moves into the hole unless its home lies cyclically
// after the hole, so that no lookup ever stops short at the emptied slot.
template <uint32_t NodeModelIndex::Slot::*Key, uint32_t NodeModelIndex::Slot::*Value>
void NodeModelIndex::EraseFrom(size_t hole) {
  const size_t mask = slots_.size() - 1;
  for (size_t next = (hole + 1) & mask; slots_[next].*Value != kNone; next = (next + 1) & mask) {
    const size_t home = Home(slots_[next].*Key);
    const bool stays = hole <= next ? hole < home && home <= next : hole < home || home <= next;
    if (stays) continue;
    slots_[hole].*Key = slots_[next].*Key;
    slots_[hole].*Value = slots_[next].*Value;
    hole = next;
  }
  slots_[hole].*Key = 0;
  slots_[hole].*Value = kNone;
}

bool NodeModelIndex::EraseVertex(FlowVertex vertex) {
  if (vertex >= entryOfVertex_.size() || entryOfVertex_[vertex] == kNone) return false;
  const Entry& entry = entries_[entryOfVertex_[vertex]];
  EraseFrom<&Slot::id, &Slot::idEntry>(IdSlotOf(entry.id));
  EraseFrom<&Slot::name, &Slot::nameEntry>(NameSlotOf(entry.record.name, Serialization::Fnv1a32(entry.record.name)));
  entryOfVertex_[vertex] = kNone;
  --count_;
  return true;
}

FlowVertex NodeNameTable::at(std::string_view name) const {
  const std::optional<FlowVertex> vertex = Find(name);
  if (!vertex) throw std::out_of_range("no node is named '" + std::string(name) + "'");
  return *vertex;
}

FlowGraphModel::FlowGraphModel() : graph_(std::make_unique<FlowGraph>()) {}
FlowGraphModel::~FlowGraphModel() = default;

size_t FlowGraphModel::VertexCount() const { return boost::num_vertices(graph_->root); }

void FlowGraphModel::Reserve(size_t nodes) {
  nodeModels_.Reserve(nodes);
  graph_->root.m_graph.m_vertices.reserve(nodes);
}

FlowVertex FlowGraphModel::AddNode(const NodeModelRecord& record, const std::string& flowFileText) {
  return AddNode(record, [&flowFileText] { return "flow file " + flowFileText; });
}

FlowVertex FlowGraphModel::AddNode(const NodeModelRecord& record, const std::function<std::string()>& where) {
  // Checked before the vertex exists, so that a refused node leaves the graph untouched.
  if (nodeNames_.Find(record.name)) {
    ThrowFlowConfigurationError("Duplicate node name '" + record.name + "' in " + where() +
                                ": every node element needs its own name");
  }
  if (const NodeModelRecord* other = nodeModels_.FindById(record.id)) {
    ThrowFlowConfigurationError("Node '" + record.name + "' in " + where() + " has the id " + HexId(record.id) +
                                " of node '" + other->name + "' (a hash collision): rename one");
  }
  // A new vertex holds no record: entered without InsertNodeModel's checks, which the two above make.
  const FlowVertex vertex = boost::add_vertex(graph_->root);
  nodeModels_.Insert(record.id, vertex, record);
  return vertex;
}

const NodeModelRecord& FlowGraphModel::InsertNodeModel(uint32_t id, FlowVertex vertex, const NodeModelRecord& record,
                                                       const std::string& flowFileText) {
  if (const auto named = nodeNames_.Find(record.name); named && *named != vertex) {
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
  return nodeModels_.Insert(id, vertex, record);
}

bool FlowGraphModel::RemoveNodeModel(FlowVertex vertex) { return nodeModels_.EraseVertex(vertex); }

bool FlowGraphModel::AddConnection(const std::string& source, const std::string& destination,
                                   const std::string& flowFileText) {
  const std::optional<FlowVertex> from = nodeNames_.Find(source);
  const std::optional<FlowVertex> to = nodeNames_.Find(destination);
  if (!from || !to) {
    FlowOmission omission;
    omission.kind = FlowOmission::Kind::Connection;
    if (!flowFileText.empty()) omission.SetFlowFile(flowFileText);
    FlowOmission::Detail ends;
    ends.source = source;
    ends.destination = destination;
    omission.SetDetail(std::move(ends));
    omission.sourceMissing = !from;
    NoteOmission(std::move(omission));
    return false;
  }
  boost::add_edge(*from, *to, graph_->root);
  return true;
}

namespace {

std::string InFlowFile(const std::string& flowFile) {
  return flowFile.empty() ? std::string() : "Flow file " + flowFile + ": ";
}

// "include fragment F, line L" as a message starts with it.
std::string MessageStartText(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

// "flow file F, line L" (or "include fragment F, line L") of an omission as it stands within a
// message; "" without a file.
std::string PlaceText(const FlowOmission& omission) {
  if (omission.FlowFile().empty()) return {};
  std::string label = omission.fileLabel;
  if (!label.empty()) label[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(label[0])));
  return label + " " + omission.FlowFile() +
         (omission.line != 0 ? ", line " + std::to_string(omission.line) : std::string());
}

// "Flow file F, line L: " as a message starts with it (the labels are written so).
std::string PlacePrefix(const FlowOmission& omission) {
  if (omission.FlowFile().empty()) return {};
  return std::string(omission.fileLabel) + " " + omission.FlowFile() +
         (omission.line != 0 ? ", line " + std::to_string(omission.line) : std::string()) + ": ";
}

// The Parts' line of a connection naming no node, without the reason.
std::string ConnectionText(const FlowOmission& omission) {
  const FlowOmission::Detail& ends = omission.Said();
  return omission.sourceMissing ? "Connection source not found: " + ends.source + ", destination: " + ends.destination
                                : "Connection destination not found: " + ends.destination + ", source: " + ends.source;
}

// " (flow file F: no node is named 'X'<tail><; closest: ...>)".
std::string MissingNodeText(const FlowOmission& omission, const ClosestNameIndex& names, const std::string& tail) {
  const std::string& absent = omission.sourceMissing ? omission.Said().source : omission.Said().destination;
  std::string text = " (";
  if (!omission.FlowFile().empty()) text += PlaceText(omission) + ": ";
  return text + "no node is named " + Quoted(absent) + tail + names.ClosestText(absent) + ")";
}

// The node names, for the closest names of the omissions: a flow of many nodes may skip many
// connections, and each is looked up once. Entered in the order of their bytes, which decides
// between names equally close.
ClosestNameIndex NodeNameIndex(const NodeModelIndex& records) {
  // Sorted as copies side by side: the records of a big flow lie far beyond the cache, and each
  // comparison would read two of them.
  size_t length = 0;
  records.ForEach([&length](FlowVertex, const NodeModelRecord& record) { length += record.name.size(); });
  std::string letters;
  letters.reserve(length);
  std::vector<std::string_view> sorted;
  sorted.reserve(records.Size());
  records.ForEach([&](FlowVertex, const NodeModelRecord& record) {
    sorted.emplace_back(letters.data() + letters.size(), record.name.size());
    letters += record.name;
  });
  std::sort(sorted.begin(), sorted.end());
  ClosestNameIndex names;
  for (const std::string_view name : sorted) names.Add(name);
  return names;
}

// The line logged for an omission when the load goes on.
void LogOmission(const FlowOmission& omission, const ClosestNameIndex& names) {
  switch (omission.kind) {
    case FlowOmission::Kind::Connection:
      CVLOG(LogLevel::Error) << ConnectionText(omission)
                             << MissingNodeText(omission, names, ", the connection is skipped");
      break;
    case FlowOmission::Kind::Direction:
      CVLOG(LogLevel::Error) << "ignoring connection " << omission.element << " which has invalid direction '"
                             << omission.Said().value << "' specified for connections ("
                             << (omission.FlowFile().empty() ? std::string() : PlaceText(omission) + ": ")
                             << "expected 'to' or 'from', the element is skipped with its nested elements"
                             << ClosestNamesText(omission.Said().value, {"to", "from"}) << ")";
      break;
    case FlowOmission::Kind::Unread:
      CVLOG(LogLevel::Warning) << PlacePrefix(omission) << omission.element << " is not read, it is ignored"
                               << (omission.Said().reason.empty() ? "" : ": " + omission.Said().reason)
                               << ClosestText(omission.Said().closest);
      break;
  }
}

// An omission as one part of the error of a load it fails.
std::string OmissionText(const FlowOmission& omission, const ClosestNameIndex& names) {
  switch (omission.kind) {
    case FlowOmission::Kind::Connection:
      return ConnectionText(omission) + MissingNodeText(omission, names, "");
    case FlowOmission::Kind::Direction:
      return PlacePrefix(omission) + "connection element " + Quoted(omission.element) +
             " has the invalid direction connections=" + Quoted(omission.Said().value) + " (expected 'to' or 'from'" +
             ClosestNamesText(omission.Said().value, {"to", "from"}) + "): neither it nor its nested elements are read";
    case FlowOmission::Kind::Unread: {
      std::string why = omission.Said().reason;
      const std::vector<std::string>& closest = omission.Said().closest;
      if (!closest.empty()) why += (why.empty() ? "" : "; ") + ClosestText(closest).substr(2);
      return PlacePrefix(omission) + omission.element + " is not read" + (why.empty() ? "" : " (" + why + ")");
    }
  }
  return {};
}

}  // namespace

void FlowGraphModel::NoteOmission(FlowOmission omission) {
  omissions_.push_back(std::move(omission));
  if (!deferMessages_) FlushOmissionMessages();
}

void FlowGraphModel::PlaceOmission(size_t index, std::string flowFile, const char* fileLabel, size_t line) {
  if (index >= omissions_.size()) return;
  FlowOmission& omission = omissions_[index];
  omission.SetFlowFile(std::move(flowFile));
  omission.fileLabel = fileLabel;
  omission.line = line;
}

void FlowGraphModel::AddOmissions(const std::deque<FlowOmission>& omissions) {
  omissions_.insert(omissions_.end(), omissions.begin(), omissions.end());
  if (!deferMessages_) FlushOmissionMessages();
}

void FlowGraphModel::AddOmissions(std::deque<FlowOmission>&& omissions) {
  if (omissions_.empty()) {
    omissions_ = std::move(omissions);
  } else {
    // Each taken as it is let go there: the two never hold all of them twice.
    for (; !omissions.empty(); omissions.pop_front()) omissions_.push_back(std::move(omissions.front()));
  }
  if (!deferMessages_) FlushOmissionMessages();
}

void FlowGraphModel::ReleaseLoggedOmissions() {
  omissions_.erase(omissions_.begin(), omissions_.begin() + static_cast<ptrdiff_t>(loggedOmissions_));
  if (omissions_.empty()) std::deque<FlowOmission>().swap(omissions_);
  loggedOmissions_ = 0;
}

void FlowGraphModel::FlushOmissionMessages() {
  deferMessages_ = false;
  if (loggedOmissions_ == omissions_.size()) return;
  // The node names are the closest names of connections only: a flow of many unread parts and no
  // connection left out makes no index of them.
  const bool connections = std::any_of(omissions_.begin() + static_cast<ptrdiff_t>(loggedOmissions_), omissions_.end(),
                                       [](const FlowOmission& o) { return o.kind == FlowOmission::Kind::Connection; });
  const ClosestNameIndex names = connections ? NodeNameIndex(nodeModels_) : ClosestNameIndex();
  for (; loggedOmissions_ < omissions_.size(); ++loggedOmissions_) LogOmission(omissions_[loggedOmissions_], names);
}

std::vector<TickFedInput> FlowGraphModel::TickFedInputs(const TypeFrames& typeFrames, std::vector<FlowVertex>& vertices,
                                                        std::vector<uint32_t>& parents) const {
  const FlowGraphType& root = graph_->root;
  const size_t count = boost::num_vertices(root);
  // Parents first, the roots in the order the flow declares them, then each node once its last
  // parent is placed; a vertex on a cycle never gets ready and is left to the ordering, which
  // refuses the cycle.
  std::vector<size_t> waiting(count);
  std::vector<FlowVertex> ready;  // a queue: placed from `next` on
  ready.reserve(count);
  for (FlowVertex v = 0; v < count; ++v) {
    waiting[v] = boost::in_degree(v, root);
    if (waiting[v] == 0) ready.push_back(v);
  }
  std::vector<uint32_t> position(count, TickFedInput::UnknownParent);
  // A flow holds few types: each is asked once.
  std::unordered_map<std::string_view, std::optional<NodeFrames>> frames;
  std::vector<TickFedInput> inputs;
  inputs.reserve(count);
  vertices.clear();
  vertices.reserve(count);
  parents.clear();
  parents.reserve(boost::num_edges(root));
  std::vector<size_t> firstParent;  // where each node's parents start in `parents`
  firstParent.reserve(count + 1);
  for (size_t next = 0; next < ready.size(); ++next) {
    const FlowVertex v = ready[next];
    position[v] = static_cast<uint32_t>(inputs.size());
    TickFedInput& input = inputs.emplace_back();
    vertices.push_back(v);
    if (const NodeModelRecord* record = nodeModels_.FindByVertex(v)) {
      input.name = record->name;
      input.type = record->type;
      if (record->implementation != ImplementationPYTHON) {
        const auto [known, added] = frames.try_emplace(record->type);
        if (added) known->second = typeFrames(record->type);
        input.frames = known->second;
      }
    }
    firstParent.push_back(parents.size());
    for (auto [e, end] = boost::in_edges(v, root); e != end; ++e) parents.push_back(position[boost::source(*e, root)]);
    for (auto [e, end] = boost::out_edges(v, root); e != end; ++e) {
      if (--waiting[boost::target(*e, root)] == 0) ready.push_back(boost::target(*e, root));
    }
  }
  firstParent.push_back(parents.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    inputs[i].parents = std::span<const uint32_t>(parents).subspan(firstParent[i], firstParent[i + 1] - firstParent[i]);
  }
  return inputs;
}

std::string FlowGraphModel::TakeTiedOmissions(const std::unordered_set<std::string_view>& concernedNames) {
  std::unordered_set<std::string_view> nodeNames;
  nodeModels_.ForEach([&nodeNames](FlowVertex, const NodeModelRecord& record) { nodeNames.insert(record.name); });
  const ClosestNameIndex names = NodeNameIndex(nodeModels_);
  // A name meant as a node that is none may stand for the nodes closest to it, or for any node when
  // none is close; one close to other nodes only was meant as one of those.
  const auto mayBeConcerned = [&](const std::string& name, bool meantAsNode) {
    if (concernedNames.contains(name)) return true;
    if (!meantAsNode || nodeNames.contains(name)) return false;
    const std::vector<std::string> closest = names.Closest(name);
    return closest.empty() || std::any_of(closest.begin(), closest.end(), [&concernedNames](const std::string& close) {
             return concernedNames.contains(close);
           });
  };
  // Whether an omission was a connection of a concerned node. An element of an invalid direction
  // connects any two of the nodes it names; a part not read, those it keeps (FlowReadMarks.hpp).
  const auto tied = [&mayBeConcerned](const FlowOmission& omission) {
    switch (omission.kind) {
      case FlowOmission::Kind::Connection:
        return mayBeConcerned(omission.Said().source, true) || mayBeConcerned(omission.Said().destination, true);
      case FlowOmission::Kind::Direction:
        return omission.nodes.size() >= 2 &&
               std::any_of(omission.nodes.begin(), omission.nodes.end(),
                           [&mayBeConcerned](const std::string& name) { return mayBeConcerned(name, true); });
      case FlowOmission::Kind::Unread:  // kept only when it may connect them
        return std::any_of(omission.nodes.begin(), omission.nodes.end(),
                           [&mayBeConcerned](const std::string& name) { return mayBeConcerned(name, false); });
    }
    return false;
  };
  // The refusal names the omissions tied to it; the others have their lines, as in a load that goes on.
  std::string text;
  for (; loggedOmissions_ < omissions_.size(); ++loggedOmissions_) {
    const FlowOmission& omission = omissions_[loggedOmissions_];
    if (!tied(omission)) {
      LogOmission(omission, names);
      continue;
    }
    if (!text.empty()) text += "; ";
    text += OmissionText(omission, names);
  }
  return text;
}

void FlowGraphModel::ReportOmissions(const TypeFrames& typeFrames, const std::string& flowFileText,
                                     const NodePlaceTexts& placesOf) {
  if (!typeFrames) {
    FlushOmissionMessages();
    return;
  }
  std::vector<FlowVertex> vertices;
  std::vector<uint32_t> parents;
  const std::vector<TickFedInput> nodes = TickFedInputs(typeFrames, vertices, parents);
  // The nodes that would see the tick frame alone, in the order the flow declares them.
  std::vector<TickFedNode> refused;
  std::vector<TickFedNode> warned;
  for (TickFedNode& found : FindTickFedNodes(nodes)) {
    (nodes[found.node].frames == NodeFrames::Sets ? warned : refused).push_back(std::move(found));
  }
  const auto declared = [&vertices](const TickFedNode& a, const TickFedNode& b) {
    return vertices[a.node] < vertices[b.node];
  };
  std::sort(refused.begin(), refused.end(), declared);
  if (refused.empty()) {
    FlushOmissionMessages();
    std::sort(warned.begin(), warned.end(), declared);
    // Each named where its element is written, as a refusal would be; the files read once for all.
    std::vector<FlowVertex> warnedVertices;
    for (const TickFedNode& found : warned) warnedVertices.push_back(vertices[found.node]);
    std::vector<std::string> places =
        placesOf && !warned.empty() ? placesOf(warnedVertices) : std::vector<std::string>();
    places.resize(warned.size());
    for (size_t i = 0; i < warned.size(); ++i) {
      CVLOG(LogLevel::Warning) << (places[i].empty() ? InFlowFile(flowFileText) : MessageStartText(places[i]) + ": ")
                               << TickFedWarningText(warned[i], nodes);
    }
    return;
  }

  // The nodes a connection left out would have to concern to explain the refusal: the refused nodes
  // and every node they descend from (a parent that only passes the tick on needs a source too).
  std::vector<bool> concerned(nodes.size());
  std::vector<uint32_t> walk;
  for (const TickFedNode& found : refused) walk.push_back(found.node);
  while (!walk.empty()) {
    const uint32_t node = walk.back();
    walk.pop_back();
    if (concerned[node]) continue;
    concerned[node] = true;
    for (const uint32_t parent : nodes[node].parents) {
      if (parent != TickFedInput::UnknownParent && !concerned[parent]) walk.push_back(parent);
    }
  }
  std::unordered_set<std::string_view> concernedNames;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (concerned[i]) concernedNames.insert(nodes[i].name);
  }
  std::string text = TakeTiedOmissions(concernedNames);
  // Where each refused node is written ("" where not known), its file read once for all.
  std::vector<FlowVertex> refusedVertices;
  for (const TickFedNode& found : refused) refusedVertices.push_back(vertices[found.node]);
  std::vector<std::string> places = placesOf ? placesOf(refusedVertices) : std::vector<std::string>();
  places.resize(refused.size());
  if (!text.empty()) {
    // What was left out, then where the node stands and what it would see: "...: include fragment F,
    // line L: node 'x' would be left ...".
    text += ": " + (places[0].empty() ? std::string() : places[0] + ": ") +
            TickFedRefusalText(refused.front(), nodes, true);
  } else {
    text = (places[0].empty() ? InFlowFile(flowFileText) : MessageStartText(places[0]) + ": ") +
           TickFedRefusalText(refused.front(), nodes);
  }
  for (size_t i = 1; i < refused.size(); ++i) {
    const TickFedInput& node = nodes[refused[i].node];
    text += i > 1 ? ", " : refused.size() == 2 ? ", and so would node " : ", and so would nodes ";
    text += Quoted(node.name) + " (a " + std::string(node.type) + (places[i].empty() ? "" : ", " + places[i]) + ")";
  }
  // Said once, here: the lines of the omissions it names would call the connections skipped and the
  // load going on.
  deferMessages_ = false;
  ThrowFlowConfigurationError(text + "; the flow is not loaded");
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

void FlowGraphModel::ReleaseParameterSets() {
  for (FlowVertex vertex = 0; vertex < VertexCount(); ++vertex) {
    if (NodeModelRecord* record = nodeModels_.FindByVertex(vertex)) record->parameters = {};
  }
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
