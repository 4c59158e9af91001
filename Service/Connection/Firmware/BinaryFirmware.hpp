#pragma once
// Wren (BA22) firmware images.
//
// Current format (multi-byte fields big-endian):
//   0   4      magic DE AD CA FE
//   4   4      hash (only logged; its algorithm is not known here)
//   8   1      partition count N, 1 to 255
//   9   1      format version, 1
//   10  2      unused
//   12  8 N    per partition: chip address (4), size in bytes (4)
//   12 + 8 N   the partitions' bytes, one after the other in table order
// Legacy format: any image without the magic, at least 6 bytes, loaded whole as one partition at
// the base of the code region that holds its start address. The start address is the little-endian
// u32 of bytes 2 to 5 with the bits of each byte reversed.
#include <cstdint>
#include <span>
#include <vector>

#include "Service/Connection/WrenDrivers/WrenAddresses.hpp"

namespace Quillon {

// A chip address and a view into the image: the image must outlive the partition.
struct FirmwarePartition {
  uint32_t address = 0;
  std::span<const uint8_t> bytes;
};

namespace BinaryFirmware {

// The partitions of `image` in table order. Throws FlowConfigurationError for an image shorter than
// 12 bytes, a count of 0, a version other than 1, a table longer than the image, and a partition
// that runs past the end of the image. `addresses` is needed for legacy images only.
std::vector<FirmwarePartition> SplitFirmwareBufferInPartitions(const WrenAddresses::Addresses* addresses,
                                                               std::span<const uint8_t> image);

// The single partition of a legacy image; throws FlowConfigurationError for fewer than 6 bytes, a
// missing address table or a start address outside the first 64 KiB of both code regions.
FirmwarePartition ParseLegacyFirmware(const WrenAddresses::Addresses* addresses, std::span<const uint8_t> image);

}  // namespace BinaryFirmware
}  // namespace Quillon
