#pragma once
// Choosing and reading the BA22 firmware file of a chip.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "Service/Connection/Settings/ConnectionParameters.hpp"

namespace Quillon {
namespace BA22ConnectionCommon {

// The chip-specific path of the chip's designator ("IC003"), else BA22FirmwarePath; throws
// FlowConfigurationError "No chip specific FW for chip id IC003 and no default FW path set".
std::filesystem::path SelectFirmwarePath(const ConnectionParameters& settings, uint32_t chipId);

// Reads the whole file into settings.FirmwareImage and returns it; throws FlowConfigurationError
// "Could not find FW at <path>" when it cannot be opened (or is no regular file).
std::span<const uint8_t> ReadFirmware(ConnectionParameters& settings, const std::filesystem::path& path);

}  // namespace BA22ConnectionCommon

// The last '_'-separated piece of the selected file's stem: "v1.4" for fw_ba22_v1.4.bin.
std::string FirmwareDescription(const ConnectionParameters& settings, uint32_t chipId);

}  // namespace Quillon
