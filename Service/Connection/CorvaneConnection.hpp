#pragma once
// What every connection to a radar target offers the QLRPC client: whole messages out (one buffer,
// or a header and a data piece) and whole messages in, through callbacks on a thread of the
// connection. A connection never interprets a call.
//
// Implementing one: derive from CorvaneConnection and provide the two Send operations and
// SetCallbacks; everything else has a default. The rules a connection keeps:
//   - every message handed to the MessageCallback is one whole QLRPC message (8-byte prefix plus
//     the body its length field gives), never one of the connection's own control messages;
//   - the callbacks run on a connection thread, never on the caller's;
//   - Send does not block on the transfer, and its SendCompletion runs exactly once, even when the
//     connection stops or fails; the caller keeps the bytes alive until then (QLRPCClientSTL's
//     completions own them, so that it may stop waiting for a send that does not go out);
//   - after ClearCallbacks returns, nothing more reaches the old callbacks (a callback running
//     meanwhile has returned), and a SetCallbacks that throws keeps neither callback.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace Quillon {

// One whole received message: the 8-byte prefix and the body in one heap buffer.
struct QLRPCMessage {
  QLRPCMessage() = default;
  // `size` bytes, not initialised (the connection reads into them).
  explicit QLRPCMessage(size_t size);
  // A copy of `bytes`.
  explicit QLRPCMessage(std::span<const uint8_t> bytes);

  uint8_t* Data() { return data.get(); }
  const uint8_t* Data() const { return data.get(); }
  size_t Size() const { return size; }
  std::span<const uint8_t> Bytes() const { return {data.get(), size}; }
  // Makes the message `newSize` bytes long, its bytes not initialised; the buffer stays when it holds
  // them.
  void Resize(size_t newSize);

  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
  size_t capacity = 0;  // the bytes `data` holds
};

// Spent messages kept for a connection to fill again, so that a steady stream needs no allocation
// once warmed up. Thread-safe: the connection takes on its thread, the reader gives back on its own.
// The pool is bounded by design, whatever the schedule: it never keeps more than kKeptMessages
// messages, and its two lists have room for that many from the start, so giving back never
// allocates. A stream further behind its reader than that loses nothing: the connection allocates a
// message when the pool is empty, and a message given back to a full pool is freed.
class QLRPCMessagePool {
 public:
  // Messages kept at most (the taker's list and the given-back list together).
  static constexpr size_t kKeptMessages = 64;
  // The buffers given back and not yet taken hold at most this many bytes together (the taker's own
  // list as much again); a message given beyond is freed.
  static constexpr size_t kKeptBytes = size_t{4} << 20;

  QLRPCMessagePool();

  // A message of `size` bytes, not initialised: a kept one when there is one, else a new one. Only
  // the connection's thread takes: it moves every kept message to a list of its own under one lock
  // when that list is empty, so that the reader giving messages back rarely waits for it.
  std::unique_ptr<QLRPCMessage> Take(size_t size);
  void Give(std::unique_ptr<QLRPCMessage> message);
  // The messages kept now (exact while nobody takes).
  size_t Kept();

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<QLRPCMessage>> kept_;
  size_t keptBytes_ = 0;
  std::vector<std::unique_ptr<QLRPCMessage>> taking_;  // the taker's own, without the lock
  // taking_'s size, never below it: the taker lowers it after taking, Give reads it under the lock.
  std::atomic<size_t> takingCount_{0};
};

// Takes the message over. Runs on a connection thread.
using MessageCallback = std::function<void(std::unique_ptr<QLRPCMessage>)>;
// The connection's receive path failed.
using ErrorCallback = std::function<void()>;
// Called once when the connection no longer needs the bytes of a Send; no caller reads the flag.
using SendCompletion = std::function<void(bool)>;

class CorvaneConnection {
 public:
  virtual ~CorvaneConnection();
  // "N/A" unless the connection knows better.
  virtual std::string Description();
  // 0 unless the connection reads it from the target.
  virtual uint64_t GetSampleID();
  virtual uint32_t GetOtpVersion();
  // Raises the bus clock for streaming; nothing by default.
  virtual void UpdateBusSpeed();
  // One message in one buffer.
  virtual void Send(const uint8_t* buffer, size_t length, SendCompletion completion) = 0;
  // One message in two pieces, header first.
  virtual void Send(const uint8_t* header, size_t headerLength, const uint8_t* data, size_t dataLength,
                    SendCompletion completion) = 0;
  virtual void SetCallbacks(MessageCallback onMessage, ErrorCallback onError) = 0;
  // SetCallbacks with two empty functions unless the connection has its own.
  virtual void ClearCallbacks();
  // Called by the client before it waits for a reply when nothing is queued; nothing by default.
  virtual void Poll(uint32_t timeoutMs);
  // A delivered message its reader is done with, for the connection to fill again (any thread);
  // freed by default.
  virtual void Recycle(std::unique_ptr<QLRPCMessage> message);
};

}  // namespace Quillon
