#ifndef TARN_CONFIGURATION_H
#define TARN_CONFIGURATION_H
/*
 * The sensor's configuration blob ("calibration data"): bytes 0-3 the u32 root-table offset, bytes
 * 4-7 the identifier "v004", then tables and vectors in the flatbuffers binary layout. Field numbers
 * count from 0; absent scalars read 0.
 *
 * Root:      0 [parameter set]  1 u8 default set (1-based)  2 sensor settings  3 [sweep] (exactly 2)
 *            4 [table] (exactly 5; each gives its field 1, u8, as invariant bytes 15-19)
 *            5 u32 flags (bit 0 reporting filter, 1 RF measurement mode, 2 no zone limit)
 *            7 range-Doppler settings  8 i32 default motion threshold (mm)
 * Sensor:    0 f32 bin length (cm)  1 f32 range offset (cm)  2, 3 u8 kept  4-8 u8 registers 67, 66,
 *            14, 45, 44  9, 10 u8 registers 101, 95 bits 4-6  11 u8 register 107  12 u8 register 109
 *            bits 3-5  13 u8 register-table mode  14, 15 [u8] register tables A, B  16, 17 u16
 *            registers 49/48, 51/50  18 u8 register 117 bits 5-6  20, 21, 23 u8 invariant bytes 0-2
 *            (21: first bin of the detection zone)  24-29 u8 M and 31-36 u8 N of the transitions
 *            1->2, 1->3, 1->4, 2->3, 2->4, 3->4  39 [u32] track filter coefficients (2)
 *            40 u8 kept  41-56 u32 range windows
 * Sweep:     0 u16 delay  1 u8, 2 u16, 3 u8, 4 u8 timer period (ms): invariant bytes 5-9 / 10-14
 * Set:       0 u8 detection-zone bins  1-6 [u16] threshold rows 5..0 (equal lengths)
 *            7, 8 u16 M, N of 3->2  9, 10 u8 M, N of 4->2  11 M 3->3  12 M 4->3  13 N 3->3
 *            14 N 4->3  15 N 4->4  16 M 4->4
 * Doppler:   0 [u8] detector types (2: states other than 2, state 2)  1 u32 fill-up power scale
 *            2 [f32] min_DopplerFreq (2)  3 [f32] max_DopplerFreq (2), in Hz at 4 frames per second
 *
 * The u32 track filter coefficients and range windows carry float32 bit patterns (coefficients
 * 0..1, windows in metres).
 *
 * Every reader is bounds-checked: extract_calibration_data_and_hash walks every table and vector
 * the readers use and refuses a blob whose offsets, field tables or vectors leave it.
 */
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "quillon_hpd.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TARN_CONFIGURATION_IDENTIFIER "v004"
#define TARN_CONFIGURATION_MAX_THRESHOLDS 18u

/* UploadConfigurationTable error codes */
enum {
  TARN_CONFIG_OK = 0,
  TARN_CONFIG_BLOB_FAULT = 1,     /* blob faults, root field 3 not 2 sweeps, register table B too short */
  TARN_CONFIG_INVARIANT_TAIL = 2, /* root field 4 absent or not 5 entries */
  TARN_CONFIG_INVARIANT_UPLOAD = 3,
  TARN_CONFIG_REGISTER_WRITE = 4
};

/* Sensitivity and default-user-settings error codes */
enum {
  TARN_SENSITIVITY_NO_SET = 1,
  TARN_SENSITIVITY_THRESHOLD_SIZE = 3,
  TARN_SENSITIVITY_THRESHOLD_UPLOAD = 4,
  TARN_SENSITIVITY_ZONE_UPLOAD = 5,
  TARN_SENSITIVITY_MN_UPLOAD = 6,
  TARN_SENSITIVITY_RF_UPLOAD = 7
};

/* FNV-1a-32 over unsigned bytes. */
uint32_t tarn_configuration_hash(const uint8_t* bytes, size_t length);

/* Checks the context's blob (present, identifier, root, every table and vector inside it, first
 * zone bin below 18); logs why not. `root` and `hash` may be NULL; the hash covers the first
 * (length mod 65536) bytes, 0 for an empty blob. */
bool extract_calibration_data_and_hash(quillon_hpd_context_t* context, uint32_t* root, uint32_t* hash);

bool tarn_configuration_get_sweep_delays(quillon_hpd_context_t* context, uint16_t delays[2]);
/* Never fails on a checked blob; the parameter set is the current one, or the default while that
 * is 0, limited to the last present. */
bool tarn_configuration_get_common_settings(quillon_hpd_context_t* context, tarn_common_settings_t* common);
/* Root fields 5 and 8. */
bool tarn_configuration_get_reporting(quillon_hpd_context_t* context, uint32_t* flags, int32_t* motion_threshold_mm);
/* The state machine's transitions from the sensor settings, track coefficients and range windows. */
bool tarn_configuration_get_detection_parameters(quillon_hpd_context_t* context, quillon_hpd_settings_t* settings);
/* Detector types, fill-up power scale and Doppler windows (bins for the detector's FFT length). */
bool tarn_configuration_get_rangedoppler_parameters(quillon_hpd_context_t* context, TreviDetectorCore* detector);

/* A Doppler window edge in Hz as a bin of an n-point spectrum. */
int16_t tarn_configuration_doppler_bin(float frequency_hz, uint16_t n, bool upper);

/* Puts the detector's gain (its reference amplitude; 0xFFFF until captured) into invariant bytes
 * 3-4, least significant first, as the controller takes them. */
void quillon_hpd_invariant_gain(const quillon_hpd_context_t* context, uint8_t invariant[QUILLON_HPD_INVARIANT_BYTES]);

/* Writes the chip registers and fills and uploads the invariant settings; `error` as above. */
bool UploadConfigurationTable(quillon_hpd_context_t* context, uint8_t invariant[QUILLON_HPD_INVARIANT_BYTES],
                              int* error);
bool tarn_configuration_upload_default_user_settings(quillon_hpd_context_t* context, quillon_hpd_settings_t* settings,
                                                     int* error);
bool tarn_configuration_upload_sensitivity_setting(quillon_hpd_context_t* context, quillon_hpd_settings_t* settings,
                                                   int* error);

#ifdef __cplusplus
}
#endif

#endif
