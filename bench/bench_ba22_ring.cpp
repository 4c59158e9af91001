// Messages from the simulated BA22 target through the chip's ring buffer to the connection's
// message callback: messages/s and MB/s for frames of about 4 KiB and 60 KiB over single-line and
// quad QSPI, against memcpy of the same bytes (the least any receive path costs).
//
//   build/bench/bench_ba22_ring
#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "BenchSupport.hpp"
#include "Platform/Ftdi/SimulatedBridge.hpp"
#include "Platform/Simulated/SimulatedBA22Target.hpp"
#include "Service/Connection/BA22/CorvaneBAConnection.hpp"

namespace {

using namespace Quillon;
namespace Sim = Platform::Simulated;

// Counts what reaches the callback; the run's final status ends the wait.
struct Sink {
  // Guards the counters and the flag. OnMessage writes them from the connection's message
  // callback, and Stream reads them only while holding this lock after its wait.
  std::mutex mutex;
  std::condition_variable done;
  size_t messages = 0;
  size_t bytes = 0;
  bool finished = false;

  // Byte 3 is tested first, so a message whose byte 3 is 1 is counted as data even if byte 4 is 3.
  // A message matching neither test is dropped without being counted.
  void OnMessage(std::unique_ptr<QLRPCMessage> message) {
    std::lock_guard lock(mutex);
    if (message->Data()[3] == 1) {
      ++messages;
      // Adds the whole message size, prefix included, so MB/s and the average size in main cover
      // the bytes the callback receives, not the samples alone.
      bytes += message->Size();
    } else if (message->Data()[4] == 3) {
      finished = true;
      done.notify_all();
    }
  }
};

// Lays out a 12-byte prefix and then the payload: a three-byte little-endian length, byte 3 left
// at zero, then callId and method as little-endian 32-bit words. For the run request with its
// 12-byte payload the length is 16, bytes 0..2 are 16, 0, 0, and the message is 24 bytes.
std::vector<uint8_t> Request(uint32_t callId, uint32_t method, const std::vector<uint8_t>& payload) {
  const auto length = static_cast<uint32_t>(4 + payload.size());
  std::vector<uint8_t> message(12 + payload.size());
  // Only the low three bytes of the length are stored, so it must stay below 2^24; byte 3 keeps
  // the zero the vector was built with.
  for (int i = 0; i < 3; ++i) message[i] = static_cast<uint8_t>(length >> (8 * i));
  for (int i = 0; i < 4; ++i) {
    message[4 + i] = static_cast<uint8_t>(callId >> (8 * i));
    message[8 + i] = static_cast<uint8_t>(method >> (8 * i));
  }
  std::copy(payload.begin(), payload.end(), message.begin() + 12);
  return message;
}

// A finished FlatBuffers table without size prefix. Its single uint32 field sits in the first
// vtable slot (voffset 4) and holds Fnv1a32 of "simulated".
std::vector<uint8_t> LoadPayload() {
  flatbuffers::FlatBufferBuilder builder;
  const auto start = builder.StartTable();
  builder.AddElement<uint32_t>(4, Serialization::Fnv1a32("simulated"), 0);
  builder.Finish(flatbuffers::Offset<flatbuffers::Table>(builder.EndTable(start)));
  return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

struct Result {
  size_t messages = 0;
  size_t bytes = 0;
  double seconds = 0;
};

// Runs one case end to end: a simulated setup asked for `frames` frames of `frameBytes`, then the
// load request, then the run request. The clock covers only sending the run request through to the
// final status reaching the sink.
Result Stream(const std::string& setup, const std::string& bus, uint32_t frameBytes, uint32_t frames,
              const std::filesystem::path& firmware) {
  // The bridge summary of each opening stays out of the report.
  std::ostringstream summary;
  // Standard error goes into `summary` while the devices and the connection are set up, and is
  // switched back before any request is sent.
  std::streambuf* errors = std::cerr.rdbuf(summary.rdbuf());
  // Declared before the connection, so it is destroyed after it.
  Platform::Ftdi::ScopedSimulatedDevices use(
      Sim::MakeWrenSetup(setup, {{"frames", std::to_string(frames)}, {"framebytes", std::to_string(frameBytes)}}));
  ConnectionParameters settings;
  settings.CommunicationInterface = bus;
  settings.BA22FirmwarePath = firmware;
  CorvaneBAConnection connection(settings);
  std::cerr.rdbuf(errors);
  Sink sink;
  connection.SetCallbacks([&](std::unique_ptr<QLRPCMessage> message) { sink.OnMessage(std::move(message)); }, [] {});
  const std::vector<uint8_t> load = Request(1, Sim::QlrpcTargetMethod::kLoadFlow, LoadPayload());
  const std::vector<uint8_t> run = Request(3, Sim::QlrpcTargetMethod::kRun, {4, 0, 0, 0, 4, 0, 4, 0, 4, 0, 0, 0});
  std::mutex sentMutex;
  std::condition_variable sentChanged;
  int sent = 0;
  // Shared by both sends, and counts every completion whatever its bool, so `sent` reaches 1 after
  // the load request and 2 after the run request.
  const auto completion = [&](bool) {
    std::lock_guard lock(sentMutex);
    ++sent;
    sentChanged.notify_all();
  };
  connection.Send(load.data(), load.size(), completion);
  {
    std::unique_lock lock(sentMutex);
    // Waiting for the load request's completion keeps its transfer out of the timing and ensures
    // the run request is sent only after it.
    sentChanged.wait(lock, [&] { return sent == 1; });
  }
  const auto start = Bench::Clock::now();
  connection.Send(run.data(), run.size(), completion);
  std::unique_lock lock(sink.mutex);
  // The predicate also covers a final status that arrives before this wait begins, as well as
  // spurious wake-ups.
  sink.done.wait(lock, [&] { return sink.finished; });
  // The counts are copied while the sink's lock is still held; the elapsed time ends when this
  // thread sees the final status.
  Result result{sink.messages, sink.bytes, Bench::Seconds(start)};
  lock.unlock();
  std::unique_lock sentLock(sentMutex);
  // `completion` captures `sent` and its mutex by reference. Waiting for the run request's
  // completion before returning keeps the callback from touching these locals after they are gone.
  sentChanged.wait(sentLock, [&] { return sent == 2; });
  return result;
}

// Seconds for copying `messages` messages of `size` bytes once each, as a receive path at least does:
// from consecutive places of a 64 MiB source (not all in the cache) into a fresh buffer each.
double MemcpySeconds(size_t messages, size_t size) {
  // The source is rebuilt for every call. `places` is how many whole messages fit in it, e.g.
  // 16384 for 4096-byte messages, and the index wraps at that count.
  std::vector<uint8_t> source(64u << 20, 0x5A);
  const size_t places = source.size() / size;
  const auto start = Bench::Clock::now();
  for (size_t i = 0; i < messages; ++i) {
    // A new allocation per message, as each received message has its own buffer, so allocation
    // cost is part of the baseline.
    std::unique_ptr<uint8_t[]> target(new uint8_t[size]);
    std::memcpy(target.get(), source.data() + (i % places) * size, size);
    Bench::Keep(target[i % size]);
  }
  return Bench::Seconds(start);
}

}  // namespace

int main() {
  // mkdtemp replaces the trailing XXXXXX in place, so the string must stay writable and end in
  // those six characters; on failure the program exits with 1.
  std::string pattern = (std::filesystem::temp_directory_path() / "bench-ba22-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const std::filesystem::path folder = pattern;
  const std::filesystem::path firmware = folder / "fw_ba22_bench.bin";
  {
    std::vector<uint8_t> image{0xDE, 0xAD, 0xCA, 0xFE, 0, 0, 0, 0, 1, 1, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0x40};
    image.resize(image.size() + 64, 0x11);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // connection is given its path.
    std::ofstream(firmware, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }
  std::printf("BA22 ring: simulated target -> ring -> message callback, against memcpy of the same bytes\n");
  std::printf("%-6s %9s %9s %12s %10s %12s %8s\n", "bus", "message", "messages", "messages/s", "MB/s", "memcpy MB/s",
              "ratio");
  const struct Case {
    const char* setup;
    const char* bus;
    uint32_t messageBytes;
  } cases[] = {
      {"wren-qspi", "QSPI", 4096}, {"wren-qspi", "QSPI", 61440}, {"wren-spi", "SPI", 4096}, {"wren-spi", "SPI", 61440}};
  for (const Case& c : cases) {
    // The frame's samples, so that the whole message (prefix and SignalFrame) is about messageBytes.
    const uint32_t overhead =
        static_cast<uint32_t>(Sim::QlrpcTargetCore::FrameBody(1, c.messageBytes).size() + 8 - c.messageBytes);
    // About 96 MiB per case, but at least 200 frames: 4096-byte messages give 24576 frames, and
    // 61440-byte ones give 1638.
    const uint32_t frames = static_cast<uint32_t>(std::max<size_t>(200, (96u << 20) / c.messageBytes));
    // Subtracting the overhead asks the target for fewer sample bytes, so that each whole message
    // comes out near messageBytes.
    const Result result = Stream(c.setup, c.bus, c.messageBytes - overhead, frames, firmware);
    // The average message size; max keeps a run that delivered no data messages from dividing by
    // zero.
    const size_t size = result.bytes / std::max<size_t>(result.messages, 1);
    // The baseline copies the same count of messages of that average size.
    const double copy = MemcpySeconds(result.messages, size);
    // The last column is run time over memcpy time, so 10.0 means the ring path took ten times as
    // long as copying the same bytes.
    std::printf("%-6s %9zu %9zu %12.0f %10.1f %12.1f %8.1f\n", c.bus, size, result.messages,
                result.messages / result.seconds, result.bytes / result.seconds / 1e6, result.bytes / copy / 1e6,
                result.seconds / copy);
  }
  // Removes the temporary folder together with the firmware file in it.
  std::filesystem::remove_all(folder);
  return 0;
}
