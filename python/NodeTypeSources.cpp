#include "python/NodeTypeSources.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "Core/NodeRegistry.hpp"
#include "Core/Serialization/Fnv1a32.hpp"

namespace Quillon::Corvane::Python {

namespace {

using namespace std::string_view_literals;

// The built-in types whose Process writes frames without reading a parent's: recordings, network
// streams, devices and the generator; `wait` runs without a parent as a timer of the flow.
constexpr std::array kSourceTypes = {
    "fileSource"sv,       "generator"sv,  "multicastSource"sv, "serviceSource"sv,  "serviceSourceSim"sv,
    "serviceSourceUSB"sv, "tarnSource"sv, "tarnSource_i2c"sv,  "tarnSource_spi"sv, "wait"sv,
    "zmqSource"sv,
};

}  // namespace

std::optional<bool> NodeTypeMakesOwnFrames(const std::string& type) {
  RegisterBuiltInNodeTypes();  // as the first lookup of the nodes' factories does
  // Only built-in registrations declare their in-place support; a type without one is a plug-in's
  // (also one that took a built-in name) or nobody's, and its node is not the one listed here.
  if (!NodeRegistry::Instance().InPlaceSupport(Serialization::Fnv1a32(type))) return std::nullopt;
  return std::find(kSourceTypes.begin(), kSourceTypes.end(), type) != kSourceTypes.end();
}

}  // namespace Quillon::Corvane::Python
