/*
 * Keeps the process's clock as an atomic pointer, which starts at a SystemClock built on
 * steady_clock and std::this_thread. Clock() and the millisecond helpers read that pointer.
 * ScopedClock swaps its own clock in, remembers the previous one and restores it when destroyed,
 * so nested scopes must end in reverse order.
 */
#include "Platform/Clock.hpp"

#include <atomic>
#include <thread>

namespace Quillon::Platform {
namespace {

class SystemClock final : public MonotonicClock {
 public:
  SteadyTime Now() override { return std::chrono::steady_clock::now(); }
  void SleepFor(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
  void Yield() override { std::this_thread::yield(); }
};

SystemClock systemClock;
std::atomic<MonotonicClock*> currentClock{&systemClock};

}  // namespace

MonotonicClock& Clock() { return *currentClock.load(std::memory_order_acquire); }

uint32_t MonotonicMilliseconds() {
  const auto since = Clock().Now().time_since_epoch();
  // The cast keeps the low 32 bits, so the count wraps about every 49.7 days of steady_clock time.
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void SleepMilliseconds(uint32_t milliseconds) { Clock().SleepFor(std::chrono::milliseconds(milliseconds)); }

// exchange returns the clock that was in place, so the destructor can restore it even when scopes
// nest.
ScopedClock::ScopedClock(MonotonicClock& clock) : previous_(currentClock.exchange(&clock, std::memory_order_acq_rel)) {}

ScopedClock::~ScopedClock() { currentClock.store(previous_, std::memory_order_release); }

}  // namespace Quillon::Platform
