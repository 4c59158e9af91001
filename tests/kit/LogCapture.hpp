#pragma once
// Test helpers around the log: a pinned reporting level, and a capture of what the log writes.
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "Common/Log.hpp"

namespace Quillon::Corvane::TestKit {

// Pins the reporting level while alive and restores the previous one.
class LevelGuard {
 public:
  explicit LevelGuard(int level) : saved_(Quillon::ReportingLevel()) { Quillon::ReportingLevel() = level; }
  ~LevelGuard() { Quillon::ReportingLevel() = saved_; }
  LevelGuard(const LevelGuard&) = delete;
  LevelGuard& operator=(const LevelGuard&) = delete;

 private:
  int saved_;
};

// Collects what the log writes (standard output) while alive, at the most verbose level; the
// previous stream buffer and reporting level come back at the end.
class LogCapture {
 public:
  LogCapture() : previous_(std::cout.rdbuf(buffer_.rdbuf())) {}
  ~LogCapture() { std::cout.rdbuf(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const { return buffer_.str(); }
  bool Contains(const std::string& text) const { return buffer_.str().find(text) != std::string::npos; }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(buffer_.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void Clear() { buffer_.str(""); }

 private:
  std::ostringstream buffer_;
  std::streambuf* previous_;
  LevelGuard level_{7};
};

}  // namespace Quillon::Corvane::TestKit
