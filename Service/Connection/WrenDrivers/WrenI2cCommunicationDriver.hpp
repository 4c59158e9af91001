#pragma once
// The Wren bus driver over I2C. Every register or burst operation is one or more chip-interface
// transfers under the driver's mutex:
//   ReadRegister   write [address(4) AA], read 4
//   WriteRegister  write [address(4) A5 value(4)]
//   jump           write [address(4) FF]
//   ReadBurst      per chunk: write [address+offset(4) 5A length(2) 00], read length
//   WriteBurst     per chunk: write [address+offset(4) 55 length(2) 00], write the chunk
#include <mutex>

#include "Service/Connection/WrenDrivers/WrenCommunicationDriver.hpp"

namespace Quillon {

class WrenI2cCommunicationDriver final : public WrenCommunicationDriverInterface {
 public:
  explicit WrenI2cCommunicationDriver(I2cChipInterface& chip) : chip_(chip) {}

  uint32_t ReadChipId() override;
  void LoadFirmwarePartition(std::span<const uint8_t> bytes, uint32_t address) override;
  void AfterFirmwareUpload() override {}
  using WrenCommunicationDriverInterface::ReadBurst;
  bool ReadBurst(uint32_t address, uint8_t* bytes, size_t length) override;
  bool ReadRegister(uint32_t address, uint32_t& value) override;
  bool WriteGatherBurst(uint32_t address, const uint8_t* header, uint32_t headerLength, const uint8_t* data,
                        uint32_t dataLength) override;
  bool WriteBurst(uint32_t address, const uint8_t* bytes, uint32_t length) override;
  bool WriteRegister(uint32_t address, uint32_t value) override;
  bool WriteJumpToMemoryCommand(uint32_t address) override;

 private:
  // One transfer; a bus failure is logged as `failure` followed by its text.
  bool Write(const uint8_t* bytes, uint32_t length, const char* failure);
  bool Read(uint8_t* bytes, uint32_t length, const char* failure);

  I2cChipInterface& chip_;
  std::mutex mutex_;
};

}  // namespace Quillon
