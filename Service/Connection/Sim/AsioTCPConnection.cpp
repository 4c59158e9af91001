#include "Service/Connection/Sim/AsioTCPConnection.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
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
  Enqueue(Outgoing{buffer, length, nullptr, 0}, std::move(completion));
}

void AsioTCPConnection::Send(const uint8_t* header, size_t headerLength, const uint8_t* data, size_t dataLength,
                             SendCompletion completion) {
  MessageDump::Sent(header, headerLength, data, dataLength);
  Enqueue(Outgoing{header, headerLength, data, dataLength}, std::move(completion));
}

std::optional<AsioTCPConnection::PendingId> AsioTCPConnection::AddPending(SendCompletion completion) {
  {
    std::lock_guard lock(sendMutex_);
    if (!shutDown_) {
      const PendingId id = nextPending_++;
      pending_.emplace(id, std::move(completion));
      return id;
    }
  }
  GuardedCall("AsioTCPConnection: a send completion", [&] { completion(false); });
  return std::nullopt;
}

void AsioTCPConnection::Complete(PendingId id, bool ok) {
  SendCompletion completion;
  {
    std::lock_guard lock(sendMutex_);
    const auto found = pending_.find(id);
    if (found == pending_.end()) return;  // completed by Shutdown
    completion = std::move(found->second);
    pending_.erase(found);
  }
  GuardedCall("AsioTCPConnection: a send completion", [&] { completion(ok); });
}

void AsioTCPConnection::Enqueue(Outgoing message, SendCompletion completion) {
  const auto id = AddPending(std::move(completion));
  if (!id) return;
  message.id = *id;
  // The socket is only touched on the I/O thread; queued there, messages never interleave.
  asio::post(socket_.get_executor(), [this, message] {
    writes_.push_back(message);
    StartWrite();
  });
}

void AsioTCPConnection::StartWrite() {
  if (writing_ || writes_.empty()) return;
  writing_ = true;
  const Outgoing& message = writes_.front();
  asio::async_write(socket_, asio::buffer(message.header, message.headerLength),
                    [this](const boost::system::error_code& error, size_t /*written*/) {
                      const Outgoing& current = writes_.front();
                      if (error || current.dataLength == 0) {
                        FinishWrite(!error);
                        return;
                      }
                      asio::async_write(socket_, asio::buffer(current.data, current.dataLength),
                                        [this](const boost::system::error_code& dataError, size_t /*written*/) {
                                          FinishWrite(!dataError);
                                        });
                    });
}

void AsioTCPConnection::FinishWrite(bool ok) {
  const PendingId id = writes_.front().id;
  writes_.pop_front();
  writing_ = false;
  Complete(id, ok);
  StartWrite();
}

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
  std::map<PendingId, SendCompletion> pending;
  {
    std::lock_guard lock(sendMutex_);
    shutDown_ = true;
    pending.swap(pending_);
  }
  boost::system::error_code ignored;
  socket_.close(ignored);
  for (auto& [id, completion] : pending) {
    GuardedCall("AsioTCPConnection: a send completion", [&] { completion(false); });
  }
  std::lock_guard lock(callbackMutex_);
  onMessage_ = nullptr;
  onError_ = nullptr;
}

}  // namespace Quillon
