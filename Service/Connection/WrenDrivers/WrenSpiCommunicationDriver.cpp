/*
 * Implements the SPI/QSPI bus driver on two member frame buffers: the first 32-bit word holds the
 * chip address and the data follows it. WriteBurst and WriteGatherBurst copy the caller's bytes
 * into writeFrame_ and send one transfer per chunk. ReadBurst puts the address into readFrame_ and
 * copies each chunk's reply out of it. Register access uses 4-byte bursts and the jump is a
 * register write, so every operation runs through these chunked paths without a lock. ReadChipId
 * sets the CMU reset register and AfterFirmwareUpload clears it, bracketing a firmware load.
 */
#include "Service/Connection/WrenDrivers/WrenSpiCommunicationDriver.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"

namespace Quillon {
namespace {

// Rounds up to a multiple of 4: 5 gives 8, 8 stays 8, 0 stays 0.
uint32_t RoundUpToWords(uint32_t length) { return (length + 3) / 4 * 4; }

// Word `index` in host byte order, copied with memcpy so the span needs no alignment. The caller
// keeps 4*index+4 within the span.
uint32_t WordAt(std::span<const uint8_t> bytes, size_t index) {
  uint32_t word = 0;
  std::memcpy(&word, bytes.data() + 4 * index, 4);
  return word;
}

}  // namespace

bool WrenSpiCommunicationDriver::WriteBurst(uint32_t address, const uint8_t* bytes, uint32_t length) {
  CVLOG(LogLevel::Everything) << "WriteBurst: 0x" << std::hex << address << std::dec << " length:" << length;
  // Byte view of writeFrame_; the data starts at byte 4, after the address word.
  auto* frame = reinterpret_cast<uint8_t*>(writeFrame_.data());
  for (uint32_t offset = 0; offset < length;) {
    const uint32_t chunk = std::min(length - offset, kMaxChunk);
    // The frame stays within its 4,096 bytes: 4 + RoundUpToWords(4,092) = 4,096.
    const uint32_t padded = RoundUpToWords(chunk);
    // Each chunk carries its own address in host order; the second chunk's address is address +
    // 4,092.
    writeFrame_[0] = address + offset;
    std::memcpy(frame + 4, bytes + offset, chunk);
    // Padding with zeros means a 5-byte chunk goes as 8 bytes. Chip memory up to 3 bytes past the
    // requested range therefore receives zeros.
    std::memset(frame + 4 + chunk, 0, padded - chunk);
    try {
      chip_.Transfer(writeFrame_.data(), 4 + padded, nullptr, 0);
    } catch (const std::exception& e) {
      CVLOG(LogLevel::Error) << "WriteBurst failed: " << e.what();
      return false;
    }
    offset += chunk;
  }
  return true;
}

bool WrenSpiCommunicationDriver::ReadBurst(uint32_t address, uint8_t* bytes, size_t length) {
  CVLOG(LogLevel::Everything) << "ReadBurst: 0x" << std::hex << address << std::dec << " length:" << length;
  for (size_t offset = 0; offset < length;) {
    const auto chunk = static_cast<uint32_t>(std::min<size_t>(length - offset, kMaxChunk));
    const uint32_t chunkAddress = address + static_cast<uint32_t>(offset);
    if (chunkAddress % 4 != 0) WarnMisalignedChunk(chunkAddress, offset);
    // The address goes into the first word of the same frame that receives the reply, and the
    // reply is copied out from the frame's start.
    readFrame_[0] = chunkAddress;
    try {
      // Reads whole words: a 6-byte chunk reads 8, and only the 6 requested bytes are copied out.
      chip_.Transfer(nullptr, 0, readFrame_.data(), RoundUpToWords(chunk));
    } catch (const std::exception& e) {
      CVLOG(LogLevel::Error) << "ReadBurst failed: " << e.what();
      return false;
    }
    std::memcpy(bytes + offset, readFrame_.data(), chunk);
    offset += chunk;
  }
  return true;
}

bool WrenSpiCommunicationDriver::ReadRegister(uint32_t address, uint32_t& value) {
  uint8_t bytes[4] = {};
  // A 4-byte burst at `address`. On failure `value` is left unchanged.
  if (!ReadBurst(address, bytes, sizeof(bytes))) return false;
  std::memcpy(&value, bytes, sizeof(value));
  return true;
}

bool WrenSpiCommunicationDriver::WriteRegister(uint32_t address, uint32_t value) {
  uint8_t bytes[4];
  std::memcpy(bytes, &value, sizeof(bytes));
  return WriteBurst(address, bytes, sizeof(bytes));
}

bool WrenSpiCommunicationDriver::WriteGatherBurst(uint32_t address, const uint8_t* header, uint32_t headerLength,
                                                  const uint8_t* data, uint32_t dataLength) {
  auto* frame = reinterpret_cast<uint8_t*>(writeFrame_.data());
  // Computed in 64 bits so that header and data lengths near 4 GiB do not wrap.
  const uint64_t total = uint64_t{headerLength} + dataLength;
  // Header and data as one byte run, sent in frames of at most kMaxChunk bytes.
  for (uint64_t offset = 0; offset < total;) {
    const auto chunk = static_cast<uint32_t>(std::min<uint64_t>(total - offset, kMaxChunk));
    // Fills the frame from the header, then from the data, and switches source mid-chunk where
    // needed. Example: a 10-byte header and 5,000 data bytes make 5,010 in total. Chunk 1 takes
    // the 10 header bytes and 4,082 data bytes; chunk 2 takes the last 918 data bytes.
    for (uint32_t i = 0; i < chunk;) {
      const uint64_t at = offset + i;
      const uint8_t* source = at < headerLength ? header + at : data + (at - headerLength);
      // A run stops at the header's end, so the next run reads from the data.
      const uint64_t runEnd = at < headerLength ? headerLength : total;
      const auto run = static_cast<uint32_t>(std::min<uint64_t>(runEnd - at, chunk - i));
      std::memcpy(frame + 4 + i, source, run);
      i += run;
    }
    writeFrame_[0] = address + static_cast<uint32_t>(offset);
    try {
      // Unpadded, 4 + chunk bytes, so a total that is not a multiple of 4 ends mid-word.
      chip_.Transfer(writeFrame_.data(), 4 + chunk, nullptr, 0);
    } catch (const std::exception& e) {
      CVLOG(LogLevel::Error) << "WriteGatherBurst failed: " << e.what();
      return false;
    }
    offset += chunk;
  }
  return true;
}

bool WrenSpiCommunicationDriver::WriteJumpToMemoryCommand(uint32_t address) {
  // The jump target is the value written. The register is the table's jump register, or the
  // fallback before a table is set.
  return WriteRegister(JumpRegisterAddress(), address);
}

uint32_t WrenSpiCommunicationDriver::ReadChipId() {
  // CMU reset := 1 comes before the read; if it fails, the call throws and the id is never read.
  VerifyCall(WriteRegister(CmuResetAddress(), 1), "Failed to write CMU_RST_ADDRESS");
  uint8_t bytes[4] = {};
  VerifyCall(ReadBurst(kWrenChipIdAddress, bytes, sizeof(bytes)), "Failed to read chip id");
  uint32_t chipId = 0;
  std::memcpy(&chipId, bytes, sizeof(chipId));
  CVLOG(LogLevel::Debug3) << "chip_id: 0x" << std::hex << chipId;
  return chipId;
}

void WrenSpiCommunicationDriver::AfterFirmwareUpload() {
  CVLOG(LogLevel::Debug) << "Deassert BA22 reset after firmware upload";
  VerifyCall(WriteRegister(CmuResetAddress(), 0), "Failed to write CMU_RST_ADDRESS");
}

void WrenSpiCommunicationDriver::LoadFirmwarePartition(std::span<const uint8_t> bytes, uint32_t address) {
  const auto length = static_cast<uint32_t>(bytes.size());
  CVLOG(LogLevel::Debug) << "Loading firmware partition of size " << length << " to "
                         << "0x" << std::hex << address << " via SPI";
  VerifyCall(WriteBurst(address, bytes.data(), length), "Failed to write firmware");
  std::vector<uint8_t> readBack(length, 0);
  // Read back through the span overload into a zero-filled buffer of the same length.
  VerifyCall(ReadBurst(address, std::span<uint8_t>(readBack)), "Failed to read back firmware partition");
  if (!std::equal(bytes.begin(), bytes.end(), readBack.begin())) {
    // For the log only: up to the first four whole words of each side. A 6-byte partition logs one
    // word; a 3-byte one logs none.
    for (size_t i = 0; i < std::min<size_t>(4, length / 4); ++i) {
      CVLOG(LogLevel::Everything) << "0x" << std::hex << WordAt(bytes, i) << " == 0x" << WordAt(readBack, i);
    }
    Corvane::ThrowRuntimeError("FW image loaded doesnt match file");
  }
  CVLOG(LogLevel::Debug) << "Firmware partition verified (" << length << " bytes)";
}

}  // namespace Quillon
