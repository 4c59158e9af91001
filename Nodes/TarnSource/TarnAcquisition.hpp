#pragma once
// The Tarn source's acquisition thread and its frame queue: the thread reads one frame after the
// other into builders of its own and queues them; the flow thread takes them, oldest first. The
// queue, the stop flag and the thread's result are guarded by one mutex; a condition variable
// wakes the consumer. The queue has no bound (one Warning once it holds more than 1,000 frames).
#include <flatbuffers/flatbuffers.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

namespace Quillon::Corvane {

class TarnAcquisition {
 public:
  // Reads one frame into the builder and finishes it size-prefixed: 0, or non-zero when the wait for
  // it was stopped. A failed read throws: its text is the thread's Failure().
  using ReadFrame = std::function<int(flatbuffers::FlatBufferBuilder&)>;
  // Cuts a read short that waits for a frame (called by Stop, after the stop flag is set).
  using WakeReader = std::function<void()>;

  static constexpr size_t kQueueWarning = 1000;
  // The thread's result: it ended on a failed read (0), on a stop (1); none yet (-1).
  static constexpr int kFailedRead = 0;
  static constexpr int kStopped = 1;
  static constexpr int kRunning = -1;

  TarnAcquisition() = default;
  // Stops a running thread.
  ~TarnAcquisition();
  TarnAcquisition(const TarnAcquisition&) = delete;
  TarnAcquisition& operator=(const TarnAcquisition&) = delete;

  void Start(ReadFrame read, WakeReader wake);
  bool Running() const { return thread_.joinable(); }

  enum class Next { Frame, Stopped, TimedOut };
  // Waits for the oldest frame and hands its bytes to `take` under the lock. `timeoutMs` absent:
  // without limit, but every 100 ms `interrupted` is asked (outside the lock) and true gives
  // TimedOut; 0 or less: no wait. A thread that ended on a failed read still hands out the frames it
  // read before: Stopped comes once they are taken.
  Next TakeNext(std::optional<int32_t> timeoutMs, const std::function<bool()>& interrupted,
                const std::function<void(std::span<const uint8_t>)>& take);

  // Sets the stop flag, wakes the reader and joins the thread; its result (kRunning when none ran).
  int Stop();
  // The result of the last thread (kRunning while one runs or none ran).
  int Result() const;
  // What failed the thread's read (kFailedRead), as the read's exception told it.
  std::string Failure() const;
  size_t Queued() const;

 private:
  // The thread: ReadUntilEnd, and Fail when anything escapes it.
  void Loop();
  void ReadUntilEnd();
  // Ends the thread as a failed read would (kStopped when a stop was asked for).
  void Fail(const char* what);

  ReadFrame read_;
  WakeReader wake_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  int result_ = kRunning;
  std::string failure_;
  bool warned_ = false;
  std::deque<std::unique_ptr<flatbuffers::FlatBufferBuilder>> queue_;
};

}  // namespace Quillon::Corvane
