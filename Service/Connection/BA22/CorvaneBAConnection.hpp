#pragma once
// The connection to the firmware on the BA22 core inside a Wren chip behind an FT4222 bridge.
//
// Construction opens the bridge, resets and identifies the chip, uploads and starts its firmware
// (and on request runs the interface stress test); it throws on every failure, with the priority
// and timer resolution it raised restored. SetCallbacks starts the chip-memory message transport on
// two threads: a sender that writes host messages into the chip's host mailbox (large ones into a
// buffer the target announces, followed by an indirection record), and a receiver that reads the
// target's messages from its ring buffer (or, with legacy firmware, its mailbox) when the bridge's
// interrupt line fires, polling until the target confirms the pin.
//
// Threads and locks: one chip mutex serialises every chip access (both threads, the identity
// operations, UpdateBusSpeed and the interrupt callback); the queue mutex guards the outgoing
// queue; the callback mutex guards the callbacks and is held while one runs (so ClearCallbacks
// returns only once no callback runs, and none runs afterwards). No two of them are held at once,
// except the interrupt watcher's port lock around the chip mutex. Callbacks run without the chip
// mutex.
//
// Where the transport stops for good (an unreadable or malformed ring or mailbox, a failed chip
// access, a failed interrupt watcher) the receiver logs why, calls the error callback once and
// ends; every queued send, and one waiting for a buffer announcement that does not come, completes
// with false.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Priority.hpp"
#include "Service/Connection/CorvaneConnection.hpp"
#include "Service/Connection/Settings/ConnectionParameters.hpp"
#include "Service/Connection/WrenDrivers/WrenAddresses.hpp"
#include "Service/Connection/WrenDrivers/WrenProtocolDriver.hpp"

namespace Quillon {

class CorvaneBAConnection final : public CorvaneConnection {
 public:
  // The receive buffer: the largest ring (16,384 words) fits it.
  static constexpr size_t kReceiveBufferBytes = 65536;
  static constexpr uint32_t kMaxRingWords = kReceiveBufferBytes / 4;
  // Control message types (byte 3 of the prefix) the transport keeps to itself.
  static constexpr uint8_t kInterruptPinMessage = 0xC5;
  static constexpr uint8_t kLargeBufferMessage = 0x04;
  static constexpr uint8_t kIndirectMessage = 0x05;
  static constexpr uint8_t kLogMessage = 0x07;
  // Without an IRQPin setting.
  static constexpr uint8_t kDefaultInterruptPin = 10;
  // Reads of a busy host mailbox before the sender writes anyway (5 ms apart).
  static constexpr int kMailboxReads = 102;
  static constexpr uint32_t kMailboxRetryMs = 5;
  static constexpr uint32_t kMailboxWaitReportedMs = 500;
  // How long a large message waits for the target to announce its buffer.
  static constexpr uint32_t kAnnouncementWaitMs = 5000;
  // Re-reads of a legacy mailbox whose length is above kMaxLegacyLength (10 ms apart).
  static constexpr uint32_t kMaxLegacyLength = 4096;
  static constexpr int kLegacyLengthRetries = 100;

  explicit CorvaneBAConnection(ConnectionParameters settings);
  ~CorvaneBAConnection() override;
  CorvaneBAConnection(const CorvaneBAConnection&) = delete;
  CorvaneBAConnection& operator=(const CorvaneBAConnection&) = delete;

  std::string Description() override;
  uint64_t GetSampleID() override;
  uint32_t GetOtpVersion() override;
  // SPI and QSPI at a SpiSpeed of 15 or 20 MHz: the bus clock goes to SpiSpeed.
  void UpdateBusSpeed() override;
  void Send(const uint8_t* buffer, size_t length, SendCompletion completion) override;
  void Send(const uint8_t* header, size_t headerLength, const uint8_t* data, size_t dataLength,
            SendCompletion completion) override;
  // The first call starts the transport (throws std::runtime_error when the target's transport is
  // unreadable or of another version; the callbacks are then not kept); later calls only replace
  // the callbacks.
  void SetCallbacks(MessageCallback onMessage, ErrorCallback onError) override;
  void ClearCallbacks() override;
  void Poll(uint32_t timeoutMs) override;
  // Sends a 16-byte message and waits until its completion has run.
  void SendAndWait(std::span<const uint8_t, 16> message);

  uint8_t InterruptPin() const { return interruptPin_; }

 private:
  struct PendingMessage {
    const uint8_t* header = nullptr;
    const uint8_t* data = nullptr;
    uint32_t headerLength = 0;
    uint32_t dataLength = 0;
    SendCompletion completion;
  };
  using Deliveries = std::vector<std::unique_ptr<QLRPCMessage>>;

  // --- the transport (BA22Transport.cpp) ---
  void Start();
  void StartThreads(bool ring, uint32_t sendingInfoAddress, uint32_t gap);
  void MessageSenderThread();
  void RingbufferMessageReceiverThread(uint32_t sendingInfoAddress, uint32_t gap);
  void LegacyMessageReceiverThread();
  enum class Wake { Work, Stop, Failed };
  // Holding the chip mutex: waits until there is work (an interrupt, or at once while polling), the
  // connection stops or the interrupt watcher failed.
  Wake WaitForWork(std::unique_lock<std::mutex>& chip);
  bool IsHostMailboxFree();
  void NotifyTarget();
  // Holding the chip mutex: consumes control messages; others go to `deliveries`.
  void DispatchReceivedMessage(std::unique_ptr<QLRPCMessage> message, Deliveries& deliveries);
  // Releases the chip mutex while the callback gets each message.
  void Deliver(std::unique_lock<std::mutex>& chip, Deliveries& deliveries);
  // Holding the chip mutex: the receiver stops for good (releases the chip mutex).
  void ReceiverFailed(std::unique_lock<std::mutex>& chip);
  // The same after an exception, without the chip mutex.
  void ReceiverDied();
  // Runs a receiver thread's body; an exception ends it as ReceiverDied.
  void GuardReceiver(const std::function<void()>& receiver);
  void CallErrorCallback();
  void PrintTransportInfo(uint32_t level, std::span<const uint8_t, 16> info) const;
  void PrintRingbufferSendingInfo(uint32_t level, uint32_t buffer, uint32_t length, uint32_t readp,
                                  uint32_t writep) const;
  void DumpMemory(std::span<const uint8_t> bytes) const;
  // Holding the chip mutex: writes one message into the mailbox (or the large buffer).
  bool WriteMessage(std::unique_lock<std::mutex>& chip, const PendingMessage& message);
  void Enqueue(PendingMessage message, bool front);
  // The level-7 lines of a message handed to the sender.
  static void DumpSend(const uint8_t* header, size_t headerLength, const uint8_t* data, size_t dataLength);
  void CompleteQueued();

  WrenCommunicationDriverInterface& Bus() { return protocol_->Bus(); }
  const WrenAddresses::Addresses& Addresses() const { return *addresses_; }

  // Declared first: constructed before, and restored after, everything that can fail.
  std::optional<Platform::TimerResolutionScope> timer_;
  std::optional<Platform::HighPriorityScope> priority_;

  ConnectionParameters settings_;
  uint32_t interfaceHash_ = 0;
  std::string description_;
  uint8_t interruptPin_ = kDefaultInterruptPin;

  // Guarded by chipMutex_.
  std::mutex chipMutex_;
  std::condition_variable receiverWake_;
  bool polling_ = true;
  bool interruptPending_ = false;
  bool notified_ = false;
  bool largeBufferAnnounced_ = false;
  uint32_t largeBufferAddress_ = 0;
  bool receiverStopped_ = false;
  std::optional<std::string> interruptFailure_;

  // Guarded by queueMutex_.
  std::mutex queueMutex_;
  std::condition_variable senderWake_;
  std::deque<PendingMessage> queue_;

  // Guarded by callbackMutex_.
  std::mutex callbackMutex_;
  MessageCallback onMessage_;
  ErrorCallback onError_;

  std::atomic<bool> running_{false};
  bool started_ = false;  // the flow thread's own: SetCallbacks started the transport
  std::thread sender_;
  std::thread receiver_;
  bool senderStopped_ = false;  // guarded by queueMutex_: sends complete at once with false

  // Declared last: a construction that fails closes the bridge (and joins its interrupt watcher,
  // which calls into the state above) before anything else goes.
  std::unique_ptr<WrenProtocolDriver> protocol_;
  std::unique_ptr<WrenAddresses::Addresses> addresses_;
};

}  // namespace Quillon
