#pragma once
// How connections write message bytes into their log: every byte as two zero-filled hexadecimal
// digits followed by a blank; the messages they send and receive at the most verbose level.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "Common/Log.hpp"

namespace Quillon::MessageDump {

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

// "-> Header: " and the header's bytes.
inline void SentHeader(const uint8_t* header, size_t headerLength) {
  CVLOG(LogLevel::Everything) << "-> Header: " << Bytes({header, header ? headerLength : 0});
}

// "-> Header: " and "-> Data  : " lines of a message sent in two pieces.
inline void Sent(const uint8_t* header, size_t headerLength, const uint8_t* data, size_t dataLength) {
  SentHeader(header, headerLength);
  CVLOG(LogLevel::Everything) << "-> Data  : " << Bytes({data, data ? dataLength : 0});
}

// "<-    Msg: " and the bytes of a received message.
inline void Received(std::span<const uint8_t> message) {
  CVLOG(LogLevel::Everything) << "<-    Msg: " << Bytes(message);
}

}  // namespace Quillon::MessageDump
