/*
 * Discovers FT4222H bridges in mode 0 from the driver's device list, opens one bridge's data and
 * GPIO interfaces, and runs a watcher thread that turns GPIO3 interrupt events into listener
 * callbacks. list_ft_usb_devices groups the driver entries into bridges. Ft4222BridgeAccess::Open
 * picks one bridge, creates its Ft4222Gpio and opens the data interface. InitialiseGpio later sets
 * up the port and starts the watcher. The port lock of Ft4222Gpio serialises the watcher, the GPIO
 * calls of the bridge access and the installation of listener callbacks. A watcher failure is
 * stored in the port and thrown by the next ReadInterruptLine.
 */
#include "ChipInterface/BasicFt4222Interface.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "ChipInterface/FT4222Status.hpp"
#include "Common/Log.hpp"
#include "Common/ThrowWithLocation.hpp"
#include "Core/ForcedUnwind.hpp"

namespace Quillon {
namespace {

constexpr const char* kInterfaceA = "FT4222 A";

// A fixed-size text field of a driver entry, up to its first NUL.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
  // strnlen stops at N, so a field filled to its end without a NUL still yields all N characters.
  return std::string(field, strnlen(field, N));
}

void PrintBridgeSummary(const std::vector<FT_DEVICE_LIST_INFO_NODE>& entries) {
  for (size_t position = 0; position < entries.size(); ++position) {
    const FT_DEVICE_LIST_INFO_NODE& entry = entries[position];
    // Only "FT4222 A" entries are printed, each with its position in the mode-0 list before
    // sorting; std::hex stays on from Flags through ID, and std::dec restores decimal for the
    // location id.
    if (FieldText(entry.Description) != kInterfaceA) continue;
    std::cerr << "FT4222 " << position << "\n"
              << "  Flags:           0x" << std::hex << entry.Flags << "\n"
              << "  ProductId:       0x" << entry.ID << std::dec << "\n"
              << "  HostInterfaceId: " << entry.LocId << "\n"
              << "  Serial:          " << FieldText(entry.SerialNumber) << "\n"
              << "  Description:     " << FieldText(entry.Description) << "\n";
  }
}

// The standard string-to-unsigned rules (leading blanks skipped, trailing characters ignored),
// for a 32-bit location id, with the texts users of the bridge know from its Windows driver.
uint32_t ParseLocationId(const std::string& text) {
  unsigned long value = 0;
  try {
    // std::stoul parses base 10, so "  42x" gives 42; its exceptions are rethrown with fixed
    // texts.
    value = std::stoul(text);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("invalid stoul argument");
  } catch (const std::out_of_range&) {
    throw std::out_of_range("stoul argument out of range");
  }
  // unsigned long can be wider than 32 bits, so a value such as 4294967296 passes stoul but is
  // refused here.
  if (value > std::numeric_limits<uint32_t>::max()) throw std::out_of_range("stoul argument out of range");
  return static_cast<uint32_t>(value);
}

}  // namespace

uint32_t DeviceIndex(const FT_DEVICE_LIST_INFO_NODE& entry) {
  // Reverses the cast at the end of list_ft_usb_devices: an entry stored at position 3 holds
  // handle value 3 and yields 3.
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(entry.ftHandle));
}

std::vector<FtBridgeEntries> list_ft_usb_devices(bool verbose) {
  uint32_t len_u32 = 0;
  // The driver list is built before it is read, and the count it reports sizes the buffer.
  CheckFtCall(FT_CreateDeviceInfoList(&len_u32), "FT_CreateDeviceInfoList(&len_u32)");
  if (len_u32 == 0) return {};
  std::vector<FT_DEVICE_LIST_INFO_NODE> infos(len_u32);
  CheckFtCall(FT_GetDeviceInfoList(infos.data(), &len_u32), "FT_GetDeviceInfoList(infos.data(), &len_u32)");
  // A device unplugged in between shortens the list.
  if (len_u32 < infos.size()) infos.resize(len_u32);
  if (infos.empty()) return {};
  // An empty description on the first entry is taken as a permission problem.
  if (FieldText(infos.front().Description).empty()) {
    // The udev rule hands the bridge to the plugdev group rather than making it world-writable.
    ThrowWithLocation(std::runtime_error(
        "An FTDI chip was found, but the device information could not be read. That indicates a permission "
        "problem.\n"
        "You may add a rule with the following content under /etc/udev/rules.d/ :\n"
        "ACTION==\"add\", ATTRS{idVendor}==\"0403\", ATTRS{idProduct}==\"601c\", GROUP=\"plugdev\", "
        "MODE=\"0660\""));
  }
  // Positions are stored before filtering and sorting, so each entry keeps its index in the full
  // driver list, which FT_Open takes later.
  for (size_t i = 0; i < infos.size(); ++i) infos[i].ftHandle = reinterpret_cast<FT_HANDLE>(static_cast<uintptr_t>(i));

  std::vector<FT_DEVICE_LIST_INFO_NODE> mode0;
  // Only entries of the FT4222H mode-0 type are kept; with none of them the result is empty.
  std::copy_if(infos.begin(), infos.end(), std::back_inserter(mode0),
               [](const FT_DEVICE_LIST_INFO_NODE& entry) { return entry.Type == FT_DEVICE_4222H_0; });
  if (mode0.empty()) return {};
  if (verbose) PrintBridgeSummary(mode0);

  // Sorting by location id puts each bridge's "FT4222 A" before its other interfaces; stable_sort
  // keeps the driver's order among equal ids.
  std::stable_sort(mode0.begin(), mode0.end(), [](const auto& a, const auto& b) { return a.LocId < b.LocId; });
  const auto isInterfaceA = [](const FT_DEVICE_LIST_INFO_NODE& entry) {
    return FieldText(entry.Description) == kInterfaceA;
  };
  if (std::none_of(mode0.begin(), mode0.end(), isInterfaceA)) {
    ThrowWithLocation(
        std::runtime_error("FT4222 were found, but their device information does not match the expectation."));
  }
  std::vector<FtBridgeEntries> bridges;
  // Each "FT4222 A" starts a new bridge, and the entries after it join that bridge. Example:
  // location ids 17 (A), 18 (B), 33 (A), 34 (B) give the bridges [17, 18] and [33, 34].
  for (const FT_DEVICE_LIST_INFO_NODE& entry : mode0) {
    if (isInterfaceA(entry)) {
      bridges.emplace_back();
    } else if (bridges.empty()) {
      ThrowWithLocation(std::runtime_error("The FT4222 interface \"" + FieldText(entry.Description) +
                                           "\" at location id " + std::to_string(entry.LocId) +
                                           " sorts before every \"FT4222 A\" interface and belongs to no bridge."));
    }
    bridges.back().push_back(entry);
  }
  return bridges;
}

Ft4222Gpio::Ft4222Gpio(uint32_t deviceIndex) {
  // The GPIO interface is opened by its driver-list position; if this throws, the object never
  // exists and its destructor does not run.
  CheckFtCall(FT_Open(static_cast<int>(deviceIndex), &gpio_handle), "FT_Open(device_number, &gpio_handle)");
}

Ft4222Gpio::~Ft4222Gpio() {
  try {
    // The watcher is stopped first so that it no longer reads gpio_handle once the handle is
    // closed. A failure is only printed, since a destructor must not throw.
    SetWatching(false);
  } catch (const std::exception& e) {
    std::cerr << "~Ft4222Gpio: " << e.what();
  }
  // Results unchecked: nothing is left to do about a failure here.
  FT4222_GPIO_Write(gpio_handle, GPIO_TARN_WREN_ENABLE, 0);
  // The enable line goes low first, then the interface is uninitialised, then closed.
  FT4222_UnInitialize(gpio_handle);
  FT_Close(gpio_handle);
}

void Ft4222Gpio::SetWatching(bool watching) {
  if (watching) {
    // A running watcher is left alone. One that ended on a failure is still joinable and is joined
    // first, since assigning to a joinable std::thread calls std::terminate.
    if (watcher_.joinable()) {
      if (!watcherEnded_.load()) return;
      watcher_.join();  // a watcher that stopped on a failure
    }
    // The flags are reset before the thread starts, so the new watcher does not see the stop or
    // end state of the previous one.
    stop_.store(false);
    watcherEnded_.store(false);
    // The event is registered with the driver before the thread waits on it.
    CheckFtCall(FT_SetEventNotification(gpio_handle, FT_EVENT_RXCHAR, &hEvent),
                "FT_SetEventNotification(gpio_handle, FT_EVENT_RXCHAR, hEvent)");
    watcher_ = std::thread(&Ft4222Gpio::InterruptWatcherThread, this);
    return;
  }
  if (!watcher_.joinable()) return;
  // Set before the signal: the watcher reads it after every wake-up.
  stop_.store(true);
  // Wakes the watcher from hEvent.Wait so that it sees stop_ and returns; join then waits for it.
  hEvent.Set();
  watcher_.join();  // from the watcher itself: std::system_error (resource deadlock)
}

void Ft4222Gpio::AddListener(ChipInterface* listener) {
  std::lock_guard lock(lock_);
  // std::set ignores a listener added twice, and erasing an absent one does nothing.
  listeners_.insert(listener);
}

void Ft4222Gpio::RemoveListener(ChipInterface* listener) {
  std::lock_guard lock(lock_);
  listeners_.erase(listener);
}

CORVANE_CATCHES_FORCED_UNWIND void Ft4222Gpio::InterruptWatcherThread() {
  try {
    // The first wait comes before any read, so the loop body runs only after an event or a stop
    // signal.
    hEvent.Wait();
    while (!stop_.load()) {
      int value = 0;
      FT4222_STATUS status = FT4222_OK;
      {
        // The read holds the port lock because WriteEnable and ReadInterruptLine use the same
        // handle from other threads.
        std::lock_guard lock(lock_);
        status = FT4222_GPIO_Read(gpio_handle, GPIO_CHIP_INTERRUPT, &value);
      }
      if (status != FT4222_OK) throw std::runtime_error(ReadInterruptFailureText(status));
      // While the wake-up interrupt is on, a non-zero read is a latched interrupt event.
      if (value != 0) {
        // Callbacks run under the port lock, the same lock SetInterruptCallback installs under, so
        // a callback cannot be replaced while it runs.
        std::lock_guard lock(lock_);
        for (ChipInterface* listener : listeners_) {
          if (listener->interruptCallback) listener->interruptCallback();
        }
      }
      if (!gpioSettings.edgeTriggered) {
        // Level triggering latched again while the line stayed asserted during the callbacks.
        std::lock_guard lock(lock_);
        int ignored = 0;
        // The result is discarded; this read only clears the latch so that the next wait is not
        // woken by the event already handled.
        FT4222_GPIO_Read(gpio_handle, GPIO_CHIP_INTERRUPT, &ignored);
      }
      hEvent.Wait();
    }
  } catch (abi::__forced_unwind&) {
    // A forced unwind (thread cancellation) must keep unwinding, or the handlers below would
    // swallow it.
    throw;
  } catch (const std::exception& e) {
    StopWatcher(e.what());
  } catch (...) {
    StopWatcher("Interrupt watcher failure: unknown exception\n");
  }
}

// Nothing on this thread could handle the failure: it is logged, kept for the next ReadInterrupt,
// handed to the listeners that asked for it, and the watcher ends.
CORVANE_CATCHES_FORCED_UNWIND void Ft4222Gpio::StopWatcher(const std::string& failure) {
  std::string line = failure;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  CVLOG(LogLevel::Error) << line;
  std::vector<std::function<void(const std::string&)>> told;
  {
    // The callbacks are copied under the lock and called after it is released, so a failure
    // callback may take the port lock or change the listeners.
    std::lock_guard lock(lock_);
    watcherFailure_ = failure;
    for (ChipInterface* listener : listeners_) {
      if (listener->interruptFailureCallback) told.push_back(listener->interruptFailureCallback);
    }
  }
  // A throwing callback is logged, and the remaining ones are still called.
  for (const auto& tell : told) {
    try {
      tell(failure);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (const std::exception& e) {
      CVLOG(LogLevel::Error) << "Interrupt failure callback failed: " << e.what();
    } catch (...) {
      CVLOG(LogLevel::Error) << "Interrupt failure callback failed";
    }
  }
  // Set last: SetWatching(true) treats the watcher as ended only after it has stored the failure
  // and told the listeners.
  watcherEnded_.store(true);
}

Ft4222BridgeAccess::Ft4222BridgeAccess(ChipInterface* listener, const std::optional<std::string>& locationId,
                                       const GpioSettings& gpioSettings)
    : listener_(listener) {
  Open(locationId, gpioSettings);
}

void Ft4222BridgeAccess::Open(const std::optional<std::string>& locationId, const GpioSettings& gpioSettings) {
  // The summary of every bridge goes to standard error on each open.
  const std::vector<FtBridgeEntries> bridges = list_ft_usb_devices(true);
  if (bridges.empty()) {
    ThrowWithLocation(std::runtime_error(
        "Could not find a FT4222 device configured in mode 0. Check the hardware connection and make sure that "
        "the DCNF0/1 jumpers are in position LL."));
  }
  const FtBridgeEntries* chosen = &bridges.front();
  if (locationId) {
    // The location id is compared with each bridge's first entry, its "FT4222 A" interface.
    const uint32_t wanted = ParseLocationId(*locationId);
    const auto found = std::find_if(bridges.begin(), bridges.end(),
                                    [&](const FtBridgeEntries& bridge) { return bridge.front().LocId == wanted; });
    if (found == bridges.end()) {
      ThrowWithLocation(
          std::runtime_error("A FT4222 device with the location id '" + *locationId + "' is not connected."));
    }
    chosen = &*found;
  } else if (bridges.size() > 1) {
    ThrowWithLocation(std::runtime_error(
        "Multiple FT4222 devices are connected and one of them must be explicitly selected by its bus location "
        "id."));
  }
  // A bridge needs its data entry plus a second entry for the GPIO port.
  if (chosen->size() < 2) {
    ThrowWithLocation(std::runtime_error("The FT4222 device with the location id " +
                                         std::to_string(chosen->front().LocId) +
                                         " lists no GPIO interface (\"FT4222 B\") and cannot be opened."));
  }
  const uint32_t data_dev_number = DeviceIndex((*chosen)[0]);
  // The GPIO port is created before the data interface is opened; if that FT_Open throws, the
  // unique_ptr closes the GPIO interface again.
  auto gpio = std::make_unique<Ft4222Gpio>(DeviceIndex((*chosen)[1]));
  gpio->gpioSettings = gpioSettings;
  CheckFtCall(FT_Open(static_cast<int>(data_dev_number), &data_handle), "FT_Open(data_dev_number, &data_handle)");
  // With callbackLock_ pointing at the port lock, later SetInterruptCallback calls install under
  // the lock the watcher reads with.
  gpio->AddListener(listener_);
  gpio_ = std::move(gpio);
  listener_->callbackLock_ = &gpio_->PortLock();
  openTime = Platform::Clock().Now();
}

Ft4222BridgeAccess::~Ft4222BridgeAccess() {
  try {
    // The watcher stops before deregistering, so no callback runs on a listener that is going
    // away. callbackLock_ is cleared so that later installs do not lock the destroyed port mutex.
    gpio_->SetWatching(false);
    gpio_->RemoveListener(listener_);
    listener_->callbackLock_ = nullptr;
    FT4222_UnInitialize(data_handle);
    FT_Close(data_handle);
    // Destroying the port drives GPIO2 low and closes the GPIO interface after the data interface.
    gpio_.reset();
  } catch (const std::exception& e) {
    std::cerr << "~BasicFt4222Interface: " << e.what();
  }
}

void Ft4222BridgeAccess::WriteEnable(bool enabled) {
  // The port lock keeps this write from running between the watcher's reads on the same handle.
  std::lock_guard lock(gpio_->PortLock());
  CheckFt4222Call(FT4222_GPIO_Write(gpio_->gpio_handle, GPIO_TARN_WREN_ENABLE, enabled),
                  "FT4222_GPIO_Write(gpio_handle, GPIO_TARN_WREN_ENABLE, enabled)");
}

bool Ft4222BridgeAccess::ReadInterruptLine() {
  int level = 0;
  FT4222_STATUS status = FT4222_OK;
  {
    std::lock_guard lock(gpio_->PortLock());
    // A stored watcher failure is thrown only once; the call after it reads the line again.
    if (std::optional<std::string> failure = gpio_->TakeWatcherFailure()) throw std::runtime_error(*failure);
    // The wake-up interrupt off makes GPIO3 a plain input: the read gives the line's level.
    CheckFt4222Call(FT4222_SetWakeUpInterrupt(gpio_->gpio_handle, false),
                    "FT4222_SetWakeUpInterrupt(gpio_handle, false)");
    status = FT4222_GPIO_Read(gpio_->gpio_handle, GPIO_CHIP_INTERRUPT, &level);
    // The wake-up interrupt is restored before the read status is checked, so a failed read still
    // leaves GPIO3 as the interrupt input.
    CheckFt4222Call(FT4222_SetWakeUpInterrupt(gpio_->gpio_handle, true),
                    "FT4222_SetWakeUpInterrupt(gpio_handle, true)");
  }
  if (status != FT4222_OK) throw std::runtime_error(ReadInterruptFailureText(status));
  // The line is active low, so level 0 means asserted.
  return level == 0;
}

uint32_t Ft4222BridgeAccess::MicrosecondsSinceOpen() const {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Platform::Clock().Now() - openTime);
  // Truncation to 32 bits wraps after 2^32 µs, about 71.6 minutes. Example: 5 s elapsed gives
  // 5,000,000,000 ns, which is 5,000,000 µs.
  return static_cast<uint32_t>(static_cast<uint64_t>(elapsed.count()) / 1000);
}

void Ft4222BridgeAccess::Delay(uint32_t microseconds) {
  Platform::MonotonicClock& clock = Platform::Clock();
  // From 250 µs up, the sleep's overshoot is accepted; shorter waits yield in a loop.
  if (microseconds >= 250) {
    clock.SleepFor(std::chrono::microseconds(microseconds));
    return;
  }
  // Sleeps overshoot by far more than this on a loaded machine.
  const Platform::SteadyTime start = clock.Now();
  const std::chrono::nanoseconds wanted(uint64_t{microseconds} * 1000);
  // Yields at least once, even for 0 µs. Example: 100 µs gives a target of 100,000 ns, and the
  // loop ends once that much time has passed since start.
  do {
    clock.Yield();
  } while (clock.Now() - start < wanted);
}

void Ft4222BridgeAccess::InitialiseGpio(const GpioSettings& callerSettings) {
  // GPIO0 and GPIO1 are inputs, GPIO2 is the chip-enable output and GPIO3 is the interrupt input.
  const std::array<GPIO_Dir, 4> dirs{GPIO_INPUT, GPIO_INPUT, GPIO_OUTPUT, GPIO_INPUT};
  CheckFt4222Call(FT4222_GPIO_Init(gpio_->gpio_handle, dirs.data()),
                  "FT4222_GPIO_Init(gpio_->gpio_handle, dirs.data())");
  CheckFt4222Call(FT4222_SetSuspendOut(gpio_->gpio_handle, false), "FT4222_SetSuspendOut(gpio_->gpio_handle, false)");
  CheckFt4222Call(FT4222_SetWakeUpInterrupt(gpio_->gpio_handle, true),
                  "FT4222_SetWakeUpInterrupt(gpio_->gpio_handle, true)");
  // triggerEdge also picks the level: Rising means level high and Falling means level low.
  const bool rising = callerSettings.triggerEdge == TriggerEdge::Rising;
  if (!callerSettings.edgeTriggered) {
    CheckFt4222Call(
        FT4222_SetInterruptTrigger(gpio_->gpio_handle, rising ? GPIO_TRIGGER_LEVEL_HIGH : GPIO_TRIGGER_LEVEL_LOW),
        "FT4222_SetInterruptTrigger(gpio_->gpio_handle, ((gpioSettings.triggerEdge == "
        "Quillon::TriggerEdge::Rising) ? GPIO_TRIGGER_LEVEL_HIGH : GPIO_TRIGGER_LEVEL_LOW))");
  } else {
    CheckFt4222Call(FT4222_SetInterruptTrigger(gpio_->gpio_handle, rising ? GPIO_TRIGGER_RISING : GPIO_TRIGGER_FALLING),
                    "FT4222_SetInterruptTrigger(gpio_->gpio_handle, ((gpioSettings.triggerEdge == "
                    "Quillon::TriggerEdge::Rising) ? GPIO_TRIGGER_RISING : GPIO_TRIGGER_FALLING))");
  }
  // The watcher starts before the chip is enabled, so an interrupt raised right after enabling is
  // seen. The write takes the port lock because the watcher now shares the handle.
  gpio_->SetWatching(true);
  std::lock_guard lock(gpio_->PortLock());
  CheckFt4222Call(FT4222_GPIO_Write(gpio_->gpio_handle, GPIO_TARN_WREN_ENABLE, 1),
                  "FT4222_GPIO_Write(gpio_->gpio_handle, GPIO_TARN_WREN_ENABLE, 1)");
}

}  // namespace Quillon
