#include "Nodes/NetworkIO/MulticastPortal.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <thread>

#include "Common/Log.hpp"

namespace Quillon::Corvane {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

void ThrowIfFailed(const boost::system::error_code& ec, const char* operation) {
  if (ec) throw std::system_error(std::error_code(ec), operation);
}

// Memory for the one receive start in flight: a start is posted only after the previous receive
// completed, which was after the previous start ran and gave its memory back. Larger requests (or
// a second one, which does not happen) go to the heap.
class StartSlot {
 public:
  void* Allocate(size_t bytes) {
    if (bytes <= sizeof storage_ && !used_.exchange(true, std::memory_order_acquire)) return storage_;
    return ::operator new(bytes);
  }
  void Deallocate(void* p) {
    if (p == storage_)
      used_.store(false, std::memory_order_release);
    else
      ::operator delete(p);
  }

 private:
  alignas(std::max_align_t) unsigned char storage_[256];
  std::atomic<bool> used_{false};
};

template <class T>
struct StartSlotAllocator {
  using value_type = T;
  explicit StartSlotAllocator(StartSlot* s) : slot(s) {}
  template <class U>
  StartSlotAllocator(const StartSlotAllocator<U>& other) : slot(other.slot) {}  // NOLINT: rebinding
  T* allocate(size_t n) { return static_cast<T*>(slot->Allocate(n * sizeof(T))); }
  void deallocate(T* p, size_t) { slot->Deallocate(p); }
  template <class U>
  bool operator==(const StartSlotAllocator<U>& other) const {
    return slot == other.slot;
  }
  template <class U>
  bool operator!=(const StartSlotAllocator<U>& other) const {
    return slot != other.slot;
  }
  StartSlot* slot;
};

}  // namespace

struct MulticastPortal::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  udp::socket sendSocket{io};
  udp::endpoint destination;
  udp::socket receiveSocket{io};
  std::thread ioThread;
  int wake = -1;  // eventfd the completion writes; a wait on it is one a signal can interrupt
  StartSlot startSlot;

  std::mutex mutex;  // guards the fields below
  bool pending = false;
  bool complete = false;
  bool closed = false;
  std::span<uint8_t> target;  // the caller's buffer the pending receive fills
  size_t bytes = 0;
  boost::system::error_code error;

  std::mutex closeMutex;
  bool closeDone = false;
  boost::system::error_code closeError;

  ~Impl() {
    if (wake >= 0) ::close(wake);
  }

  void Wake() {
    const uint64_t one = 1;
    // Can only fail when the counter would overflow, which a handful of writes never reaches.
    [[maybe_unused]] const ssize_t n = ::write(wake, &one, sizeof one);
  }

  // Straight into the caller's buffer. MSG_TRUNC makes the count the datagram's own length, so an
  // oversized one is told apart although Linux truncates it to the buffer.
  void StartReceive(std::span<uint8_t> into) {
    receiveSocket.async_receive(asio::buffer(into.data(), into.size()), MSG_TRUNC,
                                [this](const boost::system::error_code& ec, size_t n) {
                                  {
                                    std::lock_guard lock(mutex);
                                    bytes = ec ? 0 : n;
                                    error = ec;
                                    complete = true;
                                  }
                                  Wake();
                                });
  }

  // The posted start, with its memory in the start slot: a receive allocates nothing.
  struct Start {
    Impl* portal;
    std::span<uint8_t> into;
    using allocator_type = StartSlotAllocator<void>;
    allocator_type get_allocator() const noexcept { return allocator_type(&portal->startSlot); }
    void operator()() const { portal->StartReceive(into); }
  };
};

MulticastPortal::MulticastPortal(const MulticastPortalConfig& config) : impl_(std::make_unique<Impl>()) {
  Impl& p = *impl_;
  p.wake = ::eventfd(0, EFD_CLOEXEC);
  if (p.wake < 0) throw std::system_error(errno, std::generic_category(), "eventfd");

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
  Impl& p = *impl_;
  {
    std::lock_guard lock(p.mutex);
    if (p.closed) return {ReceiveStatus::Closed, 0, {}};
    if (!p.pending) {
      p.pending = true;
      p.complete = false;
      p.target = buffer;
      // The socket is only ever touched on the I/O thread.
      asio::post(p.io, Impl::Start{&p, buffer});
    }
  }
  for (;;) {
    pollfd fd{p.wake, POLLIN, 0};
    const int ready = ::poll(&fd, 1, limit.count() < 0 ? -1 : static_cast<int>(limit.count()));
    if (ready < 0) {
      if (errno == EINTR) return {ReceiveStatus::Interrupted, 0, {}};
      return {ReceiveStatus::Failed, 0, std::error_code(errno, std::generic_category())};
    }
    if (ready == 0) return {ReceiveStatus::Interrupted, 0, {}};
    uint64_t counter = 0;
    [[maybe_unused]] const ssize_t n = ::read(p.wake, &counter, sizeof counter);

    std::unique_lock lock(p.mutex);
    if (p.complete) {
      p.pending = false;
      p.complete = false;
      const size_t bytes = p.bytes;
      const boost::system::error_code error = p.error;
      const bool closed = p.closed;
      lock.unlock();
      if (closed || error == asio::error::operation_aborted) return {ReceiveStatus::Closed, 0, {}};
      if (error) return {ReceiveStatus::Failed, 0, std::error_code(error)};
      // A receive started by an earlier, interrupted call filled that call's buffer.
      if (bytes > p.target.size() || bytes > buffer.size()) return {ReceiveStatus::Oversized, bytes, {}};
      if (bytes > 0 && p.target.data() != buffer.data()) std::memmove(buffer.data(), p.target.data(), bytes);
      return {ReceiveStatus::Datagram, bytes, {}};
    }
    if (p.closed) {
      p.pending = false;
      return {ReceiveStatus::Closed, 0, {}};
    }
  }
}

void MulticastPortal::Close() {
  Impl& p = *impl_;
  std::lock_guard closeLock(p.closeMutex);
  if (p.closeDone) return;
  if (p.ioThread.joinable() && std::this_thread::get_id() == p.ioThread.get_id())
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  {
    std::lock_guard lock(p.mutex);
    p.closed = true;
  }
  // Closing ends a pending receive with operation_aborted; posted after any receive start, so it
  // runs after it.
  asio::post(p.io, [&p] {
    if (p.receiveSocket.is_open()) p.receiveSocket.close(p.closeError);
  });
  p.guard.reset();
  if (p.ioThread.joinable()) p.ioThread.join();
  p.closeDone = true;
  p.Wake();  // a waiter without a pending receive still sees the portal closed
  ThrowIfFailed(p.closeError, "close");
}

}  // namespace Quillon::Corvane
