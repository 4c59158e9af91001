#pragma once
// Whole-file reads and writes for tests that compare or prepare file contents byte for byte.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace Quillon::Corvane::TestKit {

// In blocks, not a character at a time: the sanitizer tree's unoptimised stream iterators took
// seconds over the tens of megabytes some tests compare.
template <class Content>
Content ReadWhole(const std::filesystem::path& path) {
  constexpr size_t kBlock = 1 << 16;
  Content content;
  std::ifstream in(path, std::ios::binary);
  size_t size = 0;
  while (in) {
    content.resize(size + kBlock);
    in.read(reinterpret_cast<char*>(content.data()) + size, kBlock);
    size += static_cast<size_t>(in.gcount());
  }
  content.resize(size);
  return content;
}

// Empty for a file that cannot be opened.
inline std::vector<uint8_t> ReadBytes(const std::filesystem::path& path) {
  return ReadWhole<std::vector<uint8_t>>(path);
}

// Empty for a file that cannot be opened.
inline std::string ReadText(const std::filesystem::path& path) { return ReadWhole<std::string>(path); }

// The regular files of a folder, sorted, hidden ones left out; empty for a missing folder.
inline std::vector<std::filesystem::path> RegularFilesIn(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error))
    if (entry.is_regular_file() && entry.path().filename().string().front() != '.') files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

// Replaces the file's content; throws std::runtime_error when it cannot be written.
inline void WriteBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("could not write " + path.string());
}

}  // namespace Quillon::Corvane::TestKit
