#pragma once
// What the driver's own sources share: the chip lock as a scope, the flag accesses shared with the
// timer and interrupt threads, and the steps that settings and start-up both run.
#include <atomic>

#include "TarnDriver/TarnDriver.hpp"

namespace Quillon::TarnDriverDetail {

// Takes the driver's chip lock for the life of the scope; a record without a lock object locks
// nothing.
class ChipLock {
 public:
  explicit ChipLock(tarndriver* driver) : driver_(driver) {
    const tarn_lock_ops& ops = driver->lock;
    taken_ = ops.object == nullptr || ops.lock == nullptr || ops.lock(ops.object, ops.timeout) == 0;
  }
  ~ChipLock() {
    const tarn_lock_ops& ops = driver_->lock;
    if (taken_ && ops.object != nullptr && ops.unlock != nullptr) ops.unlock(ops.object);
  }
  ChipLock(const ChipLock&) = delete;
  ChipLock& operator=(const ChipLock&) = delete;
  bool Taken() const { return taken_; }

 private:
  tarndriver* driver_;
  bool taken_ = false;
};

inline void SetFlag(bool& flag, bool value) { std::atomic_ref<bool>(flag).store(value, std::memory_order_release); }
inline bool TakeFlag(bool& flag) { return std::atomic_ref<bool>(flag).exchange(false, std::memory_order_acq_rel); }

// The frame-ready signal of the interrupt line and of the frame-ready timer: sets the flag and wakes
// the reader. Its argument is the driver.
void FrameReadyCallback(void* driver);

// Recomputes offset, scale and (with downconversion) the filter gain.
void RecomputeNormalisation(tarndriver* driver);
// Applies `start`..`end` (metres) as the frame area.
int ApplyFrameArea(tarndriver* driver, float start, float end);

}  // namespace Quillon::TarnDriverDetail
