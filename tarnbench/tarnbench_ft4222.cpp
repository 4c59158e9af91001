// The FT4222 bridge of TarnBench: I2C master on interface A, the sensor's enable line on GPIO2 of
// interface B. Faults print their failure line to standard error and give false.
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <utility>

#include "Platform/Ftdi/FT4222Status.hpp"
#include "Platform/Ftdi/FtdiApi.hpp"
#include "tarnbench_bridge.h"
#include "tarnbench_internal.h"

namespace {

constexpr uint32_t kMaxListedDevices = 10;
constexpr GPIO_Port kTarnEnable = GPIO_PORT2;

// The bridge of the process: the list indices of its two interfaces, their handles and the buffer
// of one write (the command byte, then the payload).
struct {
  uint32_t i2c_loc = 0;
  uint32_t gpio_loc = 0;
  FT_HANDLE i2c_handle = nullptr;
  FT_HANDLE gpio_handle = nullptr;
  uint8_t write_buffer[FT4222_WRITE_BUFFER_BYTES] = {};
} i2c_dev;

// Prints the failure line of a FT4222 library call (true) or a D2XX call (false) when it failed.
bool Failed(uint32_t status, const char* call, bool library = true) {
  if (status == 0) return false;
  std::cerr << (library ? Quillon::Ft4222FailureText(call, status) : Quillon::FtFailureText(call, status)) << "\n";
  return true;
}

// Gives one interface back: its FT4222 mode (when it had one), then the handle. Failures print
// their line and give false; every step is tried.
bool ReleaseInterface(FT_HANDLE handle, const char* uninitialize, const char* close) {
  if (handle == nullptr) return true;
  const bool uninitialized = !Failed(FT4222_UnInitialize(handle), uninitialize);
  const bool closed = !Failed(FT_Close(handle), close, false);
  return uninitialized && closed;
}

// The interfaces an InitBridge has opened so far: given back, quietly, unless the bridge came up.
struct Opening {
  FT_HANDLE i2c = nullptr;
  FT_HANDLE gpio = nullptr;
  bool keep = false;
  ~Opening() {
    if (keep) return;
    for (FT_HANDLE handle : {gpio, i2c}) {
      if (handle == nullptr) continue;
      try {
        FT4222_UnInitialize(handle);  // an interface that never got its mode refuses: nothing to undo
        FT_Close(handle);
      } catch (...) {
        // The failure of the set-up is what the caller hears of.
      }
    }
  }
};

bool InitBridge(ft4222_dev_t* device) {
  uint32_t len_u32 = 0;
  if (Failed(FT_CreateDeviceInfoList(&len_u32), "FT_CreateDeviceInfoList(&len_u32)", false)) return false;
  if (len_u32 > kMaxListedDevices) {
    std::cerr << "List ft usb dev failed\n";
    return false;
  }
  bool haveI2c = false, haveGpio = false;
  for (uint32_t i = 0; i < len_u32; ++i) {
    FT_DEVICE_LIST_INFO_NODE info{};
    const FT_STATUS status = FT_GetDeviceInfoDetail(i, &info.Flags, &info.Type, &info.ID, &info.LocId,
                                                    info.SerialNumber, info.Description, &info.ftHandle);
    if (Failed(status,
               "FT_GetDeviceInfoDetail((DWORD)i, &info->Flags, &info->Type, &info->ID, &info->LocId, "
               "&info->SerialNumber, &info->Description, &info->ftHandle)",
               false)) {
      std::cerr << "List ft usb dev failed\n";
      return false;
    }
    info.Description[sizeof info.Description - 1] = '\0';
    // The last bridge listed wins.
    if (std::strstr(info.Description, "FT4222 A") != nullptr) {
      i2c_dev.i2c_loc = i;
      haveI2c = true;
    }
    if (std::strstr(info.Description, "FT4222 B") != nullptr) {
      i2c_dev.gpio_loc = i;
      haveGpio = true;
    }
  }
  if (!haveI2c || !haveGpio) {
    std::cerr << "Could not find FT4222 in mode 0.\n";
    return false;
  }
  const GPIO_Dir dirs[4] = {GPIO_INPUT, GPIO_INPUT, GPIO_OUTPUT, GPIO_INPUT};
  Opening opening;
  // A failed open leaves its handle untouched: only what did open is given back.
  const auto open = [](uint32_t location, FT_HANDLE& handle, const char* call) {
    FT_HANDLE opened = nullptr;
    if (Failed(FT_Open(static_cast<int>(location), &opened), call, false)) return false;
    handle = opened;
    return true;
  };
  const bool failed =
      !open(i2c_dev.i2c_loc, opening.i2c, "FT_Open(dev->i2c_loc, &dev->i2c_handle)") ||
      !open(i2c_dev.gpio_loc, opening.gpio, "FT_Open(dev->gpio_loc, &dev->gpio_handle)") ||
      Failed(FT4222_I2CMaster_Init(opening.i2c, 400), "FT4222_I2CMaster_Init(dev->i2c_handle, 400)") ||
      Failed(FT4222_GPIO_Init(opening.gpio, dirs), "FT4222_GPIO_Init( dev->gpio_handle, dirs)") ||
      Failed(FT4222_SetSuspendOut(opening.gpio, false), "FT4222_SetSuspendOut(dev->gpio_handle, false)") ||
      Failed(FT4222_SetWakeUpInterrupt(opening.gpio, false), "FT4222_SetWakeUpInterrupt(dev->gpio_handle, false)");
  if (failed) {
    std::cerr << "I2C init failed.\n";
    return false;
  }
  opening.keep = true;
  i2c_dev.i2c_handle = opening.i2c;
  i2c_dev.gpio_handle = opening.gpio;
  device->i2c_handle = i2c_dev.i2c_handle;
  return true;
}

void WriteEnable(int level) {
  const FT4222_STATUS status = FT4222_GPIO_Write(i2c_dev.gpio_handle, kTarnEnable, level);
  Failed(status, level ? "FT4222_GPIO_Write(i2c_dev.gpio_handle, GPIO_TARN_ENABLE, 1)"
                       : "FT4222_GPIO_Write(i2c_dev.gpio_handle, GPIO_TARN_ENABLE, 0)");
}

}  // namespace

extern "C" {

const char* ft4222_status_name(int status) { return Quillon::Ft4222StatusName(static_cast<uint32_t>(status)); }

const char* ft_status_name(int status) { return Quillon::FtStatusName(static_cast<uint32_t>(status)); }

bool ft4222_init(ft4222_dev_t* device) {
  return tarnbench_guarded("ft4222_init", [&] { return device != nullptr && InitBridge(device); });
}

bool ft4222_close(ft4222_dev_t* device) {
  // Both interfaces are given back whatever fails on the way (a failure is reported, not retried:
  // the handles are let go in any case, so that the bridge can be opened again).
  const FT_HANDLE i2c = std::exchange(i2c_dev.i2c_handle, nullptr);
  const FT_HANDLE gpio = std::exchange(i2c_dev.gpio_handle, nullptr);
  if (device != nullptr) device->i2c_handle = nullptr;
  const bool disabled = tarnbench_guarded("ft4222_close", [&] {
    if (gpio != nullptr && FT4222_GPIO_Write(gpio, kTarnEnable, 0) != FT4222_OK)
      std::cerr << "Deinit: failed to set ENABLE low. Continuing...\n";
    return true;
  });
  const bool i2cReleased = tarnbench_guarded("ft4222_close", [&] {
    return ReleaseInterface(i2c, "FT4222_UnInitialize(i2c_dev.i2c_handle)", "FT_Close(i2c_dev.i2c_handle)");
  });
  const bool gpioReleased = tarnbench_guarded("ft4222_close", [&] {
    return ReleaseInterface(gpio, "FT4222_UnInitialize(i2c_dev.gpio_handle)", "FT_Close(i2c_dev.gpio_handle)");
  });
  return disabled && i2cReleased && gpioReleased;
}

bool ft4222_i2c_read(ft4222_dev_t* device, uint8_t reg, uint8_t* buffer, size_t n) {
  return tarnbench_guarded("ft4222_i2c_read", [&] {
    if (n > UINT16_MAX || (buffer == nullptr && n > 0)) {
      std::cerr << "ft4222_i2c_read: a read of " << n << " bytes does not fit one transfer of at most 65535\n";
      return false;
    }
    uint16_t transferred = 0;
    const FT4222_STATUS status = FT4222_I2CMaster_Read(i2c_dev.i2c_handle, TARNBENCH_SENSOR_ADDRESS, buffer,
                                                       static_cast<uint16_t>(n), &transferred);
    return status == FT4222_OK && transferred == n;
  });
}

bool ft4222_i2c_write(ft4222_dev_t* device, uint8_t command, const uint8_t* payload, size_t n) {
  return tarnbench_guarded("ft4222_i2c_write", [&] {
    if (n > FT4222_WRITE_BUFFER_BYTES - 1 || (payload == nullptr && n > 0)) {
      std::cerr << "ft4222_i2c_write: a payload of " << n << " bytes does not fit the write buffer ("
                << FT4222_WRITE_BUFFER_BYTES - 1 << " bytes after the command)\n";
      return false;
    }
    i2c_dev.write_buffer[0] = command;
    if (n > 0) std::memcpy(i2c_dev.write_buffer + 1, payload, n);
    uint16_t transferred = 0;
    const FT4222_STATUS status = FT4222_I2CMaster_Write(
        i2c_dev.i2c_handle, TARNBENCH_SENSOR_ADDRESS, i2c_dev.write_buffer, static_cast<uint16_t>(n + 1), &transferred);
    return status == FT4222_OK && transferred == n + 1;
  });
}

void ft4222_power_on(void) {
  tarnbench_guarded("ft4222_power_on", [] {
    WriteEnable(1);
    return true;
  });
}

void ft4222_power_off(void) {
  tarnbench_guarded("ft4222_power_off", [] {
    WriteEnable(0);
    return true;
  });
}

void ft4222_interrupt_pin_state(void) {}

}  // extern "C"
