/*
 * Implements the I2C bus driver. Each public operation builds a short command from the
 * little-endian address and an opcode, sends it with Write and, for reads, fetches the reply with
 * Read; both turn a chip-interface exception into a logged false. Register and jump operations
 * take the driver's mutex once, and bursts hold it across all their chunks. WriteGatherBurst and
 * the firmware methods are built from these locked calls, so another thread's operation can run
 * between their parts. ReadChipId and LoadFirmwarePartition turn a false into an exception through
 * VerifyCall.
 */
#include "Service/Connection/WrenDrivers/WrenI2cCommunicationDriver.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <vector>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"

namespace Quillon {
namespace {

// Opcode bytes, placed at command byte 4, right after the little-endian address.
constexpr uint8_t kReadRegister = 0xAA;
constexpr uint8_t kWriteRegister = 0xA5;
constexpr uint8_t kJump = 0xFF;
constexpr uint8_t kReadBurst = 0x5A;
constexpr uint8_t kWriteBurst = 0x55;

// Stores `value` little-endian whatever the host order: 0x12345678 becomes 78 56 34 12 in
// at[0..3].
void PutWord(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// [address(4) opcode length(2) 00]
std::array<uint8_t, 8> BurstCommand(uint32_t address, uint8_t opcode, uint32_t length) {
  // Value-initialised, so byte 7 stays 00. Only the low 16 bits of `length` are sent. The burst
  // callers never pass more than kMaxChunk (4,092 = 0x0FFC), so nothing is lost: a 4,092-byte read
  // at 0x20000000 gives 00 00 00 20 5A FC 0F 00.
  std::array<uint8_t, 8> command{};
  PutWord(command.data(), address);
  command[4] = opcode;
  command[5] = static_cast<uint8_t>(length);
  command[6] = static_cast<uint8_t>(length >> 8);
  return command;
}

}  // namespace

bool WrenI2cCommunicationDriver::Write(const uint8_t* bytes, uint32_t length, const char* failure) {
  try {
    // A write-only transfer: no read buffer and a read length of zero.
    chip_.Transfer(bytes, length, nullptr, 0);
    return true;
  } catch (const std::exception& e) {
    // Each caller's `failure` text ends in ": ", so the line reads as that prefix followed by the
    // interface's message.
    CVLOG(LogLevel::Error) << failure << e.what();
    return false;
  }
}

bool WrenI2cCommunicationDriver::Read(uint8_t* bytes, uint32_t length, const char* failure) {
  try {
    chip_.Transfer(nullptr, 0, bytes, length);
    return true;
  } catch (const std::exception& e) {
    CVLOG(LogLevel::Error) << failure << e.what();
    return false;
  }
}

bool WrenI2cCommunicationDriver::ReadRegister(uint32_t address, uint32_t& value) {
  std::lock_guard lock(mutex_);
  std::array<uint8_t, 5> command{};
  PutWord(command.data(), address);
  command[4] = kReadRegister;
  // The command and the 4-byte reply are two transfers under one lock, so no other operation of
  // this driver runs between them.
  if (!Write(command.data(), command.size(), "ReadRegister failed to write: ")) return false;
  std::array<uint8_t, 4> bytes{};
  if (!Read(bytes.data(), bytes.size(), "ReadRegister failed to read: ")) return false;
  // Reassembled little-endian: bytes 78 56 34 12 give 0x12345678. On either failure `value` is
  // left unchanged.
  value = bytes[0] | (uint32_t{bytes[1]} << 8) | (uint32_t{bytes[2]} << 16) | (uint32_t{bytes[3]} << 24);
  return true;
}

bool WrenI2cCommunicationDriver::WriteRegister(uint32_t address, uint32_t value) {
  std::lock_guard lock(mutex_);
  std::array<uint8_t, 9> command{};
  PutWord(command.data(), address);
  command[4] = kWriteRegister;
  // The value follows the opcode at bytes 5..8, also little-endian.
  PutWord(command.data() + 5, value);
  return Write(command.data(), command.size(), "WriteRegister failed: ");
}

bool WrenI2cCommunicationDriver::WriteJumpToMemoryCommand(uint32_t address) {
  std::lock_guard lock(mutex_);
  std::array<uint8_t, 5> command{};
  PutWord(command.data(), address);
  command[4] = kJump;
  return Write(command.data(), command.size(), "WriteJumpToMemoryCommand failed: ");
}

bool WrenI2cCommunicationDriver::ReadBurst(uint32_t address, uint8_t* bytes, size_t length) {
  std::lock_guard lock(mutex_);
  CVLOG(LogLevel::Everything) << "ReadBurst: 0x" << std::hex << address << std::dec << " length:" << length;
  // An empty request sends nothing and returns true. For example, 5,000 bytes go as 4,092 at
  // offset 0 and then 908 at offset 4,092.
  for (size_t offset = 0; offset < length;) {
    const auto chunk = static_cast<uint32_t>(std::min<size_t>(length - offset, kMaxChunk));
    const uint32_t chunkAddress = address + static_cast<uint32_t>(offset);
    // kMaxChunk is a multiple of 4, so each chunk address is exactly as aligned as `address`. A
    // misaligned start therefore warns once per chunk, and the burst goes on regardless.
    if (chunkAddress % 4 != 0) WarnMisalignedChunk(chunkAddress, offset);
    const auto command = BurstCommand(chunkAddress, kReadBurst, chunk);
    // A failure ends the burst: earlier chunks are already in `bytes`, later ones are not read.
    if (!Write(command.data(), command.size(), "ReadBurst failed to write: ")) return false;
    if (!Read(bytes + offset, chunk, "ReadBurst failed to read: ")) return false;
    offset += chunk;
  }
  return true;
}

bool WrenI2cCommunicationDriver::WriteBurst(uint32_t address, const uint8_t* bytes, uint32_t length) {
  std::lock_guard lock(mutex_);
  for (uint32_t offset = 0; offset < length;) {
    const uint32_t chunk = std::min(length - offset, kMaxChunk);
    const uint32_t chunkAddress = address + offset;
    CVLOG(LogLevel::Everything) << "WriteBurst: 0x" << std::hex << chunkAddress << std::dec << " ChunkSize:" << chunk
                                << " bytes_left:" << length - offset;
    if (chunkAddress % 4 != 0) WarnMisalignedChunk(chunkAddress, offset);
    const auto command = BurstCommand(chunkAddress, kWriteBurst, chunk);
    if (!Write(command.data(), command.size(), "WriteBurst failed to write header: ")) return false;
    // Header and chunk data are separate transfers. A failure after some chunks leaves the chunks
    // already written in chip memory.
    if (!Write(bytes + offset, chunk, "WriteBurst failed to write data: ")) return false;
    offset += chunk;
  }
  return true;
}

bool WrenI2cCommunicationDriver::WriteGatherBurst(uint32_t address, const uint8_t* header, uint32_t headerLength,
                                                  const uint8_t* data, uint32_t dataLength) {
  // Two WriteBursts, each taking the mutex itself. The data starts right after the header: a
  // 12-byte header at 0x1000 puts the data at 0x100C. The && skips the data when the header
  // failed.
  return WriteBurst(address, header, headerLength) && WriteBurst(address + headerLength, data, dataLength);
}

uint32_t WrenI2cCommunicationDriver::ReadChipId() {
  uint32_t chipId = 0;
  // Unlike the SPI driver, nothing is written first; the chip id register is read directly.
  VerifyCall(ReadRegister(kWrenChipIdAddress, chipId), "Failed to read chip id");
  CVLOG(LogLevel::Debug3) << "chip_id: 0x" << std::hex << chipId;
  return chipId;
}

void WrenI2cCommunicationDriver::LoadFirmwarePartition(std::span<const uint8_t> bytes, uint32_t address) {
  const auto length = static_cast<uint32_t>(bytes.size());
  CVLOG(LogLevel::Debug) << "Loading firmware partition of size " << length << " to "
                         << "0x" << std::hex << address << " via I2C";
  VerifyCall(WriteBurst(address, bytes.data(), length), "Failed to write firmware");
  // Read back through the same chunked, locked path and compared byte for byte. On a difference
  // the throw comes after the write, so the chip keeps the mismatching data.
  std::vector<uint8_t> readBack(length, 0);
  VerifyCall(ReadBurst(address, readBack.data(), length), "Failed to read firmware");
  if (!std::equal(bytes.begin(), bytes.end(), readBack.begin())) {
    Corvane::ThrowRuntimeError("FW image loaded doesn't match file");
  }
  CVLOG(LogLevel::Debug) << "FW image loaded";
}

}  // namespace Quillon
