#ifndef TARNBENCH_H
#define TARNBENCH_H
/*
 * TarnBench: drives the presence sensor (a Tarn radar chip and a small controller at I2C address
 * 0x5A) over an FT4222 or FT232H USB bridge, or simulates it with TarnSim, and runs the sensor's
 * presence core on the host. Every 250 ms the core reads one radar frame, decides presence and
 * queues one 319-byte veltro_recording_data_t; a client paces the library with
 * TarnBench_waitForData and collects the records with TarnBench_getRecordingData.
 *
 * Plain functions over process-wide state: one sensor per process, one thread, no allocation.
 * Failures are false results (or 0 bytes, or sample id 0); the reason goes to the log callback or,
 * for bridge faults, to standard error.
 *
 * Modes: 0 the simulator (a simulated clock that moves only with the library's own sleeps),
 * 1 FT232H bridge, 2 FT4222 bridge.
 */
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "Platform/PresenceRecord.h" /* veltro_recording_data_t, the 319-byte record */
#include "quillon_hpd.h"
#include "tarnbench_bridge.h"
#include "tarnsim.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TARNBENCH_EXPORT __attribute__((visibility("default")))

enum { TARNBENCH_MODE_SIMULATOR = 0, TARNBENCH_MODE_FT232H = 1, TARNBENCH_MODE_FT4222 = 2 };

/* The device of the selected mode: the mode word, then the bridge's or the simulator's context. */
typedef struct {
  uint32_t mode;
  union {
    ftdi_dev_t ftdi;     /* mode 1 */
    ft4222_dev_t ft4222; /* mode 2 */
    tarnsim_t sim;       /* mode 0 */
  } bridge;
} tarnbench_device_t;

/* Log levels: 0 information, 1 error, 2 warning. */
typedef void (*tarnbench_log_callback_t)(uint32_t level, const char* text);

/* Zeroes all state, initialises the core and the bridge (or simulator) of the mode, selects
 * host-started sweeps and turns recording on. A failure leaves the bridge closed. While a sensor is
 * open (until TarnBench_close) another open is refused with an error line to `log`, and the open one
 * runs on untouched. */
TARNBENCH_EXPORT bool TarnBench_open(int mode, tarnbench_log_callback_t log);
/* For clients that hold their own contexts: links them and initialises the bridge of the mode. */
TARNBENCH_EXPORT bool TarnBench_init(tarnbench_device_t* device, quillon_hpd_context_t* core, int mode);
/* Keeps the pointer: the bytes stay alive and unchanged until TarnBench_close. */
TARNBENCH_EXPORT bool TarnBench_setConfiguration(const void* data, size_t length);
/* Boots the controller (up to three tries; may upload its firmware); 0 when no try succeeded. */
TARNBENCH_EXPORT uint64_t TarnBench_getTarnSampleId(void);
/* "v3_2_1"; refreshes the version record. */
TARNBENCH_EXPORT const char* TarnBench_getVersion(void);
/* Activates the core and starts the first frame on a 250 ms boundary of the clock. */
TARNBENCH_EXPORT bool TarnBench_start(void);
/* Waits for the frame deadline, runs the frame and starts the next one. */
TARNBENCH_EXPORT bool TarnBench_waitForData(void);
/* Whole records only, oldest first; the number of bytes written (a multiple of 319). */
TARNBENCH_EXPORT size_t TarnBench_getRecordingData(void* buffer, size_t length);
TARNBENCH_EXPORT void TarnBench_close(void);
/* Now, in milliseconds of the active clock. */
TARNBENCH_EXPORT uint64_t TarnBench_get_time(void);
/* Mode 0: recorded frames for the simulator (kept by pointer). A null device is the library's own,
 * the one TarnBench_open set up. */
TARNBENCH_EXPORT void TarnBench_set_data(tarnbench_device_t* device, const void* data, uint32_t length);
/* Mode 1: the bridge's interrupt pin reads low; mode 2: always true; mode 0: the simulator's
 * interrupt flag. A null device is the library's own. */
TARNBENCH_EXPORT bool TarnBench_is_interrupt_asserted(tarnbench_device_t* device);

#ifdef __cplusplus
}
#endif

#endif
