#pragma once
// Scheduling priority and timer resolution for the threads that pace hardware (a chip connection,
// a chip source): raised for the life of a scope and restored on every way out of it.
//
// Linux keeps the nice value per thread: a HighPriorityScope raises the thread that creates it,
// and the threads that thread starts while the scope lives inherit the raised value. Scopes of one
// thread may end in any order: the first one raises, the last one to end restores the value the
// thread had before the first. Linux timers need no resolution request; TimerResolutionScope only
// counts itself for the test seam.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Quillon::Platform {

// The nice value a HighPriorityScope asks for.
inline constexpr int kHighPriorityNice = -10;

class HighPriorityScope {
 public:
  // Raises the calling thread's priority (joins the raise when another scope of the thread holds
  // it); when the system refuses, logs `refusedWarning` at Warning and carries on at the old
  // priority.
  explicit HighPriorityScope(std::string_view refusedWarning);
  // The last raised scope of the thread to end restores the nice value the thread had before the
  // first, also when the scope ends by an exception (on whichever thread it ends).
  ~HighPriorityScope();
  HighPriorityScope(const HighPriorityScope&) = delete;
  HighPriorityScope& operator=(const HighPriorityScope&) = delete;

  bool Raised() const { return raised_; }

 private:
  int64_t thread_ = 0;
  bool raised_ = false;
};

class TimerResolutionScope {
 public:
  TimerResolutionScope();
  ~TimerResolutionScope();
  TimerResolutionScope(const TimerResolutionScope&) = delete;
  TimerResolutionScope& operator=(const TimerResolutionScope&) = delete;
};

// A resolution request that nothing ends (it lasts until the process exits).
void RequestFinestTimerResolution();

// How the scopes reach the system; a test puts its own in place (ScopedPriorityControl).
class PriorityControl {
 public:
  virtual ~PriorityControl() = default;
  // The nice value of the thread with the kernel id `thread`, or nullopt when it cannot be read.
  virtual std::optional<int> Get(int64_t thread) = 0;
  // false when the system refuses.
  virtual bool Set(int64_t thread, int nice) = 0;
};

// Test seam: what the scopes have done and not yet undone.
struct PlatformState {
  int raisedPriorityScopes = 0;     // HighPriorityScopes alive that did raise
  int timerResolutionRequests = 0;  // TimerResolutionScopes alive plus lasting requests
};
PlatformState CurrentPlatformState();

// The kernel id of the calling thread.
int64_t CurrentThreadId();

class ScopedPriorityControl {
 public:
  explicit ScopedPriorityControl(PriorityControl& control);
  ~ScopedPriorityControl();
  ScopedPriorityControl(const ScopedPriorityControl&) = delete;
  ScopedPriorityControl& operator=(const ScopedPriorityControl&) = delete;

 private:
  PriorityControl* previous_;
};

}  // namespace Quillon::Platform
