/*
 * Maps a chip id to its designator and address table, turns failed calls into exceptions or
 * warnings, and loads firmware. Loading reads the chip id, splits the image into partitions,
 * writes each one, and then writes the jump command for the entry address.
 */
#include "Service/Connection/WrenDrivers/WrenCommunicationDriver.hpp"

#include <cstdio>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Service/Connection/Firmware/BinaryFirmware.hpp"

namespace Quillon {

std::string WrenChipDesignator(uint32_t chipId) {
  char text[8];
  // Masking to the low byte keeps at most three digits, which fit with "IC" and the terminator in
  // 8 chars. 0x103 gives "IC003" and 0x1FF gives "IC255".
  std::snprintf(text, sizeof(text), "IC%03u", chipId & 0xFFu);
  return text;
}

std::unique_ptr<WrenAddresses::Addresses> SelectAddressTable(uint32_t chipId) {
  std::unique_ptr<WrenAddresses::Addresses> table;
  switch (chipId) {
    case 0x101:
      CVLOG(LogLevel::Error) << "IC001 is not supported";
      break;
    case 0x102:
      table = std::make_unique<WrenAddresses::IC002>();
      break;
    case 0x103:
      table = std::make_unique<WrenAddresses::IC003>();
      break;
    default:
      CVLOG(LogLevel::Error) << "Invalid chip id";
      break;
  }
  // Logged for every id, after any Error line.
  CVLOG(LogLevel::Debug) << "Chip ID: 0x" << std::hex << chipId;
  return table;
}

void VerifyCall(bool ok, const std::string& text, const std::source_location& location) {
  if (!ok) Corvane::ThrowRuntimeError(text, location);
}

bool ReportCommunicationFailure(bool ok) {
  if (!ok) {
    CVLOG(LogLevel::Warning) << "Communication failure";
  }
  // Passes ok through unchanged, so it can wrap a call inside a condition.
  return ok;
}

void WarnMisalignedChunk(uint32_t address, size_t position) {
  CVLOG(LogLevel::Warning) << "==    ERR:"
                           << " address:0x" << std::hex << address << std::dec << " position:" << position;
}

uint32_t WrenCommunicationDriverInterface::CmuResetAddress() const {
  // Without a table this falls back to the standard map, the one both supported revisions use.
  return addresses_ ? addresses_->CmuResetAddress() : WrenAddresses::StandardAddresses::kCmuReset;
}

uint32_t WrenCommunicationDriverInterface::JumpRegisterAddress() const {
  return addresses_ ? addresses_->JumpRegisterAddress() : WrenAddresses::StandardAddresses::kJumpRegister;
}

void WrenCommunicationDriverInterface::LoadFirmware(std::span<const uint8_t> image) {
  ReadChipId();
  const std::vector<FirmwarePartition> partitions = BinaryFirmware::SplitFirmwareBufferInPartitions(addresses_, image);
  // Decided before anything is written: the upper code region needs the address table.
  if (partitions.size() > 1 && addresses_ == nullptr) Corvane::ThrowFlowConfigurationError("Chip addresses not set");
  // One partition starts at its own address. Several start at HighCodeRegion, which needs
  // addresses_, checked just above.
  const uint32_t entry = partitions.size() > 1 ? addresses_->HighCodeRegion() : partitions.front().address;
  for (const FirmwarePartition& partition : partitions) LoadFirmwarePartition(partition.bytes, partition.address);
  // Written only after every partition is loaded. A failure throws, and AfterFirmwareUpload does
  // not run.
  VerifyCall(WriteJumpToMemoryCommand(entry), "Failed to write jump command");
  AfterFirmwareUpload();
}

}  // namespace Quillon
