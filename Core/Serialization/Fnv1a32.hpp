#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Quillon::Serialization {

// The one id function of the system (32-bit FNV-1a). Every byte is taken as a *signed* 8-bit
// value and sign-extended before the XOR, whatever the platform's char signedness, so ids of
// texts with bytes >= 0x80 agree everywhere.
constexpr uint32_t Fnv1a32(std::string_view text) {
  uint32_t h = 0x811C9DC5u;
  for (char c : text) {
    if (c == '\0') break;  // ids are of zero-terminated texts
    h ^= static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(c)));
    h *= 16777619u;
  }
  return h;
}

constexpr uint32_t Fnv1a32(const char* text) { return Fnv1a32(std::string_view(text ? text : "")); }

}  // namespace Quillon::Serialization
