#pragma once
// The MPSSE engine of a simulated FT232H: interprets the command bytes the host writes in MPSSE
// mode and queues what the commands return, with an I2C bus on the low byte's pins as the host
// drives it bit by bit (a simulation mode, not hardware support).
//
// Commands:
//   0x80 value direction   set the low byte's pins (ADBUS0 SCL, ADBUS1 SDA out, ADBUS2 SDA in,
//                          ADBUS3 the chip's interrupt input, ADBUS4 the chip's enable output)
//   0x82 value direction   set the high byte's pins
//   0x81 / 0x83            read the low / high byte's pins (one byte back)
//   0x13 n-1 byte          clock n bits of the byte out, most significant first
//   0x22 n-1               clock n bits in (one byte back, the first bit highest of the n)
//   0x86 low high          clock divisor
//   0x84 / 0x85, 0x8A / 0x8B, 0x8C / 0x8D, 0x96 / 0x97, 0x87
//                          loop-back, divide by 5, three-phase and adaptive clocking on / off;
//                          send immediate (answers are queued at once anyway)
// Any other byte is a bad command: it answers 0xFA and the byte (how a host synchronises with the
// engine through 0xAA and 0xAB). A command split across writes is completed by the next write.
//
// I2C: SDA falling while SCL stays high (on a pin write) starts a transaction, SDA rising while SCL
// stays high stops it. Each clocked bit takes the next place of the transaction: the address byte
// and its acknowledge, then per byte 8 data bits and an acknowledge, the chip driving the
// acknowledges of a write and the data bits of a read. The chip is reached at the stop (or a
// repeated start) with the whole write, or asked for as many bytes as the host clocked in, so the
// answers of a transaction's bits become readable when the transaction ends. A line the chip does
// not drive, and any bit of an address nobody acknowledges, reads 1.
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "Platform/Ftdi/SimulatedBridge.hpp"

namespace Quillon::Platform::Ftdi {

// What the engine's pins reach.
class MpsseWiring {
 public:
  virtual ~MpsseWiring() = default;
  virtual I2cReply I2cWrite(uint8_t address, std::span<const uint8_t> bytes) = 0;
  virtual I2cReply I2cRead(uint8_t address, std::span<uint8_t> bytes) = 0;
  virtual bool InterruptLine() = 0;         // ADBUS3 as the chip drives it (idle high)
  virtual void EnableLine(bool level) = 0;  // ADBUS4 changed
};

class MpsseEngine {
 public:
  // Interprets `bytes`; answers are queued.
  void Write(std::span<const uint8_t> bytes, MpsseWiring& wiring);
  size_t Queued() const { return answers_.size(); }
  // Takes up to out.size() queued bytes; the number taken.
  size_t Read(std::span<uint8_t> out);
  // Drops queued answers, a partial command and an open transaction; the pins stay.
  void Purge();

  uint8_t LowPins() const { return lowValue_; }
  uint8_t LowDirections() const { return lowDirection_; }
  uint16_t ClockDivisor() const { return divisor_; }

 private:
  // One answer byte: `count` bits, each known or the chip's bit at a place of transaction `tx`.
  struct Answer {
    uint64_t tx = 0;  // 0: every bit known
    uint8_t count = 0;
    std::array<uint8_t, 8> bit{};
    std::array<int32_t, 8> place{};  // -1: `bit` holds it; else the chip's bit at this place
  };
  struct Transaction {
    uint64_t id = 0;
    std::vector<uint8_t> line;  // per clocked place: the level the host left on SDA
  };

  size_t Command(std::span<const uint8_t> bytes, MpsseWiring& wiring);  // bytes used; 0: incomplete
  void SetLowPins(uint8_t value, uint8_t direction, MpsseWiring& wiring);
  bool Scl() const;
  bool Sda() const;  // as the host drives it (released: high)
  void ClockOut(uint8_t byte, int bits);
  void ClockIn(int bits);
  void Close(MpsseWiring& wiring);  // ends the open transaction
  void Flush();                     // moves the settled front answers to the queue

  std::vector<uint8_t> partial_;
  std::deque<Answer> pending_;
  std::deque<uint8_t> answers_;
  std::optional<Transaction> open_;
  uint64_t nextTx_ = 1;
  uint8_t lowValue_ = 0, lowDirection_ = 0, highValue_ = 0, highDirection_ = 0;
  bool enable_ = false;
  uint16_t divisor_ = 0;
};

}  // namespace Quillon::Platform::Ftdi
