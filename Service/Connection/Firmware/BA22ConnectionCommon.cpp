/*
 * Picks a chip's firmware file from the connection settings, reads it into the settings' own
 * buffer, and derives a short description from the file name. FirmwareDescription goes through the
 * same selection, so the description always names the file that would be read.
 */
#include "Service/Connection/Firmware/BA22ConnectionCommon.hpp"

#include <fstream>
#include <iterator>

#include "Core/CorvaneExceptions.hpp"
#include "Service/Connection/WrenDrivers/WrenAddresses.hpp"

namespace Quillon {
namespace BA22ConnectionCommon {

std::filesystem::path SelectFirmwarePath(const ConnectionParameters& settings, uint32_t chipId) {
  const std::string designator = WrenChipDesignator(chipId);
  // An entry present with an empty path counts as missing and falls through to the default path.
  if (const auto found = settings.ChipFirmwarePaths.find(designator);
      found != settings.ChipFirmwarePaths.end() && !found->second.empty()) {
    return found->second;
  }
  if (settings.BA22FirmwarePath) return *settings.BA22FirmwarePath;
  Corvane::ThrowFlowConfigurationError("No chip specific FW for chip id " + designator + " and no default FW path set");
}

std::span<const uint8_t> ReadFirmware(ConnectionParameters& settings, const std::filesystem::path& path) {
  std::error_code error;
  // A folder opens for reading on POSIX, but reads nothing.
  const bool regular = std::filesystem::is_regular_file(path, error);
  std::ifstream file(path, std::ios::binary);
  if (!regular || !file) Corvane::ThrowFlowConfigurationError("Could not find FW at " + path.string());
  // The image lives in settings.FirmwareImage, so the returned span stays valid only while that
  // vector is neither reassigned nor destroyed.
  settings.FirmwareImage.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  // Reaching end of file sets failbit, not badbit, so only a real read error throws here.
  if (file.bad()) Corvane::ThrowFlowConfigurationError("Could not read FW at " + path.string());
  return settings.FirmwareImage;
}

}  // namespace BA22ConnectionCommon

std::string FirmwareDescription(const ConnectionParameters& settings, uint32_t chipId) {
  const std::string stem = BA22ConnectionCommon::SelectFirmwarePath(settings, chipId).stem().string();
  const size_t underscore = stem.rfind('_');
  // A stem without '_' is returned whole: "fw" for fw.bin.
  return underscore == std::string::npos ? stem : stem.substr(underscore + 1);
}

}  // namespace Quillon
