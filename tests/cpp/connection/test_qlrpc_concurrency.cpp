// Eight threads calling, reading and cancelling on one client while the loopback thread delivers
// data, final statuses and, part way through, a connection failure. Every wait is without limit
// where the target promised an answer, so a lost wake-up or a deadlock hangs the test (ended by
// the safety net below). Built a second time under ThreadSanitizer (tests/CMakeLists.txt).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <set>
#include <vector>

#include "Service/Connection/QLRPCClientSTL.hpp"
#include "kit/LoopbackConnection.hpp"

namespace {

using namespace Quillon;
using namespace Quillon::Corvane::TestKit;

// What the scripted target does with a request, by the payload's first byte.
enum Behaviour : uint8_t {
  ThreeDataThenOk,
  TwoDataThenStatus,  // status 5
  OneDataThenSilence,
  Silence,
  kBehaviours,
};

const Bytes kEmptyTable{8, 0, 0, 0, 4, 0, 4, 0, 4, 0, 0, 0};

std::vector<Bytes> Target(const Bytes& sent) {
  const uint32_t id = CallIdOf(sent);
  if (TypeOf(sent) == 3) return {QlrpcCancel(id)};  // the target's answer to a cancel
  if (TypeOf(sent) != 0 || sent.size() < 13) return {};
  switch (sent[12]) {
    case ThreeDataThenOk:
      return {QlrpcData(id, kEmptyTable), QlrpcData(id, kEmptyTable), QlrpcData(id, kEmptyTable), QlrpcEndOk(id)};
    case TwoDataThenStatus:
      return {QlrpcData(id, kEmptyTable), QlrpcData(id, kEmptyTable), QlrpcStatus(id, 5)};
    case OneDataThenSilence:
      return {QlrpcData(id, kEmptyTable)};
    default:
      return {};
  }
}

constexpr int kThreads = 8;
constexpr int kCallsPerThread = 150;
constexpr int kCallsBeforeFailure = kThreads * kCallsPerThread * 3 / 4;
constexpr uint32_t kForever = 0xFFFFFFFF;

TEST(QLRPCConcurrency, CallsReadsCancelsAndAFailureFromManyThreadsNeitherDeadlockNorLoseAWakeUp) {
  auto loop = std::make_shared<LoopbackConnection>(LoopbackConnection::Completions::Late);
  loop->SetScript(Target);
  auto client = std::make_unique<QLRPCClientSTL>(loop);
  std::atomic<int> finished{0};
  std::atomic<int> failures{0};
  std::atomic<bool> failureSent{false};

  auto worker = [&](int thread) {
    for (int i = 0; i < kCallsPerThread; ++i) {
      const uint8_t behaviour = static_cast<uint8_t>((thread + i) % kBehaviours);
      auto call = client->Call(0x2F6775DF, &behaviour, 1);
      int data = 0;
      switch (behaviour) {
        case ThreeDataThenOk:
        case TwoDataThenStatus:
          while (call->Read(kForever) != nullptr) ++data;
          break;
        case OneDataThenSilence:
          if (call->Read(kForever) != nullptr) ++data;
          call->Cancel();
          break;
        default:
          if (call->Read(1) != nullptr) ++data;  // nothing comes; the handle's end cancels
          break;
      }
      const QLRPCStatus status = call->Status();
      // Calls open at the failure turn CANCELLED, and what the target still sends may end them
      // after all: then any prefix of the data, and either status, may have been seen.
      const bool failed = failureSent;
      const auto expect = [&](int wanted, QLRPCStatus final) {
        if (failed) return data <= wanted && (status == final || status == QLRPCStatus::CANCELLED);
        return data == wanted && status == final;
      };
      const bool ok = [&] {
        switch (behaviour) {
          case ThreeDataThenOk:
            return expect(3, QLRPCStatus::OK);
          case TwoDataThenStatus:
            return expect(2, QLRPCStatus::NOT_FOUND);
          case OneDataThenSilence:
            return expect(1, QLRPCStatus::CANCELLED);  // cancelled by the host
          default:
            return expect(0, QLRPCStatus::ACTIVE);  // the wait ran out
        }
      }();
      if (!ok) ++failures;
      call.reset();
      if (++finished == kCallsBeforeFailure) {
        failureSent = true;
        loop->DeliverError();
      }
    }
  };

  std::vector<std::future<void>> threads;
  for (int t = 0; t < kThreads; ++t) threads.push_back(std::async(std::launch::async, worker, t));
  for (auto& thread : threads) {
    if (thread.wait_for(std::chrono::minutes(3)) != std::future_status::ready) {
      // A hang cannot be unwound: report it and end the process.
      std::fprintf(stderr, "QLRPC threads hang: a deadlock or a lost wake-up\n");
      std::_Exit(1);
    }
    thread.get();
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(finished, kThreads * kCallsPerThread);

  client.reset();
  ASSERT_TRUE(loop->Flush());
  EXPECT_TRUE(loop->EverySendCompletedOnce());
  // Every request that went out had an id of its own; none went out after the failure.
  std::set<uint32_t> ids;
  size_t requests = 0;
  for (const Bytes& sent : loop->Sent()) {
    if (TypeOf(sent) != 0) continue;
    ++requests;
    ids.insert(CallIdOf(sent));
  }
  EXPECT_EQ(ids.size(), requests);
  EXPECT_GE(requests, static_cast<size_t>(kCallsBeforeFailure));
  EXPECT_LT(requests, static_cast<size_t>(kThreads * kCallsPerThread));
}

}  // namespace
