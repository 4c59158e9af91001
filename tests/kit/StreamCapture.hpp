#pragma once
// Captures of what a stream (the log on standard output, the standard error stream) is written
// while alive, safe against writers on several threads (a connection's threads log too).
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>

#include "kit/LogCapture.hpp"

namespace Quillon::Corvane::TestKit {

// What a stream writes while alive, safe against writers on several threads.
class StreamCapture {
 public:
  explicit StreamCapture(std::ostream& stream) : stream_(stream), previous_(stream.rdbuf(&buffer_)) {}
  ~StreamCapture() { stream_.rdbuf(previous_); }
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;

  std::string Text() const {
    std::lock_guard lock(buffer_.mutex);
    return buffer_.text;
  }
  bool Contains(const std::string& part) const { return Text().find(part) != std::string::npos; }
  // Until `part` was written; false when the safety net ran out first.
  bool WaitFor(const std::string& part, std::chrono::seconds safetyNet = std::chrono::seconds(60)) {
    std::unique_lock lock(buffer_.mutex);
    return buffer_.written.wait_for(lock, safetyNet, [&] { return buffer_.text.find(part) != std::string::npos; });
  }
  size_t Count(const std::string& part) const {
    const std::string text = Text();
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
  }

 private:
  struct Buffer final : std::streambuf {
    int_type overflow(int_type c) override {
      if (c != traits_type::eof()) {
        std::lock_guard lock(mutex);
        text.push_back(static_cast<char>(c));
        written.notify_all();
      }
      return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      std::lock_guard lock(mutex);
      text.append(s, static_cast<size_t>(n));
      written.notify_all();
      return n;
    }
    mutable std::mutex mutex;
    std::condition_variable written;
    std::string text;
  };
  std::ostream& stream_;
  Buffer buffer_;
  std::streambuf* previous_;
};

// The log (standard output) at `level`, captured.
struct LogLines {
  explicit LogLines(int level = LogLevel::Warning) : level_(level) {}
  LevelGuard level_;
  StreamCapture capture{std::cout};
  bool Contains(const std::string& part) const { return capture.Contains(part); }
  bool WaitFor(const std::string& part) { return capture.WaitFor(part); }
  size_t Count(const std::string& part) const { return capture.Count(part); }
  std::string Text() const { return capture.Text(); }
};

}  // namespace Quillon::Corvane::TestKit
