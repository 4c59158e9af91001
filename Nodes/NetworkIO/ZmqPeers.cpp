#include "Nodes/NetworkIO/ZmqPeers.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

namespace Quillon::Corvane {

PeerWatch::~PeerWatch() {
  StopTending();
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
  socket_ = &socket;
  peers_ = 0;
  handshaking_ = 0;
  accepted_ = 0;
  completed_ = 0;
  heldFor_ = 0;
  takeUpDue_ = false;
  justLooked_ = false;
  refusing_ = false;
  holdLimit_ = holdLimit;
  lastAccepted_ = {};
  drainedAt_ = now_();  // no connection before the watch
  lookedAt_ = {};
  heldCap_ = -1;
  holds_ = 0;
  tended_ = 0;
  reasonPeers_ = -1;
  lastRead_ = {};
  watching_ = true;
  // A read that finds nothing makes the next report wake the tender (libzmq signals a reader only
  // once it has found its queue empty).
  ReadReports(drainedAt_);
  const int reportsFd = reports_.get(zmq::sockopt::fd);
  const int socketFd = socket.get(zmq::sockopt::fd);
  (void)stopTender_.Consume();
  // The tender takes no signal: a signal meant to end a wait of the run reaches the run's thread.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  try {
    tender_ = std::thread([this, reportsFd, socketFd] { RunTender(reportsFd, socketFd); });
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    Stop(&socket);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void PeerWatch::StopTending() {
  if (!tender_.joinable()) return;
  stopTender_.Raise();
  tender_.join();
}

void PeerWatch::RunTender(int reportsFd, int socketFd) {
  pollfd items[]{{stopTender_.Fd(), POLLIN, 0}, {reportsFd, POLLIN, 0}, {socketFd, POLLIN, 0}};
  for (;;) {
    // A descriptor readable says that something may have come: a report, or a command for the
    // socket, which the reads below take up (and so make it unreadable again).
    if (poll(items, 3, -1) < 0 && errno != EINTR) return;
    if ((items[0].revents & POLLIN) != 0) return;
    {
      const Lock locked = Locked();
      tended_.fetch_add(1, std::memory_order_relaxed);
      try {
        ReadReports(now_());
        int events = 0;
        size_t size = sizeof events;
        // Has the socket take up its commands: the ends of closed connections among them, which
        // libzmq holds until then.
        (void)zmq_getsockopt(socket_->handle(), ZMQ_EVENTS, &events, &size);
      } catch (const zmq::error_t&) {
        return;  // the context is ending: nothing more will come
      }
    }
    // A millisecond before the next look, as between sends: a flood of connections is taken in a
    // millisecond's worth at a time, not a wake-up for each of its reports and commands.
    if (poll(items, 1, 1) > 0) return;
  }
}

void PeerWatch::Stop(zmq::socket_t* socket) {
  StopTending();
  held_.clear();
  spare_.rebuild();
  if (!watching_) return;
  // The monitor first: it reports into reports_, which must be there to take it.
  if (socket != nullptr && socket->handle() != nullptr) (void)zmq_socket_monitor(socket->handle(), nullptr, 0);
  reports_.close();
  watching_ = false;
  socket_ = nullptr;
  peers_ = 0;
  handshaking_ = 0;
  takeUpDue_ = false;
  reasonPeers_ = -1;
}

void PeerWatch::ReadReports(Clock::time_point at) {
  if (!watching_) return;
  lastRead_ = at;
  // What is read now was reported after the last look that found nothing waiting.
  const Clock::time_point reportedAfter = drainedAt_;
  // Every report waiting: as many as came since the last look, a constant's work each.
  for (;;) {
    zmq::message_t event;
    zmq::message_t address;
    try {
      if (!reports_.recv(event, zmq::recv_flags::dontwait)) {
        drainedAt_ = at;
        break;
      }
      if (event.more()) (void)reports_.recv(address, zmq::recv_flags::dontwait);
    } catch (const zmq::error_t& error) {
      if (error.num() != EINTR) throw;
      continue;  // a signal: read on
    }
    if (event.size() < 2) continue;
    uint16_t kind = 0;
    std::memcpy(&kind, event.data(), sizeof kind);
    switch (kind) {
      case ZMQ_EVENT_ACCEPTED:
        ++peers_;
        ++accepted_;
        ++handshaking_;
        lastAccepted_ = reportedAfter;
        break;
      case ZMQ_EVENT_HANDSHAKE_SUCCEEDED:
        ++completed_;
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
        handshaking_ = std::min(handshaking_, peers_.load());
        break;
      default:
        break;
    }
  }
}

int PeerWatch::Peers(bool fresh) {
  // The reason of a drop right after a failed send looked needs no second look.
  if (justLooked_ && !fresh) {
    justLooked_ = false;
    return peers_;
  }
  justLooked_ = false;
  if (fresh)
    ReadReports(now_());
  else
    LookIfDue(now_());
  return peers_;
}

int PeerWatch::CompletedAtMost() {
  ReadReports(now_());
  return static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(peers_), completed_));
}

int PeerWatch::Handshaking() {
  LookIfDue(now_());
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
  lookedAt_ = now_();
  return RetryAfterFailedSend(socket);
}

PeerWatch::Retry PeerWatch::RetryAfterFailedSend(zmq::socket_t& socket) {
  if (!watching_) return Retry::No;
  // The first send refused after others were not looks at once: a connection accepted since the
  // last look may be why. A flood of refused sends looks a millisecond apart, at the sends.
  if (!refusing_) ReadReports(lookedAt_);
  refusing_ = true;
  justLooked_ = true;
  if (takeUpDue_) {
    takeUpDue_ = false;
    if (Writable(socket, std::chrono::milliseconds(0))) return Retry::Now;
  }
  return handshaking_ > 0 && lookedAt_ - lastAccepted_ < holdLimit_ ? Retry::Hold : Retry::No;
}

PeerWatch::Sent PeerWatch::Send(zmq::socket_t& socket, zmq::const_buffer message, uint8_t tag, HeldEnds& ends) {
  // One clock reading a message: for the look at the reports, when one is due, and for the drop
  // that may follow (LookedAt).
  lookedAt_ = now_();
  LookIfDue(lookedAt_);
  // Nothing overtakes a held message. One still held is inside its connection's limit, and so is
  // this one.
  if (!held_.empty() && !HandHeldAt(socket, ends, lookedAt_)) return Hold(socket, message, tag);
  if (SendCopy(socket, message)) {
    refusing_ = false;
    return Sent::Queued;
  }
  switch (RetryAfterFailedSend(socket)) {
    case Retry::No:
      break;
    case Retry::Now:
      if (!socket.send(spare_, zmq::send_flags::dontwait)) break;
      refusing_ = false;
      return Sent::Queued;
    case Retry::Hold:
      return Hold(socket, message, tag);
  }
  return Sent::Refused;
}

bool PeerWatch::SendCopy(zmq::socket_t& socket, zmq::const_buffer message) {
  if (spare_.size() != message.size()) spare_.rebuild(message.size());
  if (message.size() != 0) std::memcpy(spare_.data(), message.data(), message.size());
  return socket.send(spare_, zmq::send_flags::dontwait).has_value();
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
  return held_.empty() || HandHeldAt(socket, ends, now_());
}

bool PeerWatch::HandHeldAt(zmq::socket_t& socket, HeldEnds& ends, Clock::time_point at) {
  while (!held_.empty()) {
    Held& first = held_.front();
    if (socket.send(first.message, zmq::send_flags::dontwait)) {
      const uint8_t tag = first.tag;
      held_.pop_front();
      ends.HeldHanded(tag);
      continue;
    }
    lookedAt_ = at;
    LookIfDue(lookedAt_);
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
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - now_());
    if (left.count() <= 0) {
      if (now_() >= deadline) break;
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
    ReadReports(now_());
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

}  // namespace Quillon::Corvane
