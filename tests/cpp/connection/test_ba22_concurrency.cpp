// Connections built, started and ended one after another, and one connection used from several
// threads while the simulated target streams: sends, receives, callback swaps and the connection's
// end race each other. Every send completes exactly once and no callback runs once it was cleared
// or replaced. Built a second time under ThreadSanitizer (cmake/ba22_connection.cmake).
#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "BA22Bench.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "kit/LoopbackConnection.hpp"

namespace {

using namespace Quillon;
using Corvane::TestKit::BA22Bench;
using Corvane::TestKit::Bytes;
using Corvane::TestKit::Completion;
using Corvane::TestKit::QlrpcMessage;
using Corvane::TestKit::Received;
using Corvane::TestKit::WrenLink;
using Platform::Simulated::QlrpcTargetOptions;
using Platform::Simulated::SimulatedBA22TargetOptions;

// A request for `method` whose payload is `payload` bytes.
Bytes Request(uint32_t callId, uint32_t method, size_t payload) {
  Bytes body{static_cast<uint8_t>(method), static_cast<uint8_t>(method >> 8), static_cast<uint8_t>(method >> 16),
             static_cast<uint8_t>(method >> 24)};
  body.resize(4 + payload, 0x3C);
  return QlrpcMessage(0, callId, body);
}

// The root table of a load request naming the target's flow "simulated".
Bytes LoadPayload() {
  flatbuffers::FlatBufferBuilder builder;
  const auto start = builder.StartTable();
  builder.AddElement<uint32_t>(4, Serialization::Fnv1a32("simulated"), 0);
  builder.Finish(flatbuffers::Offset<flatbuffers::Table>(builder.EndTable(start)));
  return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

TEST(BA22Concurrency, two_hundred_connections_built_started_and_ended) {
  BA22Bench bench;
  for (int cycle = 0; cycle < 200; ++cycle) {
    SCOPED_TRACE(cycle);
    Received received;
    auto connection = bench.Start(cycle % 2 == 0 ? WrenLink::Spi : WrenLink::I2c, received);
    // One call answered (an unknown method) before the end.
    const Bytes request = Request(1, 0x0BADF00D, cycle % 3 == 0 ? 40 : 4);
    Completion sent;
    connection->Send(request.data(), request.size(), sent.Callback());
    ASSERT_TRUE(received.WaitForMessages(1));
    connection.reset();
    EXPECT_TRUE(sent.Wait());
    EXPECT_EQ(received.Messages(), (std::vector<Bytes>{{1, 0, 0, 2, 1, 0, 0, 0, 12}}));
    EXPECT_EQ(received.Errors(), 0);
  }
  EXPECT_EQ(bench.target->Boots(), 200);
  EXPECT_TRUE(bench.target->Errors().empty());
}

// Callbacks that know when they were taken away.
struct Listener {
  std::atomic<bool> removed{false};
  std::atomic<int> lateCalls{0};
};

struct Traffic {
  std::mutex mutex;
  std::condition_variable changed;
  int delivered = 0;
  std::atomic<int> sends{0};
  std::atomic<int> completions{0};

  bool WaitForDelivered(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(120), [&] { return delivered >= count; });
  }
  MessageCallback OnMessage(const std::shared_ptr<Listener>& listener) {
    return [this, listener](std::unique_ptr<QLRPCMessage>) {
      if (listener->removed) ++listener->lateCalls;
      std::lock_guard lock(mutex);
      ++delivered;
      changed.notify_all();
    };
  }
};

TEST(BA22Concurrency, sends_receives_callback_swaps_and_the_end_race_cleanly) {
  for (const WrenLink link : {WrenLink::Quad, WrenLink::I2c}) {
    SCOPED_TRACE(LinkName(link));
    BA22Bench bench(SimulatedBA22TargetOptions{.core = QlrpcTargetOptions{.frames = 1000000, .frameBytes = 300}});
    Traffic traffic;
    std::vector<std::shared_ptr<Listener>> listeners;
    listeners.push_back(std::make_shared<Listener>());
    auto connection = bench.Connect(link);
    connection->SetCallbacks(traffic.OnMessage(listeners.back()), [] {});

    // The target streams frames from here on.
    const Bytes load = QlrpcMessage(0, 1, Bytes{0x84, 0x4E, 0xE2, 0x48});
    Bytes loadRequest = load;
    const Bytes loadPayload = LoadPayload();
    loadRequest.insert(loadRequest.end(), loadPayload.begin(), loadPayload.end());
    loadRequest[0] = static_cast<uint8_t>(loadRequest.size() - 8);
    const Bytes run = Request(3, 0x2F6775DF, 0);
    const Bytes small = Request(5, 0x0BADF00D, 4);
    const Bytes large = Request(7, 0x0BADF00D, 200);
    const auto send = [&](const Bytes& message) {
      ++traffic.sends;
      connection->Send(message.data(), message.size(), [&traffic](bool) { ++traffic.completions; });
    };
    send(loadRequest);
    send(run);

    std::atomic<bool> stop{false};
    std::thread sender([&] {
      for (int i = 0; !stop; ++i) {
        Completion sent;
        const Bytes& message = i % 2 == 0 ? small : large;
        ++traffic.sends;
        connection->Send(message.data(), message.size(), [&traffic, callback = sent.Callback()](bool ok) {
          ++traffic.completions;
          callback(ok);
        });
        sent.Wait();
      }
    });
    std::thread swapper([&] {
      for (int i = 0; !stop; ++i) {
        const std::shared_ptr<Listener> previous = listeners.back();
        if (i % 3 == 2) {
          connection->ClearCallbacks();
        } else {
          listeners.push_back(std::make_shared<Listener>());
          connection->SetCallbacks(traffic.OnMessage(listeners.back()), [] {});
        }
        previous->removed = true;
        std::this_thread::yield();
      }
      listeners.push_back(std::make_shared<Listener>());
      connection->SetCallbacks(traffic.OnMessage(listeners.back()), [] {});
    });
    ASSERT_TRUE(traffic.WaitForDelivered(150));
    stop = true;
    sender.join();
    swapper.join();
    // The end comes with sends still queued and frames still arriving.
    for (int i = 0; i < 20; ++i) send(i % 2 == 0 ? small : large);
    connection.reset();
    EXPECT_EQ(traffic.completions.load(), traffic.sends.load());
    for (const auto& listener : listeners) EXPECT_EQ(listener->lateCalls.load(), 0);
  }
}

}  // namespace
