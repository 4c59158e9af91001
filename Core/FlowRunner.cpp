#include "Core/FlowRunner.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FileIdentity.hpp"
#include "Core/ForcedUnwind.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeNames.hpp"
#include "Core/NodeParameterDelivery.hpp"
#include "Core/PluginNodeCalls.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"

namespace Quillon::Corvane {

namespace {

constexpr uint32_t kContinue = static_cast<uint32_t>(ProcessResult::Continue);
constexpr uint32_t kBreak = static_cast<uint32_t>(ProcessResult::Break);

// Whether `node` runs this pass: every parent continued (AllParents) or one of them did (AnyParent);
// a node without inputs always runs. One loop for both policies, called from the run loop alone, so
// that it is inlined there: the run loop pays no call per node for it.
bool ParentsLetRun(std::span<const FrameRecord> records, const FlowNode& node) {
  const bool any = node.processPolicy == ProcessPolicy::AnyParent;
  for (const uint32_t slot : node.inputs) {
    if ((records[slot].lastResult == kContinue) == any) return any;
  }
  return !any || node.inputs.empty();
}

std::string NodeAt(const FlowNode& node, std::size_t position) {
  const std::string name = NodeNames::Find(node.id).second;
  return "node " + std::to_string(node.id) + " (" + (name.empty() ? "" : name + ", ") + "position " +
         std::to_string(position) + ")";
}

// A file error, printed as "File error: <file>: <text>", with the node whose `call` failed on the
// file added to its text, so that the printed line and the error a caller raises say whose file it
// was; null when the text names the node already.
std::exception_ptr FileErrorNamingNode(const FlowNode& node, const char* call, const FileError& error) {
  std::string message = error.what();
  if (message.find(" node " + std::to_string(node.id)) != std::string::npos) return nullptr;
  const std::string fileSuffix = ": " + error.GetFileName();
  if (message.ends_with(fileSuffix)) message.resize(message.size() - fileSuffix.size());
  return std::make_exception_ptr(
      FileError(message + " (" + call + " of " + NamedNode(node.id) + ")", error.GetFileName()));
}

// A node call that throws a text not naming the node: one Error line names it, as the flow file
// does (the text that ends the run is printed after it); a file error, and memory running out
// (whose text is "std::bad_alloc" alone), are thrown again naming it.
void NameFailingNode(const FlowNode& node, const char* call, const std::exception& error) {
  const std::string_view text = error.what();
  if (text.find(" node " + std::to_string(node.id)) != std::string_view::npos) return;
  CVLOG(LogLevel::Error) << call << " of " << NamedNode(node.id) << " failed: " << text;
  if (const auto* fileError = dynamic_cast<const FileError*>(&error)) {
    if (std::exception_ptr named = FileErrorNamingNode(node, call, *fileError)) std::rethrow_exception(named);
  }
  if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr)
    throw NamedBadAlloc(NamedNode(node.id) + ": out of memory in " + call + " (" + std::string(text) + ")");
}

// Inside the handler of a failing TearDown: the file error being handled with the node added to
// its text, or null for any other error (and one that names the node).
CORVANE_CATCHES_FORCED_UNWIND std::exception_ptr TearDownFileErrorNamingNode(const FlowNode& node) {
  try {
    throw;
  } catch (const FileError& error) {
    return FileErrorNamingNode(node, "TearDown", error);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return nullptr;
  }
}

// The runner indexes records and nodes without further checks during a run; a flow that breaks
// these rules is refused here instead of being read out of bounds.
void ValidateFlow(std::span<FrameRecord> records, std::span<const std::shared_ptr<FlowNode>> nodes,
                  std::span<const RuntimeRange> ranges) {
  const std::size_t recordCount = records.size();
  if (!nodes.empty() && recordCount == 0) ThrowFlowConfigurationError("Invalid flow: nodes but no frame records");
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const FlowNode* node = nodes[i].get();
    if (node == nullptr) ThrowFlowConfigurationError("Invalid flow: no node at position " + std::to_string(i));
    if (node->dataSlot >= recordCount)
      ThrowFlowConfigurationError("Invalid flow: " + NodeAt(*node, i) + " writes data slot " +
                                  std::to_string(node->dataSlot) + ", but the flow has " + std::to_string(recordCount) +
                                  " frame records");
    for (uint32_t input : node->inputs) {
      if (input >= recordCount)
        ThrowFlowConfigurationError("Invalid flow: " + NodeAt(*node, i) + " reads data slot " + std::to_string(input) +
                                    ", but the flow has " + std::to_string(recordCount) + " frame records");
    }
  }
  for (std::size_t r = 0; r < ranges.size(); ++r) {
    const RuntimeRange& range = ranges[r];
    if (range.begin > range.end || range.end > nodes.size())
      ThrowFlowConfigurationError("Invalid flow: processing range " + std::to_string(r) + " [" +
                                  std::to_string(range.begin) + ", " + std::to_string(range.end) +
                                  ") does not lie within the " + std::to_string(nodes.size()) + " nodes");
    if (!range.subgraph) continue;
    for (std::size_t i = range.begin; i < range.end; ++i) {
      if (nodes[i]->inputs.empty())
        ThrowFlowConfigurationError("Invalid flow: " + NodeAt(*nodes[i], i) + " of subgraph range " +
                                    std::to_string(r) + " has no inputs");
    }
  }
}

}  // namespace

const char* ProcessResultName(ProcessResult result) {
  switch (result) {
    case ProcessResult::Continue:
      return "Continue";
    case ProcessResult::Break:
      return "Break";
    case ProcessResult::EndOfData:
      return "EndOfData";
    case ProcessResult::EndOfSubgraphData:
      return "EndOfSubgraphData";
    case ProcessResult::SubgraphBreak:
      return "SubgraphBreak";
  }
  return "";
}

FlowRunner::~FlowRunner() { FileClaims::Release(this); }

void FlowRunner::Attach(const FlowRunnerSetup& setup) {
  ValidateFlow(setup.records, setup.nodes, setup.ranges);

  records_ = setup.records;
  tickFields_ = {};
  if (!records_.empty()) records_[0].lastResult = kContinue;
  nodes_ = setup.nodes;
  rootCount_ = 0;
  buildCursor_ = 0;
  for (const auto& node : nodes_) {
    node->services = this;
    if (node->flags & NodeFlags::Root) ++rootCount_;
  }
  sharedMemory_ = setup.sharedMemory;
  ranges_ = setup.ranges;
}

void FlowRunner::ResetTickFrame() {
  tickFields_ = {};
  if (records_.empty()) return;
  FrameRecord& tick = records_[0];
  tick.Clear();
  auto& builder = tick.builder;
  builder.FinishSizePrefixed(Serialization::CreateSignalFrame(builder, 0xDEADBEEFu, 0xDEADBEEFDEADBEEFull, 0));
  tick.MarkBuilt();
  const std::span<const uint8_t> bytes = tick.GetFrameBytes();
  auto* frame = flatbuffers::GetMutableSizePrefixedRoot<flatbuffers::Table>(const_cast<uint8_t*>(bytes.data()));
  const auto timestamp = frame->GetOptionalFieldOffset(Serialization::SignalFrame::VT_TIMESTAMP);
  const auto sequenceNumber = frame->GetOptionalFieldOffset(Serialization::SignalFrame::VT_SEQUENCE_NUMBER);
  if (timestamp == 0 || sequenceNumber == 0) return;  // not stored: the setters skip them
  auto* table = reinterpret_cast<uint8_t*>(frame);
  tickFields_ = {tick.revision, bytes.data(), table + timestamp, table + sequenceNumber};
}

void FlowRunner::BuildUp() {
  buildCursor_ = 0;
  runFailed_ = false;
  // Fields of the nodes may have changed since the flow was attached.
  ValidateFlow(records_, nodes_, ranges_);
  // So may their files: a refused Flow.set_parameters leaves the settings it gave.
  RefuseSharedOutputFiles(nodes_, loadedFiles_);
  FileClaims::Release(this);
  ClaimReadFiles(this, nodes_, loadedFiles_);
  for (; buildCursor_ < nodes_.size(); ++buildCursor_) {
    FlowNode& node = *nodes_[buildCursor_];
    CVLOG(LogLevel::Debug3) << "BuildUp BEGIN: " << node.id;
    try {
      CallNode(node, "BuildUp", [&node] { node.BuildUp(); });
    } catch (const std::exception& error) {
      NameFailingNode(node, "BuildUp", error);
      throw;
    }
    CVLOG(LogLevel::Debug3) << "BuildUp END: " << node.id;
  }
}

CORVANE_CATCHES_FORCED_UNWIND void FlowRunner::TearDownEach(const std::function<void(const FlowNode&)>& onFailure) {
  for (std::size_t i = buildCursor_; i-- > 0;) {
    FlowNode& node = *nodes_[i];
    CVLOG(LogLevel::Debug3) << "TearDown BEGIN: " << node.id;
    try {
      CallNode(node, "TearDown", [&node] { node.TearDown(); });
    } catch (abi::__forced_unwind&) {
      throw;  // the thread is being ended (a daemon thread at interpreter exit): let it go
    } catch (...) {
      // A failing node must not leave the nodes before it with open devices and running threads.
      if (const std::exception_ptr named = TearDownFileErrorNamingNode(node)) {
        try {
          std::rethrow_exception(named);
        } catch (...) {
          onFailure(node);
        }
      } else {
        onFailure(node);
      }
      continue;
    }
    CVLOG(LogLevel::Debug3) << "TearDown End: " << node.id;
  }
  FileClaims::Release(this);
}

namespace {

// Inside the handler of a failing TearDown.
CORVANE_CATCHES_FORCED_UNWIND void LogTearDownFailure(const FlowNode& node) {
  try {
    throw;
  } catch (const std::exception& e) {
    CVLOG(LogLevel::Error) << "TearDown of " << NamedNode(node.id) << " failed: " << e.what();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    CVLOG(LogLevel::Error) << "TearDown of " << NamedNode(node.id) << " failed: unknown exception";
  }
}

}  // namespace

void FlowRunner::TearDown() {
  std::exception_ptr first;
  TearDownEach([&first](const FlowNode& node) {
    if (!first) {
      first = std::current_exception();
      return;
    }
    LogTearDownFailure(node);
  });
  if (first) std::rethrow_exception(first);
}

void FlowRunner::SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                               std::span<const SectionRef> /*sections*/) {
  if (parameterSet.empty()) return;
  const NodeNames::FlowScope scope(this);  // a refusal names this flow's node of the id
  // The bytes may hold several sets (a binary parameter file); each node gets every one of them,
  // in order, walked as at load: each set verified (and aligned) once for all the nodes.
  VerifiedParameterSets verified;
  for (const auto& node : nodes_) {
    if (node->sections.empty()) ThrowFlowConfigurationError("Node has no sections");
    const Serialization::ParameterReader reader(NamedNode(node->id));
    Serialization::detail::lastLookup = {};  // keys looked up before belong to no set of this delivery
    FBEnumerator(parameterSet, {}, &verified).MoveNext([&context, &node](std::span<const uint8_t> set) {
      CallNode(*node, "SetParameters", [&] { node->SetParameters(context, set, node->sections); });
    });
    CheckDeliveredParameters(*node);
  }
  RefuseSharedOutputFiles(nodes_, loadedFiles_);
}

void FlowRunner::SetLoadedFiles(std::vector<LoadedFile> files) {
  loadedFiles_ = std::move(files);
  RefuseSharedOutputFiles(nodes_, loadedFiles_);
}

void FlowRunner::AddLoadedFile(LoadedFile file) {
  // A script may give the same file again and again.
  const auto same = [&file](const LoadedFile& known) { return known.path == file.path; };
  if (std::none_of(loadedFiles_.begin(), loadedFiles_.end(), same)) loadedFiles_.push_back(std::move(file));
}

bool FlowRunner::Interrupt() {
  for (const auto& node : nodes_) {
    if (CallNode(*node, "Interrupt", [&node] { return node->Interrupt(); })) return true;
  }
  return false;
}

ProcessResult FlowRunner::RunRange(std::span<const std::shared_ptr<FlowNode>> nodes, uint64_t& endOfDataCounter) {
  bool anyRan = false;
  // The reporting level never changes after its first read; testing it once per pass keeps the
  // two process traces from costing two calls per node when they are off.
  const bool trace = static_cast<uint32_t>(ReportingLevel()) >= LogLevel::Everything;
  for (const auto& nodePtr : nodes) {
    FlowNode& node = *nodePtr;
    FrameRecord& own = records_[node.dataSlot];
    if (!ParentsLetRun(records_, node)) {
      // Break in its own record, unless that is a parent's (the node runs in place): the parent's
      // other children still read what the parent wrote.
      if (std::find(node.inputs.begin(), node.inputs.end(), node.dataSlot) == node.inputs.end())
        own.lastResult = kBreak;
      continue;
    }
    anyRan = true;
    if (trace) [[unlikely]] {
      CVLOG(LogLevel::Everything) << "Process BEGIN: " << node.id;
    }
    ProcessResult result = ProcessResult::Continue;
    try {
      result = CallNode(node, "Process", [&] { return node.Process(records_, node.inputs, node.dataSlot); });
    } catch (const std::exception& error) {
      NameFailingNode(node, "Process", error);
      throw;
    }
    // Tapped nodes are few, traces off: every other node's way through the loop runs straight.
    if ((node.flags & NodeFlags::TapOutput) &&
        (result == ProcessResult::Continue || result == ProcessResult::EndOfSubgraphData)) [[unlikely]] {
      own.RefuseRawBuffer("output tap of", node.id, node.dataSlot);
      struct Tapping {
        FrameRecord*& tapped;
        Tapping(FrameRecord*& t, FrameRecord& record) : tapped(t) { tapped = &record; }
        ~Tapping() { tapped = nullptr; }
      } tapping(tapped_, own);
      if (!TapFrame(node.id, own.GetFrameBytes())) result = ProcessResult::EndOfData;
    }
    own.lastResult = static_cast<uint32_t>(result);
    if (trace) [[unlikely]] {
      CVLOG(LogLevel::Everything) << "Process END ->" << ProcessResultName(result) << ": " << node.id;
    }

    switch (result) {
      case ProcessResult::EndOfData:
        // Saturating: a flow without roots must end, not count down from 2^64.
        if (endOfDataCounter > 0) --endOfDataCounter;
        break;
      case ProcessResult::EndOfSubgraphData:
        own.lastResult = kContinue;
        return ProcessResult::EndOfSubgraphData;
      case ProcessResult::SubgraphBreak:
        own.lastResult = kBreak;
        return ProcessResult::SubgraphBreak;
      default:
        break;
    }
    if (endOfDataCounter == 0) return ProcessResult::EndOfData;
  }
  return anyRan ? ProcessResult::Continue : ProcessResult::Break;
}

ProcessResult FlowRunner::Process(std::span<FrameRecord> /*records*/, std::span<const uint32_t> /*inputs*/,
                                  uint32_t /*dataSlot*/) {
  uint64_t endOfDataCounter = rootCount_;
  ProcessResult result = ProcessResult::Continue;
  for (const RuntimeRange& range : ranges_) {
    const auto nodes = nodes_.subspan(range.begin, range.end - range.begin);
    if (!range.subgraph) {
      result = RunRange(nodes, endOfDataCounter);
    } else {
      for (const auto& node : nodes) {
        if (node->inputs[0] != node->dataSlot) records_[node->dataSlot].lastResult = kBreak;
      }
      for (;;) {
        result = RunRange(nodes, endOfDataCounter);
        if (result != ProcessResult::Continue) break;
        if (stopCheck_ && stopCheck_()) {
          stopRequested_ = true;
          return ProcessResult::Break;
        }
      }
    }
    if (result == ProcessResult::EndOfData) return ProcessResult::EndOfData;
  }
  return result;
}

bool FlowRunner::CheckStop() {
  if (!stopRequested_ && stopCheck_ && stopCheck_()) stopRequested_ = true;
  return stopRequested_;
}

bool FlowRunner::TapFrame(uint32_t nodeId, std::span<const uint8_t> frame) {
  if (!tap_) return true;
  return tap_(nodeId, frame);
}

void FlowRunner::Publish(FlowNode* sender, std::span<const uint8_t> parameterSet) {
  if (parameterSet.empty()) {
    CVLOG(LogLevel::Warning) << "nothing to publish";
    return;
  }
  // Receivers may publish from their SetParameters; two nodes doing so to each other would
  // otherwise recurse until the stack runs out.
  if (publishDepth_ >= MaxPublishDepth) ThrowFlowProcessError("Publish nesting too deep");
  struct DepthGuard {
    uint32_t& depth;
    explicit DepthGuard(uint32_t& d) : depth(d) { ++depth; }
    ~DepthGuard() { --depth; }
  } guard(publishDepth_);

  const FlowContext emptyContext;
  std::vector<uint64_t> aligned;
  bool checked = false;
  uint32_t semantic = 0;
  for (const auto& nodePtr : nodes_) {
    FlowNode* node = nodePtr.get();
    if (node == sender || !(node->flags & NodeFlags::Subscribe)) continue;
    if (!checked) {
      // Checked once, before anyone reads it: the set comes from another node. Handed to every
      // receiver from an 8-aligned start (its doubles need it), copied once when it lies off it.
      parameterSet = Serialization::AlignedBytes(parameterSet, aligned);
      const uint64_t framed =
          parameterSet.size() >= 4 ? uint64_t{flatbuffers::ReadScalar<uint32_t>(parameterSet.data())} + 4 : uint64_t{0};
      if (framed < 8 || framed > parameterSet.size() ||
          !Serialization::VerifySizePrefixedParameterSet(parameterSet.first(static_cast<std::size_t>(framed))))
        ThrowFlowProcessError("Published parameter set does not verify");
      semantic = Serialization::GetSizePrefixedRoot<Serialization::ParameterSet>(parameterSet.data())->semantic();
      checked = true;
    }
    if (!node->subscriptions.empty() &&
        std::find(node->subscriptions.begin(), node->subscriptions.end(), semantic) == node->subscriptions.end())
      continue;
    const Serialization::ParameterReader reader(NamedNode(node->id) + " (a published set)");
    Serialization::detail::lastLookup = {};
    CallNode(*node, "SetParameters", [&] { node->SetParameters(emptyContext, parameterSet, {}); });
  }
}

}  // namespace Quillon::Corvane
