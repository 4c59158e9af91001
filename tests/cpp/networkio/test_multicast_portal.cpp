// The multicast portal inside a private network namespace, against plain POSIX sockets. Built a
// second time under ThreadSanitizer (tests/CMakeLists.txt): the portal is shared by the
// node's thread, which receives, and an interrupting thread, which closes it.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/bad_address_cast.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Nodes/NetworkIO/MulticastPortal.hpp"
#include "cpp/networkio/MulticastTestSupport.hpp"

using namespace Quillon::Corvane;
using namespace MulticastTesting;

namespace {

// ---- portal ----

TEST_F(MulticastTest, PortalReceivesPeerDatagramsAndTellsEmptyOversizedAndClosedApart) {
  MulticastPortal portal(Config("224.1.1.2", "0.0.0.0", "224.1.1.1"));
  Socket peer;
  Bytes buffer(1416);
  using S = MulticastPortal::ReceiveStatus;

  peer.SendTo("224.1.1.1", 54321, {1, 2, 3});
  auto outcome = portal.ReceiveDatagram(buffer);
  EXPECT_EQ(outcome.status, S::Datagram);
  ASSERT_EQ(outcome.size, 3u);
  EXPECT_EQ((Bytes(buffer.begin(), buffer.begin() + 3)), (Bytes{1, 2, 3}));

  peer.SendTo("224.1.1.1", 54321, {});
  outcome = portal.ReceiveDatagram(buffer);
  EXPECT_EQ(outcome.status, S::Datagram);
  EXPECT_EQ(outcome.size, 0u);

  // Linux would truncate this one to fit; it must not pass as a 1416-byte datagram.
  peer.SendTo("224.1.1.1", 54321, Bytes(1417, 9));
  peer.SendTo("224.1.1.1", 54321, Bytes(1416, 8));
  outcome = portal.ReceiveDatagram(buffer);
  EXPECT_EQ(outcome.status, S::Oversized);
  EXPECT_EQ(outcome.size, 1417u);
  EXPECT_EQ(portal.Receive(buffer), 1416u);
  EXPECT_EQ(buffer[1415], 8);

  portal.Close();
  portal.Close();
  EXPECT_EQ(portal.ReceiveDatagram(buffer).status, S::Closed);  // at once: the I/O thread is gone
  EXPECT_EQ(portal.Receive(buffer), 0u);
}

// Nothing is held back by a wait that ended: the next call, with another buffer, takes the datagram.
// A datagram may also be split over two buffers.
TEST_F(MulticastTest, AnInterruptedWaitTakesNothingAndADatagramMaySpanTwoBuffers) {
  MulticastPortal portal(Config("224.1.1.2", "0.0.0.0", "224.1.1.1"));
  Socket peer;
  using S = MulticastPortal::ReceiveStatus;
  Bytes first(16);
  EXPECT_EQ(portal.ReceiveDatagram(first, std::chrono::milliseconds(10)).status, S::Interrupted);
  peer.SendTo("224.1.1.1", 54321, {1, 2, 3});
  Bytes second(16);
  auto outcome = portal.ReceiveDatagram(second);
  EXPECT_EQ(outcome.status, S::Datagram);
  EXPECT_EQ(outcome.size, 3u);
  EXPECT_EQ((Bytes(second.begin(), second.begin() + 3)), (Bytes{1, 2, 3}));
  EXPECT_EQ(first, Bytes(16));

  Bytes head(2), tail(3);
  peer.SendTo("224.1.1.1", 54321, {4, 5, 6, 7, 8});
  outcome = portal.ReceiveDatagram(head, tail, std::chrono::milliseconds(-1));
  EXPECT_EQ(outcome.status, S::Datagram);
  EXPECT_EQ(outcome.size, 5u);
  EXPECT_EQ(head, (Bytes{4, 5}));
  EXPECT_EQ(tail, (Bytes{6, 7, 8}));
  peer.SendTo("224.1.1.1", 54321, Bytes(6, 9));
  outcome = portal.ReceiveDatagram(head, tail, std::chrono::milliseconds(-1));
  EXPECT_EQ(outcome.status, S::Oversized);
  EXPECT_EQ(outcome.size, 6u);
}

TEST_F(MulticastTest, CloseReleasesAWaitingReceiveFromAnotherThread) {
  MulticastPortal portal(Config("224.1.1.2", "0.0.0.0", "224.1.1.1"));
  Bytes buffer(64);
  auto waiting = std::async(std::launch::async, [&] { return portal.ReceiveDatagram(buffer); });
  portal.Close();
  EXPECT_EQ(waiting.get().status, MulticastPortal::ReceiveStatus::Closed);
}

// The receive runs on the caller's thread: Close must end it inside the kernel, not only before.
TEST_F(MulticastTest, CloseEndsAReceiveWaitingInTheKernel) {
  MulticastPortal portal(Config("224.1.1.2", "0.0.0.0", "224.1.1.1"));
  Bytes buffer(64);
  std::atomic<pid_t> tid{0};
  auto waiting = std::async(std::launch::async, [&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    return portal.ReceiveDatagram(buffer);
  });
  // /proc names the system call a thread is in ("running" while it runs).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool inside = false;
  while (!inside && std::chrono::steady_clock::now() < deadline) {
    if (const pid_t t = tid.load()) {
      std::ifstream file("/proc/self/task/" + std::to_string(t) + "/syscall");
      if (!file) break;
      long number = -1;
      inside = static_cast<bool>(file >> number) && number == SYS_recvmsg;
    }
    if (!inside) std::this_thread::yield();
  }
  portal.Close();
  EXPECT_EQ(waiting.get().status, MulticastPortal::ReceiveStatus::Closed);
  if (!inside) GTEST_SKIP() << "could not see the receive inside the kernel (/proc unreadable or too slow)";
}

TEST_F(MulticastTest, PortalSendsToItsDestinationAndPortalsShareAReceiverPort) {
  Socket listener;
  listener.Join("224.1.1.2", 54321);
  MulticastPortal first(Config("224.1.1.2", "0.0.0.0", "224.1.1.1"));
  MulticastPortal second(Config("224.1.1.2", "127.0.0.1", "224.1.1.1"));  // joined on lo's address
  EXPECT_EQ(first.Send(Bytes{4, 5}), 2u);
  EXPECT_EQ(listener.Receive(), (Bytes{4, 5}));

  Socket peer;
  peer.SendTo("224.1.1.1", 54321, {6});
  Bytes buffer(16);
  EXPECT_EQ(first.Receive(buffer), 1u);
  EXPECT_EQ(second.Receive(buffer), 1u);
}

TEST_F(MulticastTest, PortalSetUpErrorsNameTheFailedStep) {
  EXPECT_THROW(MulticastPortal(Config("224.1.1.2", "::1", "ff02::1")), boost::asio::ip::bad_address_cast);
  EXPECT_THROW(MulticastPortal(Config("224.1.1.2", "127.0.0.1", "ff02::1")), boost::asio::ip::bad_address_cast);
  try {
    MulticastPortal portal(Config("224.1.1.2", "10.11.12.13", "224.1.1.1"));  // no such interface
    FAIL() << "joined on a foreign interface";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("set_option", 0), 0u) << e.what();
  }
  MulticastPortal portal(Config("224.1.1.2", "0.0.0.0", "224.1.1.1"));
  try {
    portal.Send(Bytes(70'000));
    FAIL() << "sent more than a datagram holds";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("send_to", 0), 0u) << e.what();
  }
}

}  // namespace
