#pragma once
// Entry code of the fuzz harness over the depth-camera stand-in's raw calibration decoder
// (fuzz_k4a_raw_calibration.cpp), shared with the test that replays its corpus
// (tests/cpp/k4a/test_k4a_fuzz_replay.cpp). It links only the stand-in (corvane_k4a).
#include "fuzz/FuzzTargets.hpp"

namespace Quillon::Corvane::Fuzz {

// The input is a raw calibration as a camera hands it out. It must be refused with a text saying
// why, or accepted; an accepted one must make the calibration of every depth mode and colour
// resolution through k4a_calibration_get_from_raw with finite, positive focal lengths, survive a
// transformation and the pixel calls, and encode to a text that decodes to the same values.
Outcome K4aRawCalibration(Input input);

}  // namespace Quillon::Corvane::Fuzz
