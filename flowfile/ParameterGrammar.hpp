#pragma once
// Parameter text: "[Section]" headers, each followed by "key = value;" pairs whose values are
// scalars, braced rows or comma-separated rows of one element type. Blanks and '#' comments may
// stand between tokens.
//
// The grammar itself lives in ParameterGrammar.cpp only: its compile cost stays in that one file.
#include <optional>
#include <string_view>
#include <vector>

#include "Core/Serialization/ParameterSections.hpp"

namespace Quillon::Parameters {

// Parses one text. Throws FlowConfigurationError "syntax error in line L:C", the line's text and a
// caret line whose "^- here" stands under column C, when text is left over (tab stops every 4
// columns). When what failed is a number beyond its type (a decimal integer beyond Int32, a hex one
// beyond UInt32, a real beyond Float, a real ending in d beyond Double), L:C is that number's and
// ": <number> is ..." says why and gives the type's range; when the text does not begin with a
// section, ": expected a [section] header". A real too small for its type reads as a zero of its
// sign. A text of blanks and comments only (an empty one among them) throws "<source> holds no
// section: ...". `source` says where the text comes from ("parameter file <path>"); given, a syntax
// error begins with it too ("<source>: syntax error in line ..."), and without it a text is
// "parameter text".
std::vector<section> ParseParameterSections(std::string_view text, std::string_view source = {});

// The same by the grammar's rules alone, which ParseParameterSections leaves the texts to that it
// does not read directly: a test compares the two.
std::vector<section> ParseParameterSectionsByRules(std::string_view text, std::string_view source = {});

// The direct read alone: the sections of a plain text, or nothing for a text it leaves to the rules.
std::optional<std::vector<section>> ReadPlainParameterSections(std::string_view text);

}  // namespace Quillon::Parameters
