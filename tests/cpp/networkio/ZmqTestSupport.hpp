#pragma once
// Shared by the ZeroMQ node tests: peers are plain libzmq sockets (through cppzmq) on loopback
// endpoints, services that record what nodes publish, and frames and sets to send.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <zmq.hpp>

#include "Core/Corvane.hpp"
#include "Core/FrameRecord.hpp"
#include "kit/ParameterSets.hpp"
#include "kit/PublisherNode.hpp"
#include "kit/ScratchFolder.hpp"
#include "kit/TestNodes.hpp"

namespace ZmqTesting {

using Bytes = std::vector<uint8_t>;
using namespace Quillon::Corvane;
namespace TestKit = Quillon::Corvane::TestKit;

// Long enough for a loaded machine; a lost message fails the test instead of hanging it.
constexpr std::chrono::milliseconds kGenerous{20'000};

// Repeats `step` until it answers true; false when that has not happened within `timeout` (a safety
// bound, never what a test measures).
template <class Step>
bool Until(Step step, std::chrono::milliseconds timeout = kGenerous) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!step()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
  return true;
}

inline Bytes ToBytes(std::span<const uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// A finished size-prefixed frame carrying one Int32 value (and a time stamp unless 0 is asked for
// with `withTimestamp` false).
inline Bytes MakeFrame(uint32_t sequence, int32_t value, uint64_t timestamp = 1000, bool withTimestamp = true) {
  FrameRecord record;
  TestKit::WriteCountingFrame(record, sequence, withTimestamp ? timestamp : 0, value);
  return ToBytes(record.GetFrameBytes());
}

// Services whose events record the published sets and whose stop check says what the test wants.
class RecordingServices : public FlowServices, public FlowEvents {
 public:
  FlowEvents& GetEvents() override { return *this; }
  FlowClock& GetClock() override { std::abort(); }
  IFlowSharedMemory* GetSharedMemory() override { return nullptr; }
  bool TapFrame(uint32_t, std::span<const uint8_t>) override { return true; }
  bool CheckStop() override { return stop.load() || asked.fetch_add(1) + 1 >= stopFromAsk.load(); }
  void Publish(FlowNode*, std::span<const uint8_t> set) override {
    std::lock_guard lock(mutex_);
    published_.push_back(ToBytes(set));
    changed_.notify_all();
  }

  // The sets published so far (any thread).
  std::vector<Bytes> Published() {
    std::lock_guard lock(mutex_);
    return published_;
  }
  // True once `count` sets were published, false when that took longer than `timeout`.
  bool WaitForPublished(size_t count, std::chrono::milliseconds timeout = kGenerous) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return published_.size() >= count; });
  }

  std::atomic<bool> stop{false};
  // The stop check also answers true from its stopFromAsk-th question on: a stop that comes while
  // a node goes on asking, whatever the pace of its questions.
  std::atomic<uint64_t> stopFromAsk{UINT64_MAX};
  std::atomic<uint64_t> asked{0};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Bytes> published_;
};

// One libzmq socket in a context of its own.
class Peer {
 public:
  explicit Peer(zmq::socket_type type) : socket_(context_, type) { socket_.set(zmq::sockopt::linger, 0); }

  // Binds to `endpoint` and gives the endpoint bound (wildcard port resolved).
  std::string Bind(const std::string& endpoint) {
    socket_.bind(endpoint);
    return socket_.get(zmq::sockopt::last_endpoint);
  }
  void Connect(const std::string& endpoint) { socket_.connect(endpoint); }

  void Send(const Bytes& bytes) { ASSERT_TRUE(socket_.send(zmq::buffer(bytes), zmq::send_flags::none)); }
  // False when the message cannot be queued now (no peer, or the high-water mark reached).
  bool TrySend(const Bytes& bytes) { return socket_.send(zmq::buffer(bytes), zmq::send_flags::dontwait).has_value(); }
  void Send(const std::string& text) { ASSERT_TRUE(socket_.send(zmq::buffer(text), zmq::send_flags::none)); }

  bool Ready(std::chrono::milliseconds timeout) {
    zmq::pollitem_t item{socket_.handle(), 0, ZMQ_POLLIN, 0};
    return zmq::poll(&item, 1, timeout) == 1;
  }
  // The next message; a failure when none comes within the generous time.
  Bytes Receive() {
    if (!Ready(kGenerous)) {
      ADD_FAILURE() << "no message arrived";
      return {};
    }
    zmq::message_t message;
    (void)socket_.recv(message, zmq::recv_flags::none);
    const auto* data = static_cast<const uint8_t*>(message.data());
    return {data, data + message.size()};
  }
  std::string ReceiveText() {
    const Bytes bytes = Receive();
    return {bytes.begin(), bytes.end()};
  }

 private:
  zmq::context_t context_;
  zmq::socket_t socket_;
};

// A peer that sends `messages` round and round from a thread of its own until Stop, or until
// `guard` has passed (a bound on a failing test only): a stream that outlasts whatever the test
// waits for. The peer is the flood's alone until Stop.
class Flood {
 public:
  Flood(Peer& peer, std::vector<Bytes> messages, std::chrono::milliseconds guard = kGenerous)
      : thread_([this, &peer, messages = std::move(messages), guard] {
          const auto deadline = std::chrono::steady_clock::now() + guard;
          for (size_t next = 0; !stop_.load();) {
            if (std::chrono::steady_clock::now() >= deadline) {
              outlasted_ = true;
              return;
            }
            if (peer.TrySend(messages[next])) {
              next = (next + 1) % messages.size();
              sent_.fetch_add(1);
            }
          }
        }) {}
  ~Flood() { Stop(); }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  // Ends the flood; true when it was still going, false when its guard had ended it.
  bool Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return !outlasted_;
  }
  uint64_t Sent() const { return sent_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0};
  bool outlasted_ = false;  // written by the thread, read after the join
  std::thread thread_;
};

inline const std::vector<SectionRef> kSections{{0, Quillon::Serialization::Fnv1a32("zmq")}};

template <class Node>
std::unique_ptr<Node> MakeNode(const std::vector<std::pair<std::string, TestKit::ParameterValue>>& parameters) {
  auto node = std::make_unique<Node>(7);
  node->SetParameters(FlowContext{}, TestKit::MakeParameterSet({{"zmq", parameters}}), kSections);
  return node;
}

// Nodes given `endpoint` under `key`, each built up, torn down and built up again twice: every bind
// must succeed at once, the endpoint left by the tear-down before it being free again.
template <class Node>
void ExpectRebindsAfterTearDown(const std::string& key, const std::string& endpoint,
                                const std::string& (Node::*bound)() const) {
  for (int run = 0; run < 2; ++run) {
    auto node = MakeNode<Node>({{key, endpoint}});
    node->BuildUp();
    node->TearDown();
    node->BuildUp();  // the same node binds again, too
    EXPECT_EQ(((*node).*bound)(), endpoint);
    node->TearDown();
  }
}

}  // namespace ZmqTesting
