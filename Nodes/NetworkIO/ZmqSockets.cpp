#include "Nodes/NetworkIO/ZmqSockets.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <system_error>

#include "Core/CorvaneExceptions.hpp"
#include "Nodes/NetworkIO/ZmqEndpoints.hpp"

namespace Quillon::Corvane {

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
    if (description.connect) {
      socket.connect(description.endpoint);
    } else {
      RefuseOldProtocolPeers(socket);
      socket.bind(description.endpoint);
    }
  }
  poller.Register(description.endpoint);
}

void RefuseOldProtocolPeers(zmq::socket_t& socket) { socket.set(zmq::sockopt::zap_domain, "corvane"); }

void BindPushSocket(zmq::socket_t& socket, const std::string& endpoint, std::optional<int32_t> sendHighWaterMark) {
  if (endpoint.empty()) ThrowFlowConfigurationError("Endpoint must be configured");
  socket.set(zmq::sockopt::linger, 0);
  RefuseOldProtocolPeers(socket);
  AllowIpv6(socket, endpoint);
  if (sendHighWaterMark) socket.set(zmq::sockopt::sndhwm, *sendHighWaterMark);
  socket.bind(endpoint);
}

void TerminateZmqContext(zmq::context_t& context) noexcept {
  // cppzmq's close repeats zmq_ctx_term while it fails with EINTR.
  context.close();
}

}  // namespace Quillon::Corvane
