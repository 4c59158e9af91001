#pragma once
// The FT4222H bridge's driver interface as this program calls it: the device-list, open, close,
// event and vendor-command calls of the D2XX driver, and the clock, SPI master, I2C master and GPIO
// calls of the FT4222 library. Written from our own call sites; the values of the selection
// constants are ours except where a caller depends on them (the system-clock and divider
// selections, the trigger values, event mask 1).
//
// Behind these functions there is no vendor library: with nothing selected the driver lists no
// device, and a simulated set of bridges (Platform/Ftdi/SimulatedBridge.hpp) is chosen by a test
// directly or, for a whole process, by the environment variable CORVANE_SIM_BRIDGE. It is a
// simulation mode, not hardware support.
//
// Every call returns a status, 0 on success. Handles are opaque; a handle that is not open gives
// FT_INVALID_HANDLE.
#include <cstdint>

using FT_HANDLE = void*;
using FT_STATUS = uint32_t;
using FT4222_STATUS = uint32_t;

// D2XX statuses.
inline constexpr FT_STATUS FT_OK = 0;
inline constexpr FT_STATUS FT_INVALID_HANDLE = 1;
inline constexpr FT_STATUS FT_DEVICE_NOT_FOUND = 2;
inline constexpr FT_STATUS FT_DEVICE_NOT_OPENED = 3;
inline constexpr FT_STATUS FT_IO_ERROR = 4;
inline constexpr FT_STATUS FT_INSUFFICIENT_RESOURCES = 5;
inline constexpr FT_STATUS FT_INVALID_PARAMETER = 6;
inline constexpr FT_STATUS FT_INVALID_ARGS = 16;
inline constexpr FT_STATUS FT_NOT_SUPPORTED = 17;
inline constexpr FT_STATUS FT_OTHER_ERROR = 18;

// FT4222 library statuses: the D2XX range (0-19, prefix FT4222_) and its own from 1000.
inline constexpr FT4222_STATUS FT4222_OK = 0;
inline constexpr FT4222_STATUS FT4222_INVALID_HANDLE = 1;
inline constexpr FT4222_STATUS FT4222_DEVICE_NOT_FOUND = 2;
inline constexpr FT4222_STATUS FT4222_DEVICE_NOT_OPENED = 3;
inline constexpr FT4222_STATUS FT4222_IO_ERROR = 4;
inline constexpr FT4222_STATUS FT4222_INVALID_PARAMETER = 6;
inline constexpr FT4222_STATUS FT4222_OTHER_ERROR = 18;
inline constexpr FT4222_STATUS FT4222_DEVICE_NOT_SUPPORTED = 1000;
inline constexpr FT4222_STATUS FT4222_CLK_NOT_SUPPORTED = 1001;
inline constexpr FT4222_STATUS FT4222_VENDER_CMD_NOT_SUPPORTED = 1002;
inline constexpr FT4222_STATUS FT4222_IS_NOT_SPI_MODE = 1003;
inline constexpr FT4222_STATUS FT4222_IS_NOT_I2C_MODE = 1004;
inline constexpr FT4222_STATUS FT4222_IS_NOT_SPI_SINGLE_MODE = 1005;
inline constexpr FT4222_STATUS FT4222_IS_NOT_SPI_MULTI_MODE = 1006;
inline constexpr FT4222_STATUS FT4222_WRONG_I2C_ADDR = 1007;
inline constexpr FT4222_STATUS FT4222_INVALID_POINTER = 1009;
inline constexpr FT4222_STATUS FT4222_EXCEEDED_MAX_TRANSFER_SIZE = 1010;
inline constexpr FT4222_STATUS FT4222_FAILED_TO_READ_DEVICE = 1011;
inline constexpr FT4222_STATUS FT4222_I2C_NOT_SUPPORTED_IN_THIS_MODE = 1012;
inline constexpr FT4222_STATUS FT4222_GPIO_NOT_SUPPORTED_IN_THIS_MODE = 1013;
inline constexpr FT4222_STATUS FT4222_GPIO_EXCEEDED_MAX_PORTNUM = 1014;
inline constexpr FT4222_STATUS FT4222_GPIO_WRITE_NOT_SUPPORTED = 1015;
inline constexpr FT4222_STATUS FT4222_FUN_NOT_SUPPORT = 1022;

// One entry of the D2XX device list, in the driver's published layout.
struct FT_DEVICE_LIST_INFO_NODE {
  uint32_t Flags;
  uint32_t Type;
  uint32_t ID;     // USB vendor id (upper 16 bits) and product id (lower 16 bits)
  uint32_t LocId;  // USB location id
  char SerialNumber[16];
  char Description[64];
  FT_HANDLE ftHandle;
};

// Device type of an FT4222H configured in mode 0 (two interfaces: A data, B GPIO).
inline constexpr uint32_t FT_DEVICE_4222H_0 = 10;

// Event mask bit: the interface received data (for the FT4222's GPIO interface: an interrupt).
inline constexpr uint32_t FT_EVENT_RXCHAR = 1;

// System clock of the bridge.
enum FT4222_ClockRate : uint32_t { SYS_CLK_60 = 0, SYS_CLK_24 = 1, SYS_CLK_48 = 2, SYS_CLK_80 = 3 };

// SPI clock divider of the system clock.
enum FT4222_SPIClock : uint32_t {
  CLK_DIV_2 = 1,
  CLK_DIV_4 = 2,
  CLK_DIV_8 = 3,
  CLK_DIV_16 = 4,
  CLK_DIV_32 = 5,
  CLK_DIV_64 = 6,
  CLK_DIV_128 = 7,
  CLK_DIV_256 = 8,
  CLK_DIV_512 = 9,
};

// SPI data lines.
enum FT4222_SPIMode : uint32_t { SPI_IO_NONE = 0, SPI_IO_SINGLE = 1, SPI_IO_DUAL = 2, SPI_IO_QUAD = 4 };
enum FT4222_SPICPOL : uint32_t { CLK_IDLE_LOW = 0, CLK_IDLE_HIGH = 1 };
enum FT4222_SPICPHA : uint32_t { CLK_LEADING = 0, CLK_TRAILING = 1 };
enum SPI_DrivingStrength : uint32_t { DS_4MA = 0, DS_8MA = 1, DS_12MA = 2, DS_16MA = 3 };

enum GPIO_Port : uint32_t { GPIO_PORT0 = 0, GPIO_PORT1 = 1, GPIO_PORT2 = 2, GPIO_PORT3 = 3 };
enum GPIO_Dir : uint32_t { GPIO_OUTPUT = 0, GPIO_INPUT = 1 };
// What latches the interrupt input (GPIO3) while the wake-up interrupt is on.
enum GPIO_Trigger : uint32_t {
  GPIO_TRIGGER_RISING = 1,
  GPIO_TRIGGER_FALLING = 2,
  GPIO_TRIGGER_LEVEL_HIGH = 4,
  GPIO_TRIGGER_LEVEL_LOW = 8,
};

// Bits of the I2C master's controller status.
inline constexpr uint8_t kI2cStatusBusy = 0x01;
inline constexpr uint8_t kI2cStatusError = 0x02;
inline constexpr uint8_t kI2cStatusAddressNack = 0x04;
inline constexpr uint8_t kI2cStatusDataNack = 0x08;
inline constexpr uint8_t kI2cStatusIdle = 0x20;

// --- D2XX ---
FT_STATUS FT_CreateDeviceInfoList(uint32_t* count);
// Fills up to *count entries; *count becomes the number of entries the list holds.
FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list, uint32_t* count);
FT_STATUS FT_GetDeviceInfoDetail(uint32_t index, uint32_t* flags, uint32_t* type, uint32_t* id, uint32_t* locId,
                                 void* serialNumber, void* description, FT_HANDLE* handle);
// Opens the interface at `deviceNumber` of the list last created.
FT_STATUS FT_Open(int deviceNumber, FT_HANDLE* handle);
FT_STATUS FT_Close(FT_HANDLE handle);
// `param` is a Quillon::Platform::AutoResetEvent*, signalled on every event in `mask`; a null
// `param` or a zero mask stops the notification.
FT_STATUS FT_SetEventNotification(FT_HANDLE handle, uint32_t mask, void* param);
FT_STATUS FT_VendorCmdSet(FT_HANDLE handle, uint8_t request, const uint8_t* buffer, uint16_t size);

// --- FT4222 library ---
FT4222_STATUS FT4222_UnInitialize(FT_HANDLE handle);
FT4222_STATUS FT4222_SetClock(FT_HANDLE handle, FT4222_ClockRate clock);
FT4222_STATUS FT4222_SetSuspendOut(FT_HANDLE handle, bool enable);
FT4222_STATUS FT4222_SetWakeUpInterrupt(FT_HANDLE handle, bool enable);
FT4222_STATUS FT4222_SetInterruptTrigger(FT_HANDLE handle, GPIO_Trigger trigger);

// `directions`: four entries, GPIO0 to GPIO3.
FT4222_STATUS FT4222_GPIO_Init(FT_HANDLE handle, const GPIO_Dir* directions);
FT4222_STATUS FT4222_GPIO_Read(FT_HANDLE handle, GPIO_Port port, int* value);
FT4222_STATUS FT4222_GPIO_Write(FT_HANDLE handle, GPIO_Port port, int value);

FT4222_STATUS FT4222_I2CMaster_Init(FT_HANDLE handle, uint32_t kbps);
// One transaction each (start, 7-bit address, data, stop).
FT4222_STATUS FT4222_I2CMaster_Write(FT_HANDLE handle, uint16_t address, const uint8_t* buffer, uint16_t size,
                                     uint16_t* sizeTransferred);
FT4222_STATUS FT4222_I2CMaster_Read(FT_HANDLE handle, uint16_t address, uint8_t* buffer, uint16_t size,
                                    uint16_t* sizeTransferred);
FT4222_STATUS FT4222_I2CMaster_GetStatus(FT_HANDLE handle, uint8_t* controllerStatus);

FT4222_STATUS FT4222_SPIMaster_Init(FT_HANDLE handle, FT4222_SPIMode ioLines, FT4222_SPIClock clockDivider,
                                    FT4222_SPICPOL polarity, FT4222_SPICPHA phase, uint8_t slaveSelectMap);
FT4222_STATUS FT4222_SPIMaster_SetLines(FT_HANDLE handle, FT4222_SPIMode ioLines);
FT4222_STATUS FT4222_SPI_SetDrivingStrength(FT_HANDLE handle, SPI_DrivingStrength clock, SPI_DrivingStrength io,
                                            SPI_DrivingStrength slaveSelect);
// Single-line mode: `size` bytes out while `size` bytes come in.
FT4222_STATUS FT4222_SPIMaster_SingleReadWrite(FT_HANDLE handle, uint8_t* readBuffer, const uint8_t* writeBuffer,
                                               uint16_t size, uint16_t* sizeTransferred, bool isEndTransaction);
FT4222_STATUS FT4222_SPIMaster_SingleWrite(FT_HANDLE handle, const uint8_t* buffer, uint16_t size,
                                           uint16_t* sizeTransferred, bool isEndTransaction);
// Dual or quad mode: `singleWriteBytes` on one line, then `multiWriteBytes` out and
// `multiReadBytes` in on all lines, in one transaction.
FT4222_STATUS FT4222_SPIMaster_MultiReadWrite(FT_HANDLE handle, uint8_t* readBuffer, const uint8_t* writeBuffer,
                                              uint8_t singleWriteBytes, uint16_t multiWriteBytes,
                                              uint16_t multiReadBytes, uint32_t* sizeOfRead);
