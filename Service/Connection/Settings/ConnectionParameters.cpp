/*
 * Fills ConnectionParameters from one parameter section by looking each key up by its FNV-1a hash
 * and reading the first element of the array found. A key that yields no value leaves its field as
 * it is. Relative firmware paths are resolved as they are read. Range checks throw partway
 * through, so fields parsed before the failing key keep their new values.
 */
#include "Service/Connection/Settings/ConnectionParameters.hpp"

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/Serialization/NarrowedParameter.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Service/Connection/WrenDrivers/WrenAddresses.hpp"

namespace Quillon {
namespace {

using Serialization::Fnv1a32;

// Sections store values under the 32-bit FNV-1a hash of the key, not under the key string.
const Serialization::VariantArray* Find(const Serialization::ParameterSection* section, const std::string& key) {
  return Serialization::FindParameterValueById(section, Fnv1a32(key));
}

std::optional<std::string> StringOf(const Serialization::ParameterSection* section, const std::string& key) {
  return Serialization::GetStringAt(Find(section, key), 0);
}

std::optional<int32_t> Int32Of(const Serialization::ParameterSection* section, const std::string& key) {
  return Serialization::GetInt32At(Find(section, key), 0);
}

// Leaves `field` untouched when the key yields no Int32; a value that is read is cast straight to
// uint32_t.
void ReadUnsigned(const Serialization::ParameterSection* section, const std::string& key, uint32_t& field) {
  if (const auto value = Int32Of(section, key)) field = static_cast<uint32_t>(*value);
}

// The lookup is remembered before the value is checked, so that CheckedUnsignedParameter can name
// the key when it refuses the value for Pin's type.
template <class Pin>
void ReadPin(const Serialization::ParameterSection* section, const std::string& key, Pin& pin) {
  const Serialization::VariantArray* found = Find(section, key);
  // Looked up by id: remembered by key, so that a refused value names it.
  Serialization::detail::RememberLookup(found, Fnv1a32(key), key.c_str());
  if (const auto value = Serialization::GetInt32At(found, 0)) Serialization::CheckedUnsignedParameter(pin, *value);
}

}  // namespace

// For example, "fw/a.bin" with rootdir "/flows" gives "/flows/fw/a.bin", while "/opt/a.bin" is
// returned unchanged.
std::filesystem::path ResolveFirmwarePath(const std::string& text, const Corvane::FlowContext& context) {
  const std::filesystem::path path(text);
  if (path.is_absolute()) return path;
  if (!context.rootdir.empty()) return std::filesystem::path(context.rootdir) / path;
  return std::filesystem::absolute(path);
}

void ParseConnectionSection(ConnectionParameters& settings, const Corvane::FlowContext& context,
                            const Serialization::ParameterSection* section) {
  // Empty strings are skipped, so an empty value never replaces a path with the bare root
  // directory.
  if (const auto path = StringOf(section, "BA22FirmwarePath"); path && !path->empty()) {
    settings.BA22FirmwarePath = ResolveFirmwarePath(*path, context);
  }
  // The key for each chip is the base key with WrenChipDesignator(i) appended, one key for each i
  // from 0 to 9.
  for (uint32_t i = 0; i <= 9; ++i) {
    const std::string designator = WrenChipDesignator(i);
    if (const auto path = StringOf(section, "BA22FirmwarePath" + designator); path && !path->empty()) {
      settings.ChipFirmwarePaths[designator] = ResolveFirmwarePath(*path, context);
    }
  }
  // Presence is tested first so that an absent key leaves the optional empty instead of setting it
  // to 0.
  if (Int32Of(section, "IRQPin")) {
    uint8_t pin = 0;
    ReadPin(section, "IRQPin", pin);  // a value outside 0..255 is refused naming the key
    settings.IRQPin = pin;
  }
  if (const auto flag = Serialization::GetBoolAt(Find(section, "DoStressTest"), 0)) settings.DoStressTest = *flag;
  ReadUnsigned(section, "StressTestSpeed", settings.StressTestSpeed);
  ReadUnsigned(section, "SpiSpeed", settings.SpiSpeed);
  ReadUnsigned(section, "I2cSpeed", settings.I2cSpeed);
  // The bridge takes a byte: an address outside 0 .. 255 would reach another target.
  if (const auto address = Int32Of(section, "I2cTargetAddress"))
    settings.I2cTargetAddress =
        Serialization::Narrowed<uint8_t>(*address, Serialization::ReadingNodePrefix(), "I2cTargetAddress");
  if (auto text = StringOf(section, "CommunicationInterface")) settings.CommunicationInterface = std::move(*text);
  // For example, 0 or 70000 throws, while 50001 is stored.
  if (const auto port = Int32Of(section, "SimPort")) {
    // Stored unchecked, a port outside the TCP range would wrap to another one.
    if (*port < 1 || *port > 65535) {
      Corvane::ThrowFlowConfigurationError("Connection parameter SimPort must lie in 1 to 65535, got " +
                                           std::to_string(*port));
    }
    settings.SimPort = static_cast<uint32_t>(*port);
  }
  // SpiDevice is read before HostInterfaceId, so when both keys are present HostInterfaceId's
  // value wins.
  if (auto device = StringOf(section, "SpiDevice")) {
    settings.HostInterfaceId = std::move(*device);
    CVLOG(LogLevel::Warning) << "The connection parameter SpiDevice is deprecated. "
                             << "Use HostInterfaceId instead.";
  }
  ReadPin(section, "HostGpioEnablePin", settings.GpioSettings.enablePin);
  ReadPin(section, "HostGpioDebugPin", settings.GpioSettings.debugPin);
  ReadPin(section, "HostGpioIrqPin", settings.GpioSettings.irqPin);
  if (auto id = StringOf(section, "HostInterfaceId")) settings.HostInterfaceId = std::move(*id);
}

}  // namespace Quillon
