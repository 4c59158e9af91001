// What a dropped frame costs: "zmqSink" through its Process, against a raw libzmq PUSH whose
// non-blocking send fails the same way (EAGAIN), for 2 KB frames, in two cases: no peer, and a peer
// that never reads (its queues full, each send refused at the high-water mark). The log goes to
// /dev/null, as it would to a file: what the sink says of its drops is part of the cost. Node and
// raw runs alternate `rounds` times; the best of each side is kept.
//
//   taskset -c 2 build/bench/bench_zmq_drops [frames per run=100000] [rounds=5]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "../tests/kit/ParameterSets.hpp"
#include "BenchSupport.hpp"
#include "Core/FrameRecord.hpp"
#include "Nodes/NetworkIO/ZmqNodes.hpp"

using namespace Quillon::Corvane;

namespace {

const std::vector<SectionRef> kSections{{0, Quillon::Serialization::Fnv1a32("zmq")}};

// A PULL socket of its own context that connects to `endpoint` and never reads.
struct IdlePeer {
  explicit IdlePeer(const std::string& endpoint) {
    pull.set(zmq::sockopt::linger, 0);
    pull.connect(endpoint);
  }
  zmq::context_t context;
  zmq::socket_t pull{context, zmq::socket_type::pull};
};

// Sends through `send` until it has been taken once (the peer's handshake is through) and then
// refused for a fifth of a second on end (the queues and the kernel's buffers are full; now and
// then one more send is taken as the kernel's buffers grow); false when that never came within a
// minute.
bool FillQueues(const std::function<bool()>& send) {
  const auto began = Bench::Clock::now();
  bool taken = false;
  auto lastTaken = began;
  while (Bench::Seconds(began) < 60) {
    if (send()) {
      taken = true;
      lastTaken = Bench::Clock::now();
    } else if (taken && Bench::Seconds(lastTaken) > 0.2) {
      return true;
    }
  }
  return false;
}

double NodeDrops(uint32_t count, const std::vector<uint8_t>& frame, bool idlePeer) {
  ZMQSink sink(1);
  sink.SetParameters(FlowContext{},
                     TestKit::MakeParameterSet(
                         {{"zmq", {{"StreamEP", std::string("tcp://127.0.0.1:*")}, {"EnableEndOfData", false}}}}),
                     kSections);
  sink.BuildUp();
  std::vector<FrameRecord> records(2);
  records[1].Assign(frame);
  records[1].lastResult = 0;
  const std::vector<uint32_t> parent{1};
  std::unique_ptr<IdlePeer> peer;
  if (idlePeer) {
    peer = std::make_unique<IdlePeer>(sink.BoundStreamEndpoint());
    const bool full = FillQueues([&] {
      const uint64_t handed = sink.HandedFrames();
      sink.Process(records, parent, 0);
      return sink.HandedFrames() != handed;
    });
    if (!full) std::fprintf(stderr, "the idle peer's queues never filled\n");
  }
  const auto start = Bench::Clock::now();
  for (uint32_t i = 0; i < count; ++i) sink.Process(records, parent, 0);
  const double perSecond = count / Bench::Seconds(start);
  sink.TearDown();
  return perSecond;
}

double RawDrops(uint32_t count, const std::vector<uint8_t>& frame, bool idlePeer) {
  zmq::context_t context;
  zmq::socket_t push(context, zmq::socket_type::push);
  push.set(zmq::sockopt::linger, 0);
  push.bind("tcp://127.0.0.1:*");
  const auto send = [&] { return push.send(zmq::buffer(frame), zmq::send_flags::dontwait).has_value(); };
  std::unique_ptr<IdlePeer> peer;
  if (idlePeer) {
    peer = std::make_unique<IdlePeer>(push.get(zmq::sockopt::last_endpoint));
    if (!FillQueues(send)) std::fprintf(stderr, "the idle peer's queues never filled\n");
  }
  const auto start = Bench::Clock::now();
  for (uint32_t i = 0; i < count; ++i) (void)send();
  const double perSecond = count / Bench::Seconds(start);
  return perSecond;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t count = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 100000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::fflush(stdout);
  const int console = dup(STDOUT_FILENO);
  const int null = open("/dev/null", O_WRONLY);
  const std::vector<uint8_t> frame = Bench::TarnFloatFrame(1, 2, 1, 488, std::vector<float>(488, 0.5f));
  for (const bool idlePeer : {false, true}) {
    double node = 0;
    double raw = 0;
    for (int round = 0; round < rounds; ++round) {
      dup2(null, STDOUT_FILENO);
      node = std::max(node, NodeDrops(count, frame, idlePeer));
      std::fflush(stdout);
      dup2(console, STDOUT_FILENO);
      raw = std::max(raw, RawDrops(count, frame, idlePeer));
    }
    std::printf("%s: dropped %zu-byte frames per second: zmqSink %.0f, raw libzmq %.0f, ratio %.2f\n",
                idlePeer ? "a peer that never reads" : "no peer", frame.size(), node, raw, node / raw);
    std::fflush(stdout);
  }
  return 0;
}
