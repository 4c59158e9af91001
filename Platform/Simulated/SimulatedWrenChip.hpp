#pragma once
// A simulated Wren radar chip on a simulated FT4222 bridge: the chip side of the Wren bus protocols
// over a sparse 32-bit memory that keeps what the host writes. This is a simulation mode, not
// hardware support.
//
// Buses (attach with SimulatedBridge::AttachSpi / AttachI2c; the chip answers only while the
// bridge's enable line GPIO2 is high):
//   - QSPI: every transaction opens with a 32-bit header word, least significant byte first (bit 0
//     write, bits 2-15 address bits 2-15, bits 16-23 address bits 24-31, bits 24-25 set for more
//     than 4 bytes, bit 26 set for 2 or 4 lines), then the data. With `lsbFirst` the host reverses
//     the bits of the header bytes, and of the data's whole words: bit reversal on one line, nibble
//     swap on four, nothing on two. Address bits 0-1 and 16-23 do not reach the chip.
//   - I2C: [address(4) AA] read register, then a 4-byte read; [address(4) A5 value(4)] write
//     register; [address(4) FF] jump; [address(4) 5A length(2) 00] burst read, then a read of
//     `length` bytes; [address(4) 55 length(2) 00] burst write, then a write of `length` bytes.
//     All fields little-endian.
// Anything else is a protocol error: counted, logged at Warning, NACKed on I2C and ignored on SPI.
//
// Registers: the chip id at 0x78000008 and the OTP words (0x200003D4 to 0x200003EF) are read-only
// for the host; the CMU reset at 0x71000004 holds the BA22 core in reset while its bit 0 is set,
// and clearing it boots the core at the jump register 0x78000014; writing the jump register while
// the core runs, or the I2C jump command, boots it at once. Every other address is plain memory
// (the PLL registers among them). Dropping the enable line stops the core; the memory stays.
//
// A booted core runs the installed SimulatedWrenFirmware, the target side of whatever protocol a
// test needs (the BA22 transport, for one), which works on the memory through ReadMemory and
// WriteMemory and signals the host through RaiseInterrupt.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/Ftdi/SimulatedBridge.hpp"

namespace Quillon::Platform::Simulated {

// The addresses the simulated chip gives a meaning.
namespace WrenChipAddress {
inline constexpr uint32_t kChipId = 0x78000008;
inline constexpr uint32_t kJump = 0x78000014;
inline constexpr uint32_t kCmuReset = 0x71000004;
inline constexpr uint32_t kOtpSampleId = 0x200003D4;   // 12 bytes; the sample id is the u64 at byte 1
inline constexpr uint32_t kOtpTimestamp = 0x200003E4;  // 12 bytes; the time stamp is the u64 at byte 2
inline constexpr uint32_t kOtpVersion = 0x200003EC;    // the OTP version is the upper 16 bits
inline constexpr uint32_t kOtpBegin = 0x200003D4;
inline constexpr uint32_t kOtpEnd = 0x200003F0;
}  // namespace WrenChipAddress

class SimulatedWrenChip;

// What the BA22 core runs once booted: the target side of a protocol over the chip's memory.
class SimulatedWrenFirmware {
 public:
  virtual ~SimulatedWrenFirmware() = default;
  // The core booted at `entry`. Called on the host's bus thread with no lock of the chip or the
  // bridge held; may start a thread that works on `chip` until Stop.
  virtual void Start(SimulatedWrenChip& chip, uint32_t entry) = 0;
  // The core went back into reset, lost power or the chip left its bridge: stop and join whatever
  // Start began. Called once after each Start, never concurrently with it.
  virtual void Stop() = 0;
};

enum class WrenBus { Spi, I2c };

// One memory access of the host, as the chip decoded it.
struct WrenHostAccess {
  enum class Kind { Read, Write, Jump };
  Kind kind = Kind::Read;
  WrenBus bus = WrenBus::Spi;
  uint32_t address = 0;
  uint32_t length = 0;     // bytes; 0 for a jump
  uint32_t firstWord = 0;  // the first up to 4 bytes, little-endian (as read: faults applied)
  bool operator==(const WrenHostAccess&) const = default;
};

struct SimulatedWrenChipOptions {
  uint32_t chipId = 0x102;
  // The host sends QSPI least significant bit first (its SpiSettings' bit order).
  bool lsbFirst = true;
  // 0: answers QSPI on any line count; 1, 2 or 4: only on that one (a board wired for one mode).
  uint32_t spiLines = 0;
  uint32_t otpVersionWord = 0x00060000;  // version 6: the sample id is read directly
  uint64_t sampleId = 0x0000004A1B2C3D5EULL;
  // Its top 16 bits share memory with the version word's lower half (which holds no version).
  uint64_t otpTimestamp = 0;
};

class SimulatedWrenChip final : public Ftdi::BridgeTarget {
 public:
  static constexpr int kAlways = -1;
  // The most recent host accesses kept (older ones are dropped).
  static constexpr size_t kAccessLogCapacity = 65536;

  explicit SimulatedWrenChip(SimulatedWrenChipOptions options = {});
  ~SimulatedWrenChip() override;
  SimulatedWrenChip(const SimulatedWrenChip&) = delete;
  SimulatedWrenChip& operator=(const SimulatedWrenChip&) = delete;

  // --- memory, from the chip's side (firmware, tests): no register effects, no injected read
  // faults, read-only areas writable; stuck bits hold. Any thread. ---
  void ReadMemory(uint32_t address, std::span<uint8_t> bytes) const;
  void WriteMemory(uint32_t address, std::span<const uint8_t> bytes);
  uint32_t ReadWord(uint32_t address) const;
  void WriteWord(uint32_t address, uint32_t value);

  // --- registers ---
  void SetChipId(uint32_t chipId);
  void SetOtpVersionWord(uint32_t word);
  void SetOtpSampleId(uint64_t sampleId);
  // Bytes 6 and 7 of the time stamp are the version word's lower half.
  void SetOtpTimestamp(uint64_t timestamp);

  // --- the BA22 core ---
  // Used from the next boot on; a running firmware keeps running.
  void SetFirmware(std::shared_ptr<SimulatedWrenFirmware> firmware);
  bool Enabled() const;
  bool CoreInReset() const;
  bool CoreRunning() const;
  uint32_t BootAddress() const;  // of the last boot
  int BootCount() const;

  // --- the interrupt line (GPIO3 of the bridge attached last; any thread until Detach) ---
  void RaiseInterrupt();
  void DriveInterruptLine(bool level);

  // Called after every host access on the host's bus thread, no lock held (a firmware's wake-up).
  void SetHostAccessObserver(std::function<void(const WrenHostAccess&)> observer);

  // --- faults ---
  // Host reads return the byte at `address` exclusive-ored with `mask` (memory unchanged).
  void InjectReadDifference(uint32_t address, uint8_t mask = 0x01);
  // Bit `bit` of the byte at `address` keeps `level` whatever is written.
  void SetStuckBit(uint32_t address, unsigned bit, bool level);
  // The next `count` host accesses (kAlways: all), or those touching `address`, fail: NACKed on
  // I2C (the command), unanswered on SPI (reads float at 0xFF, writes are lost).
  void FailAccesses(int count, std::optional<uint32_t> address = std::nullopt);
  void ClearFaults();

  // --- what the host did ---
  std::vector<WrenHostAccess> Accesses() const;
  void ClearAccesses();
  std::vector<std::string> ProtocolErrors() const;

  // --- BridgeTarget ---
  void Attach(Ftdi::SimulatedBridge& bridge) override;
  void Detach() override;
  Ftdi::I2cReply I2cWrite(uint8_t address, std::span<const uint8_t> bytes) override;
  Ftdi::I2cReply I2cRead(uint8_t address, std::span<uint8_t> bytes) override;
  void SpiTransfer(const Ftdi::SpiExchange& exchange) override;
  void EnableChanged(bool level) override;

 private:
  // What a host access asks of the core, done after the chip's lock is released.
  struct CoreEvents {
    bool stop = false;
    std::optional<uint32_t> boot;
  };
  struct PendingBurst {
    uint32_t address = 0;
    uint32_t length = 0;
  };
  struct FailRule {
    int remaining = 0;
    std::optional<uint32_t> address;
  };

  // Locked (mutex_).
  void Store(uint32_t address, std::span<const uint8_t> bytes);
  void Load(uint32_t address, std::span<uint8_t> bytes) const;
  void HostRead(WrenBus bus, uint32_t address, std::span<uint8_t> bytes);
  void HostWrite(WrenBus bus, uint32_t address, std::span<const uint8_t> bytes, CoreEvents& events);
  void HostJump(uint32_t address, CoreEvents& events);
  void Boot(uint32_t address, CoreEvents& events);
  bool TakeFailure(uint32_t address, uint32_t length);
  void ProtocolError(std::string text);
  void Log(WrenHostAccess access);
  // Unlocked.
  void Finish(const CoreEvents& events);
  void NotifyObserver();

  SimulatedWrenChipOptions options_;

  mutable std::mutex mutex_;
  std::map<uint32_t, std::vector<uint8_t>> pages_;             // by address >> 12
  std::map<uint32_t, std::pair<uint8_t, uint8_t>> stuckBits_;  // address -> (mask, levels)
  std::map<uint32_t, uint8_t> readDifferences_;
  std::vector<FailRule> failRules_;
  bool enabled_ = false;
  bool inReset_ = false;
  bool running_ = false;
  uint32_t bootAddress_ = 0;
  int bootCount_ = 0;
  std::optional<PendingBurst> pendingRead_;
  std::optional<PendingBurst> pendingWrite_;
  std::deque<WrenHostAccess> accesses_;
  std::vector<WrenHostAccess> unobserved_;
  std::vector<std::string> protocolErrors_;
  Ftdi::SimulatedBridge* bridge_ = nullptr;
  std::function<void(const WrenHostAccess&)> observer_;

  // Serialises the firmware's Start and Stop; taken before mutex_, never while holding it.
  std::mutex coreMutex_;
  std::shared_ptr<SimulatedWrenFirmware> firmware_;
  std::shared_ptr<SimulatedWrenFirmware> started_;
};

// --- named set-ups for CORVANE_SIM_BRIDGE ---
//   "wren-spi"   one bridge, the chip on the SPI bus answering single-line QSPI
//   "wren-qspi"  the same, answering quad QSPI
//   "wren-i2c"   one bridge, the chip at an I2C address
// Options: loc (the bridge's location id, default 4096), chipid (decimal, default 258 = 0x102),
// addr (I2C address, default 90), lsbfirst (0 or 1, default 1), firmware (a name registered with
// RegisterSimulatedWrenFirmware) and that firmware's own options.
using WrenFirmwareFactory = std::function<std::shared_ptr<SimulatedWrenFirmware>(const Ftdi::SetupOptions&)>;
// Registers (or replaces) a firmware the set-ups can run; `optionKeys` are the set-up options it
// reads. Libraries that register from static objects must be linked whole.
void RegisterSimulatedWrenFirmware(const std::string& name, std::vector<std::string> optionKeys,
                                   WrenFirmwareFactory factory);

// The set-up `setup` ("wren-spi", "wren-qspi" or "wren-i2c") with `options`; the chip is returned
// through `chip` when given.
std::shared_ptr<Ftdi::SimulatedDevices> MakeWrenSetup(const std::string& setup, const Ftdi::SetupOptions& options,
                                                      std::shared_ptr<SimulatedWrenChip>* chip = nullptr);

}  // namespace Quillon::Platform::Simulated
