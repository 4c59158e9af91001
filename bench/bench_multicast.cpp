// Datagrams per second and loss from "multicastSink" to "multicastSource" (through their Process)
// inside a private network namespace, for 1 KB, 16 KB and 60 KB frames, against a plain POSIX
// sender and receiver pair moving datagrams of the same sizes. The sender runs flat out: loss is
// what the receiver's socket buffer could not hold.
//
// Each size alternates node and plain runs `rounds` times and keeps the best of each side.
//
//   taskset -c 2 build/bench/bench_multicast [datagrams per size] [rounds=3]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "../tests/kit/ParameterSets.hpp"
#include "../tests/kit/PrivateNetwork.hpp"
#include "BenchSupport.hpp"
#include "Core/FrameRecord.hpp"
#include "Nodes/NetworkIO/MulticastNodes.hpp"

using namespace Quillon::Corvane;

namespace {

struct Result {
  double perSecond = 0;
  double lossPercent = 0;
};

// The receiver stops once `count` arrived or nothing came for this long after the sender ended.
constexpr auto kQuiet = std::chrono::milliseconds(300);

Result Nodes(size_t frameBytes, uint32_t count) {
  const std::vector<SectionRef> sections{{0, Quillon::Serialization::Fnv1a32("net")}};
  MulticastSink sink(1);
  sink.SetParameters({},
                     TestKit::MakeParameterSet({{"net",
                                                 {{"SenderMulticastAddress", std::string("224.1.1.7")},
                                                  {"SenderMulticastPort", int32_t{41000}},
                                                  {"ReceiverMulticastPort", int32_t{41001}},
                                                  {"EnableEndOfData", false}}}}),
                     sections);
  MulticastSource source(2);
  source.SetParameters({},
                       TestKit::MakeParameterSet({{"net",
                                                   {{"ReceiverMulticastAddress", std::string("224.1.1.7")},
                                                    {"ReceiverMulticastPort", int32_t{41000}}}}}),
                       sections);
  source.BuildUp();
  sink.BuildUp();

  const size_t values = (frameBytes - 100) / sizeof(float);
  std::vector<FrameRecord> sinkRecords(2);
  sinkRecords[1].Assign(
      Bench::TarnFloatFrame(1, 1, 1, static_cast<uint16_t>(values), std::vector<float>(values, 1.0f)));
  sinkRecords[1].lastResult = 0;
  const std::vector<uint32_t> parent{1};

  std::atomic<uint32_t> received{0};
  const auto start = Bench::Clock::now();
  double seconds = 0;  // until the last datagram arrived
  auto receiver = std::async(std::launch::async, [&] {
    std::vector<FrameRecord> records(2);
    while (received < count && source.Process(records, {}, 1) == ProcessResult::Continue) {
      ++received;
      seconds = Bench::Seconds(start);
    }
  });
  for (uint32_t i = 0; i < count; ++i) sink.Process(sinkRecords, parent, 0);
  for (uint32_t last = received; receiver.wait_for(kQuiet) != std::future_status::ready; last = received)
    if (received == last) source.Interrupt();
  sink.TearDown();
  source.TearDown();
  return {seconds > 0 ? received / seconds : 0, 100.0 * (count - received) / count};
}

Result Plain(size_t bytes, uint32_t count) {
  const int in = socket(AF_INET, SOCK_DGRAM, 0);
  const int on = 1;
  setsockopt(in, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(42000);
  bind(in, reinterpret_cast<sockaddr*>(&local), sizeof local);
  ip_mreq membership{};
  inet_pton(AF_INET, "224.1.1.8", &membership.imr_multiaddr);
  setsockopt(in, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership);
  const int out = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(42000);
  inet_pton(AF_INET, "224.1.1.8", &to.sin_addr);

  std::atomic<bool> sent{false};
  std::atomic<uint32_t> received{0};
  const auto start = Bench::Clock::now();
  double seconds = 0;
  auto receiver = std::async(std::launch::async, [&] {
    std::vector<uint8_t> buffer(65536);
    while (received < count) {
      pollfd fd{in, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(kQuiet.count())) != 1) {
        if (sent) break;
        continue;
      }
      if (recv(in, buffer.data(), buffer.size(), 0) >= 0) {
        ++received;
        seconds = Bench::Seconds(start);
      }
    }
  });
  const std::vector<uint8_t> datagram(bytes, 7);
  for (uint32_t i = 0; i < count; ++i)
    sendto(out, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  sent = true;
  receiver.wait();
  close(in);
  close(out);
  return {seconds > 0 ? received / seconds : 0, 100.0 * (count - received) / count};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string error = TestKit::EnterPrivateNetwork();
  if (!error.empty()) {
    std::fprintf(stderr, "no private network namespace: %s\n", error.c_str());
    return 1;
  }
  const uint32_t count = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 20000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::printf("%-8s %14s %8s %14s %8s %7s\n", "frame", "nodes dgram/s", "loss %", "plain dgram/s", "loss %", "ratio");
  for (const size_t bytes : {size_t{1024}, size_t{16384}, size_t{61440}}) {
    // Alternating runs, the best of each side: a load spike of a shared machine hits one run.
    Result nodes, plain;
    for (int round = 0; round < rounds; ++round) {
      const Result n = Nodes(bytes, count);
      const Result p = Plain(bytes, count);
      if (n.perSecond > nodes.perSecond) nodes = n;
      if (p.perSecond > plain.perSecond) plain = p;
    }
    std::printf("%5zu KB %14.0f %8.1f %14.0f %8.1f %7.2f\n", bytes / 1024, nodes.perSecond, nodes.lossPercent,
                plain.perSecond, plain.lossPercent, nodes.perSecond / plain.perSecond);
  }
  return 0;
}
