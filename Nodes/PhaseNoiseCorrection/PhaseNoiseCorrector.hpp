#pragma once
// The correction the phase-noise nodes share. A strong fixed reflector at a known range bin sees the
// same common phase (and gain) jitter as every other bin, so rotating (and scaling) the whole range
// profile until that bin has phase 0 (and its first amplitude) takes the jitter out of all bins.
// The multi-channel node can in addition track a slowly varying residual phase along range against
// a stored reference frame (TrackIir).
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Quillon::Corvane {

struct PhaseNoiseIirSettings {
  bool enabled = false;
  int32_t referenceBin = 0;  // its current phase starts the tracking
  int32_t startBin = 0;      // first bin the tracking may start at
  float weight = 0.0f;       // of the previous phase estimate
  float fastWeight = 0.0f;   // of the previous bin in the smoothing along range
};

class PhaseNoiseCorrector {
 public:
  PhaseNoiseCorrector(int32_t referenceBin, bool ampCorrection, bool phaseCorrection)
      : referenceBin(referenceBin), ampCorrectionOn(ampCorrection), phaseCorrectionOn(phaseCorrection) {}

  // x_k <- x_k * g * e^{j phi} for k = start .. n-1, with phi turning the reference bin to phase 0
  // and g bringing it back to the amplitude of the first corrected frame. A reference bin outside
  // the frame changes nothing; a reference of zero amplitude keeps the gain at 1 (and is not taken
  // as the amplitude to keep), so no frame turns into inf or NaN.
  void Apply(float* i, float* q, size_t n, size_t start);

  // The stored reference frame becomes the n I values followed by the n Q values.
  void StoreReference(const float* i, const float* q, size_t n);
  bool HasReferenceFor(size_t n) const { return referenceFrame.size() == 2 * n; }

  // Removes the residual phase against the stored reference frame, bin by bin from the IIR
  // reference bin on, then smooths along range. Skipped (nothing changes) when not enabled, when no
  // reference frame of this size is stored, or when the IIR reference bin is outside the frame.
  void TrackIir(const PhaseNoiseIirSettings& settings, float* i, float* q, size_t n) const;

  int32_t referenceBin = 0;
  float c = 1.0f;  // last applied cos(phi) * g
  float s = 0.0f;  // last applied sin(phi) * g
  std::vector<float> referenceFrame;
  float referenceAmplitude = -1.0f;  // negative: not captured yet
  bool ampCorrectionOn = false;
  bool phaseCorrectionOn = true;
};

}  // namespace Quillon::Corvane
