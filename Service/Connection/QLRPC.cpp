/*
 * Encodes and decodes the QLRPC prefix and builds the two messages the host originates, a request
 * header and a cancel. It also names status bytes and screens a data body before the client reads
 * it as a flatbuffer table. Outgoing fields are written byte by byte in little-endian order, while
 * reads of call ids and flatbuffer offsets copy integers in host order.
 */
#include "Service/Connection/QLRPC.hpp"

#include <cstring>
#include <stdexcept>

namespace Quillon {

namespace {

// memcpy reads a value at any offset without needing alignment.
template <class T>
T Load(const uint8_t* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof value);  // the host is little-endian, as the wire
  return value;
}

void StoreU32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

void StorePrefix(uint8_t* out, uint32_t length, uint8_t type, uint32_t callId) {
  // Only the low 24 bits of length are stored; callers keep it at most kMaxLength.
  out[0] = static_cast<uint8_t>(length);
  out[1] = static_cast<uint8_t>(length >> 8);
  out[2] = static_cast<uint8_t>(length >> 16);
  out[3] = type;
  StoreU32(out + 4, callId);
}

}  // namespace

std::string QLRPCStatusName(uint8_t code) {
  static constexpr const char* kNames[] = {
      "OK",        "CANCELLED",       "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
      "NOT_FOUND", "ALREADY_EXISTS",  "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
      "ABORTED",   "OUT_OF_RANGE",    "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
      "DATA_LOSS", "UNAUTHENTICATED", "INVALID_FLOW_REF",
  };
  // Codes 0 to 17 index the table directly; 18 to 127 and 129 to 254 fall through to "unknown".
  if (code < std::size(kNames)) return kNames[code];
  if (code == static_cast<uint8_t>(QLRPCStatus::ACTIVE)) return "ACTIVE";
  if (code == static_cast<uint8_t>(QLRPCStatus::DO_NOT_USE)) return "_DO_NOT_USE";
  return "unknown";
}

namespace QLRPC {

Prefix ReadPrefix(const uint8_t* bytes) {
  Prefix prefix;
  // Three bytes, so a length never exceeds 0xFFFFFF.
  prefix.length = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16;
  prefix.type = bytes[3];
  prefix.callId = Load<uint32_t>(bytes + 4);
  return prefix;
}

void CheckPayloadSize(size_t payloadSize) {
  // A cut length would make the target read the rest of this payload as further messages.
  if (payloadSize > kMaxPayloadSize) {
    throw std::length_error("QLRPC payload of " + std::to_string(payloadSize) +
                            " bytes does not fit a message (at most " + std::to_string(kMaxPayloadSize) + " bytes)");
  }
}

std::array<uint8_t, kRequestHeaderSize> RequestHeader(uint32_t callId, uint32_t methodId, size_t payloadSize) {
  CheckPayloadSize(payloadSize);
  std::array<uint8_t, kRequestHeaderSize> header{};
  // The length counts the 4-byte method id as well: a 10-byte payload gives 14.
  StorePrefix(header.data(), static_cast<uint32_t>(payloadSize + 4), Request, callId);
  StoreU32(header.data() + 8, methodId);
  return header;
}

std::array<uint8_t, kPrefixSize> CancelMessage(uint32_t callId) {
  std::array<uint8_t, kPrefixSize> message{};
  // A cancel has no body, so its length is 0 and the message is the prefix alone.
  StorePrefix(message.data(), 0, Cancel, callId);
  return message;
}

std::optional<size_t> CheckRootTable(std::span<const uint8_t> body, RootTableCheck check) {
  const size_t p = body.size();
  // A body needs the 4-byte root offset and at least one more byte.
  if (p <= 4) return std::nullopt;
  const uint32_t root = Load<uint32_t>(body.data());
  // Keeping root at most p - 4 leaves room for the table's 4-byte vtable distance at root.
  if (root % 4 != 0 || root > p - 4) return std::nullopt;
  // The root table starts with the signed distance back to its vtable.
  const int64_t vtable = int64_t{root} - Load<int32_t>(body.data() + root);
  if (vtable < 0 || vtable % 2 != 0 || vtable > static_cast<int64_t>(p) - 2) return std::nullopt;
  const size_t vt = static_cast<size_t>(vtable);
  const uint16_t vtableSize = Load<uint16_t>(body.data() + vt);
  // The vtable size must be even and the whole vtable must fit inside the body.
  if (vtableSize % 2 != 0 || vtableSize >= p || vt + vtableSize > p) return std::nullopt;
  // Field 0's slot sits at vtable offset 4, after the two size fields; a vtable under 6 bytes has
  // no slot, and a stored 0 means the field is absent.
  if (check == RootTableCheck::OneByteField && vtableSize >= 6) {
    const uint16_t field = Load<uint16_t>(body.data() + vt + 4);
    // The 1-byte field at root + field must lie before the end of the body.
    if (field != 0 && size_t{root} + field >= p) return std::nullopt;
  }
  return root;
}

}  // namespace QLRPC
}  // namespace Quillon
