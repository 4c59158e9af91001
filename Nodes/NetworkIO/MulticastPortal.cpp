#include "Nodes/NetworkIO/MulticastPortal.hpp"

#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "Common/Log.hpp"

namespace Quillon::Corvane {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

void ThrowIfFailed(const boost::system::error_code& ec, const char* operation) {
  if (ec) throw std::system_error(std::error_code(ec), operation);
}

}  // namespace

struct MulticastPortal::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  udp::socket sendSocket{io};
  udp::endpoint destination;
  udp::socket receiveSocket{io};  // until set up; then its descriptor is the portal's own
  int receiveFd = -1;
  std::thread ioThread;
  std::atomic<int64_t> receiveTimeoutMs{0};  // as set on the receiving socket; 0: none yet

  // A receive counts itself in, then looks at `closed`; Close sets `closed`, then looks at the count
  // (both sequentially consistent): one of them sees the other, and Close waits for the count to
  // drop to 0 before the descriptor goes.
  std::atomic<bool> closed{false};
  std::atomic<int> receivers{0};  // threads inside a receive on the socket

  void Leave() {
    if (receivers.fetch_sub(1) == 1 && closed.load()) receivers.notify_all();
  }

  std::mutex closeMutex;
  bool closeDone = false;
  boost::system::error_code closeError;

  ~Impl() {
    if (receiveFd >= 0) ::close(receiveFd);
  }

  // A wait in the kernel ends with EAGAIN after this; EINTR on every signal, SA_RESTART or not.
  void SetReceiveTimeout(int64_t ms) {
    if (receiveTimeoutMs.load(std::memory_order_relaxed) == ms) return;
    receiveTimeoutMs.store(ms, std::memory_order_relaxed);
    const timeval timeout{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
    ::setsockopt(receiveFd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
};

MulticastPortal::MulticastPortal(const MulticastPortalConfig& config) : impl_(std::make_unique<Impl>()) {
  Impl& p = *impl_;
  boost::system::error_code ec;
  p.destination = udp::endpoint(config.senderAddress, config.senderPort);
  p.sendSocket.open(config.senderAddress.is_v4() ? udp::v4() : udp::v6(), ec);
  ThrowIfFailed(ec, "open");

  const asio::ip::address& listen = config.listenAddress;
  if (!listen.is_unspecified()) {
    // A join on a named interface exists for IPv4 only: refuse other addresses before anything binds.
    (void)listen.to_v4();
    (void)config.receiverAddress.to_v4();
  }
  p.receiveSocket.open(listen.is_v4() ? udp::v4() : udp::v6(), ec);
  ThrowIfFailed(ec, "open");
  // Several portals of one host (a source and a sink, two processes) bind the same port.
  p.receiveSocket.set_option(udp::socket::reuse_address(true), ec);
  ThrowIfFailed(ec, "set_option");
  // Linux delivers a group's datagrams only to sockets bound to the wildcard or to the group
  // itself, never to one bound to an interface address; the interface is chosen by the join.
  const bool bindGroup = !listen.is_unspecified() && config.receiverAddress.is_multicast();
  p.receiveSocket.bind(udp::endpoint(bindGroup ? config.receiverAddress : listen, config.receiverPort), ec);
  ThrowIfFailed(ec, "bind");
  if (listen.is_unspecified()) {
    p.receiveSocket.set_option(asio::ip::multicast::join_group(config.receiverAddress), ec);
  } else {
    // The listen address names the interface of the join; that form exists for IPv4 only.
    p.receiveSocket.set_option(asio::ip::multicast::join_group(config.receiverAddress.to_v4(), listen.to_v4()), ec);
  }
  ThrowIfFailed(ec, "set_option");
  // Linux would otherwise hand this socket the datagrams of every group any socket of the host
  // joined on its port; a source hears only its own group.
  if (config.receiverAddress.is_v4()) {
    const int off = 0;
    if (::setsockopt(p.receiveSocket.native_handle(), IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) != 0)
      throw std::system_error(errno, std::generic_category(), "set_option");
  }
  // Out of the I/O context's reactor, which would otherwise wake its thread for every datagram.
  p.receiveFd = p.receiveSocket.release(ec);
  ThrowIfFailed(ec, "open");

  // The I/O thread takes no signals: an interrupt must reach the thread that waits for data.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  try {
    p.ioThread = std::thread([&io = p.io] { io.run(); });
  } catch (const std::system_error&) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

MulticastPortal::~MulticastPortal() {
  try {
    Close();
  } catch (const std::exception& e) {
    CVLOG(LogLevel::Error) << "MulticastPortal: closing failed: " << e.what();
  }
  // A portal destroyed on its own I/O thread could not join it; let it finish on its own.
  if (impl_->ioThread.joinable()) impl_->ioThread.detach();
}

size_t MulticastPortal::Send(std::span<const uint8_t> datagram) {
  boost::system::error_code ec;
  const size_t sent =
      impl_->sendSocket.send_to(asio::buffer(datagram.data(), datagram.size()), impl_->destination, 0, ec);
  ThrowIfFailed(ec, "send_to");
  return sent;
}

size_t MulticastPortal::Receive(std::span<uint8_t> buffer) {
  for (;;) {
    const ReceiveOutcome outcome = ReceiveDatagram(buffer);
    if (outcome.status == ReceiveStatus::Interrupted) continue;
    return outcome.status == ReceiveStatus::Datagram ? outcome.size : 0;
  }
}

MulticastPortal::ReceiveOutcome MulticastPortal::ReceiveDatagram(std::span<uint8_t> buffer,
                                                                 std::chrono::milliseconds limit) {
  return ReceiveDatagram(buffer, {}, limit);
}

MulticastPortal::ReceiveOutcome MulticastPortal::ReceiveDatagram(std::span<uint8_t> head, std::span<uint8_t> tail,
                                                                 std::chrono::milliseconds limit) {
  Impl& p = *impl_;
  p.receivers.fetch_add(1);
  if (p.closed.load()) {
    p.Leave();
    return {ReceiveStatus::Closed, 0, {}};
  }
  // Straight from the socket on the caller's thread, as a plain receive loop does: one system call
  // per datagram, no hand-over between threads. Without a limit of the caller's, the kernel's
  // still ends the wait once an hour, so that a signal always ends it too (EINTR).
  p.SetReceiveTimeout(limit.count() < 0 ? 3'600'000 : std::max<int64_t>(limit.count(), 1));
  iovec io[2] = {{head.data(), head.size()}, {tail.data(), tail.size()}};
  msghdr message{};
  message.msg_iov = io;
  message.msg_iovlen = 2;
  // MSG_TRUNC makes the count the datagram's own length, so that an oversized one is told apart
  // although Linux truncates it to the buffer.
  const ssize_t n = ::recvmsg(p.receiveFd, &message, MSG_TRUNC);
  const int error = n < 0 ? errno : 0;
  const bool closed = p.closed.load();
  p.Leave();
  // Close shuts the socket down, which ends a wait with 0 bytes.
  if (closed) return {ReceiveStatus::Closed, 0, {}};
  if (n < 0) {
    if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK) return {ReceiveStatus::Interrupted, 0, {}};
    return {ReceiveStatus::Failed, 0, std::error_code(error, std::generic_category())};
  }
  const auto bytes = static_cast<size_t>(n);
  if (bytes > head.size() + tail.size()) return {ReceiveStatus::Oversized, bytes, {}};
  return {ReceiveStatus::Datagram, bytes, {}};
}

void MulticastPortal::Close() {
  Impl& p = *impl_;
  std::lock_guard closeLock(p.closeMutex);
  if (p.closeDone) return;
  if (p.ioThread.joinable() && std::this_thread::get_id() == p.ioThread.get_id())
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  p.closed.store(true);
  if (p.receivers.load() > 0) {
    // Wakes a receive waiting in the kernel (it returns 0 bytes) and makes one about to begin
    // return at once. Linux does so for an unconnected UDP socket too, while it answers ENOTCONN.
    ::shutdown(p.receiveFd, SHUT_RD);
    for (int inside = p.receivers.load(); inside > 0; inside = p.receivers.load()) p.receivers.wait(inside);
  }
  // Only now, with no receive left on it, may the socket's descriptor go.
  if (p.receiveFd >= 0 && ::close(std::exchange(p.receiveFd, -1)) != 0)
    p.closeError = boost::system::error_code(errno, boost::system::generic_category());
  p.guard.reset();
  if (p.ioThread.joinable()) p.ioThread.join();
  p.closeDone = true;
  ThrowIfFailed(p.closeError, "close");
}

}  // namespace Quillon::Corvane
