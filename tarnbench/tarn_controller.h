#ifndef TARN_CONTROLLER_H
#define TARN_CONTROLLER_H
/*
 * The sensor controller's command protocol (I2C address 0x5A) and its firmware upload.
 *
 * Every write is one transfer whose first byte is a command; every read takes n bytes from the
 * controller's current pointer or selected area:
 *   1 addr_hi addr_lo    pointer to an address (0x8000 + r: Tarn register r)
 *   2 n data[n]          write n <= 26 bytes at the pointer or area, advancing it
 *   3 0                  start the uploaded firmware
 *   10/11/12/14/15 off   select status block / state byte / frame area (clears the interrupt) /
 *                        parameter area / timer settings at an offset
 *   16 1|2|0             start an LP-oscillator measurement (1 raises the interrupt when done);
 *                        0 selects its 16-bit result
 *   17 mode lo hi        start one sweep after a delay in controller ticks
 *   18                   wake
 *   19 n                 advance the pointer or area by n (offsets above 255)
 *
 * The controller_* operations return true on FAILURE and false on success; each stops at the first
 * failed transfer. Command bytes are built in the context's scratch buffer.
 */
#include <stdbool.h>
#include <stdint.h>

#include "quillon_hpd.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TARN_CONTROLLER_I2C_ADDRESS 0x5Au
#define TARN_CONTROLLER_BLOCK_BYTES 26u
#define TARN_CONTROLLER_BOOT_PROBE_ADDRESS 0x0E65u
#define TARN_CONTROLLER_BOOT_PROBE_VALUE 0x27u
#define TARN_CONTROLLER_VERIFY_BYTES 10u
#define TARN_CONTROLLER_STATUS_RUNNING 0xE1u
#define TARN_CONTROLLER_TICK_MS 0.05688889
#define TARN_CONTROLLER_WAKE_TRIES 5

enum {
  TARN_CMD_POINTER = 1,
  TARN_CMD_WRITE = 2,
  TARN_CMD_START = 3,
  TARN_CMD_STATUS = 10,
  TARN_CMD_STATE = 11,
  TARN_CMD_FRAME = 12,
  TARN_CMD_IDENTIFICATION = 13,
  TARN_CMD_PARAMETERS = 14,
  TARN_CMD_TIMER = 15,
  TARN_CMD_LPOSC = 16,
  TARN_CMD_SWEEP = 17,
  TARN_CMD_WAKE = 18,
  TARN_CMD_ADVANCE = 19
};

/* controller_read_frame mode bits */
#define TARN_FRAME_CHANNEL1 0x1u
#define TARN_FRAME_CHANNEL2 0x2u
#define TARN_FRAME_COUNTER 0x4u
#define TARN_FRAME_DETECTION 0x8u

/* Frame area layout */
#define TARN_FRAME_CHANNEL2_OFFSET 72u
#define TARN_FRAME_COUNTER_OFFSET 144u
#define TARN_FRAME_DETECTION_OFFSET 146u

/* Parameter area layout */
#define TARN_PARAMETERS_THRESHOLDS 20u
#define TARN_PARAMETERS_ZONE_BINS 56u
#define TARN_PARAMETERS_RF_MODE 57u
#define TARN_PARAMETERS_MN_B 58u
#define TARN_PARAMETERS_MN_A 59u
#define TARN_PARAMETERS_BYTES 60u

bool controller_select(quillon_hpd_context_t* context, uint8_t command, uint16_t offset);
bool controller_write_block(quillon_hpd_context_t* context, const uint8_t* bytes, size_t n);
bool controller_read_status(quillon_hpd_context_t* context, bool* running, uint32_t* sample_id);
bool controller_write_register(quillon_hpd_context_t* context, uint16_t reg, uint8_t value);
bool controller_update_register(quillon_hpd_context_t* context, uint16_t reg, uint8_t mask, uint8_t value);
/* Fills `frame` (152 bytes) by mode; both channels need first_bin 0, and first_bin must be below 18. */
bool controller_read_frame(quillon_hpd_context_t* context, uint8_t* frame, uint8_t mode, uint8_t first_bin);
bool controller_set_state(quillon_hpd_context_t* context, uint8_t state);
bool controller_set_invariant_settings(quillon_hpd_context_t* context, const uint8_t settings[20]);
bool controller_set_thresholds(quillon_hpd_context_t* context, const uint16_t thresholds[18]);
bool controller_set_zone_bins(quillon_hpd_context_t* context, uint8_t bins);
bool controller_set_rf_mode(quillon_hpd_context_t* context, uint8_t flag);
bool controller_set_mn_params(quillon_hpd_context_t* context, uint8_t a, uint8_t b);
bool controller_start_lposc(quillon_hpd_context_t* context);
bool controller_read_lposc(quillon_hpd_context_t* context, uint16_t* ticks);
bool controller_start_sweep(quillon_hpd_context_t* context, uint8_t mode, uint32_t delay_ms);
bool controller_wake(quillon_hpd_context_t* context);
bool controller_set_timer_settings(quillon_hpd_context_t* context);
void controller_power_down(quillon_hpd_context_t* context);

/* Milliseconds to controller ticks with a timer factor: truncated for sweeps, rounded for the timer
 * settings; both saturate at the u16 range. */
uint16_t controller_ticks_truncated(double ms, double factor);
uint16_t controller_ticks_rounded(double ms, double factor);

/* Boots the controller: 0 success, non-zero failure (1 boot probe, 2 status, 3 upload, 4 verify,
 * 5 start). With `force` the image is uploaded even when the firmware already runs. */
int UploadControllerFirmware(quillon_hpd_context_t* context, bool force, bool power_cycle, uint32_t* sample_id);

#ifdef __cplusplus
}
#endif

#endif
