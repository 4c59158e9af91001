// The XML road of _corvane_pynode_testing's MiniFlow, in a translation unit of its own: the flow
// reader's headers and the node registry's cannot be included together (both name an
// `ImplementationType`).
#include <optional>
#include <string>

#include "Serializer/LinearFlowSerializer.hpp"
#include "flowfile/FlowBuildContext.hpp"

namespace Quillon::Corvane::PyNodeTesting {

void LoadXmlFlow(LinearFlowSerializer& serializer, const std::string& path) {
  FlowBuildContext context;
  context.Load(path, std::nullopt, {});
  BuildLinearFlow(serializer, context);
}

}  // namespace Quillon::Corvane::PyNodeTesting
