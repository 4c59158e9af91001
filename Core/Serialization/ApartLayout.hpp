#pragma once
// A frame laid out again with its parts apart, before a write in place into its arrays' values.
#include <flatbuffers/flatbuffers.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace Quillon::Serialization {

// The most bytes a frame of `frameBytes` bytes may take laid out apart: a writer that lets several
// arrays share one data vector makes each of them a copy of its own, and one that lets vectors of
// offsets overlap makes each a vector of its own, which a crafted frame could make quadratic in
// its size.
constexpr size_t ApartLayoutLimit(size_t frameBytes) { return 16 * frameBytes + (size_t{1} << 20); }

// Writes the size-prefixed frame `frame` (it passed VerifySizePrefixedSignalFrame) into `builder`,
// finished size-prefixed, as the same frame with every part apart: every table, vector and string
// once however many offsets lead to it, and every array (a VariantArray table) its own copy of its
// values. Fields keep their presence (a stored default stays stored, an absent field absent);
// fields this build's schema does not know are left out. Sharing is kept where it is no write's
// concern: a table that several offsets lead to stays one table, its values one array's. False,
// with `builder` holding no finished frame, when the frame would pass ApartLayoutLimit.
bool LayOutApart(std::span<const uint8_t> frame, flatbuffers::FlatBufferBuilder& builder);

}  // namespace Quillon::Serialization
