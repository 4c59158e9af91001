/* The presence sensor's range-bin detector; see trevi_detector.h. */
#include "trevi_detector.h"

#include <math.h>
#include <string.h>

#include "arm_const_structs.h"
#include "arm_math.h"

/* Wrapping 32-bit arithmetic on signed values, through unsigned. */
static int32_t wrap32(uint32_t x) { return (int32_t)x; }
/* Products, sums and differences are done in uint32_t, where overflow wraps instead of being
   undefined, then taken back to int32_t. For example, mul32(65536, 65536) is 0. */
static int32_t mul32(int32_t a, int32_t b) { return wrap32((uint32_t)a * (uint32_t)b); }
static int32_t add32(int32_t a, int32_t b) { return wrap32((uint32_t)a + (uint32_t)b); }
static int32_t sub32(int32_t a, int32_t b) { return wrap32((uint32_t)a - (uint32_t)b); }
/* Keeps the low 16 bits as a signed value: 0x18000 gives -32768 and 70000 gives 4464. */
static int16_t low16(int32_t x) { return (int16_t)(uint16_t)((uint32_t)x & 0xFFFFu); }
/* I² + Q² in 32 bits, wrapping past 2^32 - 1. I = Q = 40000 gives 3200000000, which fits; I = Q =
   50000 wraps. */
static uint32_t power32(int32_t i, int32_t q) { return (uint32_t)i * (uint32_t)i + (uint32_t)q * (uint32_t)q; }

/* Round half away from zero of a value already clamped to +-2^31, then to int32 as the sensor's
 * Cortex-M conversion does: saturating (+2^31 gives 0x7FFFFFFF, not INT_MIN). */
static int32_t round_to_int32(float x) {
  const float r = roundf(x);
  /* r == r is false only for NaN, which becomes 0. */
  if (!(r == r)) return 0;
  if (r >= 2147483648.0f) return INT32_MAX;
  if (r <= -2147483648.0f) return INT32_MIN;
  return (int32_t)r;
}

/* Values beyond ±2^31 collapse to the edge, which round_to_int32 then saturates. */
static float clamp31(float x) {
  if (x > 2147483648.0f) return 2147483648.0f;
  if (x < -2147483648.0f) return -2147483648.0f;
  return x;
}

/* A float maximum truncated to a 64-bit integer whose low 32 bits are kept. */
static uint32_t float_metric(float x) {
  /* NaN gives 0, and values beyond ±2^63 saturate to all ones or to 0. An empty Doppler window's
     -1 becomes int64 -1, whose low 32 bits are 0xFFFFFFFF. */
  if (!(x == x)) return 0;
  if (x >= 9223372036854775808.0f) return 0xFFFFFFFFu;
  if (x <= -9223372036854775808.0f) return 0;
  return (uint32_t)(uint64_t)(int64_t)x;
}

/* Sets bits from 2^15 down, keeping each one while the square stays within value: 10 gives 3 and
   0xFFFFFFFF gives 65535. The candidate never exceeds 0xFFFF, so its square fits in 32 bits. */
uint16_t isqrt32(uint32_t value) {
  uint32_t result = 0;
  for (uint32_t bit = 0x8000u; bit != 0; bit >>= 1) {
    const uint32_t candidate = result | bit;
    if (candidate * candidate <= value) result = candidate;
  }
  return (uint16_t)result;
}

/* In-place forward complex FFT, with bit reversal, over length interleaved real/imaginary pairs,
   using CMSIS-DSP's fixed-length instances. Any length but 16, 32 or 64 returns 0 and leaves data
   untouched. */
int trevi_cfft_f32(float* data, uint16_t length) {
  const arm_cfft_instance_f32* instance = NULL;
  switch (length) {
    case 16:
      instance = &arm_cfft_sR_f32_len16;
      break;
    case 32:
      instance = &arm_cfft_sR_f32_len32;
      break;
    case 64:
      instance = &arm_cfft_sR_f32_len64;
      break;
    default:
      return 0;
  }
  arm_cfft_f32(instance, data, 0, 1);
  return 1;
}

/* Same as the float version but in q31, and 128 is also accepted. */
int trevi_cfft_q31(int32_t* data, uint16_t length) {
  const arm_cfft_instance_q31* instance = NULL;
  switch (length) {
    case 16:
      instance = &arm_cfft_sR_q31_len16;
      break;
    case 32:
      instance = &arm_cfft_sR_q31_len32;
      break;
    case 64:
      instance = &arm_cfft_sR_q31_len64;
      break;
    case 128:
      instance = &arm_cfft_sR_q31_len128;
      break;
    default:
      return 0;
  }
  arm_cfft_q31(instance, data, 0, 1);
  return 1;
}

/* writeIndex and filled are cleared with the samples, so the next append starts at row 0 and the
   history counts as unfilled again. */
static void history_reset(TreviIqHistory* history) {
  history->writeIndex = 0;
  history->filled = 0;
  memset(history->samples, 0, sizeof history->samples);
}

void trevi_detector_init(TreviDetectorCore* core) {
  TreviDopplerWorkspace* doppler = &core->doppler;
  /* Both mode fields start at 1, so track_state sees no change on the first frame. Both countdowns
     start at 3. */
  core->previousMode = 1;
  core->mode = 1;
  core->clutterInitCountdown = 3;
  core->referenceCountdown = 3;
  core->referenceMagnitude = 0;

  core->history.bins = TREVI_BINS;
  core->history.rows = TREVI_HISTORY_ROWS;
  history_reset(&core->history);

  doppler->windowLength = (uint16_t)core->history.rows;
  doppler->fftLength = TREVI_FFT_LENGTH;
  doppler->windowValueFixed = 0x400000;
  doppler->windowValueFloat = 0.71f;
  for (int i = 0; i < TREVI_HISTORY_ROWS; ++i) {
    doppler->windowFixed[i] = doppler->windowValueFixed;
    doppler->windowFloat[i] = doppler->windowValueFloat;
  }
}

int32_t trevi_detector_track_state(TreviDetectorCore* core) {
  /* The countdown decrements to 0 and stays there. A mode change re-arms it to 1, so clutter
     removal reseeds its estimate in the frame where the change is seen and resumes subtracting on
     the next. */
  if (core->clutterInitCountdown > 0) --core->clutterInitCountdown;
  if (core->mode != core->previousMode) {
    core->clutterInitCountdown = 1;
    core->previousMode = core->mode;
  }
  return core->mode;
}

void trevi_detector_update_iq(TreviDetectorCore* core) {
  TreviDetectorConfig* config = core->config;
  /* referenceCountdown goes 3 to 2, 1, 0. Only the first two calls store referenceAmplitude into
     config, so the value left behind is the second frame's. */
  if (core->referenceCountdown > 0) --core->referenceCountdown;
  trevi_detector_track_state(core);

  /* An out-of-range referenceBin falls back to bin 0. */
  const uint8_t referenceBin = config->referenceBin < TREVI_BINS ? config->referenceBin : 0;
  const int32_t i = core->input[referenceBin].I;
  const int32_t q = core->input[referenceBin].Q;
  /* The magnitude is taken from the wrapping 32-bit power, while referencePower below is computed
     in double. */
  core->referenceMagnitude = isqrt32(power32(i, q));
  core->referenceI = i;
  core->referenceQ = q;

  core->referencePower = (double)i * (double)i + (double)q * (double)q;
  if (core->referenceCountdown != 0) {
    core->referenceAmplitudeFloat = roundf((float)sqrt(core->referencePower));
    config->referenceAmplitude = (uint16_t)(int32_t)core->referenceAmplitudeFloat;
  }
}

/* Rotates the bin's sample by the reference phase and rescales it. In float, (I, Q) is multiplied
   by the conjugate of (Ir, Qr) times amplitude / |r|², giving magnitude |x| · amplitude / |r|. The
   fixed path divides by the magnitude twice, each division truncating toward zero. A zero
   reference leaves the sample unchanged. */
void trevi_pn_correct(TreviDetectorCore* core, int32_t bin) {
  const TreviDetectorConfig* config = core->config;
  const int32_t i = core->input[bin].I;
  const int32_t q = core->input[bin].Q;
  const int32_t ir = core->referenceI;
  const int32_t qr = core->referenceQ;
  core->workI = i;
  core->workQ = q;

  /* pnFloat is indexed by whether mode is nonzero. */
  if (config->pnFloat[core->mode != 0]) {
    if (core->referencePower > 0.0) {
      const float g = (float)((double)core->referenceAmplitudeFloat / core->referencePower);
      const float ig = (float)i * g;
      const float qg = (float)q * g;
      const float fi = (float)ir * ig + (float)qr * qg;
      const float fq = (float)ir * qg - (float)qr * ig;
      /* The float result is clamped and rounded into int32. workI/Q keep that full value for
         clutter removal, while pnCorrected stores only the low 16 bits. */
      core->workI = round_to_int32(clamp31(fi));
      core->workQ = round_to_int32(clamp31(fq));
    }
  } else {
    const int32_t m = core->referenceMagnitude;
    if (m != 0) {
      const int32_t a = config->referenceAmplitude;
      const int32_t t1 = add32(mul32(q, qr), mul32(i, ir)) / m;
      const int32_t t2 = sub32(mul32(q, ir), mul32(i, qr)) / m;
      core->workI = low16(mul32(a, t1) / m);
      core->workQ = low16(mul32(a, t2) / m);
    }
  }
  core->pnCorrected[bin].I = low16(core->workI);
  core->pnCorrected[bin].Q = low16(core->workQ);
}

/* One component of the exponential average with weight 1/d, rounded half away from zero. */
static int32_t clutter_average(int32_t estimate, int32_t x, int32_t d) {
  int64_t a = (int64_t)((d - 1) * estimate) + x;
  a = a >= 0 ? a + d / 2 : a - d / 2;
  int64_t quotient = a / d;
  if (quotient > INT32_MAX) quotient = INT32_MAX;
  if (quotient < INT32_MIN) quotient = INT32_MIN;
  return low16((int32_t)quotient);
}

void trevi_clutter_remove(TreviDetectorCore* core, int32_t bin) {
  TreviIq32* estimate = &core->clutterEstimate[bin];
  /* While the countdown runs, the estimate is seeded with the current sample and the output is 0. */
  if (core->clutterInitCountdown != 0) {
    estimate->I = low16(core->correctedI);
    estimate->Q = low16(core->correctedQ);
    core->workI = 0;
    core->workQ = 0;
    return;
  }
  /* The output subtracts the estimate from before this frame's update. */
  core->workI = sub32(core->correctedI, estimate->I);
  core->workQ = sub32(core->correctedQ, estimate->Q);
  const int32_t state = core->state;
  /* The weight is 1 / 2^clutterShift[state]: shift 0 gives d = 1, so the estimate becomes the
     sample, and shift 3 gives d = 8. A shift of 8 or more, or a state outside the table, gives d =
     0 and freezes the estimate. */
  const uint8_t shift = state >= 0 && state < TREVI_STATES ? core->config->clutterShift[state] : 8;
  const int32_t d = shift < 8 ? (int32_t)(uint8_t)(1u << shift) : 0;
  if (d == 0) return;
  estimate->I = clutter_average(estimate->I, core->correctedI, d);
  estimate->Q = clutter_average(estimate->Q, core->correctedQ, d);
}

/* Does the clutter half of correct_and_remove, taking workI/Q as the input sample. */
void trevi_detector_clutter_update(TreviDetectorCore* core, int32_t bin) {
  core->correctedI = core->workI;
  core->correctedQ = core->workQ;
  trevi_clutter_remove(core, bin);
}

/* Overwrites workI with the wrapped power and leaves workQ as it was. */
void trevi_detector_bin_power(TreviDetectorCore* core) { core->workI = wrap32(power32(core->workI, core->workQ)); }

int trevi_detector_in_zone(const TreviDetectorCore* core, int32_t bin) {
  const int32_t first = core->config->firstZoneBin;
  /* The zone is half-open: firstZoneBin 3 with 4 bins covers bins 3 .. 6. */
  return first <= bin && bin < first + (int32_t)core->config->zoneBins;
}

/* Any out-of-range set, kind or zone offset returns a threshold of 0. */
uint32_t trevi_detector_threshold(const TreviDetectorCore* core, int32_t set, int32_t kind, int32_t bin) {
  const int32_t j = bin - (int32_t)core->config->firstZoneBin;
  if (set < 2 || set > 4 || kind < 0 || kind > 1 || j < 0 || j >= TREVI_BINS) return 0;
  return core->config->thresholds[set - 2][kind][j];
}

/* Per class, finds the first local peak above threshold while walking bins upward: status 0 is
   searching, 1 is climbing with the highest value so far, 2 is locked. With threshold 10 and
   metrics 5, 12, 15, 13, status goes 0, 1 (12), 1 (15), then 2, keeping the bin of 15. Once a
   class reaches 2, later bins change nothing for it. */
void trevi_threshold_test(TreviDetectorCore* core, int32_t bin, uint32_t metric) {
  const TreviDetectorConfig* config = core->config;
  const int32_t state = core->state;
  /* State 1 uses the threshold set of state 4. */
  const int32_t set = state == 1 ? 4 : state;
  const int32_t j = bin - (int32_t)config->firstZoneBin;
  /* Rows hold 18 bins; the node refuses longer zones, a core driven directly stops there. */
  if (set < 2 || set > 4 || j < 0 || j >= TREVI_BINS) return;
  /* In state 2, class 0 is skipped unless enableNoPresenceMinorDetections is set, so its status
     stays 0. */
  const int first = (state == 2 && config->enableNoPresenceMinorDetections == 0) ? 1 : 0;
  for (int k = first; k < TREVI_CLASSES; ++k) {
    const uint32_t threshold = config->thresholds[set - 2][k][j];
    TreviDetection* detection = &core->detections[k];
    uint8_t* status = &core->searchStatus[k];
    if (*status == 0 && metric > threshold) {
      detection->bin = (uint8_t)bin;
      detection->value = metric;
      *status = 1;
    } else if (*status == 1 && metric < detection->value) {
      *status = 2;
    } else if (metric > threshold && *status == 1) {
      detection->bin = (uint8_t)bin;
      detection->value = metric;
    } else if (metric <= threshold && *status != 2) {
      *status = 0;
    }
  }
}

uint8_t trevi_detector_finish_pass(TreviDetectorCore* core) {
  /* A class counts as detected when its status is 1 or 2, so a climb still rising at the last bin
     counts. The return value is class 0's flag. */
  for (int k = 0; k < TREVI_CLASSES; ++k) core->detections[k].detected = core->searchStatus[k] != 0;
  return core->detections[0].detected;
}

/* Correction and clutter removal of one bin, leaving the clutter-free sample in workI/Q. */
static void correct_and_remove(TreviDetectorCore* core, int32_t bin) {
  trevi_pn_correct(core, bin);
  core->correctedI = core->workI;
  core->correctedQ = core->workQ;
  trevi_clutter_remove(core, bin);
  core->clutterFree[bin].I = core->workI;
  core->clutterFree[bin].Q = core->workQ;
}

/* The metric is the clutter-free power, stored in both metric arrays. Thresholds are tested only
   when state > 0 and the bin is in the zone. */
static void time_domain_pass(TreviDetectorCore* core) {
  for (int32_t bin = 0; bin < TREVI_BINS; ++bin) {
    correct_and_remove(core, bin);
    trevi_detector_bin_power(core);
    const uint32_t metric = (uint32_t)core->workI;
    core->metric1[bin] = metric;
    core->metric2[bin] = metric;
    if (core->state > 0 && trevi_detector_in_zone(core, bin)) trevi_threshold_test(core, bin, metric);
  }
}

static void trevi_history_append(TreviDetectorCore* core) {
  TreviIqHistory* history = &core->history;
  /* An out-of-range writeIndex restarts at row 0. With rows = 4, writing rows 0 .. 3 sets filled
     and wraps writeIndex to 0; only history_reset clears filled. */
  const uint16_t row = history->writeIndex < TREVI_HISTORY_ROWS ? history->writeIndex : 0;
  for (int bin = 0; bin < TREVI_BINS; ++bin) {
    history->samples[row][bin].I = low16(core->passIq[bin].I);
    history->samples[row][bin].Q = low16(core->passIq[bin].Q);
  }
  if (row + 1 == history->rows) history->filled = 1;
  history->writeIndex = (uint16_t)((row + 1) % history->rows);
}

static void trevi_history_gather(TreviDetectorCore* core, int32_t bin, int fixedPoint) {
  const TreviIqHistory* history = &core->history;
  TreviDopplerWorkspace* doppler = &core->doppler;
  /* Reads rows oldest first, starting at writeIndex. Before the history fills, the zeroed
     unwritten rows come first. */
  for (int i = 0; i < history->rows; ++i) {
    const TreviIq16 sample = history->samples[(history->writeIndex + i) % history->rows][bin];
    if (fixedPoint) {
      doppler->inputFixed[i][0] = sample.I;
      doppler->inputFixed[i][1] = sample.Q;
    } else {
      doppler->inputFloat[i][0] = (float)sample.I;
      doppler->inputFloat[i][1] = (float)sample.Q;
    }
  }
}

/* Clamps a Doppler window bound into 0 .. length - 1. */
static int16_t clamp_bound(int16_t bound, uint16_t length) {
  if (bound < 0) return 0;
  if (bound >= (int32_t)length) return (int16_t)(length - 1);
  return bound;
}

/* The spectrum of one bin (the first fftLength entries of the buffer become its power), folded,
 * and the largest power in each Doppler window; an empty window gives -1. */
static void trevi_doppler_power(TreviDetectorCore* core, int32_t bin, uint32_t* w1, uint32_t* w2) {
  TreviDopplerWorkspace* doppler = &core->doppler;
  const uint16_t n = doppler->fftLength <= TREVI_MAX_FFT_LENGTH ? doppler->fftLength : TREVI_MAX_FFT_LENGTH;
  const uint16_t l = doppler->windowLength <= TREVI_HISTORY_ROWS ? doppler->windowLength : TREVI_HISTORY_ROWS;
  const uint16_t shown = n < TREVI_FFT_LENGTH ? n : TREVI_FFT_LENGTH;
  uint32_t maxima[2];

  if (core->config->useFixedPointFFT) {
    int32_t* buffer = doppler->bufferFixed;
    /* Copies the first min(l, n) samples, shifts them left by 22 up to bin 12 and by 24 beyond,
       and zero-pads rows l .. n - 1. */
    for (int i = 0; i < l && i < n; ++i) {
      buffer[2 * i] = doppler->inputFixed[i][0];
      buffer[2 * i + 1] = doppler->inputFixed[i][1];
    }
    const int8_t shift = bin <= 12 ? 22 : 24;
    const uint32_t shifted = (uint32_t)(2 * (l < n ? l : n));
    arm_shift_q31(buffer, shift, buffer, shifted);
    for (int i = l; i < n; ++i) buffer[2 * i] = buffer[2 * i + 1] = 0;
    trevi_cfft_q31(buffer, n);
    int32_t power[TREVI_MAX_FFT_LENGTH];
    arm_cmplx_mag_squared_q31(buffer, power, n);
    const int32_t divisor = bin <= 12 ? 31 : 501;
    for (int j = 0; j < n; ++j) {
      buffer[j] = power[j] / divisor;
      if (j < shown) core->spectrum[bin][j] = (float)buffer[j];
    }
    /* Folds negative frequencies onto positive ones. For n = 16, entry 1 gains entry 15, and so on
       up to entry 7 gaining entry 9. Entry 0 is doubled and entry 8 stays as it was. */
    for (int i = 1; i < n / 2; ++i) buffer[i] = add32(buffer[i], buffer[n - i]);
    buffer[0] = mul32(buffer[0], 2);
    /* Takes the maximum over the inclusive range low .. high. If low exceeds high, best stays -1,
       which the cast turns into 0xFFFFFFFF. */
    for (int w = 0; w < 2; ++w) {
      int32_t best = -1;
      const int16_t low = clamp_bound(doppler->dopplerLow[w], n);
      const int16_t high = clamp_bound(doppler->dopplerHigh[w], n);
      for (int j = low; j <= high; ++j)
        if (buffer[j] > best) best = buffer[j];
      maxima[w] = (uint32_t)best;
    }
  } else {
    float* buffer = doppler->bufferFloat;
    for (int i = 0; i < l && i < n; ++i) {
      buffer[2 * i] = doppler->inputFloat[i][0] * doppler->windowFloat[i];
      buffer[2 * i + 1] = doppler->inputFloat[i][1] * doppler->windowFloat[i];
    }
    for (int i = l; i < n; ++i) buffer[2 * i] = buffer[2 * i + 1] = 0.0f;
    trevi_cfft_f32(buffer, n);
    /* The float power is divided by the number of rows held: l once the history is filled,
       writeIndex before that. */
    const float divisor = (float)(core->history.filled ? l : core->history.writeIndex);
    for (int j = 0; j < n; ++j) {
      const float re = buffer[2 * j];
      const float im = buffer[2 * j + 1];
      const float p = re * re;
      const float s = p + im * im;
      buffer[j] = s / divisor;
      if (j < shown) core->spectrum[bin][j] = buffer[j];
    }
    for (int i = 1; i < n / 2; ++i) buffer[i] = buffer[i] + buffer[n - i];
    buffer[0] = 2.0f * buffer[0];
    for (int w = 0; w < 2; ++w) {
      float best = -1.0f;
      const int16_t low = clamp_bound(doppler->dopplerLow[w], n);
      const int16_t high = clamp_bound(doppler->dopplerHigh[w], n);
      for (int j = low; j <= high; ++j)
        if (buffer[j] > best) best = buffer[j];
      /* float_metric turns an empty window's -1 into 0xFFFFFFFF, as the fixed path's cast does. */
      maxima[w] = float_metric(best);
    }
  }
  *w1 = maxima[0];
  *w2 = maxima[1];
}

static void trevi_detector_doppler_pass(TreviDetectorCore* core) {
  const TreviDetectorConfig* config = core->config;
  const int32_t state = core->state;
  TreviIqHistory* history = &core->history;

  /* In states 3 and 4, a clutter reseed also empties the history, which restarts the wait for a
     full buffer. */
  if (core->clutterInitCountdown != 0 && (state == 3 || state == 4)) history_reset(history);
  for (int32_t bin = 0; bin < TREVI_BINS; ++bin) {
    correct_and_remove(core, bin);
    core->passIq[bin].I = core->workI;
    core->passIq[bin].Q = core->workQ;
  }
  trevi_history_append(core);
  /* Doppler metrics are used only in mode 1, and only once the history is full unless
     useTDUntilFrameBufferFilled is 0. */
  core->useDopplerThisPass = core->mode == 1 && (history->filled || config->useTDUntilFrameBufferFilled == 0);

  const int fixedPoint = config->useFixedPointFFT != 0;
  /* Bins below firstZoneBin are corrected and appended to the history, but their metrics keep
     their earlier values. */
  for (int32_t bin = config->firstZoneBin; bin < TREVI_BINS; ++bin) {
    if (core->useDopplerThisPass) {
      trevi_history_gather(core, bin, fixedPoint);
      trevi_doppler_power(core, bin, &core->passMetric1[bin], &core->passMetric2[bin]);
      core->metric1[bin] = core->passMetric1[bin];
      core->metric2[bin] = core->passMetric2[bin];
    } else {
      uint32_t m = power32(core->passIq[bin].I, core->passIq[bin].Q);
      /* Without Doppler, states above 1 scale the plain power by fillUpPowerScale. */
      if ((uint32_t)state > 1) m *= (uint32_t)core->doppler.fillUpPowerScale;
      core->passMetric1[bin] = m;
      core->metric1[bin] = m;
      core->metric2[bin] = m;
    }
  }
  /* Both classes are searched on metric1 first. */
  for (int32_t bin = config->firstZoneBin; bin < TREVI_BINS; ++bin)
    if (state >= 1 && trevi_detector_in_zone(core, bin)) trevi_threshold_test(core, bin, core->passMetric1[bin]);

  /* With Doppler, class 0 keeps its result from metric1. Both classes are then searched again on
     metric2, class 1 takes that result, and class 0 is restored. */
  if (core->useDopplerThisPass) {
    trevi_detector_finish_pass(core);
    const TreviDetection minor = core->detections[0];
    memset(core->detections, 0, sizeof core->detections);
    memset(core->searchStatus, 0, sizeof core->searchStatus);
    for (int32_t bin = config->firstZoneBin; bin < TREVI_BINS; ++bin)
      if (state >= 1 && trevi_detector_in_zone(core, bin)) trevi_threshold_test(core, bin, core->passMetric2[bin]);
    trevi_detector_finish_pass(core);
    core->detections[0] = minor;
  }

  /* While the history fills, a presence state keeps its major detection. */
  if (core->mode == 1 && history->filled == 0 && (uint32_t)state > 1 && core->detections[0].detected == 0 &&
      core->detections[1].detected == 0) {
    /* The bin and value come from the previous frame; status 2 and detected 1 mark the detection
       as held. */
    core->detections[1].bin = core->previousDetections[1].bin;
    core->detections[1].value = core->previousDetections[1].value;
    core->searchStatus[1] = 2;
    core->detections[1].detected = 1;
  }
}

void trevi_detector_process(TreviDetectorCore* core) {
  /* Each frame starts clean except the bins, which carry over from the last frame, so an
     undetected class reports its previous bin. */
  memset(core->detections, 0, sizeof core->detections);
  memset(core->searchStatus, 0, sizeof core->searchStatus);
  core->detections[0].bin = core->previousDetections[0].bin;
  core->detections[1].bin = core->previousDetections[1].bin;

  /* detectorType is indexed by whether mode is nonzero, and 1 selects the time-domain pass. Both
     passes read the reference values and clutterInitCountdown as trevi_detector_update_iq left
     them. */
  if (core->detectorType[core->mode != 0] == 1)
    time_domain_pass(core);
  else
    trevi_detector_doppler_pass(core);

  /* The Doppler pass has already finished itself. The time-domain pass and the non-Doppler fill-up
     still need finishing here. */
  if (!core->useDopplerThisPass) trevi_detector_finish_pass(core);
  memcpy(core->previousDetections, core->detections, sizeof core->detections);
  /* Clearing the flag lets the next frame's time-domain pass be finished here as well. */
  core->useDopplerThisPass = 0;
}
