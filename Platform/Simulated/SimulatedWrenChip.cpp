/*
 * Simulates a Wren chip's memory, registers and core for the simulated bridge, and sits behind its
 * I2C and SPI/QSPI callbacks. Memory is a sparse map of 4 KiB pages that reads as zero until
 * written. Host transactions are decoded into reads, writes and jumps while `mutex_` is held.
 * Writes to the CMU reset or jump words set flags in a `CoreEvents`. After `mutex_` is released,
 * `NotifyObserver` hands the logged accesses to the observer and `Finish` stops or starts the
 * firmware under `coreMutex_`. Injected faults (stuck bits, read differences, failing accesses)
 * act inside the same host paths.
 */
#include "Platform/Simulated/SimulatedWrenChip.hpp"

#include <algorithm>
#include <array>
#include <sstream>

#include "Common/Log.hpp"

namespace Quillon::Platform::Simulated {
namespace {

// Pages are 4096 bytes: an address splits into a page number (`at >> 12`) and an offset (`at &
// 0xFFF`).
constexpr uint32_t kPageBits = 12;
constexpr uint32_t kPageSize = 1u << kPageBits;
// Protocol errors past the first 100 are still logged by `ProtocolError` but no longer kept for
// `ProtocolErrors()`.
constexpr size_t kProtocolErrorsKept = 100;

// Reads at most four bytes, least significant first; shorter input leaves the high bytes zero, so
// {0x34, 0x12} gives 0x1234.
uint32_t LittleEndianWord(std::span<const uint8_t> bytes) {
  uint32_t word = 0;
  for (size_t i = 0; i < std::min<size_t>(bytes.size(), 4); ++i) word |= uint32_t{bytes[i]} << (8 * i);
  return word;
}

// Least significant byte first: 0x12345678 gives {0x78, 0x56, 0x34, 0x12}.
std::array<uint8_t, 4> WordBytes(uint32_t word) {
  return {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word >> 16),
          static_cast<uint8_t>(word >> 24)};
}

// The bits of every byte value, reversed (a table: the stress test moves megabytes).
const std::array<uint8_t, 256> kReversedBits = [] {
  // Bit i of the value moves to bit 7 - i, so 0x01 becomes 0x80 and 0x03 becomes 0xC0.
  std::array<uint8_t, 256> table{};
  for (unsigned value = 0; value < 256; ++value) {
    for (unsigned bit = 0; bit < 8; ++bit) table[value] |= static_cast<uint8_t>(((value >> bit) & 1) << (7 - bit));
  }
  return table;
}();

uint8_t ReverseBits(uint8_t byte) { return kReversedBits[byte]; }

// Undoes (or applies: each is its own inverse) the host's least-significant-bit-first conversion of
// a phase's data: whole words only, bits reversed on one line, nibbles swapped on four.
void ConvertData(std::span<uint8_t> data, uint32_t lines) {
  // Trailing bytes past the last whole word are left as they are: of 6 bytes, only the first 4 are
  // converted. Any line count other than 1 or 4 converts nothing.
  const std::span<uint8_t> words = data.first(data.size() / 4 * 4);
  if (lines == 1) {
    for (uint8_t& byte : words) byte = ReverseBits(byte);
  } else if (lines == 4) {
    // Swaps the nibbles, so 0xA5 becomes 0x5A.
    for (uint8_t& byte : words) byte = static_cast<uint8_t>((byte << 4) | (byte >> 4));
  }
}

// Half-open ranges [address, address + length) and [begin, end). The sum is taken in 64 bits so it
// cannot wrap: address 0xFFFFFFFC with length 8 ends at 0x100000004, not 4. A length of 0 never
// overlaps.
bool Overlaps(uint32_t address, uint32_t length, uint32_t begin, uint32_t end) {
  const uint64_t a = address;
  return a < end && a + length > begin;
}

// Checked per byte by `HostWrite`: the four chip-id bytes and the OTP range ignore host writes.
bool ReadOnly(uint32_t address) {
  return (address >= WrenChipAddress::kChipId && address < WrenChipAddress::kChipId + 4) ||
         (address >= WrenChipAddress::kOtpBegin && address < WrenChipAddress::kOtpEnd);
}

std::string Hex(uint32_t value) {
  std::ostringstream text;
  text << "0x" << std::hex << value;
  return text.str();
}

}  // namespace

// The identity values are written into memory through the same setters a test can call later.
SimulatedWrenChip::SimulatedWrenChip(SimulatedWrenChipOptions options) : options_(options) {
  SetChipId(options.chipId);
  SetOtpSampleId(options.sampleId);
  SetOtpVersionWord(options.otpVersionWord);
  SetOtpTimestamp(options.otpTimestamp);
}

SimulatedWrenChip::~SimulatedWrenChip() {
  // The bridge detaches its targets before it goes; a chip that was never attached may still have
  // a core running from a direct call.
  std::lock_guard core(coreMutex_);
  // `started_` is cleared before `Stop` runs, so the firmware is never stopped twice.
  if (started_) std::exchange(started_, nullptr)->Stop();
}

// --- memory ---

void SimulatedWrenChip::Store(uint32_t address, std::span<const uint8_t> bytes) {
  // Splits the copy at page boundaries. Address 0xFFE with 4 bytes puts 2 bytes at page 0, offset
  // 0xFFE, and 2 at page 1, offset 0. `at` is 32-bit, so a write past 0xFFFFFFFF wraps to address
  // 0.
  size_t done = 0;
  while (done < bytes.size()) {
    const uint32_t at = address + static_cast<uint32_t>(done);
    const uint32_t offset = at & (kPageSize - 1);
    const size_t n = std::min<size_t>(bytes.size() - done, kPageSize - offset);
    std::vector<uint8_t>& page = pages_[at >> kPageBits];
    // A new page is zero-filled, so its untouched bytes read the same as a page that does not
    // exist.
    if (page.empty()) page.resize(kPageSize, 0);
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(done), n, page.begin() + offset);
    done += n;
  }
  // Stuck bits are reapplied after every store that covers their byte. Bits in `first` are forced
  // to their level in `second`: with mask 0x04 stuck high, storing 0x00 leaves 0x04.
  if (stuckBits_.empty()) return;
  for (const auto& [stuckAddress, bits] : stuckBits_) {
    if (!Overlaps(address, static_cast<uint32_t>(bytes.size()), stuckAddress, stuckAddress + 1)) continue;
    uint8_t& byte = pages_[stuckAddress >> kPageBits][stuckAddress & (kPageSize - 1)];
    byte = static_cast<uint8_t>((byte & ~bits.first) | (bits.second & bits.first));
  }
}

// Creates no pages: bytes of absent pages come back as zero.
void SimulatedWrenChip::Load(uint32_t address, std::span<uint8_t> bytes) const {
  size_t done = 0;
  while (done < bytes.size()) {
    const uint32_t at = address + static_cast<uint32_t>(done);
    const uint32_t offset = at & (kPageSize - 1);
    const size_t n = std::min<size_t>(bytes.size() - done, kPageSize - offset);
    const auto page = pages_.find(at >> kPageBits);
    const auto out = bytes.begin() + static_cast<std::ptrdiff_t>(done);
    if (page == pages_.end()) {
      std::fill_n(out, n, uint8_t{0});
    } else {
      std::copy_n(page->second.begin() + offset, n, out);
    }
    done += n;
  }
}

// `ReadMemory` and `WriteMemory` take `mutex_` themselves. `Load` and `Store` expect the caller to
// hold it already.
void SimulatedWrenChip::ReadMemory(uint32_t address, std::span<uint8_t> bytes) const {
  std::lock_guard lock(mutex_);
  Load(address, bytes);
}

void SimulatedWrenChip::WriteMemory(uint32_t address, std::span<const uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  Store(address, bytes);
}

uint32_t SimulatedWrenChip::ReadWord(uint32_t address) const {
  std::array<uint8_t, 4> bytes{};
  ReadMemory(address, bytes);
  return LittleEndianWord(bytes);
}

void SimulatedWrenChip::WriteWord(uint32_t address, uint32_t value) { WriteMemory(address, WordBytes(value)); }

// --- registers ---

void SimulatedWrenChip::SetChipId(uint32_t chipId) { WriteWord(WrenChipAddress::kChipId, chipId); }

void SimulatedWrenChip::SetOtpVersionWord(uint32_t word) { WriteWord(WrenChipAddress::kOtpVersion, word); }

void SimulatedWrenChip::SetOtpSampleId(uint64_t sampleId) {
  std::array<uint8_t, 8> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(sampleId >> (8 * i));
  // Eight bytes, least significant first, starting one byte past `kOtpSampleId`. `WriteMemory`
  // bypasses the read-only filter that `HostWrite` applies, so OTP can be set this way.
  WriteMemory(WrenChipAddress::kOtpSampleId + 1, bytes);
}

void SimulatedWrenChip::SetOtpTimestamp(uint64_t timestamp) {
  std::array<uint8_t, 8> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(timestamp >> (8 * i));
  WriteMemory(WrenChipAddress::kOtpTimestamp + 2, bytes);
}

// --- the core ---

void SimulatedWrenChip::SetFirmware(std::shared_ptr<SimulatedWrenFirmware> firmware) {
  // Takes effect at the next boot; a firmware already started stays in `started_` until it is
  // stopped.
  std::lock_guard core(coreMutex_);
  firmware_ = std::move(firmware);
}

bool SimulatedWrenChip::Enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

bool SimulatedWrenChip::CoreInReset() const {
  std::lock_guard lock(mutex_);
  return inReset_;
}

bool SimulatedWrenChip::CoreRunning() const {
  std::lock_guard lock(mutex_);
  return running_;
}

uint32_t SimulatedWrenChip::BootAddress() const {
  std::lock_guard lock(mutex_);
  return bootAddress_;
}

int SimulatedWrenChip::BootCount() const {
  std::lock_guard lock(mutex_);
  return bootCount_;
}

// Called with `mutex_` held, so it only records what should happen. A boot while running marks a
// stop as well, and `Finish` acts on both after the lock is released.
void SimulatedWrenChip::Boot(uint32_t address, CoreEvents& events) {
  if (running_) events.stop = true;
  running_ = true;
  bootAddress_ = address;
  ++bootCount_;
  events.boot = address;
}

void SimulatedWrenChip::HostJump(uint32_t address, CoreEvents& events) {
  // While the core is held in reset, the address is only stored in the jump word, and releasing
  // the reset boots from it.
  if (inReset_) {
    // Held in reset: the core starts there when the reset is released.
    Store(WrenChipAddress::kJump, WordBytes(address));
    return;
  }
  Boot(address, events);
}

// Runs without `mutex_` but under `coreMutex_`, so a firmware's `Start` and `Stop` can use the
// chip's locking methods.
void SimulatedWrenChip::Finish(const CoreEvents& events) {
  if (!events.stop && !events.boot) return;
  std::lock_guard core(coreMutex_);
  // The stop comes first: a jump while running stops the old start, then lines below start
  // `firmware_` again at the new address.
  if (events.stop && started_) std::exchange(started_, nullptr)->Stop();
  if (events.boot && firmware_) {
    // Covers a boot event without a stop flag while a firmware is still started, so two are never
    // running at once.
    if (started_) std::exchange(started_, nullptr)->Stop();
    started_ = firmware_;
    started_->Start(*this, *events.boot);
  }
}

// --- pins ---

void SimulatedWrenChip::RaiseInterrupt() {
  // The bridge pointer is copied under `mutex_` and called after the lock is released.
  Ftdi::SimulatedBridge* bridge = nullptr;
  {
    std::lock_guard lock(mutex_);
    bridge = bridge_;
  }
  if (bridge != nullptr) bridge->RaiseInterrupt();
}

void SimulatedWrenChip::DriveInterruptLine(bool level) {
  Ftdi::SimulatedBridge* bridge = nullptr;
  {
    std::lock_guard lock(mutex_);
    bridge = bridge_;
  }
  if (bridge != nullptr) bridge->DriveInterruptLine(level);
}

void SimulatedWrenChip::SetHostAccessObserver(std::function<void(const WrenHostAccess&)> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

// --- faults ---

void SimulatedWrenChip::InjectReadDifference(uint32_t address, uint8_t mask) {
  std::lock_guard lock(mutex_);
  readDifferences_[address] = mask;
}

void SimulatedWrenChip::SetStuckBit(uint32_t address, unsigned bit, bool level) {
  std::lock_guard lock(mutex_);
  // Only the low three bits of `bit` count: bit 9 selects bit 1. The `Load`/`Store` pair below
  // applies the level to the stored byte at once.
  const uint8_t mask = static_cast<uint8_t>(1u << (bit & 7));
  auto& [stuck, levels] = stuckBits_[address];
  stuck |= mask;
  levels = static_cast<uint8_t>(level ? (levels | mask) : (levels & ~mask));
  std::array<uint8_t, 1> byte{};
  Load(address, byte);
  Store(address, byte);
}

void SimulatedWrenChip::FailAccesses(int count, std::optional<uint32_t> address) {
  std::lock_guard lock(mutex_);
  failRules_.push_back(FailRule{count, address});
}

void SimulatedWrenChip::ClearFaults() {
  std::lock_guard lock(mutex_);
  stuckBits_.clear();
  readDifferences_.clear();
  failRules_.clear();
}

// Rules are tried in the order they were added, and the first match fails the access. A rule with
// 0 remaining is spent. A negative count is never decremented, so it fails every match. A zero
// length counts as 1, so an address rule still matches a jump.
bool SimulatedWrenChip::TakeFailure(uint32_t address, uint32_t length) {
  for (FailRule& rule : failRules_) {
    if (rule.remaining == 0) continue;
    if (rule.address && !Overlaps(address, std::max<uint32_t>(length, 1), *rule.address, *rule.address + 1)) continue;
    if (rule.remaining > 0) --rule.remaining;
    return true;
  }
  return false;
}

// --- what the host did ---

void SimulatedWrenChip::Log(WrenHostAccess access) {
  // The log keeps the latest `kAccessLogCapacity` entries. Entries are queued for the observer
  // only while one is set.
  if (accesses_.size() == kAccessLogCapacity) accesses_.pop_front();
  accesses_.push_back(access);
  if (observer_) unobserved_.push_back(access);
}

// The queue is swapped out under `mutex_` and the observer is called on a copy after the lock is
// released, so it may use `ReadMemory`, `WriteMemory` and the other locking methods.
void SimulatedWrenChip::NotifyObserver() {
  std::function<void(const WrenHostAccess&)> observer;
  std::vector<WrenHostAccess> accesses;
  {
    std::lock_guard lock(mutex_);
    if (unobserved_.empty()) return;
    observer = observer_;
    accesses.swap(unobserved_);
  }
  if (observer) {
    for (const WrenHostAccess& access : accesses) observer(access);
  }
}

std::vector<WrenHostAccess> SimulatedWrenChip::Accesses() const {
  std::lock_guard lock(mutex_);
  return {accesses_.begin(), accesses_.end()};
}

void SimulatedWrenChip::ClearAccesses() {
  std::lock_guard lock(mutex_);
  accesses_.clear();
}

std::vector<std::string> SimulatedWrenChip::ProtocolErrors() const {
  std::lock_guard lock(mutex_);
  return protocolErrors_;
}

// Called with `mutex_` held, from the host paths.
void SimulatedWrenChip::ProtocolError(std::string text) {
  CVLOG(LogLevel::Warning) << "Simulated Wren chip: " << text;
  if (protocolErrors_.size() < kProtocolErrorsKept) protocolErrors_.push_back(std::move(text));
}

// --- host accesses ---

void SimulatedWrenChip::HostRead(WrenBus bus, uint32_t address, std::span<uint8_t> bytes) {
  Load(address, bytes);
  // The difference is XORed into what the host receives only; memory keeps its value. A mask of
  // 0x01 at `address + 2` flips bit 0 of the third byte returned.
  for (const auto& [at, mask] : readDifferences_) {
    if (Overlaps(address, static_cast<uint32_t>(bytes.size()), at, at + 1)) bytes[at - address] ^= mask;
  }
  Log(WrenHostAccess{WrenHostAccess::Kind::Read, bus, address, static_cast<uint32_t>(bytes.size()),
                     LittleEndianWord(bytes)});
}

void SimulatedWrenChip::HostWrite(WrenBus bus, uint32_t address, std::span<const uint8_t> bytes, CoreEvents& events) {
  const auto length = static_cast<uint32_t>(bytes.size());
  // A write touching the chip id or OTP goes byte by byte, so its writable bytes still land while
  // the read-only ones keep their values.
  if (Overlaps(address, length, WrenChipAddress::kChipId, WrenChipAddress::kChipId + 4) ||
      Overlaps(address, length, WrenChipAddress::kOtpBegin, WrenChipAddress::kOtpEnd)) {
    for (uint32_t i = 0; i < length; ++i) {
      if (!ReadOnly(address + i)) Store(address + i, bytes.subspan(i, 1));
    }
  } else {
    Store(address, bytes);
  }
  // Only the first four bytes of the data go into the logged value.
  Log(WrenHostAccess{WrenHostAccess::Kind::Write, bus, address, length, LittleEndianWord(bytes)});

  // Bit 0 of the CMU reset word holds the core in reset, and only a change of that bit acts.
  // Setting it stops a running core; clearing it boots from the address in the jump word.
  if (Overlaps(address, length, WrenChipAddress::kCmuReset, WrenChipAddress::kCmuReset + 4)) {
    std::array<uint8_t, 4> word{};
    Load(WrenChipAddress::kCmuReset, word);
    const bool holdInReset = (word[0] & 1) != 0;
    if (holdInReset && !inReset_) {
      inReset_ = true;
      if (running_) events.stop = true;
      running_ = false;
    } else if (!holdInReset && inReset_) {
      inReset_ = false;
      std::array<uint8_t, 4> entry{};
      Load(WrenChipAddress::kJump, entry);
      Boot(LittleEndianWord(entry), events);
    }
  }
  // A write to the jump word boots at once unless the core is held in reset.
  if (Overlaps(address, length, WrenChipAddress::kJump, WrenChipAddress::kJump + 4) && !inReset_) {
    std::array<uint8_t, 4> entry{};
    Load(WrenChipAddress::kJump, entry);
    Boot(LittleEndianWord(entry), events);
  }
}

// --- BridgeTarget ---

void SimulatedWrenChip::Attach(Ftdi::SimulatedBridge& bridge) {
  // The bridge's enable line is read before `mutex_` is taken.
  const bool enabled = bridge.EnableLine();
  std::lock_guard lock(mutex_);
  bridge_ = &bridge;
  enabled_ = enabled;
}

void SimulatedWrenChip::Detach() {
  {
    // The firmware is stopped under `coreMutex_` before `mutex_` is taken, matching the order
    // `Finish` uses.
    std::lock_guard core(coreMutex_);
    if (started_) std::exchange(started_, nullptr)->Stop();
  }
  std::lock_guard lock(mutex_);
  bridge_ = nullptr;
  running_ = false;
}

void SimulatedWrenChip::EnableChanged(bool level) {
  CoreEvents events;
  {
    std::lock_guard lock(mutex_);
    enabled_ = level;
    // Power loss also drops any half-done I2C burst and clears the CMU reset word, so after power
    // returns the core waits for a jump rather than a reset release.
    if (!level) {
      // Power gone: the core stops and comes back out of reset, waiting for a jump.
      if (running_) events.stop = true;
      running_ = false;
      inReset_ = false;
      pendingRead_.reset();
      pendingWrite_.reset();
      Store(WrenChipAddress::kCmuReset, WordBytes(0));
    }
  }
  Finish(events);
}

// I2C accesses take two transfers: a command, then for bursts the data. A pending write burst
// makes this transfer its data, and its length must be exactly the length announced.
Ftdi::I2cReply SimulatedWrenChip::I2cWrite(uint8_t, std::span<const uint8_t> bytes) {
  using Ftdi::I2cReply;
  CoreEvents events;
  I2cReply reply = I2cReply::Ack;
  {
    std::lock_guard lock(mutex_);
    if (!enabled_) return I2cReply::AddressNack;
    if (const std::optional<PendingBurst> data = std::exchange(pendingWrite_, std::nullopt)) {
      if (bytes.size() != data->length) {
        ProtocolError("I2C burst data of " + std::to_string(bytes.size()) + " bytes after a command for " +
                      std::to_string(data->length));
        return I2cReply::DataNack;
      }
      HostWrite(WrenBus::I2c, data->address, bytes, events);
    } else {
      // A new command discards a read burst that was never read.
      pendingRead_.reset();
      // Accepted commands: AA (5 bytes) reads a word; A5 (9 bytes) writes the 4 bytes after the
      // opcode; FF (5 bytes) jumps. 5A and 55 (8 bytes, last one zero) start a read or write burst
      // whose length is in bytes 5–6: 0x10, 0x00 announces 16 bytes.
      const uint8_t opcode = bytes.size() >= 5 ? bytes[4] : 0;
      const uint32_t address = LittleEndianWord(bytes);
      const uint32_t burstLength = bytes.size() == 8 ? (bytes[5] | (uint32_t{bytes[6]} << 8)) : 0;
      const bool wellFormed = (opcode == 0xAA && bytes.size() == 5) || (opcode == 0xA5 && bytes.size() == 9) ||
                              (opcode == 0xFF && bytes.size() == 5) ||
                              ((opcode == 0x5A || opcode == 0x55) && bytes.size() == 8 && bytes[7] == 0);
      if (!wellFormed) {
        std::ostringstream text;
        text << "I2C command of " << bytes.size() << " bytes is none of AA, A5, FF, 5A, 55:";
        for (const uint8_t byte : bytes.first(std::min<size_t>(bytes.size(), 9))) text << ' ' << Hex(byte);
        ProtocolError(text.str());
        return I2cReply::DataNack;
      }
      // The length matched against failure rules is 4 for word commands and the burst length
      // otherwise, which is 0 for a jump.
      const uint32_t length = opcode == 0xAA || opcode == 0xA5 ? 4 : burstLength;
      // An injected failure NACKs the command before it has any effect.
      if (TakeFailure(address, length)) return I2cReply::DataNack;
      switch (opcode) {
        case 0xAA:
          pendingRead_ = PendingBurst{address, 4};
          break;
        case 0xA5:
          HostWrite(WrenBus::I2c, address, bytes.subspan(5, 4), events);
          break;
        case 0xFF:
          Log(WrenHostAccess{WrenHostAccess::Kind::Jump, WrenBus::I2c, address, 0, 0});
          HostJump(address, events);
          break;
        case 0x5A:
          pendingRead_ = PendingBurst{address, burstLength};
          break;
        default:
          // A 0x55 with length 0 leaves nothing pending, so the next write is read as a command.
          if (burstLength > 0) pendingWrite_ = PendingBurst{address, burstLength};
          break;
      }
    }
  }
  // Both run after `mutex_` is released, for the reasons given at `NotifyObserver` and `Finish`.
  NotifyObserver();
  Finish(events);
  return reply;
}

Ftdi::I2cReply SimulatedWrenChip::I2cRead(uint8_t, std::span<uint8_t> bytes) {
  using Ftdi::I2cReply;
  {
    std::lock_guard lock(mutex_);
    if (!enabled_) return I2cReply::AddressNack;
    // The pending read is consumed even when the length is wrong, so a retry needs a new command.
    const std::optional<PendingBurst> read = std::exchange(pendingRead_, std::nullopt);
    if (!read || bytes.size() != read->length) {
      ProtocolError("I2C read of " + std::to_string(bytes.size()) + " bytes " +
                    (read ? "after a command for " + std::to_string(read->length) : std::string("without a command")));
      return I2cReply::DataNack;
    }
    HostRead(WrenBus::I2c, read->address, bytes);
  }
  NotifyObserver();
  return I2cReply::Ack;
}

void SimulatedWrenChip::SpiTransfer(const Ftdi::SpiExchange& exchange) {
  CoreEvents events;
  {
    std::lock_guard lock(mutex_);
    if (!enabled_) return;
    const bool single = exchange.lines == 1;
    // On one line, the header is the first four bytes of `out`. With more lines, it is the part
    // sent on a single line beforehand.
    const std::span<const uint8_t> header =
        single ? exchange.out.first(std::min<size_t>(exchange.out.size(), 4)) : exchange.singleLineOut;
    if (header.size() != 4) {
      ProtocolError("QSPI transaction without its 4-byte header word");
      return;
    }
    std::array<uint8_t, 4> headerBytes{header[0], header[1], header[2], header[3]};
    // With `lsbFirst`, the host sends each byte bit-reversed, so the header is reversed back
    // before decoding.
    if (options_.lsbFirst) {
      for (uint8_t& byte : headerBytes) byte = ReverseBits(byte);
    }
    const uint32_t word = LittleEndianWord(headerBytes);
    const bool write = (word & 1) != 0;
    // Header bits 16–23 become address bits 24–31 and bits 2–15 stay. Bit 0 is the write flag and
    // bits 0–1 are dropped: word 0x00600001 is a write to 0x60000000.
    const uint32_t address = ((word & 0x00FF0000u) << 8) | (word & 0x0000FFFCu);
    const std::span<const uint8_t> out = single ? exchange.out.subspan(4) : exchange.out;
    const std::span<uint8_t> in = single ? (exchange.in.empty() ? exchange.in : exchange.in.subspan(4)) : exchange.in;
    // A write's length counts its address word.
    const size_t length = write ? out.size() + 4 : in.size();
    const bool burst = ((word >> 24) & 3) == 3;
    const bool multiLine = ((word >> 26) & 1) != 0;
    std::string fault;
    // Bit 1 and bits 27–31 are reserved. Bits 24–25 must be 0 (single word) or 3 (burst). A burst
    // must move more than 4 bytes counting a write's address word: a write of 4 data bytes (length
    // 8) needs the burst flag, and a 4-byte read must not have it.
    if ((word & 0xF8000002u) != 0 || ((word >> 24) & 3) == 1 || ((word >> 24) & 3) == 2) {
      fault = "reserved header bits set";
    } else if (options_.spiLines != 0 && exchange.lines != options_.spiLines) {
      fault = "sent on " + std::to_string(exchange.lines) + " lines to a chip wired for " +
              std::to_string(options_.spiLines);
    } else if (multiLine != !single) {
      fault = "the header's line mode differs from the " + std::to_string(exchange.lines) + " lines used";
    } else if (burst != (length > 4)) {
      fault = "the header's length flag does not fit " + std::to_string(length) + " bytes";
    } else if (!write && single && !std::all_of(out.begin(), out.end(), [](uint8_t byte) { return byte == 0; })) {
      fault = "a read sends data";
    }
    if (!fault.empty()) {
      std::ostringstream text;
      text << "QSPI header " << Hex(word) << ": " << fault;
      ProtocolError(text.str());
      return;
    }
    if (write) {
      // A failed access returns before memory is touched and without logging. On a read, `in`
      // keeps whatever the bridge left in it.
      if (TakeFailure(address, static_cast<uint32_t>(out.size()))) return;
      std::vector<uint8_t> data(out.begin(), out.end());
      if (options_.lsbFirst) ConvertData(data, exchange.lines);
      HostWrite(WrenBus::Spi, address, data, events);
    } else {
      if (TakeFailure(address, static_cast<uint32_t>(in.size()))) return;
      HostRead(WrenBus::Spi, address, in);
      // Reads are converted after `HostRead`, so the log holds the value as stored, not as sent on
      // the wire.
      if (options_.lsbFirst) ConvertData(in, exchange.lines);
    }
  }
  NotifyObserver();
  Finish(events);
}

}  // namespace Quillon::Platform::Simulated
