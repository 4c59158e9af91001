/*
 * A flag guarded by a mutex, with a condition variable. Set raises the flag and wakes one waiter.
 * A wait that sees the flag lowers it under the same lock, so one signal releases one wait.
 */
#include "Platform/AutoResetEvent.hpp"

namespace Quillon::Platform {

void AutoResetEvent::Set() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  // Notified after the lock is released, so the woken thread can take the mutex at once.
  signalled_.notify_one();
}

void AutoResetEvent::Wait() {
  std::unique_lock lock(mutex_);
  signalled_.wait(lock, [this] { return set_; });
  set_ = false;
}

bool AutoResetEvent::WaitFor(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!signalled_.wait_for(lock, timeout, [this] { return set_; })) return false;
  set_ = false;
  return true;
}

}  // namespace Quillon::Platform
