// The plug-in loader's look at a library's file before loading it (Core/PluginFile.hpp: the ELF
// header, the section table, the dynamic symbols, the notes and the dynamic section, read through one
// descriptor), per library listed in build/plugins/plugins.txt (the build tree's plug-ins), against
// reading the same file into memory in one ifstream read (the least any look at the whole file
// costs), with the bytes each reads and the growth of the process's peak memory.
//
//   build/bench/bench_plugin_file [repeats=15]      (run from the checkout, after the plug-ins are built)
//
// A library with a large section the loader does not judge (a plug-in carrying a model, say) must cost
// what the same library without it costs. Before and after in one run: list a copy of a plug-in with
// such a section (tests/cpp/test_plugin_loader.cpp's WriteWithLargeSection writes one with a hole,
// `truncate` and `objcopy --add-section` others) in a plugins.txt of a folder of its own, build the
// old revision's bench by hand against its Core/PluginFile.cpp, and run both from that folder in turn,
// pinned to one core (taskset -c 2).
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Core/PluginFile.hpp"
#include "bench/BenchSupport.hpp"

namespace {

// The process's peak resident memory so far, in bytes.
long PeakBytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss * 1024L;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using namespace Quillon::Corvane;
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 15;
  std::vector<fs::path> libraries;
  std::ifstream listing("build/plugins/plugins.txt");
  for (std::string line; std::getline(listing, line);) {
    // name, install folder, library, source folder
    const size_t from = line.find('\t', line.find('\t') + 1) + 1;
    libraries.emplace_back(line.substr(from, line.find('\t', from) - from));
  }
  if (libraries.empty()) {
    std::fprintf(stderr, "no plug-ins listed in build/plugins/plugins.txt (run from the checkout)\n");
    return 2;
  }
  std::printf("%-26s %11s %12s %12s %7s %12s %12s\n", "library", "bytes", "judged [us]", "read [us]", "ratio",
              "judged [B]", "peak +[kB]");
  double judgedTotal = 0, readTotal = 0;
  for (const fs::path& library : libraries) {
    // The judging first, so that the peak it leaves is its own.
    const long peakBefore = PeakBytes();
    uint64_t bytesRead = 0;
    const double judged = Bench::MedianBatchedNs(
        [&] {
          const PluginFile facts = ReadPluginFile(PluginFileOnDisk(library));
          bytesRead = facts.bytesRead;
          Bench::Keep(facts.steps);
        },
        repeats);
    const long peakGrowth = PeakBytes() - peakBefore;
    const double read = Bench::MedianBatchedNs(
        [&] {
          std::ifstream file(library, std::ios::binary);
          std::vector<char> bytes(fs::file_size(library));
          file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
          Bench::Keep(bytes.data());
        },
        repeats);
    judgedTotal += judged;
    readTotal += read;
    std::printf("%-26s %11ju %12.1f %12.1f %7.3f %12ju %12ld\n", library.filename().c_str(),
                static_cast<uintmax_t>(fs::file_size(library)), judged / 1e3, read / 1e3, judged / read,
                static_cast<uintmax_t>(bytesRead), peakGrowth / 1024);
  }
  std::printf("%-26s %11s %12.1f %12.1f %7.3f\n", "all", "", judgedTotal / 1e3, readTotal / 1e3,
              judgedTotal / readTotal);
  return 0;
}
