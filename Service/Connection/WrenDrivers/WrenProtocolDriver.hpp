#pragma once
// A Wren chip behind one chip interface: owns the interface, the bus driver bound to it and the
// chip's address table; resets the chip at construction, reads its OTP version and sample id,
// switches it to its PLL and runs the interface stress test.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ChipInterface/ChipInterface.hpp"
#include "Service/Connection/WrenDrivers/WrenAddresses.hpp"
#include "Service/Connection/WrenDrivers/WrenCommunicationDriver.hpp"

namespace Quillon {

inline constexpr uint32_t kWrenOtpVersionAddress = 0x200003EC;
inline constexpr uint32_t kWrenOtpSampleIdAddress = 0x200003D4;
inline constexpr uint32_t kWrenOtpTimestampAddress = 0x200003E4;

class WrenProtocolDriver {
 public:
  // Interface kinds: the bus the chip interface drives.
  static constexpr uint8_t kI2c = 0;
  static constexpr uint8_t kSpi = 1;  // SPI or QSPI, both through a QSpiChipInterface
  // The bus speed the stress test returns to.
  static constexpr uint32_t kDefaultSpiSpeed = 6000000;

  // Takes the chip interface (an I2cChipInterface for kI2c, a QSpiChipInterface otherwise;
  // std::invalid_argument if not), creates the bus driver and resets the chip (enable low for
  // 10 ms, then high for 10 ms).
  WrenProtocolDriver(std::unique_ptr<ChipInterface> chipInterface, uint8_t interfaceKind);
  WrenProtocolDriver(const WrenProtocolDriver&) = delete;
  WrenProtocolDriver& operator=(const WrenProtocolDriver&) = delete;

  // The upper 16 bits of the OTP word at 0x200003EC; throws "Failed to read OTP version".
  uint32_t GetOtpVersion();
  // From OTP version 6 on the u64 at byte 1 of the 12 bytes at 0x200003D4; before, the low 32 bits
  // of the time stamp at byte 2 of the 12 bytes at 0x200003E4 divided by 1000, sign-extended.
  // Stores it in the process-wide cache. Throws "Failed to read device ID".
  uint64_t GetSampleID();
  // The sample id read last in this process; throws "Device ID was never read" before the first.
  static uint64_t GetPreviouslyFetchedSampleID();
  // Forgets the cached sample id (tests).
  static void ForgetFetchedSampleIdForTesting();

  // Runs the eight stress patterns at `address` (over SPI first switching the chip to its PLL and
  // the bus to `speed`, afterwards back to 6 MHz); returns the number of differing 32-bit words.
  // Never throws for bus failures: they are Warning lines.
  int BringUpInterface(uint32_t speed, uint32_t address);

  // Installs the chip's address table here and in the bus driver.
  void SetAddressTable(std::unique_ptr<WrenAddresses::Addresses> table);
  const WrenAddresses::Addresses* AddressTable() const { return addresses_.get(); }

  ChipInterface& Chip() { return *chipInterface_; }
  WrenCommunicationDriverInterface& Bus() { return *bus_; }
  uint8_t InterfaceKind() const { return interfaceKind_; }
  // Set by the chip interface's interrupt callback, which the connection installs.
  std::atomic<bool>& InterruptFlag() { return interruptFlag_; }

 private:
  std::unique_ptr<ChipInterface> chipInterface_;
  std::unique_ptr<WrenAddresses::Addresses> addresses_;
  std::unique_ptr<WrenCommunicationDriverInterface> bus_;
  std::atomic<bool> interruptFlag_{false};
  uint8_t interfaceKind_ = kSpi;
};

// Switches the chip to its PLL: five register writes with 3,000, 1,000 and 1,000 us waits. A failed
// write logs "Communication failure" and ends the sequence; returns whether all five went through.
bool ConfigureWrenPll(WrenProtocolDriver& driver);

// What one stress pattern works with.
struct StressTestContext {
  static constexpr int kRepetitions = 10;
  static constexpr size_t kWords = 16380;  // 65,520 bytes

  WrenProtocolDriver& driver;
  uint32_t address = 0;
  std::vector<uint32_t>& writeBuffer;
  std::vector<uint32_t>& readBuffer;
  int errors = 0;

  // Ten repetitions of writing the write buffer and reading it back at `address`; every differing
  // word counts one error. Logs an Info progress line per repetition.
  void CommunicationStressTest(const std::string& name);
};

}  // namespace Quillon
