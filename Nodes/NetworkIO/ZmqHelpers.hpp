#pragma once
// What the ZeroMQ nodes ("zmqSink", "zmqSource", "zmqFlowControl") share: the description of a
// socket to make, the poller that waits on a node's PULL sockets, the PUSH socket set-up, the
// checks of received messages, and the published-parameter forwarding of sink and source.
//
// Messages (single-part, integers little-endian):
//   stream      uint32 n, then n bytes of a SignalFrame: one finished size-prefixed frame
//   end of data the empty stream message
//   parameters  one size-prefixed ParameterSet, as SetParameters received it
//   command     "Run" | "Break" | "Block" | "Stop", no terminator
//
// Every socket gets ZMQ_LINGER 0 before it is bound or connected: what is still queued when a
// socket closes is dropped, so a missing peer never holds up a tear-down. The exceptions are the
// sink's stream socket and the parameter push socket at tear-down (CloseDraining): what they were
// given still reaches a connected peer, bounded by TearDownDrain.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>
#include <zmq.hpp>

#include "Common/DropReport.hpp"
#include "Core/Corvane.hpp"

namespace Quillon::Serialization {
struct ParameterSection;
}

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

// Makes the described socket in `context`, sets its options, connects or binds it and registers it
// with the poller. An endpoint already in the poller goes on with the socket it has, which is
// neither set up nor connected again.
void AddPollerEndpoint(ZmqPoller& poller, zmq::context_t& context, const ZmqEndpoint& description);

// Prepares a PUSH socket and binds it; an empty endpoint is FlowConfigurationError "Endpoint must
// be configured".
void BindPushSocket(zmq::socket_t& socket, const std::string& endpoint, std::optional<int32_t> sendHighWaterMark);

// Close a bound socket and return once its endpoint is free: libzmq closes the listener
// on its I/O thread after the call has returned, and until then a bind to the same endpoint (the
// next BuildUp) would fail. CloseReleasing closes with the linger the socket has; frames still
// queued leave after it has returned.
void CloseReleasing(zmq::context_t& context, zmq::socket_t& socket);

// Terminates a context, repeating while a signal interrupts the termination.
void TerminateZmqContext(zmq::context_t& context) noexcept;

// Why a received message cannot be taken, or empty when it can: a stream message must be a
// verified size-prefixed SignalFrame of exactly its own length, a parameter message a verified
// size-prefixed ParameterSet. `scratch` holds an aligned copy when the message is not aligned
// for the verifier; `aligned` then points into it. `knownLayout`, given by a caller that restamps the
// frame, receives the FrameRecord::LayoutFact bits the check found of a frame it takes
// (FrameRecord::CheckIncoming); without it the check is the plain one.
std::string CheckStreamMessage(std::span<const uint8_t> message, std::vector<uint64_t>& scratch,
                               std::span<const uint8_t>& aligned, uint8_t* knownLayout = nullptr);
std::string CheckParameterMessage(std::span<const uint8_t> message, std::vector<uint64_t>& scratch,
                                  std::span<const uint8_t>& aligned);

// What a message on an endpoint that carries both frames and parameter sets is, told by its bytes
// alone (the tables share their first two slots: a set's sections and semantic sit where a frame's
// sequence number and timestamp do):
//   EndOfData     the empty message;
//   Frame         a root table with a tag, state changes or signals (no set has them); or whose
//                 first field does not refer to a vector of offsets past the table, 4-aligned and
//                 whole inside the message (its length and as many offsets); or, without a first
//                 field, whose second field holds 8 bytes (a timestamp); or with no field at all
//                 (an empty set reads the same and would change nothing); and any message without
//                 a readable root table, which the frame check refuses;
//   ParameterSet  a root table without those three fields whose first field refers to a vector of
//                 offsets past the table, 4-aligned and whole inside the message (where writers
//                 put a set's sections), or, without a first field, whose second field is too
//                 short for a timestamp.
// Every frame this project writes is a frame by this rule: its builders put nothing after a root
// table that holds only a sequence number (and a timestamp), and a frame stamped in a root of its
// own (StampTimestamp) stores a tag.
// A message classified as a set is checked as one and never taken as a frame. Reads a fixed
// number of bytes and allocates nothing.
enum class SharedMessageKind { EndOfData, Frame, ParameterSet };
SharedMessageKind ClassifySharedMessage(std::span<const uint8_t> message);

// How long a closing socket may still send what is queued for a connected peer.
constexpr std::chrono::milliseconds TearDownDrain{1000};

// Closes `socket` with the bounded linger above and puts a fresh socket of `type` in its place.
void CloseDraining(zmq::context_t& context, zmq::socket_t& socket, zmq::socket_type type);

inline std::span<const uint8_t> MessageBytes(const zmq::message_t& message) {
  return {static_cast<const uint8_t*>(message.data()), message.size()};
}

// Sink and source: the published-parameter paths to and from another process.
class ZmqStreamNode : public FlowNode {
 public:
  ZmqStreamNode(uint32_t nodeId, const char* qualifiedName);
  ~ZmqStreamNode() override;

  // Without section references: a published set, sent on the parameter push endpoint.
  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;

  // Publishes a message from the parameter pull endpoint into the flow when it verifies; drops
  // it otherwise, told by parameterDrops_ (a Warning). True when published.
  bool PublishReceived(const zmq::message_t& message);

  bool ParameterPushBound() const { return parameterPushBound_; }

 protected:
  // The node's own keys, read from the section after the shared ones.
  virtual void ReadOwnParameters(const Serialization::ParameterSection* section) = 0;
  // A bound socket of the node's own that published sets go out on instead of the parameter push
  // socket (the sink's stream socket, when PubParamPushEP names its endpoint); null otherwise.
  virtual zmq::socket_t* SharedPushSocket() { return nullptr; }
  void UnbindParameterPush();
  void ClosePoller();
  // "<qualified class name>::<function>"
  std::string Where(const char* function) const { return std::string(qualifiedName_) + "::" + function; }

  const char* qualifiedName_;
  bool endOfData_ = true;
  zmq::context_t context_;
  std::optional<std::string> parameterPushEndpoint_;
  bool parameterPushBound_ = false;
  zmq::socket_t parameterPushSocket_;
  std::string streamEndpoint_;
  std::optional<std::string> parameterPullEndpoint_;
  std::unique_ptr<ZmqPoller> poller_;
  std::vector<uint64_t> scratch_;
  DropReport parameterDrops_;
};

}  // namespace Quillon::Corvane
