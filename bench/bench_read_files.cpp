// What the system itself costs to read many small files: open, fstat, read to the end, close, each
// file in turn, as a flow's loader reads its parameter files. The yardstick of bench_flow_load.py's
// shapes that list a file per node: their per-node time can grow no less than this does.
//   bench_read_files FOLDER SUFFIX [repetitions]
// reads every file of FOLDER whose name ends in SUFFIX; prints the best time per file in µs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FOLDER SUFFIX [repetitions]\n", argv[0]);
    return 2;
  }
  const std::string suffix = argv[2];
  const int repetitions = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
    const std::string path = entry.path().string();
    if (path.ends_with(suffix)) files.push_back(path);
  }
  if (files.empty()) {
    std::fprintf(stderr, "no file of %s ends in %s\n", argv[1], suffix.c_str());
    return 1;
  }
  std::sort(files.begin(), files.end());
  std::vector<char> buffer(1 << 16);
  double best = 0;
  for (int repetition = 0; repetition < repetitions; ++repetition) {
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& path : files) {
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        std::perror(path.c_str());
        return 1;
      }
      struct stat status {};
      fstat(fd, &status);
      while (read(fd, buffer.data(), buffer.size()) > 0) {
      }
      close(fd);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = repetition == 0 ? seconds : std::min(best, seconds);
  }
  std::printf("%zu %.4f\n", files.size(), best / static_cast<double>(files.size()) * 1e6);
  return 0;
}
