#include "Nodes/NetworkIO/ZmqEndpoints.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"

namespace Quillon::Corvane {

namespace {

constexpr std::string_view BindTcp =
    "tcp://HOST:PORT, HOST * or an address or interface of this host (an IPv6 address in brackets, [::1]), "
    "PORT 1..65535 or * for any free port";
constexpr std::string_view ConnectTcp =
    "tcp://HOST:PORT, HOST a host name, an IPv4 address or [an IPv6 address], PORT 1..65535";

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// libzmq's own first look at a connect's address, before anything is resolved: it begins with a
// letter, a digit, [ or : and holds nothing but letters, digits and . - : % ; [ ] _ *.
bool ConnectCharacters(std::string_view address) {
  const auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  if (address.empty() || !(alnum(address.front()) || address.front() == '[' || address.front() == ':')) return false;
  return std::all_of(address.begin(), address.end(), [&](char c) {
    return alnum(c) || std::string_view(".-:%;[]_*").find(c) != std::string_view::npos;
  });
}

// A literal address of `family` as libzmq resolves one: getaddrinfo without name look-ups, IPv4
// addresses mapped into IPv6 on a socket that takes IPv6.
bool LiteralAddress(const std::string& text, bool ipv6) {
  addrinfo hints{};
  hints.ai_family = ipv6 ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | (ipv6 ? AI_V4MAPPED : 0);
  addrinfo* found = nullptr;
  if (getaddrinfo(text.c_str(), nullptr, &hints, &found) != 0) return false;
  freeaddrinfo(found);
  return true;
}

// An interface of this host by its name: none, one without an address of the family, or one with.
enum class Interface { None, WithoutAddress, WithAddress };
Interface FindInterface(const std::string& name, bool ipv6) {
  if (name.size() >= IF_NAMESIZE || if_nametoindex(name.c_str()) == 0) return Interface::None;
  ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) return Interface::WithAddress;  // nothing to tell by: the bind will say
  Interface found = Interface::WithoutAddress;
  for (const ifaddrs* i = interfaces; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr != nullptr && i->ifa_addr->sa_family == (ipv6 ? AF_INET6 : AF_INET) && name == i->ifa_name) {
      found = Interface::WithAddress;
      break;
    }
  }
  freeifaddrs(interfaces);
  return found;
}

// The linked libzmq's version, "4.3.4".
std::string LibzmqVersion() {
  int major = 0, minor = 0, patch = 0;
  zmq_version(&major, &minor, &patch);
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

// Where it binds, libzmq before 4.3.5 takes a literal address or an interface only; from 4.3.5 on it
// looks a host name up there too, as where it connects.
bool LibzmqBindsHostNames() {
  static const bool binds = [] {
    int major = 0, minor = 0, patch = 0;
    zmq_version(&major, &minor, &patch);
    return std::tuple{major, minor, patch} >= std::tuple{4, 3, 5};
  }();
  return binds;
}

// A name a resolver may look up: dot-separated labels of letters, digits, hyphens and underscores,
// the first character a letter or a digit (libzmq's first look), the last dot (the root) optional.
bool HostName(std::string_view text) {
  if (text.ends_with('.')) text.remove_suffix(1);
  if (text.empty() || text.size() > 253 || std::isalnum(static_cast<unsigned char>(text.front())) == 0) return false;
  size_t label = 0;
  for (const char c : text) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_') {
      if (++label > 63) return false;
    } else {
      return false;
    }
  }
  return label != 0;
}

std::string PortFault(std::string_view port, EndpointUse use) {
  const bool bind = use == EndpointUse::Bind;
  const std::string expected =
      bind ? "; expected a port 1..65535, or * for any free port" : "; expected a port 1..65535";
  if (bind && (port == "*" || port == "0")) return {};
  if (port.empty()) return "no port" + expected;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return "port " + Quoted(port) + " is not a number" + expected;
  const std::string_view digits = port.substr(std::min(port.find_first_not_of('0'), port.size()));
  if (digits.empty() || digits.size() > 5 || std::stoul(std::string(digits)) > 65535)
    return "port " + std::string(port) + " is out of range" + expected;
  return {};
}

// HOST as libzmq resolves it, brackets taken off (`shown` is the host as written): an address, an
// interface or * where the node binds (`local`, also a connect's source address), an address or a
// host name where it connects; `ipv6` on a socket told to take IPv6. A %ZONE after any of them
// names an interface of this host or its number (an IPv6 address's scope; libzmq ignores it
// elsewhere).
std::string HostFault(std::string host, std::string_view shown, bool local, bool ipv6, std::string_view expected) {
  const std::string tail = "; expected " + std::string(expected);
  if (const size_t percent = host.rfind('%'); percent != std::string::npos) {
    const std::string zone = host.substr(percent + 1);
    host.resize(percent);
    const std::string named = " of host " + std::string(shown);
    if (zone.empty()) return "an empty zone after %" + named + tail;
    if (std::isalpha(static_cast<unsigned char>(zone.front())) != 0) {
      if (zone.size() >= IF_NAMESIZE || if_nametoindex(zone.c_str()) == 0)
        return "zone " + Quoted(zone) + named + " is no interface of this host" + tail;
    } else if (!std::all_of(zone.begin(), zone.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
               zone.size() > 10 || std::stoull(zone) == 0 || std::stoull(zone) > UINT32_MAX) {
      return "zone " + Quoted(zone) + named + " is neither an interface of this host nor an interface number" + tail;
    }
  }
  if (LiteralAddress(host, ipv6)) return {};
  const std::string family = ipv6 ? "IPv6" : "IPv4";
  if (local) {
    if (host == "*") return {};
    switch (FindInterface(host, ipv6)) {
      case Interface::WithAddress:
        return {};
      case Interface::WithoutAddress:
        return "interface " + Quoted(host) + " has no " + family + " address" +
               (ipv6 ? " (a host in brackets is taken as IPv6)" : "") + tail;
      case Interface::None:
        break;
    }
    if (LibzmqBindsHostNames() && HostName(host)) return {};  // looked up when binding
    if (host.find(':') == std::string::npos)
      return "host " + std::string(shown) + " is neither an address nor an interface of this host (libzmq " +
             LibzmqVersion() + " binds no host names)" + tail;
  } else if (HostName(host)) {
    return {};  // looked up when connecting
  }
  if (host.find(':') != std::string::npos && !ipv6)
    return "host " + std::string(shown) + " holds a colon (an IPv6 address goes in brackets)" + tail;
  if (ipv6 && host.find(':') != std::string::npos) return "host " + std::string(shown) + " is no IPv6 address" + tail;
  return "host " + std::string(shown) + " is no host name or address" + tail;
}

// HOST:PORT of a tcp endpoint, the host as libzmq finds it: before the last colon, brackets taken
// off a host that begins with [ and ends with ].
std::string TcpAddressFault(std::string_view address, EndpointUse use, bool local, bool ipv6) {
  const std::string_view expected = local ? BindTcp : ConnectTcp;
  const size_t colon = address.rfind(':');
  const bool bracketed = address.starts_with('[');
  if (bracketed && address.find(']') == std::string_view::npos)
    return "IPv6 host without its closing ]; expected " + std::string(expected);
  if (colon == std::string_view::npos || (bracketed && colon < address.find(']')))
    return "no :PORT after the host; expected " + std::string(expected);
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  if (bracketed && !host.ends_with(']')) return "no :PORT after the host; expected " + std::string(expected);
  if (host.empty()) return "no host; expected " + std::string(expected);
  if (auto fault = PortFault(port, local ? EndpointUse::Bind : use); !fault.empty()) return fault;
  const std::string_view shown = host;
  if (bracketed) host = host.substr(1, host.size() - 2);
  if (host.empty()) return "no host; expected " + std::string(expected);
  return HostFault(std::string(host), bracketed ? shown : Quoted(shown), local, ipv6, expected);
}

std::string IpcPathFault(std::string_view path, EndpointUse use) {
  constexpr size_t Longest = sizeof(sockaddr_un::sun_path) - 1;
  if (path.empty()) return "no path; expected ipc://PATH";
  if (path == "*" && use == EndpointUse::Connect)
    return "* names no file to connect to; expected ipc://PATH of the bound peer";
  if (path.size() > Longest)
    return "a path of " + std::to_string(path.size()) + " bytes; expected at most " + std::to_string(Longest);
  return {};
}

std::string FileKind(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "a file of unknown kind";
}

// What stands in the way of binding the file `path` (libzmq removes whatever file is there before
// it binds, so a live socket would be cut off without a word, another file deleted): empty when
// nothing is there, or a socket file no one listens on (left by a process that ended). The probe
// and libzmq's bind are two steps; a socket bound between them is taken over as before.
std::string IpcBindFault(const std::string& path) {
  struct stat status {};
  // Nothing there, or a path libzmq's bind will refuse with its own reason.
  if (lstat(path.c_str(), &status) != 0) return {};
  if (!S_ISSOCK(status.st_mode))
    return path + " is " + FileKind(status.st_mode) +
           (S_ISDIR(status.st_mode) ? "" : ", which libzmq would delete to bind there") +
           "; expected a path that holds no file, or the socket file a process left when it ended";
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) return {};  // too long for libzmq too, which says so
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (probe < 0) return {};  // nothing to probe with: the bind goes ahead as before
  const int error = connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
  close(probe);
  constexpr std::string_view InUse = "; expected an endpoint no other socket is bound to";
  switch (error) {
    case ECONNREFUSED:
      return {};  // no one listens: a file left behind
    case 0:
    case EAGAIN:  // a listener whose backlog is full
    case EINPROGRESS:
      return std::string(std::strerror(EADDRINUSE)) + " (a live socket listens on " + path + ")" + std::string(InUse);
    case EPROTOTYPE:
      return std::string(std::strerror(EADDRINUSE)) + " (a live socket of another type is bound to " + path + ")" +
             std::string(InUse);
    default:
      return "cannot tell whether a live socket holds " + path + " (connecting to it: " + std::strerror(error) + ")" +
             std::string(InUse);
  }
}

// The ipc file path a bind of `endpoint` makes, or empty: not ipc, an abstract name or * (a new file).
std::string IpcBindPath(std::string_view endpoint) {
  constexpr std::string_view Ipc = "ipc://";
  if (!endpoint.starts_with(Ipc)) return {};
  const std::string_view path = endpoint.substr(Ipc.size());
  if (path.empty() || path == "*" || path.starts_with('@')) return {};
  return std::string(path);
}

}  // namespace

bool WildcardEndpoint(std::string_view endpoint) {
  if (endpoint == "ipc://*") return true;
  if (!endpoint.starts_with("tcp://")) return false;
  const std::string_view port = endpoint.substr(endpoint.rfind(':') + 1);
  return port == "*" || port == "0";
}

void TellBoundEndpoint(std::string_view typeName, uint32_t nodeId, std::string_view key, std::string_view endpoint,
                       std::string_view bound) {
  if (!WildcardEndpoint(endpoint)) return;
  CVLOG(LogLevel::Info) << NodeErrorPrefix(typeName, nodeId) << key << " = " << Quoted(endpoint) << " bound to "
                        << bound;
}

bool WantsIpv6(std::string_view endpoint) {
  return endpoint.find("://[") != std::string_view::npos || endpoint.find(";[") != std::string_view::npos;
}

std::string EndpointFault(std::string_view endpoint, EndpointUse use) {
  // libzmq takes the endpoint as a C string: it would bind or connect the text before a NUL.
  if (const size_t nul = endpoint.find('\0'); nul != std::string_view::npos)
    return "a NUL byte at offset " + std::to_string(nul) +
           " (libzmq reads the endpoint only up to it); expected tcp://HOST:PORT or ipc://PATH";
  const size_t separator = endpoint.find("://");
  if (separator == std::string_view::npos) return "no transport; expected tcp://HOST:PORT or ipc://PATH";
  const std::string_view transport = endpoint.substr(0, separator);
  const std::string_view address = endpoint.substr(separator + 3);
  if (transport == "tcp") {
    // The node's socket takes IPv6 when a host is in brackets (AllowIpv6); libzmq resolves every
    // host of the endpoint so.
    const bool ipv6 = WantsIpv6(endpoint);
    if (use == EndpointUse::Bind) return TcpAddressFault(address, use, true, ipv6);
    // A source address goes ahead of the peer's: SOURCE;HOST:PORT.
    const size_t semicolon = address.rfind(';');
    if (semicolon != std::string_view::npos) {
      if (auto fault = TcpAddressFault(address.substr(0, semicolon), use, true, ipv6); !fault.empty())
        return "source address: " + fault;
    }
    const std::string_view peer = semicolon == std::string_view::npos ? address : address.substr(semicolon + 1);
    if (auto fault = TcpAddressFault(peer, use, false, ipv6); !fault.empty()) return fault;
    if (!ConnectCharacters(address))
      return "libzmq connects to no address that begins otherwise than with a letter, a digit or [, or that holds "
             "other characters than letters, digits and . - : % ; [ ] _ *; expected " +
             std::string(ConnectTcp);
    return {};
  }
  if (transport == "ipc") return IpcPathFault(address, use);
  if (transport == "inproc")
    return "inproc reaches only the sockets of the node's own ZeroMQ context; expected tcp://HOST:PORT or ipc://PATH";
  return "unknown transport " + Quoted(transport) + "; expected tcp://HOST:PORT or ipc://PATH";
}

void CheckEndpoint(std::string_view typeName, uint32_t nodeId, std::string_view key, const std::string& endpoint,
                   EndpointUse use) {
  if (endpoint.empty()) return;
  if (const std::string fault = EndpointFault(endpoint, use); !fault.empty())
    ThrowFlowConfigurationError(NodeErrorPrefix(typeName, nodeId) + std::string(key) + " = " + Quoted(endpoint) +
                                " refused: " + fault);
}

void OpenEndpoint(std::string_view typeName, uint32_t nodeId, std::string_view key, const std::string& endpoint,
                  EndpointUse use, const std::function<void()>& open) {
  const auto refuse = [&](const std::string& why) {
    ThrowFlowConfigurationError(NodeErrorPrefix(typeName, nodeId) + std::string(key) + " = " + Quoted(endpoint) + ": " +
                                (use == EndpointUse::Bind ? "bind" : "connect") + " failed: " + why);
  };
  if (use == EndpointUse::Bind) {
    if (const std::string path = IpcBindPath(endpoint); !path.empty()) {
      if (std::string fault = IpcBindFault(path); !fault.empty()) refuse(fault);
    }
  }
  try {
    open();
  } catch (const zmq::error_t& error) {
    std::string expected;
    switch (error.num()) {
      case EADDRINUSE:
        expected = "an endpoint no other socket is bound to";
        break;
      case EADDRNOTAVAIL:
      case ENODEV:
        expected = "an address or interface of this host";
        break;
      case ENOENT:
        expected = "a path in a folder that exists";
        break;
      case EACCES:
        expected = "a path or port this process may bind (ports below 1024 need privileges)";
        break;
      default:
        expected = use == EndpointUse::Bind ? std::string(BindTcp) + ", or ipc://PATH" : std::string(ConnectTcp);
    }
    refuse(std::string(error.what()) + "; expected " + expected);
  }
}

void AllowIpv6(zmq::socket_t& socket, std::string_view endpoint) {
  if (WantsIpv6(endpoint)) socket.set(zmq::sockopt::ipv6, true);
}

}  // namespace Quillon::Corvane
