#include "Nodes/NetworkIO/ZmqHelpers.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <system_error>
#include <tuple>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"

namespace Quillon::Corvane {

namespace ser = Quillon::Serialization;

// --- endpoints ---------------------------------------------------------------------------------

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

// --- peers -------------------------------------------------------------------------------------

PeerWatch::~PeerWatch() {
  // The monitor went with its socket, which its node closes first.
  reports_.close();
}

void PeerWatch::Start(zmq::context_t& context, zmq::socket_t& socket, std::chrono::milliseconds holdLimit) {
  Stop(&socket);
  static std::atomic<uint64_t> watches{0};
  const std::string address = "inproc://corvane-peers-" + std::to_string(watches++);
  constexpr int Events = ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_HANDSHAKE_SUCCEEDED |
                         ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL | ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL |
                         ZMQ_EVENT_HANDSHAKE_FAILED_AUTH;
  if (zmq_socket_monitor(socket.handle(), address.c_str(), Events) != 0) throw zmq::error_t();
  reports_ = zmq::socket_t(context, zmq::socket_type::pair);
  reports_.set(zmq::sockopt::linger, 0);
  // No limit on what waits to be read: the monitor reports from the I/O thread, and a full pipe
  // would hold that thread.
  reports_.set(zmq::sockopt::rcvhwm, 0);
  reports_.connect(address);
  peers_ = 0;
  handshaking_ = 0;
  accepted_ = 0;
  heldFor_ = 0;
  takeUpDue_ = false;
  justLooked_ = false;
  holdLimit_ = holdLimit;
  lastAccepted_ = {};
  lookedAt_ = {};
  heldCap_ = -1;
  holds_ = 0;
  reasonPeers_ = -1;
  lastRead_ = {};
  watching_ = true;
}

void PeerWatch::Stop(zmq::socket_t* socket) {
  held_.clear();
  if (!watching_) return;
  // The monitor first: it reports into reports_, which must be there to take it.
  if (socket != nullptr && socket->handle() != nullptr) (void)zmq_socket_monitor(socket->handle(), nullptr, 0);
  reports_.close();
  watching_ = false;
  peers_ = 0;
  handshaking_ = 0;
  takeUpDue_ = false;
  reasonPeers_ = -1;
}

void PeerWatch::ReadReports(Clock::time_point at, bool now) {
  if (!watching_) return;
  // Reading the reports costs as much as several drops: a flood of drops reads them once a
  // millisecond, which is how late a change of peers can be told.
  if (!now && at - lastRead_ < std::chrono::milliseconds(1)) return;
  lastRead_ = at;
  for (;;) {
    zmq::message_t event;
    zmq::message_t address;
    try {
      if (!reports_.recv(event, zmq::recv_flags::dontwait)) break;
      if (event.more()) (void)reports_.recv(address, zmq::recv_flags::dontwait);
    } catch (const zmq::error_t& error) {
      if (error.num() != EINTR) throw;
      break;  // the rest at the next look
    }
    if (event.size() < 2) continue;
    uint16_t kind = 0;
    std::memcpy(&kind, event.data(), sizeof kind);
    switch (kind) {
      case ZMQ_EVENT_ACCEPTED:
        ++peers_;
        ++accepted_;
        ++handshaking_;
        lastAccepted_ = at;
        break;
      case ZMQ_EVENT_HANDSHAKE_SUCCEEDED:
        takeUpDue_ = true;
        [[fallthrough]];
      case ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL:
      case ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL:
      case ZMQ_EVENT_HANDSHAKE_FAILED_AUTH:
        if (handshaking_ > 0) --handshaking_;
        break;
      case ZMQ_EVENT_DISCONNECTED:
        if (peers_ > 0) --peers_;
        // Whose the connection was is not known, but one in its handshake is still open.
        handshaking_ = std::min(handshaking_, peers_);
        break;
      default:
        break;
    }
  }
}

int PeerWatch::Peers() {
  // The reason of a drop right after a failed send looked needs no second look.
  if (justLooked_) {
    justLooked_ = false;
    return peers_;
  }
  ReadReports(Clock::now(), false);
  return peers_;
}

int PeerWatch::Handshaking() {
  ReadReports(Clock::now(), false);
  return handshaking_;
}

bool PeerWatch::Writable(zmq::socket_t& socket, std::chrono::milliseconds timeout) {
  zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLOUT, 0};
  try {
    return zmq::poll(&item, 1, timeout) > 0 && (item.revents & ZMQ_POLLOUT) != 0;
  } catch (const zmq::error_t& error) {
    if (error.num() != EINTR) throw;
    return false;
  }
}

PeerWatch::Retry PeerWatch::AfterFailedSend(zmq::socket_t& socket) {
  // One clock reading for the look and for the drop that may follow (LookedAt).
  lookedAt_ = Clock::now();
  if (!watching_) return Retry::No;
  ReadReports(lookedAt_, false);
  justLooked_ = true;
  if (takeUpDue_) {
    takeUpDue_ = false;
    if (Writable(socket, std::chrono::milliseconds(0))) return Retry::Now;
  }
  return handshaking_ > 0 && lookedAt_ - lastAccepted_ < holdLimit_ ? Retry::Hold : Retry::No;
}

PeerWatch::Sent PeerWatch::Send(zmq::socket_t& socket, zmq::const_buffer message, uint8_t tag, HeldEnds& ends) {
  // Nothing overtakes a held message. One still held is inside its connection's limit, and so is
  // this one.
  if (!held_.empty() && !HandHeld(socket, ends)) return Hold(socket, message, tag);
  if (socket.send(message, zmq::send_flags::dontwait)) return Sent::Queued;
  switch (AfterFailedSend(socket)) {
    case Retry::No:
      break;
    case Retry::Now:
      if (socket.send(message, zmq::send_flags::dontwait)) return Sent::Queued;
      break;
    case Retry::Hold:
      return Hold(socket, message, tag);
  }
  return Sent::Refused;
}

PeerWatch::Sent PeerWatch::Hold(zmq::socket_t& socket, zmq::const_buffer message, uint8_t tag) {
  if (heldCap_ < 0) heldCap_ = socket.get(zmq::sockopt::sndhwm);
  if (heldCap_ > 0 && held_.size() >= static_cast<size_t>(heldCap_)) return Sent::Refused;
  // Held no longer than the limit after the last connection it may be for was accepted.
  held_.push_back(Held{zmq::message_t(message.data(), message.size()), tag, lastAccepted_ + holdLimit_});
  if (heldFor_ == accepted_) return Sent::Held;
  heldFor_ = accepted_;
  holds_.fetch_add(1, std::memory_order_relaxed);
  return Sent::HoldBegun;
}

bool PeerWatch::HandHeld(zmq::socket_t& socket, HeldEnds& ends) {
  while (!held_.empty()) {
    Held& first = held_.front();
    if (socket.send(first.message, zmq::send_flags::dontwait)) {
      const uint8_t tag = first.tag;
      held_.pop_front();
      ends.HeldHanded(tag);
      continue;
    }
    lookedAt_ = Clock::now();
    ReadReports(lookedAt_, false);
    justLooked_ = true;
    if (takeUpDue_) {
      takeUpDue_ = false;
      if (Writable(socket, std::chrono::milliseconds(0))) continue;
    }
    // Once no connection is left in its handshake, the socket's refusal is final.
    size_t over = 0;
    if (handshaking_ == 0) {
      over = held_.size();
    } else {
      while (over < held_.size() && held_[over].until <= lookedAt_) ++over;
    }
    if (over != 0) DropHeld(over, socket, ends);
    return held_.empty();
  }
  return true;
}

void PeerWatch::DropHeld(size_t count, zmq::socket_t& socket, HeldEnds& ends) {
  const std::string reason = WhyNotQueued(socket);
  for (size_t first = 0; first < count;) {
    const uint8_t tag = held_[first].tag;
    size_t end = first + 1;
    while (end < count && held_[end].tag == tag) ++end;
    ends.HeldDropped(tag, end - first, reason);
    first = end;
  }
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(count));
}

void PeerWatch::FlushHeld(zmq::socket_t& socket, HeldEnds& ends, Clock::time_point deadline,
                          const std::function<bool()>& stopAsked) {
  while (!HandHeld(socket, ends)) {
    const auto wake = std::min(deadline, held_.front().until);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now());
    if (left.count() <= 0) {
      if (Clock::now() >= deadline) break;
      continue;  // the first held message is due: HandHeld drops it
    }
    zmq::pollitem_t items[]{{socket.handle(), 0, ZMQ_POLLOUT, 0}, {reports_.handle(), 0, ZMQ_POLLIN, 0}};
    try {
      (void)zmq::poll(items, 2, left);
    } catch (const zmq::error_t& error) {
      if (error.num() != EINTR) throw;
      if (stopAsked && stopAsked()) break;
      continue;  // a signal: wait out the rest
    }
    ReadReports(Clock::now(), true);
  }
  if (!held_.empty()) DropHeld(held_.size(), socket, ends);
}

const std::string& PeerWatch::WhyNotQueued(zmq::socket_t& socket) {
  const int peers = Peers();
  if (peers == reasonPeers_) return reason_;  // a drop after a drop: nothing to make
  reasonPeers_ = peers;
  if (peers == 0) return reason_ = "no peer is connected";
  const int mark = socket.get(zmq::sockopt::sndhwm);
  return reason_ = "the high-water mark (" + std::to_string(mark) +
                   " messages) is reached, or the connection is not complete yet, for " +
                   (peers == 1 ? std::string("the 1 connected peer")
                               : "each of the " + std::to_string(peers) + " connected peers");
}

// --- wake-up -----------------------------------------------------------------------------------

ZmqWakeUp::ZmqWakeUp() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

ZmqWakeUp::~ZmqWakeUp() { close(fd_); }

void ZmqWakeUp::Raise() {
  // Counted before the write, so that Raised() holds whenever the eventfd does.
  pending_.fetch_add(1, std::memory_order_release);
  const uint64_t one = 1;
  // Only fails when the counter would overflow, and then it is raised already.
  [[maybe_unused]] const ssize_t n = write(fd_, &one, sizeof one);
}

bool ZmqWakeUp::Consume() {
  uint64_t count = 0;
  if (read(fd_, &count, sizeof count) != static_cast<ssize_t>(sizeof count) || count == 0) return false;
  pending_.fetch_sub(count, std::memory_order_acq_rel);
  return true;
}

// --- poller ------------------------------------------------------------------------------------

void ZmqPoller::Register(const std::string& endpoint) {
  const auto entry = sockets.find(endpoint);
  if (entry == sockets.end()) ThrowFlowConfigurationError("No valid endpoint found.");
  for (const auto& known : registered_) {
    if (known == entry) return;
  }
  registered_.push_back(entry);
  items_.push_back(zmq::pollitem_t{entry->second.handle(), 0, ZMQ_POLLIN, 0});
  items_.reserve(items_.size() + 1);  // room for a wake-up: a wait allocates nothing
}

void ZmqPoller::RemoveAll() {
  registered_.clear();
  items_.clear();
  sockets.clear();
}

ZmqPoller::WaitEnd ZmqPoller::Poll(std::optional<int64_t> timeoutMs, ZmqWakeUp* wakeUp) {
  const size_t socketCount = items_.size();
  if (wakeUp != nullptr) items_.push_back(zmq::pollitem_t{nullptr, wakeUp->Fd(), ZMQ_POLLIN, 0});
  int ready = 0;
  try {
    ready = zmq::poll(items_.data(), items_.size(), std::chrono::milliseconds(timeoutMs.value_or(defaultTimeout)));
  } catch (const zmq::error_t& error) {
    items_.resize(socketCount);
    if (error.num() != EINTR) throw;
    return lastEnd_ = WaitEnd::Signal;
  }
  const bool woken = wakeUp != nullptr && (items_.back().revents & ZMQ_POLLIN) != 0;
  items_.resize(socketCount);
  if (woken && wakeUp->Consume()) return lastEnd_ = WaitEnd::Woken;
  bool any = false;
  for (const auto& item : items_) any = any || (item.revents & ZMQ_POLLIN) != 0;
  return lastEnd_ = ready > 0 && any ? WaitEnd::Ready : WaitEnd::TimedOut;
}

ZmqPoller::Received ZmqPoller::Wait(std::optional<int64_t> timeoutMs, ZmqWakeUp* wakeUp) {
  Received received;
  if (Poll(timeoutMs, wakeUp) != WaitEnd::Ready) return received;
  for (size_t i = 0; i < items_.size(); ++i) {
    if ((items_[i].revents & ZMQ_POLLIN) == 0) continue;
    auto& entry = *registered_[i];
    zmq::message_t message;
    if (!entry.second.recv(message, zmq::recv_flags::dontwait)) ThrowFlowProcessError("No value received.");
    received.emplace_back(entry.first, std::move(message));
  }
  lastEnd_ = received.empty() ? WaitEnd::TimedOut : WaitEnd::Ready;
  return received;
}

// --- letting go of an endpoint ------------------------------------------------------------------

namespace {

// Runs `release` (a close of `socket`, bound to `endpoint`) and waits until the
// socket's listener has closed. Its monitor reports that (ZMQ_EVENT_CLOSED, or CLOSE_FAILED when an
// ipc file could not be removed); a socket binds one endpoint only, so the first report is the one.
// The report is certain for the tcp and ipc listeners, and it comes from the context's I/O thread,
// which the context's termination waits on as well: the wait has no time limit of its own. (It
// must not end early either: a report sent once nobody reads the monitor would block that thread.)
// Other transports are let go of without waiting. With `untilGone` it waits on until libzmq has
// destroyed the socket (ZMQ_EVENT_MONITOR_STOPPED), which its linger bounds, and gives the time.
std::chrono::steady_clock::time_point WaitForRelease(zmq::context_t& context, zmq::socket_t& socket,
                                                     const std::string& endpoint, const std::function<void()>& release,
                                                     bool untilGone = false) {
  const bool listens = endpoint.starts_with("tcp://") || endpoint.starts_with("ipc://");
  static std::atomic<uint64_t> monitors{0};
  const std::string address = "inproc://corvane-endpoint-release-" + std::to_string(monitors++);
  void* const watched = socket.handle();
  const int events = ZMQ_EVENT_CLOSED | ZMQ_EVENT_CLOSE_FAILED | (untilGone ? ZMQ_EVENT_MONITOR_STOPPED : 0);
  if (!(listens || untilGone) || zmq_socket_monitor(watched, address.c_str(), events) != 0) {
    release();
    return std::chrono::steady_clock::now();
  }
  zmq::socket_t reports(context, zmq::socket_type::pair);
  reports.set(zmq::sockopt::linger, 0);
  reports.connect(address);
  release();
  bool listenerClosed = !listens;
  for (;;) {
    zmq::pollitem_t item{reports.handle(), 0, ZMQ_POLLIN, 0};
    try {
      if (zmq::poll(&item, 1, std::chrono::milliseconds(-1)) == 0) continue;
    } catch (const zmq::error_t& error) {
      if (error.num() == EINTR) continue;  // a signal in the middle of a tear-down: wait on
      throw;
    }
    zmq::message_t event;
    if (!reports.recv(event, zmq::recv_flags::dontwait)) continue;
    zmq::message_t where;
    if (event.more()) (void)reports.recv(where, zmq::recv_flags::dontwait);
    uint16_t kind = 0;
    if (event.size() >= sizeof kind) std::memcpy(&kind, event.data(), sizeof kind);
    listenerClosed = listenerClosed || kind == ZMQ_EVENT_CLOSED || kind == ZMQ_EVENT_CLOSE_FAILED;
    if (kind == ZMQ_EVENT_MONITOR_STOPPED || (listenerClosed && !untilGone)) break;
  }
  return std::chrono::steady_clock::now();
}

}  // namespace

void CloseReleasing(zmq::context_t& context, zmq::socket_t& socket) {
  const std::string endpoint = socket.get(zmq::sockopt::last_endpoint);
  WaitForRelease(context, socket, endpoint, [&socket] { socket.close(); });
}

void AddPollerEndpoint(ZmqPoller& poller, zmq::context_t& context, const ZmqEndpoint& description) {
  zmq::socket_t made(context, description.socketType);
  auto [entry, inserted] = poller.sockets.try_emplace(description.endpoint, std::move(made));
  // When not inserted, `made` still owns the new socket and closes it here. The socket in the map
  // is set up and connected already: a second connection to the same peer would spread its
  // messages over two pipes, where a later one can overtake an earlier one.
  if (inserted) {
    zmq::socket_t& socket = entry->second;
    socket.set(zmq::sockopt::linger, 0);
    AllowIpv6(socket, description.endpoint);
    if (description.hasReceiveHighWaterMark) socket.set(zmq::sockopt::rcvhwm, description.receiveHighWaterMark);
    if (description.connect)
      socket.connect(description.endpoint);
    else
      socket.bind(description.endpoint);
  }
  poller.Register(description.endpoint);
}

void BindPushSocket(zmq::socket_t& socket, const std::string& endpoint, std::optional<int32_t> sendHighWaterMark) {
  if (endpoint.empty()) ThrowFlowConfigurationError("Endpoint must be configured");
  socket.set(zmq::sockopt::linger, 0);
  AllowIpv6(socket, endpoint);
  if (sendHighWaterMark) socket.set(zmq::sockopt::sndhwm, *sendHighWaterMark);
  socket.bind(endpoint);
}

void TerminateZmqContext(zmq::context_t& context) noexcept {
  // cppzmq's close repeats zmq_ctx_term while it fails with EINTR.
  context.close();
}

// --- message checks ----------------------------------------------------------------------------

namespace {

// The verifier reads tables in place, so they must sit where the sender aligned them.
std::span<const uint8_t> Aligned(std::span<const uint8_t> message, std::vector<uint64_t>& scratch) {
  if (reinterpret_cast<uintptr_t>(message.data()) % alignof(uint64_t) == 0) return message;
  scratch.resize((message.size() + sizeof(uint64_t) - 1) / sizeof(uint64_t));
  std::memcpy(scratch.data(), message.data(), message.size());
  return {reinterpret_cast<const uint8_t*>(scratch.data()), message.size()};
}

// The size prefix must state the rest of the message exactly.
std::string CheckPrefix(std::span<const uint8_t> message) {
  if (message.size() < 4) return "a message of " + std::to_string(message.size()) + " bytes holds no size prefix";
  uint32_t prefix = 0;
  std::memcpy(&prefix, message.data(), 4);  // little-endian hosts only, as the schema code
  if (uint64_t{prefix} + 4 != message.size())
    return "size prefix " + std::to_string(prefix) + " does not match a message of " + std::to_string(message.size()) +
           " bytes";
  return {};
}

}  // namespace

std::string CheckStreamMessage(std::span<const uint8_t> message, std::vector<uint64_t>& scratch,
                               std::span<const uint8_t>& aligned, uint8_t* knownLayout) {
  if (auto fault = CheckPrefix(message); !fault.empty()) return fault;
  aligned = Aligned(message, scratch);
  const std::optional<uint8_t> facts = FrameRecord::CheckIncoming(aligned, knownLayout != nullptr);
  if (!facts) {
    const std::string alignment = ser::SignalFrameAlignmentFault(aligned);
    return "a message of " + std::to_string(message.size()) + " bytes is no valid signal frame" +
           (alignment.empty() ? "" : ": " + alignment);
  }
  if (knownLayout != nullptr) *knownLayout = *facts;
  return {};
}

std::string CheckParameterMessage(std::span<const uint8_t> message, std::vector<uint64_t>& scratch,
                                  std::span<const uint8_t>& aligned) {
  if (auto fault = CheckPrefix(message); !fault.empty()) return fault;
  aligned = Aligned(message, scratch);
  if (const std::string fault = ser::ParameterSetFault(aligned); !fault.empty()) {
    const std::string reason = ser::ParameterSetFaultReason(fault);
    return "a message of " + std::to_string(message.size()) + " bytes is no valid parameter set" +
           (reason.empty() ? "" : ": " + reason);
  }
  return {};
}

namespace {

uint16_t ReadU16(std::span<const uint8_t> bytes, uint64_t at) {
  uint16_t value = 0;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

uint32_t ReadU32(std::span<const uint8_t> bytes, uint64_t at) {
  uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

}  // namespace

SharedMessageKind ClassifySharedMessage(std::span<const uint8_t> message) {
  // Bytes that hold no readable root table are left to the frame check, which names the fault.
  if (message.empty()) return SharedMessageKind::EndOfData;
  if (message.size() < 12 || uint64_t{ReadU32(message, 0)} + 4 != message.size()) return SharedMessageKind::Frame;
  const auto body = message.subspan(4);  // offsets count from here
  const uint64_t size = body.size();
  const uint64_t table = ReadU32(body, 0);
  if (table < 4 || table + 4 > size) return SharedMessageKind::Frame;
  const int64_t vtable = static_cast<int64_t>(table) - static_cast<int32_t>(ReadU32(body, table));
  if (vtable < 0 || static_cast<uint64_t>(vtable) + 4 > size) return SharedMessageKind::Frame;
  const uint64_t vtableSize = ReadU16(body, vtable);
  const uint64_t tableSize = ReadU16(body, vtable + 2);
  if (vtableSize < 4 || vtable + vtableSize > size || tableSize < 4 || table + tableSize > size)
    return SharedMessageKind::Frame;
  const auto field = [&](flatbuffers::voffset_t slot) -> uint64_t {
    return slot + 2u <= vtableSize ? ReadU16(body, vtable + slot) : 0;
  };
  // Tag, state changes and signals: fields no set has.
  for (const flatbuffers::voffset_t slot :
       {ser::SignalFrame::VT_TAG, ser::SignalFrame::VT_STATE_CHANGES, ser::SignalFrame::VT_SIGNALS}) {
    if (field(slot) != 0) return SharedMessageKind::Frame;
  }
  // A set's sections, a frame's sequence number. Every writer puts a vector after the table that
  // refers to it, 4-aligned, its length and its offsets inside the message. A sequence number read
  // as an offset lands inside the frame's table, past the end of a frame that has nothing after its
  // table, or, where something follows (a vtable the table shares, a table of no use), on bytes that
  // read as no vector of offsets that fits (a vtable's first word, its size and in the high half
  // its table's, counts 2^18 or more).
  if (const uint64_t first = field(ser::ParameterSet::VT_ARRAY); first != 0) {
    if (first + 4 > tableSize) return SharedMessageKind::Frame;
    const uint64_t target = table + first + ReadU32(body, table + first);
    if (target < table + tableSize || target % 4 != 0 || target + 4 > size) return SharedMessageKind::Frame;
    return target + 4 + 4 * uint64_t{ReadU32(body, target)} <= size ? SharedMessageKind::ParameterSet
                                                                    : SharedMessageKind::Frame;
  }
  // A set's 4-byte semantic where a frame's 8-byte timestamp would sit.
  if (const uint64_t second = field(ser::ParameterSet::VT_SEMANTIC); second != 0)
    return second + 8 > tableSize ? SharedMessageKind::ParameterSet : SharedMessageKind::Frame;
  // No field at all: an empty frame and a set with nothing in it are the same bytes. A frame it is,
  // which the flow counts; such a set would change no node's parameters.
  return SharedMessageKind::Frame;
}

// --- sink and source ---------------------------------------------------------------------------

ZmqStreamNode::ZmqStreamNode(uint32_t nodeId, const char* qualifiedName, const char* typeName, EndpointUse streamUse)
    : FlowNode(nodeId),
      qualifiedName_(qualifiedName),
      typeName_(typeName),
      streamUse_(streamUse),
      parameterPushSocket_(context_, zmq::socket_type::push),
      parameterDrops_(LogLevel::Warning, Where("Process"), "parameter message") {}

ZmqStreamNode::~ZmqStreamNode() {
  poller_.reset();
  parameterPushSocket_.close();  // ends its monitor before the watch lets go of the reports
  parameterPushPeers_.Stop(nullptr);
  // The derived node has closed its own sockets by now.
  TerminateZmqContext(context_);
}

void ZmqStreamNode::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                  std::span<const SectionRef> sections) {
  if (!sections.empty()) {
    if (parameterSet.size() < 8) return;
    const auto* set = ser::GetSizePrefixedRoot<ser::ParameterSet>(parameterSet.data());
    const auto* section = ser::FindSection(set, sections.front().section);
    if (section == nullptr) return;
    auto endpoint = [&](const char* key, EndpointUse use) {
      auto value = ser::GetStringAt(ser::FindParameterValue(section, key), 0);
      if (value) CheckEndpoint(typeName_, id, key, *value, use);
      return value;
    };
    const auto stream = endpoint("StreamEP", streamUse_);
    const auto push = endpoint("PubParamPushEP", EndpointUse::Bind);
    const auto pull = endpoint("PubParamPullEP", EndpointUse::Connect);
    if (stream) streamEndpoint_ = *stream;
    if (push) {
      // A socket still bound to the previous endpoint would keep taking peers there.
      if (parameterPushBound_ && *push != parameterPushEndpoint_) UnbindParameterPush();
      parameterPushEndpoint_ = *push;
      parameterPushBound_ = false;
    }
    if (pull) parameterPullEndpoint_ = *pull;
    if (auto v = ser::GetBoolAt(ser::FindParameterValue(section, "EnableEndOfData"), 0)) endOfData_ = *v;
    ReadOwnParameters(section);
    return;
  }

  // A published set: forward it to the other process.
  if (!parameterPushEndpoint_) return;
  zmq::socket_t* socket = SharedPushSocket();
  PeerWatch* peers = SharedPushPeers();
  if (socket == nullptr) {
    // Bound at BuildUp; a set published before it (by a node built up earlier) binds it now.
    BindParameterPush();
    socket = &parameterPushSocket_;
    peers = &parameterPushPeers_;
  }
  switch (SendBound(*socket, peers, parameterSet, "PubParamPushEP", HeldSet)) {
    case PeerWatch::Sent::Queued:
      SetSent();
      break;
    case PeerWatch::Sent::Held:
    case PeerWatch::Sent::HoldBegun:
      break;  // told when it leaves the watch
    case PeerWatch::Sent::Refused:
      DropSets(1, peers != nullptr ? peers->WhyNotQueued(*socket) : "the socket is not bound");
      break;
  }
}

void ZmqStreamNode::SetSent() {
  if (setDrops_) setDrops_->FlushIfDue();
  CVLOG(LogLevel::Debug) << Where("SetParameters") << " sent Published Parameters";
}

void ZmqStreamNode::DropSets(uint64_t count, const std::string& reason) {
  if (!setDrops_) {
    zmq::socket_t* shared = SharedPushSocket();
    const std::string endpoint = (shared != nullptr ? *shared : parameterPushSocket_).get(zmq::sockopt::last_endpoint);
    setDrops_ = std::make_unique<DropReport>(LogLevel::Error,
                                             "Failed Sending Publish Parameters. " + NodeErrorPrefix(typeName_, id) +
                                                 "PubParamPushEP " +
                                                 (endpoint.empty() ? parameterPushEndpoint_.value_or("") : endpoint),
                                             "published set");
  }
  setDrops_->Drop(reason, count);
}

void ZmqStreamNode::HeldHanded(uint8_t /*tag*/) { SetSent(); }

void ZmqStreamNode::HeldDropped(uint8_t /*tag*/, uint64_t count, const std::string& reason) { DropSets(count, reason); }

void ZmqStreamNode::HandHeldSets() {
  if (parameterPushPeers_.HeldCount() != 0) (void)parameterPushPeers_.HandHeld(parameterPushSocket_, *this);
}

void ZmqStreamNode::BindParameterPush() {
  if (!parameterPushEndpoint_ || parameterPushBound_ || SharedPushSocket() != nullptr) return;
  const std::string& endpoint = *parameterPushEndpoint_;
  if (endpoint.empty()) ThrowFlowConfigurationError("Endpoint must be configured");
  setDrops_.reset();  // its lines name the endpoint bound now
  parameterPushPeers_.Start(context_, parameterPushSocket_);
  Open("PubParamPushEP", endpoint, EndpointUse::Bind,
       [&] { BindPushSocket(parameterPushSocket_, endpoint, std::nullopt); });
  parameterPushBound_ = true;
  TellBoundEndpoint(typeName_, id, "PubParamPushEP", endpoint, parameterPushSocket_.get(zmq::sockopt::last_endpoint));
}

int32_t ZmqStreamNode::CheckedHighWaterMark(const char* key, int32_t value) const {
  // libzmq refuses a negative mark only at the bind or connect, where its EINVAL reads as a bad
  // endpoint.
  if (value < 0)
    ThrowFlowConfigurationError(NodeErrorPrefix(typeName_, id) + key + " = " + std::to_string(value) +
                                " refused: expected 0 (no limit) or more messages");
  return value;
}

bool ZmqStreamNode::PublishReceived(const zmq::message_t& message) {
  std::span<const uint8_t> set;
  std::string fault = CheckParameterMessage(MessageBytes(message), scratch_, set);
  if (!fault.empty()) {
    parameterDrops_.Drop(fault);
    return false;
  }
  if (services != nullptr) services->GetEvents().Publish(this, set);
  return true;
}

PeerWatch::Sent ZmqStreamNode::SendBound(zmq::socket_t& socket, PeerWatch* peers, std::span<const uint8_t> bytes,
                                         const char* key, HeldTag tag) {
  const zmq::const_buffer message(bytes.data(), bytes.size());
  if (peers == nullptr)
    return socket.send(message, zmq::send_flags::dontwait) ? PeerWatch::Sent::Queued : PeerWatch::Sent::Refused;
  const PeerWatch::Sent sent = peers->Send(socket, message, tag, *this);
  if (sent == PeerWatch::Sent::HoldBegun) {
    CVLOG(LogLevel::Debug) << NodeErrorPrefix(typeName_, id) << key << " " << socket.get(zmq::sockopt::last_endpoint)
                           << " holds what it cannot queue, up to " << HandshakeHoldLimit.count()
                           << " ms, for a connection still completing its handshake";
  }
  return sent;
}

void ZmqStreamNode::FlushSetDrops() {
  if (setDrops_) setDrops_->Flush();
}

void ZmqStreamNode::UnbindParameterPush() {
  if (!parameterPushBound_) return;
  // The sets held for a connection in its handshake, then what is queued, within the tear-down's
  // allowance each.
  parameterPushPeers_.FlushHeld(parameterPushSocket_, *this, std::chrono::steady_clock::now() + TearDownDrain,
                                [this] { return services != nullptr && services->CheckStop(); });
  FlushSetDrops();  // those dropped now, while the lines still name this endpoint
  parameterPushPeers_.Stop(&parameterPushSocket_);
  // Unbinding would drop the sets still queued for a connected peer although they were sent.
  CloseDraining(context_, parameterPushSocket_, zmq::socket_type::push);
  parameterPushBound_ = false;
}

void CloseDraining(zmq::context_t& context, zmq::socket_t& socket, zmq::socket_type type,
                   std::chrono::milliseconds linger) {
  // Closing with a bounded linger lets what is queued leave (without a peer nothing waits) and
  // frees the endpoint before this returns; the socket is replaced by a fresh one of the same type.
  socket.set(zmq::sockopt::linger, static_cast<int>(std::max<int64_t>(linger.count(), 0)));
  CloseReleasing(context, socket);
  socket = zmq::socket_t(context, type);
}

bool CloseDrainingUntilGone(zmq::context_t& context, zmq::socket_t& socket, zmq::socket_type type,
                            std::chrono::milliseconds linger) {
  linger = std::max(linger, std::chrono::milliseconds(0));
  socket.set(zmq::sockopt::linger, static_cast<int>(linger.count()));
  const std::string endpoint = socket.get(zmq::sockopt::last_endpoint);
  // libzmq's linger timer starts once the close has reached its I/O thread, after this.
  const auto closed = std::chrono::steady_clock::now();
  const auto gone = WaitForRelease(
      context, socket, endpoint, [&socket] { socket.close(); }, true);
  socket = zmq::socket_t(context, type);
  return gone - closed >= linger;
}

void ZmqStreamNode::ClosePoller() {
  if (poller_) poller_->RemoveAll();
  poller_.reset();
}

}  // namespace Quillon::Corvane
