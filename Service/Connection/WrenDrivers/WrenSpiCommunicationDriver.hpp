#pragma once
// The Wren bus driver over SPI/QSPI: a frame is the chip address (4 bytes) followed by the data;
// the QSPI chip interface turns the address into the bus's header word. The two 4,096-byte frames
// are shared by all calls, so callers must not run two operations at once.
#include <array>

#include "Service/Connection/WrenDrivers/WrenCommunicationDriver.hpp"

namespace Quillon {

class WrenSpiCommunicationDriver final : public WrenCommunicationDriverInterface {
 public:
  explicit WrenSpiCommunicationDriver(QSpiChipInterface& chip) : chip_(chip) {}

  // Holds the BA22 core in reset (CMU reset := 1), then reads the chip id.
  uint32_t ReadChipId() override;
  void LoadFirmwarePartition(std::span<const uint8_t> bytes, uint32_t address) override;
  // Releases the BA22 core's reset (CMU reset := 0).
  void AfterFirmwareUpload() override;
  using WrenCommunicationDriverInterface::ReadBurst;
  // Per chunk one read of the chunk's length rounded up to whole words.
  bool ReadBurst(uint32_t address, uint8_t* bytes, size_t length) override;
  bool ReadRegister(uint32_t address, uint32_t& value) override;
  // One frame of address, header and data, unpadded; above 4,092 bytes of header and data, frames
  // of at most 4,092 bytes, so that no frame runs past its buffer.
  bool WriteGatherBurst(uint32_t address, const uint8_t* header, uint32_t headerLength, const uint8_t* data,
                        uint32_t dataLength) override;
  // Per chunk one frame, the chunk zero-padded to whole words.
  bool WriteBurst(uint32_t address, const uint8_t* bytes, uint32_t length) override;
  bool WriteRegister(uint32_t address, uint32_t value) override;
  // Writes the jump register.
  bool WriteJumpToMemoryCommand(uint32_t address) override;

 private:
  QSpiChipInterface& chip_;
  std::array<uint32_t, kFrameBytes / 4> readFrame_{};
  std::array<uint32_t, kFrameBytes / 4> writeFrame_{};
};

}  // namespace Quillon
