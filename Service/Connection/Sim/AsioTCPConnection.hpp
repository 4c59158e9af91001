#pragma once
// QLRPC messages over a connected TCP socket: the byte stream in each direction is the plain
// concatenation of messages (24-bit length L, then L + 5 more bytes).
//
// Everything on the socket runs on the thread that runs its I/O context (the owner starts it):
// reading (from construction on: whatever the socket holds, up to a buffer of 64 KiB, cut into
// messages that are handed on one by one before the next read starts; a message larger than the
// buffer has its rest read into it directly), writes (Send only posts them) and every completion
// and callback. Delivered messages come from a pool that Recycle refills, so that a steady stream
// allocates nothing. What the peer sends is untrusted: any length is read as it says (at most 16 MiB + 8),
// and a peer that closes or fails, also in the middle of a message, ends reading with one Error
// line and one call of the error callback (a callback set after the failure gets that call too).
//
// Every Send completes exactly once: on the I/O thread when its writes finished or one failed, or,
// for sends still pending when the owner shuts the connection down, with false then. Messages go out
// whole and in the order given: the I/O thread writes them without blocking, as far as the socket
// takes them, and waits for room when it is full. Closing never drops a message handed over before
// while the socket still takes bytes: the owner stops the I/O thread, writes what is left as far as
// the socket takes it without waiting (FlushWithoutWaiting), then shuts down; so a target that stops
// reading cannot hold the close up. Messages that arrive while no message callback is set are
// dropped with a Debug line; ClearCallbacks returns once no callback runs, and none runs afterwards.
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Service/Connection/CorvaneConnection.hpp"

namespace Quillon {

class AsioTCPConnection : public CorvaneConnection {
 public:
  // Takes the connected socket and starts reading.
  explicit AsioTCPConnection(boost::asio::ip::tcp::socket socket);
  ~AsioTCPConnection() override;
  AsioTCPConnection(const AsioTCPConnection&) = delete;
  AsioTCPConnection& operator=(const AsioTCPConnection&) = delete;

  std::string Description() override;
  // 0, with a Warning: the socket does not tell.
  uint64_t GetSampleID() override;
  uint32_t GetOtpVersion() override;
  void UpdateBusSpeed() override {}
  void Send(const uint8_t* buffer, size_t length, SendCompletion completion) override;
  // The header, then (when that succeeded) the data.
  void Send(const uint8_t* header, size_t headerLength, const uint8_t* data, size_t dataLength,
            SendCompletion completion) override;
  void SetCallbacks(MessageCallback onMessage, ErrorCallback onError) override;
  void Poll(uint32_t /*timeoutMs*/) override {}
  void Recycle(std::unique_ptr<QLRPCMessage> message) override;

  // A received message, before it goes to the message callback: true when the connection consumed
  // it itself. I/O thread.
  virtual bool ProcessPkg(const QLRPCMessage& message);

 protected:
  // For the owner, once the I/O thread has stopped: writes the messages handed over and not yet
  // written (the rest of one begun first) as far as the socket takes them now; a full socket or an
  // error ends it, and Shutdown completes what is left with false.
  void FlushWithoutWaiting();
  // For the owner, once the I/O thread has stopped: closes the socket, completes every pending send
  // with false and lets go of the callbacks. Later sends complete with false at once.
  void Shutdown();

 private:
  // One message waiting to be written, with the bytes of it already written.
  struct Outgoing {
    const uint8_t* header = nullptr;
    size_t headerLength = 0;
    const uint8_t* data = nullptr;
    size_t dataLength = 0;
    SendCompletion completion;
    size_t written = 0;
  };

  // Queues a message; the I/O thread is woken when it is not writing already.
  void Enqueue(Outgoing message);
  // Writes queued messages without blocking until the queue is empty or the socket full; then, when
  // `waitForRoom`, waits for room on the I/O thread and goes on. I/O thread, or the owner once that
  // has stopped.
  void WriteQueued(bool waitForRoom);
  // Removes the first queued message and runs its completion.
  void FinishFirst(bool ok);
  void ReadMore();
  void OnRead(const boost::system::error_code& error, size_t read);
  void OnMessageReceived(std::unique_ptr<QLRPCMessage> message);
  // Reading has ended for good: the error callback runs once.
  void ReceiveFailed();

  static constexpr size_t kLengthBytes = 3;
  static constexpr size_t kReceiveBufferSize = size_t{64} << 10;

  std::vector<uint8_t> received_;  // I/O thread only: bytes read, not yet handed on, from the start
  size_t filled_ = 0;
  QLRPCMessagePool pool_;
  boost::asio::ip::tcp::socket socket_;

  std::mutex callbackMutex_;  // held while a callback runs
  MessageCallback onMessage_;
  ErrorCallback onError_;
  bool receiveFailed_ = false;  // guarded by callbackMutex_
  bool failureReported_ = false;

  std::mutex sendMutex_;
  std::deque<Outgoing> writes_;  // guarded by sendMutex_; written from the front
  bool writing_ = false;         // guarded by sendMutex_: the I/O thread writes or waits for room
  bool shutDown_ = false;        // guarded by sendMutex_
};

}  // namespace Quillon
