#pragma once
// Writers that hand the file sink's records to its write callback: the synchronous writer at once
// on the caller's thread, the asynchronous writer from a thread of its own, fed through a bounded
// byte ring so that slow storage stalls the flow only when the ring is full.
//
// The asynchronous writer never loses a record silently: Drain writes everything queued before
// the thread ends, and a failure of the callback on the writer thread is handed to the producer
// (the next Write, or Drain) instead of leaving it waiting for room that never comes.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace Quillon::Corvane {

template <class Byte>
class FileWriter {
 public:
  using Callback = std::function<void(std::span<const Byte>)>;

  explicit FileWriter(Callback callback) : callback_(std::move(callback)) {}
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  virtual ~FileWriter() = default;

  virtual void Write(std::span<const Byte> record) = 0;
  virtual void Stop() {}
  virtual void Start() {}
  // Hands every record accepted so far to the callback, then stops; reports a failure of the
  // callback that no Write has reported yet.
  virtual void Drain() {}

  // Asked on the producer's thread, at most PollInterval apart, while a Write waits for room or
  // Drain waits for the writer thread; true cancels the writer (queued records are dropped), so
  // that an interrupt is not held up by storage that never takes the records. Empty: never asked.
  void SetStopCheck(std::function<bool()> check) { stopCheck_ = std::move(check); }
  static constexpr std::chrono::milliseconds PollInterval{50};

 protected:
  Callback callback_;
  std::function<bool()> stopCheck_;
};

template <class Byte>
class SyncFileWriter : public FileWriter<Byte> {
 public:
  using typename FileWriter<Byte>::Callback;
  explicit SyncFileWriter(Callback callback) : FileWriter<Byte>(std::move(callback)) {}

  // Calls the callback; an empty callback throws std::bad_function_call.
  void Write(std::span<const Byte> record) override { this->callback_(record); }
};

// Records stored back to back in a fixed ring of bytes, with one length per record. The record at
// the front of the length queue starts at the ring's read position.
template <class Byte>
class RecordRing {
 public:
  // Throws std::length_error "circular_buffer" when the capacity is not representable as a
  // signed 64-bit count.
  explicit RecordRing(size_t capacity);

  size_t Capacity() const { return storage_.size(); }
  size_t Used() const { return used_; }
  size_t Free() const { return storage_.size() - used_; }
  size_t Records() const { return lengths_.size(); }
  bool Empty() const { return lengths_.empty(); }

  // Appends one record; throws BufferQueueFullError when it does not fit in the free space.
  void Push(std::span<const Byte> record);
  // Moves the front record into `out` (resized to the record's length); the ring must not be empty.
  void PopInto(std::vector<Byte>& out);

 private:
  std::vector<Byte> storage_;
  size_t read_ = 0;  // index of the front record's first byte
  size_t used_ = 0;
  std::deque<size_t> lengths_;
};

template <class Byte>
class AsyncFileWriter : public FileWriter<Byte> {
 public:
  using typename FileWriter<Byte>::Callback;

  // A ring of approxBufferSize x approxNumBuffers bytes; starts the writer thread. Throws
  // std::length_error "circular_buffer" for a capacity beyond a signed 64-bit count.
  AsyncFileWriter(Callback callback, size_t approxBufferSize, size_t approxNumBuffers);
  // Stops (queued records are dropped: call Drain first to keep them).
  ~AsyncFileWriter() override;

  // Queues a copy of `record`, waiting while the ring lacks room for it (a waiting producer is
  // woken once half the ring, or all of it, is free, so that it queues a burst). Throws
  // BufferQueueFullError for a record larger than the whole ring, OperationCancelledError once
  // the writer is stopping, and the callback's own exception once the writer thread has failed.
  void Write(std::span<const Byte> record) override;
  // Ends the writer thread after the record being written; queued records are never written.
  void Stop() override;
  // Starts a writer thread when none is running.
  void Start() override;
  // Lets the thread write every queued record, then ends and joins it. Rethrows the callback's
  // failure unless a Write has already reported it. A stop check that answers true meanwhile
  // cancels the writer: the records still queued are dropped (see Cancelled).
  void Drain() override;
  // True once the stop check has cancelled the writer.
  bool Cancelled() const;

  // For tests and measurements.
  size_t Capacity() const { return ring_.Capacity(); }
  size_t QueuedRecords() const;
  bool Stopping() const;
  uint64_t ProducerWaits() const;  // times a Write had to wait for room

 private:
  void ThreadMain();
  void Join();
  // Waits on space-freed, in slices asking the stop check when there is one (under the lock,
  // released while asking); a stop cancels the writer.
  void WaitForProgress(std::unique_lock<std::mutex>& lock);
  [[noreturn]] void ReportFailure();  // under the lock

  size_t approxBufferSize_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable dataQueued_;
  std::condition_variable spaceFreed_;
  RecordRing<Byte> ring_;
  bool stop_ = false;
  bool draining_ = false;
  bool cancelled_ = false;
  bool running_ = false;  // the writer thread has not left its loop
  std::exception_ptr failure_;
  bool failureReported_ = false;
  uint64_t producerWaits_ = 0;
  uint32_t waitingProducers_ = 0;
  std::thread thread_;
};

extern template class RecordRing<unsigned char>;
extern template class SyncFileWriter<unsigned char>;
extern template class AsyncFileWriter<unsigned char>;

}  // namespace Quillon::Corvane
