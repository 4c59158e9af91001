/*
 * Ties the hard-coded kind ids to the hashes of their names at compile time, and checks a
 * __semantic id against the kind table.
 */
#include "Nodes/RadarSupport/RangeDopplerKinds.hpp"

#include "Common/Log.hpp"
#include "Core/Serialization/Fnv1a32.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

static_assert(RangeDopplerKindById.at(ser::Fnv1a32("rangedoppler.fast")) == RD_FAST);
static_assert(RangeDopplerKindById.at(ser::Fnv1a32("rangedoppler.slow")) == RD_SLOW);

bool IsValidRangeDopplerSemantic(uint32_t id) {
  if (id == 0) return false;
  if (!RangeDopplerKindById.contains(id)) {
    CVLOG(LogLevel::Error) << "__semantic = " << id << " is invalid value";
    return false;
  }
  return true;
}

}  // namespace Quillon::Corvane
