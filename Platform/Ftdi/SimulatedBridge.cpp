/*
 * Implements the bridge's wiring, pin and fault knobs, and the choice of which device set the
 * driver lists. Every knob takes the State mutex, so a test thread and the driver functions see
 * one consistent state. Attaching a target adds it once to the attached list and calls its Attach
 * outside the lock; the bus-specific method then stores it as the SPI target, an address's target
 * or the I2C default. The device set comes from the innermost ScopedSimulatedDevices, which saves
 * and restores the set installed before it, or else from the selection variable. MakeBridgeSetup
 * parses that variable once into a registered factory and its options, and a failure is kept and
 * rethrown on every later call.
 */
#include "Platform/Ftdi/SimulatedBridge.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "Common/EnvironmentVariables.hpp"
#include "Platform/Ftdi/BridgeTargets.hpp"
#include "Platform/Ftdi/SimulatedBridgeState.hpp"

namespace Quillon::Platform::Ftdi {

SimulatedBridge::SimulatedBridge() : state_(std::make_unique<State>()) {}

SimulatedBridge::~SimulatedBridge() {
  // Attach keeps duplicates out of the list, so each distinct target is detached exactly once,
  // even one wired to several addresses or buses.
  for (const auto& target : state_->attached) target->Detach();
}

void SimulatedBridge::Attach(const std::shared_ptr<BridgeTarget>& target) {
  {
    std::lock_guard lock(state_->mutex);
    auto& attached = state_->attached;
    // A target already attached, such as one serving two I2C addresses, returns here before its
    // Attach, so Attach runs once per bridge.
    if (std::find(attached.begin(), attached.end(), target) != attached.end()) return;
    attached.push_back(target);
  }
  // Called after the lock is released, so a target's Attach may call back into the bridge, for
  // example DriveInterruptLine, without blocking on the non-recursive mutex.
  target->Attach(*this);
}

void SimulatedBridge::AttachSpi(std::shared_ptr<BridgeTarget> target) {
  // Attach takes and releases the mutex itself, so the lock below is taken only after it returns.
  Attach(target);
  std::lock_guard lock(state_->mutex);
  state_->spiTarget = std::move(target);
}

void SimulatedBridge::AttachI2c(uint8_t address, std::shared_ptr<BridgeTarget> target) {
  Attach(target);
  std::lock_guard lock(state_->mutex);
  // A later target at the same address replaces the earlier one in the map, but the replaced
  // target stays in the attached list and is still detached at destruction.
  state_->i2cTargets[address] = std::move(target);
}

void SimulatedBridge::AttachI2cDefault(std::shared_ptr<BridgeTarget> target) {
  Attach(target);
  std::lock_guard lock(state_->mutex);
  state_->i2cDefault = std::move(target);
}

void SimulatedBridge::DriveInterruptLine(bool level) {
  std::lock_guard lock(state_->mutex);
  state_->DriveInterrupt(level);
}

void SimulatedBridge::RaiseInterrupt() {
  std::lock_guard lock(state_->mutex);
  // Edge triggers first drive the line to the far side so that the second drive is an edge: with a
  // rising trigger and the line already high, false then true gives exactly one raise. Level
  // triggers raise on every drive, so one drive is enough.
  switch (state_->trigger) {
    case GPIO_TRIGGER_RISING:
      state_->DriveInterrupt(false);
      state_->DriveInterrupt(true);
      break;
    case GPIO_TRIGGER_FALLING:
      state_->DriveInterrupt(true);
      state_->DriveInterrupt(false);
      break;
    case GPIO_TRIGGER_LEVEL_HIGH:
      state_->DriveInterrupt(true);
      break;
    case GPIO_TRIGGER_LEVEL_LOW:
      state_->DriveInterrupt(false);
      break;
  }
}

bool SimulatedBridge::InterruptLine() const {
  std::lock_guard lock(state_->mutex);
  return state_->interrupt;
}

bool SimulatedBridge::EnableLine() const {
  std::lock_guard lock(state_->mutex);
  return state_->enable;
}

bool SimulatedBridge::InterruptLatched() const {
  std::lock_guard lock(state_->mutex);
  return state_->latched;
}

void SimulatedBridge::FailCall(std::string call, uint32_t status, int times, std::optional<BridgeInterface> on) {
  std::lock_guard lock(state_->mutex);
  // `times` becomes the remaining count: TakeFault only decrements positive counts and skips zero,
  // so kAlways (-1) never runs out.
  state_->faults.push_back(State::Fault{std::move(call), status, times, on});
}

void SimulatedBridge::ClearFaults() {
  std::lock_guard lock(state_->mutex);
  state_->faults.clear();
}

void SimulatedBridge::SetI2cBusyPolls(int polls) {
  std::lock_guard lock(state_->mutex);
  state_->busyPolls = polls;
}

void SimulatedBridge::SetTransferShortfall(uint16_t bytes) {
  std::lock_guard lock(state_->mutex);
  state_->shortfall = bytes;
}

BridgeRecord SimulatedBridge::Record() const {
  std::lock_guard lock(state_->mutex);
  return state_->record;
}

int SimulatedBridge::OpenInterfaces() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<int>(std::count_if(state_->interfaces.begin(), state_->interfaces.end(),
                                        [](const State::Interface& i) { return i.open; }));
}

// Both entries share one bridge, and the serial number gets a suffix per interface: "FT4222" at
// location 5 lists "FT4222A" at 5 and "FT4222B" at 6.
std::shared_ptr<SimulatedBridge> SimulatedDevices::AddFt4222(uint32_t locationId, const std::string& serialNumber) {
  auto bridge = std::make_shared<SimulatedBridge>();
  AddEntry(DeviceEntry{.locationId = locationId, .serialNumber = serialNumber + "A", .description = "FT4222 A"}, bridge,
           BridgeInterface::Data);
  AddEntry(DeviceEntry{.locationId = locationId + 1, .serialNumber = serialNumber + "B", .description = "FT4222 B"},
           bridge, BridgeInterface::Gpio);
  return bridge;
}

void SimulatedDevices::AddEntry(DeviceEntry info, std::shared_ptr<SimulatedBridge> bridge, BridgeInterface opens) {
  entries_.push_back(Entry{std::move(info), std::move(bridge), opens});
}

namespace {

// Process-wide selection, guarded by its own mutex; an installed set wins over the environment,
// and a non-empty environmentError is rethrown until reset.
struct Selection {
  std::mutex mutex;
  std::shared_ptr<SimulatedDevices> installed;  // innermost ScopedSimulatedDevices
  bool environmentRead = false;
  std::shared_ptr<SimulatedDevices> fromEnvironment;
  std::string environmentError;
};

Selection& TheSelection() {
  // A function-local static is built on first use, so set-ups registered by static objects in
  // other translation units find it ready whatever the initialisation order.
  static Selection selection;
  return selection;
}

struct SetupRegistry {
  std::mutex mutex;
  std::map<std::string, SetupFactory> factories{{"echo", MakeEchoSetup}};
};

SetupRegistry& TheRegistry() {
  static SetupRegistry registry;
  return registry;
}

}  // namespace

ScopedSimulatedDevices::ScopedSimulatedDevices(std::shared_ptr<SimulatedDevices> devices) {
  Selection& selection = TheSelection();
  std::lock_guard lock(selection.mutex);
  // The previous set is kept so the destructor can restore it, which lets scopes nest as long as
  // they end in reverse order of creation.
  previous_ = std::exchange(selection.installed, std::move(devices));
}

ScopedSimulatedDevices::~ScopedSimulatedDevices() {
  Selection& selection = TheSelection();
  std::lock_guard lock(selection.mutex);
  selection.installed = std::move(previous_);
}

std::shared_ptr<SimulatedDevices> CurrentSimulatedDevices() {
  Selection& selection = TheSelection();
  std::lock_guard lock(selection.mutex);
  // An installed set is returned even when the environment selection failed, so tests are
  // unaffected by a bad variable.
  if (selection.installed) return selection.installed;
  if (!selection.environmentRead) {
    // Read once, as a driver library reads its configuration when it is first loaded.
    selection.environmentRead = true;
    // An unset variable leaves fromEnvironment null, and the driver then lists no device.
    if (const auto text = Environment::Get(kBridgeSelectionVariable)) {
      try {
        selection.fromEnvironment = MakeBridgeSetup(*text);
      } catch (const std::exception& e) {
        selection.environmentError = std::string(kBridgeSelectionVariable) + ": " + e.what();
      }
    }
  }
  // Checked on every call, not only the first, so each driver call reports the bad selection.
  if (!selection.environmentError.empty()) throw std::runtime_error(selection.environmentError);
  return selection.fromEnvironment;
}

// Leaves any installed scoped set in place.
void ResetBridgeSelectionForTesting() {
  Selection& selection = TheSelection();
  std::lock_guard lock(selection.mutex);
  selection.environmentRead = false;
  selection.fromEnvironment.reset();
  selection.environmentError.clear();
}

void RegisterBridgeSetup(const std::string& name, SetupFactory factory) {
  SetupRegistry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  registry.factories[name] = std::move(factory);
}

std::shared_ptr<SimulatedDevices> MakeBridgeSetup(std::string_view selection) {
  const std::string text(selection);
  // "echo:a=1,b=2" gives name "echo" and options a="1", b="2"; without a colon, the whole text is
  // the name.
  const size_t colon = text.find(':');
  const std::string name = text.substr(0, colon);
  SetupOptions options;
  if (colon != std::string::npos) {
    std::string_view rest = std::string_view(text).substr(colon + 1);
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      const std::string_view item = rest.substr(0, comma);
      const size_t equals = item.find('=');
      // An empty item ("a=1,,b=2") or an empty key ("=1") is rejected. A trailing comma ends the
      // loop quietly, a repeated key keeps its last value, and only the first '=' splits, so a
      // value may itself contain '='.
      if (equals == std::string_view::npos || equals == 0) {
        throw std::runtime_error("simulated bridge selection '" + text + "': option '" + std::string(item) +
                                 "' is not key=value");
      }
      options[std::string(item.substr(0, equals))] = std::string(item.substr(equals + 1));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  SetupFactory factory;
  std::string known;
  {
    SetupRegistry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    if (const auto found = registry.factories.find(name); found != registry.factories.end()) factory = found->second;
    // Map order gives the known names alphabetically for the error message.
    for (const auto& entry : registry.factories) known += (known.empty() ? "" : ", ") + entry.first;
  }
  if (!factory) {
    throw std::runtime_error("unknown simulated bridge set-up '" + name + "' (known: " + known + ")");
  }
  // The factory runs after the registry lock is released, so it may register set-ups itself.
  return factory(options);
}

void CheckSetupOptions(const std::string& setup, const SetupOptions& options,
                       std::initializer_list<std::string> known) {
  for (const auto& option : options) {
    // Only unknown keys are refused; a factory falls back for keys that are absent.
    if (std::find(known.begin(), known.end(), option.first) == known.end()) {
      throw std::runtime_error("simulated bridge set-up '" + setup + "' has no option '" + option.first + "'");
    }
  }
}

uint32_t UnsignedSetupOption(const std::string& setup, const SetupOptions& options, const std::string& key,
                             uint32_t fallback) {
  const auto found = options.find(key);
  if (found == options.end()) return fallback;
  const std::string& text = found->second;
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Rejects empty text, a sign or other non-digit, trailing text as in "12x", and overflow past
  // 4294967295 (from_chars reports result_out_of_range).
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    throw std::runtime_error("simulated bridge set-up '" + setup + "': option " + key + "=" + text +
                             " is not an unsigned 32-bit decimal number");
  }
  return value;
}

}  // namespace Quillon::Platform::Ftdi
