#ifndef TREVI_DETECTOR_H
#define TREVI_DETECTOR_H
/*
 * The presence sensor's range-bin detector, as its firmware runs it: plain functions over one
 * state record and one configuration record, fixed sizes, exact integer widths, no allocation.
 *
 * Per frame the host writes input[], mode and state, then calls trevi_detector_update_iq and
 * trevi_detector_process. Each bin is phase-corrected against a reference bin, freed of static
 * clutter by an exponential average, and measured either by its time-domain power or, from a
 * 32-frame history, by the largest Doppler power in two windows. A peak search over the detection
 * zone gives at most one minor (class 0) and one major (class 1) detection.
 *
 * Every wrap happens at the width the firmware's structures have (16-bit samples and thresholds,
 * 32-bit powers, 8-bit counters); it is written with unsigned arithmetic, never signed overflow.
 *
 * The configuration must hold referenceBin < 18, clutterShift values 0 to 7 and Doppler bounds
 * within 0 .. fftLength - 1; the node refuses anything else before it gets here. For other values
 * the core stays in bounds: an out-of-range reference bin reads bin 0, a zero divisor keeps the
 * clutter estimate, zone bins past the threshold rows are not searched, bounds are clamped.
 *
 * The Doppler step calls CMSIS-DSP (arm_cfft_f32, arm_cfft_q31, arm_shift_q31,
 * arm_cmplx_mag_squared_q31). Built without -ffast-math and with -ffp-contract=off.
 */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TREVI_BINS 18
#define TREVI_HISTORY_ROWS 32
#define TREVI_FFT_LENGTH 64
#define TREVI_MAX_FFT_LENGTH 128
#define TREVI_STATES 5
#define TREVI_CLASSES 2
#define TREVI_THRESHOLD_SETS 3

typedef struct {
  int16_t I;
  int16_t Q;
} TreviIq16;

typedef struct {
  int32_t I;
  int32_t Q;
} TreviIq32;

typedef struct {
  uint8_t useFixedPointFFT;
  uint8_t enableNoPresenceMinorDetections;
  uint8_t useTDUntilFrameBufferFilled;
  uint8_t pnFloat[2]; /* per mode: 0 in state 2, 1 in the others */
  uint8_t firstZoneBin;
  uint8_t referenceBin;
  uint16_t referenceAmplitude; /* written by the core while it captures the reference */
  uint8_t clutterShift[TREVI_STATES];
  /* [set: 0 no presence, 1 minor presence, 2 major presence][class][bin - firstZoneBin] */
  uint16_t thresholds[TREVI_THRESHOLD_SETS][TREVI_CLASSES][TREVI_BINS];
  uint8_t zoneBins;
} TreviDetectorConfig;

typedef struct {
  int16_t bins;
  int16_t rows;
  TreviIq16 samples[TREVI_HISTORY_ROWS][TREVI_BINS];
  uint16_t writeIndex; /* the row written next; the oldest once the ring is full */
  uint8_t filled;
} TreviIqHistory;

typedef struct {
  /* One bin's history, oldest first: float in the floating-point variant, int32 in the other. */
  float inputFloat[TREVI_HISTORY_ROWS][2];
  int32_t inputFixed[TREVI_HISTORY_ROWS][2];
  /* Interleaved complex transform buffer; after the power step its first fftLength entries hold
   * the power spectrum. Sized for the largest kernel. */
  float bufferFloat[2 * TREVI_MAX_FFT_LENGTH];
  int32_t bufferFixed[2 * TREVI_MAX_FFT_LENGTH];
  float windowFloat[TREVI_HISTORY_ROWS];
  int32_t windowFixed[TREVI_HISTORY_ROWS];
  uint16_t windowLength;
  uint16_t fftLength;
  int32_t fillUpPowerScale;
  float windowValueFloat;
  int32_t windowValueFixed;
  int16_t dopplerLow[2]; /* inclusive spectrum-index bounds of window 1 (class 0), window 2 */
  int16_t dopplerHigh[2];
} TreviDopplerWorkspace;

typedef struct __attribute__((packed)) {
  uint8_t detected;
  uint8_t bin;
  uint32_t value;
} TreviDetection;

typedef struct {
  int32_t mode; /* 0 in state 2, 1 otherwise; written by the host */
  int32_t previousMode;
  int32_t state; /* 0 .. 4; written by the host */
  int32_t workI;
  int32_t workQ;
  float referenceAmplitudeFloat;
  double referencePower;
  uint16_t referenceMagnitude;
  int32_t referenceI;
  int32_t referenceQ;
  uint8_t referenceCountdown;
  TreviIq32 clutterEstimate[TREVI_BINS]; /* 16-bit quantities */
  uint8_t clutterInitCountdown;
  int32_t correctedI;
  int32_t correctedQ;
  TreviDetection detections[TREVI_CLASSES];
  uint8_t searchStatus[TREVI_CLASSES]; /* 0 searching, 1 candidate rising, 2 peak found */
  TreviDetection previousDetections[TREVI_CLASSES];
  TreviDetectorConfig* config;
  TreviIq16 input[TREVI_BINS]; /* written by the host */
  TreviIqHistory history;
  TreviDopplerWorkspace doppler;
  int32_t detectorType[2]; /* per mode: 1 time domain, anything else Doppler */
  TreviIq16 pnCorrected[TREVI_BINS];
  TreviIq32 clutterFree[TREVI_BINS];
  uint32_t metric1[TREVI_BINS];
  uint32_t metric2[TREVI_BINS];
  float spectrum[TREVI_BINS][TREVI_FFT_LENGTH];
  /* Scratch of one pass, kept in the core so that cores on different threads share nothing. */
  TreviIq32 passIq[TREVI_BINS];
  uint32_t passMetric1[TREVI_BINS];
  uint32_t passMetric2[TREVI_BINS];
  uint8_t useDopplerThisPass;
} TreviDetectorCore;

/* Once, after the configuration and the Doppler window bounds are set. */
void trevi_detector_init(TreviDetectorCore* core);
/* Once per frame after input, mode and state are written: the phase reference. */
void trevi_detector_update_iq(TreviDetectorCore* core);
/* Once per frame after trevi_detector_update_iq: correction, clutter removal, the detector of the
 * current mode and the threshold search. */
void trevi_detector_process(TreviDetectorCore* core);

/* The steps, for hosts that drive the pass themselves. */
/* Decrements the clutter restart countdown and restarts it for one frame on a mode change;
 * returns the mode. */
int32_t trevi_detector_track_state(TreviDetectorCore* core);
/* firstZoneBin <= bin < firstZoneBin + zoneBins. */
int trevi_detector_in_zone(const TreviDetectorCore* core, int32_t bin);
/* The threshold of `bin` for threshold set `set` (2, 3, 4) and class `kind`; 0 outside the rows. */
uint32_t trevi_detector_threshold(const TreviDetectorCore* core, int32_t set, int32_t kind, int32_t bin);
/* work = the bin's input sample, phase-corrected; pnCorrected[bin] updated. */
void trevi_pn_correct(TreviDetectorCore* core, int32_t bin);
/* Clutter step on correctedI/Q of `bin`; the clutter-free sample is left in workI/Q. */
void trevi_clutter_remove(TreviDetectorCore* core, int32_t bin);
/* Same as trevi_clutter_remove, taking the corrected sample from workI/Q. */
void trevi_detector_clutter_update(TreviDetectorCore* core, int32_t bin);
/* workI = workI^2 + workQ^2, wrapped to 32 bits. */
void trevi_detector_bin_power(TreviDetectorCore* core);
/* The peak search of one bin with its metric. */
void trevi_threshold_test(TreviDetectorCore* core, int32_t bin, uint32_t metric);
/* Publishes the detected flags from the peak search; returns class 0's flag. */
uint8_t trevi_detector_finish_pass(TreviDetectorCore* core);

/* Integer square root of a 32-bit unsigned value (floor). */
uint16_t isqrt32(uint32_t value);

/* The kernels as the core calls them, in place on interleaved complex data. Sizes without a kernel
 * leave the data unchanged and return 0; otherwise 1. */
int trevi_cfft_f32(float* data, uint16_t length);
int trevi_cfft_q31(int32_t* data, uint16_t length);

#ifdef __cplusplus
}
#endif

#endif
