#pragma once
// The text that selects a simulated back end for a whole process through a CORVANE_SIM_*
// environment variable: "name[:key=value,...]", a set-up's name and its options.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace Quillon::Platform {

using SimulationOptions = std::map<std::string, std::string>;

struct SimulationSelection {
  std::string name;
  SimulationOptions options;
};

// Splits a selection text. An option that is not key=value throws std::runtime_error
// "<what> '<text>': option '<item>' is not key=value".
SimulationSelection ParseSimulationSelection(std::string_view text, std::string_view what);

// The unsigned decimal value of option `key`, or `fallback` when absent. Other text throws
// std::runtime_error "<what>: option <key>=<text> is not an unsigned 32-bit decimal number".
uint32_t UnsignedSimulationOption(std::string_view what, const SimulationOptions& options, const std::string& key,
                                  uint32_t fallback);

// Option `key` as 0 or 1 (`fallback` when absent): text that is no number throws as
// UnsignedSimulationOption does, another number std::runtime_error "<rangeWhat>: <key> must be 0 or 1".
bool FlagSimulationOption(std::string_view what, std::string_view rangeWhat, const SimulationOptions& options,
                          const std::string& key, bool fallback);

}  // namespace Quillon::Platform
