#include "Service/Connection/QLRPCClientSTL.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Common/Log.hpp"

namespace Quillon {

namespace {

constexpr uint32_t kWaitForever = 0xFFFFFFFF;

}  // namespace

// One send being waited for, shared with its completion, which may run on another thread after the
// wait has ended (and after the client has gone).
struct QLRPCClientSTL::SendLatch {
  std::mutex mutex;
  std::condition_variable done;
  bool completed = false;
  bool closed = false;  // the client closed: the wait ends
};

// The bytes of one message, owned by the send's completion: the connection may read them until it
// completes the send.
struct QLRPCClientSTL::OutgoingMessage {
  std::vector<uint8_t> bytes;
  size_t headerLength = 0;
  bool twoPieces = false;  // a request: header and payload
};

std::chrono::steady_clock::time_point QLRPCDeadline(std::chrono::steady_clock::time_point now, uint32_t timeoutMs) {
  using Clock = std::chrono::steady_clock;
  if (timeoutMs == kWaitForever) return Clock::time_point::max();
  const auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(timeoutMs));
  if (now > Clock::time_point::max() - step) return Clock::time_point::max();
  return now + step;
}

// --- QLRPCStreamSTL ---------------------------------------------------------------------------------

std::unique_ptr<QLRPCMessage> QLRPCStreamSTL::WaitNext(uint32_t timeoutMs) {
  const auto deadline = QLRPCDeadline(std::chrono::steady_clock::now(), timeoutMs);
  std::unique_lock lock(mutex_);
  const auto ready = [&] { return queued_ != 0 || status_ != QLRPCStatus::ACTIVE; };
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    changed_.wait(lock, ready);
  } else {
    changed_.wait_until(lock, deadline, ready);
  }
  if (queued_ == 0) return nullptr;
  auto message = std::move(ring_[head_]);
  head_ = head_ + 1 == ring_.size() ? 0 : head_ + 1;
  --queued_;
  return message;
}

QLRPCStatus QLRPCStreamSTL::Status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

bool QLRPCStreamSTL::HasQueued() const {
  std::lock_guard lock(mutex_);
  return queued_ != 0;
}

void QLRPCStreamSTL::Enqueue(std::unique_ptr<QLRPCMessage> message) {
  {
    std::lock_guard lock(mutex_);
    if (queued_ == ring_.size()) {
      // Full: a ring twice the size, the queue from its start.
      std::vector<std::unique_ptr<QLRPCMessage>> larger(std::max<size_t>(16, 2 * ring_.size()));
      for (size_t i = 0; i < queued_; ++i) larger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
      ring_.swap(larger);
      head_ = 0;
    }
    ring_[(head_ + queued_) % ring_.size()] = std::move(message);
    ++queued_;
  }
  // After the unlock, so that the woken waiter does not block on the mutex at once. The state
  // outlives this: the client's table holds it while OnMessage runs.
  changed_.notify_one();
}

void QLRPCStreamSTL::SetStatus(QLRPCStatus status) {
  std::lock_guard lock(mutex_);
  status_ = status;
  changed_.notify_all();
}

// --- QLRPCCall --------------------------------------------------------------------------------------

QLRPCCall::QLRPCCall(QLRPCClientSTL* client, uint32_t callId, std::shared_ptr<QLRPCStreamSTL> state)
    : client_(client), callId_(callId), state_(std::move(state)) {}

QLRPCCall::~QLRPCCall() {
  try {
    if (state_->Status() == QLRPCStatus::ACTIVE) {
      client_->SendCancel(callId_);
      state_->SetStatus(QLRPCStatus::CANCELLED);
    }
  } catch (const std::exception& e) {
    CVLOG(LogLevel::Error) << "Cancelling QLRPC call " << callId_ << " failed: " << e.what();
  }
  // OnMessage copies its reference to the state under the same mutex.
  client_->Release(state_);
  lastMessage_.reset();
}

const flatbuffers::Table* QLRPCCall::Read(uint32_t timeoutMs) {
  if (!state_->HasQueued()) client_->Connection().Poll(timeoutMs);
  auto message = state_->WaitNext(timeoutMs);
  if (!message) return nullptr;
  std::span<const uint8_t> body = KeepLastMessage(std::move(message)).Bytes();
  body = body.size() >= QLRPC::kPrefixSize ? body.subspan(QLRPC::kPrefixSize) : std::span<const uint8_t>();
  const auto root = QLRPC::CheckRootTable(body, QLRPC::RootTableCheck::OneByteField);
  if (!root) {
    std::cerr << "Read: Invalid data\n";
    return nullptr;
  }
  return reinterpret_cast<const flatbuffers::Table*>(body.data() + *root);
}

void QLRPCCall::Cancel(const QLRPCStopCheck& stop) {
  if (state_->Status() == QLRPCStatus::ACTIVE) client_->SendCancel(callId_, stop);
  state_->SetStatus(QLRPCStatus::CANCELLED);
}

QLRPCStatus QLRPCCall::Status() const { return state_->Status(); }

const QLRPCMessage& QLRPCCall::KeepLastMessage(std::unique_ptr<QLRPCMessage> message) {
  if (!message) throw std::invalid_argument("QLRPCCall::KeepLastMessage needs a message");
  std::unique_ptr<QLRPCMessage> spent = std::exchange(lastMessage_, std::move(message));
  if (spent) client_->Connection().Recycle(std::move(spent));
  return *lastMessage_;
}

// --- QLRPCClientSTL ---------------------------------------------------------------------------------

QLRPCClientSTL::QLRPCClientSTL(std::shared_ptr<CorvaneConnection> connection) : connection_(std::move(connection)) {
  if (!connection_) throw std::invalid_argument("QLRPCClientSTL needs a connection");
  connection_->SetCallbacks([this](std::unique_ptr<QLRPCMessage> message) { OnMessage(std::move(message)); },
                            [this] { OnError(); });
}

QLRPCClientSTL::~QLRPCClientSTL() {
  CVLOG(LogLevel::Debug3) << "Destroying QLRPCClientSTL";
  try {
    connection_->ClearCallbacks();
  } catch (const std::exception& e) {
    CVLOG(LogLevel::Error) << "Clearing the connection's callbacks failed: " << e.what();
  }
  calls_.clear();
  connection_.reset();
}

std::unique_ptr<QLRPCCall> QLRPCClientSTL::Call(uint32_t methodId, const uint8_t* payload, size_t payloadSize,
                                                const QLRPCStopCheck& stop) {
  QLRPC::CheckPayloadSize(payloadSize);
  std::unique_lock lock(mutex_);
  uint32_t callId = nextCallId_.fetch_add(2);
  // Once the counter has wrapped, a call still open may hold the id.
  while (calls_.count(callId) != 0) callId = nextCallId_.fetch_add(2);
  if (closed_)
    return std::make_unique<QLRPCCall>(this, callId, std::make_shared<QLRPCStreamSTL>(QLRPCStatus::CANCELLED));
  auto state = std::make_shared<QLRPCStreamSTL>();
  calls_[callId] = state;  // before the request goes out: a reply may come at once
  auto call = std::make_unique<QLRPCCall>(this, callId, state);
  lock.unlock();

  try {
    const auto header = QLRPC::RequestHeader(callId, methodId, payloadSize);
    auto message = std::make_shared<OutgoingMessage>();
    message->bytes.reserve(header.size() + payloadSize);
    message->bytes.assign(header.begin(), header.end());
    if (payloadSize > 0) message->bytes.insert(message->bytes.end(), payload, payload + payloadSize);
    message->headerLength = header.size();
    message->twoPieces = true;
    // Not sent, or given up: the client closed and nothing will end the call.
    if (!SendAndWait(std::move(message), stop, "the request of a call", LogLevel::Warning))
      state->SetStatus(QLRPCStatus::CANCELLED);
  } catch (...) {
    // Never sent: nothing will end it, and its handle must not send a cancel.
    state->SetStatus(QLRPCStatus::CANCELLED);
    lock.lock();
    const auto entry = calls_.find(callId);
    if (entry != calls_.end() && entry->second == state) calls_.erase(entry);
    lock.unlock();
    throw;
  }
  return call;
}

void QLRPCClientSTL::SendCancel(uint32_t callId, const QLRPCStopCheck& stop) {
  const auto cancel = QLRPC::CancelMessage(callId);
  auto message = std::make_shared<OutgoingMessage>();
  message->bytes.assign(cancel.begin(), cancel.end());
  message->headerLength = cancel.size();
  SendAndWait(std::move(message), stop, "a cancel message", LogLevel::Debug);
}

bool QLRPCClientSTL::SendAndWait(std::shared_ptr<const OutgoingMessage> message, const QLRPCStopCheck& stop,
                                 const char* what, LogLevel giveUpLevel) {
  auto latch = std::make_shared<SendLatch>();
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    sending_.push_back(latch);
  }
  struct Unregister {
    QLRPCClientSTL& client;
    const std::shared_ptr<SendLatch>& latch;
    ~Unregister() {
      std::lock_guard lock(client.mutex_);
      std::erase(client.sending_, latch);
    }
  } unregister{*this, latch};

  const uint8_t* bytes = message->bytes.data();
  const size_t headerLength = message->headerLength;
  const size_t dataLength = message->bytes.size() - headerLength;
  // The completion keeps the bytes (and the latch) for as long as the connection may read them.
  SendCompletion completion = [latch, message](bool /*ok*/) {
    {
      std::lock_guard lock(latch->mutex);
      latch->completed = true;
    }
    latch->done.notify_all();
  };
  if (message->twoPieces) {
    connection_->Send(bytes, headerLength, bytes + headerLength, dataLength, std::move(completion));
  } else {
    connection_->Send(bytes, headerLength, std::move(completion));
  }

  std::unique_lock lock(latch->mutex);
  const auto ended = [&] { return latch->completed || latch->closed; };
  bool stopped = false;
  if (!stop) {
    latch->done.wait(lock, ended);
  } else {
    while (!latch->done.wait_for(lock, std::chrono::milliseconds(kSendStopCheckMs), ended)) {
      lock.unlock();
      stopped = stop();
      lock.lock();
      if (stopped) break;
    }
  }
  if (latch->completed) return true;
  lock.unlock();
  if (stopped) {
    // A cancel is tiny: the connection writes it before it closes, unless the target has stopped
    // reading. Giving up its wait is what every stop's tear-down may do under load, no fault.
    CVLOG(giveUpLevel) << "QLRPCClientSTL: gave up sending " << what << " when asked to stop; the client is closed";
  }
  std::lock_guard clientLock(mutex_);
  CloseLocked();
  return false;
}

void QLRPCClientSTL::OnMessage(std::unique_ptr<QLRPCMessage> message) {
  if (!message) return;
  if (message->Size() < QLRPC::kPrefixSize || message->Data() == nullptr) {
    CVLOG(LogLevel::Error) << "Short QLRPC message of " << message->Size() << " bytes";
    return;
  }
  const QLRPC::Prefix prefix = QLRPC::ReadPrefix(message->Data());
  std::lock_guard lock(mutex_);
  const auto entry = calls_.find(prefix.callId);
  if (entry == calls_.end()) return;  // never opened, or already ended
  QLRPCStreamSTL& state = *entry->second;
  switch (prefix.type) {
    case QLRPC::Data:
      state.Enqueue(std::move(message));
      return;
    case QLRPC::Cancel:
      state.SetStatus(QLRPCStatus::CANCELLED);
      break;
    case QLRPC::Status:
      if (message->Size() > QLRPC::kPrefixSize) {
        state.SetStatus(static_cast<QLRPCStatus>(message->Data()[QLRPC::kPrefixSize]));
      } else {
        CVLOG(LogLevel::Error) << "Bad trailing metadata len " << message->Size();
        state.SetStatus(QLRPCStatus::CANCELLED);
      }
      break;
    case QLRPC::EndOk:
      state.SetStatus(QLRPCStatus::OK);
      break;
    default:
      // The call leaves the table without a final status: its caller sees ACTIVE until its wait ends.
      CVLOG(LogLevel::Error) << "Unknown msg type " << static_cast<unsigned>(prefix.type);
      break;
  }
  calls_.erase(entry);
}

void QLRPCClientSTL::OnError() {
  std::lock_guard lock(mutex_);
  CloseLocked();
}

void QLRPCClientSTL::CloseLocked() {
  closed_ = true;
  for (auto& [callId, state] : calls_) state->SetStatus(QLRPCStatus::CANCELLED);
  for (const auto& latch : sending_) {
    {
      std::lock_guard lock(latch->mutex);
      latch->closed = true;
    }
    latch->done.notify_all();
  }
}

void QLRPCClientSTL::Release(std::shared_ptr<QLRPCStreamSTL>& state) {
  std::lock_guard lock(mutex_);
  state.reset();
}

}  // namespace Quillon
