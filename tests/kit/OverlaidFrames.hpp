#pragma once
// Frames laid out by hand whose root fields share their bytes with other parts, as a writer may lay
// them out (the verifier lets it): the timestamp over the sequence number, the tag, the root's
// vtable or a vector's length, the sequence number over the vtable or a vector's length. Each
// verifies as a size-prefixed frame; writing a field in place where another part shares its bytes
// changes that part too.
#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "Core/Serialization/Schema.hpp"

namespace Quillon::Corvane::TestKit {

// One little-endian word of a frame laid out by hand: `bytes` bytes of `value` at `at`.
struct FrameWord {
  size_t at;
  size_t bytes;
  int64_t value;
};

struct OverlaidFrame {
  const char* what;
  size_t size;
  // From the start, the size prefix aside (filled in): root offset, vtable (its size, the table's
  // size, field offsets), table (offset to the vtable, fields).
  std::vector<FrameWord> words;
  bool timestampAlone;  // the frame stores a timestamp in bytes of its own
  bool sequenceAlone;   // the same for the sequence number

  // The frame, size prefix first (new storage is 8-aligned, as a record holds a frame).
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> bytes(size, 0);
    flatbuffers::WriteScalar<uint32_t>(bytes.data(), static_cast<uint32_t>(size - 4));
    for (const FrameWord& word : words) std::memcpy(bytes.data() + word.at, &word.value, word.bytes);
    return bytes;
  }
};

inline const std::vector<OverlaidFrame>& OverlaidFrames() {
  static const std::vector<OverlaidFrame> frames{
      // Sequence number 9, timestamp 5, each in bytes of its own.
      {"bytes of their own",
       32,
       {{4, 4, 12}, {8, 2, 8}, {10, 2, 16}, {12, 2, 4}, {14, 2, 8}, {16, 4, 8}, {20, 4, 9}, {24, 4, 5}},
       true,
       true},
      // Sequence number 7 in the timestamp's low half.
      {"the timestamp over the sequence number",
       32,
       {{4, 4, 12}, {8, 2, 8}, {10, 2, 16}, {12, 2, 8}, {14, 2, 8}, {16, 4, 8}, {24, 4, 7}},
       false,
       false},
      // The tag in the timestamp's high half.
      {"the timestamp over the tag",
       40,
       {{4, 4, 20},
        {8, 2, 10},
        {10, 2, 16},
        {12, 2, 4},
        {14, 2, 8},
        {16, 2, 12},
        {24, 4, 16},
        {28, 4, 41},
        {36, 4, 0xABCD}},
       false,
       true},
      // The vtable behind the table, the timestamp on it.
      {"the timestamp over the root's vtable",
       24,
       {{4, 4, 4}, {8, 4, -8}, {12, 4, 5}, {16, 2, 8}, {18, 2, 8}, {20, 2, 4}, {22, 2, 8}},
       false,
       true},
      // A byte vector of state changes whose length is the timestamp's high half.
      {"the timestamp over the state changes' length",
       40,
       {{4, 4, 4},
        {8, 4, -20},
        {12, 4, 8},
        {20, 4, 4},
        {24, 4, 0x04030201},
        {28, 2, 12},
        {30, 2, 16},
        {34, 2, 8},
        {38, 2, 4}},
       false,
       false},
      // The vtable behind the table, the sequence number on its first 4 bytes (6 | 8 << 16).
      {"the sequence number over the root's vtable",
       20,
       {{4, 4, 4}, {8, 4, -4}, {12, 2, 6}, {14, 2, 8}, {16, 2, 4}},
       false,
       false},
      // A timestamp of its own; the sequence number is the length (4) of the state changes.
      {"the sequence number over the state changes' length",
       56,
       {{4, 4, 12},
        {16, 4, -24},
        {20, 4, 12},
        {24, 8, 0x112233445566},
        {32, 4, 4},
        {36, 4, 0x04030201},
        {40, 2, 12},
        {42, 2, 16},
        {44, 2, 16},
        {46, 2, 8},
        {50, 2, 4}},
       true,
       false},
  };
  return frames;
}

// Which of the root's scalars a frame's object form leaves out (reads as 0).
enum class Leave { Timestamp, SequenceNumber, Both };

// The object form of a frame, packed again without the left-out scalars: equal for frames that
// hold the same values otherwise.
inline std::vector<uint8_t> ObjectBytes(const Serialization::SignalFrame& frame, Leave leave = Leave::Timestamp) {
  const std::unique_ptr<Serialization::SignalFrameT> unpacked(frame.UnPack());
  if (leave != Leave::SequenceNumber) unpacked->timestamp = 0;
  if (leave != Leave::Timestamp) unpacked->sequence_number = 0;
  flatbuffers::FlatBufferBuilder b;
  b.Finish(Serialization::SignalFrame::Pack(b, unpacked.get()));
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// Whether the frame's root stores `field` (SignalFrame::VT_*).
inline bool StoresField(const Serialization::SignalFrame& frame, flatbuffers::voffset_t field) {
  return reinterpret_cast<const flatbuffers::Table&>(frame).GetOptionalFieldOffset(field) != 0;
}

}  // namespace Quillon::Corvane::TestKit
