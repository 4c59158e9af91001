#include <gtest/gtest.h>
#include <pthread.h>

#include <boost/exception/get_error_info.hpp>
#include <boost/exception/info.hpp>
#include <boost/numeric/conversion/cast.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FlowRunDriver.hpp"
#include "Core/FlowRunner.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/PluginNodeCalls.hpp"
#include "Core/SyncPointFlowClock.hpp"
#include "kit/LogCapture.hpp"
#include "kit/OverlaidFrames.hpp"
#include "kit/PublisherNode.hpp"
#include "kit/TestNodes.hpp"

using namespace Quillon::Corvane;
using namespace Quillon::Corvane::TestKit;

namespace {

using R = ProcessResult;
constexpr uint32_t kRoot = NodeFlags::Root;
constexpr uint32_t kTap = NodeFlags::TapOutput;

R LastResult(const FrameRecord& record) { return static_cast<R>(record.lastResult); }

// Appends "<id>:<operation>" to a log shared by the nodes of a flow; fails in the chosen phase.
class LoggingNode : public FlowNode {
 public:
  enum class Fail { None, BuildUp, TearDown, TearDownNonStandard };
  LoggingNode(uint32_t id, std::vector<std::string>* log, Fail fail = Fail::None)
      : FlowNode(id), log_(log), fail_(fail) {}
  void BuildUp() override {
    log_->push_back(std::to_string(id) + ":BuildUp");
    if (fail_ == Fail::BuildUp) ThrowFlowConfigurationError("node " + std::to_string(id) + " cannot start");
  }
  void TearDown() override {
    log_->push_back(std::to_string(id) + ":TearDown");
    if (fail_ == Fail::TearDown) ThrowFlowProcessError("node " + std::to_string(id) + " cannot stop");
    if (fail_ == Fail::TearDownNonStandard) throw 42;
  }

 private:
  std::vector<std::string>* log_;
  Fail fail_;
};

// A root that notes the tick frame's sequence number and timestamp, produces `count` frames and
// then returns EndOfData.
class TickProbe : public FlowNode {
 public:
  TickProbe(uint32_t id, uint32_t count) : FlowNode(id), count_(count) {}
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t slot) override {
    sequences.push_back(records[inputs[0]].GetSequenceNumber());
    timestamps.push_back(records[inputs[0]].GetTimestamp());
    if (sequences.size() > count_) return R::EndOfData;
    WriteCountingFrame(records[slot], sequences.back(), timestamps.back(), static_cast<int32_t>(sequences.size()));
    return R::Continue;
  }
  std::vector<uint32_t> sequences;
  std::vector<uint64_t> timestamps;

 private:
  uint32_t count_;
};

class InterruptNode : public FlowNode {
 public:
  InterruptNode(uint32_t id, bool answer) : FlowNode(id), answer_(answer) {}
  bool Interrupt() override {
    ++asked;
    return answer_;
  }
  int asked = 0;

 private:
  bool answer_;
};

// Throws something that is no std::exception.
class NonStandardThrower : public FlowNode {
 public:
  explicit NonStandardThrower(uint32_t id) : FlowNode(id) {}
  ProcessResult Process(std::span<FrameRecord>, std::span<const uint32_t>, uint32_t) override { throw 42; }
};

class FileErrorNode : public FlowNode {
 public:
  explicit FileErrorNode(uint32_t id) : FlowNode(id) {}
  void BuildUp() override { ThrowFileError("No such file or directory", "/data/rec.bin"); }
};

// Runs out of memory in BuildUp or in Process.
class OutOfMemoryNode : public FlowNode {
 public:
  OutOfMemoryNode(uint32_t id, bool inBuildUp) : FlowNode(id), inBuildUp_(inBuildUp) {}
  void BuildUp() override {
    if (inBuildUp_) throw std::bad_alloc();
  }
  ProcessResult Process(std::span<FrameRecord>, std::span<const uint32_t>, uint32_t) override {
    throw std::bad_alloc();
  }

 private:
  bool inBuildUp_ = false;
};

// Throws what `raise` throws in one of its calls.
class FailingCall : public FlowNode {
 public:
  enum class Call { BuildUp, SetParameters, Process, Interrupt, TearDown };
  FailingCall(uint32_t id, Call call, std::function<void()> raise)
      : FlowNode(id), call_(call), raise_(std::move(raise)) {}
  void BuildUp() override { Fail(Call::BuildUp); }
  void SetParameters(const FlowContext&, std::span<const uint8_t>, std::span<const SectionRef>) override {
    Fail(Call::SetParameters);
  }
  ProcessResult Process(std::span<FrameRecord>, std::span<const uint32_t>, uint32_t) override {
    Fail(Call::Process);
    return ProcessResult::Continue;
  }
  bool Interrupt() override {
    Fail(Call::Interrupt);
    return false;
  }
  void TearDown() override { Fail(Call::TearDown); }

 private:
  void Fail(Call call) const {
    if (call == call_) raise_();
  }
  Call call_;
  std::function<void()> raise_;
};

// One tick without the driver: the tick frame marked Continue, then the runner's Process.
R Tick(InMemoryFlow& flow) {
  flow.records[0].lastResult = static_cast<uint32_t>(R::Continue);
  return flow.runner.Process({}, {}, 0);
}

}  // namespace

// ---- gating, tap and end of data ----

TEST(FlowRunner, GatesNodesByTheirParentsAndPolicy) {
  struct Case {
    const char* name;
    R first;
    R second;
    int32_t policy;
    bool runs;
  };
  const Case cases[] = {
      {"all parents produced", R::Continue, R::Continue, ProcessPolicy::AllParents, true},
      {"AllParents, one parent on Break", R::Continue, R::Break, ProcessPolicy::AllParents, false},
      {"AnyParent, one parent on Break", R::Continue, R::Break, ProcessPolicy::AnyParent, true},
      {"AnyParent, both on Break", R::Break, R::Break, ProcessPolicy::AnyParent, false},
      {"policy 7 acts as AllParents", R::Continue, R::Break, 7, false},
      {"policy -1 acts as AllParents", R::Break, R::Continue, -1, false},
      {"AllParents, one parent ended", R::Continue, R::EndOfData, ProcessPolicy::AllParents, false},
      {"AnyParent, one parent ended", R::EndOfData, R::Continue, ProcessPolicy::AnyParent, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InMemoryFlow flow(4);
    flow.Add<Recorder>({{0}, 1, kRoot}, 1, std::vector<R>{c.first});
    flow.Add<Recorder>({{0}, 2, kRoot}, 2, std::vector<R>{c.second});
    auto& child = flow.Add<Recorder>({{1, 2}, 3, 0, c.policy}, 3);
    flow.Attach();
    flow.records[3].lastResult = static_cast<uint32_t>(R::Continue);  // stale from an earlier tick
    Tick(flow);
    EXPECT_EQ(child.processCount, c.runs ? 1u : 0u);
    EXPECT_EQ(LastResult(flow.records[3]), c.runs ? R::Continue : R::Break);
  }
}

// A node in place that does not run leaves its parent's record as the parent wrote it, so that the
// parent's later children still run on it; a node with a record of its own is marked Break. Which
// nodes are in place is taken again at build-up: their fields may change after the flow is attached.
TEST(FlowRunner, ANodeThatDoesNotRunMarksOnlyItsOwnRecordBreak) {
  for (const bool madeInPlaceAfterAttach : {false, true}) {
    SCOPED_TRACE(madeInPlaceAfterAttach ? "made in place after Attach" : "in place when attached");
    InMemoryFlow flow(4);
    flow.Add<Recorder>({{0}, 1, kRoot}, 1);
    flow.Add<Recorder>({{0}, 2, kRoot}, 2, std::vector<R>{}, R::Break);
    // In place on the first root's record; its second parent breaks, so it never runs.
    auto& gate = flow.Add<Recorder>({{1, 2}, madeInPlaceAfterAttach ? 3u : 1u}, 3);
    auto& later = flow.Add<Recorder>({{1}, 3}, 4);
    flow.Attach();
    if (madeInPlaceAfterAttach) {
      gate.dataSlot = 1;
      flow.runner.BuildUp();
    }
    EXPECT_EQ(Tick(flow), R::Continue);
    EXPECT_EQ(gate.processCount, 0u);
    EXPECT_EQ(LastResult(flow.records[1]), R::Continue);
    EXPECT_EQ(later.processCount, 1u);
  }
  // Not in place, the same node marks its own record.
  InMemoryFlow flow(5);
  flow.Add<Recorder>({{0}, 1, kRoot}, 1);
  flow.Add<Recorder>({{0}, 2, kRoot}, 2, std::vector<R>{}, R::Break);
  flow.Add<Recorder>({{1, 2}, 3}, 3);
  flow.records[3].lastResult = static_cast<uint32_t>(R::Continue);
  flow.Attach();
  EXPECT_EQ(Tick(flow), R::Continue);
  EXPECT_EQ(LastResult(flow.records[3]), R::Break);
}

TEST(FlowRunner, TapReceivesProducedFramesAndFalseEndsAOneRootFlow) {
  struct Case {
    const char* name;
    R result;
    bool tapAnswer;
    bool tapped;
    R tick;
    R stored;
  };
  const Case cases[] = {
      {"Continue, tap true", R::Continue, true, true, R::Continue, R::Continue},
      {"Continue, tap false", R::Continue, false, true, R::EndOfData, R::EndOfData},
      {"EndOfSubgraphData, tap false", R::EndOfSubgraphData, false, true, R::EndOfData, R::EndOfData},
      {"EndOfSubgraphData, tap true", R::EndOfSubgraphData, true, true, R::Continue, R::Break},
      {"Break is not tapped", R::Break, false, false, R::Continue, R::Break},
      {"SubgraphBreak is not tapped", R::SubgraphBreak, false, false, R::Continue, R::Break},
      {"EndOfData is not tapped", R::EndOfData, true, false, R::EndOfData, R::EndOfData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InMemoryFlow flow(3);
    flow.Add<Recorder>({{0}, 1, kRoot | kTap}, 7, std::vector<R>{c.result});
    auto& later = flow.Add<Recorder>({{0}, 2}, 8);
    flow.Attach();
    std::vector<uint32_t> tappedSequences;
    std::vector<uint32_t> tappedIds;
    flow.runner.SetOutputTap([&](uint32_t id, std::span<const uint8_t> frame) {
      tappedIds.push_back(id);
      EXPECT_TRUE(Quillon::Serialization::VerifySizePrefixedSignalFrame(frame));
      FrameRecord copy;
      copy.Assign(frame);
      tappedSequences.push_back(copy.GetSequenceNumber());
      return c.tapAnswer;
    });
    flow.runner.ResetTickFrame();
    EXPECT_EQ(Tick(flow), c.tick);
    EXPECT_EQ(LastResult(flow.records[1]), c.stored);
    if (c.tapped) {
      EXPECT_EQ(tappedIds, std::vector<uint32_t>{7});
      EXPECT_EQ(tappedSequences, std::vector<uint32_t>{1});  // the frame the root wrote on its first run
    } else {
      EXPECT_TRUE(tappedIds.empty());
    }
    // A one-root flow ends its pass at the first EndOfData; outside a subgraph, EndOfSubgraphData
    // and SubgraphBreak end nothing (both leave Break for the node's children).
    EXPECT_EQ(later.processCount, c.tick == R::Continue ? 1u : 0u);
  }
}

TEST(FlowRunner, EndOfDataBelowTheRootCountLetsThePassContinue) {
  InMemoryFlow flow(4);
  flow.Add<Recorder>({{0}, 1, kRoot}, 1, std::vector<R>{R::EndOfData, R::EndOfData});
  flow.Add<Recorder>({{0}, 2, kRoot}, 2, std::vector<R>{R::Continue, R::EndOfData});
  auto& child = flow.Add<Recorder>({{2}, 3}, 3);
  flow.Attach();
  EXPECT_EQ(flow.runner.RootCount(), 2u);
  EXPECT_EQ(Tick(flow), R::Continue);
  EXPECT_EQ(child.processCount, 1u);
  EXPECT_EQ(Tick(flow), R::EndOfData);  // both roots ended in this tick
  EXPECT_EQ(child.processCount, 1u);
}

TEST(FlowRunner, FlowWithoutRootsEndsAfterTheFirstNodeThatRuns) {
  struct Case {
    const char* name;
    R first;
  };
  for (const Case& c : {Case{"Continue", R::Continue}, Case{"Break", R::Break}, Case{"EndOfData", R::EndOfData}}) {
    SCOPED_TRACE(c.name);
    InMemoryFlow flow(3);
    flow.Add<Recorder>({{0}, 1}, 1, std::vector<R>{c.first});
    auto& second = flow.Add<Recorder>({{0}, 2}, 2);
    flow.Attach();
    EXPECT_EQ(flow.runner.RootCount(), 0u);
    EXPECT_EQ(Tick(flow), R::EndOfData);  // the counter stays at 0, it never wraps round
    EXPECT_EQ(second.processCount, 0u);
  }
}

TEST(FlowRunner, FlowWithoutRangesRunsNothingAndContinues) {
  InMemoryFlow flow(2);
  auto& node = flow.Add<Recorder>({{0}, 1, kRoot}, 1);
  flow.runner.Attach({flow.records, flow.nodes, {}, &flow.memory});
  EXPECT_EQ(Tick(flow), R::Continue);
  EXPECT_EQ(node.processCount, 0u);
}

TEST(FlowRunner, NodeWithoutInputsAlwaysRuns) {
  InMemoryFlow flow(2);
  auto& node = flow.Add<Recorder>({{}, 1, kRoot}, 1);
  flow.Attach();
  flow.records[0].lastResult = static_cast<uint32_t>(R::Break);
  EXPECT_EQ(flow.runner.Process({}, {}, 0), R::Continue);
  EXPECT_EQ(node.processCount, 1u);
}

// ---- processing ranges ----

TEST(FlowRunner, SubgraphRangeRepeatsUntilItsFirstNodeEndsItsData) {
  InMemoryFlow flow(5);
  auto& source = flow.Add<Recorder>({{0}, 1, kRoot}, 1);
  auto& first = flow.Add<Recorder>(
      {{1}, 2}, 2, std::vector<R>{R::Continue, R::Continue, R::Continue, R::EndOfSubgraphData}, R::Break);
  auto& inner = flow.Add<Recorder>({{2}, 3}, 3);
  auto& after = flow.Add<Recorder>({{2}, 4}, 4);
  flow.ranges = {{0, 1, false}, {1, 3, true}, {3, 4, false}};
  flow.Attach();
  EXPECT_EQ(Tick(flow), R::Continue);
  EXPECT_EQ(source.processCount, 1u);
  EXPECT_EQ(first.processCount, 4u);
  EXPECT_EQ(inner.processCount, 3u);  // not in the pass that EndOfSubgraphData ended
  EXPECT_EQ(after.processCount, 1u);
  EXPECT_EQ(LastResult(flow.records[2]), R::Continue);  // EndOfSubgraphData counts as produced
}

TEST(FlowRunner, SubgraphRangeClearsStaleResultsOfItsNodesBeforeItsPasses) {
  InMemoryFlow flow(5);
  flow.Add<Recorder>({{0}, 1, kRoot}, 1);
  auto& first = flow.Add<Recorder>({{1}, 2}, 2, std::vector<R>{R::EndOfSubgraphData, R::SubgraphBreak});
  auto& inner = flow.Add<Recorder>({{2}, 3}, 3);
  auto& after = flow.Add<Recorder>({{3}, 4}, 4);
  flow.ranges = {{0, 1, false}, {1, 3, true}, {3, 4, false}};
  flow.Attach();
  Tick(flow);  // EndOfSubgraphData ends the first pass before `inner`
  EXPECT_EQ(inner.processCount, 0u);
  EXPECT_EQ(LastResult(flow.records[3]), R::Break);
  flow.records[3].lastResult = static_cast<uint32_t>(R::Continue);  // stale from an earlier tick
  // SubgraphBreak ends the range's only pass; `after` then finds its parent reset to Break, so its
  // range runs nobody and the tick ends with Break.
  EXPECT_EQ(Tick(flow), R::Break);
  EXPECT_EQ(first.processCount, 2u);
  EXPECT_EQ(LastResult(flow.records[2]), R::Break);  // SubgraphBreak counts as not produced
  EXPECT_EQ(LastResult(flow.records[3]), R::Break);
  EXPECT_EQ(after.processCount, 0u);
}

// Answers Continue with a frame of its own (value 100 + call) on each call but the scripted one,
// which it answers `answer` to, writing a frame with it or not.
class Answerer : public FlowNode {
 public:
  Answerer(uint32_t id, R answer, uint32_t answeredCall, bool writes)
      : FlowNode(id), answer_(answer), answeredCall_(answeredCall), writes_(writes) {}
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t>, uint32_t slot) override {
    ++calls_;
    const R result = calls_ == answeredCall_ ? answer_ : R::Continue;
    const auto value = static_cast<int32_t>(100 + calls_);
    if (result == R::Continue || writes_) WriteCountingFrame(records[slot], calls_, 0, value);
    if (result == R::Continue) continued.push_back(value);
    return result;
  }
  std::vector<int32_t> continued;  // the values of the frames it answered Continue with

 private:
  R answer_;
  uint32_t answeredCall_;
  bool writes_;
  uint32_t calls_ = 0;
};

// Outside a subgraph range the two subgraph answers end nothing (the pass goes on, so that a root
// after the node still runs and ends in it), but they count as Break for the node's children: a
// child runs only on a frame its parent answered Continue with in that pass, each frame once,
// whether the answer came with a frame or not, at the first pass or later, and whether the child
// has a record of its own or works in place on its parent's, tapped or not.
TEST(FlowRunner, OutsideASubgraphTheSubgraphAnswersKeepTheNodesChildrenFromRunning) {
  constexpr uint32_t kInPlace = NodeFlags::InPlace;
  for (const R answer : {R::EndOfSubgraphData, R::SubgraphBreak}) {
    for (const uint32_t answeredCall : {1u, 3u}) {
      for (const bool writes : {false, true}) {
        for (const bool inPlace : {false, true}) {
          for (const bool tapped : {false, true}) {
            SCOPED_TRACE(std::string(ProcessResultName(answer)) + " at call " + std::to_string(answeredCall) +
                         (writes ? ", with a frame" : ", without a frame") + (inPlace ? ", child in place" : "") +
                         (tapped ? ", child tapped" : ""));
            InMemoryFlow flow(5);
            flow.Add<Recorder>({{0}, 1, kRoot}, 1, std::vector<R>(5, R::Continue), R::EndOfData);
            auto& node = flow.Add<Answerer>({{1}, 2}, 2, answer, answeredCall, writes);
            const uint32_t childFlags = (inPlace ? kInPlace : 0) | (tapped ? kTap : 0);
            auto& child = flow.Add<Recorder>({{2}, inPlace ? 2u : 3u, childFlags}, 3);
            auto& last = flow.Add<Recorder>({{0}, 4, kRoot}, 4, std::vector<R>(5, R::Continue), R::EndOfData);
            flow.Attach();
            std::vector<int32_t> tappedValues;
            flow.runner.SetOutputTap([&](uint32_t, std::span<const uint8_t> frame) {
              FrameRecord copy;
              copy.Assign(frame);
              tappedValues.push_back(ReadCountingValue(copy));
              return true;
            });
            for (uint32_t tick = 1; tick <= 5; ++tick) {
              EXPECT_EQ(Tick(flow), R::Continue);
              if (tick == answeredCall) EXPECT_EQ(LastResult(flow.records[2]), R::Break);
            }
            std::vector<int32_t> handed;
            for (const auto& values : child.inputValues) handed.insert(handed.end(), values.begin(), values.end());
            EXPECT_EQ(node.continued.size(), 4u);
            EXPECT_EQ(handed, node.continued);
            EXPECT_EQ(tappedValues, tapped ? node.continued : std::vector<int32_t>{});
            EXPECT_EQ(last.processCount, 5u);
            // Both roots end in the next tick: so does the run.
            RunState state;
            std::ostringstream err;
            RunFlow(
                flow.runner, state, [&state] { return state.ticks > 100; }, err);
            EXPECT_FALSE(state.stop) << "the run did not end";
            EXPECT_EQ(last.processCount, 6u);
            EXPECT_EQ(err.str(), "");
          }
        }
      }
    }
  }
}

// A subgraph range repeats its pass while its first node runs and answers Continue; a pass in which
// it did not run, or answered anything else, starts no other, even where another node of the range
// ran in it (on a parent outside the range). The stop check ends a range that would repeat for ever.
TEST(FlowRunner, ASubgraphRepeatsOnlyWhileItsFirstNodeRunsAndContinues) {
  constexpr uint32_t kInPlace = NodeFlags::InPlace;
  constexpr int32_t kAny = ProcessPolicy::AnyParent;
  struct Case {
    const char* name;
    std::function<void(InMemoryFlow&)> build;  // S (slot 1), the range's nodes; the range from node 2 or 1
    uint32_t firstRuns;
    uint32_t memberRuns;
  };
  const std::vector<R> sweep{R::Continue, R::Continue, R::Continue, R::EndOfSubgraphData};
  const Case cases[] = {
      {"the first node answers Break",
       [](InMemoryFlow& f) {
         f.Add<Recorder>({{1}, 3}, 10, std::vector<R>{}, R::Break);
         f.Add<Recorder>({{3, 1}, 4, 0, kAny}, 11);
       },
       1, 1},
      {"the first node does not run",
       [](InMemoryFlow& f) {
         f.Add<Recorder>({{2}, 3}, 10);
         f.Add<Recorder>({{3, 1}, 4, 0, kAny}, 11);
       },
       0, 1},
      {"the first node, in place, does not run: its other parent broke",
       [](InMemoryFlow& f) {
         f.Add<Recorder>({{1, 2}, 1, kInPlace}, 10);
         f.Add<Recorder>({{1}, 4, 0, kAny}, 11);
       },
       0, 1},
      // Its record says Break after each pass, but the first node answered Continue: the sweep is whole.
      {"a node in place on the first node's record answers Break",
       [&sweep](InMemoryFlow& f) {
         f.Add<Recorder>({{1}, 3}, 10, sweep);
         f.Add<Recorder>({{3}, 3, kInPlace}, 11, std::vector<R>{}, R::Break);
       },
       4, 3},
      // Its end of data counts once per tick: it would not bound the repetition.
      {"the first node answers EndOfData below the root count",
       [](InMemoryFlow& f) {
         f.Add<Recorder>({{1}, 3}, 10, std::vector<R>{}, R::EndOfData);
         f.Add<Recorder>({{3, 1}, 4, 0, kAny}, 11);
       },
       1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InMemoryFlow flow(5);
    flow.Add<Recorder>({{0}, 1, kRoot}, 1);
    flow.Add<Recorder>({{0}, 2, kRoot}, 2, std::vector<R>{}, R::Break);
    c.build(flow);
    flow.ranges = {{0, 2, false}, {2, 4, true}};
    flow.Attach();
    int passes = 0;
    flow.runner.SetStopCheck([&passes] { return ++passes > 1000; });
    Tick(flow);
    EXPECT_FALSE(flow.runner.StopRequested()) << "the subgraph repeated until stopped";
    auto& first = static_cast<Recorder&>(*flow.nodes[2]);
    auto& member = static_cast<Recorder&>(*flow.nodes[3]);
    EXPECT_EQ(first.processCount, c.firstRuns);
    EXPECT_EQ(member.processCount, c.memberRuns);
  }
}

// Until a pass of a subgraph range has ended with EndOfSubgraphData or SubgraphBreak in a run, the
// range's first node may answer Continue to at most FirstSweepFrames passes within one tick (the
// pass after may end the sweep): one more Continue fails the tick naming the node, taken for a node
// that never ends a sweep. A range that has ended a pass so is not bound.
TEST(FlowRunner, ASubgraphWhoseFirstNodeNeverEndsASweepFailsNamingIt) {
  constexpr uint64_t kLimit = FlowRunner::FirstSweepFrames;
  const auto sweep = [](uint64_t continues) {
    std::vector<R> script(continues, R::Continue);
    script.push_back(R::EndOfSubgraphData);
    return script;
  };
  struct Case {
    const char* name;
    std::vector<R> script;  // of the first node
    R fallback;
    int ticks;
    bool fails;
    uint64_t firstRuns;
  };
  std::vector<R> afterABreak = sweep(kLimit + 10);
  afterABreak.insert(afterABreak.begin(), R::SubgraphBreak);
  const Case cases[] = {
      {"Continue for ever", {}, R::Continue, 1, true, kLimit + 1},
      {"a first sweep of the bound's frames", sweep(kLimit), R::SubgraphBreak, 1, false, kLimit + 1},
      {"a first sweep of one frame more", sweep(kLimit + 1), R::SubgraphBreak, 1, true, kLimit + 1},
      {"a longer sweep after a SubgraphBreak", afterABreak, R::SubgraphBreak, 2, false, kLimit + 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InMemoryFlow flow(4);
    flow.Add<Recorder>({{0}, 1, kRoot}, 1);
    auto& first = flow.Add<Recorder>({{1}, 2}, 2, c.script, c.fallback);
    flow.Add<Recorder>({{2}, 3}, 3);
    flow.ranges = {{0, 1, false}, {1, 3, true}};
    flow.Attach();
    // Past twice the bound the stop check ends a range that repeats for ever (the test fails then).
    uint64_t asked = 0;
    flow.runner.SetStopCheck([&asked] { return ++asked > 2 * kLimit + 20; });
    bool failed = false;
    for (int tick = 0; tick < c.ticks; ++tick) {
      try {
        Tick(flow);
      } catch (const FlowConfigurationError& e) {
        failed = true;
        EXPECT_NE(std::string(e.what()).find("The subgraph that node 2 begins repeated 65537 passes within one tick, "
                                             "more than the 65536 frames a first sweep may hold"),
                  std::string::npos)
            << e.what();
      }
    }
    EXPECT_FALSE(flow.runner.StopRequested()) << "the subgraph repeated until stopped";
    EXPECT_EQ(failed, c.fails);
    EXPECT_EQ(first.processCount, c.firstRuns);
  }
}

TEST(FlowRunner, EndOfDataInARangeEndsTheTick) {
  InMemoryFlow flow(3);
  flow.Add<Recorder>({{0}, 1, kRoot}, 1, std::vector<R>{R::EndOfData});
  auto& next = flow.Add<Recorder>({{0}, 2}, 2);
  flow.ranges = {{0, 1, false}, {1, 2, false}};
  flow.Attach();
  EXPECT_EQ(Tick(flow), R::EndOfData);
  EXPECT_EQ(next.processCount, 0u);
}

TEST(FlowRunner, StopCheckEndsASubgraphRangeThatNeverEnds) {
  InMemoryFlow flow(3);
  flow.Add<Recorder>({{0}, 1, kRoot}, 1);
  // Continues for ever: only the stop check, asked between passes, can end the range (past 1000
  // calls it stops anyway, so a broken check fails the test instead of hanging it).
  auto& looping = flow.Add<Recorder>({{1}, 2}, 2);
  flow.ranges = {{0, 1, false}, {1, 2, true}};
  flow.Attach();
  int asked = 0;
  flow.runner.SetStopCheck([&] { return ++asked == 5 || asked > 1000; });
  EXPECT_EQ(Tick(flow), R::Break);
  EXPECT_TRUE(flow.runner.StopRequested());
  EXPECT_EQ(asked, 5);
  EXPECT_EQ(looping.processCount, 5u);
}

// ---- build-up, tear-down, interrupt ----

TEST(FlowRunner, BuildUpFailureTearsDownOnlyTheNodesBuiltBefore) {
  std::vector<std::string> log;
  InMemoryFlow flow(5);
  flow.Add<LoggingNode>({{0}, 1, kRoot}, 1, &log);
  flow.Add<LoggingNode>({{1}, 2}, 2, &log);
  flow.Add<LoggingNode>({{2}, 3}, 3, &log, LoggingNode::Fail::BuildUp);
  flow.Add<LoggingNode>({{3}, 4}, 4, &log);
  flow.Attach();
  EXPECT_THROW(flow.runner.BuildUp(), FlowConfigurationError);
  EXPECT_EQ(flow.runner.BuiltUpCount(), 2u);
  flow.runner.TearDown();
  EXPECT_EQ(log, (std::vector<std::string>{"1:BuildUp", "2:BuildUp", "3:BuildUp", "2:TearDown", "1:TearDown"}));
  log.clear();
  flow.runner.TearDown();  // the cursor stays: a second tear-down repeats the same nodes
  EXPECT_EQ(log, (std::vector<std::string>{"2:TearDown", "1:TearDown"}));
}

TEST(FlowRunner, TearDownGoesOnPastFailingNodesAndRethrowsTheFirst) {
  std::vector<std::string> log;
  InMemoryFlow flow(4);
  flow.Add<LoggingNode>({{0}, 1, kRoot}, 1, &log);
  flow.Add<LoggingNode>({{1}, 2}, 2, &log, LoggingNode::Fail::TearDown);
  flow.Add<LoggingNode>({{2}, 3}, 3, &log, LoggingNode::Fail::TearDownNonStandard);
  flow.Attach();
  flow.runner.BuildUp();
  log.clear();
  try {
    LevelGuard quiet(-1);
    flow.runner.TearDown();
    FAIL() << "expected the first failure";
  } catch (int value) {
    EXPECT_EQ(value, 42);  // node 3 is torn down first
  }
  EXPECT_EQ(log, (std::vector<std::string>{"3:TearDown", "2:TearDown", "1:TearDown"}));
}

TEST(FlowRunner, InterruptAsksNodesInOrderUntilOneAnswersTrue) {
  InMemoryFlow flow(4);
  auto& a = flow.Add<InterruptNode>({{0}, 1, kRoot}, 1, false);
  auto& b = flow.Add<InterruptNode>({{0}, 2, kRoot}, 2, true);
  auto& c = flow.Add<InterruptNode>({{0}, 3, kRoot}, 3, true);
  flow.Attach();
  EXPECT_TRUE(flow.runner.Interrupt());
  EXPECT_EQ(a.asked, 1);
  EXPECT_EQ(b.asked, 1);
  EXPECT_EQ(c.asked, 0);

  InMemoryFlow quiet(2);
  quiet.Add<InterruptNode>({{0}, 1, kRoot}, 1, false);
  quiet.Attach();
  EXPECT_FALSE(quiet.runner.Interrupt());
}

TEST(FlowRunner, TracesBuildUpAndTearDownAtLevel6AndProcessAtLevel7) {
  const std::string buildAndTear = "BuildUp BEGIN: 4294967295\nBuildUp END: 4294967295\n";
  const std::string process = "Process BEGIN: 4294967295\nProcess END ->Continue: 4294967295\n";
  const std::string tear = "TearDown BEGIN: 4294967295\nTearDown End: 4294967295\n";
  for (int level : {5, 6, 7}) {
    SCOPED_TRACE(level);
    InMemoryFlow flow(2);
    flow.Add<Recorder>({{0}, 1, kRoot}, 0xFFFFFFFFu);
    flow.Attach();
    LevelGuard guard(level);
    testing::internal::CaptureStdout();
    flow.runner.BuildUp();
    Tick(flow);
    flow.runner.TearDown();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string expected = level == 5 ? "" : level == 6 ? buildAndTear + tear : buildAndTear + process + tear;
    EXPECT_EQ(out, expected);
  }
}

TEST(FlowRunner, ResultNamesCoverTheEnumerationOnly) {
  EXPECT_STREQ(ProcessResultName(R::Continue), "Continue");
  EXPECT_STREQ(ProcessResultName(R::Break), "Break");
  EXPECT_STREQ(ProcessResultName(R::EndOfData), "EndOfData");
  EXPECT_STREQ(ProcessResultName(R::EndOfSubgraphData), "EndOfSubgraphData");
  EXPECT_STREQ(ProcessResultName(R::SubgraphBreak), "SubgraphBreak");
  EXPECT_STREQ(ProcessResultName(static_cast<R>(9)), "");
}

// ---- attaching a flow ----

TEST(FlowRunner, AttachWiresServicesCountsRootsAndMarksTheTickFrame) {
  InMemoryFlow flow(3);
  auto& a = flow.Add<Recorder>({{0}, 1, kRoot | kTap}, 1);
  auto& b = flow.Add<Recorder>({{1}, 2, NodeFlags::Subscribe}, 2);
  flow.records[0].lastResult = static_cast<uint32_t>(R::Break);
  flow.Attach();
  EXPECT_EQ(a.services, static_cast<FlowServices*>(&flow.runner));
  EXPECT_EQ(b.services, static_cast<FlowServices*>(&flow.runner));
  EXPECT_EQ(flow.runner.RootCount(), 1u);
  EXPECT_EQ(LastResult(flow.records[0]), R::Continue);
  EXPECT_EQ(flow.runner.id, 0x61C414CFu);
}

TEST(FlowRunner, RefusesFlowsWhoseIndicesLeaveTheirSpans) {
  struct Case {
    const char* name;
    size_t records;
    std::vector<uint32_t> inputs;
    uint32_t slot;
    std::vector<RuntimeRange> ranges;
    const char* text;
  };
  const Case cases[] = {
      {"nodes without records", 0, {0}, 0, {{0, 1, false}}, "Invalid flow: nodes but no frame records"},
      {"own slot outside",
       2,
       {0},
       2,
       {{0, 1, false}},
       "Invalid flow: node 1 (position 0) writes data slot 2, but the flow has 2 frame records"},
      {"input slot outside",
       2,
       {0, 5},
       1,
       {{0, 1, false}},
       "Invalid flow: node 1 (position 0) reads data slot 5, but the flow has 2 frame records"},
      {"range end past the nodes",
       2,
       {0},
       1,
       {{0, 2, false}},
       "Invalid flow: processing range 0 [0, 2) does not lie within the 1 nodes"},
      {"range begin after its end",
       2,
       {0},
       1,
       {{0, 1, false}, {1, 0, false}},
       "Invalid flow: processing range 1 [1, 0) does not lie within the 1 nodes"},
      {"subgraph node without inputs",
       2,
       {},
       1,
       {{0, 1, true}},
       "Invalid flow: node 1 (position 0) of subgraph range 0 has no inputs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InMemoryFlow flow(c.records);
    flow.Add<Recorder>({c.inputs, c.slot, kRoot}, 1);
    flow.ranges = c.ranges;
    try {
      flow.Attach();
      FAIL() << "expected FlowConfigurationError";
    } catch (const FlowConfigurationError& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
    EXPECT_TRUE(flow.runner.Records().empty());  // nothing of the refused flow was taken
    EXPECT_EQ(flow.nodes[0]->services, nullptr);
  }
}

TEST(FlowRunner, RefusesAMissingNode) {
  std::vector<FrameRecord> records(2);
  std::vector<std::shared_ptr<FlowNode>> nodes{nullptr};
  FlowRunner runner;
  EXPECT_THROW(runner.Attach({records, nodes, {}, nullptr}), FlowConfigurationError);
}

TEST(FlowRunner, ResetTickFrameWritesThePlaceholderFrame) {
  InMemoryFlow flow(1);
  flow.Attach();
  const uint32_t revision = flow.records[0].revision;
  flow.runner.ResetTickFrame();
  FrameRecord& tick = flow.records[0];
  EXPECT_EQ(tick.revision, revision + 1);
  EXPECT_EQ(tick.flatbufferRevision, tick.revision);
  ASSERT_TRUE(Quillon::Serialization::VerifySizePrefixedSignalFrame(tick.GetFrameBytes()));
  const auto* frame = tick.GetSignalFrame();
  EXPECT_EQ(frame->sequence_number(), 0xDEADBEEFu);
  EXPECT_EQ(frame->timestamp(), 0xDEADBEEFDEADBEEFull);
  EXPECT_EQ(frame->tag(), 0u);
  EXPECT_EQ(frame->signals(), nullptr);
  EXPECT_EQ(frame->state_changes(), nullptr);
}

// ---- the run driver ----

TEST(FlowRunDriver, TickFramesCarrySequenceNumbersUntilTheSourceEnds) {
  InMemoryFlow flow(3);
  auto& probe = flow.Add<TickProbe>({{0}, 1, kRoot}, 1, 3);
  auto& sink = flow.Add<Recorder>({{1}, 2}, 2);
  flow.Attach();
  RunState state;
  std::ostringstream err;
  const uint64_t before = CurrentTimeMs();
  RunFlow(flow.runner, state, {}, err);
  EXPECT_EQ(probe.sequences, (std::vector<uint32_t>{0, 1, 2, 3}));
  for (uint64_t t : probe.timestamps) EXPECT_GE(t, before);
  EXPECT_EQ(state.ticks, 4u);
  EXPECT_EQ(state.lastResult, R::EndOfData);
  EXPECT_FALSE(state.failed);
  EXPECT_EQ(sink.processCount, 3u);
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"BuildUp", "TearDown"}));
  EXPECT_EQ(err.str(), "");
}

// An in-place root node writes the tick frame's record: the frame it leaves there is stamped by the
// run loop on the next tick. Where its sequence number or timestamp shares its bytes with another
// part, only that field changes; a field it does not store stays absent.
TEST(FlowRunDriver, StampsAFrameLeftInTheTickRecordFieldByField) {
  namespace ser = Quillon::Serialization;
  // Leaves its frame in record 0 on its first call; copies record 0 on its second and ends.
  class Leaver : public FlowNode {
   public:
    Leaver(uint32_t id, std::vector<uint8_t> frame) : FlowNode(id), frame_(std::move(frame)) {}
    ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t>, uint32_t slot) override {
      if (!left_) {
        records[slot].Assign(frame_);
        left_ = true;
        return R::Continue;
      }
      const auto bytes = records[0].GetFrameBytes();
      seen.assign(bytes.begin(), bytes.end());
      return R::EndOfData;
    }
    std::vector<uint8_t> seen;

   private:
    std::vector<uint8_t> frame_;
    bool left_ = false;
  };
  for (const OverlaidFrame& c : OverlaidFrames()) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> given = c.Bytes();
    const auto* original = flatbuffers::GetSizePrefixedRoot<ser::SignalFrame>(given.data());
    InMemoryFlow flow(1);
    auto& leaver = flow.Add<Leaver>({{0}, 0, kRoot | NodeFlags::InPlace}, 1, given);
    flow.Attach();
    RunState state;
    std::ostringstream err;
    const uint64_t before = CurrentTimeMs();
    RunFlow(flow.runner, state, {}, err);
    ASSERT_FALSE(state.failed) << err.str();
    ASSERT_TRUE(ser::VerifySizePrefixedSignalFrame(leaver.seen));
    const auto* frame = flatbuffers::GetSizePrefixedRoot<ser::SignalFrame>(leaver.seen.data());
    EXPECT_EQ(frame->sequence_number(), StoresField(*original, ser::SignalFrame::VT_SEQUENCE_NUMBER) ? 1u : 0u);
    if (StoresField(*original, ser::SignalFrame::VT_TIMESTAMP))
      EXPECT_GE(frame->timestamp(), before);
    else
      EXPECT_FALSE(StoresField(*frame, ser::SignalFrame::VT_TIMESTAMP));
    EXPECT_EQ(frame->tag(), original->tag());
    EXPECT_EQ(ObjectBytes(*frame, Leave::Both), ObjectBytes(*original, Leave::Both));
  }
}

// A reader may keep the tick frame's storage past its tick (a buffer exported to Python), which
// counts no write: the record goes on with the same bytes in fresh storage, where the next stamps
// go, never into the storage kept.
TEST(FlowRunDriver, TheTickStampNeverWritesIntoStorageHandedOver) {
  class Keeper : public FlowNode {
   public:
    explicit Keeper(uint32_t id) : FlowNode(id) {}
    ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t) override {
      FrameRecord& tick = records[inputs[0]];
      sequences.push_back(tick.GetSequenceNumber());
      if (!kept) {
        const auto bytes = tick.GetFrameBytes();
        keptBytes.assign(bytes.begin(), bytes.end());
        kept = tick.HandOverStorage();
      }
      return sequences.size() == 3 ? R::EndOfData : R::Continue;
    }
    std::shared_ptr<const void> kept;
    std::vector<uint8_t> keptBytes;  // as they were when kept
    std::vector<uint32_t> sequences;
  };
  InMemoryFlow flow(2);
  auto& keeper = flow.Add<Keeper>({{0}, 1, kRoot}, 1);
  flow.Attach();
  RunState state;
  std::ostringstream err;
  RunFlow(flow.runner, state, {}, err);
  ASSERT_FALSE(state.failed) << err.str();
  EXPECT_EQ(keeper.sequences, (std::vector<uint32_t>{0, 1, 2}));
  ASSERT_NE(keeper.kept, nullptr);
  const auto* storage = static_cast<const flatbuffers::DetachedBuffer*>(keeper.kept.get());
  ASSERT_GE(storage->size(), keeper.keptBytes.size());
  EXPECT_EQ(std::vector<uint8_t>(storage->data(), storage->data() + keeper.keptBytes.size()), keeper.keptBytes);
}

TEST(FlowRunDriver, PendingSyncPointsStampTheFirstTicksSmallestFirst) {
  InMemoryFlow flow(2);
  auto& probe = flow.Add<TickProbe>({{0}, 1, kRoot}, 1, 2);
  flow.Attach();
  flow.runner.Clock().AddSyncPoint(5000);
  flow.runner.Clock().AddSyncPoint(1000);
  const uint64_t before = CurrentTimeMs();
  RunState state;
  std::ostringstream err;
  RunFlow(flow.runner, state, {}, err);
  ASSERT_EQ(probe.timestamps.size(), 3u);
  EXPECT_EQ(probe.timestamps[0], 1000u);
  EXPECT_EQ(probe.timestamps[1], 5000u);
  EXPECT_GE(probe.timestamps[2], before);
}

TEST(FlowRunDriver, StopCheckEndsTheRunBeforeTheNextTickAndTearsDown) {
  InMemoryFlow flow(2);
  auto& node = flow.Add<Recorder>({{0}, 1, kRoot}, 1);
  flow.Attach();
  int asked = 0;
  RunState state;
  std::ostringstream err;
  RunFlow(
      flow.runner, state, [&] { return ++asked == 3; }, err);
  EXPECT_TRUE(state.stop);
  EXPECT_FALSE(state.failed);
  EXPECT_EQ(state.ticks, 2u);
  EXPECT_EQ(node.processCount, 2u);
  EXPECT_EQ(node.calls, (std::vector<std::string>{"BuildUp", "TearDown"}));
  EXPECT_EQ(err.str(), "");
}

namespace {

// Ends its thread, as the interpreter ends a daemon thread at exit, in the step `where`; otherwise
// a root that ends its data after one tick.
class ThreadEnder : public FlowNode {
 public:
  ThreadEnder(uint32_t id, std::string where) : FlowNode(id), where_(std::move(where)) {}
  void BuildUp() override { Step("BuildUp"); }
  ProcessResult Process(std::span<FrameRecord>, std::span<const uint32_t>, uint32_t) override {
    Step("Process");
    return R::EndOfData;
  }
  void TearDown() override { Step("TearDown"); }
  std::vector<std::string> calls;

 private:
  void Step(const std::string& step) {
    calls.push_back(step);
    if (step == where_) pthread_exit(nullptr);
  }
  std::string where_;
};

}  // namespace

// The unwind of an ending thread passes every catch-all: swallowed, it would abort the process.
// No node is torn down on it (that could call into the interpreter being finalized).
TEST(FlowRunDriver, AThreadEndedInsideTheRunIsLetGo) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"BuildUp", {"BuildUp"}},
      {"Process", {"BuildUp", "Process"}},
      {"TearDown", {"BuildUp", "Process", "TearDown"}},
  };
  for (const auto& [where, calls] : cases) {
    InMemoryFlow flow(2);
    auto& node = flow.Add<ThreadEnder>({{0}, 1, kRoot}, 1, where);
    flow.Attach();
    RunState state;
    std::ostringstream err;
    bool returned = false;
    std::thread([&] {
      RunFlow(
          flow.runner, state, [] { return false; }, err);
      returned = true;
    }).join();
    EXPECT_FALSE(returned) << where;
    EXPECT_FALSE(state.failed) << where;
    EXPECT_EQ(err.str(), "") << where;
    EXPECT_EQ(node.calls, calls) << where;
  }
}

namespace {

// Answers FlowServices::CheckStop in every Process and TearDown.
class StopAsker : public FlowNode {
 public:
  using FlowNode::FlowNode;
  ProcessResult Process(std::span<FrameRecord>, std::span<const uint32_t>, uint32_t) override {
    answers.push_back(services->CheckStop());
    return R::Continue;
  }
  void TearDown() override { answers.push_back(services->CheckStop()); }
  std::vector<bool> answers;
};

}  // namespace

// A node that waits (a pipe without reader) asks the run whether to go on; a stop seen by the
// node, or consumed by the run loop's own check, stays seen through tear-down.
TEST(FlowRunDriver, CheckStopAsksTheStopCheckAndKeepsTheStop) {
  struct Case {
    int stopAt;
    std::vector<bool> answers;
    uint64_t ticks;
  };
  const Case cases[] = {
      {4, {false, true, true}, 2},  // the node's second question sees the stop
      {3, {false, true}, 1},        // the run loop's second check sees it
  };
  for (const auto& [stopAt, answers, ticks] : cases) {
    InMemoryFlow flow(2);
    auto& node = flow.Add<StopAsker>({{0}, 1, kRoot}, 1u);
    flow.Attach();
    int asked = 0;
    RunState state;
    std::ostringstream err;
    RunFlow(
        flow.runner, state, [&, stopAt = stopAt] { return ++asked == stopAt; }, err);
    EXPECT_EQ(node.answers, answers) << stopAt;
    EXPECT_EQ(state.ticks, ticks) << stopAt;
    EXPECT_EQ(err.str(), "");
  }
  FlowRunner idle;
  EXPECT_FALSE(idle.CheckStop());  // no stop check: never stops
}

// A root in place writes the tick frame's record, its end of data included: its own children do
// not run on it, but a root after it runs all the same and ends by its own data, whichever of the
// two comes first. A Break it answers keeps the later root from running in that pass. The stop
// check stops a run that would not end.
TEST(FlowRunDriver, ARootAfterARootInPlaceRunsPastTheEndOfDataLeftInTheTick) {
  constexpr uint32_t kInPlace = NodeFlags::InPlace;
  struct Case {
    const char* name;
    bool inPlaceFirst;      // the root in place (and its chain) before the other root
    std::vector<R> script;  // of the root in place, then EndOfData
    R fallback;
    bool tapFalse;         // the root in place is tapped, the tap answers False
    bool nodeInPlaceOnIt;  // a node in place on the root's record ends its data after one pass
    uint64_t ticks;
    uint32_t childRuns;  // of the root in place's child
  };
  const Case cases[] = {
      {"ends after two frames, first", true, {R::Continue, R::Continue}, R::EndOfData, false, false, 5, 2},
      {"ends after two frames, second", false, {R::Continue, R::Continue}, R::EndOfData, false, false, 5, 2},
      {"its tap answers False", true, {}, R::Continue, true, false, 5, 0},
      {"a node in place on it ends its data", true, std::vector<R>(8, R::Continue), R::EndOfData, false, true, 5, 1},
      {"answers Break twice, then ends", true, {R::Break, R::Break}, R::EndOfData, false, false, 7, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InMemoryFlow flow(4);
    const auto addRootInPlace = [&] {
      flow.Add<Recorder>({{0}, 0, kRoot | kInPlace | (c.tapFalse ? kTap : 0)}, 1, c.script, c.fallback);
      if (c.nodeInPlaceOnIt) flow.Add<Recorder>({{0}, 0, kInPlace}, 2, std::vector<R>{R::Continue}, R::EndOfData);
      flow.Add<Recorder>({{0}, 2}, 3);
    };
    // Four frames, then the end of its data.
    const auto addOtherRoot = [&] {
      flow.Add<Recorder>({{0}, 1, kRoot}, 4, std::vector<R>(4, R::Continue), R::EndOfData);
    };
    if (c.inPlaceFirst) {
      addRootInPlace();
      addOtherRoot();
    } else {
      addOtherRoot();
      addRootInPlace();
    }
    flow.Attach();
    if (c.tapFalse) flow.runner.SetOutputTap([](uint32_t, std::span<const uint8_t>) { return false; });
    RunState state;
    std::ostringstream err;
    RunFlow(
        flow.runner, state, [&state] { return state.ticks > 100; }, err);
    EXPECT_FALSE(state.stop) << "the run did not end";
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(state.ticks, c.ticks);
    Recorder* other = nullptr;
    Recorder* child = nullptr;
    for (const auto& node : flow.nodes) {
      if (node->id == 4) other = static_cast<Recorder*>(node.get());
      if (node->id == 3) child = static_cast<Recorder*>(node.get());
    }
    EXPECT_EQ(other->processCount, 5u);  // its four frames and its end
    EXPECT_EQ(child->processCount, c.childRuns);
  }
}

// A node of a subgraph range that ends its data in every pass (or whose tap answers False in every
// pass) counts once per tick: the run ends when as many nodes as there are roots have ended, not
// when one node has ended as often.
TEST(FlowRunDriver, ANodeEndingInEveryPassOfASubgraphCountsOncePerTick) {
  for (const bool byTap : {false, true}) {
    SCOPED_TRACE(byTap ? "its tap answers False" : "it answers EndOfData");
    InMemoryFlow flow(5);
    flow.Add<Recorder>({{0}, 1, kRoot}, 1, std::vector<R>(3, R::Continue), R::EndOfData);
    auto& other = flow.Add<Recorder>({{0}, 2, kRoot}, 2, std::vector<R>(3, R::Continue), R::EndOfData);
    // Three frames for each input, then the end of the sweep.
    std::vector<R> sweeps;
    for (int frame = 0; frame < 3; ++frame)
      sweeps.insert(sweeps.end(), {R::Continue, R::Continue, R::Continue, R::EndOfSubgraphData});
    flow.Add<Recorder>({{1}, 3}, 3, sweeps);
    auto& ending =
        flow.Add<Recorder>({{3}, 4, byTap ? kTap : 0u}, 4, std::vector<R>{}, byTap ? R::Continue : R::EndOfData);
    flow.ranges = {{0, 2, false}, {2, 4, true}};
    flow.Attach();
    if (byTap) flow.runner.SetOutputTap([](uint32_t, std::span<const uint8_t>) { return false; });
    RunState state;
    std::ostringstream err;
    RunFlow(
        flow.runner, state, [&state] { return state.ticks > 100; }, err);
    EXPECT_FALSE(state.stop);
    EXPECT_EQ(state.ticks, 4u);  // both roots end in the fourth
    EXPECT_EQ(other.processCount, 4u);
    EXPECT_EQ(ending.processCount, 9u);
  }
}

TEST(FlowRunDriver, StopInsideANeverEndingSubgraphRangeEndsTheRun) {
  InMemoryFlow flow(3);
  flow.Add<Recorder>({{0}, 1, kRoot}, 1);
  auto& looping = flow.Add<Recorder>({{1}, 2}, 2);
  flow.ranges = {{0, 1, false}, {1, 2, true}};
  flow.Attach();
  int asked = 0;
  RunState state;
  std::ostringstream err;
  // Asked once before the first tick, then between passes: the 10th call stops.
  RunFlow(
      flow.runner, state, [&] { return ++asked >= 10; }, err);
  EXPECT_TRUE(state.stop);
  EXPECT_EQ(state.ticks, 1u);
  EXPECT_EQ(looping.processCount, 9u);
  EXPECT_EQ(looping.calls, (std::vector<std::string>{"BuildUp", "TearDown"}));
}

TEST(FlowRunDriver, BuildUpFailurePrintsOneLineRunsNoTickAndTearsDownInReverse) {
  std::vector<std::string> log;
  InMemoryFlow flow(5);
  flow.Add<LoggingNode>({{0}, 1, kRoot}, 1, &log);
  flow.Add<LoggingNode>({{1}, 2}, 2, &log);
  flow.Add<LoggingNode>({{2}, 3}, 3, &log, LoggingNode::Fail::BuildUp);
  flow.Add<LoggingNode>({{3}, 4}, 4, &log);
  flow.Attach();
  RunState state;
  std::ostringstream err;
  RunFlow(flow.runner, state, {}, err);
  EXPECT_EQ(err.str(), "Configuration error: node 3 cannot start\n");
  EXPECT_TRUE(state.failed);
  EXPECT_EQ(state.ticks, 0u);
  EXPECT_EQ(log, (std::vector<std::string>{"1:BuildUp", "2:BuildUp", "3:BuildUp", "2:TearDown", "1:TearDown"}));
}

TEST(FlowRunDriver, EveryTearDownFailureIsPrintedAndTheWalkGoesOn) {
  std::vector<std::string> log;
  InMemoryFlow flow(5);
  flow.Add<LoggingNode>({{0}, 1, kRoot}, 1, &log);
  flow.Add<LoggingNode>({{1}, 2}, 2, &log, LoggingNode::Fail::TearDown);
  flow.Add<LoggingNode>({{2}, 3}, 3, &log);
  flow.Add<LoggingNode>({{3}, 4}, 4, &log, LoggingNode::Fail::TearDown);
  flow.Attach();
  RunState state;
  std::ostringstream err;
  RunFlow(
      flow.runner, state, [] { return true; }, err);
  EXPECT_EQ(err.str(), "Unknown std::exception node 4 cannot stop\nUnknown std::exception node 2 cannot stop\n");
  EXPECT_TRUE(state.failed);
  EXPECT_EQ(log, (std::vector<std::string>{"1:BuildUp", "2:BuildUp", "3:BuildUp", "4:BuildUp", "4:TearDown",
                                           "3:TearDown", "2:TearDown", "1:TearDown"}));
}

TEST(FlowRunDriver, TickFailurePrintsEndsTheLoopAndTearsDownEveryNode) {
  InMemoryFlow flow(3);
  auto& source = flow.Add<Recorder>({{0}, 1, kRoot}, 1);
  flow.Add<Thrower>({{1}, 2}, 2, Thrower::Phase::Process, "bad frame");
  flow.Attach();
  RunState state;
  std::ostringstream err;
  RunFlow(flow.runner, state, {}, err);
  EXPECT_EQ(err.str(), "Unknown std::exception node 2 in Process: bad frame\n");
  EXPECT_EQ(state.ticks, 0u);  // the failing tick did not complete
  EXPECT_EQ(source.processCount, 1u);
  EXPECT_EQ(source.calls, (std::vector<std::string>{"BuildUp", "TearDown"}));
}

TEST(FlowRunDriver, KeepsTheFirstFailureWithItsPrintedTextForTheCaller) {
  InMemoryFlow flow(3);
  flow.Add<Thrower>({{0}, 1, kRoot}, 1, Thrower::Phase::TearDown, "cannot stop");
  flow.Add<Thrower>({{1}, 2}, 2, Thrower::Phase::Process, "bad frame");
  flow.Attach();
  RunState state;
  std::ostringstream err;
  RunFlow(flow.runner, state, {}, err);
  // The tear-down failure that follows is printed too, but the run failed by the tick's.
  EXPECT_EQ(
      err.str(),
      "Unknown std::exception node 2 in Process: bad frame\nConfiguration error: node 1 in TearDown: cannot stop\n");
  EXPECT_EQ(state.firstErrorText, "Unknown std::exception node 2 in Process: bad frame\n");
  ASSERT_TRUE(state.firstError);
  try {
    std::rethrow_exception(state.firstError);
  } catch (const FlowProcessError& e) {
    EXPECT_STREQ(e.what(), "node 2 in Process: bad frame");
  }
}

TEST(FlowRunDriver, FailuresFromNodesArePrintedByKind) {
  {
    InMemoryFlow flow(2);
    flow.Add<FileErrorNode>({{0}, 1, kRoot}, 1);
    flow.Attach();
    RunState state;
    std::ostringstream err;
    RunFlow(flow.runner, state, {}, err);
    // The node whose file it was, in the text.
    EXPECT_EQ(err.str(), "File error: /data/rec.bin: No such file or directory (BuildUp of node 1): /data/rec.bin\n");
  }
  {
    InMemoryFlow flow(2);
    flow.Add<NonStandardThrower>({{0}, 1, kRoot}, 1);
    flow.Attach();
    RunState state;
    std::ostringstream err;
    RunFlow(flow.runner, state, {}, err);
    EXPECT_EQ(err.str(), "Unknown error");  // no line end
    EXPECT_TRUE(state.failed);
  }
}

// "std::bad_alloc" alone says nothing of whose memory ran out.
TEST(FlowRunDriver, MemoryRunningOutInANodeNamesTheNode) {
  for (const bool inBuildUp : {true, false}) {
    const char* call = inBuildUp ? "BuildUp" : "Process";
    SCOPED_TRACE(call);
    InMemoryFlow flow(2);
    flow.Add<OutOfMemoryNode>({{0}, 1, kRoot}, 7, inBuildUp);
    flow.Attach();
    RunState state;
    std::ostringstream err;
    RunFlow(flow.runner, state, {}, err);
    EXPECT_EQ(err.str(),
              std::string("Unknown std::exception node 7: out of memory in ") + call + " (std::bad_alloc)\n");
    EXPECT_THROW(std::rethrow_exception(state.firstError), std::bad_alloc);  // still told apart by its type
  }
}

// Whatever a node's call throws, the error says which node and which call, before its own text, and
// stays of its kind (the type handlers and the Python module tell apart), with its source location.
TEST(FlowRunner, EveryExceptionLeavingANodesCallNamesTheNodeAndTheCall) {
  using Call = FailingCall::Call;
  struct Site {
    const char* name;  // as the error names the call
    Call call;
    std::function<void(FlowRunner&)> make;
  };
  const Site sites[] = {
      {"BuildUp", Call::BuildUp, [](FlowRunner& runner) { runner.BuildUp(); }},
      {"SetParameters", Call::SetParameters,
       [](FlowRunner& runner) { runner.SetParameters(FlowContext{}, BuildParameterSet(0), {}); }},
      {"SetParameters of a published set", Call::SetParameters,
       [](FlowRunner& runner) { runner.Publish(nullptr, BuildParameterSet(0)); }},
      {"Process", Call::Process,
       [](FlowRunner& runner) {
         runner.Records()[0].lastResult = static_cast<uint32_t>(R::Continue);
         runner.Process({}, {}, 0);
       }},
      {"Interrupt", Call::Interrupt, [](FlowRunner& runner) { runner.Interrupt(); }},
      {"TearDown", Call::TearDown,
       [](FlowRunner& runner) {
         runner.BuildUp();
         runner.TearDown();
       }},
  };
  // What the node throws, and how what leaves the runner is checked (`named`: the text expected).
  struct Kind {
    const char* name;
    std::function<void()> raise;
    std::function<void(const std::exception_ptr&, const std::string& named)> check;
  };
  const auto text = [](const std::exception& e) { return std::string(e.what()); };
  const Kind kinds[] = {
      {"configuration", [] { ThrowFlowConfigurationError("refused"); },
       [&](const std::exception_ptr& error, const std::string& named) {
         try {
           std::rethrow_exception(error);
         } catch (const FlowConfigurationError& e) {
           EXPECT_EQ(text(e), named + "refused");
           // Where it was thrown is kept beside the text.
           const auto* located = dynamic_cast<const boost::exception*>(&e);
           ASSERT_NE(located, nullptr);
           EXPECT_NE(boost::get_error_info<boost::throw_line>(*located), nullptr);
         }
       }},
      {"process", [] { ThrowFlowProcessError("bad float data"); },
       [&](const std::exception_ptr& error, const std::string& named) {
         EXPECT_THROW(std::rethrow_exception(error), FlowProcessError);
         try {
           std::rethrow_exception(error);
         } catch (const std::exception& e) {
           EXPECT_EQ(text(e), named + "bad float data");
         }
       }},
      {"file", [] { ThrowFileError("No such file or directory", "/data/rec.bin"); },
       [&](const std::exception_ptr& error, const std::string& named) {
         try {
           std::rethrow_exception(error);
         } catch (const FileError& e) {
           const std::string node = named.substr(0, named.find(" in "));
           const std::string call = named.substr(node.size() + 4, named.size() - node.size() - 6);
           EXPECT_EQ(text(e), "No such file or directory (" + call + " of " + node + "): /data/rec.bin");
           EXPECT_EQ(e.GetFileName(), "/data/rec.bin");
         }
       }},
      {"invalid argument (Python's ValueError)", [] { throw std::invalid_argument("no such mode"); },
       [&](const std::exception_ptr& error, const std::string& named) {
         try {
           std::rethrow_exception(error);
         } catch (const std::invalid_argument& e) {
           EXPECT_EQ(text(e), named + "no such mode");
         }
       }},
      {"out of range (Python's IndexError)", [] { std::vector<int>().at(3); },
       [&](const std::exception_ptr& error, const std::string& named) {
         try {
           std::rethrow_exception(error);
         } catch (const std::out_of_range& e) {
           EXPECT_TRUE(text(e).starts_with(named + "vector::_M_range_check")) << text(e);
         }
       }},
      {"overflow (Python's OverflowError)", [] { throw std::overflow_error("too many"); },
       [&](const std::exception_ptr& error, const std::string& named) {
         EXPECT_THROW(std::rethrow_exception(error), std::overflow_error);
       }},
      {"another kind: a runtime error", [] { (void)boost::numeric_cast<uint32_t>(-3); },
       [&](const std::exception_ptr& error, const std::string& named) {
         try {
           std::rethrow_exception(error);
         } catch (const std::runtime_error& e) {
           EXPECT_EQ(text(e), named + "bad numeric conversion: negative overflow");
         }
       }},
      {"memory running out", [] { throw std::bad_alloc(); },
       [&](const std::exception_ptr& error, const std::string& named) {
         try {
           std::rethrow_exception(error);
         } catch (const std::bad_alloc& e) {
           const std::string node = named.substr(0, named.find(" in "));
           const std::string call = named.substr(node.size() + 4, named.size() - node.size() - 6);
           EXPECT_EQ(text(e), node + ": out of memory in " + call + " (std::bad_alloc)");
         }
       }},
      {"a text naming the node already", [] { ThrowFlowProcessError("wait node 7: refused"); },
       [&](const std::exception_ptr& error, const std::string&) {
         try {
           std::rethrow_exception(error);
         } catch (const FlowProcessError& e) {
           EXPECT_EQ(text(e), "wait node 7: refused");
         }
       }},
      {"no std::exception", [] { throw 42; },
       [&](const std::exception_ptr& error, const std::string&) { EXPECT_THROW(std::rethrow_exception(error), int); }},
  };
  for (const bool pluginNode : {false, true}) {
    for (const Site& site : sites) {
      for (const Kind& kind : kinds) {
        SCOPED_TRACE(std::string(pluginNode ? "plug-in node, " : "") + site.name + ", " + kind.name);
        InMemoryFlow flow(2);
        flow.Add<FailingCall>({{0}, 1, kRoot | NodeFlags::Subscribe | (pluginNode ? NodeFlags::PluginNode : 0u)}, 7,
                              site.call, kind.raise);
        flow.Attach();
        std::exception_ptr error;
        try {
          LevelGuard quiet(-1);
          site.make(flow.runner);
        } catch (...) {
          error = std::current_exception();
        }
        ASSERT_TRUE(error);
        kind.check(error, std::string("node 7 in ") + site.name + ": ");
      }
    }
  }
}

// A layer above (the Python module) keeps the errors of its own kinds as they were raised.
TEST(FlowRunner, ErrorsOfAKindKeptAsRaisedLeaveTheNodeUnchanged) {
  struct Kept : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  KeepErrorsAsRaised([](const std::exception& error) { return dynamic_cast<const Kept*>(&error) != nullptr; });
  InMemoryFlow flow(2);
  flow.Add<FailingCall>({{0}, 1, kRoot}, 7, FailingCall::Call::BuildUp, [] { throw Kept("as raised"); });
  flow.Attach();
  try {
    LevelGuard quiet(-1);
    flow.runner.BuildUp();
    ADD_FAILURE() << "expected the node's error";
  } catch (const Kept& e) {
    EXPECT_STREQ(e.what(), "as raised");
  }
  KeepErrorsAsRaised(nullptr);
  try {
    LevelGuard quiet(-1);
    flow.runner.BuildUp();
    ADD_FAILURE() << "expected the node's error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "node 7 in BuildUp: as raised");
  }
}

TEST(FlowRunDriver, FlowWithoutRecordsRunsAndPrintsNothing) {
  InMemoryFlow flow(0);
  flow.Attach();
  RunState state;
  std::ostringstream err;
  int asked = 0;
  RunFlow(
      flow.runner, state, [&] { return ++asked > 100; }, err);
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(state.ticks, 0u);
  EXPECT_FALSE(state.failed);
  EXPECT_FALSE(state.firstError);
  EXPECT_EQ(asked, 0);
}

TEST(ReportFlowException, PrintsEachKindWithItsPrefix) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string text;
  };
  const Case cases[] = {
      {"configuration", [] { throw FlowConfigurationError("c"); }, "Configuration error: c\n"},
      {"configuration with location", [] { ThrowFlowConfigurationError("c"); }, "Configuration error: c\n"},
      {"file", [] { ThrowFileError("cannot open", "f.cvl"); }, "File error: f.cvl: cannot open: f.cvl\n"},
      {"flow load", [] { ThrowFlowLoadError("l"); }, "Flow load error: l\n"},
      {"process", [] { ThrowFlowProcessError("p"); }, "Unknown std::exception p\n"},
      {"shared memory", [] { ThrowFlowSharedMemoryServiceError("m"); }, "Unknown std::exception m\n"},
      {"empty text", [] { throw BufferQueueFullError(); }, "Unknown std::exception \n"},
      {"runtime error", [] { ThrowRuntimeError("FB buffer verify failed"); },
       "Unknown std::exception FB buffer verify failed\n"},
      {"not an exception", [] { throw 7; }, "Unknown error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream err;
    bool failed = false;
    try {
      c.raise();
    } catch (...) {
      ReportFlowException(failed, err);
    }
    EXPECT_EQ(err.str(), c.text);
    EXPECT_TRUE(failed);
  }
  std::ostringstream err;
  bool failed = false;
  ReportFlowException(failed, err);  // outside a handler: nothing to report
  EXPECT_FALSE(failed);
  EXPECT_EQ(err.str(), "");
}
