#pragma once
// A frame laid out again with its parts apart, before a write in place into its arrays' values.
#include <flatbuffers/flatbuffers.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace Quillon::Serialization {

// The most bytes a frame of `frameBytes` bytes may take laid out apart: a writer that lets several
// arrays share one data vector (or one table) makes each of them a copy of its own, and one that
// lets vectors of offsets overlap makes each a vector of its own, which a crafted frame could make
// quadratic in its size.
constexpr size_t ApartLayoutLimit(size_t frameBytes) { return 16 * frameBytes + (size_t{1} << 20); }

// A VariantArray table of a frame laid out apart: where it lies (bytes from the start of the
// size-prefixed buffer) and the table of the old frame it is a copy of.
struct ArrayOrigin {
  size_t at;
  const void* from;
};

// Writes the size-prefixed frame `frame` (it passed VerifySizePrefixedSignalFrame) into `builder`,
// finished size-prefixed, as the same frame with every array apart: each slot of a vector of arrays
// gets its own SignalArray and VariantArray tables and its own copy of the values, however many
// slots led to one of them; so does each slot of a vector of parameters of the nested set of the
// state changes, which is laid out again the same way, 8-aligned, where it verifies (bytes that are
// no set are copied as they are). Signals, sections and vectors of arrays or parameters that
// several offsets lead to stay one (the Python form shows each as one object); so do shapes and
// strings, which no write in place changes. Fields keep their presence (a stored default stays
// stored, an absent field absent); fields this build's schema does not know are left out.
// `origins`, when given, gets every VariantArray table written with the table it copies. False,
// with `builder` holding no finished frame, when the frame would pass ApartLayoutLimit.
bool LayOutApart(std::span<const uint8_t> frame, flatbuffers::FlatBufferBuilder& builder,
                 std::vector<ArrayOrigin>* origins = nullptr);

}  // namespace Quillon::Serialization
