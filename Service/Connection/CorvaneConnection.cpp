/*
 * Implements the received-message buffer, the pool that recycles those buffers between two
 * threads, and the connection interface's defaults. A QLRPCMessage's capacity only grows, so
 * Resize reuses its buffer for any size up to that capacity. The pool keeps given-back messages in
 * kept_ under the mutex and the taker's own messages in taking_ without it; Take swaps the two
 * lists when taking_ runs dry, and takingCount_ lets Give count both lists against the bound.
 */
#include "Service/Connection/CorvaneConnection.hpp"

#include <cstring>
#include <new>

namespace Quillon {

QLRPCMessage::QLRPCMessage(size_t size)
    : data(std::make_unique_for_overwrite<uint8_t[]>(size)), size(size), capacity(size) {}

QLRPCMessage::QLRPCMessage(std::span<const uint8_t> bytes) : QLRPCMessage(bytes.size()) {
  // An empty span skips the copy, since its data pointer may be null.
  if (!bytes.empty()) std::memcpy(data.get(), bytes.data(), bytes.size());
}

void QLRPCMessage::Resize(size_t newSize) {
  if (newSize > capacity) {
    // The old bytes are dropped, not copied: Resize promises no contents, so growing costs only a
    // fresh buffer.
    data = std::make_unique_for_overwrite<uint8_t[]>(newSize);
    capacity = newSize;
  }
  size = newSize;
}

QLRPCMessagePool::QLRPCMessagePool() {
  kept_.reserve(kKeptMessages);
  taking_.reserve(kKeptMessages);
}

std::unique_ptr<QLRPCMessage> QLRPCMessagePool::Take(size_t size) {
  if (taking_.empty()) {
    std::lock_guard lock(mutex_);
    // A swap: both lists keep their storage (room for kKeptMessages each).
    taking_.swap(kept_);
    keptBytes_ = 0;
    takingCount_.store(taking_.size());
  }
  // Both lists were empty, so a fresh message is made; a later Give may still add it to the pool.
  if (taking_.empty()) return std::make_unique<QLRPCMessage>(size);
  std::unique_ptr<QLRPCMessage> message = std::move(taking_.back());
  taking_.pop_back();
  takingCount_.store(taking_.size());
  message->Resize(size);
  return message;
}

void QLRPCMessagePool::Give(std::unique_ptr<QLRPCMessage> message) {
  if (!message) return;
  // A message not kept is freed when the parameter goes, after the unlock.
  std::lock_guard lock(mutex_);
  // The count bound covers both lists: with 40 given back and 24 still in taking_, a further
  // message is refused even though kept_ alone has room; keptBytes_ covers only kept_, as the swap
  // resets it.
  if (kept_.size() + takingCount_.load() >= kKeptMessages || keptBytes_ + message->capacity > kKeptBytes) return;
  keptBytes_ += message->capacity;
  kept_.push_back(std::move(message));  // within the room reserved: no allocation
}

size_t QLRPCMessagePool::Kept() {
  std::lock_guard lock(mutex_);
  return kept_.size() + takingCount_.load();
}

CorvaneConnection::~CorvaneConnection() = default;

std::string CorvaneConnection::Description() { return "N/A"; }

uint64_t CorvaneConnection::GetSampleID() { return 0; }

uint32_t CorvaneConnection::GetOtpVersion() { return 0; }

void CorvaneConnection::UpdateBusSpeed() {}

void CorvaneConnection::ClearCallbacks() { SetCallbacks(MessageCallback(), ErrorCallback()); }

void CorvaneConnection::Poll(uint32_t /*timeoutMs*/) {}

void CorvaneConnection::Recycle(std::unique_ptr<QLRPCMessage> /*message*/) {}

}  // namespace Quillon
