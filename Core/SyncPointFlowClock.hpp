#pragma once
// The flow clock: the tick's wall-clock time, the tick's sequence number and pending sync points
// that replace the wall-clock time of one tick each, smallest first.
#include <boost/container/static_vector.hpp>
#include <cstddef>
#include <cstdint>
#include <span>

#include "Core/Corvane.hpp"

namespace Quillon::Corvane {

// System clock in milliseconds since 1970-01-01 UTC (truncated): the time base of every tick.
uint64_t CurrentTimeMs();

class SyncPointFlowClock : public FlowClock {
 public:
  static constexpr std::size_t MaxSyncPoints = 32;

  // The smallest pending sync point (removed), or else the current tick's time.
  uint64_t Now() override;
  uint32_t SequenceNumber() override { return sequence_; }
  // With 32 points pending throws std::bad_alloc (also for a value already pending) and leaves
  // the pending set unchanged; otherwise adds the point, dropping duplicates.
  void AddSyncPoint(uint64_t timeMs) override;

  // Run-loop side.
  void SetCurrentTime(uint64_t timeMs) { now_ = timeMs; }
  uint64_t CurrentTime() const { return now_; }
  bool FirstTick() const { return firstTick_; }
  void SetFirstTick(bool firstTick) { firstTick_ = firstTick; }
  void SetSequenceNumber(uint32_t sequence) { sequence_ = sequence; }
  // Starts a tick: the first tick of a run keeps its sequence number, every later one counts up
  // (wrapping at 2^32).
  void AdvanceTick();
  // Pending points, largest first.
  std::span<const uint64_t> PendingSyncPoints() const { return {pending_.data(), pending_.size()}; }

 private:
  uint64_t now_ = 0;
  bool firstTick_ = true;
  uint32_t sequence_ = 0;
  // Sorted descending without duplicates, so the next point to hand out is the last one.
  boost::container::static_vector<uint64_t, MaxSyncPoints> pending_;
};

}  // namespace Quillon::Corvane
