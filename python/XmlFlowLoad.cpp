#include "python/XmlFlowLoad.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FileIdentity.hpp"
#include "Serializer/LinearFlowSerializer.hpp"
#include "flowfile/FlowBuildContext.hpp"
#include "python/CommandRunner.hpp"
#include "python/NodeKeyTables.hpp"
#include "python/ParameterNameCheck.hpp"

namespace Quillon::Corvane::Python {

namespace {

// An output of the load (`name`, writing `path`; `where` it is written, for one the flow gives) is
// written over whatever file it names: one the load read, a parameter file or the flow file itself,
// would be lost. FlowConfigurationError naming both, as for a sink; a device or FIFO keeps nothing to
// overwrite.
void RefuseOutputOnLoadedFile(const std::filesystem::path& path, const std::string& name,
                              const std::function<std::string()>& where = {}) {
  if (path.empty()) return;
  const FileLocation output = LocateFile(path);
  if (output.stream) return;
  const std::optional<LoadedFile> source = LoadedFileAt(output);
  if (!source) return;
  const std::string written = where ? where() : std::string();
  ThrowFlowConfigurationError(LoadedFileWrittenText(name + (written.empty() ? "" : " (" + written + ")"), output,
                                                    LocateFile(source->path), source->what, name + " another path"));
}

}  // namespace

std::vector<Serialization::ParameterTextNames> LoadXmlFlow(LinearFlowSerializer& serializer,
                                                           const RunnerOptions& options,
                                                           std::function<std::string(uint32_t id)>& nodePlaces) {
  FlowBuildContext context;
  context.SetTypeFrames(&NodeTypeFrames);
  context.Load(options.flow, options.scope, options.vars, options.includeFlows, options.includeFlowIds,
               options.augment);
  // Run, a flow of no node would pass over nothing for ever; its compiled form is refused alike.
  if (context.Model().NodeModels().Size() == 0) {
    ThrowFlowLoadError("Flow file " + context.FlowFileText() + " holds no node: nothing to run");
  }
  nodePlaces = context.NodePlaces();
  context.RefuseUnknownImplementations();
  BuildLinearFlow(serializer, context);
  context.ReleaseParameterSets();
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
  // Both judged before either is written.
  if (options.outputDot) {
    RefuseOutputOnLoadedFile(*options.outputDot, "outputDOT");
  } else {
    RefuseOutputOnLoadedFile(context.GraphvizOutputPath(), "the flow's outputDotFile",
                             [&context] { return context.GraphvizOutputPlace(); });
  }
  if (options.outputCvl) RefuseOutputOnLoadedFile(*options.outputCvl, "outputCVL");
  WriteGraphviz(context, options.outputDot);
  if (options.outputCvl) serializer.Save(*options.outputCvl);
  return context.TakeParameterTexts();
}

}  // namespace Quillon::Corvane::Python
