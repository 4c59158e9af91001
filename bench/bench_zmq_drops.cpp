// What a dropped frame costs: "zmqSink" without a peer, through its Process, against a raw libzmq
// PUSH whose non-blocking send fails the same way (EAGAIN), for 2 KB frames. The log goes to
// /dev/null, as it would to a file: what the sink says of its drops is part of the cost. Node and
// raw runs alternate `rounds` times; the best of each side is kept.
//
//   taskset -c 2 build/bench/bench_zmq_drops [frames per run=100000] [rounds=5]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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

double NodeDrops(uint32_t count, const std::vector<uint8_t>& frame) {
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
  const auto start = Bench::Clock::now();
  for (uint32_t i = 0; i < count; ++i) sink.Process(records, parent, 0);
  const double perSecond = count / Bench::Seconds(start);
  sink.TearDown();
  return perSecond;
}

double RawDrops(uint32_t count, const std::vector<uint8_t>& frame) {
  zmq::context_t context;
  zmq::socket_t push(context, zmq::socket_type::push);
  push.set(zmq::sockopt::linger, 0);
  push.bind("tcp://127.0.0.1:*");
  uint64_t dropped = 0;
  const auto start = Bench::Clock::now();
  for (uint32_t i = 0; i < count; ++i) dropped += push.send(zmq::buffer(frame), zmq::send_flags::dontwait) ? 0 : 1;
  const double perSecond = count / Bench::Seconds(start);
  if (dropped != count) std::fprintf(stderr, "a raw send found a peer\n");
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
  double node = 0;
  double raw = 0;
  for (int round = 0; round < rounds; ++round) {
    dup2(null, STDOUT_FILENO);
    node = std::max(node, NodeDrops(count, frame));
    std::fflush(stdout);
    dup2(console, STDOUT_FILENO);
    raw = std::max(raw, RawDrops(count, frame));
  }
  std::printf("dropped %zu-byte frames per second: zmqSink %.0f, raw libzmq %.0f, ratio %.2f\n", frame.size(), node,
              raw, node / raw);
  return 0;
}
