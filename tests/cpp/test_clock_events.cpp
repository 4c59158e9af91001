/*
 * Exercises SyncPointFlowClock and the FlowRunner's services and publishing. The clock hands out
 * pending sync points smallest first before falling back to its tick time, holds at most 32 of
 * them and numbers ticks from the second one on. The runner serves as each node's services and
 * events object and sends parameter sets from a publisher to subscribing nodes, filtered by their
 * semantic lists. Each flow is built by adding nodes to an InMemoryFlow and calling Attach before
 * anything is published or processed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FlowRunner.hpp"
#include "Core/SyncPointFlowClock.hpp"
#include "kit/LogCapture.hpp"
#include "kit/PublisherNode.hpp"
#include "kit/TestNodes.hpp"

using namespace Quillon::Corvane;
using namespace Quillon::Corvane::TestKit;

namespace {

// Copies the pending sync points into a vector, so that they can be compared with EXPECT_EQ and
// kept as a snapshot while the clock changes.
std::vector<uint64_t> Pending(const SyncPointFlowClock& clock) {
  auto p = clock.PendingSyncPoints();
  return {p.begin(), p.end()};
}

}  // namespace

// Each Now() takes the smallest pending sync point and removes it; once none are left it keeps
// returning the time given to SetCurrentTime.
TEST(SyncPointFlowClock, SyncPointsComeOutSmallestFirstThenTheTickTime) {
  SyncPointFlowClock clock;
  clock.SetCurrentTime(500);
  clock.AddSyncPoint(30);
  clock.AddSyncPoint(10);
  clock.AddSyncPoint(20);
  EXPECT_EQ(clock.Now(), 10u);
  EXPECT_EQ(clock.Now(), 20u);
  EXPECT_EQ(clock.Now(), 30u);
  EXPECT_EQ(clock.Now(), 500u);
  EXPECT_EQ(clock.Now(), 500u);
}

TEST(SyncPointFlowClock, DuplicateSyncPointIsKeptOnce) {
  SyncPointFlowClock clock;
  clock.AddSyncPoint(10);
  clock.AddSyncPoint(10);
  EXPECT_EQ(Pending(clock), std::vector<uint64_t>{10});
  EXPECT_EQ(clock.Now(), 10u);
  EXPECT_EQ(clock.Now(), 0u);  // back to the tick time, 0 at construction
}

// The clock holds 32 pending sync points, here 100 to 3200.
TEST(SyncPointFlowClock, ThirtyThirdSyncPointIsRefusedEvenWhenAlreadyPending) {
  SyncPointFlowClock clock;
  for (uint64_t t = 1; t <= 32; ++t) clock.AddSyncPoint(t * 100);
  const auto before = Pending(clock);
  ASSERT_EQ(before.size(), 32u);
  EXPECT_THROW(clock.AddSyncPoint(7), std::bad_alloc);
  // The capacity is checked before duplicates, so even a value that is already pending throws once
  // the clock is full, and the pending list stays as it was.
  EXPECT_THROW(clock.AddSyncPoint(100), std::bad_alloc);  // a duplicate is refused too
  EXPECT_EQ(Pending(clock), before);
  // Now() takes 100, the smallest of the 32, which frees one slot; 7 then fits and, being below
  // 200, comes out next.
  EXPECT_EQ(clock.Now(), 100u);
  EXPECT_NO_THROW(clock.AddSyncPoint(7));  // room again after one was used
  EXPECT_EQ(clock.Now(), 7u);
}

// The first AdvanceTick only ends the first tick and leaves the sequence at 0; each later one adds
// 1, and 0xFFFFFFFF wraps to 0.
TEST(SyncPointFlowClock, FirstTickKeepsSequenceLaterTicksCountAndWrap) {
  SyncPointFlowClock clock;
  EXPECT_TRUE(clock.FirstTick());
  EXPECT_EQ(clock.SequenceNumber(), 0u);
  clock.AdvanceTick();
  EXPECT_EQ(clock.SequenceNumber(), 0u);
  EXPECT_FALSE(clock.FirstTick());
  clock.AdvanceTick();
  EXPECT_EQ(clock.SequenceNumber(), 1u);
  clock.SetSequenceNumber(0xFFFFFFFFu);
  clock.AdvanceTick();
  EXPECT_EQ(clock.SequenceNumber(), 0u);
}

TEST(SyncPointFlowClock, CurrentTimeIsSystemClockMilliseconds) {
  using namespace std::chrono;
  // CurrentTimeMs is checked between two system_clock readings, both truncated to whole
  // milliseconds.
  const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const uint64_t t = CurrentTimeMs();
  const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_GE(t, static_cast<uint64_t>(before));
  EXPECT_LE(t, static_cast<uint64_t>(after));
}

// ---- services ----

TEST(FlowServices, RunnerHandsOutItsEventsClockAndSharedMemory) {
  InMemoryFlow flow(2);
  auto& node = flow.Add<Recorder>({{0}, 1, NodeFlags::Root}, 1);
  flow.Attach();
  // The runner itself is the node's services and events object, while the clock is a separate
  // object reached through runner.Clock().
  ASSERT_EQ(node.services, static_cast<FlowServices*>(&flow.runner));
  EXPECT_EQ(&node.services->GetEvents(), static_cast<FlowEvents*>(&flow.runner));
  EXPECT_EQ(&node.services->GetClock(), static_cast<FlowClock*>(&flow.runner.Clock()));
  EXPECT_EQ(node.services->GetSharedMemory(), static_cast<IFlowSharedMemory*>(&flow.memory));
}

TEST(FlowServices, TapFrameAnswersTrueWithoutTapAndForwardsOtherwise) {
  FlowRunner runner;
  const uint8_t bytes[] = {1, 2, 3};
  // With no tap set, TapFrame answers true; once a tap is set it receives the id and the bytes and
  // its answer is returned.
  EXPECT_TRUE(runner.TapFrame(9, bytes));

  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> seen;
  runner.SetOutputTap([&](uint32_t id, std::span<const uint8_t> frame) {
    seen.emplace_back(id, std::vector<uint8_t>(frame.begin(), frame.end()));
    return false;
  });
  EXPECT_FALSE(runner.TapFrame(9, bytes));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, 9u);
  EXPECT_EQ(seen[0].second, (std::vector<uint8_t>{1, 2, 3}));
}

// ---- publish ----

namespace {

// A publisher that subscribes to everything itself, and receivers covering the subscription rules.
struct PublishFlow {
  PublishFlow() : flow(8) {
    // The publisher carries the Subscribe flag too, so the tests can check that a publisher is
    // never sent its own set.
    publisher = &flow.Add<PublisherNode>({{0}, 1, NodeFlags::Root | NodeFlags::Subscribe}, 10, std::vector<uint8_t>{});
    // Recorder ids 11 to 15; the last brace list after a flag is the list of semantics that
    // recorder accepts, and no list accepts every semantic.
    all = &flow.Add<Recorder>({{1}, 2, NodeFlags::Subscribe}, 11);
    only7 = &flow.Add<Recorder>({{1}, 3, NodeFlags::Subscribe, 0, {{0, 1}}, {7}}, 12);
    only0 = &flow.Add<Recorder>({{1}, 4, NodeFlags::Subscribe, 0, {{0, 1}}, {0}}, 13);
    // No Subscribe flag, so this recorder never receives anything, whatever the semantic.
    notSubscribed = &flow.Add<Recorder>({{1}, 5, 0}, 14);
    listed = &flow.Add<Recorder>({{1}, 6, NodeFlags::Subscribe, 0, {{0, 1}}, {8, 7}}, 15);
    flow.Attach();
  }
  // Collects the id of every node that got at least one set, the publisher included, so one set
  // comparison covers both who received it and who did not.
  std::set<uint32_t> Receivers() const {
    std::set<uint32_t> ids;
    for (const Recorder* r : {all, only7, only0, notSubscribed, listed})
      if (!r->parameterSets.empty()) ids.insert(r->id);
    if (!publisher->received.empty()) ids.insert(publisher->id);
    return ids;
  }
  InMemoryFlow flow;
  PublisherNode* publisher = nullptr;
  Recorder* all = nullptr;
  Recorder* only7 = nullptr;
  Recorder* only0 = nullptr;
  Recorder* notSubscribed = nullptr;
  Recorder* listed = nullptr;
};

}  // namespace

TEST(FlowEvents, SubscriptionListsSelectReceiversAndThePublisherGetsNothing) {
  struct Case {
    const char* name;
    uint32_t semantic;  // 0: field absent
    std::set<uint32_t> receivers;
  };
  // Traced against PublishFlow: 7 reaches all (11), only7 (12) and listed (15); 8 reaches 11 and
  // 15; 0 reaches 11 and 13; 99 only 11. Ids 10 and 14 never appear.
  const Case cases[] = {
      {"semantic 7", 7, {11, 12, 15}},
      {"semantic 8", 8, {11, 15}},
      {"absent semantic counts as 0", 0, {11, 13}},
      {"semantic nobody lists", 99, {11}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PublishFlow f;
    const auto set = BuildParameterSet(c.semantic);
    f.flow.runner.Publish(f.publisher, set);
    EXPECT_EQ(f.Receivers(), c.receivers);
    for (const Recorder* r : {f.all, f.only7, f.only0, f.listed}) {
      if (r->parameterSets.empty()) continue;
      ASSERT_EQ(r->parameterSets.size(), 1u);
      EXPECT_EQ(r->parameterSets[0], set);
      // A published set reaches the receiver with an empty rootdir and flowName in its context.
      EXPECT_TRUE(r->contexts[0].rootdir.empty());
      EXPECT_TRUE(r->contexts[0].flowName.empty());
    }
  }
}

TEST(FlowEvents, PublishedSetsComeWithoutSections) {
  InMemoryFlow flow(3);
  auto& sender = flow.Add<PublisherNode>({{0}, 1, NodeFlags::Root}, 1, BuildParameterSet(5));
  // The receiver has two sections configured, yet a published set must still arrive with none.
  auto& receiver = flow.Add<PublisherNode>({{1}, 2, NodeFlags::Subscribe, 0, {{0, 1}, {0, 2}}}, 2,
                                           std::vector<uint8_t>{}, PublisherNode::Options{false, false, false});
  flow.Attach();
  sender.Publish();
  ASSERT_EQ(receiver.received.size(), 1u);
  EXPECT_EQ(receiver.receivedSectionCounts[0], 0u);
  EXPECT_EQ(ParameterSetSemantic(receiver.received[0]), 5);
}

TEST(FlowEvents, LaterSubscriberSeesTheSetBeforeItsProcessInTheSamePass) {
  InMemoryFlow flow(3);
  flow.Add<PublisherNode>({{0}, 1, NodeFlags::Root}, 1, BuildParameterSet(5));
  auto& receiver = flow.Add<Recorder>({{1}, 2, NodeFlags::Subscribe}, 2);
  flow.Attach();
  flow.runner.ResetTickFrame();
  EXPECT_EQ(flow.runner.Process({}, {}, 0), ProcessResult::Continue);
  // Only SetParameters is recorded in calls, while processCount shows that the receiver's Process
  // ran once in the same pass, after the set had arrived.
  EXPECT_EQ(receiver.calls, (std::vector<std::string>{"SetParameters"}));
  EXPECT_EQ(receiver.processCount, 1u);
}

TEST(FlowEvents, EmptySetDeliversNothingAndWarns) {
  // The warning appears only at this log level, and on stdout, where it is captured.
  LevelGuard level(Quillon::LogLevel::Warning);
  PublishFlow f;
  testing::internal::CaptureStdout();
  f.flow.runner.Publish(f.publisher, {});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "nothing to publish\n");
  EXPECT_TRUE(f.Receivers().empty());
}

TEST(FlowEvents, SetThatDoesNotVerifyIsRefused) {
  PublishFlow f;
  auto set = BuildParameterSet(7);
  set[4] = 0xF0;  // root offset far outside the set
  try {
    f.flow.runner.Publish(f.publisher, set);
    FAIL() << "expected FlowProcessError";
  } catch (const FlowProcessError& e) {
    EXPECT_STREQ(e.what(), "Published parameter set does not verify");
  }
  const uint8_t tooShort[] = {4, 0, 0, 0};
  // Four bytes are refused with the same error type, and in both cases no receiver gets anything.
  EXPECT_THROW(f.flow.runner.Publish(f.publisher, tooShort), FlowProcessError);
  EXPECT_TRUE(f.Receivers().empty());
}

TEST(FlowEvents, ReceiverFailureEndsTheDeliveryAndPropagates) {
  InMemoryFlow flow(4);
  auto& sender = flow.Add<PublisherNode>({{0}, 1, NodeFlags::Root}, 1, BuildParameterSet(5));
  flow.Add<Thrower>({{1}, 2, NodeFlags::Subscribe}, 2, Thrower::Phase::SetParameters, "receiver failed");
  auto& later = flow.Add<Recorder>({{1}, 3, NodeFlags::Subscribe}, 3);
  flow.Attach();
  // The receiver's failure comes out of Publish as FlowConfigurationError, and the subscriber
  // behind it is never reached.
  EXPECT_THROW(sender.Publish(), FlowConfigurationError);
  EXPECT_TRUE(later.parameterSets.empty());
}

// A node torn down has let go of what it held: a set published later (by a node's own TearDown)
// must not reach it, nor a node never built up, in either order of the two.
TEST(FlowEvents, ASetPublishedDuringTheTearDownReachesOnlyTheNodesNotYetTornDown) {
  // The fourth option makes the publisher publish its set from its own TearDown.
  const PublisherNode::Options inTearDown{false, false, false, true};
  for (const bool subscriberFirst : {true, false}) {
    SCOPED_TRACE(subscriberFirst ? "subscriber before the publisher" : "subscriber after the publisher");
    InMemoryFlow flow(4);
    flow.Add<Recorder>({{0}, 1, NodeFlags::Root}, 1);
    Recorder* subscriber = nullptr;
    if (subscriberFirst) subscriber = &flow.Add<Recorder>({{1}, 2, NodeFlags::Subscribe}, 2);
    flow.Add<PublisherNode>({{1}, 3}, 3, BuildParameterSet(5), inTearDown);
    if (!subscriberFirst) subscriber = &flow.Add<Recorder>({{1}, 2, NodeFlags::Subscribe}, 2);
    flow.Attach();
    flow.runner.BuildUp();
    flow.runner.TearDown();
    // The expected calls imply that teardown runs from the last added node back to the first: only
    // a subscriber added before the publisher is still built up when the set is sent.
    if (subscriberFirst) {
      EXPECT_EQ(subscriber->calls, (std::vector<std::string>{"BuildUp", "SetParameters", "TearDown"}));
    } else {
      EXPECT_EQ(subscriber->calls, (std::vector<std::string>{"BuildUp", "TearDown"}));
    }
    // Once every node is torn down, a set reaches none until the next build-up.
    flow.runner.Publish(nullptr, BuildParameterSet(6));
    EXPECT_EQ(subscriber->parameterSets.size(), subscriberFirst ? 1u : 0u);
    // After a new build-up the subscriber receives sets again.
    flow.runner.BuildUp();
    flow.runner.Publish(nullptr, BuildParameterSet(6));
    EXPECT_EQ(subscriber->calls.back(), "SetParameters");
  }
  // A build-up that failed: the node behind the failing one was never built up.
  InMemoryFlow failed(4);
  failed.Add<PublisherNode>({{0}, 1, NodeFlags::Root}, 1, BuildParameterSet(5), inTearDown);
  failed.Add<Thrower>({{1}, 2}, 2, Thrower::Phase::BuildUp, "cannot start");
  auto& unbuilt = failed.Add<Recorder>({{1}, 3, NodeFlags::Subscribe}, 3);
  failed.Attach();
  EXPECT_THROW(failed.runner.BuildUp(), FlowConfigurationError);
  // The publisher publishes during this teardown, yet the node behind the failed one got no
  // BuildUp, so it receives neither TearDown nor the set.
  failed.runner.TearDown();
  EXPECT_TRUE(unbuilt.calls.empty());
}

TEST(FlowEvents, PublishingThatRecursesWithoutEndIsStopped) {
  InMemoryFlow flow(4);
  // The third option makes a PublisherNode publish again on each set it receives; a and b both
  // accept semantic 5, so each set they send reaches the other and the exchange never stops by
  // itself.
  const PublisherNode::Options echo{false, false, true};
  auto& a = flow.Add<PublisherNode>({{0}, 1, NodeFlags::Root | NodeFlags::Subscribe, 0, {{0, 1}}, {5}}, 1,
                                    BuildParameterSet(5), echo);
  auto& b = flow.Add<PublisherNode>({{1}, 2, NodeFlags::Subscribe, 0, {{0, 1}}, {5}}, 2, BuildParameterSet(5), echo);
  // other accepts only semantic 6, so the echo exchange never reaches it and its single set can
  // only come from the plain publish below.
  auto& other = flow.Add<Recorder>({{1}, 3, NodeFlags::Subscribe, 0, {{0, 1}}, {6}}, 3);
  flow.Attach();
  try {
    a.Publish();
    FAIL() << "expected FlowProcessError";
  } catch (const FlowProcessError& e) {
    // Named by the receivers it left on the way out.
    EXPECT_TRUE(std::string_view(e.what()).ends_with(": Publish nesting too deep")) << e.what();
  }
  // Every nesting level up to the limit delivered one set.
  EXPECT_EQ(a.received.size() + b.received.size(), FlowRunner::MaxPublishDepth);
  // The depth unwinds with the exception: a plain publish afterwards goes through.
  flow.runner.Publish(nullptr, BuildParameterSet(6));
  EXPECT_EQ(other.parameterSets.size(), 1u);
}
