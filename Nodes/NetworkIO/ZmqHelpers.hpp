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
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <zmq.hpp>

#include "Common/DropReport.hpp"
#include "Core/Corvane.hpp"

namespace Quillon::Serialization {
struct ParameterSection;
}

namespace Quillon::Corvane {

// --- endpoints ---------------------------------------------------------------------------------
//
// What a node's endpoint keys take (each node has a ZeroMQ context of its own, so inproc:// would
// reach no other node), as the linked libzmq resolves a host on the node's socket:
//   bind     tcp://HOST:PORT  HOST *, an IPv4 address, [an IPv6 address] or an interface of this
//                             host with an address ([*] and [interface] for IPv6); a %ZONE
//                             (interface name or number) may follow; a host name only where the
//                             linked libzmq looks one up to bind (4.3.5 on); PORT 1..65535, or *
//                             (or 0) for any free port
//            ipc://PATH       a file path (at most 107 bytes), @NAME (abstract), or * for a new file
//   connect  tcp://[SOURCE;]HOST:PORT  HOST a host name (letters, digits, - and _ in dot-separated
//                             labels, a last dot allowed), an IPv4 or [IPv6] address with an
//                             optional %ZONE; PORT 1..65535; SOURCE as a bind's HOST:PORT but not *
//            ipc://PATH       as a bind's, but not *
// A socket takes IPv6 (ZMQ_IPV6) when its endpoint has a host in brackets (WantsIpv6); every host
// of the endpoint is then resolved for IPv6, IPv4 addresses mapped.
enum class EndpointUse { Bind, Connect };

// What is wrong with `endpoint` for `use` and what was expected; empty when it is usable. Reads the
// text alone, but for an interface name, which is looked up among this host's interfaces; a host
// name is looked up by libzmq when it connects, not here.
std::string EndpointFault(std::string_view endpoint, EndpointUse use);

// True when a socket of `endpoint` must take IPv6: a host in brackets.
bool WantsIpv6(std::string_view endpoint);
// Sets ZMQ_IPV6 on `socket` when WantsIpv6(endpoint); before it binds or connects.
void AllowIpv6(zmq::socket_t& socket, std::string_view endpoint);

// FlowConfigurationError "<type> node <id>: <key> = "<endpoint>" refused: <fault>" when the
// endpoint is not usable. An empty endpoint passes: the node's BuildUp says it is missing.
void CheckEndpoint(std::string_view typeName, uint32_t nodeId, std::string_view key, const std::string& endpoint,
                   EndpointUse use);

// Runs `open` (the bind or connect of `endpoint`) and turns a libzmq failure into a
// FlowConfigurationError naming the node, the key, the endpoint, libzmq's text and what is expected.
// A bind of an ipc file path is refused so first when a live socket holds the path (libzmq would
// remove its file and take the path over) or when another kind of file is there; a socket file no
// one listens on is bound as libzmq does.
void OpenEndpoint(std::string_view typeName, uint32_t nodeId, std::string_view key, const std::string& endpoint,
                  EndpointUse use, const std::function<void()>& open);

// True when `endpoint` leaves libzmq to choose where a bind goes: a tcp port * or 0, or ipc://*.
bool WildcardEndpoint(std::string_view endpoint);
// An Info line naming the node, the key and `bound` (ZMQ_LAST_ENDPOINT after the bind) when
// `endpoint` is a wildcard; nothing otherwise.
void TellBoundEndpoint(std::string_view typeName, uint32_t nodeId, std::string_view key, std::string_view endpoint,
                       std::string_view bound);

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

// Closes `socket` with a bounded linger (TearDownDrain unless less is given) and puts a fresh
// socket of `type` in its place.
void CloseDraining(zmq::context_t& context, zmq::socket_t& socket, zmq::socket_type type,
                   std::chrono::milliseconds linger = TearDownDrain);
// The same, returning once libzmq has destroyed the socket: when everything queued has left, or
// when the linger has ended and libzmq discarded what was left, without a count. True in the second
// case, or where the two cannot be told apart (the last message left as the linger ended).
bool CloseDrainingUntilGone(zmq::context_t& context, zmq::socket_t& socket, zmq::socket_type type,
                            std::chrono::milliseconds linger);

// How long a message a bound socket could not queue is held for a connection still in its
// handshake (PeerWatch::Send), and how long after its accept a connection can have messages held
// for it. A handshake takes a few round trips and its messages leave when it ends; the limit
// matters only for a peer that stalls in its handshake or never speaks (a port scan, a client that
// is not ZeroMQ), whose held messages are then dropped. A second, what the tear-down gives what is
// queued (TearDownDrain), leaves room for an I/O thread starved on a loaded machine and is short
// beside libzmq's own limit for a handshake (ZMQ_HANDSHAKE_IVL, 30 s).
constexpr std::chrono::milliseconds HandshakeHoldLimit{1000};

// The peers connected to a bound socket, counted from its monitor's reports of accepted and closed
// connections (a peer still completing its handshake counts), so that a send that cannot be queued
// can be told apart: no peer, or the peers' high-water mark. Reads the reports only when asked, a
// millisecond apart at most.
//
// It also follows the handshakes, for the messages it holds (Send): a bound socket takes a
// connection's messages only once its own side of the handshake is through, which may be after the
// peer has seen its side succeed. libzmq 4.3.4 reports a handshake's end without saying whose it is
// (a success with the value 0, a failure with an error code, both with the bound endpoint), and
// closes a failed connection, which it then reports by its descriptor; a connection that closes
// with a mismatched socket type gets no handshake report at all. So the watch counts: accepted
// connections less ended handshakes, and never more than the connections still open. The count may
// hold a connection that has ended; it never misses one that has not.
//
// A message the socket cannot queue while a connection accepted less than the hold limit ago may
// still be in its handshake is held, a copy, in order, and handed to the socket before anything
// sent after it once the socket takes it: nothing waits, so a peer that never speaks holds no
// run up. A held message is dropped when it has been held for the limit, or when no connection is
// left in its handshake and the socket still takes nothing; at most the socket's high-water mark of
// messages are held (none more, as libzmq's own queue). Each leaves through HeldEnds.
class PeerWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // What became of a message given to Send.
  enum class Sent {
    Queued,     // the socket took it
    Held,       // held for a connection still in its handshake
    HoldBegun,  // held, the first for the connections accepted since the last hold began
    Refused,    // neither: no peer, or the peers' high-water mark (WhyNotQueued says which)
  };
  // What a send that the socket could not queue may still hope for (AfterFailedSend).
  enum class Retry { No, Now, Hold };

  // Told of each held message as it leaves the watch, by the tag it was given with.
  class HeldEnds {
   public:
    virtual void HeldHanded(uint8_t tag) = 0;
    virtual void HeldDropped(uint8_t tag, uint64_t count, const std::string& reason) = 0;

   protected:
    ~HeldEnds() = default;
  };

  PeerWatch() = default;
  ~PeerWatch();
  PeerWatch(const PeerWatch&) = delete;
  PeerWatch& operator=(const PeerWatch&) = delete;

  // Starts watching `socket` (before it binds, so that no connection goes uncounted); messages are
  // held for up to `holdLimit`.
  void Start(zmq::context_t& context, zmq::socket_t& socket, std::chrono::milliseconds holdLimit = HandshakeHoldLimit);
  // Stops watching; called before `socket` closes, or after it closed (which ended the monitor).
  // What is still held goes untold (FlushHeld first).
  void Stop(zmq::socket_t* socket);
  bool Watching() const { return watching_; }
  int Peers();
  // The accepted connections that may still be in their handshake.
  int Handshaking();
  // After a send that `socket` (the watched one) could not queue: Now when a handshake has ended
  // since the socket last took up new connections (it takes them up now: send again); Hold when a
  // connection accepted less than the hold limit ago may still be in its handshake; No otherwise
  // (no peer, or the peers' high-water mark).
  Retry AfterFailedSend(zmq::socket_t& socket);
  // Sends `message` on `socket` (the watched one) without waiting: behind the held messages, which
  // go first (HandHeld); held when the socket cannot queue it and AfterFailedSend says Hold.
  Sent Send(zmq::socket_t& socket, zmq::const_buffer message, uint8_t tag, HeldEnds& ends);
  // Hands `socket` the held messages it takes now, in order, and drops those whose time is up (all
  // of them once no connection is left in its handshake). True when none is held.
  bool HandHeld(zmq::socket_t& socket, HeldEnds& ends);
  // HandHeld, waiting for the socket to take them until `deadline` (a tear-down); drops what is
  // left then. A signal ends the wait when `stopAsked` says so; otherwise the wait goes on.
  void FlushHeld(zmq::socket_t& socket, HeldEnds& ends, Clock::time_point deadline,
                 const std::function<bool()>& stopAsked = {});
  size_t HeldCount() const { return held_.size(); }
  // The holds begun since Start; any thread may ask.
  uint64_t Holds() const { return holds_.load(std::memory_order_relaxed); }
  // When the last send the socket could not queue looked at the reports: the time of its drop.
  Clock::time_point LookedAt() const { return lookedAt_; }
  // Why a message could not be queued now (valid until the next call).
  const std::string& WhyNotQueued(zmq::socket_t& socket);

 private:
  struct Held {
    zmq::message_t message;
    uint8_t tag = 0;
    Clock::time_point until;  // dropped then unless handed
  };

  // Takes in what the monitor has reported; unless `now`, only a millisecond after the last look.
  void ReadReports(Clock::time_point at, bool now);
  // True when `socket` can take a message within `timeout`. A poll takes up at once the connections
  // libzmq has handed the socket, which it does before it reports their handshake's success; a send
  // looks for them only when a millisecond has passed since it last did.
  static bool Writable(zmq::socket_t& socket, std::chrono::milliseconds timeout);
  Sent Hold(zmq::socket_t& socket, zmq::const_buffer message, uint8_t tag);
  // Drops the first `count` held messages, told by tag with why the socket took none.
  void DropHeld(size_t count, zmq::socket_t& socket, HeldEnds& ends);

  bool watching_ = false;
  zmq::socket_t reports_;  // the reading end of the monitor
  int peers_ = 0;
  int handshaking_ = 0;      // accepted connections that may still be in their handshake
  uint64_t accepted_ = 0;    // connections accepted since Start
  uint64_t heldFor_ = 0;     // accepted_ when the last hold began: those connections had theirs
  bool takeUpDue_ = false;   // a handshake succeeded that the socket may not have taken up yet
  bool justLooked_ = false;  // AfterFailedSend read the reports; the next Peers need not
  std::chrono::milliseconds holdLimit_ = HandshakeHoldLimit;
  Clock::time_point lastAccepted_;  // when the reports last told of an accepted connection
  Clock::time_point lookedAt_;
  std::deque<Held> held_;
  int heldCap_ = -1;  // the socket's high-water mark, read at the first hold; 0 no limit
  std::atomic<uint64_t> holds_{0};
  int reasonPeers_ = -1;  // the peer count reason_ was made for; -1: none made
  std::string reason_;
  Clock::time_point lastRead_;
};

inline std::span<const uint8_t> MessageBytes(const zmq::message_t& message) {
  return {static_cast<const uint8_t*>(message.data()), message.size()};
}

// Sink and source: the published-parameter paths to and from another process.
class ZmqStreamNode : public FlowNode, protected PeerWatch::HeldEnds {
 public:
  // `typeName` names the node in texts; `streamUse` is what it does with StreamEP.
  ZmqStreamNode(uint32_t nodeId, const char* qualifiedName, const char* typeName, EndpointUse streamUse);
  ~ZmqStreamNode() override;

  // With section references: the keys, endpoints checked. Without: a published set, sent on the
  // parameter push endpoint (bound at BuildUp, or by the first set that comes before it).
  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;

  // Publishes a message from the parameter pull endpoint into the flow when it verifies; drops
  // it otherwise, told by parameterDrops_ (a Warning). True when published.
  bool PublishReceived(const zmq::message_t& message);

  bool ParameterPushBound() const { return parameterPushBound_; }
  // The endpoint the parameter push socket is bound to (a wildcard port resolved); empty when
  // unbound.
  std::string BoundParameterPushEndpoint() {
    return parameterPushBound_ ? parameterPushSocket_.get(zmq::sockopt::last_endpoint) : std::string();
  }

 protected:
  // The node's own keys, read from the section after the shared ones.
  virtual void ReadOwnParameters(const Serialization::ParameterSection* section) = 0;
  // A bound socket of the node's own that published sets go out on instead of the parameter push
  // socket (the sink's stream socket, when PubParamPushEP names its endpoint); null otherwise.
  virtual zmq::socket_t* SharedPushSocket() { return nullptr; }
  // The watch of SharedPushSocket's peers.
  virtual PeerWatch* SharedPushPeers() { return nullptr; }
  // Binds the parameter push socket when PubParamPushEP is set and not shared (BuildUp), so that a
  // peer that connects before the first published set receives every set.
  void BindParameterPush();
  void UnbindParameterPush();
  void ClosePoller();
  // Tells the sets not told yet (TearDown).
  void FlushSetDrops();
  // What a message sent with SendBound is, for the watch that may hold it.
  enum HeldTag : uint8_t { HeldSet, HeldFrame };
  // PeerWatch::Send of `bytes` on the bound `socket` watched by `peers` (a plain send without one),
  // the first hold for new connections told at Debug with the node and `key`.
  PeerWatch::Sent SendBound(zmq::socket_t& socket, PeerWatch* peers, std::span<const uint8_t> bytes, const char* key,
                            HeldTag tag);
  // Hands the parameter push socket the sets it holds once it takes them (Process).
  void HandHeldSets();
  // A published set went out; `count` could not, for `reason` (told through setDrops_).
  void SetSent();
  void DropSets(uint64_t count, const std::string& reason);
  // A held set left the watch.
  void HeldHanded(uint8_t tag) override;
  void HeldDropped(uint8_t tag, uint64_t count, const std::string& reason) override;
  // The bind or connect of `endpoint` for `key`, a libzmq failure named.
  void Open(std::string_view key, const std::string& endpoint, EndpointUse use, const std::function<void()>& open) {
    OpenEndpoint(typeName_, id, key, endpoint, use, open);
  }
  // `value` of the high-water mark `key`; FlowConfigurationError naming both when negative.
  int32_t CheckedHighWaterMark(const char* key, int32_t value) const;
  // "<qualified class name>::<function>"
  std::string Where(const char* function) const { return std::string(qualifiedName_) + "::" + function; }

  const char* qualifiedName_;
  const char* typeName_;
  EndpointUse streamUse_;
  bool endOfData_ = true;
  zmq::context_t context_;
  std::optional<std::string> parameterPushEndpoint_;
  bool parameterPushBound_ = false;
  zmq::socket_t parameterPushSocket_;
  PeerWatch parameterPushPeers_;
  std::string streamEndpoint_;
  std::optional<std::string> parameterPullEndpoint_;
  std::unique_ptr<ZmqPoller> poller_;
  std::vector<uint64_t> scratch_;
  DropReport parameterDrops_;
  std::unique_ptr<DropReport> setDrops_;  // made at the first set the push socket cannot queue after a bind
};

}  // namespace Quillon::Corvane
