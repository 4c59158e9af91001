// The file writers: the synchronous writer, the byte ring of the asynchronous writer and its
// thread (room, order, refusal, stop, drain and failure). The writer thread is held inside its
// callback by a gate, so every case sets up its queue state exactly and waits on states, never
// on time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Nodes/FileIO/FileWriters.hpp"

namespace {

using namespace Quillon::Corvane;
using Bytes = std::vector<unsigned char>;
using Async = AsyncFileWriter<unsigned char>;

// `length` bytes counting up from `first`, so that every record and every position differ.
Bytes Record(size_t length, unsigned char first) {
  Bytes bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(first + i);
  return bytes;
}

// Waits (without a time budget of its own) until `condition` holds; gives up after a minute so a
// broken writer fails the test instead of hanging it.
bool Eventually(const std::function<bool()>& condition) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::yield();
  }
  return true;
}

template <class T>
bool Ready(const std::future<T>& f) {
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// The write callback: keeps every record it is given. While the gate is closed, the writer thread
// stays inside the call after storing the record; `failAt` makes the call with that index throw
// after the gate has opened.
class GatedCallback {
 public:
  explicit GatedCallback(bool open = false) : open_(open) {}

  void operator()(std::span<const unsigned char> bytes) {
    std::unique_lock lock(mutex_);
    const size_t index = records_.size();
    records_.emplace_back(bytes.begin(), bytes.end());
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    if (failAt_ && *failAt_ == index) {
      if (failWithProcessError_) ThrowFlowProcessError("disk on fire");
      throw FileError("No such file or directory", "/missing/rec.bin");
    }
  }

  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Until the writer thread is inside the call for the n-th record.
  void WaitForRecords(size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return records_.size() >= n; });
  }
  void FailAt(size_t index, bool processError) {
    failAt_ = index;
    failWithProcessError_ = processError;
  }
  std::vector<Bytes> Records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

  // What the writer is given: a function object that forwards to this one.
  std::function<void(std::span<const unsigned char>)> Forward() {
    return [this](std::span<const unsigned char> bytes) { (*this)(bytes); };
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  std::optional<size_t> failAt_;
  bool failWithProcessError_ = false;
  std::vector<Bytes> records_;
};

// --- synchronous writer --------------------------------------------------------------------------

TEST(SyncFileWriter, CallsTheCallbackAtOnceAndPassesItsErrorsOn) {
  std::vector<Bytes> seen;
  SyncFileWriter<unsigned char> writer([&](std::span<const unsigned char> b) {
    if (b.size() == 3) ThrowFlowProcessError("Could not write to file.");
    seen.emplace_back(b.begin(), b.end());
  });
  writer.Write(Record(5, 1));
  EXPECT_EQ(seen, std::vector<Bytes>{Record(5, 1)});
  EXPECT_THROW(writer.Write(Record(3, 1)), FlowProcessError);
  writer.Drain();  // nothing queued, nothing to report
  writer.Write(Record(2, 9));
  EXPECT_EQ(seen.size(), 2u);

  SyncFileWriter<unsigned char> empty{{}};
  EXPECT_THROW(empty.Write(Record(1, 0)), std::bad_function_call);
}

// --- the ring ------------------------------------------------------------------------------------

TEST(RecordRing, KeepsARecordWholeWhenItWrapsAroundTheEnd) {
  RecordRing<unsigned char> ring(10);
  Bytes out;
  ring.Push(Record(4, 10));
  ring.PopInto(out);  // the read position is now 4
  ring.Push(Record(4, 20));
  ring.Push(Record(5, 30));  // bytes 8, 9, then 0, 1, 2
  EXPECT_EQ(ring.Used(), 9u);
  EXPECT_EQ(ring.Records(), 2u);
  ring.PopInto(out);
  EXPECT_EQ(out, Record(4, 20));
  ring.PopInto(out);
  EXPECT_EQ(out, Record(5, 30));
  EXPECT_TRUE(ring.Empty());
  EXPECT_EQ(ring.Free(), 10u);
}

TEST(RecordRing, TakesExactlyItsFreeSpaceAndRefusesOneByteMore) {
  RecordRing<unsigned char> ring(10);
  ring.Push(Record(3, 0));
  ring.Push(Record(7, 3));
  EXPECT_EQ(ring.Free(), 0u);
  EXPECT_THROW(ring.Push(Record(1, 0)), BufferQueueFullError);
  ring.Push({});  // an empty record needs no room
  EXPECT_EQ(ring.Records(), 3u);
  Bytes out;
  ring.PopInto(out);
  EXPECT_THROW(ring.Push(Record(4, 0)), BufferQueueFullError);
  ring.Push(Record(3, 50));
  for (const Bytes& expected : {Record(7, 3), Bytes{}, Record(3, 50)}) {
    ring.PopInto(out);
    EXPECT_EQ(out, expected);
  }
}

TEST(AsyncFileWriter, RefusesARingBeyondASignedSixtyFourBitCount) {
  for (const auto& [b, k] : {std::pair<size_t, size_t>{size_t{1} << 62, 2}, {size_t{1} << 40, size_t{1} << 40}}) {
    try {
      Async writer([](std::span<const unsigned char>) {}, b, k);
      ADD_FAILURE() << b << " x " << k << " accepted";
    } catch (const std::length_error& e) {
      EXPECT_STREQ(e.what(), "circular_buffer");
    }
  }
}

// --- queueing ------------------------------------------------------------------------------------

TEST(AsyncFileWriter, ARecordOfExactlyTheFreeSpaceIsQueuedAtOnceOneByteMoreWaitsForRoom) {
  GatedCallback callback;
  Async writer(callback.Forward(), 10, 10);  // 100 bytes
  writer.Write(Record(10, 0));
  callback.WaitForRecords(1);  // the thread holds record 0 outside the ring: all 100 bytes are free

  auto fill = std::async(std::launch::async, [&] {
    writer.Write(Record(60, 1));
    writer.Write(Record(40, 2));
  });
  ASSERT_TRUE(Eventually([&] { return Ready(fill) || writer.ProducerWaits() > 0; }));
  EXPECT_EQ(writer.ProducerWaits(), 0u) << "waited although the records fit";
  if (!Ready(fill)) callback.Open();  // let a faulty writer finish
  fill.get();
  EXPECT_EQ(writer.QueuedRecords(), 2u);

  auto oneMore = std::async(std::launch::async, [&] { writer.Write(Record(1, 3)); });
  ASSERT_TRUE(Eventually([&] { return writer.ProducerWaits() == 1; }));
  EXPECT_FALSE(Ready(oneMore)) << "queued into a full ring";
  callback.Open();  // the thread takes the next record and frees its room
  oneMore.get();
  writer.Drain();
  EXPECT_EQ(callback.Records(), (std::vector<Bytes>{Record(10, 0), Record(60, 1), Record(40, 2), Record(1, 3)}));
}

TEST(AsyncFileWriter, KeepsOrderAndContentWhenTheRingWrapsInMidRecord) {
  GatedCallback callback;
  Async writer(callback.Forward(), 5, 2);  // 10 bytes
  writer.Write(Record(4, 10));
  callback.WaitForRecords(1);  // ring empty, read position 4
  writer.Write(Record(4, 20));
  writer.Write(Record(5, 30));  // wraps after its second byte
  EXPECT_EQ(writer.QueuedRecords(), 2u);
  callback.Open();
  writer.Drain();
  EXPECT_EQ(callback.Records(), (std::vector<Bytes>{Record(4, 10), Record(4, 20), Record(5, 30)}));
}

TEST(AsyncFileWriter, ManyRecordsOfEverySizeArriveInOrderThroughASmallRing) {
  GatedCallback callback(true);
  Async writer(callback.Forward(), 8, 8);  // 64 bytes
  std::mt19937 random(12);
  std::vector<Bytes> sent;
  for (int i = 0; i < 3000; ++i) {
    sent.push_back(Record(random() % 65, static_cast<unsigned char>(i)));
    writer.Write(sent.back());
  }
  writer.Drain();
  EXPECT_EQ(callback.Records(), sent);
}

TEST(AsyncFileWriter, RefusesARecordLargerThanTheWholeRingAtOnce) {
  GatedCallback callback(true);
  Async writer(callback.Forward(), 5, 2);
  EXPECT_THROW(writer.Write(Record(11, 0)), BufferQueueFullError);
  writer.Write(Record(10, 0));  // the ring is still usable
  writer.Drain();
  EXPECT_EQ(callback.Records(), std::vector<Bytes>{Record(10, 0)});
}

// --- stop and drain ------------------------------------------------------------------------------

// The thread inside the call for record 0 with records 1..3 queued behind it.
void HoldThreeQueued(GatedCallback& callback, Async& writer) {
  writer.Write(Record(4, 0));
  callback.WaitForRecords(1);
  for (unsigned char r = 1; r <= 3; ++r) writer.Write(Record(4, 16 * r));
  ASSERT_EQ(writer.QueuedRecords(), 3u);
}

TEST(AsyncFileWriter, DrainWritesEveryQueuedRecordBeforeTheThreadEnds) {
  GatedCallback callback;
  Async writer(callback.Forward(), 64, 4);
  HoldThreeQueued(callback, writer);
  auto drain = std::async(std::launch::async, [&] { writer.Drain(); });
  ASSERT_TRUE(Eventually([&] { return writer.Stopping(); }));
  callback.Open();
  drain.get();
  EXPECT_EQ(callback.Records(), (std::vector<Bytes>{Record(4, 0), Record(4, 16), Record(4, 32), Record(4, 48)}));
  EXPECT_THROW(writer.Write(Record(1, 0)), OperationCancelledError);
}

TEST(AsyncFileWriter, StopDropsQueuedRecordsAndCancelsWritesAfterIt) {
  GatedCallback callback;
  Async writer(callback.Forward(), 64, 4);
  HoldThreeQueued(callback, writer);
  auto stop = std::async(std::launch::async, [&] { writer.Stop(); });
  ASSERT_TRUE(Eventually([&] { return writer.Stopping(); }));
  callback.Open();  // the thread finishes record 0 and ends
  stop.get();
  EXPECT_EQ(callback.Records(), std::vector<Bytes>{Record(4, 0)});
  EXPECT_THROW(writer.Write(Record(1, 0)), OperationCancelledError);
}

TEST(AsyncFileWriter, AWriteWaitingForRoomIsCancelledByStop) {
  GatedCallback callback;
  Async writer(callback.Forward(), 5, 2);
  writer.Write(Record(1, 0));
  callback.WaitForRecords(1);
  writer.Write(Record(10, 1));  // full
  auto waiting = std::async(std::launch::async, [&] { writer.Write(Record(1, 2)); });
  ASSERT_TRUE(Eventually([&] { return writer.ProducerWaits() == 1; }));
  auto stop = std::async(std::launch::async, [&] { writer.Stop(); });
  EXPECT_THROW(waiting.get(), OperationCancelledError);
  callback.Open();
  stop.get();
}

TEST(AsyncFileWriter, StartAfterStopRunsANewWriterThread) {
  GatedCallback callback(true);
  Async writer(callback.Forward(), 16, 2);
  writer.Write(Record(3, 0));
  writer.Drain();
  EXPECT_THROW(writer.Write(Record(3, 1)), OperationCancelledError);
  writer.Start();
  writer.Start();  // one thread only
  writer.Write(Record(3, 2));
  writer.Drain();
  EXPECT_EQ(callback.Records(), (std::vector<Bytes>{Record(3, 0), Record(3, 2)}));
}

// --- failures ------------------------------------------------------------------------------------

TEST(AsyncFileWriter, AFailureOfTheCallbackReachesAProducerWaitingForRoom) {
  struct Case {
    bool processError;
    const char* logged;
  };
  for (const Case& c :
       {Case{true, "disk on fire"}, Case{false, "Unknown Exception. No such file or directory: /missing/rec.bin"}}) {
    GatedCallback callback;
    callback.FailAt(0, c.processError);
    Async writer(callback.Forward(), 5, 2);
    writer.Write(Record(1, 0));
    callback.WaitForRecords(1);
    writer.Write(Record(10, 1));  // full; nothing will ever take it
    auto waiting = std::async(std::launch::async, [&] { writer.Write(Record(1, 2)); });
    ASSERT_TRUE(Eventually([&] { return writer.ProducerWaits() == 1; }));

    testing::internal::CaptureStdout();
    callback.Open();
    std::string error;
    try {
      waiting.get();
    } catch (const FlowProcessError& e) {
      error = e.what();
    } catch (const FileError& e) {
      error = e.what();
    }
    writer.Stop();  // joins: the thread's Error line has been written
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(error, c.processError ? "disk on fire" : "No such file or directory: /missing/rec.bin");
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    // Every later write learns it too.
    EXPECT_ANY_THROW(writer.Write(Record(1, 3)));
    EXPECT_EQ(callback.Records().size(), 1u);
  }
}

TEST(AsyncFileWriter, DrainReportsAFailureNoWriteHasReported) {
  GatedCallback callback(true);
  callback.FailAt(1, false);
  Async writer(callback.Forward(), 64, 4);
  writer.Write(Record(4, 0));
  writer.Write(Record(4, 1));
  testing::internal::CaptureStdout();
  EXPECT_THROW(writer.Drain(), FileError);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(callback.Records().size(), 2u);
}

TEST(AsyncFileWriter, DrainDoesNotReportAFailureAWriteHasReported) {
  GatedCallback callback;
  callback.FailAt(0, true);
  Async writer(callback.Forward(), 5, 2);
  writer.Write(Record(1, 0));
  callback.WaitForRecords(1);
  writer.Write(Record(10, 1));
  auto waiting = std::async(std::launch::async, [&] { writer.Write(Record(1, 2)); });
  ASSERT_TRUE(Eventually([&] { return writer.ProducerWaits() == 1; }));
  testing::internal::CaptureStdout();
  callback.Open();
  EXPECT_THROW(waiting.get(), FlowProcessError);
  writer.Drain();
  testing::internal::GetCapturedStdout();
}

// --- stop check ----------------------------------------------------------------------------------

// Storage that never takes a record (a pipe without reader) must not hold an interrupted run: the
// producer's waits ask the stop check, and a stop cancels the writer.
TEST(AsyncFileWriter, AStopCheckEndsAProducerWaitingForRoomAndTheDrainAfterIt) {
  GatedCallback callback;
  Async writer(callback.Forward(), 5, 2);
  std::atomic<bool> stop{false};
  std::atomic<int> asked{0};
  writer.SetStopCheck([&] {
    ++asked;
    return stop.load();
  });
  writer.Write(Record(1, 0));
  callback.WaitForRecords(1);   // the callback holds the thread
  writer.Write(Record(10, 1));  // the ring is full
  auto waiting = std::async(std::launch::async, [&] { writer.Write(Record(1, 2)); });
  ASSERT_TRUE(Eventually([&] { return asked.load() >= 2; }));  // asked again and again meanwhile
  EXPECT_FALSE(Ready(waiting));
  stop = true;
  EXPECT_THROW(waiting.get(), OperationCancelledError);
  EXPECT_TRUE(writer.Cancelled());
  callback.Open();
  writer.Drain();  // the thread ends after the record in hand; the queued one is dropped
  EXPECT_EQ(callback.Records(), std::vector<Bytes>{Record(1, 0)});
}

TEST(AsyncFileWriter, AStopCheckEndsADrainWaitingForTheWriterThread) {
  GatedCallback callback;
  Async writer(callback.Forward(), 64, 2);
  std::atomic<bool> stop{false};
  std::atomic<int> asked{0};
  writer.SetStopCheck([&] {
    ++asked;
    if (!stop) return false;
    callback.Open();  // as the file sink tells its waiting open to give up
    return true;
  });
  writer.Write(Record(3, 0));
  writer.Write(Record(3, 1));
  callback.WaitForRecords(1);
  auto drain = std::async(std::launch::async, [&] { writer.Drain(); });
  ASSERT_TRUE(Eventually([&] { return asked.load() >= 2; }));
  EXPECT_FALSE(Ready(drain));
  stop = true;
  drain.get();
  EXPECT_TRUE(writer.Cancelled());
  // The gate opens inside the check, before the drain can mark the writer cancelled: the writer
  // thread may take the queued record in between. Nothing beyond it, nothing out of order.
  const auto records = callback.Records();
  ASSERT_FALSE(records.empty());
  EXPECT_LE(records.size(), 2u);
  for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i], Record(3, static_cast<unsigned char>(i)));
}

}  // namespace
