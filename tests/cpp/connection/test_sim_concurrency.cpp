// The simulator connection shared by threads: four threads send while its I/O thread writes and
// delivers what the peer sends, whose messages a reader thread gives back to the connection's pool;
// then the end comes with sends still queued. Built a second time under ThreadSanitizer
// (tests/CMakeLists.txt).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Service/Connection/Sim/CorvaneSimConnection.hpp"
#include "kit/LoopbackConnection.hpp"
#include "kit/QlrpcTcpPeer.hpp"

namespace {

using namespace Quillon;
using namespace Quillon::Corvane::TestKit;

constexpr uint32_t kSenders = 4;
constexpr uint32_t kPerSender = 150;
constexpr uint32_t kFromPeer = 300;

// Message k of sender s: a request of call s whose k + 1 body bytes all hold one value.
Bytes SenderMessage(uint32_t s, uint32_t k) { return QlrpcMessage(0, s, Bytes(k + 1, uint8_t(s * 31 + k))); }

TEST(SimConcurrency, SendsOfManyThreadsArriveWholeInTheirOrderAndTheEndCompletesEveryOne) {
  RawTcpPeer peer;
  ConnectionParameters settings;
  settings.SimPort = peer.Port();
  auto connection = std::make_unique<CorvaneSimConnection>(settings);
  ASSERT_TRUE(peer.Accept());

  // Delivered messages go back to the pool from a thread of their own.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::unique_ptr<QLRPCMessage>> delivered;
  uint32_t received = 0;
  connection->SetCallbacks(
      [&](std::unique_ptr<QLRPCMessage> message) {
        {
          std::lock_guard lock(mutex);
          delivered.push_back(std::move(message));
        }
        changed.notify_one();
      },
      [] {});
  std::thread giver([&] {
    std::unique_lock lock(mutex);
    while (received < kFromPeer) {
      changed.wait(lock, [&] { return !delivered.empty(); });
      for (auto& message : delivered) {
        ++received;
        connection->Recycle(std::move(message));
      }
      delivered.clear();
    }
  });
  std::thread writer([&] {
    for (uint32_t k = 0; k < kFromPeer; ++k) peer.Write(QlrpcData(9, Bytes(200 + k % 64, uint8_t(k))));
  });

  std::atomic<uint32_t> completions{0};
  std::vector<std::vector<Bytes>> messages(kSenders);
  for (uint32_t s = 0; s < kSenders; ++s) {
    for (uint32_t k = 0; k < kPerSender; ++k) messages[s].push_back(SenderMessage(s, k));
  }
  std::vector<std::thread> senders;
  for (uint32_t s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (const Bytes& message : messages[s]) {
        // Header and body in two pieces, as a request goes.
        connection->Send(message.data(), 8, message.data() + 8, message.size() - 8, [&](bool) { ++completions; });
      }
    });
  }
  std::vector<uint32_t> next(kSenders, 0);
  for (uint32_t n = 0; n < kSenders * kPerSender; ++n) {
    const Bytes message = peer.ReadMessage();
    ASSERT_GE(message.size(), 9u);
    const uint32_t s = message[4];
    ASSERT_LT(s, kSenders);
    EXPECT_EQ(message, SenderMessage(s, next[s])) << "sender " << s;
    ++next[s];
  }
  for (std::thread& sender : senders) sender.join();
  writer.join();
  giver.join();
  EXPECT_EQ(completions, kSenders * kPerSender);

  // Far more than the sockets hold, which the peer no longer reads: the end completes what waits.
  const Bytes header = QlrpcMessage(0, 1, {});
  const std::vector<uint8_t> data(8 << 20, 0x5A);
  for (int i = 0; i < 4; ++i) {
    connection->Send(header.data(), header.size(), data.data(), data.size(), [&](bool) { ++completions; });
  }
  connection.reset();
  EXPECT_EQ(completions, kSenders * kPerSender + 4);
}

}  // namespace
