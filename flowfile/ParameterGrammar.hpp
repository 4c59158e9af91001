#pragma once
// Parameter text: "[Section]" headers, each followed by "key = value;" pairs whose values are
// scalars, braced rows or comma-separated rows of one element type. Blanks and '#' comments may
// stand between tokens.
//
// The grammar itself lives in ParameterGrammar.cpp only: its compile cost stays in that one file.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace Quillon::Parameters {

// Rows of elements; rows may still differ in length here.
template <class T>
using Matrix = std::vector<std::vector<T>>;

// The element type follows from how the first element is written: true/false, a real with a 'd'
// suffix (double), a real (float), 0x-hex (uint32), a decimal integer (int32), a string.
using ParameterValue =
    std::variant<Matrix<float>, Matrix<double>, Matrix<std::string>, Matrix<bool>, Matrix<int32_t>, Matrix<uint32_t>>;

// One section in text order; names and keys are neither merged nor checked for duplicates.
struct section {
  std::string name;
  std::vector<std::pair<std::string, ParameterValue>> pairs;
};

// Parses one text. Throws FlowConfigurationError "parfile parse not ok" when no section starts the
// text, or "syntax error in line L:C", the line's text and a "^- here" caret line when text is
// left over (tab stops every 4 columns).
std::vector<section> ParseParameterSections(std::string_view text);

}  // namespace Quillon::Parameters
