// The road from a read and ordered flow description to the object form of its linear flow.
#include <memory>
#include <stdexcept>
#include <vector>

#include "Core/Serialization/Schema.hpp"
#include "Serializer/LinearFlowSerializer.hpp"
#include "Serializer/ParameterFilePacking.hpp"
#include "flowfile/FlowBuildContext.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

namespace {

// The node's files joined into its `parameters`, which the object form reads as the packed form
// reads its files one after the other.
std::unique_ptr<ser::NodeModelT> ToNodeModel(const NodeModelRecord& record) {
  auto node = std::make_unique<ser::NodeModelT>();
  node->id = record.id;
  node->name = record.name;
  node->type = record.type;
  node->implementation = static_cast<int8_t>(record.implementation);
  node->flags = static_cast<uint8_t>(record.flags & NodeFlags::FileMask);
  node->subscriptions = record.subscriptions;
  node->sections.reserve(record.sections.size());
  for (const SectionRef& section : record.sections) node->sections.emplace_back(section.semantic, section.section);
  node->parameters = record.parameters.Joined();
  node->process_policy = static_cast<int8_t>(record.processPolicy);
  node->inputs = record.inputs;
  node->data_slot = record.dataSlot;
  return node;
}

std::unique_ptr<ser::PublicParameterT> ToPublicParameter(const PublicParameterRecord& record) {
  auto parameter = std::make_unique<ser::PublicParameterT>();
  parameter->name = record.name;
  parameter->section = record.section;
  parameter->description = record.description;
  parameter->type = static_cast<ser::VariantType>(record.type);
  if (const auto* range = std::get_if<PublicParameterIntRange>(&record.info)) {
    ser::NumericalIntT info;
    info.min = range->min;
    info.max = range->max;
    info.stride = range->stride;
    parameter->info.Set(std::move(info));
  } else if (const auto* floatRange = std::get_if<PublicParameterFloatRange>(&record.info)) {
    ser::NumericalFloatT info;
    info.min = floatRange->min;
    info.max = floatRange->max;
    info.stride = floatRange->stride;
    parameter->info.Set(std::move(info));
  } else {
    ser::EnumerationT info;
    for (const PublicParameterEnumItem& item : std::get<PublicParameterEnumeration>(record.info)) {
      auto entry = std::make_unique<ser::EnumerationItemT>();
      entry->ordinal = item.ordinal;
      entry->description = item.description;
      info.items.push_back(std::move(entry));
    }
    parameter->info.Set(std::move(info));
  }
  return parameter;
}

}  // namespace

void MakeLinearFlowObject(const FlowBuildContext& context, ser::LinearFlowT& linearFlow,
                          std::optional<bool> writeRootDirectory) {
  linearFlow = ser::LinearFlowT();
  const bool writeRoot = writeRootDirectory.value_or(!context.ExplicitRootDirectory().empty());

  // Records first, so that a vertex without record fails before anything is filled.
  std::vector<const NodeModelRecord*> records;
  records.reserve(context.Ordering().ProcessingOrder().size());
  for (FlowVertex vertex : context.Ordering().ProcessingOrder()) {
    const NodeModelRecord* record = context.Model().NodeModels().FindByVertex(vertex);
    if (record == nullptr) throw std::invalid_argument("Invalid node model id");
    records.push_back(record);
  }

  linearFlow.record_count = static_cast<uint32_t>(context.Ordering().RecordCount());
  linearFlow.context = std::make_unique<ser::LinearFlowContextT>();
  if (writeRoot) linearFlow.context->root_dir = context.GetFlowContext().rootdir;

  for (const NodeModelRecord* record : records) linearFlow.nodes.push_back(ToNodeModel(*record));
  for (const FlowProcessingRange& range : context.Ordering().ProcessingRanges()) {
    linearFlow.ranges.emplace_back(static_cast<uint32_t>(range.begin), static_cast<uint32_t>(range.end),
                                   range.subgraph);
  }
  linearFlow.global_parameters = context.Resources().GlobalParameters();
  for (const auto& [id, block] : context.Resources().MemoryBlocks()) {
    linearFlow.memory_blocks.emplace_back(id, static_cast<uint32_t>(block.size), block.alignment, block.memoryModel);
  }
  for (const PublicParameterRecord& record : context.Resources().PublicParameters()) {
    linearFlow.public_parameters.push_back(ToPublicParameter(record));
  }
}

void BuildLinearFlow(LinearFlowSerializer& serializer, const FlowBuildContext& context,
                     std::optional<bool> writeRootDirectory) {
  // Packed straight from the records, with the bytes the object form would pack
  // (LinearFlowSerializer::BuildLinearFlow with MakeLinearFlowObject's object and each node's files
  // given as the record holds them): a flow of many nodes then builds no second copy of them.
  std::vector<const NodeModelRecord*> records;
  records.reserve(context.Ordering().ProcessingOrder().size());
  // Each parameter file once, however many records list it (a flow may also hand every node a file
  // of its own). Counted into the room made at the start: a builder that grows copies all it holds,
  // which for a big flow lies far beyond the cache.
  ParameterFilePacking files;
  size_t estimate = 1024 + context.Resources().GlobalParameters().size();
  for (FlowVertex vertex : context.Ordering().ProcessingOrder()) {
    const NodeModelRecord* record = context.Model().NodeModels().FindByVertex(vertex);
    if (record == nullptr) throw std::invalid_argument("Invalid node model id");
    records.push_back(record);
    estimate += 96 + record->name.size() + record->type.size() +
                4 * (record->subscriptions.size() + record->inputs.size() + 2 * record->sections.size());
    estimate += files.Count(record->parameters.Files());
  }
  flatbuffers::FlatBufferBuilder builder(estimate);
  flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<ser::NodeModel>>> nodeVector = 0;
  if (!records.empty()) {
    std::vector<flatbuffers::Offset<ser::NodeModel>> nodes;
    nodes.reserve(records.size());
    std::vector<ser::SectionRef> sections;
    for (const NodeModelRecord* record : records) {
      const ParameterFilePacking::NodeFiles parameters = files.Pack(builder, record->parameters.Files());
      const auto name = record->name.empty() ? 0 : builder.CreateString(record->name);
      const auto type = record->type.empty() ? 0 : builder.CreateString(record->type);
      const auto subscriptions = record->subscriptions.empty() ? 0 : builder.CreateVector(record->subscriptions);
      sections.clear();
      for (const SectionRef& section : record->sections) sections.emplace_back(section.semantic, section.section);
      const auto sectionVector = sections.empty() ? 0 : builder.CreateVectorOfStructs(sections);
      const auto inputs = record->inputs.empty() ? 0 : builder.CreateVector(record->inputs);
      nodes.push_back(ser::CreateNodeModel(builder, record->id, name, type, static_cast<int8_t>(record->implementation),
                                           static_cast<uint8_t>(record->flags & NodeFlags::FileMask), subscriptions,
                                           sectionVector, parameters.first, static_cast<int8_t>(record->processPolicy),
                                           inputs, record->dataSlot, parameters.further));
    }
    nodeVector = builder.CreateVector(nodes);
  }
  std::vector<ser::ProcessingRange> ranges;
  for (const FlowProcessingRange& range : context.Ordering().ProcessingRanges()) {
    ranges.emplace_back(static_cast<uint32_t>(range.begin), static_cast<uint32_t>(range.end), range.subgraph);
  }
  const auto rangeVector = ranges.empty() ? 0 : builder.CreateVectorOfStructs(ranges);
  const bool explicitRoot = !context.ExplicitRootDirectory().empty();
  const std::string& rootDirectory = context.GetFlowContext().rootdir;
  const bool writeRoot = writeRootDirectory.value_or(explicitRoot && !rootDirectory.empty());
  const auto rootDir = writeRoot && !rootDirectory.empty() ? builder.CreateString(rootDirectory) : 0;
  const auto flowContext = ser::CreateLinearFlowContext(builder, rootDir);
  std::vector<ser::MemoryBlockEntry> blocks;  // ascending by id, as the map holds them
  for (const auto& [id, block] : context.Resources().MemoryBlocks()) {
    blocks.emplace_back(id, static_cast<uint32_t>(block.size), block.alignment, block.memoryModel);
  }
  const auto blockVector = blocks.empty() ? 0 : builder.CreateVectorOfStructs(blocks);
  const std::vector<uint8_t>& global = context.Resources().GlobalParameters();
  // The flow's sets start 8-aligned too: every node is handed them, which must never need a copy per node.
  builder.ForceVectorAlignment(global.size(), sizeof(uint8_t), alignof(uint64_t));
  const auto globalVector = global.empty() ? 0 : builder.CreateVector(global);
  std::vector<flatbuffers::Offset<ser::PublicParameter>> publics;
  for (const PublicParameterRecord& record : context.Resources().PublicParameters()) {
    const std::unique_ptr<ser::PublicParameterT> parameter = ToPublicParameter(record);
    publics.push_back(ser::PublicParameter::Pack(builder, parameter.get()));
  }
  const auto publicVector = publics.empty() ? 0 : builder.CreateVector(publics);
  const auto fileVector = files.PackFlowFiles(builder);
  // The whole buffer from an 8-aligned start, which the sets' alignment within it counts from.
  builder.TrackMinAlign(alignof(uint64_t));
  builder.Finish(ser::CreateLinearFlow(builder, nodeVector, rangeVector,
                                       static_cast<uint32_t>(context.Ordering().RecordCount()), flowContext,
                                       blockVector, globalVector, publicVector, fileVector));
  serializer.TakeLinearFlow(builder.Release());
}

}  // namespace Quillon::Corvane
