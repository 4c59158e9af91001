// The Graphviz DOT output of an ordered flow graph, written by the graph library's writer for
// graphs with subgraphs (one cluster per subgraph).
#include "flowfile/FlowGraphviz.hpp"

#include <algorithm>
#include <span>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/WholeFile.hpp"
#include "flowfile/FlowGraph.hpp"
#include "flowfile/FlowReadMarks.hpp"

namespace Quillon::Corvane {

namespace {

// Vertices, edges and subgraph members of `source` into the empty `target`: the same vertex
// numbers, and the edges of the root and of each subgraph added in the order the source holds them,
// which is the order the writer follows.
void CopyStructure(const FlowGraphType& source, GraphvizGraphType& target) {
  const size_t vertexCount = boost::num_vertices(source);
  for (size_t v = 0; v < vertexCount; ++v) boost::add_vertex(target);
  std::unordered_map<size_t, GraphvizGraphType::edge_descriptor> edgeOf;  // by the source's edge index
  const auto sourceIndex = boost::get(boost::edge_index, source);
  // The edge list holds the edges in the order they were added, which is the order they are written.
  for (auto [e, end] = boost::edges(source); e != end; ++e) {
    const auto added = boost::add_edge(boost::source(*e, source), boost::target(*e, source), target).first;
    edgeOf.emplace(boost::get(sourceIndex, *e), added);
  }
  for (auto [c, cEnd] = source.children(); c != cEnd; ++c) {
    const FlowGraphType& child = *c;
    GraphvizGraphType& copy = target.create_subgraph();
    const size_t localCount = boost::num_vertices(child);
    for (size_t local = 0; local < localCount; ++local) {
      const FlowVertex global = child.local_to_global(local);
      boost::add_vertex(copy.m_graph);
      copy.m_global_vertex.push_back(global);
      copy.m_local_vertex[global] = local;
    }
    for (auto [e, end] = boost::edges(child); e != end; ++e) {
      const size_t index = boost::get(sourceIndex, child.local_to_global(*e));
      copy.local_add_edge(boost::source(*e, child), boost::target(*e, child), edgeOf.at(index));
    }
  }
}

// One cluster per subgraph, its label carrying its place in the processing order.
void SetSubgraphAttributes(const FlowBuildContext& context, GraphvizGraphType& root) {
  const std::vector<size_t>& emissionOrder = context.Ordering().SubgraphEmissionOrder();
  const std::vector<std::string>& subgraphNames = context.Model().SubgraphNames();
  size_t i = 0;
  for (auto [c, cEnd] = root.children(); c != cEnd; ++c, ++i) {
    const auto rank = std::find(emissionOrder.begin(), emissionOrder.end(), i);
    const size_t place = static_cast<size_t>(rank - emissionOrder.begin());
    boost::get_property(*c, boost::graph_name) = "cluster_" + std::to_string(i);
    GraphvizAttributes& attributes = boost::get_property(*c, boost::graph_graph_attribute);
    attributes["fontname"] = "Helvetica";
    attributes["style"] = "dashed, rounded, filled";
    attributes["bgcolor"] = "#95a5a6";
    attributes["label"] =
        (i < subgraphNames.size() ? subgraphNames[i] : std::string()) + " (" + std::to_string(place) + ")";
    attributes["rank"] = "same";
  }
}

// The graph's colours and node defaults; each vertex labelled with its name and data slot and
// filled by its implementation type.
void SetGraphvizAttributes(const FlowBuildContext& context, GraphvizGraphType& root) {
  boost::get_property(root, boost::graph_name) = "G";
  GraphvizAttributes& graphAttributes = boost::get_property(root, boost::graph_graph_attribute);
  graphAttributes["bgcolor"] = "#bdc3c7";
  graphAttributes["newrank"] = "true";
  GraphvizAttributes& nodeDefaults = boost::get_property(root, boost::graph_vertex_attribute);
  nodeDefaults["shape"] = "box";
  nodeDefaults["penwidth"] = "1.5";
  nodeDefaults["style"] = "filled, rounded";
  nodeDefaults["fontname"] = "Helvetica";
  static const char* const colours[] = {"#00b894", "#fdcb6e", "#0984e3", "#ff7675"};
  auto vertexAttributes = boost::get(boost::vertex_attribute, root);
  for (auto [v, end] = boost::vertices(root); v != end; ++v) {
    // Only a graph that was never ordered can hold a vertex without record; it is drawn unlabelled.
    const NodeModelRecord* found = context.Model().NodeModels().FindByVertex(*v);
    if (found == nullptr) continue;
    const NodeModelRecord& record = *found;
    GraphvizAttributes attributes;
    attributes["label"] = record.name + "\\n[" + std::to_string(record.dataSlot) + "]\\r";
    attributes["fillcolor"] =
        record.implementation >= 0 && record.implementation <= 3 ? colours[record.implementation] : "";
    boost::put(vertexAttributes, *v, attributes);
  }
}

}  // namespace

std::unique_ptr<GraphvizGraph> PresentFlowGraph(const FlowBuildContext& context) {
  auto graph = std::make_unique<GraphvizGraph>();
  CopyStructure(context.Graph().root, graph->root);
  SetSubgraphAttributes(context, graph->root);
  SetGraphvizAttributes(context, graph->root);
  return graph;
}

bool FlowBuildContext::WriteGraphviz(const std::optional<std::string>& path) const {
  const std::filesystem::path target = path ? std::filesystem::path(*path) : graphvizOutputPath_;
  if (target.empty()) return false;
  std::ostringstream drawing;
  boost::write_graphviz(drawing, PresentFlowGraph(*this)->root);
  const std::string text = std::move(drawing).str();
  try {
    // A drawing already there stays whole until the new one is.
    ReplaceFile(target, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  } catch (const FileError& error) {
    // A debugging aid only: a file that cannot be written must not fail the load, but must not pass
    // unnoticed either.
    std::string reason = error.what();
    const std::string fileSuffix = ": " + error.GetFileName();
    if (reason.ends_with(fileSuffix)) reason.resize(reason.size() - fileSuffix.size());
    const std::string where = path ? std::string() : GraphvizOutputPlace();
    CVLOG(LogLevel::Warning) << "Could not write Graphviz file " << target.string()
                             << (where.empty() ? std::string() : " (the outputDotFile in " + where + ")") << ": "
                             << reason;
    return false;
  }
  return true;
}

std::string FlowBuildContext::GraphvizOutputPlace() const {
  return ReadMarks::PlaceText(placeSources_, {graphvizOutputOrigin_, nullptr});
}

bool WriteGraphviz(const FlowBuildContext& context, const std::optional<std::string>& path) {
  return context.WriteGraphviz(path);
}

}  // namespace Quillon::Corvane
