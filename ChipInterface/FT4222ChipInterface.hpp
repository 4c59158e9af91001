#pragma once
// The chip interfaces over an FT4222H USB bridge in mode 0: SPI (single line), QSPI (1, 2 or 4
// lines) and I2C master on the bridge's data interface, the chip-enable line on GPIO2 and the
// interrupt line on GPIO3 of its GPIO interface (ChipInterface/BasicFt4222Interface.hpp).
//
// Each factory returns a fully initialised interface (bridge open, bus set up, interrupt watcher
// running, chip enabled) or throws std::runtime_error; a failed construction closes what it opened
// and leaves the chip disabled. `locationId` is the decimal USB location id of the bridge's
// "FT4222 A" interface; without it exactly one bridge may be connected.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "ChipInterface/BasicFt4222Interface.hpp"
#include "ChipInterface/ChipInterface.hpp"

namespace Quillon {

std::unique_ptr<I2cChipInterface> CreateFt4222I2cInterface(uint32_t frequency, uint8_t address,
                                                           GpioSettings gpioSettings,
                                                           std::optional<std::string> locationId = std::nullopt);
std::unique_ptr<SpiChipInterface> CreateFt4222SpiInterface(SpiSettings spiSettings, GpioSettings gpioSettings,
                                                           uint32_t frequency,
                                                           std::optional<std::string> locationId = std::nullopt);
// lineMode: 0 single, 1 dual, 2 quad.
std::unique_ptr<QSpiChipInterface> CreateFt4222QSpiInterface(SpiSettings spiSettings, GpioSettings gpioSettings,
                                                             uint32_t frequency, std::optional<std::string> locationId,
                                                             uint32_t lineMode);

// The supported SPI frequency at or below `requested` (940,000 Hz below 1,250,000).
uint32_t SnapSpiFrequency(uint32_t requested);
// The I2C speed class of `requested`: 5,000,000, 3,400,000, 1,000,000, 400,000 or 100,000 Hz.
uint32_t SnapI2cFrequency(uint32_t requested);

// The bridge's system clock and SPI divider whose quotient is `frequency` (a snapped SPI
// frequency; others are a std::invalid_argument).
struct QSpiClock {
  FT4222_ClockRate systemClock;
  FT4222_SPIClock divider;
};
QSpiClock SelectQSpiClock(uint32_t frequency);

// The 32-bit word that opens a QSPI read or write of `length` bytes at `address` (sent least
// significant byte first): bit 0 write, bits 2-15 address bits 2-15, bits 16-23 address bits 24-31,
// bits 24-25 set for more than 4 bytes, bit 26 set in dual and quad line mode.
uint32_t QSpiHeaderWord(uint32_t address, bool write, uint32_t length, uint32_t lineMode);

// Least-significant-bit-first conversions, in place.
void ReverseBitsInBytes(std::span<uint8_t> bytes);
void SwapNibblesInBytes(std::span<uint8_t> bytes);

// What the three FT4222 interfaces share: the bridge opened through the BasicFt4222Interface part
// (the second base), the enable and interrupt lines, the clock and the delay.
template <class Flavour, class Derived>
class Ft4222ChipInterface : public Flavour, public BasicFt4222Interface<Derived> {
 public:
  void SetEnable(bool enabled) override { this->WriteEnable(enabled); }
  void Microseconds(uint32_t& microseconds) override { microseconds = this->MicrosecondsSinceOpen(); }
  bool ReadInterrupt() override { return this->ReadInterruptLine(); }
  // Busy-waits below 250 us, sleeps from there.
  void DelayMicroseconds(uint32_t microseconds) override { this->Delay(microseconds); }

 protected:
  Ft4222ChipInterface(uint32_t busFrequency, uint8_t kind, const std::optional<std::string>& locationId,
                      const GpioSettings& portSettings)
      : Flavour(busFrequency, kind), BasicFt4222Interface<Derived>(this, locationId, portSettings) {}
};

class Ft4222I2cInterface final : public Ft4222ChipInterface<I2cChipInterface, Ft4222I2cInterface> {
 public:
  Ft4222I2cInterface(uint32_t frequency, uint8_t address, const GpioSettings& gpioSettings,
                     const std::optional<std::string>& locationId);

  // Write transaction, controller status poll until idle, read transaction.
  void Transfer(const uint8_t* write, uint32_t writeLength, uint8_t* read, uint32_t readLength) override;
  // The I2C speed class of `requested`; the bridge keeps the speed it was initialised with.
  uint32_t SetBusFrequency(uint32_t requested) override;

 private:
  GpioSettings gpioSettings_;
  uint8_t address_ = 0;
};

class Ft4222SpiInterface final : public Ft4222ChipInterface<SpiChipInterface, Ft4222SpiInterface> {
 public:
  // The bus always runs in mode 0 at 80 MHz / 16 = 5 MHz; `frequency` only sets busFrequency.
  Ft4222SpiInterface(const SpiSettings& spiSettings, const GpioSettings& gpioSettings, uint32_t frequency,
                     const std::optional<std::string>& locationId);

  // One full-duplex transaction: the write bytes, then readLength bytes of 0xFF while the answer
  // comes in.
  void Transfer(const uint8_t* write, uint32_t writeLength, uint8_t* read, uint32_t readLength) override;
  // The snapped frequency; the bus stays at 5 MHz.
  uint32_t SetBusFrequency(uint32_t requested) override;

 private:
  SpiSettings spiSettings_;
  GpioSettings gpioSettings_;
};

class Ft4222QSpiInterface final : public Ft4222ChipInterface<QSpiChipInterface, Ft4222QSpiInterface> {
 public:
  Ft4222QSpiInterface(const SpiSettings& spiSettings, const GpioSettings& gpioSettings, uint32_t frequency,
                      const std::optional<std::string>& locationId, uint32_t lineMode);

  // The read phase (readLength >= 4), then the write phase (writeLength >= 4), each a header word
  // built from its buffer's first word followed by the data.
  void Transfer(const uint32_t* write, uint32_t writeLength, uint32_t* read, uint32_t readLength) override;
  // Snaps, reprograms the system clock and returns the snapped value. The divider set at
  // construction stays: the bus runs at the new system clock divided by it.
  uint32_t SetBusFrequency(uint32_t requested) override;

 private:
  void SelectClock(uint32_t frequency);
  void Read(uint32_t* read, uint32_t readLength);
  void Write(const uint32_t* write, uint32_t writeLength);
  // The data of a phase, LsbFirst-converted whole word by whole word.
  void ConvertData(std::span<uint8_t> data) const;

  SpiSettings spiSettings_;
  GpioSettings gpioSettings_;
  uint32_t lineMode = 0;
  FT4222_ClockRate FTClockRate_ = SYS_CLK_60;
  FT4222_SPIClock FTSpiClockDiv_ = CLK_DIV_64;
};

}  // namespace Quillon
