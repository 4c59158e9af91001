#pragma once
// The monotonic clock, and the sleeps and processor yields built on it. Code that paces hardware
// asks `Clock()` rather than std::chrono directly, so that a test can put a clock of its own in its
// place (ScopedClock) and check timing behaviour without waiting for it.
#include <chrono>
#include <cstdint>

namespace Quillon::Platform {

using SteadyTime = std::chrono::steady_clock::time_point;

class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual SteadyTime Now() = 0;
  virtual void SleepFor(std::chrono::nanoseconds duration) = 0;
  // Gives the processor to another thread for a moment (one step of a busy wait).
  virtual void Yield() = 0;
};

// The clock in use: std::chrono::steady_clock and std::this_thread unless a ScopedClock is alive.
MonotonicClock& Clock();

// Milliseconds of the monotonic clock, wrapping at 2^32 (what a millisecond tick counter reports).
uint32_t MonotonicMilliseconds();
void SleepMilliseconds(uint32_t milliseconds);

// Puts `clock` in the place of the process's clock while alive; scopes nest. Install it before the
// threads that read the clock start.
class ScopedClock {
 public:
  explicit ScopedClock(MonotonicClock& clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  MonotonicClock* previous_;
};

}  // namespace Quillon::Platform
