#pragma once
// Parameter text: "[Section]" headers, each followed by "key = value;" pairs whose values are
// scalars, braced rows or comma-separated rows of one element type. Blanks and '#' comments may
// stand between tokens.
//
// The grammar itself lives in ParameterGrammar.cpp only: its compile cost stays in that one file.
#include <string_view>
#include <vector>

#include "Core/Serialization/ParameterSections.hpp"

namespace Quillon::Parameters {

// Parses one text. Throws FlowConfigurationError "parfile parse not ok" when no section starts the
// text, or "syntax error in line L:C", the line's text and a "^- here" caret line when text is
// left over (tab stops every 4 columns). When what failed is an integer beyond its form (a decimal
// beyond Int32, a hex beyond UInt32), L:C is that integer's and ": <integer> is ..." says why.
std::vector<section> ParseParameterSections(std::string_view text);

}  // namespace Quillon::Parameters
