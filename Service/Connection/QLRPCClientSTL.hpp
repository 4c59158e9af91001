#pragma once
// The QLRPC client: any number of calls multiplexed over one connection. A call is one request,
// then zero or more data messages from the target and one final status.
//
//   QLRPCClientSTL client(connection);                     // installs its callbacks
//   auto call = client.Call(methodId, payload, size, stop); // blocks until the request is sent
//                                                           // (or `stop` says to give up)
//   while (const flatbuffers::Table* reply = call->Read(waitMs)) { ... }
//   if (call->Status() != QLRPCStatus::OK) ...             // ACTIVE: no final status in time
//
// Threads: Call, Read, Cancel and the destruction of handles run on the caller's thread;
// OnMessage and OnError on a connection thread. Locks: the client's mutex (closed flag, call table)
// before one call state's mutex or a send's latch, never the other way round, and no lock is held
// while a send is waited for. A handle must not outlive its client.
//
// A send the caller stopped waiting for may still be going out: the client hands the connection its
// own copy of the message, which lives until the connection completes the send. Giving up on a
// message half sent leaves the byte stream unusable, so the client then closes as on a connection
// failure.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "Common/Log.hpp"
#include "Service/Connection/CorvaneConnection.hpp"
#include "Service/Connection/QLRPC.hpp"

namespace flatbuffers {
class Table;
}

namespace Quillon {

class QLRPCClientSTL;

// Asked on the caller's thread, every QLRPCClientSTL::kSendStopCheckMs while a send is waited for;
// true gives the send up. Empty: the wait lasts until the send completes or the client closes.
using QLRPCStopCheck = std::function<bool()>;

// The deadline of a wait of `timeoutMs` from `now`: 0xFFFFFFFF waits without limit (the clock's
// largest time), other time-outs saturate there.
std::chrono::steady_clock::time_point QLRPCDeadline(std::chrono::steady_clock::time_point now, uint32_t timeoutMs);

// The state of one call, shared by the client's call table and the caller's handle: the status
// and the queue of data messages not yet taken.
class QLRPCStreamSTL {
 public:
  explicit QLRPCStreamSTL(QLRPCStatus status = QLRPCStatus::ACTIVE) : status_(status) {}
  QLRPCStreamSTL(const QLRPCStreamSTL&) = delete;
  QLRPCStreamSTL& operator=(const QLRPCStreamSTL&) = delete;

  // The oldest queued message; waits until one is queued, the call has ended or the time-out
  // (QLRPCDeadline) has passed. Queued data always comes before the end is seen.
  std::unique_ptr<QLRPCMessage> WaitNext(uint32_t timeoutMs);

  QLRPCStatus Status() const;
  bool HasQueued() const;

  // Appends a data message and wakes one waiter.
  void Enqueue(std::unique_ptr<QLRPCMessage> message);
  // Sets the status and wakes every waiter.
  void SetStatus(QLRPCStatus status);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  QLRPCStatus status_;
  // The queue: a ring of `queued_` messages from `head_` that only grows, so that a steady stream
  // allocates nothing.
  std::vector<std::unique_ptr<QLRPCMessage>> ring_;
  size_t head_ = 0;
  size_t queued_ = 0;
};

// The caller's handle of one call. Destroying it cancels the call when still ACTIVE.
class QLRPCCall {
 public:
  QLRPCCall(QLRPCClientSTL* client, uint32_t callId, std::shared_ptr<QLRPCStreamSTL> state);
  ~QLRPCCall();
  QLRPCCall(const QLRPCCall&) = delete;
  QLRPCCall& operator=(const QLRPCCall&) = delete;

  // The root table of the next reply, valid until the next Read or the handle's end; none when
  // nothing came within the time-out (see Status), or when the reply is not a root table of at
  // most one 1-byte field ("Read: Invalid data" on the standard error stream).
  const flatbuffers::Table* Read(uint32_t timeoutMs);

  // Ends the call from the host: a cancel message when it is still ACTIVE (its send waited for as
  // QLRPCClientSTL::SendCancel does); CANCELLED in any case.
  void Cancel(const QLRPCStopCheck& stop = {});

  QLRPCStatus Status() const;
  uint32_t CallId() const { return callId_; }

  // For callers that wait on the stream themselves and check replies their own way.
  QLRPCStreamSTL& Stream() { return *state_; }
  // Keeps `message` as the last message (the previous one goes back to the connection) and returns
  // it.
  const QLRPCMessage& KeepLastMessage(std::unique_ptr<QLRPCMessage> message);
  const QLRPCMessage* LastMessage() const { return lastMessage_.get(); }

 private:
  std::unique_ptr<QLRPCMessage> lastMessage_;
  QLRPCClientSTL* client_ = nullptr;
  uint32_t callId_ = 0;
  std::shared_ptr<QLRPCStreamSTL> state_;
};

class QLRPCClientSTL {
 public:
  // Installs OnMessage and OnError as the connection's callbacks.
  explicit QLRPCClientSTL(std::shared_ptr<CorvaneConnection> connection);
  // Clears the connection's callbacks, then lets go of the call states and the connection.
  ~QLRPCClientSTL();
  QLRPCClientSTL(const QLRPCClientSTL&) = delete;
  QLRPCClientSTL& operator=(const QLRPCClientSTL&) = delete;

  static constexpr uint32_t kSendStopCheckMs = 100;

  // Opens a call and blocks until the connection has sent the request, the client closes or `stop`
  // says to give up; the payload is copied first, so it may go as soon as Call returns. On a closed
  // client the call is born CANCELLED and nothing is sent; a send given up or cut short by the
  // client's close leaves the call CANCELLED and the client closed. Ids are 1, 3, 5, ...; after the
  // counter wraps, ids still open are skipped. A payload over QLRPC::kMaxPayloadSize:
  // std::length_error, nothing sent.
  std::unique_ptr<QLRPCCall> Call(uint32_t methodId, const uint8_t* payload, size_t payloadSize,
                                  const QLRPCStopCheck& stop = {});

  // Sends a cancel message for the call and blocks until it is sent, with the same ends as Call's
  // wait; nothing is sent on a closed client.
  void SendCancel(uint32_t callId, const QLRPCStopCheck& stop = {});

  // A received message (connection thread).
  void OnMessage(std::unique_ptr<QLRPCMessage> message);
  // The connection failed (connection thread): the client closes and every open call is CANCELLED.
  void OnError();

  CorvaneConnection& Connection() { return *connection_; }

 protected:
  // The id the next call takes (to test the wrap of the counter).
  void SetNextCallId(uint32_t callId) { nextCallId_ = callId; }

 private:
  friend class QLRPCCall;

  struct SendLatch;
  struct OutgoingMessage;

  // Drops a handle's reference to its state under the client mutex.
  void Release(std::shared_ptr<QLRPCStreamSTL>& state);
  // Hands `message` to the connection and waits for its completion; false when nothing was sent
  // (the client is closed) or the wait ended early (stop, close): the client is closed then. A wait
  // given up at a stop is logged at `giveUpLevel`.
  bool SendAndWait(std::shared_ptr<const OutgoingMessage> message, const QLRPCStopCheck& stop, const char* what,
                   LogLevel giveUpLevel);
  // Marks the client closed, every open call CANCELLED and ends every send wait. Client mutex held.
  void CloseLocked();

  std::shared_ptr<CorvaneConnection> connection_;
  bool closed_ = false;
  std::atomic<uint32_t> nextCallId_{1};
  std::mutex mutex_;
  std::map<uint32_t, std::shared_ptr<QLRPCStreamSTL>> calls_;
  std::vector<std::shared_ptr<SendLatch>> sending_;  // the sends being waited for
};

}  // namespace Quillon
