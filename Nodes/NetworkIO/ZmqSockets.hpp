#pragma once
// The sockets of the ZeroMQ nodes: the description of a socket to make, the poller that waits on a
// node's PULL sockets (which a wake-up raised by another thread ends), the PUSH socket set-up, and
// the closes of a bound socket that return once its endpoint is free.
//
// Every socket gets ZMQ_LINGER 0 before it is bound or connected: what is still queued when a
// socket closes is dropped, so a missing peer never holds up a tear-down. The exceptions are the
// sink's stream socket and the parameter push socket at tear-down (CloseDraining): what they were
// given still reaches a connected peer, bounded by TearDownDrain.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <zmq.hpp>

namespace Quillon::Corvane {

// One socket to make.
struct ZmqEndpoint {
  std::string endpoint;  // transport://address
  int32_t socketType = ZMQ_PULL;
  int32_t receiveHighWaterMark = 0;
  bool hasReceiveHighWaterMark = false;
  bool connect = true;  // false binds
};

// An eventfd another thread raises to end a wait of the node's poller (Interrupt).
class ZmqWakeUp {
 public:
  ZmqWakeUp();
  ~ZmqWakeUp();
  ZmqWakeUp(const ZmqWakeUp&) = delete;
  ZmqWakeUp& operator=(const ZmqWakeUp&) = delete;

  void Raise();    // any thread
  bool Consume();  // true when it had been raised
  // True from a Raise until the Consume that spends it; lets a node that takes waiting messages
  // without polling send a raised wake-up through the poll, which reports it.
  bool Raised() const { return pending_.load(std::memory_order_acquire) != 0; }
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::atomic<uint64_t> pending_{0};  // raised and not yet consumed; never below the eventfd's count
};

class ZmqPoller {
 public:
  // Ready: messages were received. TimedOut: nothing in time. Woken: a ZmqWakeUp was raised.
  // Signal: a signal interrupted the wait (EINTR).
  enum class WaitEnd { Ready, TimedOut, Woken, Signal };
  using Received = std::vector<std::pair<std::string, zmq::message_t>>;

  explicit ZmqPoller(int64_t defaultTimeoutMs) : defaultTimeout(defaultTimeoutMs) {}

  // Waits for input on every socket (timeout -1: no limit; none: the default timeout) and receives
  // at most one message from each ready socket, in the order the sockets were registered. With a
  // `wakeUp`, raising it ends the wait (WaitEnd::Woken, nothing received).
  Received Wait(std::optional<int64_t> timeoutMs = std::nullopt, ZmqWakeUp* wakeUp = nullptr);
  // The same wait, receiving nothing: Ready says that a socket holds a message, which the caller
  // takes from the socket itself. Allocates nothing once it has waited with a wake-up.
  WaitEnd Poll(std::optional<int64_t> timeoutMs = std::nullopt, ZmqWakeUp* wakeUp = nullptr);
  WaitEnd LastWaitEnd() const { return lastEnd_; }

  // Registers the socket stored under `endpoint` for input.
  void Register(const std::string& endpoint);
  // Unregisters and closes every socket.
  void RemoveAll();

  int64_t defaultTimeout = 0;
  std::map<std::string, zmq::socket_t> sockets;

 private:
  std::vector<std::map<std::string, zmq::socket_t>::iterator> registered_;  // registration order
  std::vector<zmq::pollitem_t> items_;
  WaitEnd lastEnd_ = WaitEnd::TimedOut;
};

// Makes the described socket in `context`, sets its options (RefuseOldProtocolPeers where it
// binds), connects or binds it and registers it with the poller. An endpoint already in the poller
// goes on with the socket it has, which is neither set up nor connected again.
void AddPollerEndpoint(ZmqPoller& poller, zmq::context_t& context, const ZmqEndpoint& description);

// Before a bind: the socket refuses a connection whose peer speaks ZMTP 1.0 or 2.0 (libzmq before
// 4.0), which libzmq does once the socket has a ZAP domain. libzmq takes any client whose first
// bytes are not a ZMTP 3 greeting for a peer of ZMTP 1.0: a program that is not ZeroMQ and speaks
// first (an HTTP request, a probe's bytes) would otherwise take a share of a PUSH socket's messages
// and read them as its own protocol, and put what it sends into a PULL socket as messages. No
// ZAP handler is in the node's context, so a ZMTP 3 peer is taken as before.
void RefuseOldProtocolPeers(zmq::socket_t& socket);

// Prepares a PUSH socket (RefuseOldProtocolPeers) and binds it; an empty endpoint is
// FlowConfigurationError "Endpoint must be configured".
void BindPushSocket(zmq::socket_t& socket, const std::string& endpoint, std::optional<int32_t> sendHighWaterMark);

// Close a bound socket and return once its endpoint is free: libzmq closes the listener
// on its I/O thread after the call has returned, and until then a bind to the same endpoint (the
// next BuildUp) would fail. CloseReleasing closes with the linger the socket has; frames still
// queued leave after it has returned.
void CloseReleasing(zmq::context_t& context, zmq::socket_t& socket);

// Terminates a context, repeating while a signal interrupts the termination.
void TerminateZmqContext(zmq::context_t& context) noexcept;

// How long a closing socket may still send what is queued for a connected peer.
constexpr std::chrono::milliseconds TearDownDrain{1000};

// Closes `socket` with a bounded linger (TearDownDrain unless less is given) and puts a fresh
// socket of `type` in its place.
void CloseDraining(zmq::context_t& context, zmq::socket_t& socket, zmq::socket_type type,
                   std::chrono::milliseconds linger = TearDownDrain);
// The same, returning once libzmq has destroyed the socket: when everything queued has left, or
// when the linger has ended and libzmq discarded what was left, without a count. True in the second
// case, or where the two cannot be told apart (the last message left as the linger ended).
bool CloseDrainingUntilGone(zmq::context_t& context, zmq::socket_t& socket, zmq::socket_type type,
                            std::chrono::milliseconds linger);

}  // namespace Quillon::Corvane
