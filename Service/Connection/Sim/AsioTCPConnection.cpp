#include "Service/Connection/Sim/AsioTCPConnection.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "Common/LittleEndian.hpp"
#include "Common/Log.hpp"
#include "Service/Connection/GuardedCall.hpp"
#include "Service/Connection/MessageDump.hpp"
#include "Service/Connection/QLRPC.hpp"

namespace Quillon {

namespace asio = boost::asio;

AsioTCPConnection::AsioTCPConnection(asio::ip::tcp::socket socket)
    : received_(kReceiveBufferSize), socket_(std::move(socket)) {
  // Writes never block the I/O thread or the owner's flush at close; reads are asynchronous anyway.
  socket_.non_blocking(true);
  ReadMore();
}

AsioTCPConnection::~AsioTCPConnection() { Shutdown(); }

std::string AsioTCPConnection::Description() { return "N/A"; }

uint64_t AsioTCPConnection::GetSampleID() {
  CVLOG(LogLevel::Warning) << "AsioTCPConnection does not know the device ID";
  return 0;
}

uint32_t AsioTCPConnection::GetOtpVersion() {
  CVLOG(LogLevel::Warning) << "AsioTCPConnection does not know the OTP version";
  return 0;
}

// --- sending ------------------------------------------------------------------------------------

void AsioTCPConnection::Send(const uint8_t* buffer, size_t length, SendCompletion completion) {
  MessageDump::SentHeader(buffer, length);
  Enqueue(Outgoing{buffer, length, nullptr, 0, std::move(completion)});
}

void AsioTCPConnection::Send(const uint8_t* header, size_t headerLength, const uint8_t* data, size_t dataLength,
                             SendCompletion completion) {
  MessageDump::Sent(header, headerLength, data, dataLength);
  Enqueue(Outgoing{header, headerLength, data, dataLength, std::move(completion)});
}

void AsioTCPConnection::Enqueue(Outgoing message) {
  bool queued = false;
  bool wake = false;
  {
    std::lock_guard lock(sendMutex_);
    if (!shutDown_) {
      writes_.push_back(std::move(message));
      queued = true;
      wake = !std::exchange(writing_, true);
    }
  }
  if (!queued) {  // shut down
    GuardedCall("AsioTCPConnection: a send completion", [&] { message.completion(false); });
    return;
  }
  // The socket is written on the I/O thread; the queue keeps messages whole and in order, also for
  // the owner's flush when the I/O thread stops before this runs.
  if (wake) asio::post(socket_.get_executor(), [this] { WriteQueued(true); });
}

void AsioTCPConnection::WriteQueued(bool waitForRoom) {
  for (;;) {
    Outgoing* message = nullptr;
    {
      std::lock_guard lock(sendMutex_);
      if (writes_.empty() || shutDown_) {
        writing_ = false;
        return;
      }
      message = &writes_.front();  // stays in place: only this thread removes, others append
    }
    const size_t total = message->headerLength + message->dataLength;
    if (message->written == total) {
      FinishFirst(true);
      continue;
    }
    // What is left of the header and the data, in one gathered write.
    const size_t headerDone = std::min(message->written, message->headerLength);
    const size_t dataDone = message->written - headerDone;
    const std::array<asio::const_buffer, 2> pieces{
        asio::buffer(message->header + headerDone, message->headerLength - headerDone),
        asio::buffer(message->data + dataDone, message->dataLength - dataDone)};
    boost::system::error_code error;
    const size_t written = socket_.write_some(pieces, error);  // the socket does not block (constructor)
    if (error == asio::error::would_block || error == asio::error::try_again) {
      if (!waitForRoom) return;
      socket_.async_wait(asio::ip::tcp::socket::wait_write, [this](const boost::system::error_code& waitError) {
        if (waitError) FinishFirst(false);
        WriteQueued(true);
      });
      return;
    }
    if (error) {
      FinishFirst(false);
      continue;
    }
    message->written += written;
  }
}

void AsioTCPConnection::FinishFirst(bool ok) {
  SendCompletion completion;
  {
    std::lock_guard lock(sendMutex_);
    if (writes_.empty()) return;  // completed by Shutdown
    completion = std::move(writes_.front().completion);
    writes_.pop_front();
  }
  GuardedCall("AsioTCPConnection: a send completion", [&] { completion(ok); });
}

void AsioTCPConnection::FlushWithoutWaiting() { WriteQueued(false); }

// --- receiving ----------------------------------------------------------------------------------

void AsioTCPConnection::ReadMore() {
  socket_.async_read_some(asio::buffer(received_.data() + filled_, received_.size() - filled_),
                          [this](const boost::system::error_code& error, size_t read) { OnRead(error, read); });
}

void AsioTCPConnection::OnRead(const boost::system::error_code& error, size_t read) {
  if (error) {
    // Where the stream broke off: between messages or inside a length, or inside a body.
    if (filled_ < kLengthBytes) {
      CVLOG(LogLevel::Error) << "ReadLength error: " << error.message() << ":" << error.value();
    } else {
      CVLOG(LogLevel::Error) << "Pkg read error " << error.message();
    }
    ReceiveFailed();
    return;
  }
  filled_ += read;
  // Every whole message read is handed on before the next read starts.
  size_t at = 0;
  while (filled_ - at >= kLengthBytes) {
    const size_t messageSize = size_t{LittleEndian::Read24(received_.data() + at)} + QLRPC::kPrefixSize;
    const size_t have = filled_ - at;
    if (have < messageSize && messageSize <= received_.size()) break;  // the rest fits behind it
    std::unique_ptr<QLRPCMessage> message;
    try {
      message = pool_.Take(messageSize);
    } catch (const std::bad_alloc&) {
      CVLOG(LogLevel::Error) << "AsioTCPConnection: no memory for a message of " << messageSize - QLRPC::kPrefixSize
                             << " bytes";
      ReceiveFailed();
      return;
    }
    const size_t copied = std::min(have, messageSize);
    std::memcpy(message->Data(), received_.data() + at, copied);
    at += copied;
    if (copied < messageSize) {
      // Larger than the buffer: the rest is read into the message itself.
      filled_ = 0;
      uint8_t* rest = message->Data() + copied;
      asio::async_read(
          socket_, asio::buffer(rest, messageSize - copied),
          [this, message = std::move(message)](const boost::system::error_code& readError, size_t /*read*/) mutable {
            if (readError) {
              CVLOG(LogLevel::Error) << "Pkg read error " << readError.message();
              ReceiveFailed();
              return;
            }
            OnMessageReceived(std::move(message));
            ReadMore();
          });
      return;
    }
    OnMessageReceived(std::move(message));
  }
  // The start of the next message moves to the front.
  if (at != 0) {
    std::memmove(received_.data(), received_.data() + at, filled_ - at);
    filled_ -= at;
  }
  ReadMore();
}

void AsioTCPConnection::OnMessageReceived(std::unique_ptr<QLRPCMessage> message) {
  MessageDump::Received(message->Bytes());
  bool consumed = false;
  GuardedCall("AsioTCPConnection: handling a message", [&] { consumed = ProcessPkg(*message); });
  if (consumed) {
    pool_.Give(std::move(message));
    return;
  }
  std::lock_guard lock(callbackMutex_);
  if (onMessage_) {
    GuardedCall("AsioTCPConnection: the message callback", [&] { onMessage_(std::move(message)); });
  } else {
    CVLOG(LogLevel::Debug) << "AsioTCPConnection: no message callback set, dropped a message of " << message->Size()
                           << " bytes";
  }
}

bool AsioTCPConnection::ProcessPkg(const QLRPCMessage& /*message*/) { return false; }

void AsioTCPConnection::ReceiveFailed() {
  std::lock_guard lock(callbackMutex_);
  receiveFailed_ = true;
  if (onError_ && !failureReported_) {
    failureReported_ = true;
    GuardedCall("AsioTCPConnection: the error callback", onError_);
  }
}

// --- callbacks and shutdown ---------------------------------------------------------------------

void AsioTCPConnection::Recycle(std::unique_ptr<QLRPCMessage> message) { pool_.Give(std::move(message)); }

void AsioTCPConnection::SetCallbacks(MessageCallback onMessage, ErrorCallback onError) {
  std::lock_guard lock(callbackMutex_);
  onMessage_ = std::move(onMessage);
  onError_ = std::move(onError);
  if (receiveFailed_ && !failureReported_ && onError_) {
    // Reading ended before anyone listened: tell the new listener, on the I/O thread.
    asio::post(socket_.get_executor(), [this] {
      std::lock_guard guard(callbackMutex_);
      if (onError_ && !failureReported_) {
        failureReported_ = true;
        GuardedCall("AsioTCPConnection: the error callback", onError_);
      }
    });
  }
}

void AsioTCPConnection::Shutdown() {
  std::deque<Outgoing> pending;
  {
    std::lock_guard lock(sendMutex_);
    shutDown_ = true;
    pending.swap(writes_);
    writing_ = false;
  }
  boost::system::error_code ignored;
  // The end of the stream follows what was written, pushed out now: a close with bytes of the peer
  // still unread resets the connection, and the system drops what it had not yet sent then.
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  socket_.close(ignored);
  for (Outgoing& message : pending) {
    GuardedCall("AsioTCPConnection: a send completion", [&] { message.completion(false); });
  }
  std::lock_guard lock(callbackMutex_);
  onMessage_ = nullptr;
  onError_ = nullptr;
}

}  // namespace Quillon
