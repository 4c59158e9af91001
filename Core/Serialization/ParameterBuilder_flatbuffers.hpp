#pragma once
// Parameter text and parameter files to size-prefixed ParameterSet buffers.
#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace Quillon::Serialization {

struct VariantArray;

// Parses one parameter text and appends its set, size prefix included, to `output`: sections and
// the parameters of each section ascend by id (Fnv1a32 of name and key); duplicates are kept.
// Throws FlowConfigurationError (syntax errors, "bad parameter dimensions"); `output` is then
// unchanged.
void ParseParameterText(std::vector<uint8_t>& output, std::string_view text);

// Appends the parameter sets of one file: ".parb" and ".parfb" (exact letter case) hold
// size-prefixed sets and are appended unchanged; any other file is parameter text. A file that
// cannot be read throws FileError naming it; syntax errors are the FlowConfigurationError of
// ParseParameterText. `output` is unchanged on failure.
void AppendParameterFile(std::vector<uint8_t>& output, const std::filesystem::path& path);

// One matrix as a VariantArray: shape [m] for one row of m elements, [n, m] for n rows (a matrix
// without rows: [0, 0]). Rows of unequal length, or more than 65535 rows or columns, throw
// FlowConfigurationError "bad parameter dimensions". For bool, uint32_t, int32_t, float, double,
// std::string and uint8_t (stored as Binary).
template <class T>
flatbuffers::Offset<VariantArray> CreateVariant2DArray(flatbuffers::FlatBufferBuilder& builder,
                                                       const std::vector<std::vector<T>>& matrix);

}  // namespace Quillon::Serialization
