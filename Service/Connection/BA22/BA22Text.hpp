#pragma once
// How the BA22 connection writes bytes into its log lines.
#include <cstdint>
#include <span>
#include <string>

namespace Quillon::BA22Text {

// Every byte as two zero-filled hexadecimal digits followed by a blank.
inline std::string Bytes(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 3);
  for (const uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
    text += ' ';
  }
  return text;
}

}  // namespace Quillon::BA22Text
