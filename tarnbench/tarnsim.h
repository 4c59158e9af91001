#ifndef TARNSIM_H
#define TARNSIM_H
/*
 * TarnSim: the presence sensor's controller simulated at the level of its command protocol
 * (tarn_controller.h). It keeps a 64 KB image of the controller's address space, echoes a firmware
 * upload, and turns injected recorded frames (320-byte records, one per frame, two blocks of 18
 * bins at offsets 28 and 172, 8 bytes a bin beginning with i16 I and i16 Q) into frame data,
 * running on them the per-bin detection the controller performs, with its own copy of the presence
 * core's detector.
 *
 * Every access is bounded: a read or write past the image, an area or the injected data fails (as
 * a transfer to a real sensor would), which the presence core counts as a communication error. A
 * disabled simulator (enable line low) fails every read and write.
 */
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "quillon_hpd.h"
#include "trevi_detector.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TARNSIM_EXPORT __attribute__((visibility("default")))

#define TARNSIM_IMAGE_BYTES 65536u
#define TARNSIM_RECORD_BYTES 320u
#define TARNSIM_RECORD_BLOCK_A 28u
#define TARNSIM_RECORD_BLOCK_B 172u
#define TARNSIM_STATUS_ADDRESS 0xF000u
#define TARNSIM_FRAME_ADDRESS 0xF004u
#define TARNSIM_IDENTIFICATION_ADDRESS 0xF100u
#define TARNSIM_LPOSC_TICKS 2304u

typedef struct {
  uint8_t enabled;
  uint8_t image[TARNSIM_IMAGE_BYTES];
  uint16_t pointer;
  const uint8_t* data;
  uint32_t data_length;
  uint8_t interrupt;
  /* The controller's detector: a copy of the presence core's, taken at the first sweep. Its state
   * is the presence state command 11 writes (the low byte); its class-1 search is the peak search. */
  TreviDetectorCore detector;
  uint16_t frame_index;
  uint8_t detector_copied;
  quillon_hpd_context_t* core;
  uint8_t status[5];         /* u8 status (0: never already running), u32 sample id */
  uint8_t parameters[60];    /* command 14 */
  uint8_t timer_settings[4]; /* command 15 */
  uint8_t lposc_result[2];   /* command 16: the measured tick count, 2304 */
  /* The selected area (none: the image at the pointer): its start, size and the offset in it. */
  uint8_t* area;
  uint32_t area_size;
  uint32_t area_offset;
} tarnsim_t;

TARNSIM_EXPORT void TarnSim_init(tarnsim_t* sim, quillon_hpd_context_t* core);
/* Recorded frames, kept by pointer: the caller keeps them alive while the simulator runs. */
TARNSIM_EXPORT void TarnSim_set_data(tarnsim_t* sim, const void* data, uint32_t length);
TARNSIM_EXPORT void TarnSim_set_enabled(tarnsim_t* sim, uint8_t level);
TARNSIM_EXPORT void TarnSim_set_sample_id(tarnsim_t* sim, uint32_t id);
TARNSIM_EXPORT bool TarnSim_is_interrupt_asserted(const tarnsim_t* sim);
/* n bytes from the selected area, or from the image at pointer + reg; the pointer stays. */
TARNSIM_EXPORT bool TarnSim_reg_read(tarnsim_t* sim, uint8_t reg, uint8_t* out, size_t n);
/* One controller command with its payload. */
TARNSIM_EXPORT bool TarnSim_reg_write(tarnsim_t* sim, uint8_t command, const uint8_t* payload, size_t n);

#ifdef __cplusplus
}
#endif

#endif
