/*
 * This is a simulated USB stack behind the Context, Device and DeviceHandle interfaces.
 * SimulatedBus keeps a shared State holding the device list and the call log, and every device and
 * handle it hands out keeps that State alive. Handles pass bulk transfers to their device's
 * SimulatedFunction. ScriptedPackets and QlrpcUsbTarget each guard their own state with a mutex
 * and a condition variable, so an IN transfer can block until data arrives or it times out.
 * MakeUsbSetup builds a bus from a selection text, and MakeSelectedSimulatedBus builds one from
 * the environment variable, which it reads only once.
 */
#include "Platform/Usb/SimulatedUsb.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "Common/EnvironmentVariables.hpp"
#include "Common/LittleEndian.hpp"
#include "Platform/SimulationSelection.hpp"

namespace Quillon::Usb {

// --- the bus ------------------------------------------------------------------------------------

struct SimulatedBus::State {
  struct Entry {
    SimulatedDeviceIds ids;
    std::shared_ptr<SimulatedFunction> function;
  };
  // The mutex is mutable so the const Calls() can lock it; it guards both `devices` and `calls`.
  mutable std::mutex mutex;
  std::vector<Entry> devices;
  std::vector<std::string> calls;

  // Note takes the lock itself, and the mutex is not recursive, so it must not be called while
  // `mutex` is held.
  void Note(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
};

namespace {

class SimulatedHandle final : public DeviceHandle {
 public:
  SimulatedHandle(std::shared_ptr<SimulatedBus::State> bus, size_t index, std::shared_ptr<SimulatedFunction> function)
      : bus_(std::move(bus)), index_(index), function_(std::move(function)) {}
  // Each claimed interface is logged as released when the handle is destroyed, mirroring a real
  // handle; the function object is not told.
  ~SimulatedHandle() override {
    for (const int number : claimed_) bus_->Note("release " + std::to_string(index_) + ":" + std::to_string(number));
  }

  void ClaimInterface(int number) override {
    // Only interface 0 exists. Any other number throws with kErrorNotFound and logs nothing.
    // Claiming 0 twice logs two releases later.
    if (number != 0) throw Error("libusb_claim_interface", kErrorNotFound);
    bus_->Note("claim " + std::to_string(index_) + ":" + std::to_string(number));
    claimed_.push_back(number);
  }

  int BulkTransfer(uint8_t endpoint, uint8_t* data, int length, int* transferred, unsigned timeoutMs) override {
    *transferred = 0;
    // transferred is zeroed before delegating, so a function that returns early still leaves 0.
    return function_->BulkTransfer(endpoint, data, length, transferred, timeoutMs);
  }

 private:
  std::shared_ptr<SimulatedBus::State> bus_;
  // The index is the device's position in the bus list and appears only in the call log.
  size_t index_;
  std::shared_ptr<SimulatedFunction> function_;
  std::vector<int> claimed_;
};

class SimulatedDevice final : public Device {
 public:
  SimulatedDevice(std::shared_ptr<SimulatedBus::State> bus, size_t index, SimulatedDeviceIds ids,
                  std::shared_ptr<SimulatedFunction> function)
      : bus_(std::move(bus)), index_(index), ids_(ids), function_(std::move(function)) {}

  DeviceDescriptor GetDeviceDescriptor() override { return {ids_.vendorId, ids_.productId, 1}; }

  // Only configuration 1 exists, with one interface, matching the single configuration
  // GetDeviceDescriptor reports.
  ConfigDescriptor GetConfigDescriptor(uint8_t value) override {
    if (value != 1) throw Error("libusb_get_config_descriptor_by_value", kErrorNotFound);
    return {1, 1};
  }

  std::shared_ptr<DeviceHandle> Open() override {
    bus_->Note("open " + std::to_string(index_));
    // Every Open makes a new handle sharing the device's function, so handles on one device share
    // its queued state.
    return std::make_shared<SimulatedHandle>(bus_, index_, function_);
  }

 private:
  std::shared_ptr<SimulatedBus::State> bus_;
  size_t index_;
  SimulatedDeviceIds ids_;
  std::shared_ptr<SimulatedFunction> function_;
};

}  // namespace

SimulatedBus::SimulatedBus() : state_(std::make_shared<State>()) {}

void SimulatedBus::AddDevice(SimulatedDeviceIds ids, std::shared_ptr<SimulatedFunction> function) {
  std::lock_guard lock(state_->mutex);
  state_->devices.push_back({ids, std::move(function)});
}

// New Device objects are made on each call, but the functions are shared, so a device's state
// carries over from one list to the next.
std::vector<std::shared_ptr<Device>> SimulatedBus::GetDeviceList() {
  std::lock_guard lock(state_->mutex);
  std::vector<std::shared_ptr<Device>> devices;
  for (size_t i = 0; i < state_->devices.size(); ++i) {
    devices.push_back(
        std::make_shared<SimulatedDevice>(state_, i, state_->devices[i].ids, state_->devices[i].function));
  }
  return devices;
}

std::vector<std::string> SimulatedBus::Calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

// --- scripted packets ----------------------------------------------------------------------------

void ScriptedPackets::Push(std::vector<uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  items_.push_back({std::move(bytes), kSuccess});
  // notify_all wakes an IN transfer waiting for an item.
  changed_.notify_all();
}

void ScriptedPackets::PushResult(int result) {
  std::lock_guard lock(mutex_);
  items_.push_back({{}, result});
  changed_.notify_all();
}

// Unplugging cannot be undone.
void ScriptedPackets::Unplug() {
  std::lock_guard lock(mutex_);
  unplugged_ = true;
  changed_.notify_all();
}

int ScriptedPackets::BulkTransfer(uint8_t endpoint, uint8_t* data, int length, int* transferred, unsigned timeoutMs) {
  std::unique_lock lock(mutex_);
  *transferred = 0;
  if (unplugged_) return kErrorNoDevice;
  // OUT transfers, those with endpoint bit 7 clear, never block. A negative length is copied as
  // zero bytes.
  if ((endpoint & 0x80) == 0) {
    out_.emplace_back(endpoint, std::vector<uint8_t>(data, data + std::max(length, 0)));
    *transferred = length;
    return kSuccess;
  }
  // The length is recorded before waiting, so WaitForInTransfers also counts a transfer that then
  // blocks. notify_all wakes such waiters.
  inLengths_.push_back(length);
  changed_.notify_all();
  const bool ready =
      changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return unplugged_ || !items_.empty(); });
  // Unplugging wins over a queued item, because it is checked before `ready`.
  if (unplugged_) return kErrorNoDevice;
  if (!ready) return kErrorTimeout;
  Item item = std::move(items_.front());
  items_.pop_front();
  // Suppose a 10-byte item meets a 4-byte transfer. Then 4 bytes are copied and kErrorOverflow is
  // returned, and the other 6 bytes are lost with the popped item. A PushResult item copies
  // nothing.
  const size_t fits = std::min(item.bytes.size(), static_cast<size_t>(std::max(length, 0)));
  if (fits > 0) std::memcpy(data, item.bytes.data(), fits);
  *transferred = static_cast<int>(fits);
  // A scripted result takes precedence over overflow.
  if (item.result != kSuccess) return item.result;
  return fits < item.bytes.size() ? kErrorOverflow : kSuccess;
}

std::vector<int> ScriptedPackets::InLengths() const {
  std::lock_guard lock(mutex_);
  return inLengths_;
}

std::vector<std::pair<uint8_t, std::vector<uint8_t>>> ScriptedPackets::Out() const {
  std::lock_guard lock(mutex_);
  return out_;
}

bool ScriptedPackets::WaitForInTransfers(size_t count, unsigned safetyNetMs) const {
  std::unique_lock lock(mutex_);
  // This counts every IN transfer since the object was made, not only those after the call.
  return changed_.wait_for(lock, std::chrono::milliseconds(safetyNetMs), [&] { return inLengths_.size() >= count; });
}

// --- the QLRPC target ---------------------------------------------------------------------------

QlrpcUsbTarget::QlrpcUsbTarget(Platform::Simulated::QlrpcTargetOptions options, std::optional<uint32_t> unplugAfter)
    : core_(std::move(options)), unplugAfter_(unplugAfter), gone_(unplugAfter && *unplugAfter == 0) {}

int QlrpcUsbTarget::BulkTransfer(uint8_t endpoint, uint8_t* data, int length, int* transferred, unsigned timeoutMs) {
  *transferred = 0;
  // A negative length is refused before taking the lock, with nothing transferred.
  if (length < 0) return kErrorIo;
  std::unique_lock lock(mutex_);
  // Once the device is gone, both directions fail at once.
  if (gone_) return kErrorNoDevice;
  if (endpoint == kEndpointOut) {
    incoming_.insert(incoming_.end(), data, data + length);
    // Whole messages go to the core; a partial one waits for the next transfer.
    size_t at = 0;
    while (incoming_.size() - at >= 8) {
      // A message is 8 header bytes plus the 24-bit value Read24 returns from its first bytes. For
      // example, a value of 4 means a 12-byte message, and fewer than 12 bytes wait for more.
      const size_t size = 8 + size_t{LittleEndian::Read24(incoming_.data() + at)};
      if (incoming_.size() - at < size) break;
      core_.Receive({incoming_.data() + at, size});
      at += size;
    }
    // The consumed prefix is erased once, after the loop, leaving any partial message at the
    // front.
    incoming_.erase(incoming_.begin(), incoming_.begin() + static_cast<std::ptrdiff_t>(at));
    *transferred = length;
    // This wakes an IN transfer that may be waiting for a reply the core has just produced.
    changed_.notify_all();
    return kSuccess;
  }
  if (endpoint != kEndpointIn) return kErrorPipe;
  // A new reply is fetched only once the last one is fully handed out, so each reply starts at a
  // transfer boundary.
  if (outgoingAt_ == outgoing_.size()) {
    const bool ready = changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return core_.HasReply(); });
    std::optional<Platform::Simulated::QlrpcBytes> reply;
    // If the predicate timed out, or NextReply still gives nothing, the transfer reports
    // kErrorTimeout.
    if (ready) reply = core_.NextReply();
    if (!reply) return kErrorTimeout;
    outgoing_ = std::move(*reply);
    outgoingAt_ = 0;
  }
  // A 20-byte reply read with 16-byte transfers goes out as 16 and then 4, and the second piece
  // needs no wait.
  const size_t piece = std::min(outgoing_.size() - outgoingAt_, static_cast<size_t>(length));
  std::memcpy(data, outgoing_.data() + outgoingAt_, piece);
  outgoingAt_ += piece;
  *transferred = static_cast<int>(piece);
  // A data message (type 1) handed out whole counts towards the unplugging.
  if (unplugAfter_ && outgoingAt_ == outgoing_.size() && outgoing_.size() >= 8 && outgoing_[3] == 1 &&
      ++dataHandedOut_ >= *unplugAfter_) {
    // The transfer that hands out the Nth data message still succeeds; only later transfers find
    // the device gone. An unplugAfter of 0 sets gone_ in the constructor.
    gone_ = true;
  }
  return kSuccess;
}

// --- set-ups ------------------------------------------------------------------------------------

std::shared_ptr<SimulatedBus> MakeUsbSetup(std::string_view selection) {
  const Platform::SimulationSelection parsed = Platform::ParseSimulationSelection(selection, "simulated USB selection");
  if (parsed.name != "qlrpc") {
    throw std::runtime_error("unknown simulated USB set-up '" + parsed.name + "' (known: qlrpc)");
  }
  const std::string what = "simulated USB set-up 'qlrpc'";
  // Keys are checked against this list before any value is read, so a misspelt option throws
  // instead of being ignored.
  static const char* const kKeys[] = {"devices", "vid",        "pid",    "endok",  "unplugafter", "flows",
                                      "frames",  "framebytes", "status", "silent", "badframe",    "framefile"};
  for (const auto& [key, value] : parsed.options) {
    if (std::find_if(std::begin(kKeys), std::end(kKeys), [&](const char* known) { return key == known; }) ==
        std::end(kKeys)) {
      throw std::runtime_error(what + " has no option '" + key + "'");
    }
  }
  Platform::Simulated::QlrpcTargetOptions core;
  Platform::Simulated::ReadQlrpcTargetOptions(core, parsed.options, what, what);
  // endok is read here after the shared target options, and defaults to off.
  core.okAsEndOk = Platform::FlagSimulationOption(what, what, parsed.options, "endok", false);
  const uint32_t devices = Platform::UnsignedSimulationOption(what, parsed.options, "devices", 1);
  const uint32_t vendorId = Platform::UnsignedSimulationOption(what, parsed.options, "vid", 0x2FE3);
  const uint32_t productId = Platform::UnsignedSimulationOption(what, parsed.options, "pid", 0x0100);
  // unplugAfter stays empty unless the key is given; an empty value means the device is never
  // unplugged.
  std::optional<uint32_t> unplugAfter;
  if (parsed.options.count("unplugafter") != 0)
    unplugAfter = Platform::UnsignedSimulationOption(what, parsed.options, "unplugafter", 0);
  // devices=0 is allowed and gives an empty bus. The ids are checked so that the uint16_t casts
  // below keep them whole.
  if (devices > 16 || vendorId > 0xFFFF || productId > 0xFFFF) {
    throw std::runtime_error(what + ": devices must lie in 0 to 16, vid and pid in 0 to 65535");
  }
  auto bus = std::make_shared<SimulatedBus>();
  // Each device gets its own target, built from a copy of `core`, so targets share no state.
  for (uint32_t i = 0; i < devices; ++i) {
    bus->AddDevice({static_cast<uint16_t>(vendorId), static_cast<uint16_t>(productId)},
                   std::make_shared<QlrpcUsbTarget>(core, unplugAfter));
  }
  return bus;
}

std::shared_ptr<SimulatedBus> MakeSelectedSimulatedBus() {
  // Read once, as a driver library reads its configuration when it is first loaded.
  static const std::optional<std::string> selection = Environment::Get(kUsbSelectionVariable);
  if (!selection) return nullptr;
  try {
    return MakeUsbSetup(*selection);
  } catch (const std::exception& e) {
    // Every set-up error, parsing errors included, is prefixed with the variable's name.
    throw std::runtime_error(std::string(kUsbSelectionVariable) + ": " + e.what());
  }
}

}  // namespace Quillon::Usb
