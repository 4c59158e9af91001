// The platform layer: the auto-reset event, the priority and timer-resolution scopes with their
// test seam, and the clock seam.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <map>
#include <stdexcept>
#include <thread>

#include "Platform/AutoResetEvent.hpp"
#include "Platform/Clock.hpp"
#include "Platform/Priority.hpp"
#include "kit/LogCapture.hpp"

namespace {

using namespace Quillon::Platform;
using Quillon::Corvane::TestKit::LogCapture;

TEST(AutoResetEvent, lets_one_wait_through_per_signal) {
  AutoResetEvent event;
  EXPECT_FALSE(event.WaitFor(std::chrono::milliseconds(0)));
  event.Set();
  event.Set();  // signals before a wait collapse into one
  EXPECT_TRUE(event.WaitFor(std::chrono::milliseconds(0)));
  EXPECT_FALSE(event.WaitFor(std::chrono::milliseconds(0)));

  std::thread waiter([&] { event.Wait(); });
  event.Set();
  waiter.join();
  EXPECT_FALSE(event.WaitFor(std::chrono::milliseconds(0)));
}

// Nice values per thread, and whether raising is allowed.
class FakePriorities final : public PriorityControl {
 public:
  std::optional<int> Get(int64_t thread) override {
    if (!readable) return std::nullopt;
    return nice.count(thread) ? nice[thread] : 0;
  }
  bool Set(int64_t thread, int value) override {
    if (value < Get(thread).value_or(0) && !raisingAllowed) return false;
    nice[thread] = value;
    return true;
  }
  std::map<int64_t, int> nice;
  bool readable = true;
  bool raisingAllowed = true;
};

TEST(HighPriorityScope, raises_while_alive_and_warns_with_the_callers_text_when_refused) {
  const struct {
    const char* name;
    bool readable, allowed;
    int startNice;
    bool raised;
  } cases[] = {
      {"allowed", true, true, 0, true},
      {"already higher", true, false, -15, true},
      {"refused", true, false, 0, false},
      {"unreadable", false, true, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePriorities priorities;
    priorities.readable = c.readable;
    priorities.raisingAllowed = c.allowed;
    priorities.nice[CurrentThreadId()] = c.startNice;
    ScopedPriorityControl use(priorities);
    LogCapture log;
    {
      HighPriorityScope scope("CorvaneBAConnection: SetPriority(HIGH) failed. Might cause jitter/framedrops.");
      EXPECT_EQ(scope.Raised(), c.raised);
      EXPECT_EQ(CurrentPlatformState().raisedPriorityScopes, c.raised ? 1 : 0);
      if (c.raised) {
        EXPECT_EQ(priorities.nice[CurrentThreadId()], std::min(c.startNice, kHighPriorityNice));
      }
    }
    EXPECT_EQ(log.Text(),
              c.raised ? "" : "CorvaneBAConnection: SetPriority(HIGH) failed. Might cause jitter/framedrops.\n");
    EXPECT_EQ(priorities.nice[CurrentThreadId()], c.startNice);
    EXPECT_EQ(CurrentPlatformState().raisedPriorityScopes, 0);
  }
}

TEST(HighPriorityScope, a_construction_that_throws_restores_priority_and_timer) {
  struct Connection {
    Connection() {
      EXPECT_EQ(CurrentPlatformState().raisedPriorityScopes, 1);
      throw std::runtime_error("Error initialising FTDI chip: no bridge");
    }
    HighPriorityScope priority{"refused"};
    TimerResolutionScope timer;
  };
  FakePriorities priorities;
  ScopedPriorityControl use(priorities);
  const PlatformState before = CurrentPlatformState();
  EXPECT_THROW(Connection(), std::runtime_error);
  EXPECT_EQ(priorities.nice[CurrentThreadId()], 0);
  EXPECT_EQ(CurrentPlatformState().raisedPriorityScopes, before.raisedPriorityScopes);
  EXPECT_EQ(CurrentPlatformState().timerResolutionRequests, before.timerResolutionRequests);
}

TEST(HighPriorityScope, the_system_control_restores_the_threads_nice_value) {
  // Raising needs a privilege this process may lack: either way the value comes back.
  const int before = getpriority(PRIO_PROCESS, static_cast<id_t>(CurrentThreadId()));
  LogCapture log;
  bool raised = false;
  {
    HighPriorityScope scope("refused here");
    raised = scope.Raised();
  }
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(CurrentThreadId())), before);
  EXPECT_EQ(log.Contains("refused here"), !raised);
}

TEST(TimerResolution, scopes_count_while_alive_and_a_lasting_request_stays) {
  const int before = CurrentPlatformState().timerResolutionRequests;
  {
    TimerResolutionScope first;
    TimerResolutionScope second;
    EXPECT_EQ(CurrentPlatformState().timerResolutionRequests, before + 2);
  }
  EXPECT_EQ(CurrentPlatformState().timerResolutionRequests, before);
  RequestFinestTimerResolution();
  EXPECT_EQ(CurrentPlatformState().timerResolutionRequests, before + 1);
}

class FixedClock final : public MonotonicClock {
 public:
  SteadyTime Now() override { return now; }
  void SleepFor(std::chrono::nanoseconds duration) override { now += duration; }
  void Yield() override {}
  SteadyTime now{};
};

TEST(Clock, milliseconds_wrap_at_2_to_the_32_and_sleeps_go_to_the_installed_clock) {
  FixedClock clock;
  {
    ScopedClock use(clock);
    clock.now = SteadyTime(std::chrono::milliseconds((uint64_t{1} << 32) + 5));
    EXPECT_EQ(MonotonicMilliseconds(), 5u);
    SleepMilliseconds(20);
    EXPECT_EQ(MonotonicMilliseconds(), 25u);
  }
  EXPECT_NE(&Clock(), static_cast<MonotonicClock*>(&clock));
}

}  // namespace
