#pragma once
// The directed flow graph: one vertex per node, edges in the order connections were added (also
// incoming edges), child subgraphs in creation order, and the Graphviz attribute maps the writer
// for graphs with subgraphs expects. Include only where the graph itself is worked on.
#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/graphviz.hpp>
#include <boost/graph/subgraph.hpp>
#include <map>
#include <string>
#include <vector>

#include "flowfile/FlowBuildContext.hpp"

namespace Quillon::Corvane {

using GraphvizAttributes = std::map<std::string, std::string>;

using FlowGraphBase = boost::adjacency_list<
    boost::vecS, boost::vecS, boost::bidirectionalS, boost::property<boost::vertex_attribute_t, GraphvizAttributes>,
    boost::property<boost::edge_index_t, std::size_t, boost::property<boost::edge_attribute_t, GraphvizAttributes>>,
    boost::property<
        boost::graph_name_t, std::string,
        boost::property<boost::graph_graph_attribute_t, GraphvizAttributes,
                        boost::property<boost::graph_vertex_attribute_t, GraphvizAttributes,
                                        boost::property<boost::graph_edge_attribute_t, GraphvizAttributes>>>>>;

using FlowGraphType = boost::subgraph<FlowGraphBase>;
static_assert(std::is_same_v<boost::graph_traits<FlowGraphType>::vertex_descriptor, FlowVertex>);

struct FlowGraph {
  FlowGraphType root;
};

// Adds root vertex `vertex` to the child subgraph `child` with the edges between it and the child's
// vertices: the same local numbering and local edge order as boost::add_vertex(vertex, child), but
// found through the vertex's own edges instead of a scan over every vertex of the root graph.
void AddSubgraphMember(FlowGraphType& child, FlowVertex vertex);

// Topological order of `graph` (root or child, in its own vertex numbers): depth first from vertex
// 0, then from every vertex not yet reached in ascending order, following outgoing edges in the
// order they were added; the reverse of the finishing order. A cycle throws boost::not_a_dag
// ("The graph must be a DAG.").
std::vector<FlowVertex> TopologicalOrder(const FlowGraphType& graph);

}  // namespace Quillon::Corvane
