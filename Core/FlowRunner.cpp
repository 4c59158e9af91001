#include "Core/FlowRunner.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/ErrorOfItsKind.hpp"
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
constexpr uint32_t kEndOfData = static_cast<uint32_t>(ProcessResult::EndOfData);

// Whether `node` runs this pass: every parent continued (AllParents) or one of them did (AnyParent);
// a node without inputs always runs. Called from the run loop alone, so that it is inlined there:
// the run loop pays no call per node for it, and a loop of its own for each policy tests each
// input once, with nothing to tell apart on the way out.
[[gnu::always_inline]] inline bool ParentsLetRun(std::span<const FrameRecord> records, const FlowNode& node) {
  if (node.processPolicy != ProcessPolicy::AnyParent) [[likely]] {
    for (const uint32_t slot : node.inputs) {
      if (records[slot].lastResult != kContinue) return false;
    }
    return true;
  }
  for (const uint32_t slot : node.inputs) {
    if (records[slot].lastResult == kContinue) return true;
  }
  return node.inputs.empty();
}

std::string NodeAt(const FlowNode& node, std::size_t position) {
  const std::string name = NodeNames::Find(node.id).second;
  return "node " + std::to_string(node.id) + " (" + (name.empty() ? "" : name + ", ") + "position " +
         std::to_string(position) + ")";
}

std::atomic<ErrorKeptAsRaised> g_errorKeptAsRaised{nullptr};

// Whether `text` names the node of `id`: "node <id>" as a word ("<type> node <id>", "(node <id>"),
// the id not followed by another digit.
bool NamesNode(std::string_view text, uint32_t id) {
  const std::string word = "node " + std::to_string(id);
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const std::size_t end = at + word.size();
    if ((at == 0 || text[at - 1] == ' ' || text[at - 1] == '(') &&
        (end == text.size() || std::isdigit(static_cast<unsigned char>(text[end])) == 0))
      return true;
  }
  return false;
}

// A file error, printed as "File error: <file>: <text>", with the node whose `call` failed on the
// file added to its text, so that the printed line and the error a caller raises say whose file it
// was.
std::exception_ptr FileErrorNamingNode(const FlowNode& node, const char* call, const FileError& error) {
  std::string message = error.what();
  const std::string fileSuffix = ": " + error.GetFileName();
  if (message.ends_with(fileSuffix)) message.resize(message.size() - fileSuffix.size());
  return std::make_exception_ptr(
      FileError(message + " (" + call + " of " + NamedNode(node.id) + ")", error.GetFileName()));
}

// Inside the handler of an exception leaving `call` of `node`: the exception with the node and the
// call named before its text ("<type> node <id> (<name>) in Process: <text>"), of its kind; null
// where it stays as it is: its text names the node already, it is no std::exception (it has no
// text), or it is of a kind a layer above raises as itself (ErrorKeptAsRaised). A file error names
// the node after its text, before the file name ("<text> (BuildUp of <node>): <file>"), and memory
// running out (whose text is "std::bad_alloc" alone) reads "<node>: out of memory in <call>
// (std::bad_alloc)". With `errorLine`, a text that does not name the node is also logged as an
// Error naming it, as the flow file does.
CORVANE_CATCHES_FORCED_UNWIND std::exception_ptr NamingNode(const FlowNode& node, const char* call, bool errorLine) {
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& error) {
    const std::string_view text = error.what();
    if (NamesNode(text, node.id)) return nullptr;
    if (errorLine) {
      CVLOG(LogLevel::Error) << call << " of " << NamedNode(node.id) << " failed: " << text;
    }
    if (const ErrorKeptAsRaised kept = g_errorKeptAsRaised.load(std::memory_order_relaxed); kept && kept(error))
      return nullptr;
    if (const auto* fileError = dynamic_cast<const FileError*>(&error))
      return FileErrorNamingNode(node, call, *fileError);
    try {
      if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr)
        throw NamedBadAlloc(NamedNode(node.id) + ": out of memory in " + call + " (" + std::string(text) + ")");
      ThrowOfItsKind(error, NamedNode(node.id) + " in " + call + ": " + std::string(text));
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      return std::current_exception();
    }
  } catch (...) {
    return nullptr;
  }
}

// Inside the handler of an exception leaving `call` of `node`: throws it again named (NamingNode).
[[noreturn]] void RethrowNamingNode(const FlowNode& node, const char* call, bool errorLine) {
  if (const std::exception_ptr named = NamingNode(node, call, errorLine)) std::rethrow_exception(named);
  throw;
}

// `fn()`, whose exceptions leave it naming `node` and its `call` (NamingNode; `ErrorLine`: with the
// Error line). The naming is out of line, in the handler: the call itself runs as it would without.
template <bool ErrorLine = false, class Fn>
inline decltype(auto) Naming(const FlowNode& node, const char* call, Fn&& fn) {
  try {
    return fn();
  } catch (...) {
    RethrowNamingNode(node, call, ErrorLine);  // a thread's forced unwind goes on as it came
  }
}

// `fn()`, a call into `node` (CallNode), named as Naming names it: every call the runner makes into
// a node goes through here.
template <bool ErrorLine = false, class Call>
inline decltype(auto) CallNamed(FlowNode& node, const char* call, Call&& fn) {
  return Naming<ErrorLine>(node, call, [&]() -> decltype(auto) { return CallNode(node, call, fn); });
}

// The process traces, out of line: the message a trace builds (a stream) would otherwise have the
// run loop set parts of it up at every pass, traces on or not.
[[gnu::cold, gnu::noinline]] void TraceProcessBegin(uint32_t id) {
  CVLOG(LogLevel::Everything) << "Process BEGIN: " << id;
}
[[gnu::cold, gnu::noinline]] void TraceProcessEnd(ProcessResult result, uint32_t id) {
  CVLOG(LogLevel::Everything) << "Process END ->" << ProcessResultName(result) << ": " << id;
}

// Build-up and Process failures also get an Error line naming the node, before the text that ends
// the run is printed.
constexpr bool kWithErrorLine = true;

static_assert(((NodeFlags::WritesParentRecord | NodeFlags::RunsPastEndedTick | NodeFlags::EndCountedInTick) &
               (NodeFlags::PluginNode | NodeFlags::PluginModesTold)) == 0);

// Flags each node whose own record is one of its parents' (NodeFlags::WritesParentRecord), so that
// the run loop's way past a node that does not run is one test, whatever its inputs; and each root
// after the first node that writes the tick frame's record (NodeFlags::RunsPastEndedTick): only
// such a root can find an end of data there.
void FlagNodes(std::span<const std::shared_ptr<FlowNode>> nodes) {
  constexpr uint32_t kept = NodeFlags::WritesParentRecord | NodeFlags::RunsPastEndedTick | NodeFlags::EndCountedInTick;
  bool tickWritten = false;
  for (const auto& node : nodes) {
    const bool inPlace = std::find(node->inputs.begin(), node->inputs.end(), node->dataSlot) != node->inputs.end();
    uint32_t flags = node->flags & ~kept;
    if (inPlace) flags |= NodeFlags::WritesParentRecord;
    if (tickWritten && (flags & NodeFlags::Root)) flags |= NodeFlags::RunsPastEndedTick;
    node->flags = flags;
    tickWritten = tickWritten || (inPlace && node->dataSlot == 0);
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

void KeepErrorsAsRaised(ErrorKeptAsRaised check) { g_errorKeptAsRaised.store(check, std::memory_order_relaxed); }

FlowRunner::~FlowRunner() { FileClaims::Release(this); }

void FlowRunner::Attach(const FlowRunnerSetup& setup) {
  ValidateFlow(setup.records, setup.nodes, setup.ranges);

  records_ = setup.records;
  tickFields_ = {};
  if (!records_.empty()) records_[0].lastResult = kContinue;
  nodes_ = setup.nodes;
  rootCount_ = 0;
  buildCursor_ = 0;
  receiversEnd_ = SIZE_MAX;
  for (const auto& node : nodes_) {
    node->services = this;
    if (node->flags & NodeFlags::Root) ++rootCount_;
  }
  FlagNodes(nodes_);
  sharedMemory_ = setup.sharedMemory;
  ranges_ = setup.ranges;
  swept_.assign(ranges_.size(), 0);
  endsCounted_ = false;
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
  receiversEnd_ = SIZE_MAX;
  runFailed_ = false;
  // Fields of the nodes may have changed since the flow was attached.
  ValidateFlow(records_, nodes_, ranges_);
  FlagNodes(nodes_);
  swept_.assign(ranges_.size(), 0);
  endsCounted_ = false;
  // So may their files: a refused Flow.set_parameters leaves the settings it gave.
  RefuseSharedOutputFiles(nodes_, loadedFiles_);
  FileClaims::Release(this);
  ClaimReadFiles(this, nodes_, loadedFiles_);
  for (; buildCursor_ < nodes_.size(); ++buildCursor_) {
    FlowNode& node = *nodes_[buildCursor_];
    CVLOG(LogLevel::Debug3) << "BuildUp BEGIN: " << node.id;
    CallNamed<kWithErrorLine>(node, "BuildUp", [&node] { node.BuildUp(); });
    CVLOG(LogLevel::Debug3) << "BuildUp END: " << node.id;
  }
}

CORVANE_CATCHES_FORCED_UNWIND void FlowRunner::TearDownEach(const std::function<void(const FlowNode&)>& onFailure) {
  // From here on a published set reaches only the nodes still to be torn down: not one torn down
  // (a Python-class node would bind its class anew), nor one never built up.
  receiversEnd_ = std::min(receiversEnd_, buildCursor_);
  for (std::size_t i = buildCursor_; i-- > 0;) {
    FlowNode& node = *nodes_[i];
    receiversEnd_ = i;
    CVLOG(LogLevel::Debug3) << "TearDown BEGIN: " << node.id;
    try {
      CallNode(node, "TearDown", [&node] { node.TearDown(); });
    } catch (abi::__forced_unwind&) {
      throw;  // the thread is being ended (a daemon thread at interpreter exit): let it go
    } catch (...) {
      // A failing node must not leave the nodes before it with open devices and running threads.
      if (const std::exception_ptr named = NamingNode(node, "TearDown", false)) {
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
      CallNamed(*node, "SetParameters", [&] { node->SetParameters(context, set, node->sections); });
    });
    Naming(*node, "SetParameters", [&node] { CheckDeliveredParameters(*node); });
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
    if (CallNamed(*node, "Interrupt", [&node] { return node->Interrupt(); })) return true;
  }
  return false;
}

ProcessResult FlowRunner::RunRange(std::span<const std::shared_ptr<FlowNode>> nodes, uint64_t& endOfDataCounter) {
  return RunPass<false>(nodes, endOfDataCounter, nullptr);
}

template <bool InSubgraph>
ProcessResult FlowRunner::RunPass(std::span<const std::shared_ptr<FlowNode>> nodes, uint64_t& endOfDataCounter,
                                  uint32_t* firstAnswer) {
  bool anyRan = false;
  // The reporting level never changes after its first read; testing it once per pass keeps the
  // two process traces from costing two calls per node when they are off.
  const bool trace = static_cast<uint32_t>(ReportingLevel()) >= LogLevel::Everything;
  for (const auto& nodePtr : nodes) {
    FlowNode& node = *nodePtr;
    FrameRecord& own = records_[node.dataSlot];
    if (!ParentsLetRun(records_, node)) {
      // Break in its own record, unless that is a parent's (the node runs in place): the parent's
      // other children still read what the parent wrote. A root after a node that wrote the tick
      // frame's record runs past an end of data left there (NodeFlags::RunsPastEndedTick).
      if (!(node.flags & NodeFlags::RunsPastEndedTick) || records_[0].lastResult != kEndOfData) [[likely]] {
        if (!(node.flags & NodeFlags::WritesParentRecord)) own.lastResult = kBreak;
        continue;
      }
    }
    anyRan = true;
    if (trace) [[unlikely]]
      TraceProcessBegin(node.id);
    ProcessResult result =
        CallNamed<kWithErrorLine>(node, "Process", [&] { return node.Process(records_, node.inputs, node.dataSlot); });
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
    if constexpr (InSubgraph) {
      if (&nodePtr == nodes.data()) *firstAnswer = static_cast<uint32_t>(result);
    }
    if (trace) [[unlikely]]
      TraceProcessEnd(result, node.id);

    switch (result) {
      case ProcessResult::EndOfData:
        if constexpr (InSubgraph) {
          // Once per tick: a node of a repeated range may answer so (or its tap False) in every pass.
          if (node.flags & NodeFlags::EndCountedInTick) break;
          node.flags |= NodeFlags::EndCountedInTick;
          endsCounted_ = true;
        }
        // Saturating: a flow without roots must end, not count down from 2^64.
        if (endOfDataCounter > 0) --endOfDataCounter;
        break;
      // Within a subgraph range these end the pass (and the repetition), so that no node after the
      // answering one runs in it. Outside one the pass goes on, so that the nodes after it (the
      // other roots among them) run, but the node's children do not run on its record: neither
      // answer comes with a frame of this pass (the built-in types and Python-class nodes write
      // none with it), and they would be handed the frame of an earlier pass again.
      case ProcessResult::EndOfSubgraphData:
        if constexpr (InSubgraph) {
          own.lastResult = kContinue;
          return ProcessResult::EndOfSubgraphData;
        }
        own.lastResult = kBreak;
        break;
      case ProcessResult::SubgraphBreak:
        own.lastResult = kBreak;
        if constexpr (InSubgraph) return ProcessResult::SubgraphBreak;
        break;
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
  for (std::size_t r = 0; r < ranges_.size(); ++r) {
    const RuntimeRange& range = ranges_[r];
    const auto nodes = nodes_.subspan(range.begin, range.end - range.begin);
    if (!range.subgraph || nodes.empty()) {
      result = RunRange(nodes, endOfDataCounter);
    } else {
      for (const auto& node : nodes) {
        if (node->inputs[0] != node->dataSlot) records_[node->dataSlot].lastResult = kBreak;
      }
      // The first node drives the repetition: a pass it did not run in, or answered anything but
      // Continue to, starts no other (another node of the range may still run in it, on a parent
      // outside the range; and an end of data counts once per tick, so it bounds nothing).
      for (uint64_t passes = 1;; ++passes) {
        uint32_t firstAnswer = kBreak;
        result = RunPass<true>(nodes, endOfDataCounter, &firstAnswer);
        if (result != ProcessResult::Continue || firstAnswer != kContinue) break;
        if (passes > FirstSweepFrames && !swept_[r]) [[unlikely]]
          ThrowFlowConfigurationError("The subgraph that " + NamedNode(nodes.front()->id) + " begins repeated " +
                                      std::to_string(passes) + " passes within one tick, more than the " +
                                      std::to_string(FirstSweepFrames) +
                                      " frames a first sweep may hold, and no pass of it has ended with "
                                      "EndOfSubgraphData or SubgraphBreak in this run: the node never ends a sweep, so "
                                      "the subgraph would repeat for ever (subgraphBegin belongs on a node that emits "
                                      "several frames for one input frame, as frameStorageBuffer does)");
        if (stopCheck_ && stopCheck_()) {
          stopRequested_ = true;
          ClearEndsCounted(nodes);
          return ProcessResult::Break;
        }
      }
      if (endsCounted_) [[unlikely]]
        ClearEndsCounted(nodes);
      if (result == ProcessResult::EndOfSubgraphData || result == ProcessResult::SubgraphBreak) swept_[r] = 1;
    }
    if (result == ProcessResult::EndOfData) return ProcessResult::EndOfData;
  }
  return result;
}

void FlowRunner::ClearEndsCounted(std::span<const std::shared_ptr<FlowNode>> nodes) {
  for (const auto& node : nodes) node->flags &= ~NodeFlags::EndCountedInTick;
  endsCounted_ = false;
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
  for (const auto& nodePtr : nodes_.first(std::min(receiversEnd_, nodes_.size()))) {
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
    CallNamed(*node, "SetParameters of a published set", [&] { node->SetParameters(emptyContext, parameterSet, {}); });
  }
}

}  // namespace Quillon::Corvane
