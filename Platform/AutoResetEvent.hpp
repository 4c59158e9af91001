#pragma once
// An event that lets exactly one wait through per signal and then resets itself: what a USB driver
// signals when data arrived, and what a worker thread sleeps on between such notifications.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace Quillon::Platform {

class AutoResetEvent {
 public:
  AutoResetEvent() = default;
  AutoResetEvent(const AutoResetEvent&) = delete;
  AutoResetEvent& operator=(const AutoResetEvent&) = delete;

  // Signals the event: one waiter (present or the next to come) returns; signals before that wait
  // collapse into one.
  void Set();
  // Waits without time limit until the event is signalled, then resets it.
  void Wait();
  // As Wait, for at most `timeout`; false when it ran out (the event stays as it was).
  bool WaitFor(std::chrono::nanoseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable signalled_;
  bool set_ = false;
};

}  // namespace Quillon::Platform
