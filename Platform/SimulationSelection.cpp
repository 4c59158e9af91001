/*
 * This file splits a "name[:key=value,...]" selection into a name and an options map, and then
 * reads numeric and flag options from that map. ParseSimulationSelection runs first, and the other
 * two read its result. Every error is a std::runtime_error naming the caller's `what`.
 */
#include "Platform/SimulationSelection.hpp"

#include <charconv>
#include <stdexcept>

namespace Quillon::Platform {

SimulationSelection ParseSimulationSelection(std::string_view text, std::string_view what) {
  const size_t colon = text.find(':');
  // With no colon, substr(0, npos) takes the whole text as the name; the name may also be empty.
  SimulationSelection selection{std::string(text.substr(0, colon)), {}};
  if (colon == std::string_view::npos) return selection;
  std::string_view rest = text.substr(colon + 1);
  // For example, "qlrpc:devices=2,vid=1" gives name "qlrpc" with devices→"2" and vid→"1". A
  // trailing comma ends the loop, but an empty item in the middle, as in "x=1,,y=2", has no '='
  // and throws.
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    const size_t equals = item.find('=');
    if (equals == std::string_view::npos || equals == 0) {
      throw std::runtime_error(std::string(what) + " '" + std::string(text) + "': option '" + std::string(item) +
                               "' is not key=value");
    }
    // A repeated key keeps its last value, and a value may be empty, as in "x=".
    selection.options[std::string(item.substr(0, equals))] = std::string(item.substr(equals + 1));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return selection;
}

uint32_t UnsignedSimulationOption(std::string_view what, const SimulationOptions& options, const std::string& key,
                                  uint32_t fallback) {
  const auto found = options.find(key);
  if (found == options.end()) return fallback;
  const std::string& text = found->second;
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Values above 4294967295 fail with result_out_of_range, and a leading '+' or '-' is refused.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    throw std::runtime_error(std::string(what) + ": option " + key + "=" + text +
                             " is not an unsigned 32-bit decimal number");
  }
  return value;
}

bool FlagSimulationOption(std::string_view what, std::string_view rangeWhat, const SimulationOptions& options,
                          const std::string& key, bool fallback) {
  // The value is first read as an unsigned number, so non-numeric text gets that message. Only
  // after this do numbers above 1 get the rangeWhat message.
  const uint32_t value = UnsignedSimulationOption(what, options, key, fallback ? 1 : 0);
  if (value > 1) throw std::runtime_error(std::string(rangeWhat) + ": " + key + " must be 0 or 1");
  return value == 1;
}

}  // namespace Quillon::Platform
