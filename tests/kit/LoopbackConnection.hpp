#pragma once
// An in-memory connection for tests of the QLRPC client and of what runs over it: it records every
// message sent, completes each send exactly once (at once, late on its own thread, or when the
// test releases it) and delivers scripted or injected messages from a thread of its own, as a
// real connection's receiver does.
//
//   auto loop = std::make_shared<LoopbackConnection>();
//   loop->SetScript([](const Bytes& sent) -> std::vector<Bytes> { return {QlrpcEndOk(CallIdOf(sent))}; });
//   QLRPCClientSTL client(loop);
//   auto call = client.Call(method, payload.data(), payload.size());
//   ASSERT_TRUE(loop->Flush());                        // everything posted so far is delivered
//
// The QLRPC encoders here are written by hand, independently of the library's.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "Service/Connection/CorvaneConnection.hpp"

namespace Quillon::Corvane::TestKit {

using Bytes = std::vector<uint8_t>;

// One message: 24-bit body length, type, call id (little-endian), body.
inline Bytes QlrpcMessage(uint8_t type, uint32_t callId, const Bytes& body = {}) {
  const size_t n = body.size();
  Bytes out{static_cast<uint8_t>(n),
            static_cast<uint8_t>(n >> 8),
            static_cast<uint8_t>(n >> 16),
            type,
            static_cast<uint8_t>(callId),
            static_cast<uint8_t>(callId >> 8),
            static_cast<uint8_t>(callId >> 16),
            static_cast<uint8_t>(callId >> 24)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
inline Bytes QlrpcData(uint32_t callId, const Bytes& body) { return QlrpcMessage(1, callId, body); }
inline Bytes QlrpcStatus(uint32_t callId, uint8_t status) { return QlrpcMessage(2, callId, {status}); }
inline Bytes QlrpcCancel(uint32_t callId) { return QlrpcMessage(3, callId); }
inline Bytes QlrpcEndOk(uint32_t callId) { return QlrpcMessage(4, callId); }

inline uint8_t TypeOf(const Bytes& message) { return message.size() > 3 ? message[3] : 0xFF; }
inline uint32_t CallIdOf(const Bytes& message) {
  if (message.size() < 8) return 0;
  return uint32_t(message[4]) | uint32_t(message[5]) << 8 | uint32_t(message[6]) << 16 | uint32_t(message[7]) << 24;
}

class LoopbackConnection : public Quillon::CorvaneConnection {
 public:
  enum class Completions {
    Inline,  // inside Send, on the caller's thread
    Late,    // on the loopback thread, after Send has returned
    Held,    // when the test calls ReleaseHeld (then on the loopback thread)
  };
  // The replies to one message sent (whole, as bytes), delivered in order on the loopback thread.
  using Script = std::function<std::vector<Bytes>(const Bytes& sent)>;

  explicit LoopbackConnection(Completions mode = Completions::Inline) : mode_(mode), thread_([this] { Run(); }) {}

  // Completes what is still held (nobody may hang on it), then stops the thread.
  ~LoopbackConnection() override {
    ReleaseHeld();
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  void Send(const uint8_t* buffer, size_t length, Quillon::SendCompletion completion) override {
    Submit({{buffer, length}}, std::move(completion));
  }
  void Send(const uint8_t* header, size_t headerLength, const uint8_t* data, size_t dataLength,
            Quillon::SendCompletion completion) override {
    Submit({{header, headerLength}, {data, dataLength}}, std::move(completion));
  }

  // Held until a delivery in progress has returned: nothing reaches old callbacks afterwards.
  void SetCallbacks(Quillon::MessageCallback onMessage, Quillon::ErrorCallback onError) override {
    std::lock_guard lock(callbackMutex_);
    onMessage_ = std::move(onMessage);
    onError_ = std::move(onError);
  }

  void Poll(uint32_t timeoutMs) override {
    std::lock_guard lock(mutex_);
    polls_.push_back(timeoutMs);
  }

  void SetScript(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }

  // Delivers `message` (any bytes) to the message callback on the loopback thread.
  void Deliver(Bytes message) {
    Post([this, message = std::move(message)] { DeliverNow(message); });
  }

  // Calls the error callback on the loopback thread.
  void DeliverError() {
    Post([this] {
      std::lock_guard lock(callbackMutex_);
      if (onError_) onError_();
    });
  }

  // Waits until everything posted before has been handled; false when the safety net ran out.
  bool Flush(std::chrono::seconds safetyNet = std::chrono::seconds(60)) {
    auto done = std::make_shared<bool>(false);
    Post([this, done] {
      std::lock_guard lock(mutex_);
      *done = true;
      flushed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    return flushed_.wait_for(lock, safetyNet, [&] { return *done; });
  }

  // Held mode: waits until `count` sends are held; false when the safety net ran out.
  bool WaitForHeld(size_t count, std::chrono::seconds safetyNet = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return heldChanged_.wait_for(lock, safetyNet, [&] { return held_.size() >= count; });
  }

  // Completes the held sends, in order, on the loopback thread.
  void ReleaseHeld() {
    std::deque<Pending> held;
    {
      std::lock_guard lock(mutex_);
      held.swap(held_);
    }
    for (auto& pending : held) Post([this, pending = std::move(pending)]() mutable { Complete(pending); });
  }

  // Every message whose send has completed, in completion order.
  std::vector<Bytes> Sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<uint32_t> Polls() const {
    std::lock_guard lock(mutex_);
    return polls_;
  }
  // Messages that arrived while no message callback was set.
  size_t Dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
  }
  // Every Send so far was completed, and none twice.
  bool EverySendCompletedOnce() const {
    std::lock_guard lock(mutex_);
    return completions_ == sends_ && !completedTwice_;
  }

 private:
  struct Pending {
    std::vector<std::span<const uint8_t>> pieces;
    Quillon::SendCompletion completion;
    std::shared_ptr<bool> completed = std::make_shared<bool>(false);
  };

  void Submit(std::vector<std::span<const uint8_t>> pieces, Quillon::SendCompletion completion) {
    Pending pending{std::move(pieces), std::move(completion)};
    {
      std::lock_guard lock(mutex_);
      ++sends_;
      if (mode_ == Completions::Held) {
        held_.push_back(std::move(pending));
        heldChanged_.notify_all();
        return;
      }
    }
    if (mode_ == Completions::Inline) {
      Complete(pending);
    } else {
      Post([this, pending = std::move(pending)]() mutable { Complete(pending); });
    }
  }

  // Reads the caller's bytes now, as a transmitting connection does, then completes and answers.
  void Complete(Pending& pending) {
    Bytes bytes;
    for (const auto& piece : pending.pieces) bytes.insert(bytes.end(), piece.begin(), piece.end());
    Script script;
    {
      std::lock_guard lock(mutex_);
      sent_.push_back(bytes);
      if (*pending.completed) completedTwice_ = true;
      *pending.completed = true;
      ++completions_;
      script = script_;
    }
    pending.completion(true);
    if (script) {
      for (Bytes& reply : script(bytes)) Deliver(std::move(reply));
    }
  }

  void DeliverNow(const Bytes& message) {
    std::lock_guard lock(callbackMutex_);
    if (!onMessage_) {
      std::lock_guard count(mutex_);
      ++dropped_;
      return;
    }
    onMessage_(std::make_unique<Quillon::QLRPCMessage>(std::span<const uint8_t>(message)));
  }

  void Post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_all();
  }

  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;  // stopping, and everything posted is done
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  const Completions mode_;
  mutable std::mutex mutex_;  // everything below but the callbacks
  std::condition_variable wake_;
  std::condition_variable flushed_;
  std::condition_variable heldChanged_;
  std::deque<std::function<void()>> tasks_;
  std::deque<Pending> held_;
  std::vector<Bytes> sent_;
  std::vector<uint32_t> polls_;
  Script script_;
  size_t sends_ = 0;
  size_t completions_ = 0;
  size_t dropped_ = 0;
  bool completedTwice_ = false;
  bool stopping_ = false;

  std::mutex callbackMutex_;
  Quillon::MessageCallback onMessage_;
  Quillon::ErrorCallback onError_;

  std::thread thread_;  // last: starts after every member above exists
};

}  // namespace Quillon::Corvane::TestKit
