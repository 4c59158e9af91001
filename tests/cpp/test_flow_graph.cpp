// Ordering of flow graphs: topological order, contiguous subgraphs, ranges, data slots and inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/graph/topological_sort.hpp>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "Core/CorvaneExceptions.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "FlowTestSupport.hpp"
#include "flowfile/FlowBuildContext.hpp"
#include "flowfile/FlowGraph.hpp"
#include "flowfile/FlowGraphviz.hpp"

namespace {

using namespace Quillon::Corvane;
using Quillon::Serialization::Fnv1a32;

struct NodeShape {
  std::string name;
  bool inPlace = false;
};

struct GraphShape {
  std::vector<NodeShape> nodes;
  std::vector<std::pair<std::string, std::string>> edges;
  std::vector<std::array<std::string, 3>> subgraphs;  // name, begin, end
};

void Build(FlowBuildContext& context, const GraphShape& shape) {
  FlowTest::PretendFlowFile(context);
  for (const auto& node : shape.nodes) {
    NodeModelRecord record;
    record.name = node.name;
    record.id = Fnv1a32(node.name);
    record.implementation = ImplementationCPP;
    if (node.inPlace) record.flags |= NodeFlags::InPlace;
    context.AddNode(record);
  }
  for (const auto& [from, to] : shape.edges) ASSERT_TRUE(context.AddConnection(from, to)) << from << "->" << to;
  for (const auto& [name, begin, end] : shape.subgraphs) {
    context.Model().AddSubgraph(name, context.Model().NodeNames().at(begin), context.Model().NodeNames().at(end));
  }
}

std::string RangesText(const FlowBuildContext& context) {
  std::string text;
  for (const auto& range : context.Ordering().ProcessingRanges()) {
    if (!text.empty()) text += " ";
    text += "[" + std::to_string(range.begin) + "," + std::to_string(range.end) + ")" + (range.subgraph ? "s" : "");
  }
  return text;
}

struct OrderCase {
  std::string title;
  GraphShape graph;
  std::vector<std::string> order;
  std::vector<uint32_t> slots;                // along the order
  std::vector<std::vector<uint32_t>> inputs;  // along the order
  uint64_t recordCount;
  std::string ranges;
};

TEST(FlowGraphOrdering, OrderSlotsInputsAndRanges) {
  const std::vector<OrderCase> cases = {
      {"three unconnected nodes run in reverse",
       {{{"P"}, {"Q"}, {"R"}}, {}, {}},
       {"R", "Q", "P"},
       {1, 1, 1},
       {{0}, {0}, {0}},
       2,
       "[0,3)"},
      {"branches follow the order edges were added",
       {{{"P"}, {"Q"}, {"R"}}, {{"P", "Q"}, {"P", "R"}}, {}},
       {"P", "R", "Q"},
       {1, 2, 2},
       {{0}, {1}, {1}},
       3,
       "[0,3)"},
      {"the other edge order",
       {{{"P"}, {"Q"}, {"R"}}, {{"P", "R"}, {"P", "Q"}}, {}},
       {"P", "Q", "R"},
       {1, 2, 2},
       {{0}, {1}, {1}},
       3,
       "[0,3)"},
      {"a chain reuses the slot nobody reads any more",
       {{{"src"}, {"a"}, {"b"}}, {{"src", "a"}, {"a", "b"}}, {}},
       {"src", "a", "b"},
       {1, 2, 1},
       {{0}, {1}, {2}},
       3,
       "[0,3)"},
      {"an in-place node shares its parent's slot",
       {{{"src"}, {"f", true}, {"g"}}, {{"src", "f"}, {"f", "g"}}, {}},
       {"src", "f", "g"},
       {1, 1, 2},
       {{0}, {1}, {1}},
       3,
       "[0,3)"},
      {"an in-place root writes the tick frame",
       {{{"solo", true}, {"c"}}, {{"solo", "c"}}, {}},
       {"solo", "c"},
       {0, 1},
       {{0}, {0}},
       2,
       "[0,2)"},
      {"a duplicate edge gives the input once",
       {{{"src"}, {"n"}}, {{"src", "n"}, {"src", "n"}}, {}},
       {"src", "n"},
       {1, 2},
       {{0}, {1}},
       3,
       "[0,2)"},
      {"a diamond joins in edge order",
       {{{"s"}, {"a"}, {"b"}, {"j"}}, {{"s", "a"}, {"s", "b"}, {"a", "j"}, {"b", "j"}}, {}},
       {"s", "b", "a", "j"},
       {1, 2, 3, 1},
       {{0}, {1}, {1}, {3, 2}},
       4,
       "[0,4)"},
      {"a one-node subgraph",
       {{{"x"}, {"y"}, {"z"}}, {{"x", "y"}, {"y", "z"}}, {{"one", "y", "y"}}},
       {"x", "y", "z"},
       {1, 2, 1},
       {{0}, {1}, {2}},
       3,
       "[0,1) [1,2)s [2,3)"},
      // The feeding node x is sorted behind the subgraph's begin b; it must still run before m, which
      // reads it, so it goes in front of the whole subgraph.
      {"a node feeding a subgraph member runs before the subgraph",
       {{{"x"}, {"b"}, {"m"}, {"e"}}, {{"x", "m"}, {"b", "m"}, {"m", "e"}}, {{"blk", "b", "e"}}},
       {"x", "b", "m", "e"},
       {1, 2, 3, 2},
       {{0}, {0}, {1, 2}, {3}},
       4,
       "[0,1) [1,4)s"},
      // src's slot is read inside the subgraph, so it is held until the subgraph's last node e has run.
      {"a slot read inside a subgraph is held to its end",
       {{{"src"}, {"b"}, {"m"}, {"e"}}, {{"src", "b"}, {"b", "m"}, {"m", "e"}, {"src", "m"}}, {{"blk", "b", "e"}}},
       {"src", "b", "m", "e"},
       {1, 2, 3, 2},
       {{0}, {1}, {2, 1}, {3}},
       4,
       "[0,1) [1,4)s"},
      {"two subgraphs in the order of their blocks",
       {{{"a1"}, {"a2"}, {"b1"}, {"b2"}}, {{"a1", "a2"}, {"b1", "b2"}}, {{"A", "a1", "a2"}, {"B", "b1", "b2"}}},
       {"b1", "b2", "a1", "a2"},
       {1, 2, 1, 2},
       {{0}, {1}, {0}, {1}},
       3,
       "[0,2)s [2,4)s"},
      {"an empty flow", {{}, {}, {}}, {}, {}, {}, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    FlowBuildContext context;
    Build(context, c.graph);
    const FlowTest::LogCapture quiet;
    context.OrderGraph();
    std::vector<std::string> order;
    std::vector<uint32_t> slots;
    std::vector<std::vector<uint32_t>> inputs;
    for (FlowVertex v : context.Ordering().ProcessingOrder()) {
      const NodeModelRecord& record = context.GetNodeModel(v);
      order.push_back(record.name);
      slots.push_back(record.dataSlot);
      inputs.push_back(record.inputs);
      EXPECT_EQ((record.flags & NodeFlags::Root) != 0, boost::in_degree(v, context.Graph().root) == 0) << record.name;
    }
    EXPECT_EQ(order, c.order);
    EXPECT_EQ(slots, c.slots);
    EXPECT_EQ(inputs, c.inputs);
    EXPECT_EQ(context.Ordering().RecordCount(), c.recordCount);
    EXPECT_EQ(RangesText(context), c.ranges);
  }
}

// The data slots and inputs of an ordered flow as a plain reading of the rule gives them: a node
// takes the smallest slot that no node still to run reads (one in place takes its parent's, and its
// readers read that), a slot read inside a subgraph stays taken to the subgraph's last node.
std::pair<std::vector<uint32_t>, std::vector<std::vector<uint32_t>>> SlotsByTheRule(const FlowBuildContext& context) {
  const FlowGraphType& root = context.Graph().root;
  const size_t count = boost::num_vertices(root);
  std::vector<size_t> subgraphOf(count, SIZE_MAX);
  const auto& orders = context.Ordering().SubgraphOrders();
  for (size_t i = 0; i < orders.size(); ++i) {
    for (FlowVertex v : orders[i]) subgraphOf[v] = i;
  }
  std::map<uint32_t, std::set<FlowVertex>> waiting;  // by slot: the readers yet to run
  std::vector<uint32_t> slotOf(count, 0);
  std::vector<uint32_t> slots;
  std::vector<std::vector<uint32_t>> inputs;
  uint32_t next = 1;
  auto readersOf = [&](FlowVertex v) {
    std::set<FlowVertex> readers;
    for (auto [e, end] = boost::out_edges(v, root); e != end; ++e) {
      const FlowVertex w = boost::target(*e, root);
      readers.insert(w);
      if (subgraphOf[w] != SIZE_MAX && subgraphOf[w] != subgraphOf[v]) readers.insert(orders[subgraphOf[w]].back());
    }
    return readers;
  };
  for (FlowVertex v : context.Ordering().ProcessingOrder()) {
    const bool isRoot = boost::in_degree(v, root) == 0;
    if ((context.GetNodeModel(v).flags & NodeFlags::InPlace) == 0) {
      uint32_t slot = 1;
      while (slot < next && waiting.count(slot) != 0) ++slot;
      if (slot == next) ++next;
      slotOf[v] = slot;
      waiting[slot] = readersOf(v);
    } else if (!isRoot) {
      slotOf[v] = slotOf[boost::source(*boost::in_edges(v, root).first, root)];
      if (const auto held = waiting.find(slotOf[v]); held != waiting.end()) held->second.merge(readersOf(v));
    }
    for (auto held = waiting.begin(); held != waiting.end();) {
      held->second.erase(v);
      held = held->second.empty() ? waiting.erase(held) : std::next(held);
    }
    slots.push_back(slotOf[v]);
    std::vector<uint32_t> read;
    for (auto [e, end] = boost::in_edges(v, root); e != end; ++e) {
      const uint32_t slot = slotOf[boost::source(*e, root)];
      if (std::find(read.begin(), read.end(), slot) == read.end()) read.push_back(slot);
    }
    inputs.push_back(isRoot ? std::vector<uint32_t>{0} : read);
  }
  return {slots, inputs};
}

TEST(FlowGraphOrdering, SlotsFollowTheRuleInRandomFlows) {
  // Random acyclic flows of up to 40 nodes: edges from earlier to later nodes, a third of the nodes
  // in place, in some a subgraph over a stretch of a chain.
  std::mt19937 random(2718);
  for (int round = 0; round < 300; ++round) {
    const int count = 2 + static_cast<int>(random() % 39);
    GraphShape shape;
    for (int i = 0; i < count; ++i) shape.nodes.push_back({"n" + std::to_string(i), random() % 3 == 0});
    for (int i = 1; i < count; ++i) {
      for (int edges = static_cast<int>(random() % 3); edges >= 0; --edges) {
        shape.edges.emplace_back("n" + std::to_string(random() % i), "n" + std::to_string(i));
      }
    }
    if (round % 4 == 0 && count > 4) {
      const int begin = 1 + static_cast<int>(random() % (count - 3));
      for (int i = begin; i < begin + 2; ++i) {
        shape.edges.emplace_back("n" + std::to_string(i), "n" + std::to_string(i + 1));
        shape.nodes[i + 1].inPlace = false;
      }
      shape.nodes[begin].inPlace = false;
      shape.subgraphs.push_back({"s", "n" + std::to_string(begin), "n" + std::to_string(begin + 2)});
    }
    SCOPED_TRACE(round);
    FlowBuildContext context;
    Build(context, shape);
    const FlowTest::LogCapture quiet;
    try {
      context.OrderGraph();
    } catch (const std::exception&) {
      continue;  // a subgraph that cannot be kept together
    }
    std::vector<uint32_t> slots;
    std::vector<std::vector<uint32_t>> inputs;
    for (FlowVertex v : context.Ordering().ProcessingOrder()) {
      slots.push_back(context.GetNodeModel(v).dataSlot);
      inputs.push_back(context.GetNodeModel(v).inputs);
    }
    const auto [expectedSlots, expectedInputs] = SlotsByTheRule(context);
    ASSERT_EQ(slots, expectedSlots);
    ASSERT_EQ(inputs, expectedInputs);
  }
}

TEST(FlowGraphOrdering, RootFlagIsClearedOnNodesWithParents) {
  FlowBuildContext context;
  NodeModelRecord record;
  for (const char* name : {"a", "b"}) {
    record.name = name;
    record.id = Fnv1a32(name);
    record.flags = NodeFlags::Root | NodeFlags::TapOutput;
    context.AddNode(record);
  }
  context.AddConnection("a", "b");
  context.OrderGraph();
  EXPECT_EQ(context.GetNodeModel(context.Model().NodeNames().at("a")).flags, NodeFlags::Root | NodeFlags::TapOutput);
  EXPECT_EQ(context.GetNodeModel(context.Model().NodeNames().at("b")).flags, NodeFlags::TapOutput);
}

TEST(FlowGraphOrdering, CyclesAreRefused) {
  // The graph library's text first, then the nodes of one cycle.
  const std::vector<std::pair<GraphShape, std::string>> cycles = {
      {{{{"P"}, {"Q"}}, {{"P", "Q"}, {"Q", "P"}}, {}}, "P -> Q -> P"},
      {{{{"P"}}, {{"P", "P"}}, {}}, "P -> P"},
      {{{{"a"}, {"b"}, {"c"}, {"d"}}, {{"a", "b"}, {"b", "c"}, {"c", "d"}, {"d", "b"}}, {}}, "b -> c -> d -> b"},
  };
  for (const auto& [shape, cycle] : cycles) {
    FlowBuildContext context;
    Build(context, shape);
    try {
      context.OrderGraph();
      ADD_FAILURE() << "a cycle was accepted";
    } catch (const FlowLoadError& error) {
      EXPECT_EQ(std::string(error.what()),
                "The graph must be a DAG. The connections form a cycle: " + cycle + " (flow file /flows/test.xml)");
    }
  }
}

TEST(FlowGraphOrdering, SubgraphsThatWouldLoseNodesAreRefusedWithTheirNames) {
  struct Case {
    std::string title;
    GraphShape graph;
    std::vector<std::string> expected;  // parts of the message
  };
  const std::vector<Case> cases = {
      {"end not reachable from begin",
       {{{"b"}, {"e"}}, {}, {{"lonely", "b", "e"}}},
       {"Subgraph 'lonely'", "/flows/test.xml", "'e'", "'b'", "cannot be reached"}},
      {"end before begin", {{{"b"}, {"e"}}, {{"e", "b"}}, {{"back", "b", "e"}}}, {"Subgraph 'back'"}},
      {"overlapping subgraphs",
       {{{"a"}, {"b"}, {"c"}, {"d"}},
        {{"a", "b"}, {"b", "c"}, {"c", "d"}},
        {{"first", "a", "c"}, {"second", "b", "d"}}},
       {"Subgraphs 'first' and 'second'", "share node 'b'"}},
      {"nested subgraphs",
       {{{"a"}, {"b"}, {"c"}, {"d"}}, {{"a", "b"}, {"b", "c"}, {"c", "d"}}, {{"outer", "a", "d"}, {"inner", "b", "c"}}},
       {"'outer' and 'inner'", "share node 'b'"}},
      {"subgraphs feeding each other",
       {{{"s1"}, {"a1"}, {"a2"}, {"e1"}, {"s2"}, {"b1"}, {"b2"}, {"e2"}},
        {{"s1", "a1"},
         {"s1", "a2"},
         {"a1", "e1"},
         {"a2", "e1"},
         {"s2", "b1"},
         {"s2", "b2"},
         {"b1", "e2"},
         {"b2", "e2"},
         {"a1", "b1"},
         {"b2", "a2"}},
        {{"S1", "s1", "e1"}, {"S2", "s2", "e2"}}},
       {"Subgraphs 'S1', 'S2'", "feed each other"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    FlowBuildContext context;
    Build(context, c.graph);
    try {
      context.OrderGraph();
      ADD_FAILURE() << "accepted";
    } catch (const FlowConfigurationError& error) {
      for (const auto& part : c.expected)
        EXPECT_NE(std::string(error.what()).find(part), std::string::npos) << error.what();
    }
  }
}

TEST(FlowGraphOrdering, SubgraphOverManyDiamondsIsCollectedWhole) {
  // 2^60 paths from begin to end: members must be found without walking them.
  GraphShape shape;
  shape.nodes.push_back({"n0"});
  for (int i = 0; i < 60; ++i) {
    const std::string from = "n" + std::to_string(i);
    const std::string to = "n" + std::to_string(i + 1);
    shape.nodes.push_back({"l" + std::to_string(i)});
    shape.nodes.push_back({"r" + std::to_string(i)});
    shape.nodes.push_back({to});
    for (const std::string& mid : {"l" + std::to_string(i), "r" + std::to_string(i)}) {
      shape.edges.push_back({from, mid});
      shape.edges.push_back({mid, to});
    }
  }
  shape.nodes.push_back({"outside"});
  shape.edges.push_back({"n60", "outside"});
  shape.subgraphs.push_back({"diamonds", "n0", "n60"});
  FlowBuildContext context;
  Build(context, shape);
  context.OrderGraph();
  ASSERT_EQ(context.Ordering().SubgraphOrders().size(), 1u);
  EXPECT_EQ(context.Ordering().SubgraphOrders()[0].size(), 181u);
  EXPECT_EQ(RangesText(context), "[0,181)s [181,182)");
}

// A subgraph's members are the nodes on a path from its begin to its end, whatever lies between
// them in the processing order and beyond its end: random flows against the two searches done
// over the whole graph.
TEST(FlowGraphOrdering, SubgraphMembersAreTheNodesOnAPathFromBeginToEnd) {
  std::mt19937 random(7);
  size_t checked = 0;
  for (int round = 0; round < 600; ++round) {
    constexpr size_t count = 12;
    GraphShape shape;
    for (size_t i = 0; i < count; ++i) shape.nodes.push_back({"n" + std::to_string(i)});
    std::vector<std::vector<size_t>> out(count);
    for (int e = 0; e < 20; ++e) {
      size_t a = random() % count, b = random() % count;
      if (a == b) continue;
      if (a > b) std::swap(a, b);  // acyclic: edges go from lower to higher numbers
      if (std::find(out[a].begin(), out[a].end(), b) != out[a].end()) continue;
      out[a].push_back(b);
      shape.edges.push_back({"n" + std::to_string(a), "n" + std::to_string(b)});
    }
    const size_t begin = random() % count, end = random() % count;
    // Reach over the whole graph: forward from begin, and which nodes reach end.
    std::vector<bool> reached(count, false), reaches(count, false);
    reached[begin] = true;
    for (size_t v = 0; v < count; ++v) {
      if (!reached[v]) continue;
      for (size_t w : out[v]) reached[w] = true;
    }
    reaches[end] = true;
    for (size_t v = count; v-- > 0;) {
      for (size_t w : out[v]) reaches[v] = reaches[v] || reaches[w];
    }
    std::set<std::string> expected;
    for (size_t v = 0; v < count; ++v) {
      if (reached[v] && reaches[v]) expected.insert("n" + std::to_string(v));
    }
    if (expected.empty()) continue;  // refused: its end cannot be reached
    shape.subgraphs.push_back({"s", "n" + std::to_string(begin), "n" + std::to_string(end)});
    FlowBuildContext context;
    Build(context, shape);
    try {
      context.OrderGraph();
    } catch (const std::exception& e) {
      continue;  // members fed from outside between them: no contiguous order, as the next test shows
    }
    std::set<std::string> members;
    for (FlowVertex v : context.Ordering().SubgraphOrders().at(0)) members.insert(context.GetNodeModel(v).name);
    EXPECT_EQ(members, expected) << "round " << round;
    ++checked;
  }
  EXPECT_GT(checked, 100u);
}

// Local edges of a child as (local source, local target, root edge index), in out-edge order per
// local vertex, then in in-edge order per local vertex.
std::vector<std::array<size_t, 3>> LocalEdges(const FlowGraphType& child) {
  std::vector<std::array<size_t, 3>> edges;
  const FlowGraphType& root = child.root();
  for (auto [v, vEnd] = boost::vertices(child); v != vEnd; ++v) {
    for (auto [e, eEnd] = boost::out_edges(*v, child); e != eEnd; ++e) {
      edges.push_back({boost::source(*e, child), boost::target(*e, child),
                       boost::get(boost::edge_index, root, child.local_to_global(*e))});
    }
    for (auto [e, eEnd] = boost::in_edges(*v, child); e != eEnd; ++e) {
      edges.push_back({boost::source(*e, child), boost::target(*e, child),
                       boost::get(boost::edge_index, root, child.local_to_global(*e))});
    }
  }
  return edges;
}

TEST(FlowGraphOrdering, SubgraphMembersAreAddedAsTheGraphLibraryAddsThem) {
  std::mt19937 random(11);
  for (int round = 0; round < 200; ++round) {
    constexpr size_t vertexCount = 10;
    FlowGraph byLibrary;
    FlowGraph byUs;
    for (size_t i = 0; i < vertexCount; ++i) {
      boost::add_vertex(byLibrary.root);
      boost::add_vertex(byUs.root);
    }
    std::uniform_int_distribution<size_t> pick(0, vertexCount - 1);
    for (int e = 0; e < 25; ++e) {
      size_t a = pick(random);
      size_t b = pick(random);
      if (a == b) continue;
      if (a > b) std::swap(a, b);
      if (e % 2) std::swap(a, b);  // edges both ways between numbers, still acyclic per pair only
      boost::add_edge(a, b, byLibrary.root);
      boost::add_edge(a, b, byUs.root);
      if (e % 5 == 0) {  // a parallel edge
        boost::add_edge(a, b, byLibrary.root);
        boost::add_edge(a, b, byUs.root);
      }
    }
    std::vector<FlowVertex> members;
    for (size_t v = 0; v < vertexCount; ++v) {
      if (pick(random) % 2 == 0) members.push_back(v);
    }
    FlowGraphType& libraryChild = byLibrary.root.create_subgraph();
    FlowGraphType& ourChild = byUs.root.create_subgraph();
    for (FlowVertex v : members) {
      boost::add_vertex(v, libraryChild);
      AddSubgraphMember(ourChild, v);
    }
    ASSERT_EQ(boost::num_vertices(ourChild), boost::num_vertices(libraryChild));
    for (size_t local = 0; local < members.size(); ++local) {
      EXPECT_EQ(ourChild.local_to_global(local), libraryChild.local_to_global(local));
    }
    EXPECT_EQ(LocalEdges(ourChild), LocalEdges(libraryChild)) << "round " << round;
  }
}

TEST(FlowGraphOrdering, TopologicalOrderIsTheGraphLibrarysInRootsAndSubgraphs) {
  // Random graphs with parallel edges, each acyclic or given a cycle (a self loop among them): the
  // order, or the refusal, is the library's topological sort's, in the root and in a child.
  std::mt19937 random(23);
  const auto libraryOrder = [](const FlowGraphType& graph) {
    std::vector<FlowVertex> finished;
    boost::topological_sort(graph, std::back_inserter(finished));
    std::reverse(finished.begin(), finished.end());
    return finished;
  };
  const auto compare = [&](const FlowGraphType& graph, const std::string& what) {
    std::optional<std::vector<FlowVertex>> expected;
    try {
      expected = libraryOrder(graph);
    } catch (const boost::not_a_dag&) {
    }
    if (expected) {
      EXPECT_EQ(TopologicalOrder(graph), *expected) << what;
    } else {
      EXPECT_THROW(TopologicalOrder(graph), boost::not_a_dag) << what;
    }
  };
  for (int round = 0; round < 300; ++round) {
    const size_t vertexCount = 1 + round % 24;
    FlowGraph graph;
    for (size_t i = 0; i < vertexCount; ++i) boost::add_vertex(graph.root);
    std::uniform_int_distribution<size_t> pick(0, vertexCount - 1);
    const int edgeCount = static_cast<int>(random() % (3 * vertexCount + 1));
    const int cycle = round % 3;  // 0: none, 1: a back edge, 2: a self loop
    for (int e = 0; e < edgeCount; ++e) {
      size_t a = pick(random);
      size_t b = pick(random);
      if (a == b) continue;
      if (a > b) std::swap(a, b);  // forward only: acyclic
      boost::add_edge(a, b, graph.root);
      if (e % 4 == 0) boost::add_edge(a, b, graph.root);
    }
    if (cycle == 1 && boost::num_edges(graph.root) > 0) {
      const auto edge = *boost::edges(graph.root).first;
      boost::add_edge(boost::target(edge, graph.root), boost::source(edge, graph.root), graph.root);
    } else if (cycle == 2) {
      const size_t v = pick(random);
      boost::add_edge(v, v, graph.root);
    }
    compare(graph.root, "root, round " + std::to_string(round));
    FlowGraphType& child = graph.root.create_subgraph();
    for (size_t v = 0; v < vertexCount; ++v) {
      if (pick(random) % 3 != 0) AddSubgraphMember(child, v);
    }
    compare(child, "child, round " + std::to_string(round));
  }
  // A chain as deep as a long flow.
  FlowGraph chain;
  constexpr size_t kLength = 50000;
  for (size_t i = 0; i < kLength; ++i) boost::add_vertex(chain.root);
  for (size_t i = kLength - 1; i > 0; --i) boost::add_edge(i, i - 1, chain.root);
  compare(chain.root, "chain");
}

TEST(FlowGraphOrdering, SubgraphLabelsCarryTheirPlaceInTheOrder) {
  // Declared A, B, C; connected B -> C -> A, so the blocks run B, C, A.
  GraphShape shape{{{"a1"}, {"a2"}, {"b1"}, {"b2"}, {"c1"}, {"c2"}},
                   {{"a1", "a2"}, {"b1", "b2"}, {"c1", "c2"}, {"b2", "c1"}, {"c2", "a1"}},
                   {{"A", "a1", "a2"}, {"B", "b1", "b2"}, {"C", "c1", "c2"}}};
  FlowBuildContext context;
  Build(context, shape);
  context.OrderGraph();
  EXPECT_EQ(context.Ordering().SubgraphEmissionOrder(), (std::vector<size_t>{1, 2, 0}));
  std::vector<std::string> labels;
  std::vector<std::string> names;
  const auto presented = PresentFlowGraph(context);
  for (auto [c, end] = presented->root.children(); c != end; ++c) {
    labels.push_back(boost::get_property(*c, boost::graph_graph_attribute).at("label"));
    names.push_back(boost::get_property(*c, boost::graph_name));
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"A (2)", "B (0)", "C (1)"}));
  EXPECT_EQ(names, (std::vector<std::string>{"cluster_0", "cluster_1", "cluster_2"}));
}

TEST(FlowGraphOrdering, VertexAttributesShowSlotAndImplementation) {
  FlowBuildContext context;
  NodeModelRecord record;
  record.name = "fir";
  record.id = Fnv1a32("fir");
  record.implementation = ImplementationPYTHON;
  context.AddNode(record);
  record.name = "odd";
  record.id = Fnv1a32("odd");
  record.implementation = ImplementationUnknown;
  record.flags = NodeFlags::InPlace;
  context.AddNode(record);
  context.OrderGraph();
  const auto presented = PresentFlowGraph(context);
  auto attributes = boost::get(boost::vertex_attribute, presented->root);
  EXPECT_EQ(attributes[context.Model().NodeNames().at("fir")].at("label"), "fir\\n[1]\\r");
  EXPECT_EQ(attributes[context.Model().NodeNames().at("fir")].at("fillcolor"), "#0984e3");
  EXPECT_EQ(attributes[context.Model().NodeNames().at("odd")].at("label"), "odd\\n[0]\\r");
  EXPECT_EQ(attributes[context.Model().NodeNames().at("odd")].at("fillcolor"), "");
  EXPECT_EQ(boost::get_property(presented->root, boost::graph_name), "G");
}

TEST(FlowGraphOrdering, ConnectionsToUnknownNodesAreLoggedAndSkipped) {
  FlowBuildContext context;
  Build(context, {{{"a"}, {"b"}}, {}, {}});
  const FlowTest::LogCapture log;
  EXPECT_FALSE(context.AddConnection("ghost", "b"));
  EXPECT_FALSE(context.AddConnection("a", "phantom"));
  EXPECT_FALSE(context.AddConnection("ghost", "phantom"));
  EXPECT_FALSE(context.AddConnection("a", "bb"));
  EXPECT_TRUE(context.AddConnection("a", "b"));
  EXPECT_EQ(log.Text(),
            "Connection source not found: ghost, destination: b (flow file /flows/test.xml: no node is named 'ghost', "
            "the connection is "
            "skipped)\n"
            "Connection destination not found: phantom, source: a (flow file /flows/test.xml: no node is named "
            "'phantom', the connection is "
            "skipped)\n"
            "Connection source not found: ghost, destination: phantom (flow file /flows/test.xml: no node is named "
            "'ghost', the connection is "
            "skipped)\n"
            "Connection destination not found: bb, source: a (flow file /flows/test.xml: no node is named 'bb', the "
            "connection is skipped; "
            "closest: 'b', 'a')\n");
  EXPECT_EQ(boost::num_edges(context.Graph().root), 1u);
}

TEST(FlowGraphOrdering, RootsAndLeaves) {
  FlowBuildContext context;
  Build(context,
        {{{"s1"}, {"s2"}, {"m"}, {"t1"}, {"t2"}, {"alone"}}, {{"s1", "m"}, {"s2", "m"}, {"m", "t1"}, {"m", "t2"}}, {}});
  auto vertexOf = [&](const char* name) { return context.Model().NodeNames().at(name); };
  EXPECT_EQ(FlowBuildContext::FindRoots(context.Graph()),
            (std::set<FlowVertex>{vertexOf("s1"), vertexOf("s2"), vertexOf("alone")}));
  EXPECT_EQ(FlowBuildContext::FindLeaves(context.Graph()),
            (std::set<FlowVertex>{vertexOf("t1"), vertexOf("t2"), vertexOf("alone")}));
}

TEST(FlowGraphOrdering, VertexWithoutRecordIsAnInvalidNodeModelId) {
  FlowBuildContext context;
  boost::add_vertex(context.Graph().root);
  try {
    context.OrderGraph();
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Invalid node model id");
  }
}

}  // namespace
