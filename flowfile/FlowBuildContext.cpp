// The context's own calls that join its parts: messages about nodes name this flow's file.
#include "flowfile/FlowBuildContext.hpp"

#include "flowfile/FlowReadMarks.hpp"

namespace Quillon::Corvane {

FlowBuildContext::FlowBuildContext() = default;
FlowBuildContext::~FlowBuildContext() = default;

void FlowBuildContext::SetFlowFile(const std::filesystem::path& flowFile) {
  flowFile_ = flowFile;
  flowFileText_ = std::make_shared<const std::string>(flowFile_.string());
  flowDirectory_ = flowFile.parent_path();
  flowContext_.rootdir = flowDirectory_.string();
  flowContext_.flowName = flowFile.stem().string();
}

FlowVertex FlowBuildContext::AddNode(const NodeModelRecord& record) {
  const FlowVertex vertex = model_.AddNode(record, FlowFileText());
  NodeModelRecord& added = model_.GetNodeModel(vertex);
  if (!added.flowFile) added.flowFile = flowFileText_;
  return vertex;
}

const NodeModelRecord& FlowBuildContext::InsertNodeModel(uint32_t id, FlowVertex vertex,
                                                         const NodeModelRecord& record) {
  return model_.InsertNodeModel(id, vertex, record, FlowFileText());
}

bool FlowBuildContext::AddConnection(const std::string& source, const std::string& destination) {
  return model_.AddConnection(source, destination, FlowFileText());
}

void FlowBuildContext::OrderGraph() { ordering_.Order(model_, FlowFileText()); }

void FlowBuildContext::CheckPublicParameterDuplicates() const { resources_.CheckPublicParameterDuplicates(); }

void FlowBuildContext::AddCommandLineVariables(const std::vector<std::string>& tokens) {
  Corvane::AddCommandLineVariables(variables_, tokens);
}

void FlowBuildContext::SubstituteVariables(std::string& text, bool checkValues,
                                           std::vector<UndefinedReference>* undefined) const {
  pattern_.Substitute(variables_, text, checkValues, undefined);
}

}  // namespace Quillon::Corvane
