/*
 * These helpers read option values out of selection texts. SplitSelection cuts a text into pieces,
 * and SelectionNumber and SelectionFloat convert one value with range or finiteness checks.
 * SelectionRequests combines them for '+'-joined lists. Every refusal goes through
 * RefuseSelection, so each message begins with the variable's name.
 */
#pragma once
// Reading the selections of simulated devices, "name[:key=value,...]" texts of the CORVANE_SIM_*
// variables: each refusal is a std::runtime_error starting with the variable's name.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Quillon::Platform {

[[noreturn]] inline void RefuseSelection(std::string_view variable, const std::string& text) {
  throw std::runtime_error(std::string(variable) + ": " + text);
}

// Empty pieces are kept, so "a,,b" gives "a", "", "b", and an empty text gives one empty piece.
// The views point into `text`, so the text must outlive them.
inline std::vector<std::string_view> SplitSelection(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t begin = 0;
  while (true) {
    const size_t end = text.find(separator, begin);
    parts.push_back(text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
    if (end == std::string_view::npos) return parts;
    begin = end + 1;
  }
}

// from_chars accepts only plain decimal digits, with no sign and no spaces, and the whole text
// must be consumed. For example, "12x" is refused because parsing stops at 'x', and empty text is
// refused too. Both bounds are inclusive.
inline uint64_t SelectionNumber(std::string_view variable, std::string_view key, std::string_view text, uint64_t low,
                                uint64_t high) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    RefuseSelection(variable, "option " + std::string(key) + "=" + std::string(text) + " is not a whole number from " +
                                  std::to_string(low) + " to " + std::to_string(high));
  }
  return value;
}

// from_chars may read "inf" or "nan", but isfinite refuses them. Trailing characters and empty
// text are refused just as for whole numbers.
inline float SelectionFloat(std::string_view variable, std::string_view key, std::string_view text) {
  float value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    RefuseSelection(variable, "option " + std::string(key) + "=" + std::string(text) + " is not a finite number");
  }
  return value;
}

// Request numbers (counted from 1) joined by '+'.
inline std::set<uint64_t> SelectionRequests(std::string_view variable, std::string_view key, std::string_view text) {
  // A std::set drops duplicates and sorts, so "3+1+3" gives {1, 3}. An empty piece, as in "1++2",
  // is refused.
  std::set<uint64_t> requests;
  for (std::string_view part : SplitSelection(text, '+'))
    requests.insert(SelectionNumber(variable, key, part, 1, uint64_t{1} << 40));
  return requests;
}

}  // namespace Quillon::Platform
