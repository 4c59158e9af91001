/* The presence sensor's host-side presence core; see quillon_hpd.h. */
#include "quillon_hpd.h"

#include <math.h>
#include <string.h>

#include "quillon_hpd_internal.h"
#include "tarn_configuration.h"
#include "tarn_controller.h"

/* No configuration is built into this library. */
static const quillon_hpd_embedded_slot_t kEmbeddedConfiguration = {0, {0}};

/* The state machine starts with two frames of start-up and tries state 3 before state 4. */
static const int32_t kStartupFrames = 2;
static const int32_t kUpdateOrder[TREVI_SM_STATES] = {0, 0, 0, 0, 0};

enum { EVENT_PREPARE = 0, EVENT_PROCESS = 1 };
enum { NO_PRESENCE = 2, PRESENCE_MINOR = 3, PRESENCE_MAJOR = 4, STATE_NONE = 5 };

int32_t quillon_hpd_to_int32(double x) {
  if (!(x == x)) return 0;
  if (x >= 2147483647.0) return INT32_MAX;
  if (x <= -2147483648.0) return INT32_MIN;
  return (int32_t)x;
}

uint32_t quillon_hpd_to_uint32(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= 4294967295.0) return UINT32_MAX;
  return (uint32_t)x;
}

/* --- communication errors ------------------------------------------------------------------- */

bool error_counter_update(quillon_hpd_error_counter_t* counter, bool error) {
  if (counter->count >= counter->limit) return true;
  if (error) {
    counter->count += 1;
    return counter->count >= counter->limit;
  }
  counter->count = counter->count >= 3 ? counter->count - 2 : 0;
  return false;
}

bool framecounter_check(quillon_hpd_error_counter_t* counter, bool read_failed, uint16_t frame_counter) {
  const bool error = read_failed || frame_counter != (uint16_t)(counter->last_frame_counter + 1u);
  counter->last_frame_counter = frame_counter;
  return error_counter_update(counter, error);
}

void error_counter_reset(quillon_hpd_error_counter_t* counter) {
  counter->count = 0;
  counter->last_frame_counter = 0;
}

bool com_error_recovery(quillon_hpd_context_t* context, bool error, bool check_frame_counter, uint16_t frame_counter,
                        bool* fatal) {
  const bool turned_fatal = check_frame_counter ? framecounter_check(&context->com_errors, error, frame_counter)
                                                : error_counter_update(&context->com_errors, error);
  if (fatal) *fatal = turned_fatal;
  if (turned_fatal) {
    HPD_LOG(context, QUILLON_HPD_LOG_WARNING, "Communication and/or framecounter error (com_error %d)", error ? 1 : 0);
    error_counter_reset(&context->com_errors);
    if (!context->recovery_pending) {
      context->recovery_pending = 1;
      context->recovery_time = context->last_process_time;
    }
    return false;
  }
  if (!error) return true;
  HPD_LOG(context, QUILLON_HPD_LOG_WARNING, "Recovery - data not ready");
  return false;
}

/* --- helpers -------------------------------------------------------------------------------- */

static float zone_edge_m(const quillon_hpd_context_t* context) {
  const float bins = (float)((int32_t)context->zone_bins + (int32_t)context->first_bin - 1);
  return bins * context->bin_length_m + context->range_offset_m;
}

uint32_t quillon_hpd_zone_edge_mm(const quillon_hpd_context_t* context) {
  return quillon_hpd_to_uint32(roundf(zone_edge_m(context) * 1000.0f));
}

static uint8_t to_uint8(float x) {
  const uint32_t value = quillon_hpd_to_uint32((double)x);
  return value > 255u ? 255u : (uint8_t)value;
}

static int16_t load_i16(const uint8_t* at) { return (int16_t)(uint16_t)(at[0] | at[1] << 8); }

static TreviIq16 frame_word(const uint8_t* frame, unsigned channel, unsigned bin) {
  const uint8_t* at = frame + channel * TARN_FRAME_CHANNEL2_OFFSET + 4u * bin;
  const TreviIq16 word = {load_i16(at), load_i16(at + 2)};
  return word;
}

static void ring_clear(quillon_hpd_context_t* context) {
  context->ring.write_index = context->ring.read_index = context->ring.count = 0;
  context->staged_reserved = 0;
}

static void ring_commit(quillon_hpd_context_t* context, const quillon_hpd_ring_entry_t* entry) {
  quillon_hpd_ring_t* ring = &context->ring;
  ring->entries[ring->write_index] = *entry;
  ring->write_index = (uint8_t)((ring->write_index + 1u) % QUILLON_HPD_RING_SIZE);
  if (ring->count == QUILLON_HPD_RING_SIZE)
    ring->read_index = (uint8_t)((ring->read_index + 1u) % QUILLON_HPD_RING_SIZE);
  else
    ++ring->count;
}

bool quillon_hpd_ring_take(quillon_hpd_context_t* context, quillon_hpd_ring_entry_t* entry) {
  quillon_hpd_ring_t* ring = &context->ring;
  if (ring->count == 0) return false;
  *entry = ring->entries[ring->read_index];
  ring->read_index = (uint8_t)((ring->read_index + 1u) % QUILLON_HPD_RING_SIZE);
  --ring->count;
  return true;
}

static void power_down(quillon_hpd_context_t* context) {
  context->active = 0;
  ring_clear(context);
  controller_power_down(context);
}

/* --- interface ------------------------------------------------------------------------------ */

static bool check_configuration(quillon_hpd_context_t* context) {
  if (extract_calibration_data_and_hash(context, NULL, &context->configuration_hash)) return true;
  HPD_LOG(context, QUILLON_HPD_LOG_ERROR, "The configuration data is invalid");
  return false;
}

bool quillon_hpd_initialize_with_slot(quillon_hpd_context_t* context, const quillon_hpd_embedded_slot_t* slot) {
  memset(context, 0, sizeof *context);
  context->frame_period_ms = QUILLON_HPD_FRAME_PERIOD_MS;
  context->zone_bins = 36;
  context->autonomous_sweeps = 1;
  context->com_errors.limit = QUILLON_HPD_ERROR_LIMIT;
  context->motion_threshold_mm = QUILLON_HPD_MOTION_THRESHOLD_UNSET;
  context->presence_state = STATE_NONE;
  context->last_presence_logged = NO_PRESENCE;
  memset(&context->settings, 0xFF, sizeof context->settings);
  context->detector.config = &context->settings.detector;
  if (slot == NULL || slot->length == 0) return true;
  context->blob = slot->data;
  context->blob_length =
      slot->length < QUILLON_HPD_EMBEDDED_SLOT_BYTES ? slot->length : QUILLON_HPD_EMBEDDED_SLOT_BYTES;
  HPD_LOG(context, QUILLON_HPD_LOG_INFO, "Found embedded calibration data.");
  return check_configuration(context);
}

bool quillon_hpd_initialize(quillon_hpd_context_t* context) {
  return quillon_hpd_initialize_with_slot(context, &kEmbeddedConfiguration);
}

bool quillon_hpd_set_configuration(quillon_hpd_context_t* context, const void* blob, size_t length) {
  context->blob = (const uint8_t*)blob;
  context->blob_length = length;
  return check_configuration(context);
}

void quillon_hpd_set_sweep_mode(quillon_hpd_context_t* context, int mode) {
  if (mode == 0 || mode == 1) context->autonomous_sweeps = mode == 0;
}

bool quillon_hpd_set_recording_enabled(quillon_hpd_context_t* context, bool on) {
  if (on && !context->recording) {
    HPD_LOG(context, QUILLON_HPD_LOG_INFO, "Recording start");
    if (context->presence_state == NO_PRESENCE && context->autonomous_sweeps && controller_wake(context)) {
      HPD_LOG(context, QUILLON_HPD_LOG_ERROR, "Could not start recording. The Tarn did not respond.");
      return false;
    }
  } else if (!on && context->recording) {
    HPD_LOG(context, QUILLON_HPD_LOG_INFO, "Recording stop");
  }
  context->recording = on;
  return true;
}

bool quillon_hpd_activate(quillon_hpd_context_t* context) {
  context->last_process_time = 0;
  if (context->active) return true;
  context->active = 1;
  context->process_events = 0;
  if (!handle_init_state(context)) {
    HPD_LOG(context, QUILLON_HPD_LOG_ERROR, "Enabling failed");
    /* Not active: a later activation runs the start-up again instead of reporting success. */
    power_down(context);
    context->handler = NULL;
    return false;
  }
  context->handler = handle_tarn_calibration_state;
  return true;
}

bool quillon_hpd_deactivate(quillon_hpd_context_t* context) {
  if (!context->active) return true;
  context->motion_threshold_mm = QUILLON_HPD_MOTION_THRESHOLD_UNSET;
  context->last_process_time = 0;
  power_down(context);
  return true;
}

static bool dispatch(quillon_hpd_context_t* context, int event) {
  if (context->handler == NULL) {
    HPD_LOG(context, QUILLON_HPD_LOG_ERROR, "Not activated: a call to quillon_hpd_activate() was expected.");
    return false;
  }
  return context->handler(context, event);
}

bool quillon_hpd_prepare_process(quillon_hpd_context_t* context, uint64_t time_ms) {
  context->last_prepare_time = time_ms;
  return dispatch(context, EVENT_PREPARE);
}

bool quillon_hpd_process(quillon_hpd_context_t* context, uint64_t time_ms) {
  context->last_process_time = time_ms;
  return dispatch(context, EVENT_PROCESS);
}

uint32_t quillon_hpd_get_frame_period(const quillon_hpd_context_t* context) { return context->frame_period_ms; }

/* --- start-up ------------------------------------------------------------------------------- */

/* The detector settings the blob does not carry, as the controller firmware fixes them. */
static void set_detector_constants(TreviDetectorConfig* config) {
  config->useFixedPointFFT = 1;
  config->enableNoPresenceMinorDetections = 0;
  config->useTDUntilFrameBufferFilled = 1;
  config->pnFloat[0] = config->pnFloat[1] = 0;
  config->referenceBin = 0;
  for (unsigned s = 0; s < TREVI_STATES; ++s) config->clutterShift[s] = 3;
}

bool handle_init_state(quillon_hpd_context_t* context) {
  uint32_t hash = 0;
  if (!extract_calibration_data_and_hash(context, NULL, &hash)) {
    HPD_LOG(context, QUILLON_HPD_LOG_ERROR, "extract_calibration_data failed");
    return false;
  }
  context->configuration_hash = hash;

  memset(context->detections, 0, sizeof context->detections);
  memset(&context->detector, 0, sizeof context->detector);
  context->detector.config = &context->settings.detector;
  context->presence_state = STATE_NONE;
  context->sample_id = 0;
  context->last_presence_logged = NO_PRESENCE;
  context->last_sweep_mode = 0;
  context->lposc_tries = 0;
  context->lposc_status = QUILLON_HPD_LPOSC_IDLE;
  ring_clear(context);

  uint32_t flags = 0;
  int32_t motion_threshold = 0;
  tarn_configuration_get_reporting(context, &flags, &motion_threshold);
  context->common_flags = flags;
  if (context->motion_threshold_mm != QUILLON_HPD_MOTION_THRESHOLD_UNSET) {
    HPD_LOG(context, QUILLON_HPD_LOG_INFO, "MotionThreshold of %d has been already set.", context->motion_threshold_mm);
  } else {
    context->motion_threshold_mm = motion_threshold;
    HPD_LOG(context, QUILLON_HPD_LOG_INFO, "Default MotionThreshold %d", motion_threshold);
  }
  context->rf_measurement_mode = (flags & QUILLON_HPD_FLAG_RF_MEASUREMENT) != 0;
  if (context->rf_measurement_mode) HPD_LOG(context, QUILLON_HPD_LOG_INFO, "RF_MEASUREMENT_MODE_MASK set");

  if (context->requested_set == 0)
    HPD_LOG(context, QUILLON_HPD_LOG_INFO, "Use default Parameter Set 1");
  else
    HPD_LOG(context, QUILLON_HPD_LOG_INFO, "Requested Parameter Set %u", context->requested_set);

  if (!tarn_configuration_get_sweep_delays(context, context->sweep_delays)) {
    HPD_LOG(context, QUILLON_HPD_LOG_ERROR, "tarn_configuration_get_sweep_delays failed");
    return false;
  }
  tarn_configuration_get_common_settings(context, &context->common);
  context->zone_bins = context->common.zone_bins;
  context->first_bin = context->common.first_bin;
  context->bin_length_m = context->common.bin_length_cm / 100.0f;
  context->range_offset_m = (context->common.offset_cm + context->common.bin_length_cm / 4.0f) / 100.0f;
  context->settings.detector.zoneBins = context->zone_bins;
  context->settings.detector.firstZoneBin = context->first_bin;

  set_detector_constants(&context->settings.detector);
  trevi_detector_init(&context->detector);

  uint32_t sample_id = 0;
  if (UploadControllerFirmware(context, true, true, &sample_id) != 0) {
    HPD_LOG(context, QUILLON_HPD_LOG_ERROR, "Tarn init failed");
    HPD_LOG(context, QUILLON_HPD_LOG_ERROR, "tarndriver_get_sample_id failed");
    return false;
  }
  context->sample_id = sample_id;
  HPD_LOG(context, QUILLON_HPD_LOG_INFO, "tarndriver_get_sample_id %08X", sample_id);

  if (controller_set_zone_bins(context, context->zone_bins)) {
    HPD_LOG(context, QUILLON_HPD_LOG_ERROR, "Tarn init failed");
    return false;
  }

  int error = 0;
  if (!UploadConfigurationTable(context, context->settings.invariant, &error) ||
      !tarn_configuration_upload_default_user_settings(context, &context->settings, &error)) {
    HPD_LOG(context, QUILLON_HPD_LOG_ERROR, "Tarn configure failed");
    return false;
  }
  context->firmware_state = QUILLON_HPD_FIRMWARE_CONFIGURED;

  if (!tarn_configuration_get_detection_parameters(context, &context->settings)) {
    HPD_LOG(context, QUILLON_HPD_LOG_ERROR, "tarn_configuration_get_detection_parameters failed");
    return false;
  }
  if (!tarn_configuration_get_rangedoppler_parameters(context, &context->detector)) {
    HPD_LOG(context, QUILLON_HPD_LOG_ERROR, "tarn_configuration_get_rangedoppler_parameters failed");
    return false;
  }

  trevi_sm_init(&context->state_machine, kStartupFrames, context->settings.m_of_n,
                (const TreviWindow(*)[TREVI_SM_STATES])context->settings.windows, kUpdateOrder, context->range_offset_m,
                context->bin_length_m);
  trevi_sm_set_range_scale(&context->state_machine, context->settings.track_coefficients, context->range_offset_m,
                           context->bin_length_m);

  context->reported.reserved = 0.0;
  context->reported.presence = 0;
  context->reported.confidence = 1;
  context->reported.distance_mm = quillon_hpd_zone_edge_mm(context);
  context->output = context->reported;
  return true;
}

/* --- calibration of the controller's low-power oscillator ------------------------------------ */

static void lposc_interrupted(quillon_hpd_context_t* context) {
  context->lposc_tries += 1;
  context->lposc_status = QUILLON_HPD_LPOSC_INTERRUPTED;
  HPD_LOG(context, QUILLON_HPD_LOG_ERROR, "Lposc measurement interrupted by I2C error");
}

static void lposc_measured(quillon_hpd_context_t* context, uint16_t ticks) {
  const uint64_t elapsed_ms = context->last_process_time >= context->lposc_start_time
                                  ? context->last_process_time - context->lposc_start_time
                                  : 0;
  const double seconds = (double)elapsed_ms / 1000.0;
  const double n = ticks;
  double frequency = 0.0;
  HPD_LOG(context, QUILLON_HPD_LOG_INFO, "Measurement duration: %u", quillon_hpd_to_uint32((double)elapsed_ms));
  HPD_LOG(context, QUILLON_HPD_LOG_INFO, "Ticks spent on Tarn: %u", ticks);
  /* A measurement without elapsed time has no frequency; it counts as out of range. */
  if (seconds > 0.0) {
    context->timer_factor = (float)(n / (seconds * 8789.0625));
    HPD_LOG(context, QUILLON_HPD_LOG_INFO, "Measured frequency: [%d, %d]", quillon_hpd_to_int32(n * 3072.0 / seconds),
            quillon_hpd_to_int32(((n + 1.0) * 3072.0 - 1.0) / seconds));
    HPD_LOG(context, QUILLON_HPD_LOG_INFO, "Timer adjustment: %d ppm",
            quillon_hpd_to_int32((double)context->timer_factor * 1e6 - 1e6));
    frequency = (n - 0.5) * 3072.0 / seconds;
  }
  if (frequency > 1.89e7 && frequency < 3.51e7) {
    context->lposc_status = QUILLON_HPD_LPOSC_DONE;
    context->handler = handle_prepare_process_state;
    return;
  }
  context->lposc_tries += 1;
  HPD_LOG(context, QUILLON_HPD_LOG_INFO, "Measured frequency outside of valid range: %u",
          quillon_hpd_to_uint32(frequency));
  if (context->lposc_tries < 2) {
    HPD_LOG(context, QUILLON_HPD_LOG_INFO, "Redoing the measurement");
    return;
  }
  context->lposc_status = QUILLON_HPD_LPOSC_GIVEN_UP;
  HPD_LOG(context, QUILLON_HPD_LOG_INFO, "Giving up LPOsc calbration after %u tries", context->lposc_tries);
  context->handler = handle_prepare_process_state;
}

bool handle_tarn_calibration_state(quillon_hpd_context_t* context, int event) {
  if (event == EVENT_PREPARE) {
    context->lposc_start_time = context->last_prepare_time;
    if (controller_start_lposc(context))
      lposc_interrupted(context);
    else
      context->lposc_status = QUILLON_HPD_LPOSC_MEASURING;
    return true;
  }
  if (context->lposc_status == QUILLON_HPD_LPOSC_MEASURING) {
    uint16_t ticks = 0;
    if (controller_read_lposc(context, &ticks))
      lposc_interrupted(context);
    else
      lposc_measured(context, ticks);
  }
  if (context->lposc_status == QUILLON_HPD_LPOSC_INTERRUPTED) {
    HPD_LOG(context, QUILLON_HPD_LOG_ERROR, "Lposc measurement interrupted by I2C error");
    if (context->lposc_tries >= 2) {
      context->lposc_status = QUILLON_HPD_LPOSC_GIVEN_UP;
      HPD_LOG(context, QUILLON_HPD_LOG_INFO, "Giving up LPOsc calbration after %u tries due to I2C errors",
              context->lposc_tries);
      context->handler = handle_prepare_process_state;
    } else {
      context->lposc_status = QUILLON_HPD_LPOSC_IDLE;
      HPD_LOG(context, QUILLON_HPD_LOG_INFO, "Measurement interrupted. Retrying.");
    }
  }
  if (context->lposc_status == QUILLON_HPD_LPOSC_GIVEN_UP || context->lposc_status == QUILLON_HPD_LPOSC_DONE)
    return !controller_set_timer_settings(context);
  return true;
}

/* --- frames --------------------------------------------------------------------------------- */

bool trevi_sm_quiet(const quillon_hpd_context_t* context) {
  if (context->presence_state != NO_PRESENCE) return false;
  const TreviStateMachineCore* machine = &context->state_machine;
  const TreviMofN into4 = machine->mOfN[NO_PRESENCE * TREVI_SM_STATES + PRESENCE_MAJOR];
  const TreviMofN into3 = machine->mOfN[NO_PRESENCE * TREVI_SM_STATES + PRESENCE_MINOR];
  if (into4.M <= into4.N && history_count(&machine->histories[2], into4.N) > 0) return false;
  return into3.M > into3.N || history_count(&machine->histories[1], into3.N) == 0;
}

bool handle_prepare_process_state(quillon_hpd_context_t* context, int event) {
  if (event != EVENT_PREPARE) {
    HPD_LOG(context, QUILLON_HPD_LOG_ERROR, "Unexpected event. A call to quillon_hpd_prepare_process() was expected.");
    return false;
  }
  context->staged_reserved = context->recording;
  if (context->staged_reserved) memset(&context->staged, 0, sizeof context->staged);

  uint8_t mode;
  bool start = true;
  if (context->autonomous_sweeps) {
    mode = context->recording ? 'L' : 'H';
    mode |= trevi_sm_quiet(context) ? 0x10 : 0x04;
    if (context->process_events == 0) mode |= 0x01;
    if (context->recording) mode |= 0x02;
    start = mode != context->last_sweep_mode;
  } else {
    mode = context->recording ? 0x83 : 0x81;
  }
  if (start) {
    uint32_t delay = context->frame_period_ms;
    if (!(mode & 0x60)) {
      const uint64_t since = context->last_prepare_time >= context->last_process_time
                                 ? context->last_prepare_time - context->last_process_time
                                 : 0;
      delay = since > 245u ? 0u : 245u - (uint32_t)since;
    }
    if (controller_start_sweep(context, mode, delay))
      HPD_LOG(context, QUILLON_HPD_LOG_ERROR, "Error starting sweep");
    else
      context->last_sweep_mode = mode;
  }
  context->handler = handle_process_state;
  return true;
}

/* Reads the frame the last sweep made; on failure *frame_counter is the event count. */
static bool read_radar_frame(quillon_hpd_context_t* context, uint16_t* frame_counter) {
  uint8_t mode = TARN_FRAME_CHANNEL2 | TARN_FRAME_COUNTER, first = context->first_bin;
  if (context->recording && (context->last_sweep_mode & 0x02)) {
    mode = TARN_FRAME_CHANNEL1 | TARN_FRAME_CHANNEL2 | TARN_FRAME_COUNTER | TARN_FRAME_DETECTION;
    first = 0;
  } else if (context->presence_state == NO_PRESENCE) {
    mode = TARN_FRAME_COUNTER | TARN_FRAME_DETECTION;
    first = 0;
  }
  *frame_counter = (uint16_t)context->process_events;
  if (controller_read_frame(context, context->frame, mode, first)) {
    HPD_LOG(context, QUILLON_HPD_LOG_ERROR, "Failed to read frame data");
    return false;
  }
  const uint8_t* frame = context->frame;
  *frame_counter = (uint16_t)(frame[TARN_FRAME_COUNTER_OFFSET] | frame[TARN_FRAME_COUNTER_OFFSET + 1] << 8);
  /* The controller's detection indexes the 18-bin tables: a bin past them is a garbled frame. */
  if (context->presence_state == NO_PRESENCE && frame[TARN_FRAME_DETECTION_OFFSET] != 0 &&
      frame[TARN_FRAME_DETECTION_OFFSET + 1] >= TREVI_BINS) {
    HPD_LOG(context, QUILLON_HPD_LOG_ERROR, "Detection range bin %u from the Tarn is not below %u",
            frame[TARN_FRAME_DETECTION_OFFSET + 1], TREVI_BINS);
    return false;
  }
  if (context->staged_reserved) {
    const unsigned swap = context->presence_state == NO_PRESENCE ? 1u : 0u;
    for (unsigned k = 0; k < TREVI_BINS; ++k) {
      context->staged.blocks[0][k] = frame_word(frame, swap, k);
      context->staged.blocks[1][k] = frame_word(frame, 1u - swap, k);
    }
  }
  return true;
}

static TreviDetection controller_detection(const uint8_t* frame) {
  const uint8_t* at = frame + TARN_FRAME_DETECTION_OFFSET;
  TreviDetection detection;
  detection.detected = at[0];
  detection.bin = at[1];
  detection.value = (uint32_t)at[2] | (uint32_t)at[3] << 8 | (uint32_t)at[4] << 16 | (uint32_t)at[5] << 24;
  return detection;
}

static void run_detection(quillon_hpd_context_t* context) {
  TreviDetectorCore* detector = &context->detector;
  const int32_t state = context->presence_state;
  if (state != NO_PRESENCE) {
    for (unsigned k = 0; k < TREVI_BINS; ++k) detector->input[k] = frame_word(context->frame, 1, k);
    detector->state = state >= 0 && state < TREVI_STATES ? state : 0;
    detector->mode = 1;
    trevi_detector_update_iq(detector);
    trevi_detector_process(detector);
    context->detections[0] = detector->detections[0];
    context->detections[1] = detector->detections[1];
    return;
  }
  detector->state = NO_PRESENCE;
  detector->mode = 0;
  trevi_detector_track_state(detector);
  memset(&context->detections[0], 0, sizeof context->detections[0]);
  context->detections[1] = controller_detection(context->frame);
  /* A detection by the controller: the next prepare event starts a new sweep. */
  if (context->detections[1].detected) context->last_sweep_mode &= (uint8_t)~0x30u;
}

/* A failed controller write inside a state change counts as a communication error; true when the
 * count turned fatal. */
static bool state_write_failed(quillon_hpd_context_t* context) {
  bool fatal = false;
  com_error_recovery(context, true, false, 0, &fatal);
  return fatal;
}

bool process_trevi_state_machine(quillon_hpd_context_t* context) {
  TreviDetection* detections = context->detections;
  for (unsigned k = 0; k < 2; ++k) {
    if (!detections[k].detected) {
      detections[k].bin = context->last_bin[k];
      detections[k].value = 0;
    } else {
      context->last_bin[k] = detections[k].bin;
    }
  }
  const float edge = (context->common_flags & QUILLON_HPD_FLAG_NO_ZONE_LIMIT)
                         ? 0.0f
                         : roundf(zone_edge_m(context) * 1000.0f) / 1000.0f;
  int32_t state = 0;
  float confidence = 0.0f, distance = 0.0f;
  trevi_sm_step(&context->state_machine, detections[1].detected, detections[0].detected, detections[0].bin,
                detections[1].bin, &state, &confidence);
  trevi_sm_distance(&context->state_machine, (uint32_t)state, detections[1].bin, detections[0].bin, edge, &distance);

  if (state != context->presence_state) {
    bool fatal = false;
    if (context->presence_state == 1) {
      uint8_t invariant[QUILLON_HPD_INVARIANT_BYTES];
      memcpy(invariant, context->settings.invariant, sizeof invariant);
      quillon_hpd_invariant_gain(context, invariant);
      if (controller_set_invariant_settings(context, invariant)) {
        HPD_LOG(context, QUILLON_HPD_LOG_WARNING, "Error uploading invariant settings");
        fatal = state_write_failed(context);
      }
    }
    if (!fatal && controller_set_state(context, (uint8_t)state)) {
      HPD_LOG(context, QUILLON_HPD_LOG_WARNING, "Error setting state");
      fatal = state_write_failed(context);
    }
    context->presence_state = state;
    if (fatal) return false;
  }
  context->output.reserved = 0.0;
  context->output.presence = (state == PRESENCE_MINOR || state == PRESENCE_MAJOR) ? 1 : 0;
  context->output.confidence = to_uint8(roundf(confidence));
  context->output.distance_mm = quillon_hpd_to_uint32(roundf(distance * 1000.0f));
  return true;
}

/* The reporting rule: with the filter, an unchanged presence is reported only when present and
 * moved by at least the motion threshold; leaving state 1 is always reported. */
void quillon_hpd_report(quillon_hpd_context_t* context, int32_t state_before) {
  const quillon_hpd_output_t* output = &context->output;
  const quillon_hpd_output_t* reported = &context->reported;
  bool shown = true;
  if (context->common_flags & QUILLON_HPD_FLAG_REPORT_FILTER) {
    const int64_t moved = (int64_t)output->distance_mm - (int64_t)reported->distance_mm;
    const int64_t magnitude = moved < 0 ? -moved : moved;
    if (output->presence == reported->presence &&
        (output->presence == 0 || magnitude < (int64_t)context->motion_threshold_mm))
      shown = false;
  }
  if (!shown && state_before == 1 && context->presence_state != state_before) shown = true;
  if (shown) context->reported = *output;
}

bool handle_process_state(quillon_hpd_context_t* context, int event) {
  if (event != EVENT_PROCESS) {
    HPD_LOG(context, QUILLON_HPD_LOG_ERROR, "Unexpected event. A call to quillon_hpd_process() was expected.");
    return false;
  }
  context->process_events += 1;
  context->handler = handle_prepare_process_state;

  if (context->recovery_pending) {
    if (context->last_process_time >= context->recovery_time &&
        context->last_process_time - context->recovery_time > QUILLON_HPD_RECOVERY_TIMEOUT_MS) {
      HPD_LOG(context, QUILLON_HPD_LOG_ERROR, "Recovery - error");
      return false;
    }
    if (context->rf_measurement_mode) {
      HPD_LOG(context, QUILLON_HPD_LOG_ERROR, "RF_MEASUREMENT_MODE - no recovery");
      return false;
    }
    power_down(context);
    context->active = 1;
    quillon_hpd_set_recording_enabled(context, false);
    if (handle_init_state(context)) {
      HPD_LOG(context, QUILLON_HPD_LOG_INFO, "Tarn reboot OK");
      context->recovery_pending = 0;
    } else {
      HPD_LOG(context, QUILLON_HPD_LOG_ERROR, "Failed to upload Tarn FW");
      power_down(context);
    }
    return true;
  }

  uint16_t frame_counter = 0;
  const bool read = read_radar_frame(context, &frame_counter);
  if (!read) HPD_LOG(context, QUILLON_HPD_LOG_ERROR, "Failed to read Tarn data, framecounter: %d", (int)frame_counter);
  /* A frame whose counter skipped counts as an error and, unlike a good frame, is not counted down
   * again at its end: five consecutive skips reach the limit, isolated ones are absorbed. */
  const bool skipped = read && frame_counter != (uint16_t)(context->com_errors.last_frame_counter + 1u);
  /* Fatal: a recovery is pending for the next event. A failed read: "Recovery - data not ready". */
  if (!com_error_recovery(context, !read, true, frame_counter, NULL)) return true;

  run_detection(context);
  const int32_t state_before = context->presence_state;
  if (!process_trevi_state_machine(context)) return true;
  quillon_hpd_report(context, state_before);

  if (context->staged_reserved) {
    quillon_hpd_ring_entry_t* entry = &context->staged;
    entry->output = context->reported;
    entry->frame_counter = frame_counter;
    entry->zero[0] = entry->zero[1] = 0;
    entry->detections[0] = context->detections[0];
    entry->detections[1] = context->detections[1];
    entry->presence_state = (uint8_t)context->presence_state;
    ring_commit(context, entry);
    context->staged_reserved = 0;
  }

  const int32_t state = context->presence_state;
  if (!skipped && com_error_recovery(context, false, false, 0, NULL) && state >= NO_PRESENCE &&
      state <= PRESENCE_MAJOR && context->output.presence != context->last_presence_logged) {
    HPD_LOG(context, QUILLON_HPD_LOG_INFO,
            context->output.presence ? "PRESENCE_STATE = TRUE" : "PRESENCE_STATE = FALSE");
    context->last_presence_logged = context->output.presence;
  }
  return true;
}
