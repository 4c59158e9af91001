#pragma once
// What the tests of TarnBench's library share: byte tables written like the MPSSE listings
// ("80 13 11"), a clock that only moves when slept on, and the test data of TarnBench's core.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Clock.hpp"

namespace TarnBenchLibraryTest {

using Bytes = std::vector<uint8_t>;

// "80 13 11" -> {0x80, 0x13, 0x11}.
inline Bytes Hex(std::string_view text) {
  Bytes bytes;
  std::istringstream in{std::string(text)};
  for (std::string item; in >> item;) bytes.push_back(static_cast<uint8_t>(std::stoul(item, nullptr, 16)));
  return bytes;
}

inline Bytes Times(int n, std::string_view text) {
  Bytes bytes;
  for (int i = 0; i < n; ++i) {
    const Bytes one = Hex(text);
    bytes.insert(bytes.end(), one.begin(), one.end());
  }
  return bytes;
}

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes ReadData(const std::string& name) {
  const std::string path = std::string(CORVANE_TEST_DATA_DIR) + "/tarnbench/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sleeps advance it at once; a yield (one step of a spin) by `step`.
class SteppingClock final : public Quillon::Platform::MonotonicClock {
 public:
  Quillon::Platform::SteadyTime Now() override { return now; }
  void SleepFor(std::chrono::nanoseconds duration) override {
    slept += duration;
    now += duration;
  }
  void Yield() override { now += step; }

  Quillon::Platform::SteadyTime now{std::chrono::hours(1)};
  std::chrono::nanoseconds step{std::chrono::microseconds(100)};
  std::chrono::nanoseconds slept{0};
};

// A clock of its own in place of the process's while alive.
struct OwnClock {
  SteppingClock clock;
  Quillon::Platform::ScopedClock use{clock};
};

}  // namespace TarnBenchLibraryTest
