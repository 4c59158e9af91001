#pragma once
// Picks one of three presence decisions by a combine mode.
#include <cstdint>

#include "Nodes/RadarDSP_Legacy/SteadfastOutput.hpp"

class AppLogicCombiner {
 public:
  // Mode 0: a, else c, else b when present, else `noneOutput` stamped with frameCounter; modes 1,
  // 2, 3: a, b, c as they are. Any other mode throws std::runtime_error "Not implemented".
  steadfastOutput& combineSteadfastOutputs(uint32_t frameCounter, steadfastOutput& a, steadfastOutput& b,
                                           steadfastOutput& c);

  // Whether combineSteadfastOutputs accepts the mode; owners refuse other modes at configuration.
  static bool IsSupportedMode(int32_t mode) { return mode >= 0 && mode <= 3; }

  int32_t combineMode = 1;
  bool enableDebug = false;  // stored; no behaviour depends on it
  steadfastOutputImpl noneOutput;
};
