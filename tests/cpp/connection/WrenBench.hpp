#pragma once
// A simulated Wren chip on one simulated FT4222 bridge (SPI bus and I2C address 0x5A), the Wren
// drivers over it, and a clock on which waits take no time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../chipinterface/BridgeFixture.hpp"
#include "ChipInterface/FT4222ChipInterface.hpp"
#include "Platform/Clock.hpp"
#include "Platform/Simulated/SimulatedWrenChip.hpp"
#include "Service/Connection/WrenDrivers/WrenProtocolDriver.hpp"

namespace Quillon::Corvane::TestKit {

// Sleeps and yields advance the clock instead of waiting; sleeps are recorded, and `onSleep` sees
// each one as it happens.
class InstantClock final : public Platform::MonotonicClock {
 public:
  Platform::SteadyTime Now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void SleepFor(std::chrono::nanoseconds duration) override {
    std::function<void(uint32_t)> hook;
    {
      std::lock_guard lock(mutex_);
      now_ += duration;
      sleeps_.push_back(static_cast<uint32_t>(duration.count() / 1000));
      hook = onSleep;
    }
    if (hook) hook(static_cast<uint32_t>(duration.count() / 1000));
  }
  void Yield() override {
    std::lock_guard lock(mutex_);
    now_ += std::chrono::microseconds(50);
  }
  // Microseconds of each sleep so far, then forgets them.
  std::vector<uint32_t> TakeSleeps() {
    std::lock_guard lock(mutex_);
    return std::exchange(sleeps_, {});
  }
  std::function<void(uint32_t microseconds)> onSleep;

 private:
  std::mutex mutex_;
  Platform::SteadyTime now_{std::chrono::hours(1)};
  std::vector<uint32_t> sleeps_;
};

enum class WrenLink { I2c, Spi, Quad };

inline const char* LinkName(WrenLink link) {
  return link == WrenLink::I2c ? "I2C" : link == WrenLink::Spi ? "SPI" : "QSPI";
}

struct WrenBench {
  static constexpr uint8_t kI2cAddress = 0x5A;

  explicit WrenBench(Platform::Simulated::SimulatedWrenChipOptions options = {})
      : chip(std::make_shared<Platform::Simulated::SimulatedWrenChip>(options)) {
    bridge->AttachSpi(chip);
    bridge->AttachI2c(kI2cAddress, chip);
  }

  // The chip interface of `link` as the BA22 connection sets it up (LsbFirst, 6 MHz, quad for QSPI).
  std::unique_ptr<ChipInterface> Interface(WrenLink link, BitOrder bitOrder = BitOrder::LsbFirst) {
    const GpioSettings gpio{TriggerEdge::Falling, false, 17, 22, 27};
    if (link == WrenLink::I2c) return CreateFt4222I2cInterface(400000, kI2cAddress, gpio);
    const SpiSettings spi{ClockPolarity::Low, ClockPhase::Trailing, bitOrder};
    return CreateFt4222QSpiInterface(spi, gpio, 6000000, std::nullopt, link == WrenLink::Quad ? 2 : 0);
  }

  // The protocol driver over `link`, with its reset's waits and accesses forgotten.
  std::unique_ptr<WrenProtocolDriver> Open(WrenLink link) {
    auto driver = std::make_unique<WrenProtocolDriver>(
        Interface(link), link == WrenLink::I2c ? WrenProtocolDriver::kI2c : WrenProtocolDriver::kSpi);
    clock.TakeSleeps();
    chip->ClearAccesses();
    return driver;
  }

  // The host's writes the chip saw, as (address, first word).
  std::vector<std::pair<uint32_t, uint32_t>> Writes() const {
    std::vector<std::pair<uint32_t, uint32_t>> writes;
    for (const auto& access : chip->Accesses()) {
      if (access.kind == Platform::Simulated::WrenHostAccess::Kind::Write) {
        writes.emplace_back(access.address, access.firstWord);
      }
    }
    return writes;
  }

  std::vector<uint8_t> Memory(uint32_t address, size_t length) const {
    std::vector<uint8_t> bytes(length);
    chip->ReadMemory(address, bytes);
    return bytes;
  }

  InstantClock clock;
  Platform::ScopedClock useClock{clock};
  std::shared_ptr<Platform::Ftdi::SimulatedDevices> devices = std::make_shared<Platform::Ftdi::SimulatedDevices>();
  std::shared_ptr<Platform::Ftdi::SimulatedBridge> bridge = devices->AddFt4222(0x2301);
  std::shared_ptr<Platform::Simulated::SimulatedWrenChip> chip;
  Platform::Ftdi::ScopedSimulatedDevices use{devices};
  StderrCapture summary;
};

// payload(seed, n)[k] = (seed + 7 k) mod 256, as the firmware image writer makes partitions.
inline std::vector<uint8_t> Payload(uint8_t seed, size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t k = 0; k < n; ++k) bytes[k] = static_cast<uint8_t>(seed + 7 * k);
  return bytes;
}

}  // namespace Quillon::Corvane::TestKit
