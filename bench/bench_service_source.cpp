// Frames per second and MB/s of [2, 256] Float frames streamed by a local C++ target peer through
// "serviceSourceSim" (the TCP simulator connection, the QLRPC client, the node's check and copy of
// each frame), each frame's array summed as a next node would, against the same message bytes
// over a raw TCP loopback pair read and summed by hand. Prints the ratio of the two, by wall clock
// and by the CPU time of the whole process (the peer's writer included, the same on both sides),
// which a loaded machine disturbs less; and the voluntary context switches per frame.
//
//   build/bench/bench_service_source [frames per run] [runs] [node|raw: that side alone, to profile]
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/kit/LoopbackConnection.hpp"
#include "../tests/kit/ParameterSets.hpp"
#include "../tests/kit/QlrpcTcpPeer.hpp"
#include "BenchSupport.hpp"
#include "Common/LittleEndian.hpp"
#include "Core/FrameRecord.hpp"
#include "Nodes/ServiceSource/ServiceSourceNodes.hpp"

using namespace Quillon;
using namespace Quillon::Corvane;
namespace ser = Quillon::Serialization;

namespace {

constexpr uint16_t kRows = 2;
constexpr uint16_t kColumns = 256;

// Every message of a run of `count` frames for call `callId`, then its OK status.
std::vector<uint8_t> RunMessages(uint32_t callId, uint32_t count) {
  std::vector<uint8_t> bytes;
  const std::vector<float> values(kRows * kColumns, 0.25f);
  for (uint32_t i = 1; i <= count; ++i) {
    const std::vector<uint8_t> frame = Bench::TarnFloatFrame(i, 100 * i, kRows, kColumns, values);
    const TestKit::Bytes message =
        TestKit::QlrpcData(callId, TestKit::Bytes(frame.begin() + 4, frame.end()));  // the body: no size prefix
    bytes.insert(bytes.end(), message.begin(), message.end());
  }
  const TestKit::Bytes status = TestKit::QlrpcMessage(2, callId, {0});
  bytes.insert(bytes.end(), status.begin(), status.end());
  return bytes;
}

// The messages of a run, built before any run is measured; when the node's request has another
// call id than the last, the id of each message is rewritten (the client numbers its calls the
// same way every run: only the first run pays for that).
struct Run {
  explicit Run(uint32_t count) : messages(RunMessages(0, count)) {}
  const std::vector<uint8_t>& For(uint32_t id) {
    if (id != callId) {
      for (size_t at = 0; at + 8 <= messages.size(); at += LittleEndian::Read24(messages.data() + at) + size_t{8}) {
        LittleEndian::Write32(messages.data() + at + 4, id);
      }
      callId = id;
    }
    return messages;
  }
  std::vector<uint8_t> messages;
  uint32_t callId = 0;
};

// Wall and process CPU seconds and voluntary context switches of one run.
struct Cost {
  double wall = 0;
  double cpu = 0;
  double switches = 0;
};

class Meter {
 public:
  Meter() : cpu_(CpuSeconds()), switches_(Switches()), start_(Bench::Clock::now()) {}
  Cost Stop() const { return {Bench::Seconds(start_), CpuSeconds() - cpu_, double(Switches() - switches_)}; }

 private:
  static double CpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
  }
  static long Switches() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw;
  }
  double cpu_;
  long switches_;
  Bench::Clock::time_point start_;
};

float SumOf(const uint8_t* sizePrefixed) {
  const auto* frame = ser::GetSizePrefixedRoot<ser::SignalFrame>(sizePrefixed);
  float sum = 0;
  for (float value : *frame->signals()->Get(0)->arrays()->Get(0)->array()->data_float()) sum += value;
  return sum;
}

// Through the node: the cost of `count` frames; a negative wall time when a frame was lost.
Cost ThroughNode(uint32_t count, Run& run, size_t& messageBytes) {
  TestKit::QlrpcTcpPeer peer({}, [&](const TestKit::Bytes& message, const TestKit::QlrpcTcpPeer::Write& write) {
    if (message.size() < 12 || LittleEndian::Read32(message.data() + 8) != ServiceSourceMethod::kRun) {
      return TestKit::QlrpcTcpPeer::Handled::No;
    }
    write(run.For(LittleEndian::Read32(message.data() + 4)));
    return TestKit::QlrpcTcpPeer::Handled::Yes;
  });
  SimServiceSource node(ser::Fnv1a32("serviceSourceSim.bench"));
  node.SetParameters(
      FlowContext{},
      TestKit::MakeParameterSet(
          {{"conn", {{"SimPort", static_cast<int32_t>(peer.Port())}, {"EmbeddedFlow", std::string("simulated")}}}}),
      std::vector<SectionRef>{{ser::Fnv1a32("Connection"), ser::Fnv1a32("conn")}});
  node.BuildUp();
  std::vector<FrameRecord> records(2);
  const uint32_t inputs[] = {0};
  float total = 0;
  uint32_t frames = 0;
  const Meter meter;
  while (node.Process(records, inputs, 1) == ProcessResult::Continue) {
    total += SumOf(records[1].GetFrameBytes().data());
    messageBytes = records[1].GetFrameBytes().size() + 4;  // + the rest of the QLRPC prefix
    ++frames;
  }
  Cost cost = meter.Stop();
  node.TearDown();
  Bench::Keep(total);
  if (frames != count) cost.wall = -1;
  return cost;
}

// The same message bytes over a raw loopback pair, cut by their length fields and summed.
Cost RawPair(uint32_t count) {
  TestKit::RawTcpPeer listener;
  const int host = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(listener.Port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(host, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || !listener.Accept()) {
    std::cerr << "the raw pair did not connect\n";
    std::exit(1);
  }
  const std::vector<uint8_t> bytes = RunMessages(1, count);
  const Meter meter;
  std::thread writer([&] { listener.Write(bytes); });
  auto readExactly = [&](uint8_t* into, size_t length) {
    for (size_t at = 0; at < length;) {
      const ssize_t got = read(host, into + at, length - at);
      if (got <= 0) return false;
      at += static_cast<size_t>(got);
    }
    return true;
  };
  std::vector<uint64_t> aligned;
  float total = 0;
  uint32_t frames = 0;
  for (;;) {
    uint8_t prefix[8];
    if (!readExactly(prefix, 8)) break;
    const uint32_t length = LittleEndian::Read24(prefix);
    aligned.resize((length + 4 + 7) / 8);
    auto* frame = reinterpret_cast<uint8_t*>(aligned.data());
    LittleEndian::Write32(frame, length);
    if (!readExactly(frame + 4, length)) break;
    if (prefix[3] != 1) break;  // the status ends the run
    total += SumOf(frame);
    ++frames;
  }
  writer.join();
  Cost cost = meter.Stop();
  close(host);
  Bench::Keep(total);
  if (frames != count) cost.wall = -1;
  return cost;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t count = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 20000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string alone = argc > 3 ? argv[3] : "";
  if (alone == "node" || alone == "raw") {
    size_t messageBytes = 0;
    Run messages(count);
    for (int run = 0; run < runs; ++run) {
      const Cost cost = alone == "node" ? ThroughNode(count, messages, messageBytes) : RawPair(count);
      std::printf("%s: %.2f us/frame, %.2f us CPU/frame\n", alone.c_str(), cost.wall * 1e6 / count,
                  cost.cpu * 1e6 / count);
    }
    return 0;
  }
  std::printf("%u frames of [%u, %u] Float per run, best of %d runs\n", count, kRows, kColumns, runs);
  Cost node{1e30, 1e30, 1e30};
  Cost raw{1e30, 1e30, 1e30};
  size_t messageBytes = 0;
  Run messages(count);
  for (int run = 0; run < runs; ++run) {
    const Cost n = ThroughNode(count, messages, messageBytes);
    const Cost r = RawPair(count);
    if (n.wall < 0 || r.wall < 0) {
      std::fprintf(stderr, "frames were lost\n");
      return 1;
    }
    node = {std::min(node.wall, n.wall), std::min(node.cpu, n.cpu), std::min(node.switches, n.switches)};
    raw = {std::min(raw.wall, r.wall), std::min(raw.cpu, r.cpu), std::min(raw.switches, r.switches)};
  }
  const double mb = double(count) * double(messageBytes) / 1e6;
  const auto line = [&](const char* name, const Cost& cost) {
    std::printf("%s: %9.0f frames/s %8.1f MB/s %7.2f us CPU/frame %6.2f switches/frame\n", name, count / cost.wall,
                mb / cost.wall, cost.cpu * 1e6 / count, cost.switches / count);
  };
  line("serviceSourceSim ", node);
  line("raw socket pair  ", raw);
  std::printf("ratio (raw / node): %.2f\n", node.wall / raw.wall);
  std::printf("node / raw pair   : %.2fx by wall clock, %.2fx by CPU time\n", raw.wall / node.wall, raw.cpu / node.cpu);
  return 0;
}
