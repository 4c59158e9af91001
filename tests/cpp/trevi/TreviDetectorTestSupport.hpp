#pragma once
// Shared by the Trevi detector node tests: the detector's section references and a configuration
// it builds up with (range decimation and a threshold for every class and state).
#include <cstdint>
#include <string>
#include <vector>

#include "Core/Corvane.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "kit/RadarFrames.hpp"

namespace TreviDetectorTest {

using Quillon::Corvane::SectionRef;
using Quillon::Corvane::TestKit::radar::Sections;

inline const std::vector<std::string> kSectionNames = {"ClutterEstimation", "Precision", "RangeDecim", "Thresholding",
                                                       "RangeDoppler",      "Detector",  "Sync",       "PNCorrection"};

inline std::vector<SectionRef> Refs() {
  std::vector<SectionRef> refs;
  for (const auto& name : kSectionNames) refs.push_back({0, Quillon::Serialization::Fnv1a32(name.c_str())});
  return refs;
}

inline std::vector<int32_t> Repeat(int32_t v, size_t n) { return std::vector<int32_t>(n, v); }

inline Sections Valid() {
  return {{"RangeDecim", {{"factor", int32_t{2}}, {"refBin", int32_t{2}}}},
          {"Thresholding",
           {{"NSkipbinsToDetZone", int32_t{3}},
            {"NBinsInDetZoneDefault", int32_t{12}},
            {"NBins", int32_t{36}},
            {"Tvec_np_min", Repeat(100, 12)},
            {"Tvec_np_maj", Repeat(200, 12)},
            {"Tvec_min_min", Repeat(300, 12)},
            {"Tvec_min_maj", Repeat(400, 12)},
            {"Tvec_maj_min", Repeat(500, 12)},
            {"Tvec_maj_maj", Repeat(600, 12)}}}};
}

}  // namespace TreviDetectorTest
