#pragma once
// Mapping between recording time and flow time for replay in step with the flow clock. Shared by
// the file source and the sync buffer node, which keep one record each.
#include <cstdint>

namespace Quillon::Serialization {
struct ParameterSection;
}

namespace Quillon::Corvane {

struct SyncParameters {
  int64_t time = 0;         // the last mapped time (ms), in the time base `mode`
  int32_t mode = 1;         // 1 flow (clock) time, 0 recording time
  int64_t offset = 0;       // SyncOffset: ms added to recording times
  int64_t nominator = 1;    // SyncDriftNominator
  int64_t denominator = 1;  // SyncDriftDenominator

  // `time` in the requested time base, truncated toward zero.
  int64_t Map(int32_t requestedMode) const;
};

// Reads SyncOffset, SyncDriftNominator and SyncDriftDenominator (element 0 of an Int32 array)
// into `parameters`; true when any of them is present. Never touches time or mode.
bool ReadSyncParameters(SyncParameters& parameters, const Serialization::ParameterSection* section);

}  // namespace Quillon::Corvane
