#pragma once
// Whether a plug-in may open windows. OpenCV's window system (Qt here) ends the whole process with
// SIGABRT when it finds no display, or when the display it is given does not answer, so a node asked
// to show windows asks this at build-up and runs without them when the answer is no. Qt's platform
// (QT_QPA_PLATFORM) decides what is needed: xcb needs DISPLAY, wayland WAYLAND_DISPLAY, the others
// (offscreen, minimal, vnc, ...) no display server; without QT_QPA_PLATFORM, DISPLAY is used when
// given (Qt 5 takes xcb first), else WAYLAND_DISPLAY.
//
// An X display is probed before Qt is let near it: the server must answer the connection set-up
// within a few seconds (a stale DISPLAY, a server gone or stuck), and then libxcb, which Qt's xcb
// platform uses, must connect with the user's credentials as Qt would.
#include <dlfcn.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace Quillon::Corvane {

namespace WindowSystemDetail {

inline bool Given(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// Where an X display name "[host]:display[.screen]" listens: the local socket of the display
// (host empty or "unix") or TCP port 6000 + display on the host.
struct XAddress {
  std::string host;  // empty: local
  unsigned display = 0;
};

inline std::optional<XAddress> ParseXDisplay(std::string_view name) {
  const size_t colon = name.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  XAddress address;
  address.host = std::string(name.substr(0, colon));
  if (address.host == "unix") address.host.clear();
  if (address.host.find('/') != std::string::npos) return std::nullopt;  // "protocol/host": not probed here
  std::string_view number = name.substr(colon + 1);
  number = number.substr(0, number.find('.'));
  if (number.empty() || number.size() > 5) return std::nullopt;
  for (const char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
    address.display = address.display * 10 + static_cast<unsigned>(c - '0');
  }
  if (address.display > 59535) return std::nullopt;
  return address;
}

// Waits for `events` on `descriptor` until `deadline`; false when the time ran out or poll failed.
inline bool WaitFor(int descriptor, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{descriptor, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0 && (entry.revents & events) != 0;
  }
}

// Connects a non-blocking socket; true once connected before the deadline.
inline bool ConnectBy(int descriptor, const sockaddr* address, socklen_t length,
                      std::chrono::steady_clock::time_point deadline) {
  if (::connect(descriptor, address, length) == 0) return true;
  if (errno != EINPROGRESS && errno != EAGAIN) return false;
  if (!WaitFor(descriptor, POLLOUT, deadline)) return false;
  int error = 0;
  socklen_t size = sizeof error;
  return ::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

// Sends the X connection set-up (no credentials) and waits for the first byte of any reply: 0
// refused, 1 accepted, 2 more authentication. Any of them means a server is there and answers.
inline bool AnswersSetUp(int descriptor, std::chrono::steady_clock::time_point deadline) {
  const uint16_t one = 1;
  const bool little = *reinterpret_cast<const uint8_t*>(&one) == 1;
  const uint8_t request[12] = {static_cast<uint8_t>(little ? 'l' : 'B'),
                               0,
                               little ? uint8_t{11} : uint8_t{0},
                               little ? uint8_t{0} : uint8_t{11},
                               0,
                               0,
                               0,
                               0,
                               0,
                               0,
                               0,
                               0};
  if (::send(descriptor, request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request)) return false;
  if (!WaitFor(descriptor, POLLIN, deadline)) return false;
  uint8_t status = 0xFF;
  return ::recv(descriptor, &status, 1, 0) == 1 && status <= 2;
}

inline bool LocalServerAnswers(unsigned display, std::chrono::steady_clock::time_point deadline) {
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(display);
  // The abstract name first (a leading zero byte), as libxcb tries it, then the file.
  for (const bool abstract : {true, false}) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t offset = abstract ? 1 : 0;
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (descriptor < 0) return false;
    const bool connected = ConnectBy(descriptor, reinterpret_cast<const sockaddr*>(&address), length, deadline);
    const bool answers = connected && AnswersSetUp(descriptor, deadline);
    ::close(descriptor);
    if (connected) return answers;
  }
  return false;
}

inline bool RemoteServerAnswers(const XAddress& x, std::chrono::steady_clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(x.host.c_str(), std::to_string(6000 + x.display).c_str(), &hints, &found) != 0) return false;
  bool answers = false;
  for (const addrinfo* at = found; at != nullptr && !answers; at = at->ai_next) {
    const int descriptor = ::socket(at->ai_family, at->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, at->ai_protocol);
    if (descriptor < 0) continue;
    answers = ConnectBy(descriptor, at->ai_addr, at->ai_addrlen, deadline) && AnswersSetUp(descriptor, deadline);
    ::close(descriptor);
  }
  ::freeaddrinfo(found);
  return answers;
}

// libxcb's own connection, with the user's credentials, as Qt's xcb platform makes it. Only called
// once the server answered, so it does not wait on a silent one.
inline bool XcbConnects(const char* display) {
  void* library = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return false;
  using Connect = void* (*)(const char*, int*);
  using HasError = int (*)(void*);
  using Disconnect = void (*)(void*);
  const auto connect = reinterpret_cast<Connect>(::dlsym(library, "xcb_connect"));
  const auto hasError = reinterpret_cast<HasError>(::dlsym(library, "xcb_connection_has_error"));
  const auto disconnect = reinterpret_cast<Disconnect>(::dlsym(library, "xcb_disconnect"));
  bool connects = false;
  if (connect != nullptr && hasError != nullptr && disconnect != nullptr) {
    int screen = 0;
    void* connection = connect(display, &screen);
    connects = connection != nullptr && hasError(connection) == 0;
    if (connection != nullptr) disconnect(connection);
  }
  ::dlclose(library);
  return connects;
}

}  // namespace WindowSystemDetail

// Empty when windows may open; otherwise why not, the end of the node's Warning.
inline std::string WindowSystemProblem() {
  using namespace WindowSystemDetail;
  const char* platformValue = std::getenv("QT_QPA_PLATFORM");
  const std::string noDisplay =
      "there is no display (DISPLAY and WAYLAND_DISPLAY unset, or not the ones QT_QPA_PLATFORM needs)";
  bool x = false;
  if (platformValue == nullptr || *platformValue == '\0') {
    if (!Given("DISPLAY")) return Given("WAYLAND_DISPLAY") ? std::string() : noDisplay;
    x = true;
  } else {
    // "name[:options]", in Qt 6 possibly a ';'-separated list tried in order: the first one counts
    const std::string_view platform(platformValue);
    const std::string_view name = platform.substr(0, platform.find_first_of(":;"));
    if (name == "xcb") {
      if (!Given("DISPLAY")) return noDisplay;
      x = true;
    } else if (name.substr(0, 7) == "wayland") {
      return Given("WAYLAND_DISPLAY") ? std::string() : noDisplay;
    }
  }
  if (!x) return {};
  const char* display = std::getenv("DISPLAY");
  const auto address = ParseXDisplay(display);
  if (!address) return "the display DISPLAY=\"" + std::string(display) + "\" is no X display name this node can check";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  const bool answers =
      address->host.empty() ? LocalServerAnswers(address->display, deadline) : RemoteServerAnswers(*address, deadline);
  if (!answers) return "the display DISPLAY=\"" + std::string(display) + "\" does not answer";
  if (!XcbConnects(display)) return "the display DISPLAY=\"" + std::string(display) + "\" refuses the connection";
  return {};
}

}  // namespace Quillon::Corvane
