#ifndef QUILLON_HPD_H
#define QUILLON_HPD_H
/*
 * The presence sensor's host-side presence core: boots and configures the sensor's controller from
 * a configuration blob, calibrates its low-power timer, starts one radar sweep per frame, reads the
 * frame, runs the Trevi detector and presence state machine on it, recovers from communication
 * faults by rebooting the controller, and queues one ring entry per frame.
 *
 * Plain functions over one context, boolean results (true = success, except the controller_*
 * operations of tarn_controller.h, where true means failure), no threads, no allocation.
 *
 * The core reaches the sensor only through the five platform functions declared at the end, which
 * the program linking this library defines (TarnBench per bridge mode; the tests their own).
 */
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "trevi_detector.h"
#include "trevi_state_machine.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QUILLON_HPD_FRAME_PERIOD_MS 250u
#define QUILLON_HPD_SCRATCH_SIZE 127u
#define QUILLON_HPD_RING_SIZE 4u
#define QUILLON_HPD_FRAME_BYTES 152u
#define QUILLON_HPD_INVARIANT_BYTES 20u
#define QUILLON_HPD_ERROR_LIMIT 5
#define QUILLON_HPD_MOTION_THRESHOLD_UNSET 0x7FFFFFFF
#define QUILLON_HPD_RECOVERY_TIMEOUT_MS 120000u
#define QUILLON_HPD_EMBEDDED_SLOT_BYTES 1276u

/* Log levels handed to quillon_hpd_log_message. */
enum { QUILLON_HPD_LOG_INFO = 0, QUILLON_HPD_LOG_ERROR = 1, QUILLON_HPD_LOG_WARNING = 2 };

/* Controller firmware states. */
enum { QUILLON_HPD_FIRMWARE_OFF = 0, QUILLON_HPD_FIRMWARE_RUNNING = 1, QUILLON_HPD_FIRMWARE_CONFIGURED = 2 };

/* LP-oscillator calibration status. */
enum {
  QUILLON_HPD_LPOSC_IDLE = 0,
  QUILLON_HPD_LPOSC_MEASURING = 1,
  QUILLON_HPD_LPOSC_INTERRUPTED = 2,
  QUILLON_HPD_LPOSC_GIVEN_UP = 3,
  QUILLON_HPD_LPOSC_DONE = 4
};

/* Common-settings flags (root field 5 of the blob). */
#define QUILLON_HPD_FLAG_REPORT_FILTER 0x1u
#define QUILLON_HPD_FLAG_RF_MEASUREMENT 0x2u
#define QUILLON_HPD_FLAG_NO_ZONE_LIMIT 0x4u

/* What the state machine reports; the ring entries carry the last reported copy. */
typedef struct __attribute__((packed)) {
  double reserved;
  uint8_t presence;
  uint32_t distance_mm;
  uint8_t confidence;
} quillon_hpd_output_t;

/* One frame as queued for the client (TarnBench turns it into its 319-byte record). */
typedef struct __attribute__((packed)) {
  quillon_hpd_output_t output;
  uint16_t frame_counter;
  uint8_t zero[2];
  TreviDetection detections[2];
  uint8_t presence_state;
  TreviIq16 blocks[2][TREVI_BINS]; /* block 0: channel 1, block 1: channel 2 (exchanged in state 2) */
} quillon_hpd_ring_entry_t;

typedef struct {
  uint8_t write_index;
  uint8_t read_index;
  uint8_t count;
  quillon_hpd_ring_entry_t entries[QUILLON_HPD_RING_SIZE];
} quillon_hpd_ring_t;

/* Communication error counter: errors count up, good frames count down by two. */
typedef struct {
  uint16_t last_frame_counter;
  int32_t count;
  int32_t limit;
} quillon_hpd_error_counter_t;

/* What the blob and the host detector share. quillon_hpd_initialize fills all of it with 0xFF: the
 * invariant bytes 3-4 (the detector's gain) stay 0xFFFF until the detector has set it, and M-of-N
 * entries the blob does not give stay 0xFFFF / 0xFFFF (never). */
typedef struct {
  uint8_t invariant[QUILLON_HPD_INVARIANT_BYTES];
  /* The six threshold rows are detector.thresholds in memory order (row r = [r / 2][r % 2]); the
   * zone is detector.firstZoneBin and detector.zoneBins. */
  TreviDetectorConfig detector;
  TreviMofN m_of_n[TREVI_SM_STATES * TREVI_SM_STATES];
  TreviWindow windows[TREVI_SM_STATES][TREVI_SM_STATES];
  float track_coefficients[2];
} quillon_hpd_settings_t;

/* The common settings read from the blob (tarn_configuration_get_common_settings). */
typedef struct {
  float bin_length_cm; /* sensor field 0 */
  float offset_cm;     /* sensor field 1 (a quarter of the bin length is added when it is used) */
  uint8_t zone_bins;   /* field 0 of the parameter set in use */
  uint8_t first_bin;   /* sensor field 21 */
  uint8_t byte8;       /* sensor field 2, kept */
  uint8_t byte9;       /* sensor field 3, kept */
  uint8_t byte13;      /* sensor field 40, kept */
} tarn_common_settings_t;

typedef struct quillon_hpd_context quillon_hpd_context_t;
typedef bool (*quillon_hpd_handler_t)(quillon_hpd_context_t* context, int event);

struct quillon_hpd_context {
  /* configuration: the caller's blob (kept, never copied) */
  const uint8_t* blob;
  size_t blob_length;
  uint32_t configuration_hash;
  uint32_t common_flags;

  uint8_t recording;
  uint8_t autonomous_sweeps;
  uint8_t active;
  uint8_t rf_measurement_mode;
  uint32_t frame_period_ms;

  quillon_hpd_error_counter_t com_errors;
  uint8_t recovery_pending; /* its own flag: a recovery decided at time 0 is still pending */
  uint64_t recovery_time;

  /* detection zone */
  uint8_t zone_bins;
  uint8_t first_bin;
  float bin_length_m;
  float range_offset_m;

  uint32_t requested_set; /* 0 = none; nothing in the library sets it */
  uint32_t current_set;   /* 0 until the default user settings choose one */
  int32_t motion_threshold_mm;

  uint8_t firmware_state;
  uint32_t sample_id;

  uint8_t last_sweep_mode;
  uint32_t process_events; /* since activation */
  int32_t presence_state;  /* 0-4; 5 before the first step */
  uint8_t last_presence_logged;

  uint8_t frame[QUILLON_HPD_FRAME_BYTES];
  TreviDetection detections[2];
  uint8_t last_bin[2];

  TreviDetectorCore detector;
  TreviStateMachineCore state_machine;
  quillon_hpd_settings_t settings;
  tarn_common_settings_t common;
  uint16_t sweep_delays[2];

  quillon_hpd_output_t output;
  quillon_hpd_output_t reported;

  uint64_t lposc_start_time;
  uint32_t lposc_tries;
  uint8_t lposc_status;
  float timer_factor;

  quillon_hpd_ring_t ring;
  /* The entry a prepare event reserves, filled by the process event and copied into the ring only
   * when the frame is committed: a frame that ends early never touches a queued entry. */
  quillon_hpd_ring_entry_t staged;
  uint8_t staged_reserved;

  quillon_hpd_handler_t handler;
  uint64_t last_prepare_time;
  uint64_t last_process_time;

  /* Shared by log formatting and by the command bytes sent to the controller. */
  char scratch[QUILLON_HPD_SCRATCH_SIZE];
  void* device; /* the platform's device context */
};

/* An embedded configuration: a length (0 = none) and the blob. */
typedef struct {
  uint16_t length;
  uint8_t data[QUILLON_HPD_EMBEDDED_SLOT_BYTES];
} quillon_hpd_embedded_slot_t;

bool quillon_hpd_initialize(quillon_hpd_context_t* context);
/* Keeps the pointer and length (the caller keeps the bytes alive and unchanged); checks the blob. */
bool quillon_hpd_set_configuration(quillon_hpd_context_t* context, const void* blob, size_t length);
/* 0 autonomous sweeps, 1 host-started sweeps; other values change nothing. */
void quillon_hpd_set_sweep_mode(quillon_hpd_context_t* context, int mode);
bool quillon_hpd_set_recording_enabled(quillon_hpd_context_t* context, bool on);
bool quillon_hpd_activate(quillon_hpd_context_t* context);
bool quillon_hpd_deactivate(quillon_hpd_context_t* context);
/* Event 0: starts the next sweep (or, while calibrating, a measurement). */
bool quillon_hpd_prepare_process(quillon_hpd_context_t* context, uint64_t time_ms);
/* Event 1: reads and processes the frame the last prepare event started. */
bool quillon_hpd_process(quillon_hpd_context_t* context, uint64_t time_ms);
uint32_t quillon_hpd_get_frame_period(const quillon_hpd_context_t* context);

/* Takes the oldest queued entry; false when the ring is empty. */
bool quillon_hpd_ring_take(quillon_hpd_context_t* context, quillon_hpd_ring_entry_t* entry);

/* Platform functions, defined by the program that links the core. Reads and writes return true on
 * success; a write's first byte is the controller command, the rest its payload. */
bool quillon_hpd_read_sensor_data(quillon_hpd_context_t* context, uint8_t* buffer, size_t length);
bool quillon_hpd_write_sensor_data(quillon_hpd_context_t* context, const uint8_t* bytes, size_t length);
int quillon_hpd_write_gpio(quillon_hpd_context_t* context, int gpio, uint8_t level);
void quillon_hpd_sleep_ms(uint32_t ms);
void quillon_hpd_log_message(quillon_hpd_context_t* context, uint32_t level, const char* text);

#ifdef __cplusplus
}
#endif

#endif
