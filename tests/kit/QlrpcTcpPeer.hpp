#pragma once
// TCP peers for the simulator connection, on plain POSIX sockets bound to 127.0.0.1 at an
// ephemeral port (so they share no code with the connection under test):
//   - RawTcpPeer: accepts one connection and lets the test write and read raw bytes;
//   - QlrpcTcpPeer: a QLRPC target (Platform/Simulated/QlrpcTargetCore.hpp) serving each
//     connection it accepts on a thread of its own until the host closes it.
// Every wait ends on the peer's event or on a generous safety net, never on time alone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Simulated/QlrpcTargetCore.hpp"

namespace Quillon::Corvane::TestKit {

class RawTcpPeer {
 public:
  static constexpr int kSafetyNetMs = 60000;

  // Listens at once; `listen` false leaves the socket bound without listening (connections are
  // refused at its port).
  explicit RawTcpPeer(bool listen = true) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        (listen && ::listen(listener_, 4) != 0)) {
      throw std::runtime_error(std::string("bind/listen: ") + std::strerror(errno));
    }
    socklen_t length = sizeof(address);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~RawTcpPeer() {
    CloseConnection();
    close(listener_);
  }
  RawTcpPeer(const RawTcpPeer&) = delete;
  RawTcpPeer& operator=(const RawTcpPeer&) = delete;

  uint16_t Port() const { return port_; }

  // Waits for the host to connect; false when the safety net ran out or Wake was called.
  bool Accept() {
    pollfd ready{listener_, POLLIN, 0};
    if (poll(&ready, 1, kSafetyNetMs) != 1) return false;
    const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    connection_ = connection;
    return connection >= 0;
  }

  // Ends a wait in Accept or Read from another thread: both give up.
  void Wake() {
    shutdown(listener_, SHUT_RDWR);
    const int connection = connection_;
    if (connection >= 0) shutdown(connection, SHUT_RDWR);
  }

  bool Write(const std::vector<uint8_t>& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = send(connection_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }

  // Exactly `count` bytes; fewer when the host closed or the safety net ran out.
  std::vector<uint8_t> Read(size_t count) {
    std::vector<uint8_t> bytes(count);
    size_t at = 0;
    while (at < count) {
      pollfd ready{connection_, POLLIN, 0};
      if (poll(&ready, 1, kSafetyNetMs) != 1) break;
      const ssize_t n = recv(connection_, bytes.data() + at, count - at, 0);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    bytes.resize(at);
    return bytes;
  }

  // One whole QLRPC message from the host; empty when none came whole.
  std::vector<uint8_t> ReadMessage() {
    std::vector<uint8_t> message = Read(8);
    if (message.size() < 8) return {};
    const size_t length = message[0] | message[1] << 8 | message[2] << 16;
    const std::vector<uint8_t> body = Read(length);
    if (body.size() < length) return {};
    message.insert(message.end(), body.begin(), body.end());
    return message;
  }

  // Until the host closes its end (a read gives 0); false when the safety net ran out.
  bool WaitForHostClose() {
    uint8_t scratch[256];
    for (;;) {
      pollfd ready{connection_, POLLIN, 0};
      if (poll(&ready, 1, kSafetyNetMs) != 1) return false;
      const ssize_t n = recv(connection_, scratch, sizeof(scratch), 0);
      if (n <= 0) return true;
    }
  }

  void CloseConnection() {
    const int connection = connection_.exchange(-1);
    if (connection >= 0) close(connection);
  }

 private:
  int listener_ = -1;
  std::atomic<int> connection_{-1};
  uint16_t port_ = 0;
};

class QlrpcTcpPeer {
 public:
  using Write = std::function<void(const std::vector<uint8_t>&)>;
  enum class Handled {
    No,      // the core answers the message
    Yes,     // the intercept answered it (through `write`); the core never sees it
    Closed,  // the intercept wrote what it wanted; the peer closes the connection now
  };
  // Sees each host message before the core does.
  using Intercept = std::function<Handled(const std::vector<uint8_t>& message, const Write& write)>;

  explicit QlrpcTcpPeer(Platform::Simulated::QlrpcTargetOptions options = {}, Intercept intercept = {})
      : core_(std::move(options)), intercept_(std::move(intercept)) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~QlrpcTcpPeer() {
    stopping_ = true;
    socket_.Wake();
    thread_.join();
  }
  QlrpcTcpPeer(const QlrpcTcpPeer&) = delete;
  QlrpcTcpPeer& operator=(const QlrpcTcpPeer&) = delete;

  uint16_t Port() const { return socket_.Port(); }
  const Platform::Simulated::QlrpcTargetCore& Core() const { return core_; }

 private:
  // Serves the connections it accepts, one after another, until the peer goes.
  void Serve() {
    const Write write = [this](const std::vector<uint8_t>& bytes) { socket_.Write(bytes); };
    while (!stopping_ && socket_.Accept()) {
      for (std::vector<uint8_t> message; !(message = socket_.ReadMessage()).empty();) {
        const Handled handled = intercept_ ? intercept_(message, write) : Handled::No;
        if (handled == Handled::Closed) break;
        if (handled == Handled::Yes) continue;
        core_.Receive(message);
        while (auto reply = core_.NextReply()) socket_.Write(*reply);
      }
      socket_.CloseConnection();
    }
  }

  Platform::Simulated::QlrpcTargetCore core_;
  Intercept intercept_;
  RawTcpPeer socket_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace Quillon::Corvane::TestKit
