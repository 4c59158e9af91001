#pragma once
// One simulated FT4222 bridge with a simulated Tarn chip on its SPI bus or at I2C address 0x2C,
// listed by the driver while the fixture lives. Fixtures nest; destroy them in reverse order.
#include <memory>

#include "Platform/Ftdi/SimulatedBridge.hpp"
#include "Platform/Simulated/TarnChip.hpp"
#include "cpp/chipinterface/BridgeFixture.hpp"

namespace Quillon::TarnTest {

using Platform::Simulated::SimulatedTarnChip;

inline constexpr uint8_t kTarnI2cAddress = 0x2C;

// Options of a simulated chip, named as they are set: Chip(Pacing::Lockstep).StopAfter(3).
struct Chip : SimulatedTarnChip::Options {
  explicit Chip(SimulatedTarnChip::Pacing how) { pacing = how; }
  Chip& SampleId(uint32_t id) {
    sampleId = id;
    return *this;
  }
  Chip& StopAfter(uint32_t frames) {
    stopAfter = frames;
    return *this;
  }
  Chip& FailAfter(uint32_t frames) {
    failAfter = frames;
    return *this;
  }
  Chip& CorruptAt(uint16_t address) {
    corruptAt = address;
    return *this;
  }
};
using Pacing = SimulatedTarnChip::Pacing;

struct TarnBridge {
  explicit TarnBridge(SimulatedTarnChip::Options options = Chip(Pacing::Manual), bool spi = true,
                      uint32_t location = 0x3100)
      : chip(std::make_shared<SimulatedTarnChip>(options)) {
    bridge = devices->AddFt4222(location);
    if (spi) {
      bridge->AttachSpi(chip);
    } else {
      bridge->AttachI2c(kTarnI2cAddress, chip);
    }
    use = std::make_unique<Platform::Ftdi::ScopedSimulatedDevices>(devices);
  }
  std::shared_ptr<Platform::Ftdi::SimulatedDevices> devices = std::make_shared<Platform::Ftdi::SimulatedDevices>();
  std::shared_ptr<Platform::Ftdi::SimulatedBridge> bridge;
  std::shared_ptr<SimulatedTarnChip> chip;
  std::unique_ptr<Platform::Ftdi::ScopedSimulatedDevices> use;
  Corvane::TestKit::StderrCapture summary;  // the bridge summary of every opening
};

}  // namespace Quillon::TarnTest
