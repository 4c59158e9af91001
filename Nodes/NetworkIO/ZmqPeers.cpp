#include "Nodes/NetworkIO/ZmqPeers.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

namespace Quillon::Corvane {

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

}  // namespace Quillon::Corvane
