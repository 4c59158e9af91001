/*
 * Simulates the Tarn chip behind a simulated FT4222 bridge. SPI and I2C byte commands are decoded
 * under one mutex into the register spaces (PIF, XIF, MCU, direct SPI registers), a 64 KiB
 * microcontroller memory and a frame counter whose frame bytes come from FrameByte. Bus handlers
 * gather side effects while locked (an interrupt pulse, a failure to report, the latch hook) and
 * act on them after unlocking. Commands go through WriteSpace and RunCommand, which also drive
 * sweeps; with RealTime pacing a pacer thread started by Attach sweeps at the MCU-programmed rate
 * until Detach joins it. The set-up factories at the end parse options and wire the chip to a
 * bridge.
 */
#include "Platform/Simulated/TarnChip.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>

#include "Platform/Ftdi/FtdiApi.hpp"

namespace Quillon::Platform::Simulated {
namespace {

using Ftdi::I2cReply;

// PowerUp stores the sample id little-endian in the four bytes from here: 0x7A4E0C51 becomes 51 0C
// 4E 7A at 0xFFFB to 0xFFFE. Host writes may overwrite it until the next power-up.
constexpr uint16_t kSampleIdAddress = 0xFFFB;
// I2C pointer values 0x8000 to 0x807F reach PIF registers 0 to 127, and 0x8080 to 0x80FF reach XIF
// registers 0 to 127. Any other pointer value addresses memory.
constexpr uint16_t kRegisterWindow = 0x8000;  // I2C memory addresses of the PIF (and, + 0x80, XIF) registers

// Lock bits the start-up polls: oscillator and common PLL (PIF 114), TX PLL (105), RX PLL (100).
uint8_t LockBits(uint8_t address) {
  // These bits are ORed into every PIF read, so they always read as set whatever was written: PIF
  // 114 written 0x01 reads back 0xC1.
  switch (address) {
    case 114:
      return 0xC0;
    case 105:
    case 100:
      return 0x80;
    default:
      return 0;
  }
}

}  // namespace

// PowerUp expects mutex_ to be held, so the lock is taken even here.
SimulatedTarnChip::SimulatedTarnChip(Options options) : options_(options) {
  std::lock_guard lock(mutex_);
  PowerUp();
}

// Detach stops and joins the pacer thread before the members it uses are destroyed.
SimulatedTarnChip::~SimulatedTarnChip() { Detach(); }

// A fixed integer mix of counter and index. The same pair always yields the same byte, so a test
// can recompute any frame the host read.
uint8_t SimulatedTarnChip::FrameByte(uint32_t frame, uint32_t i) {
  uint32_t x = frame * 0x9E3779B1u + i * 0x85EBCA77u + 0x165667B1u;
  x ^= x >> 15;
  x *= 0x2C1B3C6Du;
  x ^= x >> 12;
  x *= 0x297A2D39u;
  x ^= x >> 15;
  return static_cast<uint8_t>(x);
}

void SimulatedTarnChip::PowerUp() {
  // Restores the power-on state; the write log and the latch hook survive it. MCU registers 0 and
  // 1 start at zero, so the frame rate is zero and the pacer idles until the host programs them.
  pif_.fill(0);
  xif_.fill(0);
  mcu_.fill(0);
  direct_.fill(0);
  pif_[27] = 3;   // bytes per counter
  pif_[44] = 16;  // PRF divisor
  std::fill(memory_.begin(), memory_.end(), uint8_t{0});
  for (int i = 0; i < 4; ++i) memory_[kSampleIdAddress + i] = static_cast<uint8_t>(options_.sampleId >> (8 * i));
  uploaded_ = 0;
  programStarted_ = false;
  window_.clear();
  fifo_.clear();
  fifoMode_ = 0;
  fifoAddress_ = 0;
  pointer_ = 0;
  i2cSource_ = I2cSource::Memory;
  counter_ = 0;
  held_.reset();
  framesRead_ = 0;
  sweeps_ = 0;
  timerRunning_ = false;
  interruptOutput_ = false;
  pacerWake_.notify_all();
}

// --- what tests read ---

uint8_t SimulatedTarnChip::Register(Space space, uint8_t address) const {
  std::lock_guard lock(mutex_);
  return ReadSpace(space, address);
}

std::vector<SimulatedTarnChip::Write> SimulatedTarnChip::Writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

std::vector<uint8_t> SimulatedTarnChip::Memory(uint16_t address, size_t length) const {
  std::lock_guard lock(mutex_);
  std::vector<uint8_t> bytes;
  // The index is cast to 16 bits, so a range wraps: address 0xFFFF with length 2 yields the bytes
  // at 0xFFFF and 0x0000.
  for (size_t i = 0; i < length; ++i) bytes.push_back(memory_[static_cast<uint16_t>(address + i)]);
  return bytes;
}

uint32_t SimulatedTarnChip::Uploaded() const {
  std::lock_guard lock(mutex_);
  return uploaded_;
}

uint32_t SimulatedTarnChip::FrameCounter() const {
  std::lock_guard lock(mutex_);
  return counter_;
}

uint32_t SimulatedTarnChip::FramesRead() const {
  std::lock_guard lock(mutex_);
  return framesRead_;
}

bool SimulatedTarnChip::TimerRunning() const {
  std::lock_guard lock(mutex_);
  return timerRunning_;
}

bool SimulatedTarnChip::InterruptOutput() const {
  std::lock_guard lock(mutex_);
  return interruptOutput_;
}

uint32_t SimulatedTarnChip::FrameRate() const {
  std::lock_guard lock(mutex_);
  // Register 1 is the high byte: register 1 = 0x01 and register 0 = 0xF4 give 500.
  return (uint32_t{mcu_[1]} << 8) | mcu_[0];
}

bool SimulatedTarnChip::ProgramStarted() const {
  std::lock_guard lock(mutex_);
  return programStarted_;
}

// --- registers and commands ---

uint8_t SimulatedTarnChip::ReadSpace(Space space, uint8_t address) const {
  switch (space) {
    case Space::Pif:
      // PIF and XIF hold 128 registers each, so bit 7 of the address is ignored. MCU uses all 256
      // addresses, and the command space reads 0.
      return static_cast<uint8_t>(pif_[address & 0x7F] | LockBits(address & 0x7F));
    case Space::Xif:
      return xif_[address & 0x7F];
    case Space::Mcu:
      return mcu_[address];
    case Space::Command:
      return 0;
  }
  return 0;
}

void SimulatedTarnChip::WriteSpace(Space space, uint8_t address, uint8_t value, bool& pulse) {
  // Every write is logged before it takes effect, commands included; RunCommand ignores the value.
  writes_.push_back(Write{space, address, value});
  switch (space) {
    case Space::Pif:
      pif_[address & 0x7F] = value;
      break;
    case Space::Xif:
      xif_[address & 0x7F] = value;
      break;
    case Space::Mcu:
      mcu_[address] = value;
      break;
    case Space::Command:
      // RunCommand only ever sets pulse, never clears it, so one flag can pass through several
      // writes and produce a single pulse afterwards.
      RunCommand(address, pulse);
      break;
  }
}

void SimulatedTarnChip::RunCommand(uint8_t code, bool& pulse) {
  switch (code) {
    case 0:  // frame timer on
      timerRunning_ = true;
      pacerWake_.notify_all();
      break;
    case 1:  // frame timer off
      timerRunning_ = false;
      pacerWake_.notify_all();
      break;
    case 7:  // interrupt output on
      interruptOutput_ = true;
      break;
    case 8:  // interrupt output off
      interruptOutput_ = false;
      break;
    case 9:  // latch the frame counter into the data window; a host read of the next frame begins
      // Once framesRead_ has reached failAfter, the latch marks the chip gone but still proceeds.
      // For example, failAfter 2 lets two [0x05] reads finish and fails at the third latch.
      if (options_.failAfter && framesRead_ >= *options_.failAfter) failing_ = true;
      window_.clear();
      // The counter is queued little-endian for reads of register 0x11. held_ pins the frame, so
      // FrameByte keeps using it while sweeps advance counter_.
      for (int i = 0; i < 4; ++i) window_.push_back(static_cast<uint8_t>(counter_ >> (8 * i)));
      held_ = counter_;
      latched_ = true;
      break;
    case 11:  // the host took the frame
      held_.reset();
      // In Lockstep, releasing a frame makes the next one at once, and the pulse announces it. The
      // OR keeps a pulse that was requested earlier in the same transfer.
      if (options_.pacing == Pacing::Lockstep && timerRunning_ && interruptOutput_) pulse = SweepLocked() || pulse;
      break;
    case 14:  // capture a frame for an I2C read
      if (options_.failAfter && framesRead_ >= *options_.failAfter) {
        failing_ = true;
        break;
      }
      // Captures sweep by themselves, so I2C frames advance by one per request whatever the
      // pacing; the returned pulse request is dropped.
      SweepLocked();
      held_ = counter_;
      i2cSource_ = I2cSource::Frame;
      frameOffset_ = 0;
      break;
    default:
      break;
  }
}

bool SimulatedTarnChip::SweepLocked() {
  // After stopAfter sweeps, the counter freezes and no pulse is requested: with stopAfter 3,
  // sweeps 1 to 3 happen and the fourth does nothing.
  if (options_.stopAfter && sweeps_ >= *options_.stopAfter) return false;
  ++sweeps_;
  ++counter_;
  return interruptOutput_;
}

void SimulatedTarnChip::Sweep() {
  bool pulse = false;
  {
    std::lock_guard lock(mutex_);
    pulse = SweepLocked();
  }
  if (pulse) Pulse();
}

void SimulatedTarnChip::OnCounterLatched(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  counterLatched_ = std::move(hook);
}

void SimulatedTarnChip::Pulse() {
  if (bridge_ != nullptr) bridge_->RaiseInterrupt();
}

uint8_t SimulatedTarnChip::MemoryByte(uint16_t address) const {
  const uint8_t byte = memory_[address];
  // Only what reads see is changed, with bit 0 flipped; the stored byte is untouched.
  return options_.corruptAt && *options_.corruptAt == address ? static_cast<uint8_t>(byte ^ 0x01) : byte;
}

void SimulatedTarnChip::WriteMemory(uint16_t address, uint8_t value) {
  memory_[address] = value;
  // Counts every memory byte written, rewrites of the same address included.
  ++uploaded_;
}

// Prefetches from fifoAddress_ until four bytes are queued. The address wraps at 16 bits and ends
// up past the prefetched bytes.
void SimulatedTarnChip::FillFifo() {
  while (fifo_.size() < 4) fifo_.push_back(MemoryByte(fifoAddress_++));
}

// --- SPI ---

void SimulatedTarnChip::SpiWriteRegister(uint8_t address, uint8_t value) {
  switch (address) {
    case 0x13:  // FIFO data in
      // Data is stored only in write mode, and each stored byte advances the address; in any other
      // mode the byte is dropped.
      if (fifoMode_ == 1) WriteMemory(fifoAddress_++, value);
      break;
    case 0x17:  // FIFO mode: 0 idle, 1 write, 2 read (prefetching)
      fifoMode_ = value;
      // Prefetching at once makes status register 0x14 show data before the first 0x15 read.
      if (value == 2) FillFifo();
      break;
    case 0x18:
      // 0x18 sets the high byte and 0x19 the low byte, each keeping the other: writing 0x12 then
      // 0x34 gives 0x1234.
      fifoAddress_ = static_cast<uint16_t>((value << 8) | (fifoAddress_ & 0xFF));
      break;
    case 0x19:
      fifoAddress_ = static_cast<uint16_t>((fifoAddress_ & 0xFF00) | value);
      break;
    case 0x1A:
      programStarted_ = true;
      break;
    default:
      direct_[address & 0x7F] = value;
      break;
  }
}

uint8_t SimulatedTarnChip::SpiReadRegister(uint8_t address) {
  switch (address) {
    case 0x00:
      return 0x00;
    case 0x01:
      return 0xFF;
    case 0x05:
      // Uses the held frame if a read latched or captured one, else the live counter; every read
      // advances the byte offset.
      return FrameByte(held_.value_or(counter_), frameOffset_++);
    case 0x11: {
      if (window_.empty()) return 0;
      const uint8_t byte = window_.front();
      window_.pop_front();
      return byte;
    }
    case 0x14:
      // Bit 2 reports queued FIFO data. With stuckFifo it stays set even though 0x15 then reads 0.
      return !fifo_.empty() || options_.stuckFifo ? 0x04 : 0x00;
    case 0x15: {
      if (fifo_.empty()) return 0;
      const uint8_t byte = fifo_.front();
      fifo_.pop_front();
      // In read mode each byte taken is refilled from memory, so repeated 0x15 reads stream memory
      // in order.
      if (fifoMode_ == 2) FillFifo();
      return byte;
    }
    default:
      return direct_[address & 0x7F];
  }
}

void SimulatedTarnChip::SpiTransfer(const Ftdi::SpiExchange& exchange) {
  // Only single-line transfers that carry a command byte are answered; all others are ignored.
  if (exchange.lines != 1 || exchange.out.empty()) return;
  bool pulse = false;
  bool failNow = false;
  std::function<void()> latchedHook;
  {
    std::lock_guard lock(mutex_);
    if (!enabled_) return;
    // Cleared for each transfer, so the latch hook runs only after the transfer that issued
    // command 9.
    latched_ = false;
    const std::span<const uint8_t> out = exchange.out;
    const uint8_t first = out[0];
    // Bit 7 of the first byte marks a write, and the low 7 bits give the register.
    if ((first & 0x80) != 0) {
      const uint8_t address = first & 0x7F;
      if (address == 0x0F) {
        // Indirect access: [0x8F, a, space] asks for a value, [0x8F, a | 0x80, space, v] writes one.
        if (out.size() >= 3) {
          const auto space = static_cast<Space>(out[2] & 0x03);
          // A write request (bit 7 set) that lacks its value byte does nothing.
          if ((out[1] & 0x80) != 0 && out.size() >= 4) {
            WriteSpace(space, out[1] & 0x7F, out[3], pulse);
          } else if ((out[1] & 0x80) == 0) {
            window_.assign(1, ReadSpace(space, out[1]));
          }
        }
      } else {
        // A burst write fills consecutive registers: [0x98, 0x12, 0x34] writes 0x18 and then 0x19,
        // which sets the FIFO address to 0x1234.
        for (size_t i = 1; i < out.size(); ++i) SpiWriteRegister(static_cast<uint8_t>(address + i - 1), out[i]);
      }
    } else {
      // in[0] is left untouched because it is clocked during the command byte. The streaming
      // registers 0x05, 0x11, 0x14 and 0x15 are read repeatedly; any other register is read at
      // ascending addresses.
      const bool frame = first == 0x05;
      if (frame) frameOffset_ = 0;
      const bool streams = frame || first == 0x11 || first == 0x15 || first == 0x14;
      for (size_t i = 1; i < exchange.in.size(); ++i) {
        exchange.in[i] = streams ? SpiReadRegister(first) : SpiReadRegister(static_cast<uint8_t>(first + i - 1));
      }
      // One frame is counted per [0x05] transfer, however many bytes it reads.
      if (frame) ++framesRead_;
    }
    // The failure is reported only once, on the first transfer after failing_ is set. The hook is
    // copied so it can run unlocked.
    failNow = failing_ && !failReported_;
    failReported_ = failReported_ || failNow;
    if (latched_) latchedHook = counterLatched_;
  }
  if (failNow && bridge_ != nullptr) {
    // The chip is gone: every later transfer fails on the bridge.
    bridge_->FailCall("FT4222_SPIMaster_SingleReadWrite", FT4222_FAILED_TO_READ_DEVICE);
  }
  if (pulse) Pulse();
  if (latchedHook) latchedHook();
}

// --- I2C ---

I2cReply SimulatedTarnChip::I2cWrite(uint8_t /*address*/, std::span<const uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  if (!enabled_) return I2cReply::AddressNack;
  if (failing_) return I2cReply::DataNack;
  if (bytes.empty()) return I2cReply::Ack;
  bool pulse = false;
  switch (bytes[0]) {
    case 0x00:  // presence check
      return I2cReply::Ack;
    case 0x01:
      if (bytes.size() != 3) return I2cReply::DataNack;
      // The pointer is big-endian: [0x01, 0x12, 0x34] points at 0x1234. Later reads return to
      // memory.
      pointer_ = static_cast<uint16_t>((bytes[1] << 8) | bytes[2]);
      i2cSource_ = I2cSource::Memory;
      return I2cReply::Ack;
    case 0x02: {
      // The form is [0x02, n, then n bytes]. If the length byte does not match exactly, nothing is
      // written.
      if (bytes.size() < 2 || bytes.size() != size_t{bytes[1]} + 2) return I2cReply::DataNack;
      for (size_t i = 2; i < bytes.size(); ++i) {
        const uint16_t at = pointer_++;
        // Writes inside the register window go to PIF or XIF and are not counted as uploads.
        if (at >= kRegisterWindow && at < kRegisterWindow + 0x100) {
          const uint8_t low = static_cast<uint8_t>(at & 0xFF);
          WriteSpace(low < 0x80 ? Space::Pif : Space::Xif, low & 0x7F, bytes[i], pulse);
        } else {
          WriteMemory(at, bytes[i]);
        }
      }
      return I2cReply::Ack;
    }
    case 0x03:
      programStarted_ = true;
      return I2cReply::Ack;
    case 0x10:
      // [0x10, a | 0x80, v] writes MCU register a, so only registers 0 to 127 are writable. [0x10,
      // a] selects register a for the following reads.
      if (bytes.size() == 3 && (bytes[1] & 0x80) != 0) {
        WriteSpace(Space::Mcu, bytes[1] & 0x7F, bytes[2], pulse);
      } else if (bytes.size() == 2) {
        mcuRequest_ = bytes[1];
        i2cSource_ = I2cSource::Mcu;
      } else {
        return I2cReply::DataNack;
      }
      return I2cReply::Ack;
    case 0x11:
      if (bytes.size() != 2) return I2cReply::DataNack;
      WriteSpace(Space::Command, bytes[1], 0xFF, pulse);
      // A command that just made the chip fail, such as a capture after failAfter, is NACKed at
      // once.
      return failing_ ? I2cReply::DataNack : I2cReply::Ack;
    default:
      return I2cReply::DataNack;
  }
}

I2cReply SimulatedTarnChip::I2cRead(uint8_t /*address*/, std::span<uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  if (!enabled_) return I2cReply::AddressNack;
  if (failing_) return I2cReply::DataNack;
  // A frame counts as read only when a read starts at its first byte, so a frame read in pieces
  // counts once.
  const bool frame = i2cSource_ == I2cSource::Frame && frameOffset_ == 0 && !bytes.empty();
  for (uint8_t& byte : bytes) {
    switch (i2cSource_) {
      case I2cSource::Memory: {
        const uint16_t at = pointer_++;
        if (at >= kRegisterWindow && at < kRegisterWindow + 0x100) {
          const uint8_t low = static_cast<uint8_t>(at & 0xFF);
          byte = ReadSpace(low < 0x80 ? Space::Pif : Space::Xif, low & 0x7F);
        } else {
          byte = MemoryByte(at);
        }
        break;
      }
      case I2cSource::Mcu:
        // The selection does not advance, so every byte of the read repeats the same MCU register.
        byte = mcu_[mcuRequest_];
        break;
      case I2cSource::Frame:
        byte = FrameByte(held_.value_or(counter_), frameOffset_++);
        break;
    }
  }
  if (frame) ++framesRead_;
  return I2cReply::Ack;
}

// --- power, wiring and pacing ---

void SimulatedTarnChip::EnableChanged(bool level) {
  std::lock_guard lock(mutex_);
  // Only a rising edge powers up and clears registers and memory; a repeated high level keeps the
  // state.
  if (level && !enabled_) PowerUp();
  enabled_ = level;
  // Dropping the line stops sweeps and interrupts and wakes the pacer so it returns to waiting.
  // Memory is kept until the next rising edge.
  if (!level) {
    timerRunning_ = false;
    interruptOutput_ = false;
    pacerWake_.notify_all();
  }
}

void SimulatedTarnChip::Attach(Ftdi::SimulatedBridge& bridge) {
  std::lock_guard lock(mutex_);
  bridge_ = &bridge;
  // pacerStop_ is cleared because Detach leaves it set. The joinable check stops a second Attach
  // from starting another pacer.
  if (options_.pacing == Pacing::RealTime && !pacer_.joinable()) {
    pacerStop_ = false;
    pacer_ = std::thread(&SimulatedTarnChip::PacerThread, this);
  }
}

void SimulatedTarnChip::Detach() {
  {
    std::lock_guard lock(mutex_);
    // The flag is set under the lock so the pacer cannot miss it between its predicate check and
    // its wait.
    pacerStop_ = true;
  }
  pacerWake_.notify_all();
  // The join happens without the lock, because the pacer needs the lock to see the stop and
  // return.
  if (pacer_.joinable()) pacer_.join();
  std::lock_guard lock(mutex_);
  bridge_ = nullptr;
}

void SimulatedTarnChip::PacerThread() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(mutex_);
  for (;;) {
    const auto rate = [this] { return (uint32_t{mcu_[1]} << 8) | mcu_[0]; };
    // The pacer sleeps while the timer is off or the rate is zero; this also keeps the division
    // below off zero.
    pacerWake_.wait(lock, [&] { return pacerStop_ || (timerRunning_ && rate() > 0); });
    if (pacerStop_) return;
    // Deadlines are absolute from the timer's start, so the pace does not drift with the host.
    Clock::time_point next = Clock::now();
    while (!pacerStop_ && timerRunning_ && rate() > 0) {
      // The period is recomputed every frame, so rate changes apply at once: a rate of 500 with
      // MCU register 6 = 1 gives 1e9 * 2 / 500 ns = 4 ms.
      const auto period = std::chrono::nanoseconds(uint64_t{1000000000} * (mcu_[6] + 1u) / rate());
      next += period;
      // The wait returns true on stop or when the timer goes off, ending this run. If the pacer
      // runs late, the deadline has already passed and sweeps follow back to back until it catches
      // up.
      if (pacerWake_.wait_until(lock, next, [this] { return pacerStop_ || !timerRunning_; })) break;
      const bool pulse = SweepLocked();
      if (pulse) {
        lock.unlock();
        Pulse();
        lock.lock();
      }
    }
    if (pacerStop_) return;
  }
}

// --- set-ups ---

namespace {

SimulatedTarnChip::Options ChipOptions(const std::string& setup, const Ftdi::SetupOptions& options) {
  SimulatedTarnChip::Options chip;
  // An unknown pace value throws instead of falling back to realtime.
  if (const auto pace = options.find("pace"); pace != options.end()) {
    if (pace->second == "realtime") {
      chip.pacing = SimulatedTarnChip::Pacing::RealTime;
    } else if (pace->second == "lockstep") {
      chip.pacing = SimulatedTarnChip::Pacing::Lockstep;
    } else {
      throw std::runtime_error("simulated bridge set-up '" + setup + "': option pace=" + pace->second +
                               " is neither realtime nor lockstep");
    }
  }
  chip.sampleId = Ftdi::UnsignedSetupOption(setup, options, "sampleid", chip.sampleId);
  // stopafter and failafter stay unset unless given. A value of 0 blocks every sweep or fails at
  // the first latch.
  if (options.count("stopafter") != 0) chip.stopAfter = Ftdi::UnsignedSetupOption(setup, options, "stopafter", 0);
  if (options.count("failafter") != 0) chip.failAfter = Ftdi::UnsignedSetupOption(setup, options, "failafter", 0);
  return chip;
}

std::shared_ptr<Ftdi::SimulatedDevices> MakeSetup(const std::string& setup, const Ftdi::SetupOptions& options,
                                                  bool spi) {
  // The list names every key the set-ups read; addr is range-checked even for tarn-spi, which does
  // not use it.
  Ftdi::CheckSetupOptions(setup, options, {"loc", "addr", "pace", "sampleid", "stopafter", "failafter"});
  const uint32_t location = Ftdi::UnsignedSetupOption(setup, options, "loc", 8192);
  const uint32_t address = Ftdi::UnsignedSetupOption(setup, options, "addr", 44);
  if (address > 0x7F) {
    throw std::runtime_error("simulated bridge set-up '" + setup + "': option addr=" + std::to_string(address) +
                             " is no 7-bit I2C address");
  }
  auto devices = std::make_shared<Ftdi::SimulatedDevices>();
  auto bridge = devices->AddFt4222(location, "TARN");
  auto chip = std::make_shared<SimulatedTarnChip>(ChipOptions(setup, options));
  if (spi) {
    bridge->AttachSpi(chip);
  } else {
    bridge->AttachI2c(static_cast<uint8_t>(address), chip);
  }
  return devices;
}

// Namespace-scope registrations of both set-up names for CORVANE_SIM_BRIDGE.
const Ftdi::BridgeSetupRegistration registerSpi{"tarn-spi", MakeTarnSpiSetup};
const Ftdi::BridgeSetupRegistration registerI2c{"tarn-i2c", MakeTarnI2cSetup};

}  // namespace

std::shared_ptr<Ftdi::SimulatedDevices> MakeTarnSpiSetup(const Ftdi::SetupOptions& options) {
  return MakeSetup("tarn-spi", options, true);
}

std::shared_ptr<Ftdi::SimulatedDevices> MakeTarnI2cSetup(const Ftdi::SetupOptions& options) {
  return MakeSetup("tarn-i2c", options, false);
}

}  // namespace Quillon::Platform::Simulated
