#pragma once
// Simple chips for simulated bridges: an echo that sends back what it was sent, and a recorder
// that keeps every transaction and answers from a script.
#include <deque>
#include <mutex>

#include "Platform/Ftdi/SimulatedBridge.hpp"

namespace Quillon::Platform::Ftdi {

// Acknowledges every I2C address; a read returns the bytes last written to that address (cut, or
// padded with zeros). SPI: a single-line transfer loops what goes out back in; a multi-line read
// returns the bytes of the last multi-line write.
class EchoTarget final : public BridgeTarget {
 public:
  I2cReply I2cWrite(uint8_t address, std::span<const uint8_t> bytes) override;
  I2cReply I2cRead(uint8_t address, std::span<uint8_t> bytes) override;
  void SpiTransfer(const SpiExchange& exchange) override;

 private:
  std::mutex mutex_;
  std::map<uint8_t, std::vector<uint8_t>> i2cMemory_;
  std::vector<uint8_t> spiMemory_;
};

// Keeps every transaction. Reads (I2C, and the `in` side of SPI from its first byte) take the next
// queued reply, cut or padded with 0xFF; without one they read 0xFF. I2C addresses acknowledge
// unless set otherwise.
class RecordingTarget final : public BridgeTarget {
 public:
  struct I2cTransaction {
    uint8_t address = 0;
    bool read = false;
    std::vector<uint8_t> bytes;  // written, or returned
    bool operator==(const I2cTransaction&) const = default;
  };
  struct SpiTransaction {
    uint32_t lines = 1;
    std::vector<uint8_t> singleLineOut;
    std::vector<uint8_t> out;
    size_t inLength = 0;
  };

  void QueueReply(std::vector<uint8_t> bytes);
  void SetI2cReply(uint8_t address, I2cReply reply);

  std::vector<I2cTransaction> I2cTransactions() const;
  std::vector<SpiTransaction> SpiTransactions() const;
  std::vector<bool> EnableChanges() const;

  I2cReply I2cWrite(uint8_t address, std::span<const uint8_t> bytes) override;
  I2cReply I2cRead(uint8_t address, std::span<uint8_t> bytes) override;
  void SpiTransfer(const SpiExchange& exchange) override;
  void EnableChanged(bool level) override;

 private:
  void FillFromQueue(std::span<uint8_t> bytes);  // locked
  mutable std::mutex mutex_;
  std::deque<std::vector<uint8_t>> replies_;
  std::map<uint8_t, I2cReply> i2cReplies_;
  std::vector<I2cTransaction> i2c_;
  std::vector<SpiTransaction> spi_;
  std::vector<bool> enableChanges_;
};

// The "echo" set-up: one bridge (option loc: its location id, default 4096) with an EchoTarget on
// SPI and on every I2C address.
std::shared_ptr<SimulatedDevices> MakeEchoSetup(const SetupOptions& options);

}  // namespace Quillon::Platform::Ftdi
