// Replay throughput of "fileSource": "signalframe" recordings of [2, 256] float frames (about 2 KiB)
// and of [2, 16384] float frames (about 128 KiB) played through a flow into a node that only touches
// the array, against the same bytes read by `cat file > /dev/null` and copied record by record with
// memcpy, all warm in the page cache; and the source's record reader alone (each record read and
// copied into one buffer as the source reads it, without verification and without a flow), which
// shows what the reading costs beside the verification and the run loop; and "cat + verify", the
// file read as cat reads it with every record verified, the least any reader that checks untrusted
// records does. Times are CPU times (user + system; cat's as a waited-for child). r/cat = cat time /
// replay time: above 1 the replay is faster; r/cat+v the same against cat + verify. cv/cat = cat time /
// cat + verify time: the ratio to cat that a reader reaches which only reads and verifies, with no
// flow, no copy into a record and no consumer, the ceiling of r/cat for any replay that verifies.
// "sync ns/f": the same replay in sync mode (SyncOffset 0), one frame per tick, each restamped with
// its mapped time, in ns per frame.
//
//   taskset -c 2 build/bench/bench_file_source [megabytes=512] [directory=/tmp] [rounds=5]
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include <utility>
#include <vector>

#include "Core/FlowRunDriver.hpp"
#include "Core/FlowRunner.hpp"
#include "Core/FlowSharedMemoryImpl.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Nodes/FileIO/FileSource.hpp"
#include "Nodes/FileIO/RecordingFiles.hpp"
#include "bench/BenchSupport.hpp"

namespace {

using namespace Quillon::Corvane;
namespace ser = Quillon::Serialization;
using Bench::Clock;
using Bench::Seconds;

// Frame `sequence` with a [2, columns] Float array.
std::vector<uint8_t> Frame(uint32_t sequence, uint16_t columns) {
  std::vector<float> values(2 * size_t{columns});
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(sequence) + 0.001f * i;
  return Bench::TarnFloatFrame(sequence, 1000 + sequence, 2, columns, values);
}

// Reads the last value of the array of every frame it gets.
class Toucher : public FlowNode {
 public:
  using FlowNode::FlowNode;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t) override {
    const auto* frame = records[inputs[0]].GetSignalFrame();
    const auto* values = frame->signals()->Get(0)->arrays()->Get(0)->array()->data_float();
    sum += values->Get(values->size() - 1);
    ++frames;
    return ProcessResult::Break;
  }
  double sum = 0;
  uint64_t frames = 0;
};

// Path, and with `sync` SyncOffset 0 (sync mode).
std::vector<uint8_t> ParameterSet(const std::string& path, bool sync) {
  flatbuffers::FlatBufferBuilder b(1024);
  std::vector<flatbuffers::Offset<flatbuffers::String>> strings{b.CreateString(path)};
  auto values = ser::CreateVariantArray(b, ser::VariantType::String, 0, 0, 0, 0, 0, 0, 0, 0, b.CreateVector(strings));
  std::vector<std::pair<uint32_t, flatbuffers::Offset<ser::Parameter>>> keyed{
      {ser::Fnv1a32("Path"), ser::CreateParameter(b, ser::Fnv1a32("Path"), values)}};
  if (sync) {
    const int32_t offset = 0;
    auto zero = ser::CreateVariantArray(b, ser::VariantType::Int32, 0, 0, 0, b.CreateVector(&offset, 1));
    keyed.emplace_back(ser::Fnv1a32("SyncOffset"), ser::CreateParameter(b, ser::Fnv1a32("SyncOffset"), zero));
  }
  std::sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<flatbuffers::Offset<ser::Parameter>> parameters;
  for (const auto& [key, parameter] : keyed) parameters.push_back(parameter);
  std::vector<flatbuffers::Offset<ser::ParameterSection>> sections{
      ser::CreateParameterSection(b, 1, b.CreateVector(parameters))};
  b.FinishSizePrefixed(ser::CreateParameterSet(b, b.CreateVector(sections), 0));
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// CPU time (user + system) of this process, or of its waited-for children: on a loaded machine a
// side that is preempted for a while would otherwise lose by wall-clock time.
double CpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * t.tv_usec; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double ReplaySeconds(const std::string& path, uint64_t expectedFrames, bool sync = false) {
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
  source->SetParameters(FlowContext{"/", "bench"}, ParameterSet(path, sync), sections);

  RunState state;
  const double start = CpuSeconds(RUSAGE_SELF);
  RunFlow(runner, state);
  const double seconds = CpuSeconds(RUSAGE_SELF) - start;
  if (state.failed || toucher->frames != expectedFrames) {
    std::cerr << "replay failed: " << toucher->frames << " of " << expectedFrames << " frames\n";
    std::exit(1);
  }
  return seconds;
}

double CatSeconds(const std::string& path) {
  const std::string command = "exec cat '" + path + "' > /dev/null";
  const double start = CpuSeconds(RUSAGE_CHILDREN);
  if (std::system(command.c_str()) != 0) {
    std::cerr << "cat failed\n";
    std::exit(1);
  }
  return CpuSeconds(RUSAGE_CHILDREN) - start;
}

// The source's record reader alone: each record found, read into one buffer as the source takes it
// (small ones out of the reader's blocks, large ones straight in).
double ReaderSeconds(const std::string& path, uint64_t expectedFrames) {
  FileIO::RecordReader reader;
  reader.files.Append(path);
  std::vector<uint64_t> target;
  volatile uint8_t sink = 0;
  uint64_t frames = 0;
  const double start = CpuSeconds(RUSAGE_SELF);
  reader.OpenNextFile();
  while (reader.NextRecord(FileIO::LengthPrefixBytes, FileIO::PrefixedPayloadLength)) {
    const size_t length = static_cast<size_t>(reader.NextLength());
    if (reader.NextIsLarge()) {
      if (target.size() * 8 < length) target.resize((length + 7) / 8);
      reader.TakeInto({reinterpret_cast<uint8_t*>(target.data()), length});
    } else {
      reader.Take();
      if (target.size() * 8 < length) target.resize((length + 7) / 8);
      std::memcpy(target.data(), reader.Pending().data(), length);
    }
    sink = sink + reinterpret_cast<const uint8_t*>(target.data())[length - 1];
    ++frames;
  }
  reader.Close();
  const double seconds = CpuSeconds(RUSAGE_SELF) - start;
  if (frames != expectedFrames) {
    std::cerr << "reader failed: " << frames << " of " << expectedFrames << " records\n";
    std::exit(1);
  }
  return seconds;
}

// The least a reader that checks untrusted records does: the file's bytes read as cat reads them
// (blocks of 128 KiB into one buffer; a record of half a block or more read whole, with a few KiB
// behind it, as the record reader does), and every record verified where it lies. The few bytes of
// a record cut by a block's end are moved to the buffer's front before the next read.
double CatVerifySeconds(const std::string& path, uint64_t expectedFrames) {
  constexpr size_t block = FileIO::RecordReader::DefaultBlockBytes, tail = FileIO::RecordReader::TailBytes;
  std::vector<uint64_t> storage;
  uint8_t* base = nullptr;
  const auto reserve = [&](size_t bytes) {
    if (storage.size() * 8 >= bytes) return;
    std::vector<uint64_t> larger((bytes + 7) / 8);
    std::memcpy(larger.data(), storage.data(), storage.size() * 8);
    storage.swap(larger);
    base = reinterpret_cast<uint8_t*>(storage.data());
  };
  reserve(block);
  const double start = CpuSeconds(RUSAGE_SELF);
  const int fd = ::open(path.c_str(), O_RDONLY);
  size_t begin = 0, end = 0;
  uint64_t frames = 0;
  for (;;) {
    while (end - begin >= 4) {
      const size_t length = 4 + size_t{flatbuffers::ReadScalar<uint32_t>(base + begin)};
      if (end - begin < length) break;
      if (!ser::VerifySizePrefixedSignalFrame({base + begin, length})) {
        std::cerr << "cat+verify: record " << frames << " does not verify\n";
        std::exit(1);
      }
      begin += length;
      ++frames;
    }
    const size_t have = end - begin;
    // What the next read asks for: a block, or the rest of a large record and a few KiB.
    const size_t length = have >= 4 ? 4 + size_t{flatbuffers::ReadScalar<uint32_t>(base + begin)} : 0;
    const size_t want = length >= block / 2 ? length - have + tail : block;
    if (begin + have + want > storage.size() * 8) {
      std::memmove(base, base + begin, have);
      begin = 0;
      end = have;
      reserve(have + want);
    }
    const ssize_t got = ::read(fd, base + end, want);
    if (got <= 0) break;
    end += static_cast<size_t>(got);
  }
  ::close(fd);
  const double seconds = CpuSeconds(RUSAGE_SELF) - start;
  if (frames != expectedFrames) {
    std::cerr << "cat+verify failed: " << frames << " of " << expectedFrames << " records\n";
    std::exit(1);
  }
  return seconds;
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
  const double start = CpuSeconds(RUSAGE_SELF);
  for (size_t at = 0; at + recordBytes <= size; at += recordBytes) {
    std::memcpy(target.data(), bytes + at, recordBytes);
    sink = sink + target[recordBytes - 1];
  }
  ::munmap(mapped, size);  // the unmapping is part of the cost, as for the replay
  return CpuSeconds(RUSAGE_SELF) - start;
}

// One recording of frames with [2, columns] arrays: cat, replay and memcpy follow each other
// `rounds` times; the medians are printed, the ratios being the medians of each round's ratio.
void Row(uint64_t megabytes, const std::string& directory, uint16_t columns, int rounds) {
  const std::string path = directory + "/bench_file_source_" + std::to_string(::getpid()) + ".bin";
  const size_t recordBytes = Frame(0, columns).size();
  const uint64_t frames = megabytes * 1024 * 1024 / recordBytes;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (uint32_t i = 0; i < frames; ++i) {
      const auto f = Frame(i, columns);
      out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
    }
    if (!out) {
      std::cerr << "cannot write " << path << "\n";
      std::exit(1);
    }
  }
  const double mb = static_cast<double>(frames * recordBytes) / (1024.0 * 1024.0);
  CatSeconds(path);  // warm the page cache
  // Ratios of neighbouring measurements, so that both sides of one see the same machine.
  std::vector<double> cat, copy, replay, reader, toCat, toCopy, readerToCat, toCatVerify, verifyToCat, synced;
  for (int round = 0; round < rounds; ++round) {
    cat.push_back(CatSeconds(path));
    replay.push_back(ReplaySeconds(path, frames));
    copy.push_back(MemcpySeconds(path, recordBytes));
    reader.push_back(ReaderSeconds(path, frames));
    const double catVerify = CatVerifySeconds(path, frames);
    toCatVerify.push_back(catVerify / replay.back());
    verifyToCat.push_back(cat.back() / catVerify);
    toCat.push_back(cat.back() / replay.back());
    toCopy.push_back(copy.back() / replay.back());
    readerToCat.push_back(cat.back() / reader.back());
    synced.push_back(ReplaySeconds(path, frames, true));
  }
  std::filesystem::remove(path);
  const auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  const double replayMedian = median(replay);
  std::printf("%7zu B [2, %5u] %8.1f MiB %9.0f %9.0f %9.0f %8.0f %7.2f %7.2f %8.2f %8.2f %7.2f %9.0f\n", recordBytes,
              static_cast<unsigned>(columns), mb, mb / median(cat), mb / median(copy), mb / replayMedian,
              replayMedian / frames * 1e9, median(toCat), median(toCopy), median(readerToCat), median(toCatVerify),
              median(verifyToCat), median(synced) / frames * 1e9);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  const std::string directory = argc > 2 ? argv[2] : "/tmp";
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  std::printf(
      "median of %d rounds; MiB per CPU second of cat > /dev/null, memcpy per record, fileSource replay; "
      "reader/cat: the record reader alone; r/cat+v: against cat that also verifies every record; cv/cat: cat that "
      "verifies against cat\n",
      rounds);
  std::printf("%7s %11s %12s %9s %9s %9s %8s %7s %7s %8s %8s %7s %9s\n", "frame", "array", "file", "cat", "memcpy",
              "replay", "ns/frame", "r/cat", "r/memcpy", "rd/cat", "r/cat+v", "cv/cat", "sync ns/f");
  Row(megabytes, directory, 256, rounds);    // 2 KiB frames
  Row(megabytes, directory, 16384, rounds);  // 128 KiB frames
  return 0;
}
