#pragma once
// The depth-mode and colour-resolution names of the depth-camera plug-ins' parameters, as the
// camera's numbers (exact, case-sensitive; the last number is the one of every other text). The
// calibration store keys its index by these texts and decodes with these numbers.
#include <cstdint>
#include <string_view>

#include "Platform/K4a/K4aApi.hpp"

namespace Quillon::Corvane {

// "NFOV_2X2BINNED" 1, "NFOV_UNBINNED" 2, "WFOV_2X2BINNED" 3, any other text 4 (WFOV unbinned).
inline int32_t DepthModeNumber(std::string_view name) {
  if (name == "NFOV_2X2BINNED") return K4A_DEPTH_MODE_NFOV_2X2BINNED;
  if (name == "NFOV_UNBINNED") return K4A_DEPTH_MODE_NFOV_UNBINNED;
  if (name == "WFOV_2X2BINNED") return K4A_DEPTH_MODE_WFOV_2X2BINNED;
  return K4A_DEPTH_MODE_WFOV_UNBINNED;
}

// "COLOR_MODE_OFF" 0, "COLOR_MODE_720P" 1 ... "COLOR_MODE_2160P" 5, any other text 6 (3072P).
inline int32_t ColorResolutionNumber(std::string_view name) {
  constexpr std::string_view kNames[] = {"COLOR_MODE_OFF",   "COLOR_MODE_720P",  "COLOR_MODE_1080P",
                                         "COLOR_MODE_1440P", "COLOR_MODE_1536P", "COLOR_MODE_2160P"};
  for (int32_t i = 0; i < 6; ++i)
    if (name == kNames[i]) return i;
  return K4A_COLOR_RESOLUTION_3072P;
}

}  // namespace Quillon::Corvane
