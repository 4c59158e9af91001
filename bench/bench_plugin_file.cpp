// The plug-in loader's look at a library's file before loading it (Core/PluginFile.hpp: the file
// read once, its ELF tables walked), per library of the build tree's plug-ins, against reading the
// same file into memory in one ifstream read (the least any look at the whole file costs).
//
//   build/bench/bench_plugin_file [repeats=15]      (run from the checkout, after the plug-ins are built)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Core/PluginFile.hpp"
#include "bench/BenchSupport.hpp"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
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
  std::printf("%-22s %9s %12s %12s %7s\n", "library", "bytes", "judged [us]", "read [us]", "ratio");
  double judgedTotal = 0, readTotal = 0;
  for (const fs::path& library : libraries) {
    const double judged = Bench::MedianBatchedNs(
        [&] {
          const auto image = Quillon::Corvane::ReadFileImage(library, size_t{1} << 30);
          Bench::Keep(Quillon::Corvane::ReadPluginFile(image.bytes).steps);
        },
        repeats);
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
    std::printf("%-22s %9ju %12.1f %12.1f %7.2f\n", library.filename().c_str(),
                static_cast<uintmax_t>(fs::file_size(library)), judged / 1e3, read / 1e3, judged / read);
  }
  std::printf("%-22s %9s %12.1f %12.1f %7.2f\n", "all", "", judgedTotal / 1e3, readTotal / 1e3,
              judgedTotal / readTotal);
  return 0;
}
