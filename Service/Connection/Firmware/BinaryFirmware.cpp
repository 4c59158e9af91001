/*
 * Turns a firmware image into chip-addressed partitions without copying: each partition is a span
 * into the caller's image. An image starting with the magic has a header and a table of address
 * and size pairs, which SplitFirmwareBufferInPartitions walks in order, with the partitions' bytes
 * following the table back to back. Any other image goes to ParseLegacyFirmware, which returns it
 * whole at the base of the code region holding its start address.
 */
#include "Service/Connection/Firmware/BinaryFirmware.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "ChipInterface/FT4222ChipInterface.hpp"
#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"

namespace Quillon::BinaryFirmware {
namespace {

constexpr uint8_t kMagic[4] = {0xDE, 0xAD, 0xCA, 0xFE};
constexpr size_t kHeaderBytes = 12;
constexpr size_t kTableEntryBytes = 8;
constexpr uint32_t kCodeRegionSize = 0x10000;

// Reads four bytes most significant first, the order of the table's fields; the caller ensures
// four bytes are readable.
uint32_t BigEndian32(const uint8_t* bytes) {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
}

}  // namespace

FirmwarePartition ParseLegacyFirmware(const WrenAddresses::Addresses* addresses, std::span<const uint8_t> image) {
  if (image.size() < 6) Corvane::ThrowFlowConfigurationError("Too small or empty legacy FW buffer");
  if (addresses == nullptr) Corvane::ThrowFlowConfigurationError("Chip addresses not set");
  // The size check above guarantees that bytes 2 to 5 exist.
  std::array<uint8_t, 4> startBytes{image[2], image[3], image[4], image[5]};
  ReverseBitsInBytes(startBytes);
  uint32_t start = 0;
  // Once each byte's bits are reversed, the four bytes are assembled least significant first.
  for (int i = 0; i < 4; ++i) start |= uint32_t{startBytes[i]} << (8 * i);
  const uint64_t high = addresses->HighCodeRegion();
  const uint64_t low = addresses->LowCodeRegion();
  uint32_t address = 0;
  // The high region is tested first, so a start at or beyond its window is rejected before the low
  // region is considered; with low 0x0 and high 0x20000, a start of 0x20010 maps to 0x20000, and
  // 0x1FFFF is rejected as lying past the low window.
  if (start >= high + kCodeRegionSize) {
    Corvane::ThrowFlowConfigurationError("Bad legacy FW start address");
  } else if (start >= high) {
    address = static_cast<uint32_t>(high);
  } else if (start >= low + kCodeRegionSize || start < low) {
    Corvane::ThrowFlowConfigurationError("Bad legacy FW start address");
  } else {
    address = static_cast<uint32_t>(low);
  }
  // The partition covers the whole image from byte 0, not only the bytes after the start address
  // field.
  return FirmwarePartition{address, image};
}

std::vector<FirmwarePartition> SplitFirmwareBufferInPartitions(const WrenAddresses::Addresses* addresses,
                                                               std::span<const uint8_t> image) {
  if (image.size() < kHeaderBytes) Corvane::ThrowFlowConfigurationError("Too small or empty FW buffer");
  // The 12-byte check above guarantees the four bytes compared here.
  if (!std::equal(std::begin(kMagic), std::end(kMagic), image.begin())) {
    CVLOG(LogLevel::Debug) << "Firmware magic not found, assuming legacy firmware";
    return {ParseLegacyFirmware(addresses, image)};
  }
  const uint32_t hash = BigEndian32(image.data() + 4);
  // Bytes 10 and 11 are never read.
  const uint32_t count = image[8];
  const uint32_t version = image[9];
  if (count == 0) {
    CVLOG(LogLevel::Error) << "Invalid firmware partition count: " << count;
    Corvane::ThrowFlowConfigurationError("Invalid firmware partition count");
  }
  if (version != 1) {
    CVLOG(LogLevel::Error) << "Unsupported firmware file version: " << version;
    Corvane::ThrowFlowConfigurationError("Unsupported firmware file version");
  }
  CVLOG(LogLevel::Debug) << "Firmware hash: "
                         << "0x" << std::hex << hash;
  CVLOG(LogLevel::Debug) << "Firmware partitions: " << count;
  // Three partitions put the data at 12 + 8 * 3 = 36.
  const size_t dataStart = kHeaderBytes + kTableEntryBytes * count;
  if (image.size() < dataStart) Corvane::ThrowFlowConfigurationError("Partition count invalid for firmware size");

  std::vector<FirmwarePartition> partitions;
  partitions.reserve(count);
  // A 64-bit offset keeps offset + size from wrapping when size_t is 32 bits.
  uint64_t offset = dataStart;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* entry = image.data() + kHeaderBytes + kTableEntryBytes * i;
    const uint32_t address = BigEndian32(entry);
    const uint32_t size = BigEndian32(entry + 4);
    CVLOG(LogLevel::Debug) << "Firmware partition " << i << " adr: "
                           << "0x" << std::hex << address << std::dec << " offset: " << offset << " size: " << size;
    // The sizes are not checked against each other anywhere else: one that runs past the image would
    // be read beyond it.
    if (offset + size > image.size()) {
      Corvane::ThrowFlowConfigurationError("Firmware partition " + std::to_string(i) +
                                           " runs past the end of the image");
    }
    // A size of 0 yields an empty partition at that address; subspan stays inside the image
    // because of the check above.
    partitions.push_back(FirmwarePartition{address, image.subspan(offset, size)});
    // Sizes 100 and 50 after a 36-byte table place the partitions at offsets 36 and 136.
    offset += size;
  }
  return partitions;
}

}  // namespace Quillon::BinaryFirmware
