/*
 * Implements the flow clock: Now hands out pending sync points before falling back to the tick
 * time, AddSyncPoint keeps the pending store sorted descending without duplicates, and AdvanceTick
 * counts ticks after the first.
 */
#include "Core/SyncPointFlowClock.hpp"

#include <algorithm>
#include <chrono>
#include <functional>

namespace Quillon::Corvane {

uint64_t CurrentTimeMs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

uint64_t SyncPointFlowClock::Now() {
  if (pending_.empty()) return now_;
  // The smallest point sits last, so popping the back removes it in constant time.
  const uint64_t next = pending_.back();
  pending_.pop_back();
  return next;
}

void SyncPointFlowClock::AddSyncPoint(uint64_t timeMs) {
  pending_.push_back(timeMs);  // throws std::bad_alloc when full, before any change
  std::sort(pending_.begin(), pending_.end(), std::greater<>());
  pending_.erase(std::unique(pending_.begin(), pending_.end()), pending_.end());
}

void SyncPointFlowClock::AdvanceTick() {
  if (firstTick_)
    firstTick_ = false;
  else
    ++sequence_;
}

}  // namespace Quillon::Corvane
