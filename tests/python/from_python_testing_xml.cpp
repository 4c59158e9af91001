// The XML road of _corvane_pynode_testing's MiniFlow, in a translation unit of its own: the flow
// reader's headers and the node registry's cannot be included together (both name an
// `ImplementationType`).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Serializer/LinearFlowSerializer.hpp"
#include "flowfile/FlowBuildContext.hpp"

namespace Quillon::Corvane::PyNodeTesting {

void LoadXmlFlow(LinearFlowSerializer& serializer, const std::string& path,
                 std::function<std::string(uint32_t id)>& nodePlaces) {
  FlowBuildContext context;
  context.Load(path, std::nullopt, {});
  nodePlaces = context.NodePlaces();
  BuildLinearFlow(serializer, context);
}

}  // namespace Quillon::Corvane::PyNodeTesting
