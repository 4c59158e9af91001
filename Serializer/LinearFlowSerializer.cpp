#include "Serializer/LinearFlowSerializer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>

#include "Core/CorvaneExceptions.hpp"
#include "Core/NodeFactoryNative.hpp"
#include "Core/NodeNames.hpp"
#include "Core/NodeParameterDelivery.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/WholeFile.hpp"
#include "Serializer/ParameterFilePacking.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

namespace {

constexpr char kIntegrityFailure[] = "Buffer integrity verification has failed.";
constexpr char kBadBlockAlignment[] = "SharedMemory block alignment must be a non zero integer of power of 2";

NodeFactoryNative& PlainNodeFactory() {
  static NodeFactoryNative factory;
  return factory;
}

std::string NodeLabel(std::string_view name, uint32_t id) {
  // Made for every node a delivery reads: built in place, with no partial strings.
  const std::string number = std::to_string(id);
  std::string label;
  label.reserve(name.size() + number.size() + 14);
  label.append("Node '").append(name).append("' (id ").append(number).append(")");
  return label;
}

std::string NodeLabel(const ser::NodeModel& node) {
  return NodeLabel(node.name() ? node.name()->string_view() : std::string_view(), node.id());
}

// A node listing a parameter file the flow does not hold (positions count from 0).
[[noreturn]] void ThrowMissingParameterFile(const std::string& node, uint32_t position, size_t held) {
  ThrowFlowLoadError(node + ": parameter file " + std::to_string(position) + " is not below the flow's " +
                     std::to_string(held) + " parameter files");
}

// The set a delivery refused as broken ("FB buffer verify failed" or "FB buffer is incomplete", which
// say no more) and the part of the flow that holds it: "set 2 of the flow's parameters", "set 1 of
// the own parameters of Node 'n' (id 7)" or "set 1 of parameter file 3 of the flow, which Node 'n'
// (id 7) lists"; empty when every set verifies. Each part is walked again, on the failure alone.
std::string BrokenSetPlace(const ser::LinearFlow& flow, const ser::NodeModel& node) {
  const auto brokenSet = [](const flatbuffers::Vector<uint8_t>* bytes) -> uint32_t {
    if (bytes == nullptr) return 0;
    uint32_t sets = 0;
    try {
      FBEnumerator({bytes->data(), bytes->size()}).MoveNext([&sets](std::span<const uint8_t>) { ++sets; });
    } catch (const std::runtime_error&) {
      return sets + 1;
    }
    return 0;
  };
  const auto place = [](uint32_t set, const std::string& part) { return "set " + std::to_string(set) + " of " + part; };
  if (const uint32_t set = brokenSet(flow.global_parameters())) return place(set, "the flow's parameters");
  if (const uint32_t set = brokenSet(node.parameters())) return place(set, "the own parameters of " + NodeLabel(node));
  if (const auto* positions = node.parameter_files(); positions != nullptr && flow.parameter_files() != nullptr) {
    for (const uint32_t position : *positions) {
      if (position >= flow.parameter_files()->size()) continue;
      if (const uint32_t set = brokenSet(flow.parameter_files()->Get(position)->parameters())) {
        return place(
            set, "parameter file " + std::to_string(position) + " of the flow, which " + NodeLabel(node) + " lists");
      }
    }
  }
  return {};
}

// Bytes of memory of this machine; 0 when the system does not say.
uint64_t PhysicalMemoryBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

}  // namespace

bool VerifyLinearFlowBuffer(std::span<const uint8_t> bytes) {
  const size_t size = bytes.size();
  if (size <= 4 || size >= FLATBUFFERS_MAX_BUFFER_SIZE) return false;
  uint32_t root = 0;
  std::memcpy(&root, bytes.data(), sizeof root);  // little-endian hosts only, like the rest
  if (root == 0 || root >= 0x80000000u || root > size - 1) return false;
  flatbuffers::Verifier verifier(bytes.data(), size, 64, 1000000, true);
  return verifier.VerifyBuffer<ser::LinearFlow>(nullptr);
}

void CheckLinearFlowConsistency(const ser::LinearFlow& flow) {
  const auto* nodes = flow.nodes();
  const uint64_t nodeCount = nodes ? nodes->size() : 0;
  const uint32_t recordCount = flow.record_count();
  if (nodeCount > 0 && recordCount == 0) {
    ThrowFlowLoadError("Linear flow has " + std::to_string(nodeCount) + " nodes but no frame records");
  }
  if (recordCount > nodeCount + 1) {
    ThrowFlowLoadError("Linear flow record count " + std::to_string(recordCount) + " exceeds what its " +
                       std::to_string(nodeCount) + " nodes can use (at most " + std::to_string(nodeCount + 1) + ")");
  }
  if (nodes != nullptr) {
    // The first node whose id an earlier node has, and that node: found by sorting the ids with
    // their positions, which a flow of many nodes does in one sweep of memory where a hashed set
    // of them would be looked up all over it.
    std::vector<uint64_t> byId(nodes->size());
    for (uint32_t i = 0; i < nodes->size(); ++i) byId[i] = uint64_t{nodes->Get(i)->id()} << 32 | i;
    std::sort(byId.begin(), byId.end());
    uint64_t repeated = UINT64_MAX;  // its position, and the earlier node's below
    for (size_t k = 1; k < byId.size(); ++k) {
      if (byId[k] >> 32 != byId[k - 1] >> 32 || (byId[k] & 0xFFFFFFFFu) >= repeated >> 32) continue;
      repeated = (byId[k] & 0xFFFFFFFFu) << 32 | (byId[k - 1] & 0xFFFFFFFFu);
    }
    for (uint32_t i = 0; i < nodes->size(); ++i) {
      const auto* node = nodes->Get(i);
      if (node->data_slot() >= recordCount) {
        ThrowFlowLoadError(NodeLabel(*node) + ": data slot " + std::to_string(node->data_slot()) +
                           " is not below the record count " + std::to_string(recordCount));
      }
      if (const auto* inputs = node->inputs()) {
        for (uint32_t slot : *inputs) {
          if (slot >= recordCount) {
            ThrowFlowLoadError(NodeLabel(*node) + ": input slot " + std::to_string(slot) +
                               " is not below the record count " + std::to_string(recordCount));
          }
        }
      }
      // The run ends once every root has ended in one pass: a root fed by another node's record would
      // not run once that node ended, and the run would wait for it for ever.
      if ((node->flags() & NodeFlags::Root) != 0 &&
          (node->inputs() == nullptr || node->inputs()->size() != 1 || node->inputs()->Get(0) != 0)) {
        ThrowFlowLoadError(NodeLabel(*node) + " is marked a root but does not read the tick frame (slot 0) " +
                           "alone: a root reads no other node's frame");
      }
      if (const auto* files = node->parameter_files()) {
        const uint32_t held = flow.parameter_files() ? flow.parameter_files()->size() : 0;
        for (const uint32_t position : *files) {
          if (position >= held) ThrowMissingParameterFile(NodeLabel(*node), position, held);
        }
      }
      if (i == repeated >> 32) {
        ThrowFlowLoadError("Duplicate node id " + std::to_string(node->id()) + ": " +
                           NodeLabel(*nodes->Get(static_cast<uint32_t>(repeated & 0xFFFFFFFFu))) + " and " +
                           NodeLabel(*node));
      }
    }
  }
  if (const auto* blocks = flow.memory_blocks()) {
    // The layout takes size + alignment - 1 bytes for the first entry of each id. No more than 2^31
    // entries of at most 2^32 + 2^16 bytes each: the sum cannot overflow.
    std::unordered_set<uint32_t> ids;
    uint64_t total = 0;
    for (const auto* entry : *blocks) {
      if (!ids.insert(entry->id()).second) continue;
      total += uint64_t{entry->size()} + (entry->alignment() > 0 ? entry->alignment() - 1u : 0u);
    }
    const uint64_t physical = PhysicalMemoryBytes();
    if (physical != 0 && total > physical) {
      ThrowFlowLoadError("Linear flow declares " + std::to_string(total) + " bytes of shared memory in " +
                         std::to_string(ids.size()) + " blocks, more than the " + std::to_string(physical) +
                         " bytes of memory of this machine");
    }
  }
  // A pass runs the ranges in order and no node outside them: they must lay the nodes out one after
  // the other, each once, and the first nodes must hold a root, or a run passes over nothing (or over
  // nodes that wait for frames no node writes) for ever.
  const auto* ranges = flow.ranges();
  uint64_t laidOut = 0;  // the nodes [0, laidOut) lie in the ranges before the current one
  bool rootFound = false;
  if (ranges != nullptr) {
    for (uint32_t k = 0; k < ranges->size(); ++k) {
      const auto* range = ranges->Get(k);
      const std::string label = "Processing range " + std::to_string(k) + " [" + std::to_string(range->begin()) + ", " +
                                std::to_string(range->end()) + ")";
      if (range->begin() > range->end()) ThrowFlowLoadError(label + " ends before it begins");
      if (range->end() > nodeCount) {
        ThrowFlowLoadError(label + " lies outside the " + std::to_string(nodeCount) + " nodes");
      }
      if (range->begin() < laidOut) {
        ThrowFlowLoadError(label + " overlaps the ranges before it, which reach node " + std::to_string(laidOut) +
                           ": " + NodeLabel(*nodes->Get(range->begin())) + " would run twice in a pass");
      }
      if (range->begin() > laidOut) {
        ThrowFlowLoadError(label + " starts behind node " + std::to_string(laidOut) + ", where the ranges before it " +
                           "end: " + NodeLabel(*nodes->Get(static_cast<uint32_t>(laidOut))) +
                           " lies in no range and would never run");
      }
      laidOut = range->end();
      if (!rootFound && range->end() > range->begin()) {
        for (uint32_t i = range->begin(); i < range->end() && !rootFound; ++i) {
          rootFound = (nodes->Get(i)->flags() & NodeFlags::Root) != 0;
        }
        if (!rootFound) {
          ThrowFlowLoadError(label + ", the first that holds nodes, holds no root: a pass starts at the roots, " +
                             "which run on the tick frame, and its nodes would wait for frames not written yet");
        }
      }
      if (!range->subgraph()) continue;
      for (uint32_t i = range->begin(); i < range->end(); ++i) {
        const auto* node = nodes->Get(i);
        if (node->inputs() == nullptr || node->inputs()->size() == 0) {
          ThrowFlowLoadError(NodeLabel(*node) + " in subgraph " + label + " has no inputs");
        }
      }
    }
  }
  if (laidOut < nodeCount) {
    if (ranges == nullptr || ranges->size() == 0) {
      ThrowFlowLoadError("Linear flow has " + std::to_string(nodeCount) + " nodes but no processing range: no " +
                         "node would run");
    }
    ThrowFlowLoadError("The processing ranges end at node " + std::to_string(laidOut) + " of the " +
                       std::to_string(nodeCount) + " nodes: " + NodeLabel(*nodes->Get(static_cast<uint32_t>(laidOut))) +
                       " lies in no range and would never run");
  }
}

LinearFlowSerializer::LinearFlowSerializer(NodeFactoryNative* factory) : factory_(factory) {}

LinearFlowSerializer::~LinearFlowSerializer() = default;

const ser::LinearFlow* LinearFlowSerializer::GetLinearFlow() const {
  if (buffer_.empty()) return nullptr;
  return flatbuffers::GetRoot<ser::LinearFlow>(buffer_.data());
}

std::vector<uint8_t> LinearFlowSerializer::ReadAll(const std::string& path) {
  std::vector<uint8_t> bytes;
  AppendRegularFile(bytes, path);
  return bytes;
}

void LinearFlowSerializer::Load(const std::string& path) {
  const std::filesystem::path absolute = std::filesystem::absolute(path);
  fileFolder_ = absolute.parent_path();
  std::vector<uint8_t> bytes = ReadAll(path);
  if (!VerifyLinearFlowBuffer(bytes)) {
    ThrowFlowLoadError(std::string(kIntegrityFailure) + " File " + absolute.string() + " (" +
                       std::to_string(bytes.size()) + " bytes) is truncated or no compiled flow");
  }
  const auto* root = flatbuffers::GetRoot<ser::LinearFlow>(bytes.data());
  // Bytes of another shape (a size-prefixed file, most often) can verify as a flow without
  // fields; run, it would end at once with nothing done and nothing said.
  if (root->nodes() == nullptr || root->nodes()->size() == 0)
    ThrowFlowLoadError("Linear flow file '" + path + "' holds no node: nothing to run");
  CheckLinearFlowConsistency(*root);
  read_ = std::move(bytes);
  built_ = flatbuffers::DetachedBuffer();
  buffer_ = read_;
  ++bufferGeneration_;
}

namespace {

// LinearFlow::Pack, but each parameter file is held once (ParameterFilePacking), however many nodes
// list it, and every parameter vector starts 8-aligned.
flatbuffers::Offset<ser::LinearFlow> PackLinearFlow(flatbuffers::FlatBufferBuilder& builder,
                                                    const ser::LinearFlowT& flow,
                                                    std::span<const ParameterFileList> nodeParameters) {
  if (!nodeParameters.empty() && nodeParameters.size() != flow.nodes.size()) {
    throw std::invalid_argument("Linear flow parameters are given for " + std::to_string(nodeParameters.size()) +
                                " of " + std::to_string(flow.nodes.size()) + " nodes");
  }
  ParameterFilePacking files;
  // The object form's vectors, by their address alone (no owner): they outlive the packing.
  const auto inPlace = [](const std::vector<uint8_t>& bytes) {
    return ParameterFilePacking::File(std::shared_ptr<const void>(), &bytes);
  };
  ParameterFileList filesOf;  // one node's, reused
  std::vector<flatbuffers::Offset<ser::NodeModel>> nodes;
  nodes.reserve(flow.nodes.size());
  for (size_t k = 0; k < flow.nodes.size(); ++k) {
    const ser::NodeModelT& node = *flow.nodes[k];
    filesOf.clear();
    if (!nodeParameters.empty() && !nodeParameters[k].empty()) {
      for (const auto& file : nodeParameters[k]) {
        if (file) filesOf.push_back(file);
      }
    } else {
      filesOf.push_back(inPlace(node.parameters));
      for (const uint32_t position : node.parameter_files) {
        // Refused as the packed flow would be (CheckLinearFlowConsistency).
        if (position >= flow.parameter_files.size()) {
          ThrowMissingParameterFile(NodeLabel(node.name, node.id), position, flow.parameter_files.size());
        }
        if (flow.parameter_files[position]) filesOf.push_back(inPlace(flow.parameter_files[position]->parameters));
      }
    }
    const ParameterFilePacking::NodeFiles parameters = files.Pack(builder, filesOf);
    const auto name = node.name.empty() ? 0 : builder.CreateString(node.name);
    const auto type = node.type.empty() ? 0 : builder.CreateString(node.type);
    const auto subscriptions = node.subscriptions.empty() ? 0 : builder.CreateVector(node.subscriptions);
    const auto sections = node.sections.empty() ? 0 : builder.CreateVectorOfStructs(node.sections);
    const auto inputs = node.inputs.empty() ? 0 : builder.CreateVector(node.inputs);
    nodes.push_back(ser::CreateNodeModel(builder, node.id, name, type, node.implementation, node.flags, subscriptions,
                                         sections, parameters.first, node.process_policy, inputs, node.data_slot,
                                         parameters.further));
  }
  const auto nodeVector = nodes.empty() ? 0 : builder.CreateVector(nodes);
  const auto ranges = flow.ranges.empty() ? 0 : builder.CreateVectorOfStructs(flow.ranges);
  const auto context = flow.context ? ser::LinearFlowContext::Pack(builder, flow.context.get()) : 0;
  const auto blocks = flow.memory_blocks.empty() ? 0 : builder.CreateVectorOfStructs(flow.memory_blocks);
  // The flow's sets start 8-aligned too: every node is handed them, which must never need a copy per node.
  builder.ForceVectorAlignment(flow.global_parameters.size(), sizeof(uint8_t), alignof(uint64_t));
  const auto global = flow.global_parameters.empty() ? 0 : builder.CreateVector(flow.global_parameters);
  std::vector<flatbuffers::Offset<ser::PublicParameter>> publics;
  for (const auto& parameter : flow.public_parameters) {
    publics.push_back(ser::PublicParameter::Pack(builder, parameter.get()));
  }
  const auto publicVector = publics.empty() ? 0 : builder.CreateVector(publics);
  const auto fileVector = files.PackFlowFiles(builder);
  return ser::CreateLinearFlow(builder, nodeVector, ranges, flow.record_count, context, blocks, global, publicVector,
                               fileVector);
}

}  // namespace

void LinearFlowSerializer::BuildLinearFlow(ser::LinearFlowT flow, const FlowRootDirectory& rootDirectory,
                                           std::optional<bool> writeRootDirectory,
                                           std::span<const ParameterFileList> nodeParameters) {
  const bool writeRoot = writeRootDirectory.value_or(rootDirectory.isExplicit && !rootDirectory.effective.empty());
  flow.context = std::make_unique<ser::LinearFlowContextT>();
  if (writeRoot) flow.context->root_dir = rootDirectory.effective;

  for (size_t k = 0; k < flow.nodes.size(); ++k) {
    if (!flow.nodes[k]) throw std::invalid_argument("Linear flow node " + std::to_string(k) + " is missing");
    flow.nodes[k]->flags &= NodeFlags::FileMask;
  }
  for (size_t k = 0; k < flow.public_parameters.size(); ++k) {
    if (!flow.public_parameters[k]) {
      throw std::invalid_argument("Linear flow public parameter " + std::to_string(k) + " is missing");
    }
  }
  std::stable_sort(flow.memory_blocks.begin(), flow.memory_blocks.end(),
                   [](const ser::MemoryBlockEntry& a, const ser::MemoryBlockEntry& b) { return a.id() < b.id(); });

  // Defaults are left out and identical vtables shared (the builder's defaults).
  flatbuffers::FlatBufferBuilder builder(1024);
  const auto root = PackLinearFlow(builder, flow, nodeParameters);
  // The whole buffer from an 8-aligned start, which the sets' alignment within it counts from.
  builder.TrackMinAlign(alignof(uint64_t));
  builder.Finish(root);
  TakeLinearFlow(builder.Release());
}

void LinearFlowSerializer::TakeLinearFlow(flatbuffers::DetachedBuffer bytes) {
  CheckLinearFlowConsistency(*flatbuffers::GetRoot<ser::LinearFlow>(bytes.data()));
  built_ = std::move(bytes);
  read_ = {};
  buffer_ = {built_.data(), built_.size()};
  ++bufferGeneration_;
}

void LinearFlowSerializer::Save(const std::string& path) const {
  // A compiled flow already there stays whole until the new one is.
  ReplaceFile(path, buffer_);
}

void LinearFlowSerializer::SetRootDirectory(const ser::LinearFlowContext* context) {
  context_.rootdir.clear();
  context_.flowName.clear();
  // An empty root_dir reads like an absent one.
  if (context != nullptr && context->root_dir() != nullptr && context->root_dir()->size() > 0) {
    context_.rootdir = context->root_dir()->str();
  } else if (!fileFolder_.empty()) {
    context_.rootdir = fileFolder_.string();
  }
}

void LinearFlowSerializer::CreateMemoryBlocks(const ser::LinearFlow* root) {
  // The held buffer was checked when it was taken (Load, BuildLinearFlow): only another is checked here.
  if (root != nullptr && root != GetLinearFlow()) CheckLinearFlowConsistency(*root);

  nodesGeneration_.reset();
  nodes_.clear();  // before the section lists the nodes point into
  sections_.clear();
  ranges_.clear();
  records_.clear();
  sharedMemory_.Clear();
  if (root == nullptr) return;

  records_ = std::vector<FrameRecord>(root->record_count());
  SetRootDirectory(root->context());

  NodeFactoryNative& factory = factory_ != nullptr ? *factory_ : PlainNodeFactory();
  if (const auto* models = root->nodes()) {
    nodes_.reserve(models->size());
    NodeNames::Reserve(models->size());
    // Every node's list in one vector, sized first: the nodes' views into it stay valid.
    size_t sectionCount = 0;
    for (const auto* model : *models) sectionCount += model->sections() ? model->sections()->size() : 0;
    sections_.reserve(sectionCount);
    for (const auto* model : *models) {
      std::shared_ptr<FlowNode> node = factory.Create(*model);
      if (!node) ThrowRuntimeError("The node factory made no node for " + NodeLabel(*model));
      nodes_.push_back(node);
      node->processPolicy = static_cast<int32_t>(model->process_policy());
      if (const auto* sections = model->sections()) {
        const size_t first = sections_.size();
        for (const auto* ref : *sections) sections_.push_back(SectionRef{ref->semantic(), ref->section()});
        node->sections = std::span<const SectionRef>(sections_).subspan(first, sections->size());
      }
      if (const auto* subscriptions = model->subscriptions()) {
        node->subscriptions = std::span<const uint32_t>(subscriptions->data(), subscriptions->size());
      }
      const auto* inputs = model->inputs();
      node->inputs = inputs ? std::span<const uint32_t>(inputs->data(), inputs->size()) : std::span<const uint32_t>();
      node->dataSlot = model->data_slot();
      node->flags = (node->flags & ~NodeFlags::FileMask) | (model->flags() & NodeFlags::FileMask);
    }
  }
  if (root == GetLinearFlow()) nodesGeneration_ = bufferGeneration_;

  if (const auto* ranges = root->ranges()) {
    ranges_.reserve(ranges->size());
    for (const auto* range : *ranges) ranges_.push_back(RuntimeRange{range->begin(), range->end(), range->subgraph()});
  }

  if (const auto* blocks = root->memory_blocks()) {
    std::map<uint32_t, MemoryBlock> table;
    for (const auto* entry : *blocks) {
      const uint16_t alignment = entry->alignment();
      if (alignment == 0 || (alignment & (alignment - 1)) != 0) ThrowFlowConfigurationError(kBadBlockAlignment);
      table.emplace(entry->id(), MemoryBlock{entry->size(), alignment, entry->memory_model(), 0, 0});
    }
    try {
      sharedMemory_.AssignBlocks(table);
    } catch (const std::bad_alloc&) {
      uint64_t total = 0;
      for (const auto& [id, block] : table) total += block.size + block.alignment - 1;
      ThrowFlowConfigurationError("The shared memory of the linear flow (" + std::to_string(total) + " bytes in " +
                                  std::to_string(table.size()) + " blocks) cannot be allocated");
    }
  }
}

void LinearFlowSerializer::SetParameters() {
  const auto* root = GetLinearFlow();
  if (root == nullptr || root->nodes() == nullptr) return;
  const auto* models = root->nodes();
  if (nodesGeneration_ != bufferGeneration_ || nodes_.size() != models->size()) {
    throw std::logic_error("SetParameters needs every node created from the held linear flow");
  }
  const auto* global = root->global_parameters();
  const std::span<const uint8_t> globalBytes =
      global ? std::span<const uint8_t>(global->data(), global->size()) : std::span<const uint8_t>();
  // The buffer holds still during the delivery: sets that several nodes share are verified once.
  VerifiedParameterSets verified;
  std::vector<std::span<const uint8_t>> own;  // a node's files, reused
  for (uint32_t i = 0; i < models->size(); ++i) {
    // Its files where the buffer holds them: a file many nodes list is verified once for them all.
    NodeParameterFiles(*root, *models->Get(i), own);
    const ser::ParameterReader reader(NodeLabel(*models->Get(i)));
    ser::detail::lastLookup = {};  // keys looked up before belong to no set of this delivery
    try {
      SetNodeParameterFiles(*nodes_[i], context_, globalBytes, own, &verified);
    } catch (const FlowConfigurationError& error) {
      // A set that does not verify is refused in words that name neither it nor where it is held.
      const std::string_view text = error.what();
      if (text != "Error setting parameters: FB buffer verify failed" &&
          text != "Error setting parameters: FB buffer is incomplete")
        throw;
      const std::string place = BrokenSetPlace(*root, *models->Get(i));
      if (place.empty()) throw;
      ThrowFlowConfigurationError(std::string(text) + " (" + place + ")");
    }
  }
  RefuseSharedOutputFiles(nodes_);
}

void LinearFlowSerializer::SetupRunner(FlowRunner& runner) {
  // The nodes are made for this runner's flow: their names are told apart from another flow's.
  const NodeNames::FlowScope scope(&runner);
  CreateMemoryBlocks(GetLinearFlow());
  runner.Attach(FlowRunnerSetup{records_, nodes_, ranges_, &sharedMemory_});
  SetParameters();
}

}  // namespace Quillon::Corvane
