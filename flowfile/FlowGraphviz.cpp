// The Graphviz DOT output of an ordered flow graph, written by the graph library's writer for
// graphs with subgraphs (one cluster per subgraph).
#include <fstream>

#include "Common/Log.hpp"
#include "flowfile/FlowBuildContext.hpp"
#include "flowfile/FlowGraph.hpp"

namespace Quillon::Corvane {

bool FlowBuildContext::WriteGraphviz(const std::optional<std::string>& path) const {
  const std::filesystem::path target = path ? std::filesystem::path(*path) : graphvizOutputPath;
  if (target.empty()) return false;
  std::ofstream out(target, std::ios::out | std::ios::trunc);
  if (out) {
    boost::write_graphviz(out, graph_->root);
    out.flush();
  }
  // A debugging aid only: a file that cannot be written must not fail the load, but must not pass
  // unnoticed either.
  if (!out) {
    CVLOG(LogLevel::Warning) << "Could not write Graphviz file " << target.string();
    return false;
  }
  return true;
}

bool WriteGraphviz(const FlowBuildContext& context, const std::optional<std::string>& path) {
  return context.WriteGraphviz(path);
}

}  // namespace Quillon::Corvane
