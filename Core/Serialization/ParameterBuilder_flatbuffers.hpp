#pragma once
// Parameter sections and matrices to size-prefixed ParameterSet buffers. The text that states
// them is parsed in flowfile/ (ParameterText.hpp).
#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Core/Serialization/ParameterSections.hpp"

namespace Quillon::Serialization {

struct VariantArray;
struct ParameterSection;

// Builds one set from `sections` and appends it, size prefix included, to `output`: sections and
// the parameters of each section ascend by id (Fnv1a32 of name and key); duplicates are kept.
// Throws FlowConfigurationError ("bad parameter dimensions", a value too large for a set);
// `output` is then unchanged.
void AppendParameterSet(std::vector<uint8_t>& output, const std::vector<Parameters::section>& sections);

// One matrix as a VariantArray: shape [m] for one row of m elements, [n, m] for n rows (a matrix
// without rows: [0, 0]). Rows of unequal length, or more than 65535 rows or columns, throw
// FlowConfigurationError "bad parameter dimensions". For bool, uint32_t, int32_t, float, double,
// std::string and uint8_t (stored as Binary).
template <class T>
flatbuffers::Offset<VariantArray> CreateVariant2DArray(flatbuffers::FlatBufferBuilder& builder,
                                                       const std::vector<std::vector<T>>& matrix);

// Calls `generator(i)` (a table offset) for i = 0 .. count-1 in order and writes the offsets as one
// vector in that order; the caller orders them (a set's sections, a frame's signals).
template <class Generator>
auto CreateSortedTableVector(flatbuffers::FlatBufferBuilder& builder, size_t count, Generator generator) {
  using TableOffset = decltype(generator(size_t{0}));
  std::vector<TableOffset> offsets;
  offsets.reserve(count);
  for (size_t i = 0; i < count; ++i) offsets.push_back(generator(i));
  return builder.CreateVector(offsets);
}

// A section `sectionId` holding the one parameter `parameterId`, a UInt32 array of `data` with
// `shape` (fewer values than the shape holds: std::runtime_error "shape > size").
flatbuffers::Offset<ParameterSection> MakeUInt32ParameterSection(flatbuffers::FlatBufferBuilder& builder,
                                                                 uint32_t sectionId, uint32_t parameterId,
                                                                 std::span<const uint32_t> data,
                                                                 std::span<const uint16_t> shape);

}  // namespace Quillon::Serialization
