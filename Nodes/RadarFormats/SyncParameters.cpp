/*
 * Converts a time between recording time and flow time with a linear mapping, flow = (recording +
 * offset) / denominator x nominator, and fills its three coefficients from a parameter section.
 * Map picks the direction from the stored mode against the requested one, and results outside
 * int64 saturate in TruncateToInt64.
 */
#include "Nodes/RadarFormats/SyncParameters.hpp"

#include <limits>

#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

namespace {

// Truncation toward zero; values no int64 can hold saturate (NaN gives 0) instead of being
// undefined.
int64_t TruncateToInt64(double value) {
  // NaN is the only value that compares unequal to itself.
  if (!(value == value)) return 0;
  if (value >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

}  // namespace

int64_t SyncParameters::Map(int32_t requestedMode) const {
  if (requestedMode == mode) return time;
  if (mode == 0) {
    int64_t sum = 0;
    // Adds in int64 where the sum fits, which stays exact above 2^53, and falls back to a double
    // sum only on overflow. Example: time 1000, offset 500, nominator 2 and denominator 1 map to
    // 3000, and the inverse branch maps 3000 back to 1000.
    const double shifted = __builtin_add_overflow(time, offset, &sum)
                               ? static_cast<double>(time) + static_cast<double>(offset)
                               : static_cast<double>(sum);
    return TruncateToInt64(shifted / static_cast<double>(denominator) * static_cast<double>(nominator));
  }
  return TruncateToInt64(static_cast<double>(time) / static_cast<double>(nominator) * static_cast<double>(denominator) -
                         static_cast<double>(offset));
}

bool ReadSyncParameters(SyncParameters& parameters, const ser::ParameterSection* section) {
  bool found = false;
  const auto read = [&](const char* key, int64_t& target) {
    if (auto value = ser::GetInt32At(ser::FindParameterValue(section, key), 0)) {
      target = *value;
      found = true;
    }
  };
  read("SyncOffset", parameters.offset);
  read("SyncDriftNominator", parameters.nominator);
  read("SyncDriftDenominator", parameters.denominator);
  return found;
}

}  // namespace Quillon::Corvane
