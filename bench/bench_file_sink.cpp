// Recording throughput of "fileSink": frames made in memory by a feeder node are recorded through
// the asynchronous writer (and, for reference, the synchronous one) into a folder, and the time
// until the file is on the disk (tear-down, then fsync) is compared with
//
//   dd if=/dev/zero of=<folder>/dd.bin bs=1M count=<megabytes> conv=fsync
//
// writing the same amount to the same folder. Each file is removed before it is written again, and
// every run starts after a sync, so that no other dirty pages share its fsync.
//
//   bench_file_sink [megabytes=512] [folder=<system temporary folder>]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Core/FlowRunDriver.hpp"
#include "Core/FlowRunner.hpp"
#include "Core/FlowSharedMemoryImpl.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Nodes/FileIO/FileSink.hpp"
#include "bench/BenchSupport.hpp"

namespace {

using namespace Quillon::Corvane;
namespace ser = Quillon::Serialization;
namespace fs = std::filesystem;
using Bench::Clock;
using Bench::Seconds;

// A frame whose float array holds `payloadBytes` bytes, as [rows, columns] with columns <= 16384.
std::vector<uint8_t> Frame(size_t payloadBytes) {
  const size_t floats = payloadBytes / 4;
  const uint16_t columns = static_cast<uint16_t>(std::min<size_t>(floats, 16384));
  const uint16_t rows = static_cast<uint16_t>(floats / columns);
  std::vector<float> values(size_t{rows} * columns);
  for (size_t i = 0; i < values.size(); ++i) values[i] = 0.001f * static_cast<float>(i);
  return Bench::TarnFloatFrame(1, 1000, rows, columns, values);
}

// Places the same frame into its record `count` times, then ends the data.
class Feeder : public FlowNode {
 public:
  Feeder(uint32_t id, std::vector<uint8_t> frame, uint64_t count)
      : FlowNode(id), frame_(std::move(frame)), count_(count) {}
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t>, uint32_t slot) override {
    if (sent_ == count_) return ProcessResult::EndOfData;
    ++sent_;
    records[slot].Assign(frame_);
    return ProcessResult::Continue;
  }

 private:
  std::vector<uint8_t> frame_;
  uint64_t count_ = 0;
  uint64_t sent_ = 0;
};

std::vector<uint8_t> SinkParameters(const std::string& path, bool async, uint32_t bufferSize, uint32_t numBuffers) {
  flatbuffers::FlatBufferBuilder b(1024);
  std::vector<flatbuffers::Offset<ser::Parameter>> parameters;
  std::vector<flatbuffers::Offset<flatbuffers::String>> strings{b.CreateString(path)};
  parameters.push_back(ser::CreateParameter(
      b, ser::Fnv1a32("Path"),
      ser::CreateVariantArray(b, ser::VariantType::String, 0, 0, 0, 0, 0, 0, 0, 0, b.CreateVector(strings))));
  const uint8_t on = async ? 1 : 0;
  parameters.push_back(ser::CreateParameter(
      b, ser::Fnv1a32("WriteAsync"), ser::CreateVariantArray(b, ser::VariantType::Bool, 0, b.CreateVector(&on, 1))));
  parameters.push_back(
      ser::CreateParameter(b, ser::Fnv1a32("ApproxBufferSize"),
                           ser::CreateVariantArray(b, ser::VariantType::UInt32, 0, 0, b.CreateVector(&bufferSize, 1))));
  parameters.push_back(
      ser::CreateParameter(b, ser::Fnv1a32("ApproxNumBuffers"),
                           ser::CreateVariantArray(b, ser::VariantType::UInt32, 0, 0, b.CreateVector(&numBuffers, 1))));
  std::vector<flatbuffers::Offset<ser::ParameterSection>> sections{
      ser::CreateParameterSection(b, 1, b.CreateVectorOfSortedTables(&parameters))};
  b.FinishSizePrefixed(ser::CreateParameterSet(b, b.CreateVector(sections), 0));
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

bool Fsync(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Seconds from build-up until the recording is on the disk; negative when the run failed.
double RecordSeconds(const fs::path& path, const std::vector<uint8_t>& frame, uint64_t count, bool async,
                     uint32_t bufferSize, uint32_t numBuffers) {
  fs::remove(path);
  std::vector<FrameRecord> records(3);
  std::vector<std::shared_ptr<FlowNode>> nodes{std::make_shared<Feeder>(1, frame, count),
                                               std::make_shared<SignalFrameSink>(2)};
  const std::vector<uint32_t> tick{0}, fed{1};
  const std::vector<SectionRef> sections{SectionRef{0, 1}};
  nodes[0]->flags = NodeFlags::Root;
  nodes[0]->inputs = tick;
  nodes[0]->dataSlot = 1;
  nodes[1]->inputs = fed;
  nodes[1]->dataSlot = 2;
  nodes[1]->sections = sections;
  const std::vector<RuntimeRange> ranges{{0, nodes.size(), false}};
  FlowSharedMemoryImpl memory;
  FlowRunner runner;
  runner.Attach({records, nodes, ranges, &memory});
  nodes[1]->SetParameters(FlowContext{"/", "bench"}, SinkParameters(path.string(), async, bufferSize, numBuffers),
                          sections);

  RunState state;
  ::sync();  // start from a disk with nothing else pending
  const auto start = Clock::now();
  RunFlow(runner, state);
  const bool synced = Fsync(path);
  const double seconds = Seconds(start);
  return state.failed || !synced ? -1.0 : seconds;
}

double DdSeconds(const fs::path& folder, uint64_t megabytes) {
  const fs::path target = folder / "dd.bin";
  fs::remove(target);
  std::ostringstream command;
  command << "dd if=/dev/zero of='" << target.string() << "' bs=1M count=" << megabytes << " conv=fsync status=none";
  ::sync();
  const auto start = Clock::now();
  const int status = std::system(command.str().c_str());
  const double seconds = Seconds(start);
  fs::remove(target);
  return status == 0 ? seconds : -1.0;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  const fs::path folder = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  const fs::path output = folder / "bench_file_sink.bin";
  const double total = static_cast<double>(megabytes) * 1048576.0;
  constexpr int Repeats = 5;

  std::printf("recording %llu MiB into %s; median of %d runs; times include the final fsync\n",
              static_cast<unsigned long long>(megabytes), folder.c_str(), Repeats);
  std::printf("dd command: dd if=/dev/zero of=%s bs=1M count=%llu conv=fsync\n\n", (folder / "dd.bin").c_str(),
              static_cast<unsigned long long>(megabytes));
  std::printf("%-10s %-26s %10s %10s %10s %8s\n", "record", "writer", "MB/s", "dd MB/s", "records/s", "vs dd");

  // 1 MiB records need a ring larger than the default 1 MiB.
  const struct {
    size_t payload;
    uint32_t bufferSize, numBuffers;
  } sizes[] = {{4096, 65536, 16}, {65536, 65536, 16}, {1048576, 1048576 + 4096, 4}};
  for (const auto& size : sizes) {
    const auto frame = Frame(size.payload);
    const uint64_t count = std::max<uint64_t>(1, static_cast<uint64_t>(total / static_cast<double>(frame.size())));
    const double bytes = static_cast<double>(count) * static_cast<double>(frame.size());
    std::vector<double> dd, async, sync;
    for (int r = 0; r < Repeats; ++r) {
      // The order rotates, so that no variant always runs right after another one's fsync.
      for (int k = 0; k < 3; ++k) {
        switch ((r + k) % 3) {
          case 0:
            dd.push_back(DdSeconds(folder, megabytes));
            break;
          case 1:
            async.push_back(RecordSeconds(output, frame, count, true, size.bufferSize, size.numBuffers));
            break;
          default:
            sync.push_back(RecordSeconds(output, frame, count, false, size.bufferSize, size.numBuffers));
        }
      }
    }
    fs::remove(output);
    if (Median(dd) <= 0 || Median(async) <= 0 || Median(sync) <= 0) {
      std::printf("a run failed (dd %.3f s, async %.3f s, sync %.3f s)\n", Median(dd), Median(async), Median(sync));
      return 1;
    }
    const double ddRate = total / 1e6 / Median(dd);
    char ring[64];
    std::snprintf(ring, sizeof ring, "async, ring %u x %u", size.bufferSize, size.numBuffers);
    for (const auto& [name, times] : {std::pair<std::string, std::vector<double>*>{ring, &async}, {"sync", &sync}}) {
      const double rate = bytes / 1e6 / Median(*times);
      std::printf("%-10zu %-26s %10.1f %10.1f %10.0f %7.2fx\n", frame.size(), name.c_str(), rate, ddRate,
                  static_cast<double>(count) / Median(*times), rate / ddRate);
    }
  }
  return 0;
}
