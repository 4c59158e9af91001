#pragma once
// The programs of the Tarn chip's microcontroller that start-up uploads and verifies: 2,068 bytes
// for chips on SPI, 1,263 bytes for chips on I2C.
//
// The real images are not part of this source tree. Unless the build embeds them
// (CORVANE_TARN_SPI_FIRMWARE / CORVANE_TARN_I2C_FIRMWARE, cmake/tarndriver.cmake), the images are
// placeholders of the right lengths: a simulated chip accepts them, a real chip does not run them.
#include <cstdint>
#include <span>

namespace Quillon {

inline constexpr uint32_t kTarnSpiFirmwareSize = 2068;
inline constexpr uint32_t kTarnI2cFirmwareSize = 1263;

std::span<const uint8_t> TarnSpiFirmware();
std::span<const uint8_t> TarnI2cFirmware();
bool TarnSpiFirmwareIsPlaceholder();
bool TarnI2cFirmwareIsPlaceholder();

}  // namespace Quillon
