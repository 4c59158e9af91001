#include "Nodes/TarnSource/TarnAcquisition.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include "Common/Log.hpp"
#include "Core/ForcedUnwind.hpp"

namespace Quillon::Corvane {

TarnAcquisition::~TarnAcquisition() { Stop(); }

void TarnAcquisition::Start(ReadFrame read, WakeReader wake) {
  Stop();
  std::lock_guard lock(mutex_);
  read_ = std::move(read);
  wake_ = std::move(wake);
  stop_ = false;
  result_ = kRunning;
  failure_.clear();
  warned_ = false;
  queue_.clear();
  thread_ = std::thread(&TarnAcquisition::Loop, this);
}

CORVANE_CATCHES_FORCED_UNWIND void TarnAcquisition::Loop() {
  try {
    ReadUntilEnd();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    // Queueing failed (no memory, say): nothing may leave the thread; the run learns of it as of a
    // failed read.
    Fail(e.what());
  } catch (...) {
    Fail("unknown exception");
  }
}

CORVANE_CATCHES_FORCED_UNWIND void TarnAcquisition::ReadUntilEnd() {
  int read = 0;
  std::string failure;
  for (;;) {
    auto builder = std::make_unique<flatbuffers::FlatBufferBuilder>(1024);
    try {
      read = read_(*builder);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (const std::exception& e) {
      // Told by the flow thread, once it has taken the frames read before.
      failure = e.what();
      read = 2;
    } catch (...) {
      failure = "TarnSource: frame read failed";
      read = 2;
    }
    if (read != 0) break;
    std::lock_guard lock(mutex_);
    if (stop_) {
      result_ = kStopped;
      changed_.notify_all();
      return;
    }
    queue_.push_back(std::move(builder));
    if (queue_.size() > kQueueWarning && !warned_) {
      warned_ = true;
      CVLOG(LogLevel::Warning) << "TarnSource: more than " << kQueueWarning
                               << " frames wait in the queue: the flow is slower than the chip";
    }
    changed_.notify_all();
  }
  std::lock_guard lock(mutex_);
  // A read that a stop request cut short is no failure of the chip.
  result_ = stop_ ? kStopped : kFailedRead;
  failure_ = failure.empty() ? "TarnSource: a frame read ended without a frame" : failure;
  stop_ = true;
  changed_.notify_all();
}

CORVANE_CATCHES_FORCED_UNWIND void TarnAcquisition::Fail(const char* what) {
  try {
    CVLOG(LogLevel::Error) << "TarnSource: the acquisition thread failed: " << what;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // The line is lost when even logging fails; the result below still ends the run.
  }
  std::lock_guard lock(mutex_);
  result_ = stop_ ? kStopped : kFailedRead;
  failure_ = std::string("TarnSource: the acquisition thread failed: ") + what;
  stop_ = true;
  changed_.notify_all();
}

TarnAcquisition::Next TarnAcquisition::TakeNext(std::optional<int32_t> timeoutMs,
                                                const std::function<bool()>& interrupted,
                                                const std::function<void(std::span<const uint8_t>)>& take) {
  using Clock = std::chrono::steady_clock;
  const auto ready = [this] { return !queue_.empty() || stop_; };
  std::unique_lock lock(mutex_);
  if (timeoutMs) {
    if (*timeoutMs > 0) changed_.wait_until(lock, Clock::now() + std::chrono::milliseconds(*timeoutMs), ready);
  } else {
    while (!changed_.wait_for(lock, std::chrono::milliseconds(100), ready)) {
      lock.unlock();
      const bool stopAsked = interrupted && interrupted();
      lock.lock();
      if (stopAsked && !ready()) return Next::TimedOut;
    }
  }
  // Only the thread itself sets stop while the flow takes frames: what it read before it ended is
  // handed out first.
  if (queue_.empty()) return stop_ ? Next::Stopped : Next::TimedOut;
  const std::unique_ptr<flatbuffers::FlatBufferBuilder> frame = std::move(queue_.front());
  queue_.pop_front();
  take({frame->GetBufferPointer(), frame->GetSize()});
  return Next::Frame;
}

int TarnAcquisition::Stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    changed_.notify_all();
  }
  if (!thread_.joinable()) return Result();
  if (wake_) wake_();
  thread_.join();
  return Result();
}

int TarnAcquisition::Result() const {
  std::lock_guard lock(mutex_);
  return result_;
}

std::string TarnAcquisition::Failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

size_t TarnAcquisition::Queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace Quillon::Corvane
