#include "Service/Connection/Sim/CorvaneSimConnection.hpp"

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <string>
#include <thread>

#include "Common/LittleEndian.hpp"
#include "Common/Log.hpp"
#include "Service/Connection/GuardedCall.hpp"
#include "Service/Connection/QLRPC.hpp"

namespace Quillon {

namespace asio = boost::asio;
using asio::ip::tcp;

tcp::socket Connector::connect() {
  CVLOG(LogLevel::Debug2) << "Quillon::Connector::connect"
                          << " Connecting to "
                          << "localhost"
                          << ":" << port_;
  tcp::resolver resolver(io_);
  const auto endpoints = resolver.resolve("localhost", std::to_string(port_));
  tcp::socket socket(io_);
  asio::connect(socket, endpoints);
  // Requests go out as a header and a payload: without this the payload would wait for the
  // peer's acknowledgement of the header.
  socket.set_option(tcp::no_delay(true));
  CVLOG(LogLevel::Debug2) << "Quillon::Connector::connect"
                          << " Connected";
  return socket;
}

namespace {

std::atomic<CorvaneSimConnection::ThreadStartHook> threadStartHook{nullptr};

}  // namespace

unsigned CorvaneSimConnection::PoolThreads() {
  const unsigned processors = std::thread::hardware_concurrency();
  return processors == 0 ? 2 : 2 * processors;
}

void CorvaneSimConnection::SetThreadStartHook(ThreadStartHook hook) { threadStartHook.store(hook); }

CorvaneSimConnection::CorvaneSimConnection(const ConnectionParameters& settings)
    : Connector(settings.SimPort),
      AsioTCPConnection(connect()),
      work_(io_.get_executor()),
      tasksWork_(tasks_.get_executor()) {
  // A pool of the I/O library would join its threads when one of them fails to start, which never
  // return while it waits for work: its threads are started here, so that a failure ends the ones
  // that did start and leaves with the system error.
  const unsigned count = PoolThreads();
  try {
    threads_.reserve(count);
    for (unsigned index = 0; index < count; ++index) {
      if (const ThreadStartHook hook = threadStartHook.load()) hook(index);
      threads_.emplace_back([this] { tasks_.run(); });
    }
  } catch (...) {
    JoinPool();
    throw;
  }
  asio::post(tasks_, [this] {
    // Every handler guards its callbacks, so nothing should come out of here; if it does, the
    // connection's threads end without taking the process with them.
    GuardedCall("CorvaneSimConnection: the I/O context", [this] { io_.run(); });
  });
}

CorvaneSimConnection::~CorvaneSimConnection() {
  io_.stop();
  JoinPool();
  FlushWithoutWaiting();
  Shutdown();
}

void CorvaneSimConnection::JoinPool() {
  tasksWork_.reset();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

uint64_t CorvaneSimConnection::GetSampleID() {
  CVLOG(LogLevel::Debug2) << "Quillon::CorvaneSimConnection::GetSampleID";
  return kSampleId;
}

uint32_t CorvaneSimConnection::GetOtpVersion() {
  CVLOG(LogLevel::Debug2) << "Quillon::CorvaneSimConnection::GetOtpVersion";
  return kOtpVersion;
}

void CorvaneSimConnection::Send(const uint8_t* buffer, size_t length, SendCompletion completion) {
  CVLOG(LogLevel::Debug2) << "Quillon::CorvaneSimConnection::Send"
                          << " header_len: " << length;
  AsioTCPConnection::Send(buffer, length, std::move(completion));
}

void CorvaneSimConnection::Send(const uint8_t* header, size_t headerLength, const uint8_t* data, size_t dataLength,
                                SendCompletion completion) {
  CVLOG(LogLevel::Debug2) << "Quillon::CorvaneSimConnection::Send"
                          << " header_len: " << headerLength << " pkt_len: " << dataLength;
  AsioTCPConnection::Send(header, headerLength, data, dataLength, std::move(completion));
}

void CorvaneSimConnection::SetCallbacks(MessageCallback onMessage, ErrorCallback onError) {
  CVLOG(LogLevel::Debug2) << "Quillon::CorvaneSimConnection::SetCallbacks";
  AsioTCPConnection::SetCallbacks(std::move(onMessage), std::move(onError));
}

bool CorvaneSimConnection::ProcessPkg(const QLRPCMessage& message) {
  CVLOG(LogLevel::Debug3) << "Quillon::CorvaneSimConnection::ProcessPkg";
  if (message.Size() < QLRPC::kPrefixSize || message.Data()[3] != kLogMessage) return false;
  const auto* text = reinterpret_cast<const char*>(message.Data() + QLRPC::kPrefixSize);
  CVLOG(LogLevel::Info) << "SimLog(" << LittleEndian::Read32(message.Data() + 4)
                        << "): " << std::string(text, message.Size() - QLRPC::kPrefixSize);
  return true;
}

}  // namespace Quillon
