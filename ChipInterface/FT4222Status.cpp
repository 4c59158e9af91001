/*
 * Turns the FT4222 bridge's numeric status codes into names, and the status of a failed bridge
 * call into a message or a thrown std::runtime_error. D2XX codes 0-19 and the FT4222 library's own
 * codes 1000-1022 each have a name table. The FT4222 name of a D2XX code is derived from its D2XX
 * name.
 */
#include "ChipInterface/FT4222Status.hpp"

#include <array>
#include <stdexcept>

namespace Quillon {
namespace {

// The D2XX names 0-19; the FT4222 library names the same codes with the prefix FT4222_ for FT_.
constexpr std::array<const char*, 20> kFtNames{
    "FT_OK",
    "FT_INVALID_HANDLE",
    "FT_DEVICE_NOT_FOUND",
    "FT_DEVICE_NOT_OPENED",
    "FT_IO_ERROR",
    "FT_INSUFFICIENT_RESOURCES",
    "FT_INVALID_PARAMETER",
    "FT_INVALID_BAUD_RATE",
    "FT_DEVICE_NOT_OPENED_FOR_ERASE",
    "FT_DEVICE_NOT_OPENED_FOR_WRITE",
    "FT_FAILED_TO_WRITE_DEVICE",
    "FT_EEPROM_READ_FAILED",
    "FT_EEPROM_WRITE_FAILED",
    "FT_EEPROM_ERASE_FAILED",
    "FT_EEPROM_NOT_PRESENT",
    "FT_EEPROM_NOT_PROGRAMMED",
    "FT_INVALID_ARGS",
    "FT_NOT_SUPPORTED",
    "FT_OTHER_ERROR",
    "FT_DEVICE_LIST_NOT_READY",
};

// Codes 1000-1022, spelt as the library spells them.
constexpr std::array<const char*, 23> kFt4222OwnNames{
    "FT4222_DEVICE_NOT_SUPPORTED",
    "FT4222_CLK_NOT_SUPPORTED",
    "FT4222_VENDER_CMD_NOT_SUPPORTED",
    "FT4222_IS_NOT_SPI_MODE",
    "FT4222_IS_NOT_I2C_MODE",
    "FT4222_IS_NOT_SPI_SINGLE_MODE",
    "FT4222_IS_NOT_SPI_MULTI_MODE",
    "FT4222_WRONG_I2C_ADDR",
    "FT4222_INVAILD_FUNCTION",
    "FT4222_INVALID_POINTER",
    "FT4222_EXCEEDED_MAX_TRANSFER_SIZE",
    "FT4222_FAILED_TO_READ_DEVICE",
    "FT4222_I2C_NOT_SUPPORTED_IN_THIS_MODE",
    "FT4222_GPIO_NOT_SUPPORTED_IN_THIS_MODE",
    "FT4222_GPIO_EXCEEDED_MAX_PORTNUM",
    "FT4222_GPIO_WRITE_NOT_SUPPORTED",
    "FT4222_GPIO_PULLUP_INVALID_IN_INPUTMODE",
    "FT4222_GPIO_PULLDOWN_INVALID_IN_INPUTMODE",
    "FT4222_GPIO_OPENDRAIN_INVALID_IN_OUTPUTMODE",
    "FT4222_INTERRUPT_NOT_SUPPORTED",
    "FT4222_GPIO_INPUT_NOT_SUPPORTED",
    "FT4222_EVENT_NOT_SUPPORTED",
    "FT4222_FUN_NOT_SUPPORT",
};

// The code of kFt4222OwnNames[0]: code 1003 is entry 3, "FT4222_IS_NOT_SPI_MODE".
constexpr uint32_t kFt4222OwnFirst = 1000;

std::string FailureText(std::string_view call, const char* name, uint32_t status) {
  // For example, call "X" with name "FT_IO_ERROR" and status 4 gives: Failure: "X" =
  // FT_IO_ERROR(4).
  return "Failure: \"" + std::string(call) + "\" = " + name + "(" + std::to_string(status) + ")";
}

}  // namespace

// Only codes 0-19 have a D2XX name: 20 and above, including the library's 1000-1022, give
// "unknown".
const char* FtStatusName(uint32_t code) { return code < kFtNames.size() ? kFtNames[code] : "unknown"; }

const char* Ft4222StatusName(uint32_t code) {
  // Built once, on the first call: kFtNames[i] + 3 skips "FT_", so "FT_IO_ERROR" becomes
  // "FT4222_IO_ERROR". The array is static, so each returned c_str() stays valid for the rest of
  // the program.
  static const std::array<std::string, kFtNames.size()> commonNames = [] {
    std::array<std::string, kFtNames.size()> names;
    for (size_t i = 0; i < names.size(); ++i) names[i] = "FT4222_" + std::string(kFtNames[i] + 3);
    return names;
  }();
  if (code < commonNames.size()) return commonNames[code].c_str();
  // The test code >= 1000 comes before the subtraction, so the unsigned difference cannot wrap.
  // Codes 20-999 and 1023 and above fall through to "unknown".
  if (code >= kFt4222OwnFirst && code - kFt4222OwnFirst < kFt4222OwnNames.size()) {
    return kFt4222OwnNames[code - kFt4222OwnFirst];
  }
  return "unknown";
}

std::string Ft4222FailureText(std::string_view call, uint32_t status) {
  return FailureText(call, Ft4222StatusName(status), status);
}

std::string FtFailureText(std::string_view call, uint32_t status) {
  return FailureText(call, FtStatusName(status), status);
}

// Status 0 is OK in both tables, and any other status throws.
void CheckFt4222Call(uint32_t status, std::string_view call) {
  if (status != 0) throw std::runtime_error(Ft4222FailureText(call, status));
}

void CheckFtCall(uint32_t status, std::string_view call) {
  if (status != 0) throw std::runtime_error(FtFailureText(call, status));
}

std::string ReadInterruptFailureText(uint32_t status) {
  return "Read interrupt event failure: " + std::string(Ft4222StatusName(status)) + " (" + std::to_string(status) +
         ")\n";
}

}  // namespace Quillon
