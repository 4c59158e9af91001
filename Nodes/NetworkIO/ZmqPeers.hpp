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
#include <mutex>
#include <string>
#include <thread>
#include <zmq.hpp>

#include "Nodes/NetworkIO/ZmqSockets.hpp"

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
// can be told apart: no peer, or the peers' high-water mark. A thread of the watch's own, the
// tender, takes in the reports as they come, whether the node sends or not (a sink behind a closed
// gate gets no call): it wakes when the monitor reports or when libzmq hands the socket a command,
// a millisecond after its last wake-up at the earliest, and each time reads every report waiting
// and has the socket take up its commands. libzmq lets go of a closed connection (its session and
// pipes: two 16 KB queue blocks and some 2 KB more, about 12 KB of them resident) only once the
// socket has taken up the connection's end, which it does only when the socket is used: so neither
// the reports nor what libzmq keeps of closed connections piles up, whatever the frame rate, and
// the work is a constant per report. Every send looks too, a millisecond after the last look at
// most, reading every report waiting. A report carries no time: an accepted connection is stamped
// with the time of the last look that found no report waiting, before which it cannot have been
// reported, so that it is never taken for newer than it is (a peer accepted long before would
// otherwise have messages held for it as for one just accepted).
//
// The socket, its reports and what they tell are used by one thread at a time, under the watch's
// lock (Locked): the tender takes it for each wake-up, and the socket's owner holds it for every
// method below but Start, Stop and those any thread may ask, and wherever it uses the socket
// itself, from the bind to the close (a node, for each of its calls that does).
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

  // The watch's lock, held while the socket is used.
  using Lock = std::unique_lock<std::mutex>;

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

  // Starts watching `socket` (before it binds, so that no connection goes uncounted) and its
  // tender; messages are held for up to `holdLimit`. From here on the socket is used under Locked.
  void Start(zmq::context_t& context, zmq::socket_t& socket, std::chrono::milliseconds holdLimit = HandshakeHoldLimit);
  // Reads the time from `now` from here on (a test's clock; before Start).
  void UseClock(Now now) { now_ = now; }
  // Stops the tender and the watch; called before `socket` closes (nullptr: after it closed, which
  // ended the monitor). What is still held goes untold (FlushHeld first).
  void Stop(zmq::socket_t* socket);
  bool Watching() const { return watching_; }
  // The watch's lock, which the callers of the methods below hold.
  Lock Locked() const { return Lock(lock_); }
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
  // peers connected; any thread may ask.
  uint64_t AcceptedSoFar() const { return accepted_.load(std::memory_order_relaxed); }
  int PeersSoFar() const { return peers_.load(std::memory_order_relaxed); }
  // The tender's wake-ups since Start; any thread may ask.
  uint64_t Tended() const { return tended_.load(std::memory_order_relaxed); }

 private:
  struct Held {
    zmq::message_t message;
    uint8_t tag = 0;
    Clock::time_point until;  // dropped then unless handed
  };

  // Takes in every report waiting.
  void ReadReports(Clock::time_point at);
  // ReadReports a millisecond after the last look. A look costs as much as several drops (one that
  // finds no report asks the kernel): a stream of sends looks once a millisecond, the tender
  // between them.
  void LookIfDue(Clock::time_point at) {
    if (watching_ && at - lastRead_ >= std::chrono::milliseconds(1)) ReadReports(at);
  }
  // The tender's loop: waits for a report or a command of the socket (`reportsFd`, `socketFd`:
  // their ZMQ_FD) and takes both in, until StopTending.
  void RunTender(int reportsFd, int socketFd);
  void StopTending();
  // AfterFailedSend at lookedAt_.
  Retry RetryAfterFailedSend(zmq::socket_t& socket);
  // HandHeld; `at` is the time now.
  bool HandHeldAt(zmq::socket_t& socket, HeldEnds& ends, Clock::time_point at);
  // True when `socket` can take a message within `timeout`. A poll takes up at once the connections
  // libzmq has handed the socket, which it does before it reports their handshake's success; a send
  // looks for them only when a millisecond has passed since it last did.
  static bool Writable(zmq::socket_t& socket, std::chrono::milliseconds timeout);
  // Sends a copy of `message`, made in spare_: a message the socket did not take keeps its buffer
  // there for the next of its size, so that a stream of refused sends allocates nothing.
  bool SendCopy(zmq::socket_t& socket, zmq::const_buffer message);
  Sent Hold(zmq::socket_t& socket, zmq::const_buffer message, uint8_t tag);
  // Drops the first `count` held messages, told by tag with why the socket took none.
  void DropHeld(size_t count, zmq::socket_t& socket, HeldEnds& ends);

  bool watching_ = false;
  zmq::socket_t* socket_ = nullptr;    // the watched socket
  zmq::socket_t reports_;              // the reading end of the monitor
  std::atomic<int> peers_{0};          // atomic, as accepted_, for the accessors that take no lock
  int handshaking_ = 0;                // accepted connections that may still be in their handshake
  std::atomic<uint64_t> accepted_{0};  // connections accepted since Start
  uint64_t completed_ = 0;             // handshakes that succeeded since Start
  uint64_t heldFor_ = 0;               // accepted_ when the last hold began: those connections had theirs
  bool takeUpDue_ = false;             // a handshake succeeded that the socket may not have taken up yet
  bool justLooked_ = false;            // AfterFailedSend read the reports; the next Peers need not
  bool refusing_ = false;              // the last send the socket was given was refused
  std::chrono::milliseconds holdLimit_ = HandshakeHoldLimit;
  Now now_ = &Clock::now;
  Clock::time_point lastAccepted_;  // the stamp of the last connection the reports told accepted
  Clock::time_point drainedAt_;     // the last look that left no report waiting (or Start)
  Clock::time_point lookedAt_;
  std::deque<Held> held_;
  zmq::message_t spare_;  // the last message the socket did not take, or empty
  int heldCap_ = -1;      // the socket's high-water mark, read at the first hold; 0 no limit
  std::atomic<uint64_t> holds_{0};
  int reasonPeers_ = -1;  // the peer count reason_ was made for; -1: none made
  std::string reason_;
  Clock::time_point lastRead_;
  mutable std::mutex lock_;
  std::thread tender_;
  ZmqWakeUp stopTender_;
  std::atomic<uint64_t> tended_{0};
};

}  // namespace Quillon::Corvane
