// What the multicast nodes cost per datagram, against plain socket loops, inside a private network
// namespace: CPU time per datagram (and per KB) of
//   - "multicastSource" through its Process against a blocking recvmsg loop on a socket with the
//     portal's options, in flatbuffer mode (1 KB, 16 KB and 60 KB frames) and raw mode (a 1 KB
//     baseband I/Q datagram: raw datagrams hold at most 1416 bytes);
//   - "multicastSink" through its Process against a sendmsg loop, for the same frames.
// The peer is a forked process, flow-controlled by the measured side, so that neither side loses a
// datagram:
//   - receiving, the peer queues a batch the socket's default buffer holds whole and sends the next
//     once the batch was taken; the CPU time counts from the moment a batch is queued until it is
//     taken: the work per datagram without the wake-ups of an idle receiver, whose cost a shared
//     machine makes vary several-fold from run to run. With the argument "wait" the peer sends one
//     datagram at a time instead and the time counts throughout, waits included.
//   - sending, the measured side sends such a batch, the peer takes it once it was sent whole (so
//     that a send neither wakes nor contends with a receiver) and the CPU time counts around each
//     send only.
// The receiving side is measured as the CPU time of the receiving thread (CLOCK_THREAD_CPUTIME_ID)
// and of the whole process, which includes any worker thread of the portal (the peer runs in a
// process of its own). A round's figure is the lower quartile over its batches (sends); node and plain
// rounds alternate `rounds` times and the least figure of each is kept, so that a shared machine's
// load spikes fall on the samples and rounds thrown away.
//
//   taskset -c 2,3 build/bench/bench_multicast [datagrams per run=1000] [rounds=25] [wait]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "../tests/kit/ParameterSets.hpp"
#include "../tests/kit/PrivateNetwork.hpp"
#include "BenchSupport.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Nodes/NetworkIO/MulticastNodes.hpp"

using namespace Quillon::Corvane;

namespace {

constexpr uint32_t kWarmUp = 50;
constexpr size_t kMaxDatagram = 65536;

double CpuNs(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return 1e9 * static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec);
}

// What the peer process does next, in memory shared with it.
struct Command {
  enum Role : uint32_t { Quit, Send, Receive } role = Quit;
  char group[16] = {};
  uint16_t port = 0;
  uint32_t count = 0;
  uint32_t bytes = 0;
  uint32_t batch = 1;                // receive runs: datagrams sent at a time
  std::atomic<uint32_t> taken{0};    // receive runs: datagrams the measured side took
  std::atomic<uint32_t> queued{0};   // receive runs: datagrams the peer sent
  std::atomic<uint32_t> sent{0};     // send runs: datagrams the measured side sent
  std::atomic<uint32_t> arrived{0};  // send runs: datagrams the peer received
  uint8_t datagram[kMaxDatagram] = {};
};
Command* command = nullptr;
int toPeer[2];
bool waitEach = false;  // every receive waits for its datagram (the "wait" argument)
int fromPeer[2];

void WaitUntil(const std::atomic<uint32_t>& counter, uint32_t value) {
  for (int spins = 0; counter.load(std::memory_order_acquire) < value; ++spins)
    if (spins > 64) sched_yield();
}

sockaddr_in GroupAddress(const char* group, uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, group, &to.sin_addr);
  return to;
}

// A receiving socket set up as the portal sets up its own.
int JoinedSocket(const char* group, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) std::perror("bind");
  ip_mreq membership{};
  inet_pton(AF_INET, group, &membership.imr_multiaddr);
  if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) std::perror("join");
  const int off = 0;
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
  return fd;
}

ssize_t ReceiveOne(int fd, uint8_t* buffer, size_t size) {
  iovec io{buffer, size};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  return recvmsg(fd, &message, MSG_TRUNC);
}

// The peer process: sends in lock-step with a measured receiver, or receives for a measured sender.
void Peer() {
  char go = 0;
  while (read(toPeer[0], &go, 1) == 1) {
    Command& c = *command;
    if (c.role == Command::Quit) break;
    if (c.role == Command::Send) {
      const int fd = socket(AF_INET, SOCK_DGRAM, 0);
      const sockaddr_in to = GroupAddress(c.group, c.port);
      for (uint32_t i = 0; i < c.count; i += c.batch) {
        WaitUntil(c.taken, i);
        const uint32_t end = std::min(c.count, i + c.batch);
        for (uint32_t k = i; k < end; ++k)
          sendto(fd, c.datagram, c.bytes, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        c.queued.store(end, std::memory_order_release);
      }
      close(fd);
    } else {
      const int fd = JoinedSocket(c.group, c.port);
      const timeval patience{2, 0};  // a sender that stopped early releases the peer
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
      [[maybe_unused]] ssize_t n = write(fromPeer[1], &go, 1);  // joined: the sender may begin
      std::vector<uint8_t> buffer(kMaxDatagram);
      // Off the socket while the measured side sends (a waiting receiver would have to be woken, a
      // busy one would contend for the socket): the batch is taken once it was sent whole.
      for (uint32_t i = 0; i < c.count;) {
        WaitUntil(c.sent, i + 1);
        const uint32_t end = c.sent.load(std::memory_order_acquire);
        for (; i < end; ++i)
          if (ReceiveOne(fd, buffer.data(), buffer.size()) < 0) break;
        if (i < end) break;
        c.arrived.store(i, std::memory_order_release);
      }
      close(fd);
    }
    [[maybe_unused]] ssize_t n = write(fromPeer[1], &go, 1);
  }
  _exit(0);
}

void Start(Command::Role role, const char* group, uint16_t port, uint32_t count, const std::vector<uint8_t>& datagram,
           uint32_t batch = 1) {
  command->role = role;
  command->batch = batch;
  std::snprintf(command->group, sizeof command->group, "%s", group);
  command->port = port;
  command->count = count;
  command->bytes = static_cast<uint32_t>(datagram.size());
  std::memcpy(command->datagram, datagram.data(), datagram.size());
  command->taken = 0;
  command->queued = 0;
  command->sent = 0;
  command->arrived = 0;
  char go = 1;
  [[maybe_unused]] ssize_t n = write(toPeer[1], &go, 1);
  if (role == Command::Receive) n = read(fromPeer[0], &go, 1);
}

void Finish() {
  // A side that stopped early releases the peer.
  command->taken = std::numeric_limits<uint32_t>::max();
  command->sent = std::numeric_limits<uint32_t>::max();
  char done = 0;
  [[maybe_unused]] ssize_t n = read(fromPeer[0], &done, 1);
}

// The lower quartile of a round's samples leaves out what struck many of them (another program's
// turn on the CPU or on its sibling hyperthread, an interrupt); the best round of several, what
// struck a whole round.
double LowerQuartile(std::vector<double> samples) {
  if (samples.empty()) return std::numeric_limits<double>::max();
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 4, samples.end());
  return samples[samples.size() / 4];
}

struct Cost {
  double threadNs = std::numeric_limits<double>::max();   // per datagram, the measured thread
  double processNs = std::numeric_limits<double>::max();  // per datagram, the whole process
  uint32_t missing = 0;                                   // datagrams not taken (loss, failures)
  void KeepBest(const Cost& other) {
    threadNs = std::min(threadNs, other.threadNs);
    processNs = std::min(processNs, other.processNs);
    missing = std::max(missing, other.missing);
  }
};

std::vector<uint8_t> FlatbufferDatagram(size_t bytes) {
  const size_t values = (bytes - 100) / sizeof(float);
  return Bench::TarnFloatFrame(1, 1, 1, static_cast<uint16_t>(values), std::vector<float>(values, 1.0f));
}

// 'P', content 12, the 24-byte I/Q header, then bins I and bins Q values: 1021 bytes.
std::vector<uint8_t> RawDatagram() {
  const uint32_t content = 12, counter = 1, bins = 124;
  const float binLength = 0.1f;
  std::vector<uint8_t> bytes(5 + 24 + 8 * size_t{bins});
  bytes[0] = 'P';
  std::memcpy(bytes.data() + 1, &content, 4);
  std::memcpy(bytes.data() + 5, &counter, 4);
  std::memcpy(bytes.data() + 9, &bins, 4);
  std::memcpy(bytes.data() + 13, &binLength, 4);
  return bytes;
}

const std::vector<SectionRef> kSections{{0, Quillon::Serialization::Fnv1a32("net")}};

// Batches of datagrams that the socket's default receive buffer (212992 bytes) holds whole.
uint32_t Batch(size_t bytes) {
  if (waitEach) return 1;
  return bytes <= 2048 ? 32 : bytes <= 20000 ? 4 : 2;
}

// Takes `count` datagrams after a warm-up with `takeOne`. Draining, the CPU time counts from the
// moment a batch is queued whole until it is taken; waiting, it counts throughout.
template <class TakeOne>
Cost ReceiveRuns(const char* group, uint16_t port, const std::vector<uint8_t>& datagram, uint32_t count,
                 TakeOne takeOne) {
  const uint32_t batch = Batch(datagram.size());
  const uint32_t total = kWarmUp * batch + count;
  Start(Command::Send, group, port, total, datagram, batch);
  std::vector<double> threadNs, processNs;  // per datagram, each batch
  uint32_t taken = 0;
  while (taken < total) {
    const uint32_t end = std::min(total, taken + batch);
    if (!waitEach) WaitUntil(command->queued, end);
    const double thread0 = CpuNs(CLOCK_THREAD_CPUTIME_ID), process0 = CpuNs(CLOCK_PROCESS_CPUTIME_ID);
    for (; taken < end; command->taken.store(++taken, std::memory_order_release))
      if (!takeOne()) break;
    const double thread1 = CpuNs(CLOCK_THREAD_CPUTIME_ID), process1 = CpuNs(CLOCK_PROCESS_CPUTIME_ID);
    if (taken < end) break;
    if (taken > kWarmUp * batch) {
      threadNs.push_back((thread1 - thread0) / batch);
      processNs.push_back((process1 - process0) / batch);
    }
  }
  Finish();
  return {LowerQuartile(threadNs), LowerQuartile(processNs), total - taken};
}

Cost SourceRun(const std::vector<uint8_t>& datagram, bool flatbuffer, uint32_t count) {
  MulticastSource source(2);
  source.SetParameters({},
                       TestKit::MakeParameterSet({{"net",
                                                   {{"ReceiverMulticastAddress", std::string("224.1.1.7")},
                                                    {"ReceiverMulticastPort", int32_t{41000}},
                                                    {"FlatbufferInput", flatbuffer},
                                                    {"EnableEndOfData", false}}}}),
                       kSections);
  source.BuildUp();
  std::vector<FrameRecord> records(2);
  const Cost cost = ReceiveRuns("224.1.1.7", 41000, datagram, count,
                                [&] { return source.Process(records, {}, 1) == ProcessResult::Continue; });
  source.TearDown();
  return cost;
}

Cost PlainReceiveRun(const std::vector<uint8_t>& datagram, uint32_t count) {
  const int fd = JoinedSocket("224.1.1.8", 42000);
  std::vector<uint8_t> buffer(kMaxDatagram);
  const Cost cost = ReceiveRuns("224.1.1.8", 42000, datagram, count,
                                [&] { return ReceiveOne(fd, buffer.data(), buffer.size()) >= 0; });
  close(fd);
  return cost;
}

// The sending side: the thread's CPU time around each send; the wait for the peer is not counted.
template <class SendOne>
Cost SendRuns(const char* group, uint16_t port, const std::vector<uint8_t>& datagram, uint32_t count, SendOne send) {
  Start(Command::Receive, group, port, kWarmUp + count, datagram);
  std::vector<double> ns;
  const uint32_t batch = Batch(datagram.size());
  uint32_t sent = 0;
  for (bool failed = false; sent < kWarmUp + count && !failed;) {
    const uint32_t end = std::min(kWarmUp + count, sent + batch);
    for (; sent < end; ++sent) {
      const double before = CpuNs(CLOCK_THREAD_CPUTIME_ID);
      if (!send()) {
        failed = true;
        break;
      }
      const double after = CpuNs(CLOCK_THREAD_CPUTIME_ID);
      if (sent >= kWarmUp) ns.push_back(after - before);
    }
    command->sent.store(sent, std::memory_order_release);
    WaitUntil(command->arrived, sent);
  }
  Finish();
  return {LowerQuartile(ns), LowerQuartile(ns), kWarmUp + count - sent};
}

Cost SinkRun(const std::vector<uint8_t>& datagram, uint32_t count) {
  MulticastSink sink(1);
  sink.SetParameters({},
                     TestKit::MakeParameterSet({{"net",
                                                 {{"SenderMulticastAddress", std::string("224.1.1.7")},
                                                  {"SenderMulticastPort", int32_t{41000}},
                                                  {"ReceiverMulticastPort", int32_t{41001}},
                                                  {"EnableEndOfData", false}}}}),
                     kSections);
  sink.BuildUp();
  std::vector<FrameRecord> records(2);
  records[1].Assign(datagram);
  records[1].lastResult = 0;
  const std::vector<uint32_t> parent{1};
  const Cost cost = SendRuns("224.1.1.7", 41000, datagram, count,
                             [&] { return sink.Process(records, parent, 0) == ProcessResult::Continue; });
  sink.TearDown();
  return cost;
}

Cost PlainSendRun(const std::vector<uint8_t>& datagram, uint32_t count) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in to = GroupAddress("224.1.1.8", 42000);
  const Cost cost = SendRuns("224.1.1.8", 42000, datagram, count, [&] {
    iovec io{const_cast<uint8_t*>(datagram.data()), datagram.size()};
    msghdr message{};
    message.msg_name = const_cast<sockaddr_in*>(&to);
    message.msg_namelen = sizeof to;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    return sendmsg(fd, &message, 0) == static_cast<ssize_t>(datagram.size());
  });
  close(fd);
  return cost;
}

void Print(const char* side, const char* mode, size_t bytes, const Cost& node, const Cost& plain, bool process) {
  const double kb = static_cast<double>(bytes) / 1024;
  std::printf("%-7s %-5s %6.1f KB %9.0f %9.0f %8.0f %8.0f %6.2f", side, mode, kb, node.threadNs, plain.threadNs,
              node.threadNs / kb, plain.threadNs / kb, node.threadNs / plain.threadNs);
  if (process)
    std::printf(" %9.0f %9.0f %6.2f", node.processNs, plain.processNs, node.processNs / plain.processNs);
  else
    std::printf(" %9s %9s %6s", "-", "-", "-");
  std::printf(" %5u %5u\n", node.missing, plain.missing);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string error = TestKit::EnterPrivateNetwork();
  if (!error.empty()) {
    std::fprintf(stderr, "no private network namespace: %s\n", error.c_str());
    return 1;
  }
  const uint32_t count = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 1000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 25;
  waitEach = argc > 3 && std::string(argv[3]) == "wait";

  void* shared = mmap(nullptr, sizeof(Command), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED || pipe(toPeer) != 0 || pipe(fromPeer) != 0) {
    std::perror("setting up the peer");
    return 1;
  }
  command = new (shared) Command;
  // The measured side and its peer on one CPU each of those allowed (one shared if only one is):
  // whether a wake-up crosses CPUs changes its cost.
  cpu_set_t allowed;
  sched_getaffinity(0, sizeof allowed, &allowed);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  auto pin = [](int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
  };
  const pid_t peer = fork();  // still single-threaded here
  if (peer == 0) {
    pin(cpus.back());
    Peer();
  }
  pin(cpus.front());

  std::printf(
      "CPU ns per datagram (best of %d rounds of %u, lower quartiles of batches); proc: the whole receiving process\n",
      rounds, count);
  std::printf("%-7s %-5s %9s %9s %9s %8s %8s %6s %9s %9s %6s %5s %5s\n", "side", "mode", "datagram", "node ns",
              "plain ns", "node/KB", "plain/KB", "ratio", "node proc", "plain prc", "ratio", "lostN", "lostP");
  struct Case {
    bool flatbuffer;
    size_t bytes;
  };
  for (const Case c : {Case{true, 1024}, Case{true, 16384}, Case{true, 61440}, Case{false, 1024}}) {
    const std::vector<uint8_t> datagram = c.flatbuffer ? FlatbufferDatagram(c.bytes) : RawDatagram();
    Cost node, plain;
    for (int round = 0; round < rounds; ++round) {
      node.KeepBest(SourceRun(datagram, c.flatbuffer, count));
      plain.KeepBest(PlainReceiveRun(datagram, count));
    }
    Print("receive", c.flatbuffer ? "fb" : "raw", datagram.size(), node, plain, true);
  }
  for (const size_t bytes : {size_t{1024}, size_t{16384}, size_t{61440}}) {
    const std::vector<uint8_t> datagram = FlatbufferDatagram(bytes);
    Cost node, plain;
    for (int round = 0; round < rounds; ++round) {
      node.KeepBest(SinkRun(datagram, count));
      plain.KeepBest(PlainSendRun(datagram, count));
    }
    Print("send", "fb", datagram.size(), node, plain, false);
  }

  // Where the node's time beyond the socket goes: the socket-free half of its Process, per part.
  std::printf("\nsource work per datagram after the receive, wall-clock ns (median of batches)\n");
  std::printf("%-5s %9s %9s %9s %9s\n", "mode", "datagram", "take", "verify", "copy");
  MulticastSource source(3);
  std::vector<FrameRecord> records(1);
  for (const Case c : {Case{true, 1024}, Case{true, 16384}, Case{true, 61440}, Case{false, 1024}}) {
    const std::vector<uint8_t> datagram = c.flatbuffer ? FlatbufferDatagram(c.bytes) : RawDatagram();
    // Where the portal receives: 8-aligned frames, raw samples 4-aligned (3 bytes in).
    std::vector<uint64_t> storage(kMaxDatagram / 8 + 1);
    const auto at = reinterpret_cast<uint8_t*>(storage.data()) + (c.flatbuffer ? 0 : 3);
    std::memcpy(at, datagram.data(), datagram.size());
    const std::span<const uint8_t> bytes(at, datagram.size());
    const double take = Bench::MedianBatchedNs(
        [&] {
          Bench::Keep(c.flatbuffer ? source.TakeFlatbufferDatagram(bytes, records[0])
                                   : source.TakeRawDatagram(bytes, records[0]));
        },
        21);
    double verify = 0, copy = 0;
    if (c.flatbuffer) {
      verify = Bench::MedianBatchedNs(
          [&] { Bench::Keep(Quillon::Serialization::VerifySizePrefixedSignalFrame(bytes)); }, 21);
      copy = Bench::MedianBatchedNs([&] { records[0].Assign(bytes); }, 21);
    }
    std::printf("%-5s %6.1f KB %9.0f %9.0f %9.0f\n", c.flatbuffer ? "fb" : "raw",
                static_cast<double>(datagram.size()) / 1024, take, verify, copy);
  }

  command->role = Command::Quit;
  const char go = 1;
  [[maybe_unused]] ssize_t n = write(toPeer[1], &go, 1);
  waitpid(peer, nullptr, 0);
  return 0;
}
