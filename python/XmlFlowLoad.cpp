#include "python/XmlFlowLoad.hpp"

#include "Serializer/LinearFlowSerializer.hpp"
#include "flowfile/FlowBuildContext.hpp"
#include "python/CommandRunner.hpp"
#include "python/NodeKeyTables.hpp"
#include "python/ParameterNameCheck.hpp"

namespace Quillon::Corvane::Python {

std::vector<Serialization::ParameterTextNames> LoadXmlFlow(LinearFlowSerializer& serializer,
                                                           const RunnerOptions& options,
                                                           std::function<std::string(uint32_t id)>& nodePlaces) {
  FlowBuildContext context;
  context.SetTypeFrames(&NodeTypeFrames);
  context.Load(options.flow, options.scope, options.vars, options.includeFlows, options.includeFlowIds,
               options.augment);
  nodePlaces = context.NodePlaces();
  context.RefuseUnknownImplementations();
  BuildLinearFlow(serializer, context);
  if (const Serialization::LinearFlow* flow = serializer.GetLinearFlow()) {
    // The nodes an augment flow brought, with its file: a line about such a node names that file.
    // Only a flow that augment flows joined holds any.
    NodeFlowFiles joined;
    const std::string flowFile = context.FlowFileText();
    const FlowVertex joinable = context.AugmentEntries().empty() ? 0 : context.VertexCount();
    for (FlowVertex vertex = 0; vertex < joinable; ++vertex) {
      const NodeModelRecord* record = context.Model().NodeModels().FindByVertex(vertex);
      if (record != nullptr && record->flowFile && *record->flowFile != flowFile)
        joined.emplace(record->name, *record->flowFile);
    }
    WarnOfUnknownParameterNames(*flow, "Flow file " + flowFile, context.ParameterTexts(), context.ListedSectionNames(),
                                joined);
  }
  WriteGraphviz(context, options.outputDot);
  if (options.outputCvl) serializer.Save(*options.outputCvl);
  return context.TakeParameterTexts();
}

}  // namespace Quillon::Corvane::Python
