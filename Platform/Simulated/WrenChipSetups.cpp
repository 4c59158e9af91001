// The CORVANE_SIM_BRIDGE set-ups with a simulated Wren chip, and the firmwares they can run.
#include <algorithm>
#include <stdexcept>

#include "Platform/Simulated/SimulatedWrenChip.hpp"

namespace Quillon::Platform::Simulated {
namespace {

// Holds the option keys a firmware accepts beyond the set-up's own keys, and the factory that
// builds the firmware from the set-up's whole options map.
struct FirmwareEntry {
  std::vector<std::string> optionKeys;
  WrenFirmwareFactory factory;
};

struct FirmwareRegistry {
  std::mutex mutex;
  std::map<std::string, FirmwareEntry> firmwares;
};

// The registry is a function-local static, so it is built on first use; registrations made from
// other static initialisers therefore never find it unconstructed.
FirmwareRegistry& TheFirmwares() {
  static FirmwareRegistry registry;
  return registry;
}

// Returns a copy of the entry, so the caller can use it after the lock is released, and a later
// registration under the same name leaves that copy unchanged.
std::optional<FirmwareEntry> FindFirmware(const std::string& name) {
  FirmwareRegistry& registry = TheFirmwares();
  std::lock_guard lock(registry.mutex);
  const auto found = registry.firmwares.find(name);
  if (found == registry.firmwares.end()) return std::nullopt;
  return found->second;
}

// Lists the names in map order, joined by ", ": for "b" and "a" this gives "a, b", and for an
// empty registry it gives "none".
std::string KnownFirmwares() {
  FirmwareRegistry& registry = TheFirmwares();
  std::lock_guard lock(registry.mutex);
  std::string known;
  for (const auto& entry : registry.firmwares) known += (known.empty() ? "" : ", ") + entry.first;
  return known.empty() ? "none" : known;
}

// These objects register the three set-up names during static initialisation. Each one forwards
// its name to MakeWrenSetup.
const Ftdi::BridgeSetupRegistration kSpi("wren-spi", [](const Ftdi::SetupOptions& options) {
  return MakeWrenSetup("wren-spi", options);
});
const Ftdi::BridgeSetupRegistration kQSpi("wren-qspi", [](const Ftdi::SetupOptions& options) {
  return MakeWrenSetup("wren-qspi", options);
});
const Ftdi::BridgeSetupRegistration kI2c("wren-i2c", [](const Ftdi::SetupOptions& options) {
  return MakeWrenSetup("wren-i2c", options);
});

}  // namespace

// Registering a name again replaces the earlier entry, because the map is assigned through
// operator[].
void RegisterSimulatedWrenFirmware(const std::string& name, std::vector<std::string> optionKeys,
                                   WrenFirmwareFactory factory) {
  FirmwareRegistry& registry = TheFirmwares();
  std::lock_guard lock(registry.mutex);
  registry.firmwares[name] = FirmwareEntry{std::move(optionKeys), std::move(factory)};
}

std::shared_ptr<Ftdi::SimulatedDevices> MakeWrenSetup(const std::string& setup, const Ftdi::SetupOptions& options,
                                                      std::shared_ptr<SimulatedWrenChip>* chip) {
  // The set-up name is checked before any option is read, so an unknown name throws even when the
  // options are bad too.
  const bool i2c = setup == "wren-i2c";
  if (!i2c && setup != "wren-spi" && setup != "wren-qspi") {
    throw std::runtime_error("no simulated Wren set-up '" + setup + "' (known: wren-spi, wren-qspi, wren-i2c)");
  }
  std::optional<FirmwareEntry> firmware;
  // The firmware is looked up before the keys are checked, because its option keys widen the set
  // of accepted keys.
  if (const auto name = options.find("firmware"); name != options.end()) {
    firmware = FindFirmware(name->second);
    if (!firmware) {
      throw std::runtime_error("simulated bridge set-up '" + setup + "': no simulated Wren firmware '" + name->second +
                               "' (known: " + KnownFirmwares() + ")");
    }
  }
  for (const auto& [key, value] : options) {
    // Each set-up owns loc, chipid and firmware. I2C also owns addr, and SPI and QSPI own
    // lsbfirst. So "addr" on wren-spi is refused unless the chosen firmware lists it.
    const bool own = key == "loc" || key == "chipid" || key == "firmware" || (i2c ? key == "addr" : key == "lsbfirst");
    if (!own && (!firmware || std::find(firmware->optionKeys.begin(), firmware->optionKeys.end(), key) ==
                                  firmware->optionKeys.end())) {
      throw std::runtime_error("simulated bridge set-up '" + setup + "' has no option '" + key + "'");
    }
  }
  SimulatedWrenChipOptions chipOptions;
  chipOptions.chipId = Ftdi::UnsignedSetupOption(setup, options, "chipid", chipOptions.chipId);
  // lsbfirst defaults to 1, and only 0 or 1 pass the check below.
  const uint32_t lsbFirst = Ftdi::UnsignedSetupOption(setup, options, "lsbfirst", 1);
  if (lsbFirst > 1) throw std::runtime_error("simulated bridge set-up '" + setup + "': lsbfirst must be 0 or 1");
  chipOptions.lsbFirst = lsbFirst == 1;
  chipOptions.spiLines = setup == "wren-qspi" ? 4 : 1;
  // addr is read and checked on every set-up but used only for I2C. It defaults to 90, and values
  // above 0x7F are refused so the cast to uint8_t below loses nothing.
  const uint32_t address = Ftdi::UnsignedSetupOption(setup, options, "addr", 90);
  if (address > 0x7F) throw std::runtime_error("simulated bridge set-up '" + setup + "': addr must be below 128");

  auto devices = std::make_shared<Ftdi::SimulatedDevices>();
  // loc defaults to 4096, and the bridge is labelled "WREN".
  auto bridge = devices->AddFt4222(Ftdi::UnsignedSetupOption(setup, options, "loc", 4096), "WREN");
  auto wren = std::make_shared<SimulatedWrenChip>(chipOptions);
  // The firmware is installed before the chip is attached to the bridge. The factory receives the
  // full options map, including the set-up's own keys.
  if (firmware) wren->SetFirmware(firmware->factory(options));
  if (i2c) {
    bridge->AttachI2c(static_cast<uint8_t>(address), wren);
  } else {
    bridge->AttachSpi(wren);
  }
  // Handing the chip back through the optional out-parameter lets the caller reach the chip
  // directly while the returned devices keep their own reference to it.
  if (chip != nullptr) *chip = wren;
  return devices;
}

}  // namespace Quillon::Platform::Simulated
