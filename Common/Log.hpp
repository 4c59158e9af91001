#pragma once
// One-line log messages gated by the process-wide reporting level (CORVANE_REPORTING_LEVEL).
//
//   CVLOG(Quillon::LogLevel::Warning) << "text " << value;
//
// The gate is tested before the message exists, so a suppressed message formats nothing and
// evaluates none of its operands.
#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>

namespace Quillon {

enum LogLevel : uint32_t {
  Error = 0,
  Warning = 1,
  Info = 2,
  Debug = 3,
  Debug1 = 4,
  Debug2 = 5,
  Debug3 = 6,
  Everything = 7,  // the level of an unknown name; process traces use it
};

// 0..6 for "Error".."Debug3" (exact, case-sensitive), 7 for any other text.
uint32_t ParseLogLevel(const char* name);

// Taken once from CORVANE_REPORTING_LEVEL (unset: Warning); later changes of the variable are ignored.
int& ReportingLevel();

// Static output facade: the host writes to standard output.
struct LogOutputter {
  static std::ostream& Stream();
  static bool IsEnabled();
  static void Output(uint32_t level, const std::string& text);
};

template <class Outputter, class StreamType = std::ostringstream>
class Log {
 public:
  Log() = default;
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;
  virtual ~Log() {
    stream_ << "\n";
    if (Outputter::IsEnabled()) Outputter::Output(level_, stream_.str());
  }
  StreamType& Get(uint32_t level) {
    level_ = level;
    return stream_;
  }

 private:
  StreamType stream_;
  uint32_t level_ = 0;
};

inline bool LogGate(uint32_t level) {
  return level <= 7 && static_cast<uint32_t>(ReportingLevel()) >= level && LogOutputter::IsEnabled();
}

}  // namespace Quillon

#define CVLOG(level)                \
  if (!::Quillon::LogGate(level)) { \
  } else                            \
    ::Quillon::Log<::Quillon::LogOutputter>().Get(level)
