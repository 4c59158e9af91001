#pragma once
// A thin object layer over libusb-1.0: a context, its device list, device and configuration
// descriptors, opening a device, claiming an interface and synchronous bulk transfers. Objects are
// shared handles; each keeps what it came from alive (a device handle its device, a device its
// context), so they may be released in any order. Failures throw Usb::Error, except bulk
// transfers, whose result codes the caller reads (a time-out is no failure there).
//
//   auto context = Usb::Init(0);
//   for (const auto& device : context->GetDeviceList())
//     if (device->GetDeviceDescriptor().idVendor == vendor) { auto handle = device->Open(); ... }
//
// Init gives libusb's context, or, when CORVANE_SIM_USB names a set-up (Platform/Usb/SimulatedUsb.hpp),
// a simulated bus; a test may also build a SimulatedBus and hand it to the code under test. The
// simulated bus is a simulation mode, not hardware support.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace Quillon::Usb {

// libusb's result codes that callers tell apart.
inline constexpr int kSuccess = 0;
inline constexpr int kErrorIo = -1;
inline constexpr int kErrorNoDevice = -4;
inline constexpr int kErrorNotFound = -5;
inline constexpr int kErrorTimeout = -7;
inline constexpr int kErrorPipe = -9;
inline constexpr int kErrorOverflow = -8;

// libusb's name of a result code ("LIBUSB_ERROR_TIMEOUT").
std::string ErrorName(int code);

// A failed call: "<call>: <libusb's error name>".
class Error : public std::runtime_error {
 public:
  Error(const std::string& call, int code) : std::runtime_error(call + ": " + ErrorName(code)), code_(code) {}
  int Code() const { return code_; }

 private:
  int code_;
};

struct DeviceDescriptor {
  uint16_t idVendor = 0;
  uint16_t idProduct = 0;
  uint8_t bNumConfigurations = 0;
};

struct ConfigDescriptor {
  uint8_t bConfigurationValue = 0;
  uint8_t bNumInterfaces = 0;
};

// An opened device. Interfaces it claimed are released when it goes.
class DeviceHandle {
 public:
  virtual ~DeviceHandle() = default;
  virtual void ClaimInterface(int number) = 0;
  // One synchronous bulk transfer of up to `length` bytes on `endpoint` (bit 7 set: IN). Returns
  // libusb's result; `transferred` holds the bytes moved, also after a time-out.
  virtual int BulkTransfer(uint8_t endpoint, uint8_t* data, int length, int* transferred, unsigned timeoutMs) = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual DeviceDescriptor GetDeviceDescriptor() = 0;
  // The configuration whose bConfigurationValue is `value`.
  virtual ConfigDescriptor GetConfigDescriptor(uint8_t value) = 0;
  virtual std::shared_ptr<DeviceHandle> Open() = 0;
};

class Context {
 public:
  virtual ~Context() = default;
  // The devices present now, in the system's order.
  virtual std::vector<std::shared_ptr<Device>> GetDeviceList() = 0;
};

// A new context; `logLevel` is libusb's (0: no messages of its own).
std::shared_ptr<Context> Init(int logLevel);

}  // namespace Quillon::Usb
