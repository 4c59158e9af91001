/*
 * Builds the normalised weights a frame-rate decimator applies to the first NumFramesToDecimate
 * frames of each block, refusing settings that give no usable window.
 */
#include "Nodes/FrameDecimator/FrameRateWindow.hpp"

#include <cmath>
#include <span>
#include <string>

#include "Core/CorvaneExceptions.hpp"
#include "Nodes/RadarSupport/Windows.hpp"

namespace Quillon::Corvane {

std::vector<float> BuildFrameRateWindow(const FrameRateWindowSettings& settings) {
  const int32_t n = settings.NumFramesToDecimate;
  // Checked first; with the zero check that follows, FPSDecimFactor ends up at least
  // NumFramesToDecimate and at least 1.
  if (settings.FPSDecimFactor < n)
    ThrowFlowConfigurationError("cant have numframestodecimate > fpsdecim in FrameRateDecimator");
  if (n == 0) ThrowFlowConfigurationError("FramesToDecimate == 0, makes no sense");
  if (n > MaxFrameRateWindowSize) ThrowFlowConfigurationError("FramesToDecimate > MaxFrameRateWindowSize ");
  if (n < 0)
    ThrowFlowConfigurationError("NumFramesToDecimate " + std::to_string(n) +
                                " refused, expected 1 to 265 frames summed per block");
  std::vector<float> w(static_cast<size_t>(n), 1.0f);
  switch (settings.WindowType) {
    case 0:
      break;
    case 2:
      HannBoxWindow(w, settings.HannboxPercent);
      break;
    case 3:
      GaussianWindow(w, settings.GausswinAlphaFactor);
      break;
    default:
      ThrowFlowConfigurationError("unknown windowtype for FrameRateDecimator");
  }
  const float sum = WindowSum(w);
  // The negated comparison also refuses a NaN sum.
  if (!(sum > 0.0f) || !std::isfinite(sum))
    ThrowFlowConfigurationError("GausswinAlphaFactor " + std::to_string(settings.GausswinAlphaFactor) +
                                " refused, the window weights do not form a finite sum");
  // Four rectangular weights become 0.25 each, so a block of constant frames x sums to x.
  for (float& weight : w) weight /= sum;
  return w;
}

}  // namespace Quillon::Corvane
