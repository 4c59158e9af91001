// Frames per second from "zmqSink" in one process to "zmqSource" in another (through their
// Process), for 2 KB and 64 KB frames over tcp loopback and ipc, against a raw libzmq PUSH/PULL pair
// moving the same bytes with the same high-water marks; also the source reading its StreamEP as its
// PubParamPullEP too ("shared EP": each message classified as a frame or a parameter set). The
// high-water marks hold every frame of a run, so the sink never meets EAGAIN; the drop count is
// reported. Also the sink's tick rate with PubParamPullEP set, which its 1 ms look for parameter
// messages caps near 1000 per second.
//
// Each case alternates node and raw runs `rounds` times and takes the best of each side.
//
//   taskset -c 2 build/bench/bench_zmq [frames per case] [rounds=3]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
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

std::vector<uint8_t> FrameOf(size_t bytes) {
  const size_t floats = (bytes - 96) / 4;
  return Bench::TarnFloatFrame(1, 2, 1, static_cast<uint16_t>(floats), std::vector<float>(floats, 0.5f));
}

// The receiving process: takes `count` frames, says so on `done`, and exits 0 when all arrived
// intact. The sender tears down only then: its socket drops what is still queued (linger 0).
[[noreturn]] void Receive(bool nodes, bool shared, const std::string& endpoint, uint32_t count, size_t frameBytes,
                          int hwm, int done) {
  int failures = 0;
  if (nodes) {
    auto source = std::make_unique<ZMQSource>(2);
    std::vector<std::pair<std::string, TestKit::ParameterValue>> keys{{"StreamEP", endpoint},
                                                                      {"InboundHighWaterMark", int32_t{hwm}}};
    if (shared) keys.emplace_back("PubParamPullEP", endpoint);
    source->SetParameters(FlowContext{}, TestKit::MakeParameterSet({{"zmq", keys}}), kSections);
    source->BuildUp();
    std::vector<FrameRecord> records(2);
    for (uint32_t i = 0; i < count; ++i) {
      if (source->Process(records, {}, 1) != ProcessResult::Continue) ++failures;
      if (records[1].GetFrameBytes().size() != frameBytes) ++failures;
    }
    source->TearDown();
  } else {
    zmq::context_t context;
    zmq::socket_t pull(context, zmq::socket_type::pull);
    pull.set(zmq::sockopt::linger, 0);
    pull.set(zmq::sockopt::rcvhwm, hwm);
    pull.connect(endpoint);
    for (uint32_t i = 0; i < count; ++i) {
      zmq::message_t message;
      if (!pull.recv(message) || message.size() != frameBytes) ++failures;
    }
  }
  const char byte = 1;
  if (write(done, &byte, 1) != 1) ++failures;
  std::_Exit(failures == 0 ? 0 : 1);
}

struct Result {
  double perSecond = 0;
  uint64_t dropped = 0;
  bool intact = false;
};

// Sends `count` frames once the receiver has connected (a first frame is retried until taken; it
// is not counted), then waits for the receiver to have them all.
Result Run(bool nodes, bool shared, const std::string& endpoint, uint32_t count, size_t frameBytes) {
  const int hwm = static_cast<int>(count) + 16;
  const std::vector<uint8_t> frame = FrameOf(frameBytes);
  Result result;
  std::unique_ptr<ZMQSink> sink;
  zmq::context_t context;
  zmq::socket_t push(context, zmq::socket_type::push);
  std::vector<FrameRecord> records(2);
  records[1].Assign(frame);
  records[1].lastResult = 0;
  const std::vector<uint32_t> parent{1};
  if (nodes) {
    sink = std::make_unique<ZMQSink>(1);
    sink->SetParameters(FlowContext{},
                        TestKit::MakeParameterSet({{"zmq",
                                                    {{"StreamEP", endpoint},
                                                     {"OutboundHighWaterMark", int32_t{hwm}},
                                                     {"EnableEndOfData", false}}}}),  // the receiver counts the frames
                        kSections);
    sink->BuildUp();
  } else {
    BindPushSocket(push, endpoint, hwm);
  }
  const std::string bound = nodes ? sink->BoundStreamEndpoint() : push.get(zmq::sockopt::last_endpoint);
  int done[2];
  if (pipe(done) != 0) std::abort();
  const pid_t child = fork();
  if (child == 0) Receive(nodes, shared, bound, count + 1, frame.size(), hwm, done[1]);
  close(done[1]);

  // The handshake frame, not timed: a PUSH without a peer refuses it at once, which the sink counts.
  std::ostringstream log;  // what the sink says of its drops
  std::streambuf* const previous = std::cout.rdbuf(log.rdbuf());
  auto sendNode = [&] {
    const uint64_t before = sink->DroppedFrames();
    sink->Process(records, parent, 0);
    return sink->DroppedFrames() == before;
  };
  auto sendRaw = [&] { return push.send(zmq::buffer(frame), zmq::send_flags::dontwait).has_value(); };
  while (!(nodes ? sendNode() : sendRaw())) {
  }

  const uint64_t droppedBefore = nodes ? sink->DroppedFrames() : 0;
  const auto start = Bench::Clock::now();
  for (uint32_t i = 0; i < count; ++i) {
    if (nodes)
      sink->Process(records, parent, 0);
    else if (!sendRaw())
      ++result.dropped;
  }
  char byte = 0;
  const bool arrived = read(done[0], &byte, 1) == 1;
  const double seconds = Bench::Seconds(start);
  close(done[0]);
  if (nodes) {
    result.dropped = sink->DroppedFrames() - droppedBefore;
    sink->TearDown();
  }
  std::cout.rdbuf(previous);
  int status = 0;
  waitpid(child, &status, 0);
  result.perSecond = count / seconds;
  result.intact = arrived && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

// Ticks per second of a sink without parents whose PubParamPullEP is set (no peer sends).
double ParameterPollTicks(uint32_t ticks) {
  ZMQSink sink(3);
  sink.SetParameters(FlowContext{},
                     TestKit::MakeParameterSet({{"zmq",
                                                 {{"StreamEP", std::string("tcp://127.0.0.1:*")},
                                                  {"PubParamPullEP", std::string("tcp://127.0.0.1:9")},
                                                  {"EnableEndOfData", false}}}}),
                     kSections);
  sink.BuildUp();
  std::vector<FrameRecord> records(1);
  const auto start = Bench::Clock::now();
  for (uint32_t i = 0; i < ticks; ++i) sink.Process(records, {}, 0);
  const double perSecond = ticks / Bench::Seconds(start);
  sink.TearDown();
  return perSecond;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t count = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 20000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const auto folder = std::filesystem::temp_directory_path() / ("corvane-bench-zmq-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  std::printf("%-6s %8s %14s %14s %14s %7s %7s %s\n", "link", "frame", "nodes/s", "shared EP/s", "raw libzmq/s",
              "ratio", "shared", "intact");
  for (const size_t bytes : {size_t{2048}, size_t{65536}}) {
    for (const bool ipc : {false, true}) {
      const std::string endpoint = ipc ? "ipc://" + (folder / "stream").string() : "tcp://127.0.0.1:*";
      // Alternating runs, the best of each: a load spike of the shared machine hits one run, not a side.
      Result nodes, shared, raw;
      bool intact = true;
      uint64_t droppedNodes = 0, droppedRaw = 0;  // over all rounds
      for (int round = 0; round < rounds; ++round) {
        const Result n = Run(true, false, endpoint, count, bytes);
        const Result s = Run(true, true, endpoint, count, bytes);
        const Result r = Run(false, false, endpoint, count, bytes);
        if (round == 0 || n.perSecond > nodes.perSecond) nodes = n;
        if (round == 0 || s.perSecond > shared.perSecond) shared = s;
        if (round == 0 || r.perSecond > raw.perSecond) raw = r;
        intact = intact && n.intact && s.intact && r.intact;
        droppedNodes += n.dropped + s.dropped;
        droppedRaw += r.dropped;
      }
      std::printf("%-6s %8zu %14.0f %14.0f %14.0f %7.2f %7.2f %s, dropped %llu (nodes) %llu (raw)\n",
                  ipc ? "ipc" : "tcp", bytes, nodes.perSecond, shared.perSecond, raw.perSecond,
                  nodes.perSecond / raw.perSecond, shared.perSecond / raw.perSecond, intact ? "yes" : "NO",
                  static_cast<unsigned long long>(droppedNodes), static_cast<unsigned long long>(droppedRaw));
    }
  }
  std::printf("sink ticks/s with PubParamPullEP set: %.0f\n", ParameterPollTicks(2000));
  std::filesystem::remove_all(folder);
  return 0;
}
