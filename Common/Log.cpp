#include "Common/Log.hpp"

#include <cstring>
#include <iostream>

#include "Common/EnvironmentVariables.hpp"

namespace Quillon {

uint32_t ParseLogLevel(const char* name) {
  static const char* const names[] = {"Error", "Warning", "Info", "Debug", "Debug1", "Debug2", "Debug3"};
  for (uint32_t i = 0; i < 7; ++i)
    if (std::strcmp(name, names[i]) == 0) return i;
  return 7;
}

int& ReportingLevel() {
  static int level = [] {
    auto value = Environment::Get("CORVANE_REPORTING_LEVEL");
    return value ? static_cast<int>(ParseLogLevel(value->c_str())) : static_cast<int>(LogLevel::Warning);
  }();
  return level;
}

std::ostream& LogOutputter::Stream() {
  static std::ostream* stream = &std::cout;
  return *stream;
}

bool LogOutputter::IsEnabled() { return Stream().good(); }

void LogOutputter::Output(uint32_t /*level*/, const std::string& text) {
  std::ostream& out = Stream();
  if (!out.good()) return;
  out << text;
  out.flush();
}

}  // namespace Quillon
