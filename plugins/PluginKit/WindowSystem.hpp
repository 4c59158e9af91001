#pragma once
// Whether a plug-in may open windows. OpenCV's window system (Qt here) ends the whole process with
// SIGABRT when it finds no display, so a node asked to show windows asks this at build-up and runs
// without them when the answer is no. Qt's platform (QT_QPA_PLATFORM) decides what is needed: xcb
// needs DISPLAY, wayland WAYLAND_DISPLAY, the others (offscreen, minimal, vnc, ...) no display
// server; without QT_QPA_PLATFORM either variable will do.
#include <cstdlib>
#include <string_view>

namespace Quillon::Corvane {

inline bool WindowSystemAvailable() {
  const auto given = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
  };
  const char* platformValue = std::getenv("QT_QPA_PLATFORM");
  if (platformValue == nullptr || *platformValue == '\0') return given("DISPLAY") || given("WAYLAND_DISPLAY");
  // "name[:options]", in Qt 6 possibly a ';'-separated list tried in order: the first one counts
  const std::string_view platform(platformValue);
  const std::string_view name = platform.substr(0, platform.find_first_of(":;"));
  if (name == "xcb") return given("DISPLAY");
  if (name.substr(0, 7) == "wayland") return given("WAYLAND_DISPLAY");
  return true;
}

// Why a node runs without the windows its keys ask for, the end of its Warning.
inline const char* NoWindowSystemReason() {
  return "there is no display (DISPLAY and WAYLAND_DISPLAY unset, or not the ones QT_QPA_PLATFORM needs)";
}

}  // namespace Quillon::Corvane
