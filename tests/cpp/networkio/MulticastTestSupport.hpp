#pragma once
// Shared by the multicast tests: a fixture that moves the test process into a private network
// namespace, a plain POSIX socket as peer, and portal configurations.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "Nodes/NetworkIO/MulticastPortal.hpp"
#include "kit/PrivateNetwork.hpp"

namespace MulticastTesting {

using Bytes = std::vector<uint8_t>;
using Quillon::Corvane::MulticastPortalConfig;
namespace TestKit = Quillon::Corvane::TestKit;

class MulticastTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { namespaceError_ = TestKit::EnterPrivateNetwork(); }
  void SetUp() override { ASSERT_EQ(namespaceError_, "") << "no private network namespace"; }
  static inline std::string namespaceError_;
};

// ---- peers ----

class Socket {
 public:
  Socket() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() { close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  void SendTo(const char* group, uint16_t port, const Bytes& bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, group, &to.sin_addr);
    ASSERT_EQ(sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(bytes.size()))
        << std::strerror(errno);
  }
  // Bound to the port on every address and joined to the group.
  void Join(const char* group, uint16_t port) const {
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << std::strerror(errno);
    ip_mreq membership{};
    inet_pton(AF_INET, group, &membership.imr_multiaddr);
    ASSERT_EQ(setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership), 0);
  }
  // The next datagram; a generous deadline turns a lost datagram into a failure instead of a hang.
  Bytes Receive() const {
    pollfd fd{fd_, POLLIN, 0};
    if (poll(&fd, 1, 60'000) != 1) {
      ADD_FAILURE() << "no datagram arrived";
      return {};
    }
    Bytes bytes(70'000);
    const ssize_t n = recv(fd_, bytes.data(), bytes.size(), 0);
    bytes.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return bytes;
  }

 private:
  int fd_;
};

inline MulticastPortalConfig Config(const char* sendTo, const char* listen, const char* group, uint16_t port = 54321) {
  MulticastPortalConfig c;
  c.senderAddress = boost::asio::ip::make_address(sendTo);
  c.senderPort = port;
  c.listenAddress = boost::asio::ip::make_address(listen);
  c.receiverAddress = boost::asio::ip::make_address(group);
  c.receiverPort = port;
  return c;
}

}  // namespace MulticastTesting
