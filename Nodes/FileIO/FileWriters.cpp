/*
 * Queues length-tagged records from producer threads in a byte ring and hands them, one at a time,
 * to a callback on a writer thread. Write blocks until the ring has room, either waiting on
 * spaceFreed_ or polling a stop check between waits. ThreadMain pops under mutex_, runs the
 * callback without it, and stores any failure for Write or Drain to rethrow. Stop ends the thread
 * without writing queued records, while Drain lets it empty the ring first. Start launches a new
 * thread after either of them, and every shared flag is read and written under mutex_.
 */
#include "Nodes/FileIO/FileWriters.hpp"

#include <cstring>
#include <limits>
#include <stdexcept>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/ForcedUnwind.hpp"

namespace Quillon::Corvane {

// --- ring ----------------------------------------------------------------------------------------

template <class Byte>
RecordRing<Byte>::RecordRing(size_t capacity) {
  // Sizes above the int64 maximum are refused with the same error RingCapacity uses.
  if (capacity > static_cast<size_t>(std::numeric_limits<int64_t>::max())) throw std::length_error("circular_buffer");
  storage_.resize(capacity);
}

// A record may wrap around. Example: capacity 8, read_ 6, used_ 0 and a 4-byte record put 2 bytes
// at 6 and 2 at 0. lengths_ keeps the record boundaries, so a zero-length record is queued with no
// bytes.
template <class Byte>
void RecordRing<Byte>::Push(std::span<const Byte> record) {
  const size_t length = record.size();
  if (Free() < length) throw BufferQueueFullError();
  lengths_.push_back(length);
  if (length == 0) return;
  const size_t capacity = storage_.size();
  const size_t write = (read_ + used_) % capacity;
  const size_t first = std::min(length, capacity - write);
  std::memcpy(storage_.data() + write, record.data(), first);
  std::memcpy(storage_.data(), record.data() + first, length - first);
  used_ += length;
}

// This mirrors Push and needs at least one queued record; ThreadMain checks Empty before calling
// it.
template <class Byte>
void RecordRing<Byte>::PopInto(std::vector<Byte>& out) {
  const size_t length = lengths_.front();
  lengths_.pop_front();
  out.resize(length);
  if (length == 0) return;
  const size_t capacity = storage_.size();
  const size_t first = std::min(length, capacity - read_);
  std::memcpy(out.data(), storage_.data() + read_, first);
  std::memcpy(out.data() + first, storage_.data(), length - first);
  read_ = (read_ + length) % capacity;
  used_ -= length;
}

// --- asynchronous writer -----------------------------------------------------------------------

namespace {

// The product is checked for overflow before multiplying. A count of 0 gives a ring of capacity 0.
size_t RingCapacity(size_t approxBufferSize, size_t approxNumBuffers) {
  if (approxNumBuffers != 0 && approxBufferSize > std::numeric_limits<size_t>::max() / approxNumBuffers)
    throw std::length_error("circular_buffer");
  return approxBufferSize * approxNumBuffers;
}

}  // namespace

template <class Byte>
AsyncFileWriter<Byte>::AsyncFileWriter(Callback callback, size_t approxBufferSize, size_t approxNumBuffers)
    : FileWriter<Byte>(std::move(callback)),
      approxBufferSize_(approxBufferSize),
      ring_(RingCapacity(approxBufferSize, approxNumBuffers)) {
  // Set before the thread starts, so that a Drain right after construction waits for it.
  running_ = true;
  thread_ = std::thread(&AsyncFileWriter::ThreadMain, this);
}

template <class Byte>
AsyncFileWriter<Byte>::~AsyncFileWriter() {
  // Stop does not write records still queued. Its errors are logged because a destructor must not
  // throw.
  try {
    Stop();
  } catch (const std::exception& e) {
    CVLOG(LogLevel::Error) << "Stopping the file writer failed: " << e.what();
  }
}

template <class Byte>
void AsyncFileWriter<Byte>::ReportFailure() {
  // Marked as reported so that Drain does not rethrow a failure a Write already raised. The
  // caller's lock is released by unwinding.
  failureReported_ = true;
  std::rethrow_exception(failure_);
}

template <class Byte>
void AsyncFileWriter<Byte>::Write(std::span<const Byte> record) {
  // Such a record would wait for room that never comes.
  if (record.size() > ring_.Capacity()) throw BufferQueueFullError();
  {
    std::unique_lock lock(mutex_);
    // producerWaits_ counts Write calls that had to wait at least once, not wake-ups.
    // waitingProducers_ tells the thread whether a notification is needed.
    bool waited = false;
    for (;;) {
      // A stored failure wins over stop and draining, so the writer's error reaches the producer
      // first.
      if (failure_) ReportFailure();
      if (stop_ || draining_) throw OperationCancelledError();
      if (ring_.Free() >= record.size()) break;
      if (!waited) {
        ++producerWaits_;
        waited = true;
      }
      ++waitingProducers_;
      WaitForProgress(lock);
      --waitingProducers_;
    }
    ring_.Push(record);
  }
  // Notified after the lock is released, so the thread does not wake into a held mutex.
  dataQueued_.notify_one();
}

template <class Byte>
void AsyncFileWriter<Byte>::WaitForProgress(std::unique_lock<std::mutex>& lock) {
  // Without a stop check, only a notification (or a spurious wake-up) ends the wait.
  if (!this->stopCheck_) {
    spaceFreed_.wait(lock);
    return;
  }
  if (spaceFreed_.wait_for(lock, FileWriter<Byte>::PollInterval) == std::cv_status::no_timeout) return;
  // The stop check runs without the lock, so it may block or take other locks without stalling the
  // writer thread.
  lock.unlock();
  const bool stop = this->stopCheck_();
  lock.lock();
  if (!stop || stop_) return;
  // Cancelling ends the thread even with records still queued, and wakes every producer so that it
  // throws OperationCancelledError.
  stop_ = true;
  cancelled_ = true;
  dataQueued_.notify_all();
  spaceFreed_.notify_all();
}

template <class Byte>
CORVANE_CATCHES_FORCED_UNWIND void AsyncFileWriter<Byte>::ThreadMain() {
  std::vector<Byte> scratch;
  try {
    scratch.reserve(approxBufferSize_);
    for (;;) {
      bool wake = false;
      {
        std::unique_lock lock(mutex_);
        dataQueued_.wait(lock, [this] { return stop_ || draining_ || !ring_.Empty(); });
        // stop_ ends the loop at once; draining ends it only after the ring is empty.
        if (stop_ || ring_.Empty()) break;  // stopped, or drained
        ring_.PopInto(scratch);
        // A producer that waits for room is woken once half the ring (or all of it) is free, not
        // after every record: it then queues a burst instead of one record per wake-up.
        wake = waitingProducers_ > 0 && (ring_.Free() >= ring_.Capacity() / 2 || ring_.Empty());
      }
      if (wake) spaceFreed_.notify_all();
      // Runs without the lock, so producers can queue while the file is written. Any exception
      // from it ends the thread.
      this->callback_(std::span<const Byte>(scratch.data(), scratch.size()));
    }
  } catch (const OperationCancelledError&) {
    // The stop path.
  } catch (const FlowProcessError& e) {
    CVLOG(LogLevel::Error) << e.what();
    std::lock_guard lock(mutex_);
    failure_ = std::current_exception();
  } catch (const std::exception& e) {
    // The reason (a FileError names the system error and the file) beside the fixed text.
    CVLOG(LogLevel::Error) << "Unknown Exception. " << e.what();
    std::lock_guard lock(mutex_);
    failure_ = std::current_exception();
  } catch (abi::__forced_unwind&) {
    // Rethrown so that thread cancellation can finish unwinding the thread.
    throw;
  } catch (...) {
    CVLOG(LogLevel::Error) << "Unknown Exception.";
    std::lock_guard lock(mutex_);
    failure_ = std::current_exception();
  }
  {
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  // Producers waiting for room must learn that none will come; Drain waits for this too.
  spaceFreed_.notify_all();
}

template <class Byte>
void AsyncFileWriter<Byte>::Join() {
  // Joining from the writer thread itself throws std::system_error (resource deadlock).
  if (thread_.joinable()) thread_.join();
}

// Queued records are left unwritten; the thread exits at its next wake-up.
template <class Byte>
void AsyncFileWriter<Byte>::Stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  dataQueued_.notify_all();
  spaceFreed_.notify_all();
  Join();
}

// running_ is cleared only by ThreadMain's last step, which then notifies spaceFreed_ and ends
// this wait. A failure that no Write has reported is rethrown after the join.
template <class Byte>
void AsyncFileWriter<Byte>::Drain() {
  {
    std::lock_guard lock(mutex_);
    draining_ = true;
  }
  dataQueued_.notify_all();
  spaceFreed_.notify_all();
  {
    // Waited for here rather than in join, so that the stop check is asked meanwhile.
    std::unique_lock lock(mutex_);
    while (running_) WaitForProgress(lock);
  }
  Join();
  std::lock_guard lock(mutex_);
  if (failure_ && !failureReported_) ReportFailure();
}

template <class Byte>
bool AsyncFileWriter<Byte>::Cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

template <class Byte>
void AsyncFileWriter<Byte>::Start() {
  // Does nothing while a thread is joinable, such as right after construction. Only a Stop or
  // Drain that joined allows a restart.
  if (thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stop_ = false;
    draining_ = false;
    cancelled_ = false;
    failure_ = nullptr;
    failureReported_ = false;
    running_ = true;
  }
  try {
    thread_ = std::thread(&AsyncFileWriter::ThreadMain, this);
  } catch (...) {
    std::lock_guard lock(mutex_);
    // With running_ still true, a later Drain would wait forever for a thread that does not exist.
    running_ = false;  // no thread: Drain must not wait for one
    throw;
  }
}

template <class Byte>
size_t AsyncFileWriter<Byte>::QueuedRecords() const {
  std::lock_guard lock(mutex_);
  return ring_.Records();
}

template <class Byte>
bool AsyncFileWriter<Byte>::Stopping() const {
  std::lock_guard lock(mutex_);
  return stop_ || draining_;
}

template <class Byte>
uint64_t AsyncFileWriter<Byte>::ProducerWaits() const {
  std::lock_guard lock(mutex_);
  return producerWaits_;
}

// Only unsigned char is instantiated here, so other Byte types have no definitions to link
// against.
template class RecordRing<unsigned char>;
template class SyncFileWriter<unsigned char>;
template class AsyncFileWriter<unsigned char>;

}  // namespace Quillon::Corvane
