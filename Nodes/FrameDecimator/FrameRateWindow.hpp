#pragma once
// The window of the frame-rate decimators: N = NumFramesToDecimate weights (at most 265), each
// frame j < N of a block of FPSDecimFactor frames adds x * w[j]. Shapes: 0 rectangular, 2 Hann-box
// (HannBoxWindow, HannboxPercent), 3 Gaussian (width factor
// GausswinAlphaFactor); normalised to sum 1.
#include <cstdint>
#include <vector>

namespace Quillon::Corvane {

constexpr int32_t MaxFrameRateWindowSize = 265;

struct FrameRateWindowSettings {
  int32_t FPSDecimFactor = 0;
  int32_t NumFramesToDecimate = 0;
  int32_t WindowType = 0;
  float HannboxPercent = 0.0f;
  float GausswinAlphaFactor = 0.0f;
};

// Throws FlowConfigurationError for settings no block can be formed with.
std::vector<float> BuildFrameRateWindow(const FrameRateWindowSettings& settings);

}  // namespace Quillon::Corvane
