// Frames per second and MB/s of [2, 256] Float frames streamed by a local C++ target peer through
// "serviceSourceSim" (the TCP simulator connection, the QLRPC client, the node's check and copy of
// each frame), each frame's array summed as a next node would, against the same message bytes
// over a raw TCP loopback pair read and summed by hand. Prints the ratio of the two.
//
//   build/bench/bench_service_source [frames per run] [runs]
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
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

float SumOf(const uint8_t* sizePrefixed) {
  const auto* frame = ser::GetSizePrefixedRoot<ser::SignalFrame>(sizePrefixed);
  float sum = 0;
  for (float value : *frame->signals()->Get(0)->arrays()->Get(0)->array()->data_float()) sum += value;
  return sum;
}

// Through the node: seconds for `count` frames, or a negative value when a frame was lost.
double ThroughNode(uint32_t count, size_t& messageBytes) {
  uint32_t runCall = 0;
  TestKit::QlrpcTcpPeer peer({}, [&](const TestKit::Bytes& message, const TestKit::QlrpcTcpPeer::Write& write) {
    if (message.size() < 12 || LittleEndian::Read32(message.data() + 8) != ServiceSourceMethod::kRun) {
      return TestKit::QlrpcTcpPeer::Handled::No;
    }
    runCall = LittleEndian::Read32(message.data() + 4);
    write(RunMessages(runCall, count));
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
  const auto start = Bench::Clock::now();
  while (node.Process(records, inputs, 1) == ProcessResult::Continue) {
    total += SumOf(records[1].GetFrameBytes().data());
    messageBytes = records[1].GetFrameBytes().size() + 4;  // + the rest of the QLRPC prefix
    ++frames;
  }
  const double seconds = Bench::Seconds(start);
  node.TearDown();
  Bench::Keep(total);
  return frames == count ? seconds : -1;
}

// The same message bytes over a raw loopback pair, cut by their length fields and summed.
double RawPair(uint32_t count) {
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
  const auto start = Bench::Clock::now();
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
  const double seconds = Bench::Seconds(start);
  writer.join();
  close(host);
  Bench::Keep(total);
  return frames == count ? seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t count = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 20000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  std::printf("%u frames of [%u, %u] Float per run, best of %d runs\n", count, kRows, kColumns, runs);
  double node = 1e30;
  double raw = 1e30;
  size_t messageBytes = 0;
  for (int run = 0; run < runs; ++run) {
    const double n = ThroughNode(count, messageBytes);
    const double r = RawPair(count);
    if (n < 0 || r < 0) {
      std::fprintf(stderr, "frames were lost\n");
      return 1;
    }
    node = std::min(node, n);
    raw = std::min(raw, r);
  }
  const double mb = double(count) * double(messageBytes) / 1e6;
  std::printf("serviceSourceSim : %9.0f frames/s %8.1f MB/s\n", count / node, mb / node);
  std::printf("raw socket pair  : %9.0f frames/s %8.1f MB/s\n", count / raw, mb / raw);
  std::printf("ratio (raw / node): %.2f\n", node / raw);
  return 0;
}
