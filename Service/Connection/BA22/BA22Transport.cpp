// The BA22 connection's chip-memory message transport: the start-up handshake, the sender, the two
// receivers and the control messages.
//
// Host to target: a record of 16 bytes and a flag word at the host mailbox; the host writes the
// flag 0xFFFFFFFF with every record and the target writes 0 once it took it. A message of up to 16
// bytes is the record; a larger one goes to the buffer the target announced (0x04) and the record
// is an indirection (0x05) to it. Target to host: a ring of whole messages (each padded to 4 bytes,
// after a 4-byte gap word from sending version x.1 on) between readp (the host's) and writep (the
// target's), described by a RingbufferSendingInfo; legacy firmware uses a 20-byte mailbox instead.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>

#include "Common/LittleEndian.hpp"
#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/ForcedUnwind.hpp"
#include "Platform/Clock.hpp"
#include "Service/Connection/BA22/CorvaneBAConnection.hpp"
#include "Service/Connection/MessageDump.hpp"

namespace Quillon {
namespace {

using LittleEndian::Read24;
using LittleEndian::Read32;
using LittleEndian::Write32;

// Logs the place number the caller passes; Start repeats the same number in the text it throws.
void CommunicationFailureAt(int place) { CVLOG(LogLevel::Warning) << "Communication failure at " << place; }

// One whole line to the standard error stream in one write (two threads may write lines).
void ErrorStreamLine(const std::string& line) {
  std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
  std::cerr.flush();
}

// Waits for one completion.
struct CompletionWait {
  std::mutex mutex;
  std::condition_variable done;
  bool completed = false;

  // The completion ignores its success flag, so Wait returns whether the message was written or
  // refused. The lambda captures this, so the CompletionWait must outlive the completion's call,
  // which holds when its owner waits before returning.
  SendCompletion Completion() {
    return [this](bool) {
      std::lock_guard lock(mutex);
      completed = true;
      done.notify_all();
    };
  }
  void Wait() {
    std::unique_lock lock(mutex);
    // The predicate covers spurious wakeups and a completion that ran before Wait began.
    done.wait(lock, [&] { return completed; });
  }
};

}  // namespace

// --- start ---

void CorvaneBAConnection::Start() {
  uint32_t word = 0;
  bool ok = false;
  {
    std::lock_guard chip(chipMutex_);
    ok = Bus().ReadRegister(Addresses().TargetMailboxAddress(), word);
  }
  // Without the target's transport nothing would ever arrive: the caller learns it now.
  if (!ok) {
    CommunicationFailureAt(469);
    Corvane::ThrowRuntimeError("BAConnection: communication failure at 469 reading the target mailbox");
  }
  // A mailbox word of 0, 1 or all ones selects the legacy 20-byte mailbox receiver. Any other
  // value is used as the address of the 16-byte TransportInfo.
  if (word == 0 || word == 1 || word == 0xFFFFFFFF) {
    StartThreads(false, 0, 0);
    return;
  }

  std::array<uint8_t, 16> info{};
  {
    std::lock_guard chip(chipMutex_);
    ok = Bus().ReadBurst(word, info);
  }
  if (!ok) {
    CommunicationFailureAt(485);
    Corvane::ThrowRuntimeError("BAConnection: communication failure at 485 reading the TransportInfo");
  }
  PrintTransportInfo(LogLevel::Debug, info);
  // All three version checks run before the throw, so every mismatch is logged. Bytes 0, 2 and 5
  // are the major numbers that PrintTransportInfo labels info_version, sending_version and
  // receiving_version.
  bool mismatch = false;
  if (info[0] != 1) {
    CVLOG(LogLevel::Error) << "Error interpreting info struct, expected version 1.*, got version " << unsigned{info[0]}
                           << "." << unsigned{info[1]};
    mismatch = true;
  }
  if (info[2] != 1) {
    CVLOG(LogLevel::Error) << "Error checking host input transport version, expected " << 1 << ".*.*, got version "
                           << unsigned{info[2]} << "." << unsigned{info[3]} << "." << unsigned{info[4]};
    mismatch = true;
  }
  if (info[5] != 0) {
    CVLOG(LogLevel::Error) << "Error checking host sending transport version, expected " << 0 << ".*.*, got version "
                           << unsigned{info[5]} << "." << unsigned{info[6]} << "." << unsigned{info[7]};
    mismatch = true;
  }
  if (mismatch) Corvane::ThrowRuntimeError("BAConnection info struct error");
  // Bytes 8 to 11 give the RingbufferSendingInfo address. The gap is 4 bytes when the sending
  // minor version (byte 3) is at least 1: sending version 1.1.0 gives gap 4, and 1.0.x gives 0.
  StartThreads(true, Read32(info.data() + 8), info[3] >= 1 ? 4 : 0);
}

void CorvaneBAConnection::StartThreads(bool ring, uint32_t sendingInfoAddress, uint32_t gap) {
  // The start messages go ahead of what was sent before the transport ran: a large early message
  // waits for the buffer that the second one asks for.
  std::array<uint8_t, 16> pinMessage{8, 0, 0, kInterruptPinMessage, 0, 0, 0, 0, interruptPin_};
  std::array<uint8_t, 16> bufferMessage{8, 0, 0, kLargeBufferMessage};
  CompletionWait pinSent;
  CompletionWait bufferSent;
  DumpSend(pinMessage.data(), pinMessage.size(), nullptr, 0);
  DumpSend(bufferMessage.data(), bufferMessage.size(), nullptr, 0);
  // Both messages go to the front. Pushing the buffer request first and the pin message second
  // leaves the pin message first, then the buffer request, then anything queued before.
  Enqueue(PendingMessage{bufferMessage.data(), nullptr, 16, 0, bufferSent.Completion()}, true);
  Enqueue(PendingMessage{pinMessage.data(), nullptr, 16, 0, pinSent.Completion()}, true);
  sender_ = std::thread(&CorvaneBAConnection::MessageSenderThread, this);
  started_ = true;
  // The thread copies ring, address and gap, because it runs past this call.
  receiver_ = std::thread([this, ring, sendingInfoAddress, gap] {
    GuardReceiver([&] {
      if (ring) {
        RingbufferMessageReceiverThread(sendingInfoAddress, gap);
      } else {
        LegacyMessageReceiverThread();
      }
    });
  });
  // The PendingMessages point into the local arrays, and the completions into the local
  // CompletionWaits. Waiting on both keeps them alive until the sender has finished with them. If
  // the sender had already stopped, Enqueue completes them at once, so these waits still return.
  pinSent.Wait();
  bufferSent.Wait();
}

// Blocks until Send's completion runs, written or not, so `message` stays valid for as long as the
// sender may read it.
void CorvaneBAConnection::SendAndWait(std::span<const uint8_t, 16> message) {
  CompletionWait sent;
  Send(message.data(), message.size(), sent.Completion());
  sent.Wait();
}

// --- the outgoing queue ---

void CorvaneBAConnection::Enqueue(PendingMessage message, bool front) {
  {
    std::lock_guard queue(queueMutex_);
    // Once the sender has stopped, the message is refused. Its completion then runs with false
    // after the queue lock has been released.
    if (!senderStopped_) {
      if (front) {
        queue_.push_front(std::move(message));
      } else {
        queue_.push_back(std::move(message));
      }
      senderWake_.notify_one();
      return;
    }
  }
  message.completion(false);
}

// Marking the sender stopped under the lock makes every later Enqueue refuse at once. The messages
// already queued are failed outside the lock.
void CorvaneBAConnection::CompleteQueued() {
  std::deque<PendingMessage> left;
  {
    std::lock_guard queue(queueMutex_);
    senderStopped_ = true;
    left.swap(queue_);
  }
  for (PendingMessage& message : left) message.completion(false);
}

// --- the sender ---

CORVANE_CATCHES_FORCED_UNWIND void CorvaneBAConnection::MessageSenderThread() {
  try {
    for (;;) {
      PendingMessage message;
      {
        std::unique_lock queue(queueMutex_);
        // Once running_ is false, the loop leaves even with messages still queued; CompleteQueued
        // after the loop fails them.
        senderWake_.wait(queue, [&] { return !running_ || !queue_.empty(); });
        if (!running_) break;
        message = std::move(queue_.front());
        queue_.pop_front();
      }
      bool written = false;
      {
        std::unique_lock chip(chipMutex_);
        // Cleared when the sender takes a message, so while it waits for the mailbox, NotifyTarget
        // writes only into a free mailbox.
        notified_ = false;
        written = WriteMessage(chip, message);
      }
      // The completion runs with neither lock held. If it throws, the error is logged and the
      // sender goes on, while forced unwinding (thread cancellation) is rethrown.
      try {
        message.completion(written);
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (const std::exception& e) {
        CVLOG(LogLevel::Error) << "BAConnection: a send completion failed: " << e.what();
      }
      // A failed write while still running moves on to the next message; a failure after the stop
      // ends the loop.
      if (!written && !running_) break;
    }
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    CVLOG(LogLevel::Error) << "BAConnection: the sender stopped: " << e.what();
  } catch (...) {
    CVLOG(LogLevel::Error) << "BAConnection: the sender stopped";
  }
  // Nothing is written any more: whatever waits for a send learns it now.
  CompleteQueued();
}

bool CorvaneBAConnection::WriteMessage(std::unique_lock<std::mutex>& chip, const PendingMessage& message) {
  // Summed in 64 bits, so the two lengths cannot wrap before the 16-byte test.
  const uint64_t total = uint64_t{message.headerLength} + message.dataLength;
  std::array<uint8_t, 20> record{};
  // A small message is copied into the record's first 16 bytes: header 8 plus data 6 fills 14
  // bytes and leaves 2 zero.
  if (total <= 16) {
    if (message.headerLength > 0) std::memcpy(record.data(), message.header, message.headerLength);
    if (message.dataLength > 0) std::memcpy(record.data() + message.headerLength, message.data, message.dataLength);
  } else {
    // One deadline covers the whole wait, so wakeups for other reasons do not extend it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnnouncementWaitMs);
    // The wait releases the chip lock. DispatchReceivedMessage sets largeBufferAnnounced_ and
    // notifies; ReceiverFailed and ReceiverDied set receiverStopped_ and notify.
    while (!largeBufferAnnounced_) {
      if (!running_) return false;
      if (receiverStopped_) {
        CVLOG(LogLevel::Warning) << "BAConnection: the receiver stopped before the target announced its "
                                    "large-message buffer; a message of "
                                 << total << " bytes is not sent";
        return false;
      }
      if (receiverWake_.wait_until(chip, deadline) == std::cv_status::timeout && !largeBufferAnnounced_) {
        CVLOG(LogLevel::Warning) << "BAConnection: the target announced no large-message buffer within "
                                 << kAnnouncementWaitMs << " ms; a message of " << total << " bytes is not sent";
        return false;
      }
    }
    // The record becomes an indirection: first byte 8, type at byte 3 and the buffer address at
    // bytes 8 to 11. The message itself is written to that buffer further down.
    record[0] = 8;
    record[3] = kIndirectMessage;
    Write32(record.data() + 8, largeBufferAddress_);
  }
  // The flag occupies bytes 16 to 19 of the 20-byte write; the target clears it once it has taken
  // the record.
  Write32(record.data() + 16, 0xFFFFFFFF);
  // Polls the flag. After kMailboxReads reads, it reports once to the standard error stream and
  // then goes on to write the record.
  for (int reads = 1;; ++reads) {
    if (IsHostMailboxFree()) break;
    if (reads == kMailboxReads) {
      ErrorStreamLine("Waited more than " + std::to_string(kMailboxWaitReportedMs) +
                      " ms without being able to send message.\n");
      break;
    }
    // Releasing the chip lock during the sleep lets the receiver keep reading meanwhile.
    chip.unlock();
    Platform::SleepMilliseconds(kMailboxRetryMs);
    chip.lock();
    if (!running_) return false;
  }
  // The one large-message buffer is written only once the mailbox is free: until the target took
  // the previous indirection it may still be reading the previous large message there.
  if (total > 16) {
    Bus().WriteGatherBurst(largeBufferAddress_, message.header, message.headerLength, message.data, message.dataLength);
  }
  // The mailbox no longer holds an empty notification of ours, which the receiver may overwrite: a
  // notification written while this waited for the mailbox must not let it overwrite the record.
  notified_ = false;
  Bus().WriteBurst(Addresses().HostMailboxAddress(), record.data(), static_cast<uint32_t>(record.size()));
  return true;
}

// A failed register read counts as busy, so WriteMessage keeps retrying up to its read limit.
bool CorvaneBAConnection::IsHostMailboxFree() {
  uint32_t flag = 0;
  if (!Bus().ReadRegister(Addresses().HostMailboxFlagAddress(), flag)) {
    CVLOG(LogLevel::Warning) << "Communication failure";
    return false;
  }
  return flag == 0;
}

// Writes a record whose first 16 bytes are zero, with the flag set. It writes only when the
// mailbox is free or already holds an earlier notification of ours, so it never lands on a message
// record the target has not taken yet. Both receivers call it after consuming data.
void CorvaneBAConnection::NotifyTarget() {
  if (notified_ || IsHostMailboxFree()) {
    std::array<uint8_t, 20> notification{};
    Write32(notification.data() + 16, 0xFFFFFFFF);
    Bus().WriteBurst(Addresses().HostMailboxAddress(), notification.data(), static_cast<uint32_t>(notification.size()));
    notified_ = true;
  }
}

// --- the receivers ---

CorvaneBAConnection::Wake CorvaneBAConnection::WaitForWork(std::unique_lock<std::mutex>& chip) {
  // In polling mode the receiver only yields and then reads again. DispatchReceivedMessage leaves
  // polling mode when a message of the interrupt-pin type arrives. Otherwise the receiver sleeps
  // until an interrupt, a stop or an interrupt-watcher failure.
  if (polling_) {
    interruptPending_ = false;
    chip.unlock();
    Platform::Clock().Yield();
    chip.lock();
  } else {
    receiverWake_.wait(chip, [&] { return !running_ || interruptPending_ || interruptFailure_; });
    // Consumed before the chip is read: an interrupt from here on means another pass.
    interruptPending_ = false;
  }
  if (!running_) return Wake::Stop;
  if (interruptFailure_) {
    // Trailing newlines are dropped, so "lost\n\n" is logged as "lost".
    std::string failure = *interruptFailure_;
    while (!failure.empty() && failure.back() == '\n') failure.pop_back();
    CVLOG(LogLevel::Error) << "BAConnection: the interrupt watcher stopped: " << failure;
    return Wake::Failed;
  }
  return Wake::Work;
}

// Called with the chip lock held. It releases the lock before the callback and leaves it released;
// the receiver returns right after.
void CorvaneBAConnection::ReceiverFailed(std::unique_lock<std::mutex>& chip) {
  CVLOG(LogLevel::Error) << "BAConnection: the receiver stopped; nothing more is received";
  // Senders waiting for the large-buffer announcement see this and give up.
  receiverStopped_ = true;
  receiverWake_.notify_all();
  chip.unlock();
  CallErrorCallback();
}

// callbackMutex_ serializes this with message delivery, and the callback's exceptions are logged,
// not passed on.
void CorvaneBAConnection::CallErrorCallback() {
  std::lock_guard callbacks(callbackMutex_);
  if (!onError_) return;
  try {
    onError_();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    CVLOG(LogLevel::Error) << "BAConnection: the error callback failed: " << e.what();
  }
}

// Byte 3 holds the type. Control messages are consumed here with the chip lock still held, and all
// others are collected for Deliver.
void CorvaneBAConnection::DispatchReceivedMessage(std::unique_ptr<QLRPCMessage> message, Deliveries& deliveries) {
  MessageDump::Received(message->Bytes());
  const uint8_t type = message->Data()[3];
  switch (type) {
    case kInterruptPinMessage:
      polling_ = false;
      return;
    case kLargeBufferMessage:
      // The address sits at bytes 8 to 11, so fewer than 12 bytes cannot hold one.
      if (message->Size() < 12) {
        CVLOG(LogLevel::Warning) << "BAConnection: a buffer announcement of " << message->Size()
                                 << " bytes holds no address";
        return;
      }
      largeBufferAddress_ = Read32(message->Data() + 8);
      largeBufferAnnounced_ = true;
      receiverWake_.notify_all();
      return;
    case kLogMessage: {
      // The text is the bytes after the 8-byte header, taken by length rather than up to a
      // terminator; the word at bytes 4 to 7 is printed before it.
      const auto* text = reinterpret_cast<const char*>(message->Data() + 8);
      ErrorStreamLine("BALog(" + std::to_string(Read32(message->Data() + 4)) +
                      "): " + std::string(text, message->Size() - 8) + "\n");
      return;
    }
    default:
      deliveries.push_back(std::move(message));
      return;
  }
}

// The callbacks run with the chip lock released, so the sender can use the chip meanwhile. The
// lock is taken again before returning, because the receive loops expect it held.
void CorvaneBAConnection::Deliver(std::unique_lock<std::mutex>& chip, Deliveries& deliveries) {
  if (deliveries.empty()) return;
  chip.unlock();
  for (std::unique_ptr<QLRPCMessage>& message : deliveries) {
    // The lock is taken per message. A message that arrives after the stop, or while no callback
    // is set, is logged and dropped.
    std::lock_guard callbacks(callbackMutex_);
    if (!running_ || !onMessage_) {
      CVLOG(LogLevel::Debug) << "BAConnection: a message of " << message->Size()
                             << " bytes arrived while no message callback was set; dropped";
      continue;
    }
    try {
      onMessage_(std::move(message));
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (const std::exception& e) {
      CVLOG(LogLevel::Error) << "BAConnection: the message callback failed: " << e.what();
    }
  }
  deliveries.clear();
  chip.lock();
}

void CorvaneBAConnection::RingbufferMessageReceiverThread(uint32_t sendingInfoAddress, uint32_t gap) {
  {
    std::unique_lock chip(chipMutex_);
    std::vector<uint8_t> buffer(kReceiveBufferBytes, 0xFF);
    Deliveries deliveries;
    const auto fail = [&](int place) {
      if (place != 0) CommunicationFailureAt(place);
      ReceiverFailed(chip);
    };
    Wake wake = WaitForWork(chip);
    if (wake != Wake::Work) return wake == Wake::Stop ? void() : fail(0);

    std::array<uint8_t, 16> descriptor{};
    // The descriptor holds the ring's address, its length in 32-bit words, then readp and writep.
    if (!Bus().ReadBurst(sendingInfoAddress, descriptor)) return fail(600);
    const uint32_t ring = Read32(descriptor.data());
    const uint32_t length = Read32(descriptor.data() + 4);
    PrintRingbufferSendingInfo(LogLevel::Debug, ring, length, Read32(descriptor.data() + 8),
                               Read32(descriptor.data() + 12));
    // The receive buffer holds the largest ring there is; a larger one cannot be read.
    if (length == 0 || length > kMaxRingWords) {
      CVLOG(LogLevel::Warning) << "Unexpected ring length: " << length << " words (at most " << kMaxRingWords << ")";
      return fail(0);
    }

    for (;;) {
      wake = WaitForWork(chip);
      if (wake != Wake::Work) return wake == Wake::Stop ? void() : fail(0);
      std::array<uint8_t, 8> indices{};
      if (!Bus().ReadBurst(sendingInfoAddress + 8, indices)) return fail(612);
      uint32_t readp = Read32(indices.data());
      uint32_t writep = Read32(indices.data() + 4);
      // Both indices zero means the target has not used the ring yet. The indices are read again
      // every 5 ms with the lock released, without waiting for another wake.
      while (readp == 0 && writep == 0) {
        // An empty ring the target has not used yet.
        chip.unlock();
        Platform::SleepMilliseconds(5);
        chip.lock();
        if (!running_) return;
        if (!Bus().ReadBurst(sendingInfoAddress + 8, indices)) return fail(612);
        readp = Read32(indices.data());
        writep = Read32(indices.data() + 4);
      }
      // Equal indices mean nothing new, so the loop goes back to waiting.
      if (readp == writep) continue;
      if (readp > length || writep > length) {
        const int64_t bytes = (writep < readp ? int64_t{length} - readp + writep : int64_t{writep} - readp) * 4;
        CVLOG(LogLevel::Warning) << "Unexpected message length: " << bytes;
        PrintRingbufferSendingInfo(LogLevel::Debug, ring, length, readp, writep);
        return fail(0);
      }
      size_t collected = 0;
      // A wrapped ring is read as the part from readp to the ring's end, then the part from its
      // start to writep, into one contiguous buffer. With a length of 64 words, readp 60 and
      // writep 4, it reads 16 bytes from word 60 and then 16 from word 0, 32 bytes collected.
      if (writep < readp) {
        collected = size_t{length - readp} * 4;
        if (collected > 0 && !Bus().ReadBurst(ring + readp * 4, buffer.data(), collected)) return fail(639);
        readp = 0;
      }
      const size_t rest = size_t{writep - readp} * 4;
      if (rest > 0 && !Bus().ReadBurst(ring + readp * 4, buffer.data() + collected, rest)) return fail(647);
      collected += rest;
      // readp is advanced to writep only after both reads, which hands the space back to the
      // target; NotifyTarget then tells it.
      if (!Bus().WriteRegister(sendingInfoAddress + 8, writep)) return fail(653);
      NotifyTarget();

      bool broken = false;
      // The first message starts after one gap. Each message's size is its 24-bit length plus 8:
      // length 5 gives 13 bytes, and the next message starts (13+3)/4*4 + gap, that is 16 + gap
      // bytes later.
      for (size_t offset = gap; offset < collected;) {
        // When fewer than 3 bytes remain, size 8 is assumed, and the bounds check below refuses
        // it.
        const size_t size = offset + 3 <= collected ? size_t{Read24(buffer.data() + offset)} + 8 : 8;
        if (offset + size > collected) {
          CVLOG(LogLevel::Warning) << "Unexpected frame size";
          CVLOG(LogLevel::Debug) << offset << " + " << size << " <= " << collected;
          DumpMemory(std::span<const uint8_t>(buffer).first(std::min<size_t>(collected, 80)));
          PrintRingbufferSendingInfo(LogLevel::Debug, ring, length, readp, writep);
          broken = true;
          break;
        }
        auto message = std::make_unique<QLRPCMessage>(std::span<const uint8_t>(buffer.data() + offset, size));
        offset += (size + 3) / 4 * 4 + gap;
        DispatchReceivedMessage(std::move(message), deliveries);
      }
      // Messages parsed before a broken frame are still delivered before the receiver stops.
      Deliver(chip, deliveries);
      if (broken) return fail(0);
    }
  }
}

void CorvaneBAConnection::LegacyMessageReceiverThread() {
  {
    std::unique_lock chip(chipMutex_);
    Deliveries deliveries;
    const auto fail = [&](int place) {
      if (place != 0) CommunicationFailureAt(place);
      ReceiverFailed(chip);
    };
    const uint32_t mailboxAddress = Addresses().TargetMailboxAddress();
    int longReads = 0;
    bool wait = true;
    for (;;) {
      if (wait) {
        const Wake wake = WaitForWork(chip);
        if (wake != Wake::Work) return wake == Wake::Stop ? void() : fail(0);
      }
      wait = true;
      std::array<uint8_t, 20> mailbox{};
      if (!Bus().ReadBurst(mailboxAddress, mailbox)) return fail(710);
      const auto all = [&](uint8_t value) {
        return std::all_of(mailbox.begin(), mailbox.end(), [&](uint8_t byte) { return byte == value; });
      };
      // An all-zero or all-0xFF mailbox is read again after 5 ms, without waiting for another
      // wake.
      if (all(0x00) || all(0xFF)) {
        chip.unlock();
        Platform::SleepMilliseconds(5);
        chip.lock();
        continue;
      }
      // A zero first word means no message, so the loop waits for the next wake.
      if (Read32(mailbox.data()) == 0) continue;
      // Bytes 4 to 11 hold the message's 8-byte header, which starts with the 24-bit length. Then
      // come either up to 8 payload bytes or, at bytes 12 to 15, the address of a longer payload.
      const uint32_t length = Read24(mailbox.data() + 4);
      // A length above kMaxLegacyLength is read again after 10 ms, up to kLegacyLengthRetries
      // times in a row; a length within the limit resets the count.
      if (length > kMaxLegacyLength) {
        // Re-read a bounded number of times, then give up on a mailbox that stays unreadable.
        if (++longReads > kLegacyLengthRetries) {
          CVLOG(LogLevel::Warning) << "Legacy mailbox length " << length << " is still above " << kMaxLegacyLength
                                   << " after " << kLegacyLengthRetries << " re-reads";
          return fail(0);
        }
        ErrorStreamLine("Weirdly long length " + std::to_string(length) +
                        " found. Assuming RTC was reconfigured. Waiting 10 ms for stable communication.\n");
        Platform::SleepMilliseconds(10);
        if (!running_) return;
        wait = false;
        continue;
      }
      longReads = 0;
      std::unique_ptr<QLRPCMessage> message;
      if (length <= 8) {
        message = std::make_unique<QLRPCMessage>(std::span<const uint8_t>(mailbox.data() + 4, 8 + length));
      } else {
        message = std::make_unique<QLRPCMessage>(8 + size_t{length});
        std::memcpy(message->Data(), mailbox.data() + 4, 8);
        if (!Bus().ReadBurst(Read32(mailbox.data() + 12), message->Data() + 8, length)) return fail(710);
      }
      // Clearing the mailbox word hands the mailbox back to the target before the message is
      // dispatched.
      if (!Bus().WriteRegister(mailboxAddress, 0)) return fail(710);
      NotifyTarget();
      DispatchReceivedMessage(std::move(message), deliveries);
      Deliver(chip, deliveries);
    }
  }
}

// Any exception that leaves a receiver is logged and turned into ReceiverDied, so waiting senders
// and the error callback learn that receiving has stopped. Forced unwinding passes through, so
// thread cancellation completes.
CORVANE_CATCHES_FORCED_UNWIND void CorvaneBAConnection::GuardReceiver(const std::function<void()>& receiver) {
  try {
    receiver();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    CVLOG(LogLevel::Error) << "BAConnection: the receiver failed: " << e.what();
    ReceiverDied();
  } catch (...) {
    CVLOG(LogLevel::Error) << "BAConnection: the receiver failed";
    ReceiverDied();
  }
}

// Unlike ReceiverFailed, this takes the chip lock itself, because the receiver's own lock was
// already released by unwinding.
void CorvaneBAConnection::ReceiverDied() {
  {
    std::lock_guard chip(chipMutex_);
    receiverStopped_ = true;
    receiverWake_.notify_all();
  }
  CallErrorCallback();
}

// --- what goes to the log ---

void CorvaneBAConnection::PrintTransportInfo(uint32_t level, std::span<const uint8_t, 16> info) const {
  CVLOG(level) << "TransportInfo:";
  CVLOG(level) << " info_version: " << unsigned{info[0]} << "." << unsigned{info[1]};
  CVLOG(level) << " sending_version: " << unsigned{info[2]} << "." << unsigned{info[3]} << "." << unsigned{info[4]};
  CVLOG(level) << " receiving_version: " << unsigned{info[5]} << "." << unsigned{info[6]} << "." << unsigned{info[7]};
  // Only the address values are printed in hexadecimal; the version fields above are decimal.
  CVLOG(level) << " sending_info_address: 0x" << std::hex << Read32(info.data() + 8);
  CVLOG(level) << " receiving_info_address: 0x" << std::hex << Read32(info.data() + 12);
}

void CorvaneBAConnection::PrintRingbufferSendingInfo(uint32_t level, uint32_t buffer, uint32_t length, uint32_t readp,
                                                     uint32_t writep) const {
  CVLOG(level) << "RingbufferSendingInfo:";
  CVLOG(level) << " buffer: 0x" << std::hex << buffer;
  CVLOG(level) << " length: " << length;
  CVLOG(level) << " readp: " << readp;
  CVLOG(level) << " writep: " << writep;
}

void CorvaneBAConnection::DumpMemory(std::span<const uint8_t> bytes) const {
  CVLOG(LogLevel::Debug) << "==     Mem: " << MessageDump::Bytes(bytes);
}

}  // namespace Quillon
