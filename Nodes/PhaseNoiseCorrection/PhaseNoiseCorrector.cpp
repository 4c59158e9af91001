#include "Nodes/PhaseNoiseCorrection/PhaseNoiseCorrector.hpp"

#include <algorithm>
#include <cmath>

namespace Quillon::Corvane {

void PhaseNoiseCorrector::Apply(float* i, float* q, size_t n, size_t start) {
  if (referenceBin < 0 || static_cast<size_t>(referenceBin) >= n || start >= n) return;
  const size_t r = static_cast<size_t>(referenceBin);
  float gain = 1.0f;
  if (ampCorrectionOn) {
    const float amplitude = std::sqrt(i[r] * i[r] + q[r] * q[r]);
    if (amplitude > 0.0f && std::isfinite(amplitude)) {
      // The first finite nonzero amplitude becomes the target; if it was 2 and the bin now reads
      // 4, the gain is 0.5.
      if (referenceAmplitude < 0.0f) referenceAmplitude = amplitude;
      gain = referenceAmplitude / amplitude;
    }
  }
  float phi = 0.0f;
  // phi is minus the reference bin's phase; for a reference bin of (0, 1), c = 0 and s = -1, so it
  // turns into (1, 0).
  if (phaseCorrectionOn) phi = std::atan2(-q[r], i[r]);
  c = std::cos(phi) * gain;
  s = std::sin(phi) * gain;
  for (size_t k = start; k < n; ++k) {
    const float x = i[k];
    const float y = q[k];
    i[k] = x * c - y * s;
    q[k] = x * s + y * c;
  }
}

void PhaseNoiseCorrector::StoreReference(const float* i, const float* q, size_t n) {
  // Replaces any earlier reference; its size of 2n makes HasReferenceFor true only for frames of n
  // bins.
  referenceFrame.assign(i, i + n);
  referenceFrame.insert(referenceFrame.end(), q, q + n);
}

void PhaseNoiseCorrector::TrackIir(const PhaseNoiseIirSettings& settings, float* i, float* q, size_t n) const {
  if (!settings.enabled || !HasReferenceFor(n) || n == 0) return;
  if (settings.referenceBin < 0 || static_cast<size_t>(settings.referenceBin) >= n) return;
  const size_t rI = static_cast<size_t>(settings.referenceBin);
  const float* refI = referenceFrame.data();
  const float* refQ = referenceFrame.data() + n;
  const float w = settings.weight;
  // The estimate starts at the current phase of the IIR reference bin.
  float psi = std::atan2(q[rI], i[rI]);
  // Tracking starts at the later of the reference bin and the start bin, with a negative start bin
  // taken as 0; reference 5 and start 10 give 10, reference 5 and start -3 give 5.
  const size_t first = std::max<size_t>(rI, static_cast<size_t>(std::max(settings.startBin, 0)));
  for (size_t k = first; k < n; ++k) {
    // re + j·im is the current bin times the conjugate of the reference bin, so delta is their
    // phase difference.
    const float re = refI[k] * i[k] + refQ[k] * q[k];
    const float im = refI[k] * q[k] - refQ[k] * i[k];
    const float delta = std::atan2(im, re);
    // With weight 0 the estimate is just delta, so each bin is turned fully onto its reference
    // phase.
    psi = delta * (1.0f - w) + psi * w;
    const float cs = std::cos(-psi);
    const float sn = std::sin(-psi);
    const float x = i[k];
    const float y = q[k];
    i[k] = cs * x - sn * y;
    q[k] = sn * x + cs * y;
  }
  const float f = settings.fastWeight;
  // Smoothing covers every bin from 1 on, including bins before the tracking start; it works in
  // place, so each bin mixes in its already smoothed neighbour, and a fast weight of 0 leaves the
  // data as it is.
  for (size_t k = 1; k < n; ++k) {
    i[k] = (1.0f - f) * i[k] + f * i[k - 1];
    q[k] = (1.0f - f) * q[k] + f * q[k - 1];
  }
}

}  // namespace Quillon::Corvane
