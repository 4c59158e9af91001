// The FT4222 bridge of TarnBench: I2C master on interface A, the sensor's enable line on GPIO2 of
// interface B. Faults print their failure line to standard error and give false.
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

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
  const bool failed =
      Failed(FT_Open(static_cast<int>(i2c_dev.i2c_loc), &i2c_dev.i2c_handle), "FT_Open(dev->i2c_loc, &dev->i2c_handle)",
             false) ||
      Failed(FT_Open(static_cast<int>(i2c_dev.gpio_loc), &i2c_dev.gpio_handle),
             "FT_Open(dev->gpio_loc, &dev->gpio_handle)", false) ||
      Failed(FT4222_I2CMaster_Init(i2c_dev.i2c_handle, 400), "FT4222_I2CMaster_Init(dev->i2c_handle, 400)") ||
      Failed(FT4222_GPIO_Init(i2c_dev.gpio_handle, dirs), "FT4222_GPIO_Init( dev->gpio_handle, dirs)") ||
      Failed(FT4222_SetSuspendOut(i2c_dev.gpio_handle, false), "FT4222_SetSuspendOut(dev->gpio_handle, false)") ||
      Failed(FT4222_SetWakeUpInterrupt(i2c_dev.gpio_handle, false),
             "FT4222_SetWakeUpInterrupt(dev->gpio_handle, false)");
  if (failed) {
    std::cerr << "I2C init failed.\n";
    return false;
  }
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
  return tarnbench_guarded("ft4222_close", [&] {
    if (FT4222_GPIO_Write(i2c_dev.gpio_handle, kTarnEnable, 0) != FT4222_OK)
      std::cerr << "Deinit: failed to set ENABLE low. Continuing...\n";
    const bool failed = Failed(FT4222_UnInitialize(i2c_dev.i2c_handle), "FT4222_UnInitialize(i2c_dev.i2c_handle)") ||
                        Failed(FT4222_UnInitialize(i2c_dev.gpio_handle), "FT4222_UnInitialize(i2c_dev.gpio_handle)") ||
                        Failed(FT_Close(i2c_dev.gpio_handle), "FT_Close(i2c_dev.gpio_handle)", false) ||
                        Failed(FT_Close(i2c_dev.i2c_handle), "FT_Close(i2c_dev.i2c_handle)", false);
    if (failed) return false;
    i2c_dev.i2c_handle = i2c_dev.gpio_handle = nullptr;
    if (device != nullptr) device->i2c_handle = nullptr;
    return true;
  });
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
