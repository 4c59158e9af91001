#pragma once
// Finding, opening and closing an FT4222H bridge in mode 0, and its GPIO port with the interrupt
// watcher. The bridge has two driver interfaces: "FT4222 A" carries the SPI or I2C master (the data
// interface), "FT4222 B" the GPIO port with the chip-enable output GPIO2 and the interrupt input
// GPIO3. Every FT4222 chip interface opens its own bridge through its BasicFt4222Interface part and
// holds it until it is destroyed.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "ChipInterface/ChipInterface.hpp"
#include "Platform/AutoResetEvent.hpp"
#include "Platform/Clock.hpp"
#include "Platform/Ftdi/FtdiApi.hpp"

namespace Quillon {

// The bridge's chip-enable output and interrupt input.
inline constexpr GPIO_Port GPIO_TARN_WREN_ENABLE = GPIO_PORT2;
inline constexpr GPIO_Port GPIO_CHIP_INTERRUPT = GPIO_PORT3;

// The driver entries of one FT4222H, in location-id order: entry 0 is its "FT4222 A" (data)
// interface, entry 1 the GPIO interface.
using FtBridgeEntries = std::vector<FT_DEVICE_LIST_INFO_NODE>;

// The bridges in mode 0. Each entry's handle field holds its position in the full driver list (see
// DeviceIndex); interfaces are opened by it. Throws on driver failures, on an unreadable list (the
// permission hint), when no "FT4222 A" is among the mode-0 entries, and on a mode-0 entry that
// sorts before every "FT4222 A". `verbose` prints the bridge summary to standard error.
std::vector<FtBridgeEntries> list_ft_usb_devices(bool verbose);

// The entry's position in the full driver list, as list_ft_usb_devices stored it.
uint32_t DeviceIndex(const FT_DEVICE_LIST_INFO_NODE& entry);

// The GPIO port of one opened bridge: the GPIO interface, the interrupt event and the watcher
// thread that calls the listeners' interrupt callbacks.
class Ft4222Gpio {
 public:
  // Opens the GPIO interface at `deviceIndex`.
  explicit Ft4222Gpio(uint32_t deviceIndex);
  // Stops the watcher, drives GPIO2 low (the chip is disabled), uninitialises and closes the
  // interface.
  ~Ft4222Gpio();
  Ft4222Gpio(const Ft4222Gpio&) = delete;
  Ft4222Gpio& operator=(const Ft4222Gpio&) = delete;

  // true starts the watcher when none runs (also after one stopped on a failure); false stops it.
  void SetWatching(bool watching);
  void AddListener(ChipInterface* listener);
  void RemoveListener(ChipInterface* listener);

  // Serialises every use of gpio_handle and of the listeners.
  std::mutex& PortLock() { return lock_; }
  // The failure that stopped the watcher, reported once; call with the port lock held.
  std::optional<std::string> TakeWatcherFailure() { return std::exchange(watcherFailure_, std::nullopt); }

  GpioSettings gpioSettings;  // only edgeTriggered is read here
  FT_HANDLE gpio_handle = nullptr;
  Platform::AutoResetEvent hEvent;

 private:
  void InterruptWatcherThread();
  void StopWatcher(const std::string& failure);

  std::mutex lock_;
  std::thread watcher_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> watcherEnded_{false};
  std::set<ChipInterface*> listeners_;
  std::optional<std::string> watcherFailure_;
};

// What the FT4222 chip interfaces share: the opened bridge and the operations on its GPIO port.
class Ft4222BridgeAccess {
 public:
  Ft4222BridgeAccess(const Ft4222BridgeAccess&) = delete;
  Ft4222BridgeAccess& operator=(const Ft4222BridgeAccess&) = delete;

  std::unique_ptr<Ft4222Gpio> gpio_;
  FT_HANDLE data_handle = nullptr;
  Platform::SteadyTime openTime{};

 protected:
  // Opens the bridge with `locationId` (decimal text; without it exactly one bridge may be
  // connected) and registers `listener` for interrupt events.
  Ft4222BridgeAccess(ChipInterface* listener, const std::optional<std::string>& locationId,
                     const GpioSettings& gpioSettings);
  // Stops the watcher, deregisters, closes both interfaces (GPIO2 goes low); never throws.
  ~Ft4222BridgeAccess();

  // The enable line, the interrupt line, the clock and the delay every FT4222 interface offers.
  void WriteEnable(bool enabled);
  bool ReadInterruptLine();
  uint32_t MicrosecondsSinceOpen() const;
  static void Delay(uint32_t microseconds);
  // The GPIO set-up after the bus initialisation: directions, interrupt input and trigger from the
  // caller's settings, the watcher, and the chip enabled.
  void InitialiseGpio(const GpioSettings& callerSettings);

 private:
  void Open(const std::optional<std::string>& locationId, const GpioSettings& gpioSettings);
  ChipInterface* listener_;
};

// The second base of each FT4222 chip interface class (`Derived`).
template <class Derived>
class BasicFt4222Interface : public Ft4222BridgeAccess {
 protected:
  // `self`: the interface being constructed (its ChipInterface part already is).
  BasicFt4222Interface(ChipInterface* self, const std::optional<std::string>& locationId,
                       const GpioSettings& gpioSettings)
      : Ft4222BridgeAccess(self, locationId, gpioSettings) {
    static_assert(std::is_base_of_v<ChipInterface, Derived>);
  }
};

}  // namespace Quillon
