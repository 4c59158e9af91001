#pragma once
// The QLRPC message format, shared by the client (QLRPCClientSTL.hpp) and the connections that
// split a byte stream into messages. Every multi-byte field is little-endian:
//
//   offset 0, 3 bytes  length: bytes after the 8-byte prefix (at most 0xFFFFFF)
//   offset 3, 1 byte   message type (QLRPC::MessageType)
//   offset 4, 4 bytes  call id
//   offset 8           body: method id and payload (request), one flatbuffer (data), the status
//                      byte (status), nothing (cancel, end OK)
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace Quillon {

// The final status of a call; ACTIVE is the status of a call that has none yet. The target may send
// any byte, so values outside the list occur.
enum class QLRPCStatus : uint8_t {
  OK = 0,
  CANCELLED = 1,
  UNKNOWN = 2,
  INVALID_ARGUMENT = 3,
  DEADLINE_EXCEEDED = 4,
  NOT_FOUND = 5,
  ALREADY_EXISTS = 6,
  PERMISSION_DENIED = 7,
  RESOURCE_EXHAUSTED = 8,
  FAILED_PRECONDITION = 9,
  ABORTED = 10,
  OUT_OF_RANGE = 11,
  UNIMPLEMENTED = 12,
  INTERNAL = 13,
  UNAVAILABLE = 14,
  DATA_LOSS = 15,
  UNAUTHENTICATED = 16,
  INVALID_FLOW_REF = 17,
  ACTIVE = 128,
  DO_NOT_USE = 255,  // named "_DO_NOT_USE"
};

// "OK", "CANCELLED", ... as listed above; "unknown" for a byte outside the list.
std::string QLRPCStatusName(uint8_t code);
inline std::string QLRPCStatusName(QLRPCStatus status) { return QLRPCStatusName(static_cast<uint8_t>(status)); }

namespace QLRPC {

enum MessageType : uint8_t {
  Request = 0,  // host to target: method id (u32), then the payload
  Data = 1,     // one reply item of the call
  Status = 2,   // final status byte at offset 8
  Cancel = 3,   // both ways; the call ends
  EndOk = 4,    // final status OK
};

inline constexpr size_t kPrefixSize = 8;
inline constexpr size_t kRequestHeaderSize = 12;
inline constexpr uint32_t kMaxLength = 0xFFFFFF;
// The method id shares the 24-bit length with the payload.
inline constexpr size_t kMaxPayloadSize = kMaxLength - 4;

struct Prefix {
  uint32_t length = 0;  // body bytes after the prefix
  uint8_t type = 0;
  uint32_t callId = 0;
};

// The prefix of a message; `bytes` holds at least kPrefixSize bytes.
Prefix ReadPrefix(const uint8_t* bytes);

// A payload over kMaxPayloadSize cannot be told in the length field: std::length_error naming
// its size.
void CheckPayloadSize(size_t payloadSize);

// The 12 bytes before a request's payload (CheckPayloadSize first).
std::array<uint8_t, kRequestHeaderSize> RequestHeader(uint32_t callId, uint32_t methodId, size_t payloadSize);

// The whole cancel message of a call.
std::array<uint8_t, kPrefixSize> CancelMessage(uint32_t callId);

enum class RootTableCheck {
  Table,         // root offset, vtable position and size inside the body
  OneByteField,  // also: field 0, when the vtable holds it, lies inside the body
};

// Checks `body` (a message without its prefix) as a flatbuffer whose root table has at most one
// field, a 1-byte scalar, and returns the root table's offset in the body; nothing when the body
// fails the check.
std::optional<size_t> CheckRootTable(std::span<const uint8_t> body, RootTableCheck check);

}  // namespace QLRPC
}  // namespace Quillon
