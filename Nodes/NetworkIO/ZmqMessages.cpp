#include "Nodes/NetworkIO/ZmqMessages.hpp"

#include <cstring>
#include <optional>
#include <string>

#include "Core/FrameRecord.hpp"
#include "Core/Serialization/Schema.hpp"

namespace Quillon::Corvane {

namespace ser = Quillon::Serialization;

namespace {

// The verifier reads tables in place, so they must sit where the sender aligned them.
std::span<const uint8_t> Aligned(std::span<const uint8_t> message, std::vector<uint64_t>& scratch) {
  if (reinterpret_cast<uintptr_t>(message.data()) % alignof(uint64_t) == 0) return message;
  scratch.resize((message.size() + sizeof(uint64_t) - 1) / sizeof(uint64_t));
  std::memcpy(scratch.data(), message.data(), message.size());
  return {reinterpret_cast<const uint8_t*>(scratch.data()), message.size()};
}

// The size prefix must state the rest of the message exactly.
std::string CheckPrefix(std::span<const uint8_t> message) {
  if (message.size() < 4) return "a message of " + std::to_string(message.size()) + " bytes holds no size prefix";
  uint32_t prefix = 0;
  std::memcpy(&prefix, message.data(), 4);  // little-endian hosts only, as the schema code
  if (uint64_t{prefix} + 4 != message.size())
    return "size prefix " + std::to_string(prefix) + " does not match a message of " + std::to_string(message.size()) +
           " bytes";
  return {};
}

}  // namespace

std::string CheckStreamMessage(std::span<const uint8_t> message, std::vector<uint64_t>& scratch,
                               std::span<const uint8_t>& aligned, uint8_t* knownLayout) {
  if (auto fault = CheckPrefix(message); !fault.empty()) return fault;
  aligned = Aligned(message, scratch);
  const std::optional<uint8_t> facts = FrameRecord::CheckIncoming(aligned, knownLayout != nullptr);
  if (!facts) {
    const std::string alignment = ser::SignalFrameAlignmentFault(aligned);
    return "a message of " + std::to_string(message.size()) + " bytes is no valid signal frame" +
           (alignment.empty() ? "" : ": " + alignment);
  }
  if (knownLayout != nullptr) *knownLayout = *facts;
  return {};
}

std::string CheckParameterMessage(std::span<const uint8_t> message, std::vector<uint64_t>& scratch,
                                  std::span<const uint8_t>& aligned) {
  if (auto fault = CheckPrefix(message); !fault.empty()) return fault;
  aligned = Aligned(message, scratch);
  if (const std::string fault = ser::ParameterSetFault(aligned); !fault.empty()) {
    const std::string reason = ser::ParameterSetFaultReason(fault);
    return "a message of " + std::to_string(message.size()) + " bytes is no valid parameter set" +
           (reason.empty() ? "" : ": " + reason);
  }
  return {};
}

namespace {

uint16_t ReadU16(std::span<const uint8_t> bytes, uint64_t at) {
  uint16_t value = 0;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

uint32_t ReadU32(std::span<const uint8_t> bytes, uint64_t at) {
  uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

}  // namespace

SharedMessageKind ClassifySharedMessage(std::span<const uint8_t> message) {
  // Bytes that hold no readable root table are left to the frame check, which names the fault.
  if (message.empty()) return SharedMessageKind::EndOfData;
  if (message.size() < 12 || uint64_t{ReadU32(message, 0)} + 4 != message.size()) return SharedMessageKind::Frame;
  const auto body = message.subspan(4);  // offsets count from here
  const uint64_t size = body.size();
  const uint64_t table = ReadU32(body, 0);
  if (table < 4 || table + 4 > size) return SharedMessageKind::Frame;
  const int64_t vtable = static_cast<int64_t>(table) - static_cast<int32_t>(ReadU32(body, table));
  if (vtable < 0 || static_cast<uint64_t>(vtable) + 4 > size) return SharedMessageKind::Frame;
  const uint64_t vtableSize = ReadU16(body, vtable);
  const uint64_t tableSize = ReadU16(body, vtable + 2);
  if (vtableSize < 4 || vtable + vtableSize > size || tableSize < 4 || table + tableSize > size)
    return SharedMessageKind::Frame;
  const auto field = [&](flatbuffers::voffset_t slot) -> uint64_t {
    return slot + 2u <= vtableSize ? ReadU16(body, vtable + slot) : 0;
  };
  // Tag, state changes and signals: fields no set has.
  for (const flatbuffers::voffset_t slot :
       {ser::SignalFrame::VT_TAG, ser::SignalFrame::VT_STATE_CHANGES, ser::SignalFrame::VT_SIGNALS}) {
    if (field(slot) != 0) return SharedMessageKind::Frame;
  }
  // A set's sections, a frame's sequence number. Every writer puts a vector after the table that
  // refers to it, 4-aligned, its length and its offsets inside the message. A sequence number read
  // as an offset lands inside the frame's table, past the end of a frame that has nothing after its
  // table, or, where something follows (a vtable the table shares, a table of no use), on bytes that
  // read as no vector of offsets that fits (a vtable's first word, its size and in the high half
  // its table's, counts 2^18 or more).
  if (const uint64_t first = field(ser::ParameterSet::VT_ARRAY); first != 0) {
    if (first + 4 > tableSize) return SharedMessageKind::Frame;
    const uint64_t target = table + first + ReadU32(body, table + first);
    if (target < table + tableSize || target % 4 != 0 || target + 4 > size) return SharedMessageKind::Frame;
    return target + 4 + 4 * uint64_t{ReadU32(body, target)} <= size ? SharedMessageKind::ParameterSet
                                                                    : SharedMessageKind::Frame;
  }
  // A set's 4-byte semantic where a frame's 8-byte timestamp would sit.
  if (const uint64_t second = field(ser::ParameterSet::VT_SEMANTIC); second != 0)
    return second + 8 > tableSize ? SharedMessageKind::ParameterSet : SharedMessageKind::Frame;
  // No field at all: an empty frame and a set with nothing in it are the same bytes. A frame it is,
  // which the flow counts; such a set would change no node's parameters.
  return SharedMessageKind::Frame;
}

}  // namespace Quillon::Corvane
