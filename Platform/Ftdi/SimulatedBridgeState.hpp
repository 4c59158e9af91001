#pragma once
// Inside a SimulatedBridge: what the driver functions read and change. Only the simulation's own
// sources include this.
#include <array>
#include <map>
#include <mutex>

#include "Platform/AutoResetEvent.hpp"
#include "Platform/Ftdi/FtdiApi.hpp"
#include "Platform/Ftdi/SimulatedBridge.hpp"

namespace Quillon::Platform::Ftdi {

struct SimulatedBridge::State {
  enum class Mode { None, I2c, Spi };
  struct Interface {
    bool open = false;
    Mode mode = Mode::None;
    uint32_t spiLines = 0;
    bool gpioInitialised = false;
  };
  struct Fault {
    std::string call;
    uint32_t status = 0;
    int remaining = 0;
    std::optional<BridgeInterface> on;
  };

  mutable std::mutex mutex;

  std::shared_ptr<BridgeTarget> spiTarget;
  std::map<uint8_t, std::shared_ptr<BridgeTarget>> i2cTargets;
  std::shared_ptr<BridgeTarget> i2cDefault;
  std::vector<std::shared_ptr<BridgeTarget>> attached;  // each distinct target once

  std::array<Interface, 2> interfaces;  // indexed by BridgeInterface
  std::array<GPIO_Dir, 4> directions{GPIO_INPUT, GPIO_INPUT, GPIO_INPUT, GPIO_INPUT};
  bool enable = false;    // GPIO2
  bool interrupt = true;  // GPIO3
  bool latched = false;
  bool wakeUpInterrupt = false;
  GPIO_Trigger trigger = GPIO_TRIGGER_RISING;
  AutoResetEvent* event = nullptr;
  uint32_t eventMask = 0;

  uint8_t i2cStatus = kI2cStatusIdle;
  int busyPolls = 0;
  int busyPollsLeft = 0;
  uint16_t shortfall = 0;
  std::vector<Fault> faults;
  BridgeRecord record;

  Interface& At(BridgeInterface which) { return interfaces[static_cast<size_t>(which)]; }

  // The status an injected fault gives `call` on `on`, one use consumed; FT_OK when none. Locked.
  uint32_t TakeFault(std::string_view call, BridgeInterface on) {
    for (Fault& fault : faults) {
      if (fault.call != call || (fault.on && *fault.on != on) || fault.remaining == 0) continue;
      if (fault.remaining > 0) --fault.remaining;
      return fault.status;
    }
    return FT_OK;
  }

  bool AtTriggerLevel() const {
    return (trigger == GPIO_TRIGGER_LEVEL_HIGH && interrupt) || (trigger == GPIO_TRIGGER_LEVEL_LOW && !interrupt);
  }

  // Drives GPIO3; signals the registered event on a raise. Locked.
  void DriveInterrupt(bool level) {
    const bool previous = interrupt;
    interrupt = level;
    bool raise = false;
    switch (trigger) {
      case GPIO_TRIGGER_RISING:
        raise = !previous && level;
        break;
      case GPIO_TRIGGER_FALLING:
        raise = previous && !level;
        break;
      case GPIO_TRIGGER_LEVEL_HIGH:
        raise = level;
        break;
      case GPIO_TRIGGER_LEVEL_LOW:
        raise = !level;
        break;
    }
    if (!raise) return;
    latched = true;
    // Signalled under the lock: FT_Close drops the event under it too, so no signal reaches an
    // event its owner has closed.
    if (event != nullptr && (eventMask & FT_EVENT_RXCHAR) != 0) event->Set();
  }
};

// The device set the driver lists now: the innermost ScopedSimulatedDevices, else what
// CORVANE_SIM_BRIDGE selected (null: no device). Throws the selection's error.
std::shared_ptr<SimulatedDevices> CurrentSimulatedDevices();

}  // namespace Quillon::Platform::Ftdi
