/*
 * Builds and owns the Wren chip's bus driver and reads identity data from the chip's OTP. The
 * constructor picks the I2C or QSPI driver by interface kind and resets the chip through the
 * interface's enable line. The address table installed later is owned here and lent to the bus
 * driver. GetSampleID reads the OTP version to choose where and how the id is stored, then records
 * it in a process-wide cache that the static accessors read and clear under its mutex.
 * ConfigureWrenPll drives the chip through the bus with a fixed list of register writes and waits.
 */
#include "Service/Connection/WrenDrivers/WrenProtocolDriver.hpp"

#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Service/Connection/WrenDrivers/WrenI2cCommunicationDriver.hpp"
#include "Service/Connection/WrenDrivers/WrenSpiCommunicationDriver.hpp"

namespace Quillon {
namespace {

// The sample id read last in this process; written while a connection is being constructed.
struct SampleIdCache {
  std::mutex mutex;
  // Empty until the first successful GetSampleID. A later failed read leaves the previous value in
  // place.
  std::optional<uint64_t> sampleId;
};

SampleIdCache& TheSampleIdCache() {
  // A function-local static: created on first use with thread-safe initialisation, and shared by
  // every driver in the process.
  static SampleIdCache cache;
  return cache;
}

std::unique_ptr<WrenCommunicationDriverInterface> MakeBusDriver(ChipInterface* chip, uint8_t kind) {
  if (chip == nullptr) throw std::invalid_argument("WrenProtocolDriver needs a chip interface");
  // Any kind other than kI2c selects the SPI driver, so kind 7 also needs a QSPI interface.
  if (kind == WrenProtocolDriver::kI2c) {
    // dynamic_cast checks the interface's real type, so a mismatch throws before the chip is
    // touched.
    auto* i2c = dynamic_cast<I2cChipInterface*>(chip);
    if (i2c == nullptr)
      throw std::invalid_argument("WrenProtocolDriver: interface kind 0 (I2C) needs an I2C chip interface");
    return std::make_unique<WrenI2cCommunicationDriver>(*i2c);
  }
  auto* qspi = dynamic_cast<QSpiChipInterface*>(chip);
  if (qspi == nullptr) {
    throw std::invalid_argument("WrenProtocolDriver: interface kind " + std::to_string(kind) +
                                " (SPI) needs a QSPI chip interface");
  }
  return std::make_unique<WrenSpiCommunicationDriver>(*qspi);
}

uint64_t UnalignedU64(const uint8_t* bytes) {
  uint64_t value = 0;
  // Assembles 8 bytes little-endian from any offset without an aligned load. Callers pass offsets
  // 1 and 2 into 12-byte buffers, so bytes 1..8 or 2..9 are used.
  for (int i = 0; i < 8; ++i) value |= uint64_t{bytes[i]} << (8 * i);
  return value;
}

}  // namespace

// Members initialise in declaration order, and chipInterface_ is declared before bus_, so the
// pointer handed to MakeBusDriver is already set. If MakeBusDriver throws, the already-moved
// interface is destroyed.
WrenProtocolDriver::WrenProtocolDriver(std::unique_ptr<ChipInterface> chipInterface, uint8_t interfaceKind)
    : chipInterface_(std::move(chipInterface)),
      bus_(MakeBusDriver(chipInterface_.get(), interfaceKind)),
      interfaceKind_(interfaceKind == kI2c ? kI2c : kSpi) {
  CVLOG(LogLevel::Everything) << "Reset Wren";
  // The reset runs before any bus traffic: enable held low for 10,000 us, then high for 10,000 us.
  chipInterface_->SetEnable(false);
  chipInterface_->DelayMicroseconds(10000);
  chipInterface_->SetEnable(true);
  chipInterface_->DelayMicroseconds(10000);
  CVLOG(LogLevel::Everything) << "Reset Wren done";
}

void WrenProtocolDriver::SetAddressTable(std::unique_ptr<WrenAddresses::Addresses> table) {
  // The old table is freed here, and the bus driver's non-owning pointer is updated on the next
  // line. bus_ is declared after addresses_, so it is destroyed first and never outlives the
  // table.
  addresses_ = std::move(table);
  bus_->SetAddressTable(addresses_.get());
}

uint32_t WrenProtocolDriver::GetOtpVersion() {
  std::array<uint8_t, 4> bytes{};
  if (!bus_->ReadBurst(kWrenOtpVersionAddress, bytes)) Corvane::ThrowRuntimeError("Failed to read OTP version");
  uint32_t word = 0;
  // memcpy keeps host byte order. On a little-endian host, bytes 00 00 06 00 give 0x00060000, so
  // the version is 6.
  std::memcpy(&word, bytes.data(), sizeof(word));
  const uint32_t version = word >> 16;
  CVLOG(LogLevel::Debug) << "OTP version: 0x" << std::hex << version;
  return version;
}

uint64_t WrenProtocolDriver::GetSampleID() {
  const uint32_t version = GetOtpVersion();
  std::array<uint8_t, 12> otp{};
  uint64_t sampleId = 0;
  // From version 6 on, the sample id is stored directly; older versions derive it from the time
  // stamp.
  if (version >= 6) {
    CVLOG(LogLevel::Debug) << "OTP version equal or above v0.6 detected, use directly sampleID value";
    if (!bus_->ReadBurst(kWrenOtpSampleIdAddress, otp)) Corvane::ThrowRuntimeError("Failed to read device ID");
    sampleId = UnalignedU64(otp.data() + 1);
  } else {
    CVLOG(LogLevel::Debug) << "OTP version anterior to v0.6 detected, use timestamp to compute sampleID";
    if (!bus_->ReadBurst(kWrenOtpTimestampAddress, otp)) Corvane::ThrowRuntimeError("Failed to read device ID");
    const uint64_t timestamp = UnalignedU64(otp.data() + 2);
    // timestamp / 1000 keeps only its low 32 bits, which are read as signed and widened. A
    // quotient of 0x80000000 becomes 0xFFFFFFFF80000000; 0x12345 stays 0x12345.
    sampleId =
        static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(timestamp / 1000))));
  }
  CVLOG(LogLevel::Debug) << "SampleId from OTP: 0x" << std::hex << sampleId;
  CVLOG(LogLevel::Info) << "SampleId from OTP: " << sampleId;
  // Reached only after a successful read, since both reads above throw on failure.
  SampleIdCache& cache = TheSampleIdCache();
  std::lock_guard lock(cache.mutex);
  cache.sampleId = sampleId;
  return sampleId;
}

uint64_t WrenProtocolDriver::GetPreviouslyFetchedSampleID() {
  SampleIdCache& cache = TheSampleIdCache();
  std::lock_guard lock(cache.mutex);
  // Throws when nothing has been read since the process started or since
  // ForgetFetchedSampleIdForTesting.
  if (!cache.sampleId) Corvane::ThrowRuntimeError("Device ID was never read");
  return *cache.sampleId;
}

void WrenProtocolDriver::ForgetFetchedSampleIdForTesting() {
  SampleIdCache& cache = TheSampleIdCache();
  std::lock_guard lock(cache.mutex);
  cache.sampleId.reset();
}

bool ConfigureWrenPll(WrenProtocolDriver& driver) {
  struct Step {
    uint32_t address;
    uint32_t value;
    uint32_t waitMicroseconds;
  };
  static constexpr std::array<Step, 5> kSteps{{
      {0x7100001C, 1, 3000},
      {0x71000018, 0x142408C1, 1000},
      {0x71000010, 0x23, 0},
      {0x71000014, 0xE088, 0},
      {0x71000008, 4, 1000},
  }};
  // Steps run in table order, and each wait follows its own write before the next step begins.
  for (const Step& step : kSteps) {
    // The first failed write stops the sequence; earlier writes stay applied.
    if (!ReportCommunicationFailure(driver.Bus().WriteRegister(step.address, step.value))) return false;
    if (step.waitMicroseconds > 0) driver.Chip().DelayMicroseconds(step.waitMicroseconds);
  }
  CVLOG(LogLevel::Debug) << "Wren chip manually configured to run on PLL";
  return true;
}

}  // namespace Quillon
