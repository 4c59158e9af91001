// The Trevi detector core's steps on hand-made cases: clutter start, the peak search, the
// Doppler switch-over and the wraps and saturations (the sanitizer build runs these under UBSan).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "trevi_detector.h"

namespace {

struct Core {
  std::unique_ptr<TreviDetectorConfig> config = std::make_unique<TreviDetectorConfig>();
  std::unique_ptr<TreviDetectorCore> core = std::make_unique<TreviDetectorCore>();

  explicit Core(std::array<int32_t, 2> detectorType = {1, 1}) {
    // memset zeroes every field first, so anything a test does not set below, thresholds and
    // clutter shifts included, starts at zero; all settings are written before
    // trevi_detector_init, which runs last.
    std::memset(config.get(), 0, sizeof(TreviDetectorConfig));
    std::memset(core.get(), 0, sizeof(TreviDetectorCore));
    // The unique_ptrs keep the config at a fixed heap address, so this stored pointer stays valid
    // for the life of the fixture.
    core->config = config.get();
    config->zoneBins = 18;
    config->pnFloat[0] = config->pnFloat[1] = 1;
    config->enableNoPresenceMinorDetections = 1;
    config->useTDUntilFrameBufferFilled = 1;
    core->detectorType[0] = detectorType[0];
    core->detectorType[1] = detectorType[1];
    core->doppler.fillUpPowerScale = 1;
    trevi_detector_init(core.get());
  }
  void Frame(int32_t state, const std::array<std::array<int16_t, 2>, 18>& input) {
    for (int k = 0; k < 18; ++k) core->input[k] = {input[k][0], input[k][1]};
    core->state = state;
    // Mode follows the state: 0 for state 2 and 1 for every other state, which picks pnFloat[0] or
    // pnFloat[1] in the tests below.
    core->mode = state == 2 ? 0 : 1;
    // Every frame goes through trevi_detector_update_iq first and trevi_detector_process second.
    trevi_detector_update_iq(core.get());
    trevi_detector_process(core.get());
  }
};

std::array<std::array<int16_t, 2>, 18> Pattern(int seed) {
  std::array<std::array<int16_t, 2>, 18> x{};
  for (int k = 0; k < 18; ++k)
    x[k] = {static_cast<int16_t>(((k + 3) * 977 * seed) % 20000 - 10000),
            static_cast<int16_t>(((k + 7) * 541 * seed) % 16000 - 8000)};
  return x;
}

TEST(TreviCore, ConstantInputIsFreeOfClutterFromTheFirstFrameInBothCorrections) {
  for (uint8_t pnFloat : {0, 1}) {
    Core c;
    c.config->pnFloat[0] = c.config->pnFloat[1] = pnFloat;
    // Every state index 0 to 4 gets a nonzero shift (1 to 5), so both state 1 and state 4 below
    // run with an active clutter average.
    for (int s = 0; s < 5; ++s) c.config->clutterShift[s] = static_cast<uint8_t>(s + 1);
    const auto x = Pattern(3);
    for (int frame = 0; frame < 12; ++frame) {
      // Six frames in state 1, then six in state 4: the state change must not bring back any
      // residue of the constant input.
      c.Frame(frame < 6 ? 1 : 4, x);
      for (int k = 0; k < 18; ++k) {
        // A constant input must be removed from frame 0 on, so the clutter estimate has to equal
        // the sample at once under both the integer and the float correction.
        EXPECT_EQ(c.core->clutterFree[k].I, 0) << "frame " << frame << " bin " << k;
        EXPECT_EQ(c.core->clutterFree[k].Q, 0);
        EXPECT_EQ(c.core->metric1[k], 0u);
      }
    }
  }
}

TEST(TreviCore, StateZeroNeverDetects) {
  Core c;
  for (int frame = 0; frame < 20; ++frame) {
    c.Frame(0, Pattern(frame + 1));
    // Twenty distinct frames, thresholds still zero from the memset, and neither class ever
    // reports a detection in state 0.
    EXPECT_EQ(c.core->detections[0].detected, 0);
    EXPECT_EQ(c.core->detections[1].detected, 0);
  }
}

// One peak-search case: metrics go to trevi_threshold_test bin by bin, thresholds fill
// thresholds[1][0], and status, bin and value are the expected searchStatus[0] and detections[0]
// after the last bin.
struct SearchCase {
  const char* what;
  std::vector<uint32_t> metrics;     // zone bins 0 ..
  std::vector<uint16_t> thresholds;  // per zone bin
  uint8_t status;
  uint8_t bin;
  uint32_t value;
};

// Traced: in "a drop below the threshold restarts", bin 2's 50 is not above its threshold 100, so
// the search starts again; 30 at bin 3 is above 5 and bin 4 falls to 10, giving status 2 at bin 3.
// A rise that runs to the last bin ends with status 1, and no value above its threshold leaves
// status 0 with bin and value 0.
TEST(TreviCore, PeakSearchFindsTheFirstLocalPeakInTheZone) {
  const std::vector<SearchCase> cases = {
      {"the last rising bin", {5, 10, 20, 15, 40}, {1, 1, 1, 1, 1}, 2, 2, 20},
      {"equal values move on", {10, 20, 20, 5}, {1, 1, 1, 1}, 2, 2, 20},
      {"rising to the zone end counts", {10, 20, 30}, {1, 1, 1}, 1, 2, 30},
      {"a drop below the threshold restarts", {10, 20, 50, 30, 10}, {5, 5, 100, 5, 5}, 2, 3, 30},
      {"nothing above the threshold", {3, 4, 5}, {9, 9, 9}, 0, 0, 0},
      {"equal to the threshold is not above", {9, 9}, {9, 9}, 0, 0, 0},
  };
  for (const auto& test : cases) {
    Core c;
    // State 3 is set by hand because trevi_threshold_test is called directly, without Frame; the
    // cases depend on state 3 reading thresholds[1][0], the only table filled.
    c.core->state = 3;
    for (size_t j = 0; j < test.thresholds.size(); ++j) c.config->thresholds[1][0][j] = test.thresholds[j];
    for (size_t j = 0; j < test.metrics.size(); ++j)
      trevi_threshold_test(c.core.get(), static_cast<int32_t>(j), test.metrics[j]);
    EXPECT_EQ(c.core->searchStatus[0], test.status) << test.what;
    EXPECT_EQ(c.core->detections[0].bin, test.bin) << test.what;
    EXPECT_EQ(uint32_t{c.core->detections[0].value}, test.value) << test.what;
    // finish_pass returns true exactly when the search left a nonzero status, whether a peak was
    // found or the rise reached the zone end.
    EXPECT_EQ(trevi_detector_finish_pass(c.core.get()), test.status != 0) << test.what;
  }
}

TEST(TreviCore, NoMinorDetectionInStateTwoWhenDisabled) {
  for (uint8_t enabled : {0, 1}) {
    Core c;
    c.config->enableNoPresenceMinorDetections = enabled;
    // Eight warm-up frames first, then eight more are checked, each with a different pattern so
    // that the clutter-free metric is not zero.
    for (int frame = 0; frame < 8; ++frame) c.Frame(2, Pattern(frame + 2));
    bool minor = false;
    for (int frame = 0; frame < 8; ++frame) {
      c.Frame(2, Pattern(frame + 11));
      minor = minor || c.core->detections[0].detected;
      // detections[1] is set in every checked frame whatever the flag, with the thresholds left at
      // zero; only detections[0] depends on enableNoPresenceMinorDetections.
      EXPECT_EQ(c.core->detections[1].detected, 1);
    }
    EXPECT_EQ(minor, enabled == 1);
  }
}

TEST(TreviCore, AnEmptyDopplerWindowGivesAllOnesWhichIsDetected) {
  for (uint8_t fixed : {0, 1}) {
    Core c({2, 2});
    c.config->useFixedPointFFT = fixed;
    // The time-domain fallback is off, so the Doppler metric is used from the first frame.
    c.config->useTDUntilFrameBufferFilled = 0;
    // dopplerLow 10 above dopplerHigh 9 leaves window 0 empty; the metric then comes out as
    // 0xFFFFFFFF, which exceeds even a threshold of 0xFFFF, so the class is detected under both
    // the float and the fixed-point FFT.
    c.core->doppler.dopplerLow[0] = 10;
    c.core->doppler.dopplerHigh[0] = 9;
    c.core->doppler.dopplerLow[1] = 0;
    c.core->doppler.dopplerHigh[1] = 32;
    for (auto& row : c.config->thresholds[1][0]) row = 0xFFFF;
    for (int frame = 0; frame < 4; ++frame) c.Frame(3, Pattern(frame + 1));
    EXPECT_EQ(c.core->metric1[5], 0xFFFFFFFFu);
    EXPECT_EQ(c.core->detections[0].detected, 1);
    EXPECT_EQ(uint32_t{c.core->detections[0].value}, 0xFFFFFFFFu);  // a copy: the field is packed
  }
}

TEST(TreviCore, TheThirtySecondAppendedFrameSwitchesToTheDopplerMetric) {
  Core c({2, 2});
  for (int frame = 1; frame <= 34; ++frame) {
    c.Frame(1, Pattern(frame));
    // history.filled turns 1 on the 32nd appended frame; frames 1 to 31 use the time-domain metric
    // I*I + Q*Q of the clutter-free bin, and frames from 32 on use the spectrum.
    const bool doppler = frame >= 32;
    EXPECT_EQ(c.core->history.filled, doppler ? 1 : 0) << frame;
    // The squares are taken in uint32_t, so the expected value wraps modulo 2^32 instead of
    // overflowing int.
    const uint32_t td =
        static_cast<uint32_t>(c.core->clutterFree[7].I) * static_cast<uint32_t>(c.core->clutterFree[7].I) +
        static_cast<uint32_t>(c.core->clutterFree[7].Q) * static_cast<uint32_t>(c.core->clutterFree[7].Q);
    if (doppler) {
      EXPECT_NE(c.core->spectrum[7][1], 0.0f) << frame;
    } else {
      EXPECT_EQ(c.core->metric1[7], td) << frame;
    }
  }
}

TEST(TreviCore, TheFloatDivisorCountsTheRowsUntilTheHistoryIsFull) {
  Core c({2, 2});
  c.config->useTDUntilFrameBufferFilled = 0;
  // Bin 5 steps once in frame 3: one clutter-free sample s (the estimate follows at once), so every
  // spectrum line has the power |0.71 s|^2 divided by the rows written, then by 32.
  float power = 0.0f;
  for (int frame = 1; frame <= 40; ++frame) {
    auto x = Pattern(1);
    if (frame >= 3) x[5][0] = static_cast<int16_t>(x[5][0] + 1000);
    c.Frame(1, x);
    if (frame == 3) {
      const float i = 0.71f * static_cast<float>(c.core->clutterFree[5].I);
      const float q = 0.71f * static_cast<float>(c.core->clutterFree[5].Q);
      power = i * i + q * q;
      // The step must be large enough for a tolerance of 1e-5 times the power to mean anything.
      ASSERT_GT(power, 1e5f);
    }
    if (frame < 3) continue;
    // Frames 3 to 31 divide by the frame number, so frame 10 expects power / 10. Frames 32 to 34
    // divide by 32, with frame 3's row still in the 32-row history. From frame 35 that row has
    // left the history and the line is 0.
    const float expected = frame <= 34 ? power / static_cast<float>(frame < 32 ? frame : 32) : 0.0f;
    EXPECT_NEAR(c.core->spectrum[5][0], expected, 1e-5f * power) << frame;
    EXPECT_NEAR(c.core->spectrum[5][17], expected, 1e-5f * power) << frame;
  }
}

TEST(TreviCore, IntegerCorrectionWrapsAtThirtyTwoBitsWithFullScaleNegativeSamples) {
  Core c;
  // Integer correction in both modes; state 1 takes pnFloat[1].
  c.config->pnFloat[0] = c.config->pnFloat[1] = 0;
  std::array<std::array<int16_t, 2>, 18> x{};
  for (auto& v : x) v = {-32768, -32768};
  c.Frame(1, x);
  // 2 x 2^30 wraps to -2^31; m = 46340, A = 46341: (A x (-2^31 / m)) wraps, / m, low 16 bits.
  EXPECT_EQ(c.config->referenceAmplitude, 46341);
  EXPECT_EQ(c.core->referenceMagnitude, 46340);
  EXPECT_EQ(c.core->pnCorrected[3].I, -19195);
  EXPECT_EQ(c.core->pnCorrected[3].Q, 0);
}

TEST(TreviCore, TimeDomainPowerWrapsAtThirtyTwoBits) {
  Core c;
  // 50000^2 + (-50000)^2 = 5e9, which is more than 2^32; the core writes the result back into
  // workI.
  c.core->workI = 50000;
  c.core->workQ = -50000;
  trevi_detector_bin_power(c.core.get());
  EXPECT_EQ(static_cast<uint32_t>(c.core->workI), 705032704u);  // 5e9 mod 2^32
}

TEST(TreviCore, ClutterAverageRoundsNegativeHalvesAwayFromZero) {
  struct Case {
    int32_t estimate, sample;
    uint8_t shift;
    int32_t updated, out;
  };
  // Each case gives the old estimate, the sample, the shift, the new estimate and the output. The
  // output is the sample minus the old estimate. The estimate moves by that difference over
  // 2^shift, rounded to nearest with halves away from zero: 10 and -6 with shift 1 give -16, and
  // 10 + (-8) = 2. The last case shows the estimate wrapping at 16 bits, 70000 - 65536 = 4464,
  // while the output keeps 70000.
  const std::vector<Case> cases = {
      {0, -1, 1, -1, -1},  {0, 1, 1, 1, 1},     {0, -3, 2, -1, -3},       {0, 3, 2, 1, 3},
      {10, -6, 1, 2, -16}, {-5, -6, 0, -6, -1}, {100, -300, 3, 50, -400}, {0, 70000, 0, 4464, 70000},
  };
  for (const auto& test : cases) {
    Core c;
    // The countdown is set to 0 and state 1 is chosen so that clutterShift[1] governs the update
    // of bin 4.
    c.core->clutterInitCountdown = 0;
    c.core->state = 1;
    c.config->clutterShift[1] = test.shift;
    c.core->clutterEstimate[4] = {test.estimate, test.estimate};
    c.core->correctedI = test.sample;
    c.core->correctedQ = test.sample;
    trevi_clutter_remove(c.core.get(), 4);
    EXPECT_EQ(c.core->clutterEstimate[4].I, test.updated) << test.estimate << " " << test.sample;
    EXPECT_EQ(c.core->workI, test.out);
  }
}

// An amplitude of 1e6 over a reference power of 1 scales full-scale samples far beyond the int32
// range. workI clamps to INT32_MAX and workQ to INT32_MIN. The 16-bit pnCorrected keeps their low
// halves, which read as -1 and 0.
TEST(TreviCore, FloatCorrectionSaturatesAtTheClampLikeTheSensor) {
  Core c;
  c.core->mode = 1;
  c.core->referencePower = 1.0;
  c.core->referenceAmplitudeFloat = 1.0e6f;
  c.core->referenceI = 32767;
  c.core->referenceQ = 0;
  c.core->input[0] = {32767, -32768};
  trevi_pn_correct(c.core.get(), 0);
  EXPECT_EQ(c.core->workI, INT32_MAX);
  EXPECT_EQ(c.core->workQ, INT32_MIN);
  EXPECT_EQ(c.core->pnCorrected[0].I, -1);
  EXPECT_EQ(c.core->pnCorrected[0].Q, 0);
}

}  // namespace
