// Topological ordering with contiguous subgraphs, processing ranges and data slots.
#include "flowfile/FlowOrdering.hpp"

#include <algorithm>
#include <boost/graph/topological_sort.hpp>  // boost::not_a_dag
#include <cstdint>
#include <optional>
#include <queue>
#include <set>
#include <unordered_map>

#include "Common/ClosestNames.hpp"
#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "flowfile/FlowGraph.hpp"

namespace Quillon::Corvane {

namespace {

constexpr size_t NoSubgraph = static_cast<size_t>(-1);

// Data slots while they are handed out. Slot 0 is the tick frame and is never handed out. Besides
// the tracked slots (by the vertex that writes them, each with the number of reads of it still to
// come) it keeps, per reader, the writers it reads from, and the writers whose readers may all have
// run, so that each step costs time in proportion to the edges involved rather than to the number
// of live slots. Everything lies in flat tables indexed by vertex and slot (both below the vertex
// count plus two): a step allocates nothing and looks nothing up in a tree.
struct DataSlotAllocator {
  static constexpr FlowVertex kNoOwner = static_cast<FlowVertex>(-1);
  static constexpr size_t kEnd = SIZE_MAX;
  struct Tracked {
    bool live = false;
    uint64_t slot = 0;
    size_t pending = 0;  // links to readers that have not run
  };
  struct ReadLink {
    FlowVertex owner = 0;
    size_t next = kEnd;  // the reader's link before this one
  };
  explicit DataSlotAllocator(size_t vertexCount)
      : tracked(vertexCount), ownerOfSlot(vertexCount + 2, kNoOwner), lastRead(vertexCount, kEnd) {}

  std::vector<Tracked> tracked;         // by owner
  std::vector<FlowVertex> ownerOfSlot;  // by slot
  std::vector<ReadLink> links;          // each reader's writers, chained from lastRead
  std::vector<size_t> lastRead;         // by reader
  std::vector<FlowVertex> maybeFinished;
  std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<>> freeSlots;  // smallest on top
  uint64_t nextSlot = 1;

  // Every tracked slot that nobody reads any more becomes free.
  void ReleaseFinished() {
    for (FlowVertex owner : maybeFinished) {
      Tracked& entry = tracked[owner];
      if (!entry.live || entry.pending != 0) continue;
      freeSlots.push(entry.slot);
      ownerOfSlot[entry.slot] = kNoOwner;
      entry.live = false;
    }
    maybeFinished.clear();
  }

  uint64_t Take() {
    if (freeSlots.empty()) return nextSlot++;
    const uint64_t slot = freeSlots.top();
    freeSlots.pop();
    return slot;
  }

  // A read of `owner`'s slot by `reader`, which has not run. A reader linked twice (through a node
  // that runs in place of its parent) is let go twice as it runs.
  void Link(FlowVertex owner, FlowVertex reader) {
    links.push_back({owner, lastRead[reader]});
    lastRead[reader] = links.size() - 1;
    ++tracked[owner].pending;
  }

  void Track(FlowVertex owner, uint64_t slot, const std::vector<FlowVertex>& readers) {
    Tracked& entry = tracked[owner];
    entry.live = true;
    entry.slot = slot;
    entry.pending = 0;
    ownerOfSlot[slot] = owner;
    AddReaders(owner, readers);
    if (readers.empty()) maybeFinished.push_back(owner);
  }

  // None of `readers` has run: each reads a node that runs now, and runs after it.
  void AddReaders(FlowVertex owner, const std::vector<FlowVertex>& readers) {
    for (FlowVertex reader : readers) Link(owner, reader);
  }

  // The tracked entry of a slot number, if any.
  std::optional<FlowVertex> OwnerOf(uint64_t slot) const {
    if (slot >= ownerOfSlot.size() || ownerOfSlot[slot] == kNoOwner) return std::nullopt;
    return ownerOfSlot[slot];
  }

  // `reader` has run: it no longer holds any slot.
  void ReaderDone(FlowVertex reader) {
    for (size_t at = lastRead[reader]; at != kEnd; at = links[at].next) {
      Tracked& entry = tracked[links[at].owner];
      if (!entry.live) continue;
      if (--entry.pending == 0) maybeFinished.push_back(links[at].owner);
    }
    lastRead[reader] = kEnd;
  }
};

std::string JoinNames(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) {
    if (!text.empty()) text += ", ";
    text += "'" + name + "'";
  }
  return text;
}

// One cycle of `graph`: its vertices along its edges (the first vertex again at the end) and the
// edge indices of those edges; empty when there is none. Iterative depth-first search: flows may
// be long chains.
struct Cycle {
  std::vector<FlowVertex> vertices;
  std::vector<size_t> edges;
};

Cycle FindCycle(const FlowGraphType& graph) {
  const size_t count = boost::num_vertices(graph);
  enum class Mark : uint8_t { New, OnPath, Done };
  std::vector<Mark> marks(count, Mark::New);
  std::vector<FlowVertex> parent(count, 0);
  std::vector<size_t> parentEdge(count, 0);  // the index of the edge from parent
  const auto index = [&graph](const auto& edge) { return boost::get(boost::edge_index, graph.m_graph, edge); };
  using OutEdges = boost::graph_traits<FlowGraphType>::out_edge_iterator;
  for (FlowVertex start = 0; start < count; ++start) {
    if (marks[start] != Mark::New) continue;
    std::vector<std::pair<FlowVertex, std::pair<OutEdges, OutEdges>>> stack;
    marks[start] = Mark::OnPath;
    stack.push_back({start, boost::out_edges(start, graph)});
    while (!stack.empty()) {
      auto& [vertex, edges] = stack.back();
      if (edges.first == edges.second) {
        marks[vertex] = Mark::Done;
        stack.pop_back();
        continue;
      }
      const auto edge = *edges.first++;
      const FlowVertex next = boost::target(edge, graph);
      if (marks[next] == Mark::OnPath) {
        Cycle cycle{{next}, {index(edge)}};
        for (FlowVertex v = vertex; v != next; v = parent[v]) {
          cycle.vertices.push_back(v);
          cycle.edges.push_back(parentEdge[v]);
        }
        cycle.vertices.push_back(next);
        std::reverse(cycle.vertices.begin(), cycle.vertices.end());
        std::reverse(cycle.edges.begin(), cycle.edges.end());
        return cycle;
      }
      if (marks[next] == Mark::New) {
        marks[next] = Mark::OnPath;
        parent[next] = vertex;
        parentEdge[next] = index(edge);
        stack.push_back({next, boost::out_edges(next, graph)});
      }
    }
  }
  return {};
}

// " (flow file F, line 9: a -> b; line 10: b -> a)": where each connection of `cycle` is written,
// the file said again only where it changes; " (flow file F)" when no place is known.
std::string CyclePlaceText(const Cycle& cycle, const std::vector<std::string>& names, const std::string& flowFileText,
                           const EdgePlaces& edgePlaces) {
  const std::string receiving = flowFileText.empty() ? std::string() : "flow file " + flowFileText;
  std::vector<EdgePlace> places = edgePlaces ? edgePlaces(cycle.edges) : std::vector<EdgePlace>();
  places.resize(cycle.edges.size());
  const bool known = std::any_of(places.begin(), places.end(),
                                 [](const EdgePlace& place) { return !place.file.empty() || !place.note.empty(); });
  if (!known) return receiving.empty() ? std::string() : " (" + receiving + ")";
  std::string text;
  std::string lastFile;
  for (size_t i = 0; i < places.size(); ++i) {
    const EdgePlace& place = places[i];
    const std::string& file = place.file.empty() ? receiving : place.file;
    std::string where;
    if (file != lastFile) where = file;
    if (place.line != 0) where += (where.empty() ? "" : ", ") + ("line " + std::to_string(place.line));
    lastFile = file;
    text += (i == 0 ? "" : "; ") + (where.empty() ? std::string() : where + ": ") + names[i] + " -> " + names[i + 1];
    if (!place.note.empty()) text += " (" + place.note + ")";
  }
  return " (" + text + ")";
}

}  // namespace

std::string CycleText(const FlowGraphModel& model, const std::string& flowFileText, const EdgePlaces& edgePlaces) {
  const Cycle cycle = FindCycle(model.Graph().root);
  if (cycle.vertices.empty()) return {};
  std::vector<std::string> names;
  std::string text;
  for (const FlowVertex v : cycle.vertices) {
    names.push_back(model.GetNodeModel(v).name);
    text += (text.empty() ? "" : " -> ") + names.back();
  }
  return text + CyclePlaceText(cycle, names, flowFileText, edgePlaces);
}

std::vector<FlowVertex> TopologicalOrder(const FlowGraphType& graph) {
  // The library's depth-first search, with frames of a vertex and an edge count in place of its
  // frames of an optional edge and two iterators: a chain of nodes is as deep as it is long, and
  // the search was the costliest step of loading a long chain. (The edge iterators are random
  // access in traversal only, so they are moved by their own + and -, not by std::next.)
  enum : uint8_t { kWhite, kGray, kBlack };
  struct Frame {
    FlowVertex vertex;
    uint32_t done;  // edges followed
    uint32_t edges;
  };
  const size_t count = boost::num_vertices(graph);
  std::vector<FlowVertex> finished;
  finished.reserve(count);
  std::vector<uint8_t> color(count, kWhite);
  std::vector<Frame> stack;
  const auto enter = [&](FlowVertex vertex) {
    color[vertex] = kGray;
    const auto [first, last] = boost::out_edges(vertex, graph);
    stack.push_back({vertex, 0, static_cast<uint32_t>(last - first)});
  };
  for (FlowVertex start = 0; start < count; ++start) {
    if (color[start] != kWhite) continue;
    enter(start);
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.done == top.edges) {
        color[top.vertex] = kBlack;
        finished.push_back(top.vertex);
        stack.pop_back();
        continue;
      }
      const FlowVertex target = boost::target(*(boost::out_edges(top.vertex, graph).first + top.done), graph);
      ++top.done;
      if (color[target] == kGray) throw boost::not_a_dag();
      if (color[target] == kWhite) enter(target);  // invalidates `top`
    }
  }
  std::reverse(finished.begin(), finished.end());
  return finished;
}

void FlowOrdering::Order(FlowGraphModel& model, const std::string& flowFileText, const EdgePlaces& edgePlaces,
                         const NodePlaceTexts& nodePlaces) {
  FlowGraphType& root = model.Graph().root;
  const size_t vertexCount = boost::num_vertices(root);
  auto nameOf = [&model](FlowVertex v) -> const std::string& { return model.GetNodeModel(v).name; };
  // "'name' (flow file F, line L)" of each node, its file read once for all; the name alone where
  // its place is not known.
  auto namedAt = [&](const std::vector<FlowVertex>& vertices) {
    std::vector<std::string> places = nodePlaces ? nodePlaces(vertices) : std::vector<std::string>();
    places.resize(vertices.size());
    std::vector<std::string> texts;
    for (size_t i = 0; i < vertices.size(); ++i) {
      texts.push_back(Quoted(nameOf(vertices[i])) + (places[i].empty() ? "" : " (" + places[i] + ")"));
    }
    return texts;
  };
  const std::vector<SubgraphPair>& subgraphPairs = model.SubgraphPairs();
  const std::vector<std::string>& subgraphNames = model.SubgraphNames();

  processingOrder_.clear();
  CVLOG(LogLevel::Debug3) << "Topological ordering of graph:";
  std::vector<FlowVertex> sorted;
  try {
    sorted = TopologicalOrder(root);
  } catch (const boost::not_a_dag& error) {
    const std::string text =
        std::string(error.what()) + " The connections form a cycle: " + CycleText(model, flowFileText, edgePlaces);
    // A flow-file fault like every other refusal of a load (the library's own error is a
    // std::invalid_argument, which reaches Python as ValueError).
    ThrowFlowLoadError(text);
  }
  for (FlowVertex v : sorted) {
    CVLOG(LogLevel::Debug3) << "'" << nameOf(v) << "' ";
  }

  // Subgraph members: every vertex on a directed path from begin to end, found as the vertices
  // reachable from begin that also reach end (linear, where walking all paths is exponential). A
  // vertex on such a path lies between begin and end in the topological order, so neither search
  // goes past that stretch: a flow of many subgraphs costs the sum of their stretches, not the
  // rest of the flow once per subgraph.
  std::vector<size_t> position(vertexCount);
  for (size_t p = 0; p < sorted.size(); ++p) position[sorted[p]] = p;
  const size_t subgraphCount = subgraphPairs.size();
  std::vector<size_t> subgraphOf(vertexCount, NoSubgraph);
  std::vector<std::vector<FlowVertex>> members(subgraphCount);
  std::vector<uint32_t> mark(vertexCount, 0);
  uint32_t markValue = 0;
  for (size_t i = 0; i < subgraphCount; ++i) {
    const auto [begin, end] = subgraphPairs[i];
    if (begin == end) {
      members[i] = {begin};
    } else {
      // Forward from begin, then backward from end over the forward-reached vertices only.
      const uint32_t forward = ++markValue;
      std::vector<FlowVertex> stack{begin};
      mark[begin] = forward;
      while (!stack.empty()) {
        const FlowVertex u = stack.back();
        stack.pop_back();
        for (auto [e, eEnd] = boost::out_edges(u, root); e != eEnd; ++e) {
          const FlowVertex w = boost::target(*e, root);
          if (mark[w] != forward && position[w] <= position[end]) {
            mark[w] = forward;
            stack.push_back(w);
          }
        }
      }
      if (mark[end] == forward) {
        const uint32_t both = ++markValue;
        stack.push_back(end);
        mark[end] = both;
        while (!stack.empty()) {
          const FlowVertex u = stack.back();
          stack.pop_back();
          members[i].push_back(u);
          for (auto [e, eEnd] = boost::in_edges(u, root); e != eEnd; ++e) {
            const FlowVertex w = boost::source(*e, root);
            if (mark[w] == forward) {
              mark[w] = both;
              stack.push_back(w);
            }
          }
        }
        std::sort(members[i].begin(), members[i].end());
      }
    }
    if (members[i].empty()) {
      const std::vector<std::string> ends = namedAt({end, begin});
      ThrowFlowConfigurationError("Subgraph '" + subgraphNames[i] + "' in flow file " + flowFileText +
                                  ": its end node " + ends[0] + " cannot be reached from its begin node " + ends[1]);
    }
    for (FlowVertex v : members[i]) {
      if (subgraphOf[v] != NoSubgraph) {
        ThrowFlowConfigurationError("Subgraphs '" + subgraphNames[subgraphOf[v]] + "' and '" + subgraphNames[i] +
                                    "' in flow file " + flowFileText + " share node " + namedAt({v}).front() +
                                    ": subgraphs must not overlap or nest");
      }
      subgraphOf[v] = i;
    }
  }

  // Child subgraphs, their members added in ascending vertex order.
  std::vector<FlowGraphType*> children;
  if (root.num_children() == 0) {
    for (size_t i = 0; i < subgraphCount; ++i) {
      FlowGraphType& child = root.create_subgraph();
      for (FlowVertex v : members[i]) AddSubgraphMember(child, v);
    }
  }
  for (auto [c, cEnd] = root.children(); c != cEnd; ++c) children.push_back(&*c);

  subgraphOrders_.assign(subgraphCount, {});
  subgraphOfVertex_ = subgraphOf;
  for (size_t i = 0; i < subgraphCount; ++i) {
    CVLOG(LogLevel::Debug3) << "Topological ordering of subgraph:";
    for (FlowVertex local : TopologicalOrder(*children[i])) {
      const FlowVertex v = children[i]->local_to_global(local);
      CVLOG(LogLevel::Debug3) << "'" << nameOf(v) << "' ";
      subgraphOrders_[i].push_back(v);
    }
  }

  // Keep every subgraph contiguous: each subgraph becomes one block that stands where its first
  // vertex (its begin) stands in the topological order. A node outside that feeds a member but is
  // sorted behind the begin node would then run after the member that reads it, so the blocks and
  // the free vertices are ordered as a graph of their own, always taking the ready item that comes
  // first in the topological order. When the plain block order is valid, it is exactly that order.
  auto itemOf = [&](FlowVertex v) { return subgraphOf[v] == NoSubgraph ? v : vertexCount + subgraphOf[v]; };
  const size_t itemCount = vertexCount + subgraphCount;
  std::vector<size_t> pending(itemCount, 0);
  std::vector<bool> isItem(itemCount, false);
  for (FlowVertex v = 0; v < vertexCount; ++v) {
    isItem[itemOf(v)] = true;
    for (auto [e, eEnd] = boost::out_edges(v, root); e != eEnd; ++e) {
      const size_t to = itemOf(boost::target(*e, root));
      if (to != itemOf(v)) ++pending[to];
    }
  }
  auto keyOf = [&](size_t item) {
    return item < vertexCount ? position[item] : position[subgraphOrders_[item - vertexCount].front()];
  };
  using Ready = std::pair<size_t, size_t>;  // (position, item)
  std::priority_queue<Ready, std::vector<Ready>, std::greater<>> ready;
  size_t itemsLeft = 0;
  for (size_t item = 0; item < itemCount; ++item) {
    if (!isItem[item]) continue;
    ++itemsLeft;
    if (pending[item] == 0) ready.emplace(keyOf(item), item);
  }
  subgraphEmissionOrder_.clear();
  processingOrder_.reserve(vertexCount);
  while (!ready.empty()) {
    const size_t item = ready.top().second;
    ready.pop();
    --itemsLeft;
    const size_t first = processingOrder_.size();
    if (item < vertexCount) {
      processingOrder_.push_back(item);
    } else {
      const auto& block = subgraphOrders_[item - vertexCount];
      processingOrder_.insert(processingOrder_.end(), block.begin(), block.end());
      subgraphEmissionOrder_.push_back(item - vertexCount);
    }
    for (size_t p = first; p < processingOrder_.size(); ++p) {
      for (auto [e, eEnd] = boost::out_edges(processingOrder_[p], root); e != eEnd; ++e) {
        const size_t to = itemOf(boost::target(*e, root));
        if (to != item && --pending[to] == 0) ready.emplace(keyOf(to), to);
      }
    }
  }
  if (itemsLeft != 0) {
    std::vector<std::string> blocked;
    std::vector<FlowVertex> begins;
    for (size_t i = 0; i < subgraphCount; ++i) {
      if (pending[vertexCount + i] != 0) {
        blocked.push_back(subgraphNames[i]);
        begins.push_back(subgraphPairs[i].begin);
      }
    }
    const std::vector<std::string> beginTexts = namedAt(begins);
    std::string where;
    for (size_t i = 0; i < beginTexts.size(); ++i) {
      where += (i == 0 ? " (" : "; ") + Quoted(blocked[i]) + " begins at node " + beginTexts[i];
    }
    ThrowFlowConfigurationError("Subgraphs " + JoinNames(blocked) + " in flow file " + flowFileText +
                                " feed each other: no order keeps each of them contiguous" +
                                (where.empty() ? std::string() : where + ")"));
  }

  BuildProcessingRanges();
  CVLOG(LogLevel::Debug3) << "Subgraph corrected topological ordering";
  for (FlowVertex v : processingOrder_) {
    CVLOG(LogLevel::Debug3) << "'" << nameOf(v) << "' ";
  }
  AssignDataSlots(model);
  for (const auto& range : processingRanges_) {
    if (range.subgraph) {
      CVLOG(LogLevel::Debug1) << "Has subgraph, range: [" << range.begin << " " << range.end << "]";
    }
  }
}

void FlowOrdering::BuildProcessingRanges() {
  processingRanges_.clear();
  std::unordered_map<FlowVertex, size_t> firstOf;  // a subgraph's first vertex -> its index
  std::unordered_map<FlowVertex, size_t> memberOf;
  for (size_t i = 0; i < subgraphOrders_.size(); ++i) {
    for (FlowVertex v : subgraphOrders_[i]) memberOf.emplace(v, i);
  }
  const uint64_t n = processingOrder_.size();
  uint64_t start = 0;
  for (uint64_t p = 0; p < n; ++p) {
    auto member = memberOf.find(processingOrder_[p]);
    if (member == memberOf.end()) continue;
    const auto& block = subgraphOrders_[member->second];
    if (block.front() != processingOrder_[p]) continue;
    if (p > start) processingRanges_.push_back({start, p, false});
    processingRanges_.push_back({p, p + block.size(), true});
    start = p + block.size();
  }
  if (start < n) processingRanges_.push_back({start, n, false});
}

void FlowOrdering::TrackSlotUsers(const FlowGraphModel& model, FlowVertex vertex,
                                  std::vector<FlowVertex>& readers) const {
  const FlowGraphType& root = model.Graph().root;
  auto subgraphOf = [this](FlowVertex v) { return v < subgraphOfVertex_.size() ? subgraphOfVertex_[v] : NoSubgraph; };
  readers.clear();
  const size_t own = subgraphOf(vertex);
  for (auto [e, eEnd] = boost::out_edges(vertex, root); e != eEnd; ++e) {
    const FlowVertex w = boost::target(*e, root);
    readers.push_back(w);
    // A slot read inside a subgraph stays reserved until the subgraph's last node has run, since the
    // runner may repeat the subgraph within one tick.
    const size_t other = subgraphOf(w);
    if (other != NoSubgraph && other != own) readers.push_back(subgraphOrders_[other].back());
  }
  std::sort(readers.begin(), readers.end());
  readers.erase(std::unique(readers.begin(), readers.end()), readers.end());
}

void FlowOrdering::AssignDataSlots(FlowGraphModel& model) {
  const FlowGraphType& root = model.Graph().root;
  DataSlotAllocator slots(boost::num_vertices(root));
  std::vector<FlowVertex> readers;  // of one node, ascending
  // The node that last took each slot among its inputs: a slot is taken once per node, in the
  // order of its connections, without a search of the inputs taken so far (a node of many parents).
  std::vector<FlowVertex> takenBy(boost::num_vertices(root) + 2, DataSlotAllocator::kNoOwner);
  for (FlowVertex v : processingOrder_) {
    NodeModelRecord& record = model.GetNodeModel(v);
    const bool isRoot = boost::in_degree(v, root) == 0;
    if (isRoot) {
      record.flags |= NodeFlags::Root;
    } else {
      record.flags &= ~NodeFlags::Root;
    }
    if ((record.flags & NodeFlags::InPlace) == 0) {
      slots.ReleaseFinished();
      const uint64_t slot = slots.Take();
      TrackSlotUsers(model, v, readers);
      slots.Track(v, slot, readers);
      record.dataSlot = static_cast<uint32_t>(slot);
    } else if (!isRoot) {
      const FlowVertex parent = boost::source(*boost::in_edges(v, root).first, root);
      record.dataSlot = model.GetNodeModel(parent).dataSlot;
      if (const auto owner = slots.OwnerOf(record.dataSlot)) {
        TrackSlotUsers(model, v, readers);
        slots.AddReaders(*owner, readers);
      }
    } else {
      record.dataSlot = 0;
    }
    CVLOG(LogLevel::Debug3) << "Node '" << record.name << "' data slot: " << record.dataSlot;
    slots.ReaderDone(v);

    record.inputs.clear();
    if (isRoot) {
      record.inputs.push_back(0);
    } else {
      for (auto [e, eEnd] = boost::in_edges(v, root); e != eEnd; ++e) {
        const uint32_t slot = model.GetNodeModel(boost::source(*e, root)).dataSlot;
        if (takenBy[slot] != v) {
          takenBy[slot] = v;
          record.inputs.push_back(slot);
        }
      }
    }
  }
  recordCount_ = slots.nextSlot;
}

}  // namespace Quillon::Corvane
