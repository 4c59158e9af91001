#pragma once
// Multi-byte fields of byte layouts (chip memory, wire messages), little-endian whatever the host.
#include <cstdint>

namespace Quillon::LittleEndian {

inline uint32_t Read32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

// The 24-bit length at the start of a QLRPC message.
inline uint32_t Read24(const uint8_t* bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16;
}

inline void Write32(uint8_t* bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace Quillon::LittleEndian
