#pragma once
// The flow graph as the Graphviz writer presents it: a copy of the ordered graph with the graph
// library's attribute maps (cluster names and labels, node labels and colours). Only the writer and
// its tests include this: the graph library's Graphviz header stays out of every other file.
#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/graphviz.hpp>
#include <boost/graph/subgraph.hpp>
#include <map>
#include <memory>
#include <string>

#include "flowfile/FlowBuildContext.hpp"

namespace Quillon::Corvane {

using GraphvizAttributes = std::map<std::string, std::string>;

using GraphvizGraphBase = boost::adjacency_list<
    boost::vecS, boost::vecS, boost::bidirectionalS, boost::property<boost::vertex_attribute_t, GraphvizAttributes>,
    boost::property<boost::edge_index_t, std::size_t, boost::property<boost::edge_attribute_t, GraphvizAttributes>>,
    boost::property<
        boost::graph_name_t, std::string,
        boost::property<boost::graph_graph_attribute_t, GraphvizAttributes,
                        boost::property<boost::graph_vertex_attribute_t, GraphvizAttributes,
                                        boost::property<boost::graph_edge_attribute_t, GraphvizAttributes>>>>>;

using GraphvizGraphType = boost::subgraph<GraphvizGraphBase>;

struct GraphvizGraph {
  GraphvizGraphType root;
};

// The ordered graph of `context` with the same vertex numbers, edge order and subgraphs (one
// cluster each, named "cluster_<i>" and labelled with its name and its place in the processing
// order), each vertex labelled with its node's name and data slot and coloured by implementation.
std::unique_ptr<GraphvizGraph> PresentFlowGraph(const FlowBuildContext& context);

}  // namespace Quillon::Corvane
