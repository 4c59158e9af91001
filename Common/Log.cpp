#include "Common/Log.hpp"

#include <iostream>

#include "Common/ClosestNames.hpp"
#include "Common/EnvironmentVariables.hpp"
#include "Common/LogTextFilter.hpp"

namespace Quillon {

namespace {

LogTextFilter g_textFilter = nullptr;

// A value that names no level reports everything, level-7 traces included; a mistyped level
// ("Degub") would do so without a word. Said once, by the host only (plug-ins have their own
// facade), whatever the level.
void WarnOfUnknownReportingLevel(std::ostream& out) {
  const auto value = Environment::Get("CORVANE_REPORTING_LEVEL");
  // "Everything", the name of level 7, asks for what any other text gives.
  if (!value || ParseLogLevel(value->c_str()) != LogLevel::Everything || *value == "Everything") return;
  const std::vector<std::string> names = {"Error",  "Warning", "Info",   "Debug",
                                          "Debug1", "Debug2",  "Debug3", "Everything"};
  out << "CORVANE_REPORTING_LEVEL='" << *value << "' names no level (Error, Warning, Info, Debug, Debug1, Debug2, "
      << "Debug3, Everything)" << ClosestNamesText(*value, names) << ": every message is reported\n";
  out.flush();
}

}  // namespace

std::ostream& LogOutputter::Stream() {
  static std::ostream* stream = &std::cout;
  return *stream;
}

bool LogOutputter::IsEnabled() {
  static const bool warned = (WarnOfUnknownReportingLevel(Stream()), true);
  (void)warned;
  return Stream().good();
}

void SetLogTextFilter(LogTextFilter filter) { g_textFilter = filter; }

void LogOutputter::Output(uint32_t /*level*/, const std::string& text) {
  std::ostream& out = Stream();
  if (!out.good()) return;
  out << (g_textFilter != nullptr ? g_textFilter(text) : text);
  out.flush();
}

}  // namespace Quillon
