/*
 * Chooses one of three presence outputs by combineMode and returns a reference either to the
 * caller's object or to the member noneOutput.
 */
#include "Nodes/RadarDSP_Legacy/AppLogicCombiner.hpp"

#include <boost/assert/source_location.hpp>
#include <stdexcept>

#include "Common/ThrowWithLocation.hpp"

steadfastOutput& AppLogicCombiner::combineSteadfastOutputs(uint32_t frameCounter, steadfastOutput& a,
                                                           steadfastOutput& b, steadfastOutput& c) {
  switch (combineMode) {
    // Mode 0 takes the first present output in the order a, c, b.
    case 0:
      if (a.GetPresent() != 0) return a;
      if (c.GetPresent() != 0) return c;
      if (b.GetPresent() != 0) return b;
      // noneOutput belongs to the combiner, so the reference returned stays valid and is stamped
      // again on each later use.
      noneOutput.SetFrameCounter(frameCounter);
      return noneOutput;
    case 1:
      return a;
    case 2:
      return b;
    case 3:
      return c;
    default:
      // The location callers have always seen for this error.
      Quillon::ThrowWithLocation(
          std::runtime_error("Not implemented"),
          boost::source_location("Nodes/RadarDSP_Legacy/AppLogicCombiner", 49, "combineSteadfastOutputs"));
  }
}
