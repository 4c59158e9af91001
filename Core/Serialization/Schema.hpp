#pragma once
// Generated frame/parameter/linear-flow tables plus the framing helpers that go with them.
// Include from .cpp files (and headers that need the table types), not from widely used headers.
#include <cstdint>
#include <span>

#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/corvane_generated.h"

namespace Quillon::Serialization {

// "Bool" .. "Int16"; "" for values above 9.
const char* VariantTypeName(uint32_t type);

// Root table of a size-prefixed buffer, without checks (for trusted, already verified bytes).
template <class T>
inline const T* GetSizePrefixedRoot(const uint8_t* data) {
  return flatbuffers::GetSizePrefixedRoot<T>(data);
}

// Checks one size-prefixed buffer of exactly `bytes.size()` bytes: at least 8 bytes, prefix equal
// to size - 4, a root offset that is non-zero, below 2^31 and inside, then the flatbuffers
// verifier with depth 64, 1,000,000 tables and alignment checks, and every double vector's values
// at an 8-byte aligned address (the verifier checks only their length field).
bool VerifySizePrefixedParameterSet(std::span<const uint8_t> bytes);
bool VerifySizePrefixedSignalFrame(std::span<const uint8_t> bytes);
// The same checks for one SignalFrame flatbuffer without a size prefix (root offset first), as a
// target sends it: a root offset that is non-zero, below 2^31 and inside, then the verifier.
bool VerifySignalFrame(std::span<const uint8_t> bytes);

// The nested size-prefixed ParameterSet of a frame's state changes; null when the frame has none
// or when the bytes do not verify (they came from another node and are checked before use).
const ParameterSet* GetStateChanges(const SignalFrame* frame);

// Copies a finished size-prefixed ParameterSet into `builder` as a byte vector aligned so that the
// nested tables stay aligned; the offset goes to CreateSignalFrame's state_changes.
flatbuffers::Offset<flatbuffers::Vector<uint8_t>> CreateStateChanges(flatbuffers::FlatBufferBuilder& builder,
                                                                     std::span<const uint8_t> sizePrefixedSet,
                                                                     size_t alignment = 8);

}  // namespace Quillon::Serialization
