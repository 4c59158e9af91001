// The driver functions over the simulated bridges (or over none: no device is listed).
#include "Platform/Ftdi/FtdiApi.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "Platform/Ftdi/SimulatedBridgeState.hpp"

using Quillon::Platform::Ftdi::BridgeInterface;
using Quillon::Platform::Ftdi::BridgeRecord;
using Quillon::Platform::Ftdi::BridgeTarget;
using Quillon::Platform::Ftdi::CurrentSimulatedDevices;
using Quillon::Platform::Ftdi::I2cReply;
using Quillon::Platform::Ftdi::SimulatedBridge;
using Quillon::Platform::Ftdi::SpiExchange;

namespace {

using State = SimulatedBridge::State;
using Mode = State::Mode;

// The handle given to callers is the address of one of these. It is owned by openHandles until
// FT_Close succeeds.
struct OpenInterface {
  std::shared_ptr<SimulatedBridge> bridge;
  BridgeInterface which = BridgeInterface::Data;
};

// Guards only the handle map; each bridge's state has its own mutex, which is taken after this one
// is released.
std::mutex handlesMutex;
std::map<FT_HANDLE, std::unique_ptr<OpenInterface>> openHandles;

// Returns a copy, so the shared_ptr keeps the bridge alive after handlesMutex is released, even if
// the handle is closed at the same time.
std::optional<OpenInterface> FindHandle(FT_HANDLE handle) {
  std::lock_guard lock(handlesMutex);
  const auto found = openHandles.find(handle);
  if (found == openHandles.end()) return std::nullopt;
  return *found->second;
}

// Quiet calls are left out of record.calls; these are the ones a driver repeats while polling.
enum class Log { Call, Quiet };

// Runs `body(state, which, lock)` on the bridge behind `handle` with its state locked, unless the
// handle is not open or a fault is injected for `call`.
template <class Body>
uint32_t OnBridge(FT_HANDLE handle, const char* call, Log log, Body&& body) {
  // An unknown handle returns FT_INVALID_HANDLE before anything is recorded. After the lookup, the
  // call is logged, then any injected fault is returned instead of running the body.
  const std::optional<OpenInterface> open = FindHandle(handle);
  if (!open) return FT_INVALID_HANDLE;
  State& state = open->bridge->Internals();
  std::unique_lock lock(state.mutex);
  if (log == Log::Call) state.record.calls.emplace_back(call);
  if (const uint32_t fault = state.TakeFault(call, open->which)) return fault;
  // The body receives the lock so it can release it around calls into targets.
  return body(state, open->which, lock);
}

// For example, a request of 10 bytes with a shortfall of 3 reports 7, and a shortfall of 10 or
// more reports 0.
uint16_t Delivered(const State& state, uint16_t size) {
  return size > state.shortfall ? static_cast<uint16_t>(size - state.shortfall) : 0;
}

// Cuts the text to capacity - 1 bytes and always terminates it; a capacity of 16 keeps 15
// characters.
void CopyText(char* to, size_t capacity, const std::string& text) {
  const size_t n = std::min(text.size(), capacity - 1);
  std::memcpy(to, text.data(), n);
  to[n] = '\0';
}

// The device list is stored in keepAlive, so the returned pointer stays valid for as long as the
// caller holds it. Returns null when nothing is installed or the index is past the end.
const Quillon::Platform::Ftdi::SimulatedDevices::Entry* ListedEntry(uint32_t index, std::shared_ptr<void>& keepAlive) {
  auto devices = CurrentSimulatedDevices();
  if (!devices || index >= devices->Entries().size()) return nullptr;
  keepAlive = devices;
  return &devices->Entries()[index];
}

bool ValidLines(uint32_t lines) { return lines == SPI_IO_SINGLE || lines == SPI_IO_DUAL || lines == SPI_IO_QUAD; }

}  // namespace

// With no devices installed the count is 0 and the call still succeeds.
FT_STATUS FT_CreateDeviceInfoList(uint32_t* count) {
  if (count == nullptr) return FT_INVALID_PARAMETER;
  const auto devices = CurrentSimulatedDevices();
  *count = devices ? static_cast<uint32_t>(devices->Entries().size()) : 0;
  return FT_OK;
}

FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list, uint32_t* count) {
  if (list == nullptr || count == nullptr) return FT_INVALID_PARAMETER;
  const auto devices = CurrentSimulatedDevices();
  const size_t listed = devices ? devices->Entries().size() : 0;
  // At most *count entries are written, but *count is then set to the full number listed. With
  // room for 1 and 2 devices, one entry is filled and *count becomes 2.
  for (size_t i = 0; i < std::min<size_t>(*count, listed); ++i) {
    const auto& info = devices->Entries()[i].info;
    FT_DEVICE_LIST_INFO_NODE& node = list[i];
    node.Flags = info.flags;
    node.Type = info.type;
    node.ID = info.id;
    node.LocId = info.locationId;
    CopyText(node.SerialNumber, sizeof node.SerialNumber, info.serialNumber);
    CopyText(node.Description, sizeof node.Description, info.description);
    node.ftHandle = nullptr;
  }
  *count = static_cast<uint32_t>(listed);
  return FT_OK;
}

FT_STATUS FT_GetDeviceInfoDetail(uint32_t index, uint32_t* flags, uint32_t* type, uint32_t* id, uint32_t* locId,
                                 void* serialNumber, void* description, FT_HANDLE* handle) {
  std::shared_ptr<void> keepAlive;
  const auto* entry = ListedEntry(index, keepAlive);
  if (entry == nullptr) return FT_DEVICE_NOT_FOUND;
  if (flags) *flags = entry->info.flags;
  if (type) *type = entry->info.type;
  if (id) *id = entry->info.id;
  if (locId) *locId = entry->info.locationId;
  // The caller's buffers are assumed to hold 16 and 64 bytes.
  if (serialNumber) CopyText(static_cast<char*>(serialNumber), 16, entry->info.serialNumber);
  if (description) CopyText(static_cast<char*>(description), 64, entry->info.description);
  if (handle) *handle = nullptr;
  return FT_OK;
}

FT_STATUS FT_Open(int deviceNumber, FT_HANDLE* handle) {
  if (handle == nullptr) return FT_INVALID_PARAMETER;
  // Negative numbers are rejected before the cast to unsigned.
  if (deviceNumber < 0) return FT_DEVICE_NOT_FOUND;
  std::shared_ptr<void> keepAlive;
  const auto* entry = ListedEntry(static_cast<uint32_t>(deviceNumber), keepAlive);
  // A listed entry without a bridge is shown in the list but cannot be opened.
  if (entry == nullptr || !entry->bridge) return FT_DEVICE_NOT_FOUND;
  State& state = entry->bridge->Internals();
  {
    std::lock_guard lock(state.mutex);
    state.record.calls.emplace_back("FT_Open");
    // Faults are keyed by the interface this entry opens, and the call is logged even when it
    // fails.
    if (const uint32_t fault = state.TakeFault("FT_Open", entry->opens)) return fault;
    State::Interface& interface = state.At(entry->opens);
    // Opening an interface that is already open fails; a successful open resets that interface's
    // state.
    if (interface.open) return FT_DEVICE_NOT_OPENED;
    interface = State::Interface{};
    interface.open = true;
  }
  // The handle is registered after the bridge lock is released, keeping the two locks from ever
  // being held together.
  auto open = std::make_unique<OpenInterface>(OpenInterface{entry->bridge, entry->opens});
  *handle = open.get();
  std::lock_guard lock(handlesMutex);
  openHandles.emplace(*handle, std::move(open));
  return FT_OK;
}

FT_STATUS FT_Close(FT_HANDLE handle) {
  // Closing resets the interface, and closing the GPIO interface also detaches the event.
  const FT_STATUS status = OnBridge(handle, "FT_Close", Log::Call, [](State& state, BridgeInterface which, auto&) {
    state.At(which) = State::Interface{};
    if (which == BridgeInterface::Gpio) {
      state.event = nullptr;
      state.eventMask = 0;
    }
    return FT_OK;
  });
  // The handle is removed only on FT_OK, so an injected fault on FT_Close leaves it usable.
  if (status == FT_OK) {
    std::lock_guard lock(handlesMutex);
    openHandles.erase(handle);
  }
  return status;
}

FT_STATUS FT_SetEventNotification(FT_HANDLE handle, uint32_t mask, void* param) {
  return OnBridge(handle, "FT_SetEventNotification", Log::Call, [&](State& state, BridgeInterface which, auto&) {
    // Only the GPIO interface has anything to notify (its interrupts); the data interface's
    // received data are always asked for.
    if (which == BridgeInterface::Gpio) {
      // The opaque param is taken to be an AutoResetEvent; a null param also clears the mask.
      state.event = static_cast<Quillon::Platform::AutoResetEvent*>(param);
      state.eventMask = param == nullptr ? 0 : mask;
    }
    return FT_OK;
  });
}

FT_STATUS FT_VendorCmdSet(FT_HANDLE handle, uint8_t request, const uint8_t* buffer, uint16_t size) {
  if (buffer == nullptr && size > 0) return FT_INVALID_PARAMETER;
  return OnBridge(handle, "FT_VendorCmdSet", Log::Call, [&](State& state, BridgeInterface which, auto&) {
    // A null buffer is accepted only with size 0 and is logged as an empty command.
    state.record.vendorCommands.push_back(
        BridgeRecord::VendorCommand{which, request, std::vector<uint8_t>(buffer, buffer + size)});
    return FT_OK;
  });
}

FT4222_STATUS FT4222_UnInitialize(FT_HANDLE handle) {
  // The interface stays open; only its mode, SPI lines and GPIO initialisation are cleared.
  return OnBridge(handle, "FT4222_UnInitialize", Log::Call, [](State& state, BridgeInterface which, auto&) {
    State::Interface& interface = state.At(which);
    interface.mode = Mode::None;
    interface.spiLines = 0;
    interface.gpioInitialised = false;
    return FT4222_OK;
  });
}

FT4222_STATUS FT4222_SetClock(FT_HANDLE handle, FT4222_ClockRate clock) {
  return OnBridge(handle, "FT4222_SetClock", Log::Call, [&](State& state, BridgeInterface, auto&) {
    // Rates above SYS_CLK_80 are refused and are not recorded.
    if (clock > SYS_CLK_80) return FT4222_CLK_NOT_SUPPORTED;
    state.record.clockRates.push_back(clock);
    return FT4222_OK;
  });
}

FT4222_STATUS FT4222_SetSuspendOut(FT_HANDLE handle, bool enable) {
  return OnBridge(handle, "FT4222_SetSuspendOut", Log::Call, [](State&, BridgeInterface, auto&) { return FT4222_OK; });
}

FT4222_STATUS FT4222_SetWakeUpInterrupt(FT_HANDLE handle, bool enable) {
  // Quiet: every interrupt-line poll switches it off and on again.
  return OnBridge(handle, "FT4222_SetWakeUpInterrupt", Log::Quiet, [&](State& state, BridgeInterface which, auto&) {
    if (which != BridgeInterface::Gpio) return FT4222_GPIO_NOT_SUPPORTED_IN_THIS_MODE;
    state.wakeUpInterrupt = enable;
    return FT4222_OK;
  });
}

FT4222_STATUS FT4222_SetInterruptTrigger(FT_HANDLE handle, GPIO_Trigger trigger) {
  return OnBridge(handle, "FT4222_SetInterruptTrigger", Log::Call, [&](State& state, BridgeInterface which, auto&) {
    if (which != BridgeInterface::Gpio) return FT4222_GPIO_NOT_SUPPORTED_IN_THIS_MODE;
    // Only these four triggers are accepted; the trigger is stored for the latch logic and also
    // logged.
    if (trigger != GPIO_TRIGGER_RISING && trigger != GPIO_TRIGGER_FALLING && trigger != GPIO_TRIGGER_LEVEL_HIGH &&
        trigger != GPIO_TRIGGER_LEVEL_LOW) {
      return FT4222_INVALID_PARAMETER;
    }
    state.trigger = trigger;
    state.record.interruptTriggers.push_back(trigger);
    return FT4222_OK;
  });
}

FT4222_STATUS FT4222_GPIO_Init(FT_HANDLE handle, const GPIO_Dir* directions) {
  if (directions == nullptr) return FT4222_INVALID_POINTER;
  return OnBridge(handle, "FT4222_GPIO_Init", Log::Call, [&](State& state, BridgeInterface which, auto&) {
    if (which != BridgeInterface::Gpio) return FT4222_GPIO_NOT_SUPPORTED_IN_THIS_MODE;
    // Exactly four directions are read from the caller's array.
    std::copy_n(directions, 4, state.directions.begin());
    state.record.gpioDirections.assign(directions, directions + 4);
    state.At(which).gpioInitialised = true;
    return FT4222_OK;
  });
}

FT4222_STATUS FT4222_GPIO_Read(FT_HANDLE handle, GPIO_Port port, int* value) {
  if (value == nullptr) return FT4222_INVALID_POINTER;
  return OnBridge(handle, "FT4222_GPIO_Read", Log::Quiet, [&](State& state, BridgeInterface which, auto&) {
    // Reads require the GPIO interface and a prior FT4222_GPIO_Init.
    if (which != BridgeInterface::Gpio || !state.At(which).gpioInitialised) {
      return FT4222_GPIO_NOT_SUPPORTED_IN_THIS_MODE;
    }
    if (port > GPIO_PORT3) return FT4222_GPIO_EXCEEDED_MAX_PORTNUM;
    // Port 2 reads back the enable level. Port 3 reads the interrupt line, or the latch while the
    // wake-up interrupt is on. Ports 0 and 1 always read 0.
    if (port == GPIO_PORT2) {
      *value = state.enable ? 1 : 0;
    } else if (port == GPIO_PORT3 && state.wakeUpInterrupt) {
      // The interrupt function owns the pin: the read reports the latch and clears it. A level
      // trigger latches again at once while the line stays at its level.
      *value = state.latched || state.AtTriggerLevel() ? 1 : 0;
      state.latched = false;
    } else if (port == GPIO_PORT3) {
      *value = state.interrupt ? 1 : 0;
    } else {
      *value = 0;
    }
    return FT4222_OK;
  });
}

FT4222_STATUS FT4222_GPIO_Write(FT_HANDLE handle, GPIO_Port port, int value) {
  return OnBridge(handle, "FT4222_GPIO_Write", Log::Call, [&](State& state, BridgeInterface which, auto& lock) {
    if (which != BridgeInterface::Gpio || !state.At(which).gpioInitialised) {
      return FT4222_GPIO_NOT_SUPPORTED_IN_THIS_MODE;
    }
    if (port > GPIO_PORT3) return FT4222_GPIO_EXCEEDED_MAX_PORTNUM;
    // The direction check applies to every port, but only port 2 has any effect beyond it.
    if (state.directions[port] != GPIO_OUTPUT) return FT4222_GPIO_WRITE_NOT_SUPPORTED;
    if (port != GPIO_PORT2) return FT4222_OK;
    // Every enable write is logged, but targets hear only of real level changes.
    state.record.enableWrites.push_back(value);
    const bool level = value != 0;
    if (level == state.enable) return FT4222_OK;
    state.enable = level;
    // The target list is copied under the lock, and the lock is released before calling out. A
    // target may then call back into this API without deadlocking.
    const auto targets = state.attached;
    lock.unlock();
    for (const auto& target : targets) target->EnableChanged(level);
    return FT4222_OK;
  });
}

FT4222_STATUS FT4222_I2CMaster_Init(FT_HANDLE handle, uint32_t kbps) {
  return OnBridge(handle, "FT4222_I2CMaster_Init", Log::Call, [&](State& state, BridgeInterface which, auto&) {
    // I2C is available only on the data interface, and 0 kbps is refused.
    if (which != BridgeInterface::Data) return FT4222_I2C_NOT_SUPPORTED_IN_THIS_MODE;
    if (kbps == 0) return FT4222_INVALID_PARAMETER;
    state.At(which).mode = Mode::I2c;
    state.record.i2cKbps.push_back(kbps);
    return FT4222_OK;
  });
}

namespace {

// One I2C transaction with the target at `address`.
template <class Transaction>
FT4222_STATUS I2cTransaction(FT_HANDLE handle, const char* call, uint16_t address, uint16_t size,
                             uint16_t* sizeTransferred, bool read, Transaction&& transaction) {
  // The count is zeroed first, so any failure reports 0 bytes transferred.
  if (sizeTransferred == nullptr) return FT4222_INVALID_POINTER;
  *sizeTransferred = 0;
  return OnBridge(handle, call, Log::Quiet, [&](State& state, BridgeInterface which, auto& lock) {
    if (state.At(which).mode != Mode::I2c) return FT4222_IS_NOT_I2C_MODE;
    // Only 7-bit addresses are accepted.
    if (address > 0x7F) return FT4222_WRONG_I2C_ADDR;
    const auto found = state.i2cTargets.find(static_cast<uint8_t>(address));
    // A target attached to this address wins over the default one; with neither, the address is
    // NACKed.
    const std::shared_ptr<BridgeTarget> target = found != state.i2cTargets.end() ? found->second : state.i2cDefault;
    lock.unlock();
    const I2cReply reply = target ? transaction(*target) : I2cReply::AddressNack;
    lock.lock();
    // The status is rebuilt for each transaction: idle, plus the error and NACK bits of this
    // reply.
    state.i2cStatus = kI2cStatusIdle;
    if (reply == I2cReply::AddressNack) state.i2cStatus |= kI2cStatusError | kI2cStatusAddressNack;
    if (reply == I2cReply::DataNack) state.i2cStatus |= kI2cStatusError | kI2cStatusDataNack;
    // After each transaction, GetStatus reports busy for busyPolls polls before it shows the
    // result.
    state.busyPollsLeft = state.busyPolls;
    // A NACKed read fails, while a NACKed write returns FT4222_OK with 0 bytes transferred; only
    // GetStatus shows that write's NACK.
    if (reply != I2cReply::Ack) return read ? FT4222_FAILED_TO_READ_DEVICE : FT4222_OK;
    *sizeTransferred = Delivered(state, size);
    return FT4222_OK;
  });
}

}  // namespace

FT4222_STATUS FT4222_I2CMaster_Write(FT_HANDLE handle, uint16_t address, const uint8_t* buffer, uint16_t size,
                                     uint16_t* sizeTransferred) {
  if (buffer == nullptr && size > 0) return FT4222_INVALID_POINTER;
  return I2cTransaction(
      handle, "FT4222_I2CMaster_Write", address, size, sizeTransferred, false,
      [&](BridgeTarget& target) { return target.I2cWrite(static_cast<uint8_t>(address), std::span(buffer, size)); });
}

FT4222_STATUS FT4222_I2CMaster_Read(FT_HANDLE handle, uint16_t address, uint8_t* buffer, uint16_t size,
                                    uint16_t* sizeTransferred) {
  if (buffer == nullptr && size > 0) return FT4222_INVALID_POINTER;
  return I2cTransaction(
      handle, "FT4222_I2CMaster_Read", address, size, sizeTransferred, true,
      [&](BridgeTarget& target) { return target.I2cRead(static_cast<uint8_t>(address), std::span(buffer, size)); });
}

FT4222_STATUS FT4222_I2CMaster_GetStatus(FT_HANDLE handle, uint8_t* controllerStatus) {
  if (controllerStatus == nullptr) return FT4222_INVALID_POINTER;
  return OnBridge(handle, "FT4222_I2CMaster_GetStatus", Log::Quiet, [&](State& state, BridgeInterface which, auto&) {
    if (state.At(which).mode != Mode::I2c) return FT4222_IS_NOT_I2C_MODE;
    // For example, with busyPolls 2, three polls read busy, busy, and then the stored status.
    if (state.busyPollsLeft > 0) {
      --state.busyPollsLeft;
      *controllerStatus = kI2cStatusBusy;
    } else {
      *controllerStatus = state.i2cStatus;
    }
    return FT4222_OK;
  });
}

FT4222_STATUS FT4222_SPIMaster_Init(FT_HANDLE handle, FT4222_SPIMode ioLines, FT4222_SPIClock clockDivider,
                                    FT4222_SPICPOL polarity, FT4222_SPICPHA phase, uint8_t slaveSelectMap) {
  return OnBridge(handle, "FT4222_SPIMaster_Init", Log::Call, [&](State& state, BridgeInterface which, auto&) {
    // SPI master mode can be set only on the data interface, and the line mode, divider, polarity
    // and phase are range-checked.
    if (which != BridgeInterface::Data) return FT4222_IS_NOT_SPI_MODE;
    if (!ValidLines(ioLines) || clockDivider < CLK_DIV_2 || clockDivider > CLK_DIV_512 || polarity > CLK_IDLE_HIGH ||
        phase > CLK_TRAILING) {
      return FT4222_INVALID_PARAMETER;
    }
    state.At(which).mode = Mode::Spi;
    state.At(which).spiLines = ioLines;
    state.record.spiInits.push_back(BridgeRecord::SpiInit{ioLines, clockDivider, polarity, phase, slaveSelectMap});
    return FT4222_OK;
  });
}

FT4222_STATUS FT4222_SPIMaster_SetLines(FT_HANDLE handle, FT4222_SPIMode ioLines) {
  return OnBridge(handle, "FT4222_SPIMaster_SetLines", Log::Call, [&](State& state, BridgeInterface which, auto&) {
    if (state.At(which).mode != Mode::Spi) return FT4222_IS_NOT_SPI_MODE;
    if (!ValidLines(ioLines)) return FT4222_INVALID_PARAMETER;
    state.At(which).spiLines = ioLines;
    state.record.lineSelections.push_back(ioLines);
    return FT4222_OK;
  });
}

FT4222_STATUS FT4222_SPI_SetDrivingStrength(FT_HANDLE handle, SPI_DrivingStrength clock, SPI_DrivingStrength io,
                                            SPI_DrivingStrength slaveSelect) {
  return OnBridge(handle, "FT4222_SPI_SetDrivingStrength", Log::Call, [&](State& state, BridgeInterface which, auto&) {
    if (state.At(which).mode != Mode::Spi) return FT4222_IS_NOT_SPI_MODE;
    // The three strengths are logged in the order clock, io, slave select.
    for (const uint32_t strength : {clock, io, slaveSelect}) state.record.drivingStrengths.push_back(strength);
    return FT4222_OK;
  });
}

namespace {

// One SPI transaction with the target on the bus, in single-line (`multi` false) or multi-line mode.
FT4222_STATUS SpiTransaction(FT_HANDLE handle, const char* call, bool multi, SpiExchange exchange) {
  return OnBridge(handle, call, Log::Quiet, [&](State& state, BridgeInterface which, auto& lock) {
    const State::Interface& interface = state.At(which);
    if (interface.mode != Mode::Spi) return FT4222_IS_NOT_SPI_MODE;
    // Single-line calls need SPI_IO_SINGLE, and multi-line calls need dual or quad.
    if (!multi && interface.spiLines != SPI_IO_SINGLE) return FT4222_IS_NOT_SPI_SINGLE_MODE;
    if (multi && interface.spiLines == SPI_IO_SINGLE) return FT4222_IS_NOT_SPI_MULTI_MODE;
    // The line count always comes from the interface, whatever the caller put in the exchange.
    exchange.lines = interface.spiLines;
    const std::shared_ptr<BridgeTarget> target = state.spiTarget;
    lock.unlock();
    // The read side is preset to 0xFF, so with no target, or one that leaves bytes alone, reads
    // return 0xFF.
    std::fill(exchange.in.begin(), exchange.in.end(), uint8_t{0xFF});
    if (target) target->SpiTransfer(exchange);
    return FT4222_OK;
  });
}

// Takes the bridge lock again after the transaction, using the shortfall in force at that moment;
// a handle closed in between reports 0.
uint16_t DeliveredNow(FT_HANDLE handle, uint16_t size) {
  const std::optional<OpenInterface> open = FindHandle(handle);
  if (!open) return 0;
  State& state = open->bridge->Internals();
  std::lock_guard lock(state.mutex);
  return Delivered(state, size);
}

}  // namespace

FT4222_STATUS FT4222_SPIMaster_SingleReadWrite(FT_HANDLE handle, uint8_t* readBuffer, const uint8_t* writeBuffer,
                                               uint16_t size, uint16_t* sizeTransferred, bool isEndTransaction) {
  // Both buffers are required whenever size is non-zero; the bytes read and written have the same
  // length.
  if (sizeTransferred == nullptr || ((readBuffer == nullptr || writeBuffer == nullptr) && size > 0)) {
    return FT4222_INVALID_POINTER;
  }
  *sizeTransferred = 0;
  const FT4222_STATUS status =
      SpiTransaction(handle, "FT4222_SPIMaster_SingleReadWrite", false,
                     SpiExchange{1, {}, std::span(writeBuffer, size), std::span(readBuffer, size)});
  if (status == FT4222_OK) *sizeTransferred = DeliveredNow(handle, size);
  return status;
}

FT4222_STATUS FT4222_SPIMaster_SingleWrite(FT_HANDLE handle, const uint8_t* buffer, uint16_t size,
                                           uint16_t* sizeTransferred, bool isEndTransaction) {
  if (sizeTransferred == nullptr || (buffer == nullptr && size > 0)) return FT4222_INVALID_POINTER;
  *sizeTransferred = 0;
  const FT4222_STATUS status =
      SpiTransaction(handle, "FT4222_SPIMaster_SingleWrite", false, SpiExchange{1, {}, std::span(buffer, size), {}});
  if (status == FT4222_OK) *sizeTransferred = DeliveredNow(handle, size);
  return status;
}

FT4222_STATUS FT4222_SPIMaster_MultiReadWrite(FT_HANDLE handle, uint8_t* readBuffer, const uint8_t* writeBuffer,
                                              uint8_t singleWriteBytes, uint16_t multiWriteBytes,
                                              uint16_t multiReadBytes, uint32_t* sizeOfRead) {
  if (sizeOfRead == nullptr || (readBuffer == nullptr && multiReadBytes > 0) ||
      (writeBuffer == nullptr && singleWriteBytes + multiWriteBytes > 0)) {
    return FT4222_INVALID_POINTER;
  }
  *sizeOfRead = 0;
  // The write buffer holds the single-line bytes and then the multi-line bytes. With 1 and 3, byte
  // 0 goes to singleLineOut and bytes 1 to 3 go to out.
  const std::span<const uint8_t> written(writeBuffer, size_t{singleWriteBytes} + multiWriteBytes);
  const FT4222_STATUS status =
      SpiTransaction(handle, "FT4222_SPIMaster_MultiReadWrite", true,
                     SpiExchange{0, written.first(singleWriteBytes), written.subspan(singleWriteBytes),
                                 std::span(readBuffer, multiReadBytes)});
  // The reported size is based on multiReadBytes alone.
  if (status == FT4222_OK) *sizeOfRead = DeliveredNow(handle, multiReadBytes);
  return status;
}
