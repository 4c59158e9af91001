#pragma once
// The connection to a simulator of the radar target on this machine: QLRPC over TCP to
// "localhost" at the settings' SimPort, with fixed identity answers (sample id 1659359474, OTP
// version 2) and the simulator's log messages (type 7) written to the log as
// "SimLog(<call id>): <text>" instead of being delivered.
//
// Construction connects (the I/O library's system error when nobody accepts) and starts reading;
// the socket's I/O context runs on one task of a thread pool of twice the processors. A pool thread
// that cannot be started (no memory or address space for its stack) fails the construction with the
// system error, after the threads started before it are joined.
// Destruction stops the I/O context, joins the pool, writes what was handed over and not yet sent as
// far as the socket takes it without waiting (so a cancel sent just before goes out ahead of the
// close), closes the socket (completing pending sends with false) and lets go of the callbacks, then
// the I/O context goes.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "Service/Connection/Settings/ConnectionParameters.hpp"
#include "Service/Connection/Sim/AsioTCPConnection.hpp"

namespace Quillon {

// The simulator's port and the I/O context the socket lives on.
class Connector {
 public:
  explicit Connector(uint32_t port) : port_(port) {}

  // A socket connected to "localhost" at the port: the resolved endpoints are tried in order
  // until one accepts; resolver and connect errors are thrown as boost::system::system_error.
  boost::asio::ip::tcp::socket connect();

 protected:
  uint32_t port_ = 50001;
  boost::asio::io_context io_;
};

class CorvaneSimConnection final : public Connector, public AsioTCPConnection {
 public:
  static constexpr uint64_t kSampleId = 1659359474;
  static constexpr uint32_t kOtpVersion = 2;
  // Byte 3 of a message from the simulator that is a line of its log.
  static constexpr uint8_t kLogMessage = 7;

  explicit CorvaneSimConnection(const ConnectionParameters& settings);
  ~CorvaneSimConnection() override;

  uint64_t GetSampleID() override;
  uint32_t GetOtpVersion() override;
  void Send(const uint8_t* buffer, size_t length, SendCompletion completion) override;
  void Send(const uint8_t* header, size_t headerLength, const uint8_t* data, size_t dataLength,
            SendCompletion completion) override;
  void SetCallbacks(MessageCallback onMessage, ErrorCallback onError) override;
  bool ProcessPkg(const QLRPCMessage& message) override;

  // Threads of the pool (twice the processors, two when the system does not tell).
  static unsigned PoolThreads();

  // For tests: called on the constructing thread before each pool thread starts, with its index; an
  // exception it throws fails that start as the system's refusal to create a thread would.
  using ThreadStartHook = void (*)(unsigned index);
  static void SetThreadStartHook(ThreadStartHook hook);

 private:
  // Ends the pool: lets its threads finish their tasks and joins them.
  void JoinPool();

  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  // The pool: its threads run the tasks posted to `tasks_` until `tasksWork_` is reset.
  boost::asio::io_context tasks_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> tasksWork_;
  std::vector<std::thread> threads_;
};

}  // namespace Quillon
