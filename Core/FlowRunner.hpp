#pragma once
// FlowRunner drives the nodes of one loaded flow: build-up in processing order, one tick at a
// time (passes over processing ranges with parent gating, output tap and end-of-data counting),
// tear-down in reverse order. It is also the services object every node receives: events
// (publishing parameter sets), the flow clock, shared memory and the output tap.
//
// Attaching a flow (what the linear-flow set-up does; tests can do the same with in-memory data):
//
//   std::vector<FrameRecord> records(recordCount);          // record 0 is the tick frame
//   std::vector<std::shared_ptr<FlowNode>> nodes;           // processing order; each node's
//                                                            // processPolicy, flags, inputs,
//                                                            // dataSlot, sections, subscriptions set
//   std::vector<RuntimeRange> ranges{{0, nodes.size(), false}};
//   FlowSharedMemoryImpl memory;
//   FlowRunner runner;
//   runner.Attach({records, nodes, ranges, &memory});       // validates, wires services, counts roots
//   for (auto& node : nodes) SetNodeParameters(*node, context, globalBytes, nodeBytes);
//   RunFlow(runner);                                         // Core/FlowRunDriver.hpp
//
// The runner owns none of this: records, nodes, ranges and memory must outlive its use.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "Core/Corvane.hpp"
#include "Core/FileIdentity.hpp"
#include "Core/SyncPointFlowClock.hpp"

namespace Quillon::Corvane {

namespace NodeFlags {
// Kept by the runner (Attach, BuildUp), outside what a flow file carries: the node's own record is
// one of its parents' (it runs in place), so a pass it does not run leaves the parent's result there.
constexpr uint32_t WritesParentRecord = 0x20000000;
// Kept alike: a root after a node that writes the tick frame's record (a root in place, or a node in
// place on one), which may leave its end of data there: the root runs all the same. The tick ends
// with the run, not with one root's data; a Break left there still keeps the root from running.
constexpr uint32_t RunsPastEndedTick = 0x10000000;
// Kept alike while a subgraph range repeats within a tick: the node's EndOfData was counted in an
// earlier pass of that tick. A node ends its data once per tick, however many passes it answers so.
constexpr uint32_t EndCountedInTick = 0x08000000;
static_assert(((WritesParentRecord | RunsPastEndedTick | EndCountedInTick) & FileMask) == 0);
}  // namespace NodeFlags

// Nodes [begin, end) of the processing order. A subgraph range repeats its pass within a tick
// while its first node runs and answers Continue, until a pass ends with anything but Continue;
// see FlowRunner::Process.
struct RuntimeRange {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool subgraph = false;
};

// What a loaded flow hands to the runner; every view must outlive the runner's use of it.
struct FlowRunnerSetup {
  std::span<FrameRecord> records;                    // indexed by data slot; [0] is the tick frame
  std::span<const std::shared_ptr<FlowNode>> nodes;  // processing order, node fields already set
  std::span<const RuntimeRange> ranges;              // cover the processing order in sequence
  IFlowSharedMemory* sharedMemory = nullptr;         // handed to nodes through GetSharedMemory
};

const char* ProcessResultName(ProcessResult result);  // "" for values outside the enumeration

// Every exception that leaves a call of the runner into a node (BuildUp, SetParameters, a published
// set, Process, Interrupt, TearDown) is thrown on of its kind with the node and the call named before
// its text, "<type> node <id> (<name>) in Process: <text>", unless its text names the node already.
// A layer above may keep exceptions of its own kinds as they were raised (a Python error keeps its
// class and says the node in a note): `check` answers true for those. Process-wide; none by default.
using ErrorKeptAsRaised = bool (*)(const std::exception& error);
void KeepErrorsAsRaised(ErrorKeptAsRaised check);

class FlowRunner : public FlowNode, public FlowServices, public FlowEvents {
 public:
  static constexpr uint32_t NodeId = 0x61C414CF;
  // Publishing from inside a receiver's SetParameters nests; deeper than this is refused.
  static constexpr uint32_t MaxPublishDepth = 16;
  // The frames (passes its first node answers Continue to) a subgraph range may sweep within one
  // tick before it has ever ended a repetition with EndOfSubgraphData or SubgraphBreak (Process).
  static constexpr uint64_t FirstSweepFrames = 65536;

  FlowRunner() : FlowNode(NodeId) {}
  // Drops the claims of the files its nodes read (FileClaims), should no tear-down have come.
  ~FlowRunner() override;

  // Checks that every index of the flow lies within its spans (throws FlowConfigurationError
  // naming the offending node or range, leaving the runner unchanged), then takes the views, marks
  // record 0 Continue, gives every node this runner as its services, counts the root nodes and
  // flags the nodes in place and the roots after a node that writes the tick frame's record
  // (NodeFlags::WritesParentRecord, NodeFlags::RunsPastEndedTick).
  // A flow without nodes may have no records; the run then does nothing.
  void Attach(const FlowRunnerSetup& setup);

  // Writes the placeholder tick frame into record 0 (sequence 0xDEADBEEF, timestamp
  // 0xDEADBEEFDEADBEEF, so both fields exist to be stamped in place every tick).
  void ResetTickFrame();
  // Where the placeholder's two fields lie in record 0's bytes, each in bytes of its own (the
  // builder laid the table out). True only while the record holds that frame as written: no write
  // since (its revision) and its bytes where they were (a stamp in a root of its own, or storage
  // handed over to a reader, moves them).
  struct TickFields {
    uint32_t revision = 0;
    const uint8_t* frame = nullptr;
    uint8_t* timestamp = nullptr;
    uint8_t* sequenceNumber = nullptr;
  };
  const TickFields& PlaceholderFields() const { return tickFields_; }

  void SetOutputTap(OutputTap tap) { tap_ = std::move(tap); }

  // Called between repeated passes of a subgraph range; true ends the tick at once (it returns
  // Break) and latches StopRequested(), so a range that never ends can still be stopped. Empty:
  // never stops.
  void SetStopCheck(std::function<bool()> check) { stopCheck_ = std::move(check); }
  bool StopRequested() const { return stopRequested_; }
  void ClearStopRequest() { stopRequested_ = false; }
  // Latches a stop that was seen elsewhere (the run loop's own check consumes the interrupt), so
  // that nodes asking CheckStop during tear-down learn of it.
  void RequestStop() { stopRequested_ = true; }

  // Builds up from the first node not yet built; a throwing node stays unbuilt and the exception
  // propagates (later nodes are not built).
  void BuildUp() override;
  // Hands every size-prefixed set of `parameterSet`, in order, to each node in turn with its own
  // sections (the `sections` argument is not used), walked as FBEnumerator does at load. A node
  // without sections throws FlowConfigurationError "Node has no sections"; bytes that do not walk
  // throw FBEnumerator's std::runtime_error. Node errors pass unchanged.
  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  // One tick. The arguments are not used. A node's EndOfData counts once per tick towards the end
  // of the run, however many passes of a subgraph range it answers so in. A subgraph range repeats
  // its pass while its first node runs and answers Continue: a pass in which that node did not
  // run, or answered anything else (its tap's False included), starts no other, and
  // EndOfSubgraphData or SubgraphBreak from any of its nodes ends the pass too. Until that node (or
  // another of the range) has ended one repetition so, in this run, its first node may answer
  // Continue to at most FirstSweepFrames passes within one tick (the pass after may end the sweep):
  // one more Continue throws FlowConfigurationError naming the node, which is taken for one that
  // never ends a sweep (a pass-through marked subgraphBegin).
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;
  // Asks the nodes in order; true from the first node that answers true.
  bool Interrupt() override;
  // Tears down, in reverse order, every node whose BuildUp completed. A throwing TearDown does not
  // stop the walk; the first failure is rethrown once every node had its turn, later ones are
  // logged as errors. A set published during the walk (a node's TearDown may publish) reaches only
  // the nodes not yet torn down, and one published after it none, until the next BuildUp.
  void TearDown() override;
  // The same walk, calling `onFailure` inside the handler of each failing TearDown (so that it can
  // rethrow to inspect the exception); nothing propagates unless `onFailure` throws.
  void TearDownEach(const std::function<void(const FlowNode& node)>& onFailure);

  // One pass over `nodes` (a subspan of the attached nodes) as over a range that is no subgraph:
  // EndOfSubgraphData and SubgraphBreak count as Break in the node's record (its children do not
  // run on it in this pass), and the pass goes on past either. Continue when a node ran, Break when none did, EndOfData
  // when the counter of ended roots reaches 0.
  ProcessResult RunRange(std::span<const std::shared_ptr<FlowNode>> nodes, uint64_t& endOfDataCounter);

  // FlowServices
  FlowEvents& GetEvents() override { return *this; }
  FlowClock& GetClock() override { return clock_; }
  IFlowSharedMemory* GetSharedMemory() override { return sharedMemory_; }
  bool TapFrame(uint32_t nodeId, std::span<const uint8_t> frame) override;
  // StopRequested(), else asks the stop check and latches a stop it reports.
  bool CheckStop() override;

  // FlowEvents: delivers one size-prefixed ParameterSet, immediately, to every node but the sender
  // that has the subscribe flag and whose subscription list is empty or holds the set's semantic
  // (and, from the tear-down on, that is built up and not yet torn down). A set that does not
  // verify is refused with FlowProcessError.
  void Publish(FlowNode* sender, std::span<const uint8_t> parameterSet) override;

  // Set by the run driver when a build-up or a pass failed, before the tear-down; cleared by
  // BuildUp. A node that tells a peer at tear-down that its data ended (a stream's end of data)
  // tells it of the failure instead, so that the peer does not take the data for whole.
  void NoteRunFailed() { runFailed_ = true; }
  bool RunFailed() const { return runFailed_; }

  // The files the flow was loaded from (LoadedFileRecorder): no sink of the flow may write one,
  // here (RefuseSharedOutputFiles, which throws FlowConfigurationError), after every
  // SetParameters and at BuildUp; and the names sinks make up while the flow runs avoid them.
  void SetLoadedFiles(std::vector<LoadedFile> files);
  // One more (a parameter file given to Flow.set_parameters); checked by the SetParameters after.
  void AddLoadedFile(LoadedFile file);
  const std::vector<LoadedFile>& LoadedFiles() const { return loadedFiles_; }

  SyncPointFlowClock& Clock() { return clock_; }
  std::span<FrameRecord> Records() const { return records_; }
  // The record whose frame the output tap is being handed; null outside such a call.
  FrameRecord* TappedRecord() const { return tapped_; }
  std::span<const std::shared_ptr<FlowNode>> Nodes() const { return nodes_; }
  uint64_t RootCount() const { return rootCount_; }
  // Number of leading nodes whose BuildUp completed.
  std::size_t BuiltUpCount() const { return buildCursor_; }

 private:
  // One pass over `nodes`. InSubgraph: a pass of a subgraph range, which EndOfSubgraphData or
  // SubgraphBreak ends, and `firstAnswer` gets the first node's result when it runs (Process
  // repeats the pass by it); otherwise those two end nothing and count as Break (RunRange).
  template <bool InSubgraph>
  ProcessResult RunPass(std::span<const std::shared_ptr<FlowNode>> nodes, uint64_t& endOfDataCounter,
                        uint32_t* firstAnswer);

  // Drops NodeFlags::EndCountedInTick from the nodes of a subgraph range once its repetition ends.
  void ClearEndsCounted(std::span<const std::shared_ptr<FlowNode>> nodes);

  std::span<FrameRecord> records_;
  std::span<const std::shared_ptr<FlowNode>> nodes_;
  std::span<const RuntimeRange> ranges_;
  SyncPointFlowClock clock_;
  IFlowSharedMemory* sharedMemory_ = nullptr;
  uint64_t rootCount_ = 0;
  OutputTap tap_;
  FrameRecord* tapped_ = nullptr;
  std::size_t buildCursor_ = 0;  // first node whose BuildUp has not completed
  // Per range: whether a repetition of it ended with EndOfSubgraphData or SubgraphBreak in this run.
  std::vector<uint8_t> swept_;
  // Whether a node of the subgraph range repeating now was marked NodeFlags::EndCountedInTick.
  bool endsCounted_ = false;
  // First node a published set does not reach: from the tear-down on, the first torn down (or never
  // built up); SIZE_MAX before.
  std::size_t receiversEnd_ = SIZE_MAX;
  uint32_t publishDepth_ = 0;
  std::function<bool()> stopCheck_;
  bool stopRequested_ = false;
  TickFields tickFields_;
  std::vector<LoadedFile> loadedFiles_;
  bool runFailed_ = false;
};

}  // namespace Quillon::Corvane
