#pragma once
// The peers of a bound ZeroMQ socket, and what a send does that the socket cannot queue while a
// connection is still in its handshake: the message is held, in order, and handed to the socket
// once it takes it, never waited for, so that no peer, silent or slow, holds a run up.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <zmq.hpp>

namespace Quillon::Corvane {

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
// can be told apart: no peer, or the peers' high-water mark. Every send looks at the reports, a
// millisecond after the last look at most and at most ReportsPerLook of them a look, whether it is
// queued or not: what the monitor reports is taken in as it comes and never piles up (a report
// costs a few hundred bytes until it is read), and an accept is known within a millisecond of the
// send after it. A report carries no time: an accepted connection is stamped with the time of the
// last look that found no report waiting, before which it cannot have been reported, so that it is
// never taken for newer than it is (a peer accepted long before would otherwise have messages held
// for it as for one just accepted).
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
  // Where the watch reads the time: the steady clock, or a test's.
  using Now = Clock::time_point (*)();

  // The reports a look takes in at most; those left wait for the next send, which looks at once.
  static constexpr int ReportsPerLook = 256;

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
  // Reads the time from `now` from here on (a test's clock; before Start).
  void UseClock(Now now) { now_ = now; }
  // Stops watching; called before `socket` closes, or after it closed (which ended the monitor).
  // What is still held goes untold (FlushHeld first).
  void Stop(zmq::socket_t* socket);
  bool Watching() const { return watching_; }
  // Looks at the reports when a look is due (a socket that sends seldom: each pass of its node).
  void Tend() { LookIfDue(now_()); }
  // The connected peers; `fresh`: after reading the reports waiting now.
  int Peers(bool fresh = false);
  // At most how many of the connected peers have completed their handshake (those that take
  // messages), after reading the reports waiting now: the connections whose handshake succeeded,
  // no more than are connected. A peer that never completes one (it never speaks, or is refused)
  // is not among them.
  int CompletedAtMost();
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
  // As the reports read so far tell, without a look: the connections accepted since Start, and the
  // peers connected.
  uint64_t AcceptedSoFar() const { return accepted_; }
  int PeersSoFar() const { return peers_; }

 private:
  struct Held {
    zmq::message_t message;
    uint8_t tag = 0;
    Clock::time_point until;  // dropped then unless handed
  };

  // Takes in what the monitor has reported, ReportsPerLook reports at most.
  void ReadReports(Clock::time_point at);
  // ReadReports a millisecond after the last look, or at once while reports are left over. A look
  // costs as much as several drops (one that finds no report asks the kernel): a stream of sends
  // looks once a millisecond, which is how late a change of peers can be told.
  void LookIfDue(Clock::time_point at) {
    if (watching_ && (leftOver_ || at - lastRead_ >= std::chrono::milliseconds(1))) ReadReports(at);
  }
  // AfterFailedSend at lookedAt_.
  Retry RetryAfterFailedSend(zmq::socket_t& socket);
  // HandHeld; `at` is the time now.
  bool HandHeldAt(zmq::socket_t& socket, HeldEnds& ends, Clock::time_point at);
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
  uint64_t completed_ = 0;   // handshakes that succeeded since Start
  uint64_t heldFor_ = 0;     // accepted_ when the last hold began: those connections had theirs
  bool takeUpDue_ = false;   // a handshake succeeded that the socket may not have taken up yet
  bool justLooked_ = false;  // AfterFailedSend read the reports; the next Peers need not
  bool refusing_ = false;    // the last send the socket was given was refused
  std::chrono::milliseconds holdLimit_ = HandshakeHoldLimit;
  Now now_ = &Clock::now;
  Clock::time_point lastAccepted_;  // the stamp of the last connection the reports told accepted
  Clock::time_point drainedAt_;     // the last look that left no report waiting (or Start)
  bool leftOver_ = false;           // the last look left reports waiting
  Clock::time_point lookedAt_;
  std::deque<Held> held_;
  int heldCap_ = -1;  // the socket's high-water mark, read at the first hold; 0 no limit
  std::atomic<uint64_t> holds_{0};
  int reasonPeers_ = -1;  // the peer count reason_ was made for; -1: none made
  std::string reason_;
  Clock::time_point lastRead_;
};

}  // namespace Quillon::Corvane
