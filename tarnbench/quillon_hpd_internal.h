#ifndef QUILLON_HPD_INTERNAL_H
#define QUILLON_HPD_INTERNAL_H
/* Shared inside the presence core and its tests; not part of the library's interface. */
#include <stdbool.h>
#include <stdint.h>

#include "quillon_hpd.h"
#include "quillon_hpd_log.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Conversions that saturate instead of overflowing (NaN gives 0). */
int32_t quillon_hpd_to_int32(double x);
uint32_t quillon_hpd_to_uint32(double x);

/* Error counter: true when the update reports a fatal fault. */
bool error_counter_update(quillon_hpd_error_counter_t* counter, bool error);
bool framecounter_check(quillon_hpd_error_counter_t* counter, bool read_failed, uint16_t frame_counter);
void error_counter_reset(quillon_hpd_error_counter_t* counter);

/* Counts a communication event (through the frame-counter check when `check_frame_counter`); on a
 * fatal count logs it, resets the counter, marks a recovery pending and returns false; otherwise
 * true without error, and "Recovery - data not ready" and false with one. `fatal` (may be NULL)
 * tells the two false results apart. */
bool com_error_recovery(quillon_hpd_context_t* context, bool error, bool check_frame_counter, uint16_t frame_counter,
                        bool* fatal);

bool trevi_sm_quiet(const quillon_hpd_context_t* context);
/* The reporting rule: copies the output to the reported output unless the filter holds it back. */
void quillon_hpd_report(quillon_hpd_context_t* context, int32_t state_before);
bool process_trevi_state_machine(quillon_hpd_context_t* context);

/* The context's ways in and out of the handlers (events 0 prepare, 1 process). */
bool handle_init_state(quillon_hpd_context_t* context);
bool handle_tarn_calibration_state(quillon_hpd_context_t* context, int event);
bool handle_prepare_process_state(quillon_hpd_context_t* context, int event);
bool handle_process_state(quillon_hpd_context_t* context, int event);

/* quillon_hpd_initialize with the given embedded slot (the library's own holds nothing). */
bool quillon_hpd_initialize_with_slot(quillon_hpd_context_t* context, const quillon_hpd_embedded_slot_t* slot);

/* Reported distance of the zone's far edge: round(((bins + first - 1) * length + offset) * 1000) mm. */
uint32_t quillon_hpd_zone_edge_mm(const quillon_hpd_context_t* context);

#ifdef __cplusplus
}
#endif

#endif
