// The watch of a bound socket's peers, shared by its tender and the socket's owner: the owner sends
// under the watch's lock, a pass at a time as a node's calls do, while another thread makes
// connections come and go (plain TCP clients that leave in their handshake, and ZeroMQ receivers
// that take a message and leave) and reads the counts, and the tender takes in the reports between
// the owner's passes. Built a second time under ThreadSanitizer (tests/CMakeLists.txt).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "Nodes/NetworkIO/ZmqPeers.hpp"
#include "Nodes/NetworkIO/ZmqSockets.hpp"

using namespace Quillon::Corvane;

namespace {

using Clock = std::chrono::steady_clock;

// A bound on every wait, long enough for a loaded machine: a lost report fails the test instead of
// hanging it.
constexpr std::chrono::milliseconds kGenerous{20'000};

// Asks `done` until it answers true; false when that has not happened within the generous time.
template <class Done>
bool Until(Done done) {
  const auto deadline = Clock::now() + kGenerous;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Opens a TCP connection to `port` on loopback, waits for the 10 bytes of signature the bound socket
// sends first (it has accepted the connection) and closes it, inside the handshake. False when
// something failed.
bool PassBy(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool signed_ = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  uint8_t signature[10];
  for (size_t got = 0; signed_ && got < sizeof signature;) {
    pollfd item{fd, POLLIN, 0};
    const ssize_t n = poll(&item, 1, static_cast<int>(kGenerous.count())) == 1
                          ? read(fd, signature + got, sizeof signature - got)
                          : 0;
    signed_ = n > 0;
    got += n > 0 ? static_cast<size_t>(n) : 0;
  }
  close(fd);
  return signed_;
}

// Connects a PULL socket to `endpoint`, waits for its first message (the handshake went through on
// both sides) and closes it. False when no message came.
bool ReceiveOneAndLeave(zmq::context_t& context, const std::string& endpoint) {
  zmq::socket_t receiver(context, zmq::socket_type::pull);
  receiver.set(zmq::sockopt::linger, 0);
  receiver.connect(endpoint);
  zmq::pollitem_t item{receiver.handle(), 0, ZMQ_POLLIN, 0};
  if (zmq::poll(&item, 1, kGenerous) != 1) return false;
  zmq::message_t message;
  return receiver.recv(message, zmq::recv_flags::dontwait).has_value();
}

// What leaves the watch after it was held; told on the owner's thread, under the lock.
struct CountedEnds final : PeerWatch::HeldEnds {
  void HeldHanded(uint8_t /*tag*/) override { ++handed; }
  void HeldDropped(uint8_t /*tag*/, uint64_t count, const std::string& /*reason*/) override { dropped += count; }
  uint64_t handed = 0;
  uint64_t dropped = 0;
};

}  // namespace

// Every connection is counted once and every peer that left is taken off the count, whichever
// thread read its reports; every message given to the watch is queued, refused, handed or dropped.
// The watch is started again on a fresh socket for each round, as a node's runs do.
TEST(PeerWatchThreads, TheTenderAndTheSendingOwnerShareTheWatchWhileConnectionsComeAndGo) {
  constexpr int Rounds = 3;
  constexpr uint64_t Passing = 300;       // plain TCP clients a round, each leaving in its handshake
  constexpr uint64_t EveryReceiver = 10;  // a ZeroMQ receiver after every tenth of them
  constexpr uint64_t Receivers = Passing / EveryReceiver;
  zmq::context_t context;
  zmq::context_t peerContext;  // the receivers', as in another process
  PeerWatch watch;
  for (int round = 0; round < Rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // As a sink's build-up: the watch first, so that no connection goes uncounted, then the bind.
    zmq::socket_t socket(context, zmq::socket_type::push);
    watch.Start(context, socket, std::chrono::milliseconds(50));
    std::string endpoint;
    {
      const PeerWatch::Lock locked = watch.Locked();
      BindPushSocket(socket, "tcp://127.0.0.1:*", std::nullopt);
      endpoint = socket.get(zmq::sockopt::last_endpoint);
    }
    const auto port = static_cast<uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));

    std::atomic<bool> churned{false};
    std::atomic<uint64_t> failures{0};
    std::atomic<uint64_t> backwards{0};  // counts read from this thread that went back
    std::thread churn([&] {
      uint64_t lastAccepted = 0;
      for (uint64_t passed = 0; passed < Passing; ++passed) {
        if (!PassBy(port)) failures.fetch_add(1);
        if (passed % EveryReceiver == 0 && !ReceiveOneAndLeave(peerContext, endpoint)) failures.fetch_add(1);
        // Read by a thread that neither sends nor tends.
        const uint64_t accepted = watch.AcceptedSoFar();
        if (accepted < lastAccepted || watch.PeersSoFar() < 0) backwards.fetch_add(1);
        lastAccepted = accepted;
        (void)watch.Tended();
        (void)watch.Holds();
      }
      churned.store(true);
    });

    // The owner: a pass of sends under the lock at a time, as a sink's Process, until the churn ends.
    CountedEnds ends;
    uint64_t given = 0;
    uint64_t queued = 0;
    uint64_t refused = 0;
    const std::vector<uint8_t> frame(256, static_cast<uint8_t>(round));
    while (!churned.load()) {
      const PeerWatch::Lock locked = watch.Locked();
      if (watch.HeldCount() != 0) (void)watch.HandHeld(socket, ends);
      for (int i = 0; i < 4; ++i, ++given) {
        switch (watch.Send(socket, zmq::buffer(frame), 1, ends)) {
          case PeerWatch::Sent::Queued:
            ++queued;
            break;
          case PeerWatch::Sent::Held:
          case PeerWatch::Sent::HoldBegun:
            break;
          case PeerWatch::Sent::Refused:
            ++refused;
            (void)watch.WhyNotQueued(socket);
            break;
        }
      }
      (void)watch.Peers();
    }
    churn.join();
    EXPECT_EQ(failures.load(), 0u);
    EXPECT_EQ(backwards.load(), 0u);

    // A last connection while the owner makes no call: only the tender takes in its reports.
    EXPECT_TRUE(PassBy(port));
    const uint64_t connections = Passing + Receivers + 1;
    EXPECT_TRUE(Until([&] { return watch.AcceptedSoFar() == connections && watch.PeersSoFar() == 0; }))
        << watch.AcceptedSoFar() << " of " << connections << " accepted, " << watch.PeersSoFar() << " connected";
    EXPECT_GT(watch.Tended(), 0u);

    // As a sink's tear-down: what is held leaves under the lock, then the tender ends, the watch
    // with it, and the socket closes.
    {
      PeerWatch::Lock locked = watch.Locked();
      watch.FlushHeld(socket, ends, Clock::now());
      EXPECT_EQ(watch.HeldCount(), 0u);
      EXPECT_EQ(watch.Peers(true), 0);
      locked.unlock();
    }
    watch.Stop(&socket);
    CloseReleasing(context, socket);
    EXPECT_EQ(queued + refused + ends.handed + ends.dropped, given)
        << queued << " queued, " << refused << " refused, " << ends.handed << " handed, " << ends.dropped << " dropped";
    EXPECT_GT(queued, 0u);  // the receivers took some
  }
}
