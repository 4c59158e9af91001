#include "TarnDriver/TarnFirmware.hpp"

#include <array>

namespace Quillon {
namespace {

// PLACEHOLDER images: the marker text repeated to the image's length. They only let a simulated
// chip go through upload and verify; a real Tarn chip needs the real images (see TarnFirmware.hpp).
template <size_t N, size_t M>
constexpr std::array<uint8_t, N> Placeholder(const char (&marker)[M]) {
  std::array<uint8_t, N> image{};
  for (size_t i = 0; i < N; ++i) image[i] = static_cast<uint8_t>(marker[i % (M - 1)]);
  return image;
}

#ifdef CORVANE_TARN_SPI_FIRMWARE_BYTES
constexpr std::array<uint8_t, kTarnSpiFirmwareSize> kSpiImage{
#include CORVANE_TARN_SPI_FIRMWARE_BYTES
};
constexpr bool kSpiPlaceholder = false;
#else
constexpr auto kSpiImage = Placeholder<kTarnSpiFirmwareSize>("PLACEHOLDER-TARN-SPI-MCU-IMAGE;");
constexpr bool kSpiPlaceholder = true;
#endif

#ifdef CORVANE_TARN_I2C_FIRMWARE_BYTES
constexpr std::array<uint8_t, kTarnI2cFirmwareSize> kI2cImage{
#include CORVANE_TARN_I2C_FIRMWARE_BYTES
};
constexpr bool kI2cPlaceholder = false;
#else
constexpr auto kI2cImage = Placeholder<kTarnI2cFirmwareSize>("PLACEHOLDER-TARN-I2C-MCU-IMAGE;");
constexpr bool kI2cPlaceholder = true;
#endif

}  // namespace

std::span<const uint8_t> TarnSpiFirmware() { return kSpiImage; }
std::span<const uint8_t> TarnI2cFirmware() { return kI2cImage; }
bool TarnSpiFirmwareIsPlaceholder() { return kSpiPlaceholder; }
bool TarnI2cFirmwareIsPlaceholder() { return kI2cPlaceholder; }

}  // namespace Quillon
