#pragma once
// Byte-level access to a Wren chip's memory and registers through one chip interface, over I2C
// (WrenI2cCommunicationDriver) or over SPI/QSPI (WrenSpiCommunicationDriver). Addresses, lengths
// and register values travel little-endian. Bursts go in chunks of at most 4,092 bytes.
//
// The bus operations return false on a bus failure, which they log at Error with the failure's
// text; the chip-id and firmware operations throw std::runtime_error instead.
#include <cstddef>
#include <cstdint>
#include <source_location>
#include <span>
#include <string>

#include "ChipInterface/ChipInterface.hpp"
#include "Service/Connection/WrenDrivers/WrenAddresses.hpp"

namespace Quillon {

// Throws std::runtime_error with `text` (and the caller's source location) when `ok` is false.
void VerifyCall(bool ok, const std::string& text,
                const std::source_location& location = std::source_location::current());
// Logs "Communication failure" at Warning when `ok` is false; returns `ok`.
bool ReportCommunicationFailure(bool ok);

class WrenCommunicationDriver {
 public:
  virtual ~WrenCommunicationDriver() = default;
};

class WrenCommunicationDriverInterface : public WrenCommunicationDriver {
 public:
  // A bus frame: 4 address bytes and at most 4,092 data bytes.
  static constexpr size_t kFrameBytes = 4096;
  static constexpr uint32_t kMaxChunk = 4092;

  // Reads the chip id register (over SPI first holding the BA22 core in reset); throws "Failed to
  // read chip id".
  virtual uint32_t ReadChipId() = 0;
  // Writes `bytes` to `address`, reads them back and compares; throws on any failure or difference.
  virtual void LoadFirmwarePartition(std::span<const uint8_t> bytes, uint32_t address) = 0;
  // After the jump: over SPI releases the core's reset; over I2C nothing.
  virtual void AfterFirmwareUpload() = 0;
  virtual bool ReadBurst(uint32_t address, std::span<uint8_t> bytes) {
    return ReadBurst(address, bytes.data(), bytes.size());
  }
  virtual bool ReadBurst(uint32_t address, uint8_t* bytes, size_t length) = 0;
  virtual bool ReadRegister(uint32_t address, uint32_t& value) = 0;
  // `header` then `data`, to consecutive addresses from `address`.
  virtual bool WriteGatherBurst(uint32_t address, const uint8_t* header, uint32_t headerLength, const uint8_t* data,
                                uint32_t dataLength) = 0;
  virtual bool WriteBurst(uint32_t address, const uint8_t* bytes, uint32_t length) = 0;
  virtual bool WriteRegister(uint32_t address, uint32_t value) = 0;
  // Starts the BA22 core at `address` (over SPI once its reset is released).
  virtual bool WriteJumpToMemoryCommand(uint32_t address) = 0;

  // Uploads a firmware image and starts it: reads the chip id, splits the image (throwing
  // FlowConfigurationError on a malformed one before anything is written), loads and verifies
  // every partition in table order, jumps (to the upper code region for several partitions, to the
  // partition's own address for one) and calls AfterFirmwareUpload. Partitions written before a
  // failure stay in chip memory. The read-back checks the transfer, not the image's integrity.
  void LoadFirmware(std::span<const uint8_t> image);

  // The chip's address table (not owned), set once the chip id is known.
  void SetAddressTable(const WrenAddresses::Addresses* table) { addresses_ = table; }
  const WrenAddresses::Addresses* AddressTable() const { return addresses_; }

 protected:
  WrenCommunicationDriverInterface() = default;
  // The CMU reset and jump registers: from the table, or the supported revisions' map before one is
  // set (the chip id is read before the table can be chosen).
  uint32_t CmuResetAddress() const;
  uint32_t JumpRegisterAddress() const;

 private:
  const WrenAddresses::Addresses* addresses_ = nullptr;
};

// Logs the Warning of a burst chunk whose chip address is not a multiple of 4 ("==    ERR:").
void WarnMisalignedChunk(uint32_t address, size_t position);

}  // namespace Quillon
