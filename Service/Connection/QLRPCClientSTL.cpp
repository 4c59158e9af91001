#include "Service/Connection/QLRPCClientSTL.hpp"

#include <exception>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <utility>

#include "Common/Log.hpp"

namespace Quillon {

namespace {

constexpr uint32_t kWaitForever = 0xFFFFFFFF;

// Hands one message to the connection through `send` and waits, without limit, for its
// completion: until then the connection may still read the caller's bytes. The latch is shared
// with the completion, which may run on another thread after this wait has ended.
void SendAndWait(const std::function<void(SendCompletion)>& send) {
  struct Latch {
    std::mutex mutex;
    std::condition_variable done;
    bool completed = false;
  };
  auto latch = std::make_shared<Latch>();
  send([latch](bool /*ok*/) {
    {
      std::lock_guard lock(latch->mutex);
      latch->completed = true;
    }
    latch->done.notify_all();
  });
  std::unique_lock lock(latch->mutex);
  latch->done.wait(lock, [&] { return latch->completed; });
}

}  // namespace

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
  const auto ready = [&] { return !queue_.empty() || status_ != QLRPCStatus::ACTIVE; };
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    changed_.wait(lock, ready);
  } else {
    changed_.wait_until(lock, deadline, ready);
  }
  if (queue_.empty()) return nullptr;
  auto message = std::move(queue_.front());
  queue_.pop_front();
  return message;
}

QLRPCStatus QLRPCStreamSTL::Status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

bool QLRPCStreamSTL::HasQueued() const {
  std::lock_guard lock(mutex_);
  return !queue_.empty();
}

void QLRPCStreamSTL::Enqueue(std::unique_ptr<QLRPCMessage> message) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(message));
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
  lastMessage_ = std::move(message);
  std::span<const uint8_t> body = lastMessage_->Bytes();
  body = body.size() >= QLRPC::kPrefixSize ? body.subspan(QLRPC::kPrefixSize) : std::span<const uint8_t>();
  const auto root = QLRPC::CheckRootTable(body, QLRPC::RootTableCheck::OneByteField);
  if (!root) {
    std::cerr << "Read: Invalid data\n";
    return nullptr;
  }
  return reinterpret_cast<const flatbuffers::Table*>(body.data() + *root);
}

void QLRPCCall::Cancel() {
  if (state_->Status() == QLRPCStatus::ACTIVE) client_->SendCancel(callId_);
  state_->SetStatus(QLRPCStatus::CANCELLED);
}

QLRPCStatus QLRPCCall::Status() const { return state_->Status(); }

const QLRPCMessage& QLRPCCall::KeepLastMessage(std::unique_ptr<QLRPCMessage> message) {
  if (!message) throw std::invalid_argument("QLRPCCall::KeepLastMessage needs a message");
  lastMessage_ = std::move(message);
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

std::unique_ptr<QLRPCCall> QLRPCClientSTL::Call(uint32_t methodId, const uint8_t* payload, size_t payloadSize) {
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

  const auto header = QLRPC::RequestHeader(callId, methodId, payloadSize);
  try {
    SendAndWait([&](SendCompletion completion) {
      connection_->Send(header.data(), header.size(), payload, payloadSize, std::move(completion));
    });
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

void QLRPCClientSTL::SendCancel(uint32_t callId) {
  const auto message = QLRPC::CancelMessage(callId);
  SendAndWait(
      [&](SendCompletion completion) { connection_->Send(message.data(), message.size(), std::move(completion)); });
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
  closed_ = true;
  for (auto& [callId, state] : calls_) state->SetStatus(QLRPCStatus::CANCELLED);
}

void QLRPCClientSTL::Release(std::shared_ptr<QLRPCStreamSTL>& state) {
  std::lock_guard lock(mutex_);
  state.reset();
}

}  // namespace Quillon
