// Replay throughput of "fileSource": a "signalframe" recording of [2, 256] float frames played
// through a flow into a node that only touches the array, against the same bytes read by
// `cat file > /dev/null` and copied record by record with memcpy, all warm in the page cache.
//
//   bench_file_source [megabytes=1024] [directory=/tmp]
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Core/FlowRunDriver.hpp"
#include "Core/FlowRunner.hpp"
#include "Core/FlowSharedMemoryImpl.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Nodes/FileIO/FileSource.hpp"
#include "bench/BenchSupport.hpp"

namespace {

using namespace Quillon::Corvane;
namespace ser = Quillon::Serialization;
using Bench::Clock;
using Bench::Seconds;

std::vector<uint8_t> Frame(uint32_t sequence) {
  std::vector<float> values(512);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(sequence) + 0.001f * i;
  return Bench::TarnFloatFrame(sequence, 1000 + sequence, 2, 256, values);
}

// Reads one value of the array of every frame it gets.
class Toucher : public FlowNode {
 public:
  using FlowNode::FlowNode;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t) override {
    const auto* frame = records[inputs[0]].GetSignalFrame();
    sum += frame->signals()->Get(0)->arrays()->Get(0)->array()->data_float()->Get(511);
    ++frames;
    return ProcessResult::Break;
  }
  double sum = 0;
  uint64_t frames = 0;
};

std::vector<uint8_t> ParameterSet(const std::string& path) {
  flatbuffers::FlatBufferBuilder b(1024);
  std::vector<flatbuffers::Offset<flatbuffers::String>> strings{b.CreateString(path)};
  auto values = ser::CreateVariantArray(b, ser::VariantType::String, 0, 0, 0, 0, 0, 0, 0, 0, b.CreateVector(strings));
  std::vector<flatbuffers::Offset<ser::Parameter>> parameters{ser::CreateParameter(b, ser::Fnv1a32("Path"), values)};
  std::vector<flatbuffers::Offset<ser::ParameterSection>> sections{
      ser::CreateParameterSection(b, 1, b.CreateVector(parameters))};
  b.FinishSizePrefixed(ser::CreateParameterSet(b, b.CreateVector(sections), 0));
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

double ReplaySeconds(const std::string& path, uint64_t expectedFrames) {
  std::vector<FrameRecord> records(3);
  auto source = std::make_shared<CorvaneSource>(1);
  auto toucher = std::make_shared<Toucher>(2);
  const std::vector<uint32_t> tickInput{0}, sourceOutput{1};
  const std::vector<SectionRef> sections{SectionRef{0, 1}};
  source->inputs = tickInput;
  source->dataSlot = 1;
  source->flags = NodeFlags::Root;
  source->sections = sections;
  toucher->inputs = sourceOutput;
  toucher->dataSlot = 2;
  toucher->sections = sections;
  const std::vector<std::shared_ptr<FlowNode>> nodes{source, toucher};
  const std::vector<RuntimeRange> ranges{{0, 2, false}};
  FlowSharedMemoryImpl memory;
  FlowRunner runner;
  runner.Attach({records, nodes, ranges, &memory});
  source->SetParameters(FlowContext{"/", "bench"}, ParameterSet(path), sections);

  RunState state;
  const auto start = Clock::now();
  RunFlow(runner, state);
  const double seconds = Seconds(start);
  if (state.failed || toucher->frames != expectedFrames) {
    std::cerr << "replay failed: " << toucher->frames << " of " << expectedFrames << " frames\n";
    std::exit(1);
  }
  return seconds;
}

double CatSeconds(const std::string& path) {
  const std::string command = "cat '" + path + "' > /dev/null";
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) {
    std::cerr << "cat failed\n";
    std::exit(1);
  }
  return Seconds(start);
}

// The same records copied one by one out of a mapping of the file into one buffer.
double MemcpySeconds(const std::string& path, size_t recordBytes) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  struct stat st {};
  ::fstat(fd, &st);
  const size_t size = static_cast<size_t>(st.st_size);
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  ::madvise(mapped, size, MADV_SEQUENTIAL);
  std::vector<uint8_t> target(recordBytes);
  const auto* bytes = static_cast<const uint8_t*>(mapped);
  volatile uint8_t sink = 0;
  const auto start = Clock::now();
  for (size_t at = 0; at + recordBytes <= size; at += recordBytes) {
    std::memcpy(target.data(), bytes + at, recordBytes);
    sink = sink + target[recordBytes - 1];
  }
  const double seconds = Seconds(start);
  ::munmap(mapped, size);
  return seconds;
}

double Best(int runs, const std::function<double()>& f) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) best = std::min(best, f());
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::string directory = argc > 2 ? argv[2] : "/tmp";
  const std::string path = directory + "/bench_file_source_" + std::to_string(::getpid()) + ".bin";

  const size_t recordBytes = Frame(0).size();
  const uint64_t frames = megabytes * 1024 * 1024 / recordBytes;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (uint32_t i = 0; i < frames; ++i) {
      const auto f = Frame(i);
      out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
    }
    if (!out) {
      std::cerr << "cannot write " << path << "\n";
      return 1;
    }
  }
  const double mb = static_cast<double>(frames * recordBytes) / (1024.0 * 1024.0);
  std::printf("file: %s, %llu frames of %zu bytes ([2, 256] float), %.1f MiB\n", path.c_str(),
              static_cast<unsigned long long>(frames), recordBytes, mb);

  CatSeconds(path);  // warm the page cache
  const double cat = Best(3, [&] { return CatSeconds(path); });
  const double copy = Best(3, [&] { return MemcpySeconds(path, recordBytes); });
  const double replay = Best(3, [&] { return ReplaySeconds(path, frames); });
  std::filesystem::remove(path);

  std::printf("cat > /dev/null     %8.0f MiB/s\n", mb / cat);
  std::printf("memcpy per record   %8.0f MiB/s\n", mb / copy);
  std::printf("fileSource replay   %8.0f MiB/s  (%.0f frames/s, %.0f ns per frame)\n", mb / replay, frames / replay,
              replay / frames * 1e9);
  std::printf("replay / cat        %8.2f\n", cat / replay);
  std::printf("replay / memcpy     %8.2f\n", copy / replay);
  return 0;
}
