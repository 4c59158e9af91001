#pragma once
// The directed flow graph: one vertex per node, edges in the order connections were added (also
// incoming edges) and child subgraphs in creation order. Presentation (labels, colours) is no part
// of it: the Graphviz writer adds that to a copy of its own. Include only where the graph itself is
// worked on.
#include <algorithm>
#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/subgraph.hpp>
#include <vector>

#include "flowfile/FlowGraphModel.hpp"

namespace Quillon::Corvane {

// The edge index is what the subgraph adaptor needs to tell a root edge from its local copies.
using FlowGraphBase = boost::adjacency_list<boost::vecS, boost::vecS, boost::bidirectionalS, boost::no_property,
                                            boost::property<boost::edge_index_t, std::size_t>>;

using FlowGraphType = boost::subgraph<FlowGraphBase>;
static_assert(std::is_same_v<boost::graph_traits<FlowGraphType>::vertex_descriptor, FlowVertex>);

struct FlowGraph {
  FlowGraphType root;
};

// Adds root vertex `vertex` to the child subgraph `child` with the edges between it and the child's
// vertices: the same local numbering and local edge order as boost::add_vertex(vertex, child), but
// found through the vertex's own edges instead of a scan over every vertex of the root graph.
// A template for the Graphviz writer's attributed copy of the graph as well.
template <class Subgraph>
void AddSubgraphMember(Subgraph& child, FlowVertex vertex) {
  Subgraph& root = child.root();
  if (child.find_vertex(vertex).second) return;
  const FlowVertex local = boost::add_vertex(child.m_graph);
  child.m_global_vertex.push_back(vertex);
  child.m_local_vertex[vertex] = local;
  for (auto [e, end] = boost::out_edges(vertex, root); e != end; ++e) {
    const auto [target, member] = child.find_vertex(boost::target(*e, root));
    if (member) child.local_add_edge(local, target, *e);
  }
  // The library adds the incoming edges source by source in ascending order, each source's edges in
  // the order it holds them; parallel edges keep that order among themselves in the target's list.
  std::vector<typename Subgraph::edge_descriptor> incoming;
  for (auto [e, end] = boost::in_edges(vertex, root); e != end; ++e) {
    const FlowVertex source = boost::source(*e, root);
    if (source != vertex && child.find_vertex(source).second) incoming.push_back(*e);
  }
  std::stable_sort(incoming.begin(), incoming.end(),
                   [&root](const auto& a, const auto& b) { return boost::source(a, root) < boost::source(b, root); });
  for (const auto& e : incoming) child.local_add_edge(child.global_to_local(boost::source(e, root)), local, e);
}

// Topological order of `graph` (root or child, in its own vertex numbers): depth first from vertex
// 0, then from every vertex not yet reached in ascending order, following outgoing edges in the
// order they were added; the reverse of the finishing order. A cycle throws boost::not_a_dag
// ("The graph must be a DAG.").
std::vector<FlowVertex> TopologicalOrder(const FlowGraphType& graph);

}  // namespace Quillon::Corvane
