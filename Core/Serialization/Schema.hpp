#pragma once
// Generated frame/parameter/linear-flow tables plus the framing helpers that go with them.
// Include from .cpp files (and headers that need the table types), not from widely used headers.
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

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
// to size - 4, a root offset that is non-zero, below 2^31 and inside, then every table, offset,
// vector and string as the flatbuffers verifier checks them (depth 64, alignment on), and every
// double vector's values at an 8-byte aligned address (the verifier checks only their length
// field). A ParameterSet must also hold its sections, and each section its keys, ascending by id
// (equal ids allowed): they are found by binary search, which would miss any out of order.
bool VerifySizePrefixedParameterSet(std::span<const uint8_t> bytes);
// A SignalFrame is checked in one pass made for its schema (CheckSizePrefixedSignalFrame).
bool VerifySizePrefixedSignalFrame(std::span<const uint8_t> bytes);
// The same checks for one SignalFrame flatbuffer without a size prefix (root offset first), as a
// target sends it: a root offset that is non-zero, below 2^31 and inside, then the tables.
bool VerifySignalFrame(std::span<const uint8_t> bytes);
// Whether the size-prefixed frame passes VerifySizePrefixedSignalFrame and its root stores `field`
// (SignalFrame::VT_SEQUENCE_NUMBER, VT_TIMESTAMP or VT_TAG) in bytes that belong to it alone: no other
// field, vtable, vector or string that the frame's readers read shares any of them (a writer may lay
// parts over one another; the verifier allows it). Only then does writing those bytes change that
// field and nothing else. One pass, with the check's work. False for any other field.
bool RootFieldStandsAlone(std::span<const uint8_t> bytes, flatbuffers::voffset_t field);

// Whether, in a size-prefixed frame that passes VerifySizePrefixedSignalFrame, the values of every
// array (the elements of its data vector, strings aside) lie in bytes that nothing else of the frame
// shares: no field, vtable, vector length, string, state changes, nor another path's values. A path
// is a vector of arrays, known by where it starts, and a slot of it: a table that two slots lead to
// (through one SignalArray table or two) holds two arrays on the same values, and so does a slot
// that two vectors of arrays hold (vectors that overlap). A vector of arrays that several signals
// lead to is one part (the Python form shows it as one object): its slots' values are theirs,
// however many signals lead there. The same for every parameter of the nested set of its state
// changes, which then lie apart from the rest of the frame and verify where they lie (a set whose
// Double values lie off their boundary is read from an aligned copy where that verifies, and is
// not apart; bytes that are no set, or a set read nowhere, are read by nobody). Only then does a
// write into one array's (or parameter's) values change nothing but those values. True for every
// frame LayOutApart writes. Linear: one walk of the tables for a frame of a few arrays that reads a
// few dozen ranges, two for more ranges, three and a bit per byte for more arrays (shared vectors
// of arrays walked once); where that passes size / 4 steps (parts that many offsets lead to), two
// more that visit each part once, as the check's second walk does; the nested set alike, after its
// check.
bool ArrayValuesApart(std::span<const uint8_t> bytes);

// Where the vectors of the VariantArray tables of a sound size-prefixed frame (and of the nested set
// of its state changes, where that verifies in place) or of a sound size-prefixed ParameterSet
// (`parameterSet`) lie, their length fields included, and the strings of their String arrays
// (length, bytes and terminator): [begin, end) offsets from the buffer's start, sorted, those that
// overlap merged into one. Each table and string visited once, whatever the bytes share: linear.
// Empty for bytes that do not pass.
std::vector<std::pair<size_t, size_t>> ArrayVectorRuns(std::span<const uint8_t> bytes, bool parameterSet);

// The work of a check: a step is a table entered or an element of a vector of offsets followed, each
// a bounded amount of work. A frame or set of n bytes takes at most kCheckStepsPerByte * n steps,
// whatever it shares: the check first walks it as the flatbuffers verifier does, once per offset
// that leads to a part, and when that passes n / 4 steps (a writer that reuses no offset stays
// below) walks it again visiting each table and each element of a vector of offsets once.
constexpr size_t kCheckStepsPerByte = 2;

// The tables a check enters before it refuses: the generated verifier's 1,000,000 for a frame, and
// for a set of more than 4,000,000 bytes a table per 4 bytes. Every table has a 4-byte offset to its
// vtable of its own, so a set that shares no table never reaches that bound: a parameter file is
// taken whatever its number of sections and keys (77,000 sections of 6 keys are 1,001,001 tables).
// The check's work stays within kCheckStepsPerByte steps per byte either way, which is what the
// verifier's count is there for.
constexpr size_t kMaxCheckedTables = 1000000;
constexpr size_t ParameterSetTableBound(size_t bytes) {
  return bytes / 4 > kMaxCheckedTables ? bytes / 4 : kMaxCheckedTables;
}

enum class FrameVerdict : uint8_t {
  Sound,
  Broken,             // what the generated verifier refuses
  MisalignedDoubles,  // sound but for Double values off an 8-byte boundary
};
// What the one-pass check found and its work: `steps` (never more than `bound`, kCheckStepsPerByte
// times the size), and whether it visited shared parts once (`shared`: some table or element was
// led to again, or parts overlap so that the first walk passed size / 4 steps). Without sharing the
// verdict is the generated verifier's (depth 64, 1,000,000 tables, alignment; a set:
// ParameterSetTableBound tables) together with the Double values' alignment; with sharing each table
// counts once toward the bound.
struct FrameCheck {
  FrameVerdict verdict;
  size_t steps;
  size_t bound;
  bool shared;
};
// The checks behind VerifySizePrefixedSignalFrame and VerifySignalFrame (they accept Sound).
FrameCheck CheckSizePrefixedSignalFrame(std::span<const uint8_t> bytes);
FrameCheck CheckSignalFrame(std::span<const uint8_t> bytes);
// The same one-pass check for a size-prefixed ParameterSet (VerifySizePrefixedParameterSet runs it).
FrameCheck CheckSizePrefixedParameterSet(std::span<const uint8_t> bytes);

// Why VerifySizePrefixedParameterSet refuses `bytes`: "" when it accepts them, kNotAParameterSet
// when they are no valid size-prefixed set, kMisalignedDoubles, otherwise the first section or key
// out of id order, e.g. "section 0x0000002A follows section 0x8F00C2E1 (sections must ascend by
// id)".
std::string ParameterSetFault(std::span<const uint8_t> bytes);
extern const char* const kNotAParameterSet;
// ParameterSetFault's text for a set that verifies but whose Double values lie off an 8-byte
// boundary (relative to the set's start when the set itself is 8-byte aligned).
extern const char* const kMisalignedDoubles;
// Whether a fault of ParameterSetFault is one of id order (the set verifies, it is not sorted).
bool IsOrderFault(const std::string& fault);
// What a border that refuses a set in words of its own adds to them: "" for bytes that are simply
// no valid set (or no fault), otherwise the reason: the id order fault, or the words after
// kNotAParameterSet's for Double values off their boundary.
std::string ParameterSetFaultReason(const std::string& fault);

// The reason a border adds to its refusal of bytes that VerifySizePrefixedSignalFrame refuses: ""
// when they verify or are broken otherwise, "its Double values lie off an 8-byte boundary" when
// they verify but for that, which copying them elsewhere does not mend (the writer laid them out so).
std::string SignalFrameAlignmentFault(std::span<const uint8_t> bytes);

// `bytes` when they start 8-aligned, else their copy in `copy` (resized to hold them; valid while
// `copy` is neither changed nor freed): a ParameterSet's Double values need that boundary.
std::span<const uint8_t> AlignedBytes(std::span<const uint8_t> bytes, std::vector<uint64_t>& copy);

// The nested size-prefixed ParameterSet of a frame's state changes; null when the frame has none
// or when the bytes do not verify (they came from another node and are checked before use). The
// bytes are checked where they lie: see CheckStateChanges for bytes off an 8-byte boundary.
const ParameterSet* GetStateChanges(const SignalFrame* frame);

// Checks a frame's nested state changes as VerifySizePrefixedParameterSet does and returns
// ParameterSetFault's text ("" when they pass or the frame has none); `set` gets their root, null
// when there is none or on a fault. A writer's byte vector is aligned only to 4, so a nested set
// holding Double values may lie off the 8-byte boundary they need: such bytes (and only they) are
// copied into `aligned`, checked and read there (valid while `aligned` is neither changed nor
// freed); every other set is read where it lies.
std::string CheckStateChanges(const SignalFrame* frame, std::vector<uint64_t>& aligned, const ParameterSet*& set);

// Copies a finished size-prefixed ParameterSet into `builder` as a byte vector aligned so that the
// nested tables stay aligned; the offset goes to CreateSignalFrame's state_changes.
flatbuffers::Offset<flatbuffers::Vector<uint8_t>> CreateStateChanges(flatbuffers::FlatBufferBuilder& builder,
                                                                     std::span<const uint8_t> sizePrefixedSet,
                                                                     size_t alignment = 8);

}  // namespace Quillon::Serialization
