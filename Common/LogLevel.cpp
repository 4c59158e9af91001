// The reporting level, shared by the host and by every plug-in (each compiles in its own copy and
// reads CORVANE_REPORTING_LEVEL itself).
#include <cstring>

#include "Common/EnvironmentVariables.hpp"
#include "Common/Log.hpp"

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

}  // namespace Quillon
