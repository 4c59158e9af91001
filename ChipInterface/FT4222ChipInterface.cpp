/*
 * Implements the I2C, SPI and QSPI chip interfaces over an FT4222H bridge, together with the
 * frequency snapping, the QSPI clock table, the QSPI header layout and the byte conversions they
 * use. Each constructor first opens the bridge through its Ft4222ChipInterface base, then sets up
 * the bus on data_handle, and finally calls InitialiseGpio, which enables the chip and starts the
 * interrupt watcher. Transfers check lengths against the bridge's 16-bit counts before anything is
 * sent, and they throw on driver failures. The factories only construct the objects and return
 * them as their bus flavour.
 */
#include "ChipInterface/FT4222ChipInterface.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "ChipInterface/FT4222Status.hpp"
#include "Common/ThrowWithLocation.hpp"

namespace Quillon {
namespace {

// Vendor command of the I2C master timing, and its setting for 400 kbps.
constexpr uint8_t I2C_MASTER_SET_I2CMTP = 0x52;
constexpr uint8_t SlaveSelectOutput = 1;      // slave-select line SS0
constexpr uint32_t kMaxBridgeCount = 0xFFFF;  // transfer counts reach the bridge as 16 bits
// Bounds the wait for an I2C controller that never reports idle (at least a second of polls).
constexpr int kMaxI2cStatusPolls = 10000;

// The values descend, and SnapSpiFrequency returns the first one not above the request: 11,000,000
// gives 10,000,000, and anything below 1,250,000 gives kLowestSpiFrequency.
constexpr std::array<uint32_t, 9> kSpiFrequencies{20000000, 15000000, 12000000, 10000000, 7500000,
                                                  6000000,  5000000,  2500000,  1250000};
constexpr uint32_t kLowestSpiFrequency = 940000;

struct QSpiClockRow {
  uint32_t frequency;
  QSpiClock clock;
};
// There is one row for each value SnapSpiFrequency can return, so SelectQSpiClock finds a row for
// every snapped frequency; for example, SYS_CLK_80 with CLK_DIV_4 gives 20 MHz.
constexpr std::array<QSpiClockRow, 10> kQSpiClocks{{
    {940000, {SYS_CLK_60, CLK_DIV_64}},
    {1250000, {SYS_CLK_80, CLK_DIV_64}},
    {2500000, {SYS_CLK_80, CLK_DIV_32}},
    {5000000, {SYS_CLK_80, CLK_DIV_16}},
    {6000000, {SYS_CLK_24, CLK_DIV_4}},
    {7500000, {SYS_CLK_60, CLK_DIV_8}},
    {10000000, {SYS_CLK_80, CLK_DIV_8}},
    {12000000, {SYS_CLK_48, CLK_DIV_4}},
    {15000000, {SYS_CLK_60, CLK_DIV_4}},
    {20000000, {SYS_CLK_80, CLK_DIV_4}},
}};

void RequireBuffer(const void* buffer, uint32_t length, const char* which) {
  // A null buffer is accepted when its length is 0.
  if (buffer == nullptr && length > 0) {
    throw std::invalid_argument(std::string("chip interface transfer: no ") + which + " buffer for " +
                                std::to_string(length) + " bytes");
  }
}

}  // namespace

uint32_t SnapSpiFrequency(uint32_t requested) {
  for (const uint32_t frequency : kSpiFrequencies) {
    if (requested >= frequency) return frequency;
  }
  return kLowestSpiFrequency;
}

uint32_t SnapI2cFrequency(uint32_t requested) {
  // Example: 500,000 gives 400,000, and 50,000 gives 100,000.
  for (const uint32_t frequency : {5000000u, 3400000u, 1000000u, 400000u}) {
    if (requested >= frequency) return frequency;
  }
  return 100000;
}

QSpiClock SelectQSpiClock(uint32_t frequency) {
  for (const QSpiClockRow& row : kQSpiClocks) {
    if (row.frequency == frequency) return row.clock;
  }
  // Only exact table frequencies match, so an unsnapped value throws.
  throw std::invalid_argument("no QSPI clock selection for " + std::to_string(frequency) + " Hz");
}

uint32_t QSpiHeaderWord(uint32_t address, bool write, uint32_t length, uint32_t lineMode) {
  // Bit 0 is the write flag, bits 2-15 hold the address's low half with bits 0-1 cleared, and bits
  // 16-23 hold its top byte. Bits 24-25 mark lengths over 4, and bit 26 marks the dual and quad
  // line modes. Example: address 0x12000104, write, length 8, line mode 0 gives 0x03120105.
  uint32_t header = (write ? 1u : 0u) | (address & 0xFFFCu) | ((address >> 24) << 16);
  if (length > 4) header |= 3u << 24;
  if (lineMode == 1 || lineMode == 2) header |= 1u << 26;
  return header;
}

void ReverseBitsInBytes(std::span<uint8_t> bytes) {
  for (uint8_t& byte : bytes) {
    uint8_t reversed = 0;
    // Example: 0x12 (00010010) becomes 0x48 (01001000).
    for (int bit = 0; bit < 8; ++bit) reversed |= static_cast<uint8_t>(((byte >> bit) & 1u) << (7 - bit));
    byte = reversed;
  }
}

void SwapNibblesInBytes(std::span<uint8_t> bytes) {
  // Example: 0x12 becomes 0x21.
  for (uint8_t& byte : bytes) byte = static_cast<uint8_t>((byte << 4) | (byte >> 4));
}

// --- I2C ---

Ft4222I2cInterface::Ft4222I2cInterface(uint32_t frequency, uint8_t address, const GpioSettings& gpioSettings,
                                       const std::optional<std::string>& locationId)
    // The port always works in edge mode: it gets the default settings, not the caller's.
    : Ft4222ChipInterface(SnapI2cFrequency(frequency), kInterfaceKindI2c, locationId, GpioSettings{}),
      gpioSettings_(gpioSettings),
      address_(address) {
  // The requested speed, not the snapped one, goes to the bridge.
  const uint32_t kbps = frequency / 1000;
  // kbps is the request divided by 1000, so 450,000 Hz passes 450 while busFrequency reports
  // 400,000.
  CheckFt4222Call(FT4222_I2CMaster_Init(data_handle, kbps), "FT4222_I2CMaster_Init(data_handle, kbps)");
  const std::array<uint8_t, 3> unknownSetting{0x04, 0xAF, 0x01};
  FT_VendorCmdSet(gpio_->gpio_handle, 0xFF, unknownSetting.data(), unknownSetting.size());
  // The 400 kbps timing is set only when the division gives exactly 400, that is, for requests
  // from 400,000 to 400,999 Hz.
  if (kbps == 400) {
    const std::array<uint8_t, 1> i2cmtp_400{0x10};
    CheckFtCall(FT_VendorCmdSet(gpio_->gpio_handle, I2C_MASTER_SET_I2CMTP, i2cmtp_400.data(), sizeof(i2cmtp_400)),
                "FT_VendorCmdSet( gpio_->gpio_handle, I2C_MASTER_SET_I2CMTP, i2cmtp_400.data(), sizeof(i2cmtp_400))");
  }
  // The GPIO set-up comes after the bus initialisation and uses the caller's trigger settings.
  InitialiseGpio(gpioSettings_);
}

void Ft4222I2cInterface::Transfer(const uint8_t* write, uint32_t writeLength, uint8_t* read, uint32_t readLength) {
  // A null write skips the write phase, but the status poll below still runs.
  if (write != nullptr) {
    uint16_t transferred = 0;
    // A length the bridge's 16-bit count cannot hold is refused whole rather than cut.
    if (writeLength > kMaxBridgeCount ||
        FT4222_I2CMaster_Write(data_handle, address_, write, static_cast<uint16_t>(writeLength), &transferred) !=
            FT4222_OK) {
      ThrowWithLocation(std::runtime_error("Error writing data over FT4222"));
    }
  }
  // Each poll makes up to three status reads, each after a 100 µs delay, and throws when all three
  // fail.
  for (int polls = 0;; ++polls) {
    if (polls == kMaxI2cStatusPolls) {
      ThrowWithLocation(std::runtime_error("The FT4222 I2C controller stayed busy for " +
                                           std::to_string(kMaxI2cStatusPolls) + " status polls"));
    }
    uint8_t status = 0;
    bool statusRead = false;
    for (int attempt = 0; attempt < 3 && !statusRead; ++attempt) {
      DelayMicroseconds(100);
      statusRead = FT4222_I2CMaster_GetStatus(data_handle, &status) == FT4222_OK;
    }
    if (!statusRead) ThrowWithLocation(std::runtime_error("Error reading status from FT4222"));
    // An error, data-NACK or address-NACK bit ends the transfer with an exception; the idle bit
    // ends the wait.
    if ((status & (kI2cStatusError | kI2cStatusDataNack)) != 0 ||
        (status & (kI2cStatusError | kI2cStatusAddressNack)) != 0) {
      ThrowWithLocation(std::runtime_error("The chip did not acknowledge the message as expected"));
    }
    if ((status & kI2cStatusIdle) != 0) break;
  }
  // The read runs only after the controller has reported idle.
  if (read != nullptr) {
    uint16_t transferred = 0;
    if (readLength > kMaxBridgeCount ||
        FT4222_I2CMaster_Read(data_handle, address_, read, static_cast<uint16_t>(readLength), &transferred) !=
            FT4222_OK) {
      ThrowWithLocation(std::runtime_error("Error reading data from FT4222"));
    }
  }
}

uint32_t Ft4222I2cInterface::SetBusFrequency(uint32_t requested) { return SnapI2cFrequency(requested); }

// --- SPI ---

Ft4222SpiInterface::Ft4222SpiInterface(const SpiSettings& spiSettings, const GpioSettings& gpioSettings,
                                       uint32_t frequency, const std::optional<std::string>& locationId)
    : Ft4222ChipInterface(SnapSpiFrequency(frequency), kInterfaceKindSpi, locationId, gpioSettings),
      spiSettings_(spiSettings),
      gpioSettings_(gpioSettings) {
  // The SPI set-up uses fixed values here: SYS_CLK_80, CLK_DIV_16, an idle-low clock, the leading
  // edge, a single line and slave select SS0.
  CheckFt4222Call(FT4222_SetClock(data_handle, SYS_CLK_80), "FT4222_SetClock(data_handle, SYS_CLK_80)");
  CheckFt4222Call(
      FT4222_SPIMaster_Init(data_handle, SPI_IO_SINGLE, CLK_DIV_16, CLK_IDLE_LOW, CLK_LEADING, SlaveSelectOutput),
      "FT4222_SPIMaster_Init(data_handle, SPI_IO_SINGLE, CLK_DIV_16, CLK_IDLE_LOW, CLK_LEADING, "
      "SlaveSelectOutput)");
  InitialiseGpio(gpioSettings_);
}

void Ft4222SpiInterface::Transfer(const uint8_t* write, uint32_t writeLength, uint8_t* read, uint32_t readLength) {
  RequireBuffer(write, writeLength, "write");
  RequireBuffer(read, readLength, "read");
  // One full-duplex exchange carries both phases, so their lengths add; 64 bits keep the sum from
  // wrapping before the check.
  const uint64_t n = uint64_t{writeLength} + readLength;
  // Refused before anything is sent: the 16-bit count would cut the transaction.
  if (n > kMaxBridgeCount) throw std::runtime_error("Error transferring data over FT4222");
  // The read phase clocks out 0xFF. Example: writeLength 2 and readLength 3 give n = 5 and
  // transmit [w0, w1, FF, FF, FF], and read receives receive[2..4].
  std::vector<uint8_t> transmit(n, 0xFF);
  std::vector<uint8_t> receive(n);
  if (writeLength > 0) std::memcpy(transmit.data(), write, writeLength);
  uint16_t transferred = 0;
  // The last argument ends the transaction with this call; a short transferred count counts as an
  // error too.
  if (FT4222_SPIMaster_SingleReadWrite(data_handle, receive.data(), transmit.data(), static_cast<uint16_t>(n),
                                       &transferred, true) != FT4222_OK ||
      transferred != n) {
    throw std::runtime_error("Error transferring data over FT4222");
  }
  if (readLength > 0) std::memcpy(read, receive.data() + writeLength, readLength);
}

// Reports the snapped value only; the bridge's clock is not changed here.
uint32_t Ft4222SpiInterface::SetBusFrequency(uint32_t requested) { return SnapSpiFrequency(requested); }

// --- QSPI ---

Ft4222QSpiInterface::Ft4222QSpiInterface(const SpiSettings& spiSettings, const GpioSettings& gpioSettings,
                                         uint32_t frequency, const std::optional<std::string>& locationId,
                                         uint32_t mode)
    : Ft4222ChipInterface(SnapSpiFrequency(frequency), kInterfaceKindQSpi, locationId, gpioSettings),
      spiSettings_(spiSettings),
      gpioSettings_(gpioSettings) {
  // busFrequency is already snapped, so the table lookup finds its row.
  SelectClock(busFrequency);
  CheckFt4222Call(FT4222_SetClock(data_handle, FTClockRate_), "FT4222_SetClock(data_handle, FTClockRate_)");
  CheckFt4222Call(FT4222_SPIMaster_Init(data_handle, SPI_IO_QUAD, FTSpiClockDiv_,
                                        spiSettings_.clockPolarity == ClockPolarity::Low ? CLK_IDLE_LOW : CLK_IDLE_HIGH,
                                        spiSettings_.clockPhase == ClockPhase::Trailing ? CLK_TRAILING : CLK_LEADING,
                                        SlaveSelectOutput),
                  "FT4222_SPIMaster_Init(data_handle, SPI_IO_QUAD, FTSpiClockDiv_, ((spiSettings.clockPolarity == "
                  "Quillon::ClockPolarity::Low) ? CLK_IDLE_LOW : CLK_IDLE_HIGH), ((spiSettings.clockPhase == "
                  "Quillon::ClockPhase::Trailing) ? CLK_TRAILING : CLK_LEADING), SlaveSelectOutput)");
  CheckFt4222Call(FT4222_SPI_SetDrivingStrength(data_handle, DS_4MA, DS_4MA, DS_4MA),
                  "FT4222_SPI_SetDrivingStrength(data_handle, DS_4MA, DS_4MA, DS_4MA)");
  InitialiseGpio(gpioSettings_);
  // The bus starts in quad mode, and the requested line mode is applied last: 0, 1 and 2 select
  // single, dual and quad lines, and any other value throws.
  lineMode = mode;
  FT4222_SPIMode ftmode = SPI_IO_SINGLE;
  switch (lineMode) {
    case 0:
      ftmode = SPI_IO_SINGLE;
      break;
    case 1:
      ftmode = SPI_IO_DUAL;
      break;
    case 2:
      ftmode = SPI_IO_QUAD;
      break;
    default:
      throw std::runtime_error("Invalid Spi mode");
  }
  CheckFt4222Call(FT4222_SPIMaster_SetLines(data_handle, ftmode), "FT4222_SPIMaster_SetLines(data_handle, ftmode)");
}

void Ft4222QSpiInterface::SelectClock(uint32_t frequency) {
  const QSpiClock clock = SelectQSpiClock(frequency);
  FTClockRate_ = clock.systemClock;
  FTSpiClockDiv_ = clock.divider;
}

uint32_t Ft4222QSpiInterface::SetBusFrequency(uint32_t requested) {
  // Example: 11,000,000 snaps to 10,000,000, whose row gives SYS_CLK_80 and CLK_DIV_8; only the
  // system clock is sent to the bridge here.
  const uint32_t snapped = SnapSpiFrequency(requested);
  SelectClock(snapped);
  CheckFt4222Call(FT4222_SetClock(data_handle, FTClockRate_), "FT4222_SetClock(data_handle, FTClockRate_)");
  return snapped;
}

void Ft4222QSpiInterface::ConvertData(std::span<uint8_t> data) const {
  // Only LsbFirst data is changed: single-line mode reverses each byte's bits, quad mode swaps
  // each byte's nibbles, and dual mode leaves the data as it is. Example: of 6 bytes, only the
  // first 4 are converted.
  if (spiSettings_.bitOrder != BitOrder::LsbFirst) return;
  const std::span<uint8_t> words = data.first(data.size() / 4 * 4);  // a trailing 1-3 bytes stay as they are
  if (lineMode == 0) ReverseBitsInBytes(words);
  if (lineMode == 2) SwapNibblesInBytes(words);
}

void Ft4222QSpiInterface::Transfer(const uint32_t* write, uint32_t writeLength, uint32_t* read, uint32_t readLength) {
  // Reads check their own limit inside Read.
  if (writeLength > kMaxBridgeCount) {
    throw std::range_error("QSPI write of " + std::to_string(writeLength) +
                           " bytes: more than the bridge's 65,535-byte transfer");
  }
  // Each phase needs at least its 4-byte address word, so a shorter length skips that phase; the
  // read runs before the write.
  if (readLength >= 4) Read(read, readLength);
  if (writeLength >= 4) Write(write, writeLength);
}

namespace {

// The header word as it goes on the bus: least significant byte first, each byte's bits reversed
// for LsbFirst (in every line mode).
std::array<uint8_t, 4> HeaderBytes(uint32_t header, BitOrder bitOrder) {
  std::array<uint8_t, 4> bytes{};
  // Example: 0x03120105 gives the bytes 05 01 12 03.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(header >> (8 * i));
  if (bitOrder == BitOrder::LsbFirst) ReverseBitsInBytes(bytes);
  return bytes;
}

}  // namespace

void Ft4222QSpiInterface::Read(uint32_t* read, uint32_t readLength) {
  RequireBuffer(read, readLength, "read");
  // The address comes from read[0], which the received data then overwrites.
  const std::array<uint8_t, 4> header =
      HeaderBytes(QSpiHeaderWord(read[0], false, readLength, lineMode), spiSettings_.bitOrder);
  const std::span<uint8_t> data(reinterpret_cast<uint8_t*>(read), readLength);
  // Single-line mode uses one full-duplex exchange of the 4 header bytes plus readLength, and the
  // data starts after the first 4 received bytes.
  if (lineMode == 0) {
    const uint64_t n = uint64_t{readLength} + 4;
    if (n > kMaxBridgeCount) throw std::runtime_error("Error reading data over FT4222:QSPI");
    std::vector<uint8_t> transmit(n, 0);
    std::vector<uint8_t> receive(n);
    std::copy(header.begin(), header.end(), transmit.begin());
    uint16_t transferred = 0;
    if (FT4222_SPIMaster_SingleReadWrite(data_handle, receive.data(), transmit.data(), static_cast<uint16_t>(n),
                                         &transferred, true) != FT4222_OK ||
        int64_t{transferred} - 4 != int64_t{readLength}) {
      throw std::runtime_error("Error reading data over FT4222:QSPI");
    }
    std::copy_n(receive.begin() + 4, readLength, data.begin());
  } else {
    if (readLength > kMaxBridgeCount) throw std::runtime_error("Error reading data over FT4222:QSPI");
    uint32_t sizeOfRead = 0;
    // In dual and quad modes, the 4 header bytes go out on one line, then readLength bytes come
    // back over the chosen lines straight into the caller's buffer.
    if (FT4222_SPIMaster_MultiReadWrite(data_handle, data.data(), header.data(), 4, 0,
                                        static_cast<uint16_t>(readLength), &sizeOfRead) != FT4222_OK ||
        sizeOfRead != readLength) {
      throw std::runtime_error("Error reading data over FT4222:QSPI");
    }
  }
  ConvertData(data);
}

void Ft4222QSpiInterface::Write(const uint32_t* write, uint32_t writeLength) {
  RequireBuffer(write, writeLength, "write");
  std::vector<uint8_t> buffer(writeLength);
  const std::array<uint8_t, 4> header =
      HeaderBytes(QSpiHeaderWord(write[0], true, writeLength, lineMode), spiSettings_.bitOrder);
  // The header takes the place of the caller's first word, the address; the payload is the
  // remaining writeLength - 4 bytes.
  std::copy(header.begin(), header.end(), buffer.begin());
  std::memcpy(buffer.data() + 4, write + 1, writeLength - 4);
  // Only the payload is converted, because HeaderBytes has already handled the header.
  ConvertData(std::span(buffer).subspan(4));
  bool ok = false;
  // Single-line mode sends header and payload in one write; the other modes send the 4 header
  // bytes on one line and the payload over the chosen lines.
  if (lineMode == 0) {
    uint16_t transferred = 0;
    ok = FT4222_SPIMaster_SingleWrite(data_handle, buffer.data(), static_cast<uint16_t>(writeLength), &transferred,
                                      true) == FT4222_OK;
  } else {
    uint32_t sizeOfRead = 0;
    ok = FT4222_SPIMaster_MultiReadWrite(data_handle, nullptr, buffer.data(), 4, static_cast<uint16_t>(writeLength - 4),
                                         0, &sizeOfRead) == FT4222_OK;
  }
  if (!ok) throw std::runtime_error("Error writing data over FT4222:QSPI");
}

// --- factories ---

std::unique_ptr<I2cChipInterface> CreateFt4222I2cInterface(uint32_t frequency, uint8_t address,
                                                           GpioSettings gpioSettings,
                                                           std::optional<std::string> locationId) {
  // The constructor snaps the frequency and opens the bridge; any failure throws from here, so
  // nothing is returned.
  return std::make_unique<Ft4222I2cInterface>(frequency, address, gpioSettings, locationId);
}

std::unique_ptr<SpiChipInterface> CreateFt4222SpiInterface(SpiSettings spiSettings, GpioSettings gpioSettings,
                                                           uint32_t frequency, std::optional<std::string> locationId) {
  return std::make_unique<Ft4222SpiInterface>(spiSettings, gpioSettings, frequency, locationId);
}

std::unique_ptr<QSpiChipInterface> CreateFt4222QSpiInterface(SpiSettings spiSettings, GpioSettings gpioSettings,
                                                             uint32_t frequency, std::optional<std::string> locationId,
                                                             uint32_t lineMode) {
  return std::make_unique<Ft4222QSpiInterface>(spiSettings, gpioSettings, frequency, locationId, lineMode);
}

}  // namespace Quillon
