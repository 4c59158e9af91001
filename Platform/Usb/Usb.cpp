/*
 * This file puts libusb behind the Usb object layer, and Init chooses it unless a simulated bus is
 * selected. Each handle holds its device and each device holds its context through shared_ptr, so
 * libusb_exit runs only after every device and handle has gone. Each wrapper frees its libusb
 * resource in its destructor, and failed libusb calls become Error exceptions carrying the libusb
 * code.
 */
#include "Platform/Usb/Usb.hpp"

#include <libusb.h>

#include "Platform/Usb/SimulatedUsb.hpp"

namespace Quillon::Usb {

// The Usb result constants must equal libusb's codes, because libusb results are returned
// unchanged through the same int that simulated functions use.
static_assert(kSuccess == LIBUSB_SUCCESS && kErrorIo == LIBUSB_ERROR_IO && kErrorNoDevice == LIBUSB_ERROR_NO_DEVICE &&
              kErrorNotFound == LIBUSB_ERROR_NOT_FOUND && kErrorTimeout == LIBUSB_ERROR_TIMEOUT &&
              kErrorPipe == LIBUSB_ERROR_PIPE && kErrorOverflow == LIBUSB_ERROR_OVERFLOW);

std::string ErrorName(int code) { return libusb_error_name(code); }

namespace {

class LibusbContext;
class LibusbDevice;

class LibusbDeviceHandle final : public DeviceHandle {
 public:
  LibusbDeviceHandle(std::shared_ptr<LibusbDevice> device, libusb_device_handle* handle)
      : device_(std::move(device)), handle_(handle) {}
  ~LibusbDeviceHandle() override {
    // Claimed interfaces are released before the handle is closed.
    for (const int number : claimed_) libusb_release_interface(handle_, number);
    libusb_close(handle_);
  }
  LibusbDeviceHandle(const LibusbDeviceHandle&) = delete;
  LibusbDeviceHandle& operator=(const LibusbDeviceHandle&) = delete;

  void ClaimInterface(int number) override {
    if (const int result = libusb_claim_interface(handle_, number); result != LIBUSB_SUCCESS) {
      throw Error("libusb_claim_interface", result);
    }
    // An interface is recorded only after a successful claim, so the destructor releases only
    // those it holds.
    claimed_.push_back(number);
  }

  int BulkTransfer(uint8_t endpoint, uint8_t* data, int length, int* transferred, unsigned timeoutMs) override {
    *transferred = 0;
    // transferred is zeroed first, as in the simulated handle, so callers always see a defined
    // count.
    return libusb_bulk_transfer(handle_, endpoint, data, length, transferred, timeoutMs);
  }

 private:
  std::shared_ptr<LibusbDevice> device_;
  libusb_device_handle* handle_;
  std::vector<int> claimed_;
};

class LibusbDevice final : public Device, public std::enable_shared_from_this<LibusbDevice> {
 public:
  // Takes a reference of its own to `device`.
  LibusbDevice(std::shared_ptr<LibusbContext> context, libusb_device* device)
      : context_(std::move(context)), device_(libusb_ref_device(device)) {}
  // This drops the reference the constructor took with libusb_ref_device.
  ~LibusbDevice() override { libusb_unref_device(device_); }
  LibusbDevice(const LibusbDevice&) = delete;
  LibusbDevice& operator=(const LibusbDevice&) = delete;

  DeviceDescriptor GetDeviceDescriptor() override {
    libusb_device_descriptor descriptor{};
    if (const int result = libusb_get_device_descriptor(device_, &descriptor); result != LIBUSB_SUCCESS) {
      throw Error("libusb_get_device_descriptor", result);
    }
    return {descriptor.idVendor, descriptor.idProduct, descriptor.bNumConfigurations};
  }

  ConfigDescriptor GetConfigDescriptor(uint8_t value) override {
    libusb_config_descriptor* config = nullptr;
    if (const int result = libusb_get_config_descriptor_by_value(device_, value, &config); result != LIBUSB_SUCCESS) {
      throw Error("libusb_get_config_descriptor_by_value", result);
    }
    // The fields are copied before libusb's allocated descriptor is freed.
    const ConfigDescriptor copy{config->bConfigurationValue, config->bNumInterfaces};
    libusb_free_config_descriptor(config);
    return copy;
  }

  std::shared_ptr<DeviceHandle> Open() override {
    libusb_device_handle* handle = nullptr;
    if (const int result = libusb_open(device_, &handle); result != LIBUSB_SUCCESS) throw Error("libusb_open", result);
    // shared_from_this works here because GetDeviceList creates every LibusbDevice with
    // make_shared. The handle then keeps the device alive.
    return std::make_shared<LibusbDeviceHandle>(shared_from_this(), handle);
  }

 private:
  std::shared_ptr<LibusbContext> context_;
  libusb_device* device_;
};

class LibusbContext final : public Context, public std::enable_shared_from_this<LibusbContext> {
 public:
  explicit LibusbContext(int logLevel) {
    if (const int result = libusb_init(&context_); result != LIBUSB_SUCCESS) throw Error("libusb_init", result);
    // The result of libusb_set_option is not checked.
    libusb_set_option(context_, LIBUSB_OPTION_LOG_LEVEL, logLevel);
  }
  ~LibusbContext() override { libusb_exit(context_); }
  LibusbContext(const LibusbContext&) = delete;
  LibusbContext& operator=(const LibusbContext&) = delete;

  std::vector<std::shared_ptr<Device>> GetDeviceList() override {
    libusb_device** list = nullptr;
    // Each LibusbDevice takes its own reference before the list is freed with unref set to 1, so
    // the devices outlive the list. If construction throws, the list is still freed before
    // rethrowing.
    const ssize_t count = libusb_get_device_list(context_, &list);
    if (count < 0) throw Error("libusb_get_device_list", static_cast<int>(count));
    std::vector<std::shared_ptr<Device>> devices;
    try {
      devices.reserve(static_cast<size_t>(count));
      for (ssize_t i = 0; i < count; ++i)
        devices.push_back(std::make_shared<LibusbDevice>(shared_from_this(), list[i]));
    } catch (...) {
      libusb_free_device_list(list, 1);
      throw;
    }
    libusb_free_device_list(list, 1);
    return devices;
  }

 private:
  libusb_context* context_ = nullptr;
};

}  // namespace

std::shared_ptr<Context> Init(int logLevel) {
  // A selected simulated bus takes precedence and ignores logLevel. A bad selection throws from
  // here instead of falling back to libusb.
  if (auto simulated = MakeSelectedSimulatedBus()) return simulated;
  return std::make_shared<LibusbContext>(logLevel);
}

}  // namespace Quillon::Usb
