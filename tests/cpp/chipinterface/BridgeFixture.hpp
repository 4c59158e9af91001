#pragma once
// One simulated FT4222 bridge with a recording chip on its SPI bus and on every I2C address,
// listed by the driver while the fixture lives.
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "Platform/Ftdi/BridgeTargets.hpp"
#include "Platform/Ftdi/SimulatedBridge.hpp"

namespace Quillon::Corvane::TestKit {

// Collects what goes to standard error while alive (the bridge summary of every opening).
class StderrCapture {
 public:
  StderrCapture() : previous_(std::cerr.rdbuf(buffer_.rdbuf())) {}
  ~StderrCapture() { std::cerr.rdbuf(previous_); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  std::string Text() const { return buffer_.str(); }

 private:
  std::ostringstream buffer_;
  std::streambuf* previous_;
};

struct OneBridge {
  static constexpr uint32_t kLocation = 0x1201;

  OneBridge() {
    bridge->AttachSpi(chip);
    bridge->AttachI2cDefault(chip);
  }

  std::shared_ptr<Platform::Ftdi::SimulatedDevices> devices = std::make_shared<Platform::Ftdi::SimulatedDevices>();
  std::shared_ptr<Platform::Ftdi::SimulatedBridge> bridge = devices->AddFt4222(kLocation);
  std::shared_ptr<Platform::Ftdi::RecordingTarget> chip = std::make_shared<Platform::Ftdi::RecordingTarget>();
  Platform::Ftdi::ScopedSimulatedDevices use{devices};
};

// OneBridge, with the bridge summaries kept out of the test output.
struct QuietBridge : OneBridge {
  StderrCapture summary;
};

}  // namespace Quillon::Corvane::TestKit
