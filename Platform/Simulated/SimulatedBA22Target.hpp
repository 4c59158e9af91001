#pragma once
// The firmware a simulated Wren chip's BA22 core runs: the target side of the chip-memory message
// transport, with a QLRPC target core behind it. This is a simulation mode, not hardware support.
//
// On boot it lays out (all fields little-endian):
//   0x60000000  target-to-host mailbox; its first word holds the address of the TransportInfo
//               (legacy transport: the 20-byte mailbox itself, released by the host writing 0)
//   0x60000014  host-to-target mailbox: 16 bytes of record and the flag word at 0x60000024
//   0x60000100  TransportInfo: info version, sending version (minor >= 1: a 4-byte gap word before
//               each message), receiving version, the RingbufferSendingInfo's address, 0x60000300
//   0x60000200  RingbufferSendingInfo: ring address, length in words, readp, writep
//   0x61000000  the ring (at most 16,384 words)
//   0x62000000  the buffer for large host messages that a 0x04 reply announces
//   0x63000000  legacy transport: the bodies of messages longer than 8 bytes
// Every host write (on the host's bus thread, as it returns) and a thread of its own (for what
// tests send) serve the target: it takes each host record whose flag word reads 0xFFFFFFFF (and
// writes 0 once it copied the record and the large message it points to): 0xC5 (the interrupt pin: answered with 0xC5,
// and from then on every publication raises GPIO3), 0x04 (answered with the buffer's address), 0x05 (the message in the
// large-message buffer), a 16 zero-byte notification, or a whole message of at most 16 bytes. QLRPC
// messages go to the QlrpcTargetCore; its replies, and what a test sends, are written into the ring
// as whole messages padded to 4 bytes (writep published after them) or, legacy, into the mailbox.
//
// The host never learns the size of the large-message buffer: a host message longer than it is
// refused visibly (an Error line, Errors(), and a RESOURCE_EXHAUSTED status for its call).
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Platform/Simulated/QlrpcTargetCore.hpp"
#include "Platform/Simulated/SimulatedWrenChip.hpp"

namespace Quillon::Platform::Simulated {

namespace BA22TargetLayout {
inline constexpr uint32_t kTargetMailbox = 0x60000000;
inline constexpr uint32_t kHostMailbox = 0x60000014;
inline constexpr uint32_t kHostMailboxFlag = 0x60000024;
inline constexpr uint32_t kTransportInfo = 0x60000100;
inline constexpr uint32_t kSendingInfo = 0x60000200;
inline constexpr uint32_t kReceivingInfo = 0x60000300;
inline constexpr uint32_t kRing = 0x61000000;
inline constexpr uint32_t kLargeBuffer = 0x62000000;
inline constexpr uint32_t kLegacyBody = 0x63000000;
inline constexpr uint32_t kMaxRingWords = 16384;
inline constexpr uint32_t kMaxLegacyBody = 4096;
}  // namespace BA22TargetLayout

enum class BA22TargetTransport { Ring, Legacy };

// What a faulty target does.
enum class BA22TargetFault {
  None,
  RingLengthTooLarge,    // publishes a ring `length` of 16,385 words
  WritepBeyondLength,    // its first publication puts `writep` at `length` + 5, and it stops there
  MessagePastCollected,  // its first message's length field claims far more bytes than it wrote
  LegacyLongLength,      // legacy: a mailbox that keeps a length of 5,000
};

struct SimulatedBA22TargetOptions {
  BA22TargetTransport transport = BA22TargetTransport::Ring;
  std::array<uint8_t, 2> infoVersion{1, 0};
  std::array<uint8_t, 3> sendingVersion{1, 1, 0};
  std::array<uint8_t, 3> receivingVersion{0, 0, 0};
  uint32_t ringWords = BA22TargetLayout::kMaxRingWords;  // 2 to 16,384
  uint32_t ringStart = 0;                                // readp and writep at boot
  uint32_t largeBufferBytes = 65536;
  bool answerInterruptPin = true;  // false: no 0xC5 reply and no interrupts (the host keeps polling)
  bool announceBuffer = true;      // false: no 0x04 reply
  bool stuckFlag = false;          // never takes a host record: the flag word stays 0xFFFFFFFF
  BA22TargetFault fault = BA22TargetFault::None;
  // 469, 485, 600, 612, 639, 647, 653 or 710: the host's first access at that place of its
  // transport fails (0: none). 639 and 647 start the ring at its last word so that the first
  // message wraps. Over SPI a failed read is not seen as one: it floats at 0xFF.
  uint32_t failAt = 0;
  QlrpcTargetOptions core{};
};

class SimulatedBA22Target final : public SimulatedWrenFirmware {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SimulatedBA22Target(SimulatedBA22TargetOptions options = {});
  ~SimulatedBA22Target() override;
  SimulatedBA22Target(const SimulatedBA22Target&) = delete;
  SimulatedBA22Target& operator=(const SimulatedBA22Target&) = delete;

  void Start(SimulatedWrenChip& chip, uint32_t entry) override;
  void Stop() override;

  // --- what a test makes the target send (written by the target's thread, in call order) ---
  // Whole messages published together (ring: one writep update; legacy: one mailbox each).
  void Send(std::vector<QlrpcBytes> messages);
  // Ring: `bytes` (a multiple of 4) laid into the ring as they are and published at once.
  void SendRingBytes(QlrpcBytes bytes);
  // A 0x07 log line: `number` in the call-id field, `text` as the body.
  void Log(uint32_t number, std::string_view text);

  // Until everything queued is written and the host has read it (ring: readp = writep; legacy:
  // the mailbox released); false when the safety net ran out first.
  bool WaitHostIdle(std::chrono::milliseconds safetyNet = std::chrono::seconds(60));

  // --- what the host did (since construction) ---
  // Every record taken from the host mailbox, 20 bytes as they stood (the flag word last).
  std::vector<std::array<uint8_t, 20>> HostRecords() const;
  // Every message from the host, control messages included, through either mailbox path.
  std::vector<QlrpcBytes> HostMessages() const;
  std::optional<uint8_t> InterruptPin() const;
  std::vector<std::string> Errors() const;
  int Boots() const;
  // The QLRPC core of the current (or last) boot; null before the first.
  std::shared_ptr<QlrpcTargetCore> Core() const;
  // The ring indices as the target sees them.
  uint32_t Readp() const;
  uint32_t Writep() const;

 private:
  struct Outgoing {
    std::vector<QlrpcBytes> messages;
    bool raw = false;
  };

  void Run();
  // Serves the host mailbox and writes what is due and fits (serialised by workMutex_; called
  // without mutex_ by the thread and by the host-access observer).
  void Work();
  void ServeMailbox();
  void Pump();
  bool PumpRing();
  bool PumpLegacy();
  void HandleRecord(const std::array<uint8_t, 20>& record);
  void FromHost(QlrpcBytes message);
  bool TakeOutgoing(Outgoing& item);
  bool IdleLocked();
  void Error(std::string text);
  void Queue(Outgoing item);

  const SimulatedBA22TargetOptions options_;

  std::mutex workMutex_;  // before mutex_
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  bool newWork_ = false;
  SimulatedWrenChip* chip_ = nullptr;
  std::shared_ptr<QlrpcTargetCore> core_;
  std::deque<Outgoing> queued_;
  std::optional<Outgoing> pending_;  // taken, not yet written (waits for room)
  bool interruptMode_ = false;
  bool faultDone_ = false;
  uint32_t ringWords_ = 0;
  uint32_t writep_ = 0;
  std::vector<std::array<uint8_t, 20>> records_;
  std::vector<QlrpcBytes> hostMessages_;
  std::optional<uint8_t> interruptPin_;
  std::vector<std::string> errors_;
  int boots_ = 0;
  std::thread thread_;
};

// Registered as the simulated Wren firmware "ba22", which the "wren-spi", "wren-qspi" and
// "wren-i2c" set-ups run unless told otherwise. Its set-up options:
//   transport=ring|legacy  gap=0|1  ringwords=N  ringstart=N  flows=name+name...  frames=N
//   framebytes=N  status=N  silent=0|1  badframe=N  irq=0|1  announce=0|1  stuckflag=0|1
//   fault=none|ringlength|writep|pastcollected|legacylength  failat=N  framefile=PATH
// Refuses every frame that the target could not write (ring or legacy mailbox), naming it, its size
// and the room: std::runtime_error.
SimulatedBA22TargetOptions ParseBA22TargetOptions(const Ftdi::SetupOptions& options);
// The check of ParseBA22TargetOptions over the frames a run sends (`frameFile` names their file).
void RefuseFramesThatCannotBeSent(const SimulatedBA22TargetOptions& options, const std::string& frameFile);

}  // namespace Quillon::Platform::Simulated
