#include "python/XmlFlowLoad.hpp"

#include "Serializer/LinearFlowSerializer.hpp"
#include "flowfile/FlowBuildContext.hpp"
#include "python/CommandRunner.hpp"
#include "python/NodeKeyTables.hpp"
#include "python/ParameterNameCheck.hpp"

namespace Quillon::Corvane::Python {

std::vector<Serialization::ParameterTextNames> LoadXmlFlow(LinearFlowSerializer& serializer,
                                                           const RunnerOptions& options) {
  FlowBuildContext context;
  context.SetTypeFrames(&NodeTypeFrames);
  context.Load(options.flow, options.scope, options.vars, options.includeFlows, options.includeFlowIds,
               options.augment);
  context.RefuseUnknownImplementations();
  BuildLinearFlow(serializer, context);
  if (const Serialization::LinearFlow* flow = serializer.GetLinearFlow()) {
    WarnOfUnknownParameterNames(*flow, "Flow file " + context.FlowFileText(), context.ParameterTexts(),
                                context.ListedSectionNames());
  }
  WriteGraphviz(context, options.outputDot);
  if (options.outputCvl) serializer.Save(*options.outputCvl);
  return context.TakeParameterTexts();
}

}  // namespace Quillon::Corvane::Python
