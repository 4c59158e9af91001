#include "Platform/Priority.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>

#include "Common/Log.hpp"

namespace Quillon::Platform {
namespace {

class NiceValueControl final : public PriorityControl {
 public:
  std::optional<int> Get(int64_t thread) override {
    errno = 0;
    // -1 is a valid nice value: only errno tells a failure.
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
    if (nice == -1 && errno != 0) return std::nullopt;
    return nice;
  }
  bool Set(int64_t thread, int nice) override {
    return setpriority(PRIO_PROCESS, static_cast<id_t>(thread), nice) == 0;
  }
};

NiceValueControl niceValueControl;
std::atomic<PriorityControl*> currentControl{&niceValueControl};
std::atomic<int> raisedScopes{0};
std::atomic<int> timerRequests{0};

// The raise each thread holds: how many of its scopes share it and the nice value to give back
// when the last of them ends.
struct ThreadRaise {
  int scopes = 0;
  int previous = 0;
};
std::mutex raisesMutex;
std::map<int64_t, ThreadRaise> raises;

}  // namespace

int64_t CurrentThreadId() { return static_cast<int64_t>(syscall(SYS_gettid)); }

HighPriorityScope::HighPriorityScope(std::string_view refusedWarning) : thread_(CurrentThreadId()) {
  {
    std::lock_guard lock(raisesMutex);
    const auto held = raises.find(thread_);
    if (held != raises.end()) {
      // Another scope of this thread raised it already: the value it keeps is the one from before.
      ++held->second.scopes;
      raised_ = true;
    } else {
      PriorityControl& control = *currentControl.load(std::memory_order_acquire);
      const std::optional<int> previous = control.Get(thread_);
      if (previous && (*previous <= kHighPriorityNice || control.Set(thread_, kHighPriorityNice))) {
        raises.emplace(thread_, ThreadRaise{1, *previous});
        raised_ = true;
      }
    }
  }
  if (raised_) {
    raisedScopes.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  CVLOG(LogLevel::Warning) << refusedWarning;
}

HighPriorityScope::~HighPriorityScope() {
  if (!raised_) return;
  {
    std::lock_guard lock(raisesMutex);
    const auto held = raises.find(thread_);
    if (held != raises.end() && --held->second.scopes == 0) {
      // Lowering a priority is never refused; a thread that ended meanwhile has nothing to restore.
      currentControl.load(std::memory_order_acquire)->Set(thread_, held->second.previous);
      raises.erase(held);
    }
  }
  raisedScopes.fetch_sub(1, std::memory_order_relaxed);
}

TimerResolutionScope::TimerResolutionScope() { timerRequests.fetch_add(1, std::memory_order_relaxed); }

TimerResolutionScope::~TimerResolutionScope() { timerRequests.fetch_sub(1, std::memory_order_relaxed); }

void RequestFinestTimerResolution() { timerRequests.fetch_add(1, std::memory_order_relaxed); }

PlatformState CurrentPlatformState() {
  return PlatformState{raisedScopes.load(std::memory_order_relaxed), timerRequests.load(std::memory_order_relaxed)};
}

ScopedPriorityControl::ScopedPriorityControl(PriorityControl& control)
    : previous_(currentControl.exchange(&control, std::memory_order_acq_rel)) {}

ScopedPriorityControl::~ScopedPriorityControl() { currentControl.store(previous_, std::memory_order_release); }

}  // namespace Quillon::Platform
