#ifndef CORVANE_PLATFORM_PRESENCE_RECORD_H
#define CORVANE_PLATFORM_PRESENCE_RECORD_H
/*
 * The presence sensor's 319-byte record, as TarnBench's core queues it (tarnbench/tarnbench.h)
 * and as the sensor hub's recorder delivers it (Platform/SenseTap/): packed little-endian, every
 * offset binding. Plain C, so that TarnBench's C interface and the platform layer share it.
 */
#include <stdint.h>

#define TARNBENCH_RECORD_BYTES 319u
#define TARNBENCH_RECORD_VALUES 144u

typedef struct __attribute__((packed)) {
  double reserved;         /*   0: 0.0 */
  uint8_t presence;        /*   8: 1 in presence states 3 and 4 */
  uint32_t distance_mm;    /*   9 */
  uint8_t confidence;      /*  13: 0 to 100 */
  uint32_t frame_counter;  /*  14: the controller's 16-bit counter */
  int16_t values[144];     /*  18: two blocks of 18 bins x (I, Q, I, Q): each pair twice */
  uint8_t first_detected;  /* 306 */
  uint8_t first_bin;       /* 307 */
  uint32_t first_value;    /* 308 */
  uint8_t second_detected; /* 312 */
  uint8_t second_bin;      /* 313 */
  uint32_t second_value;   /* 314 */
  uint8_t presence_state;  /* 318: 0 to 4 */
} veltro_recording_data_t;

#ifdef __cplusplus
static_assert(sizeof(veltro_recording_data_t) == TARNBENCH_RECORD_BYTES, "the record is 319 bytes");
#else
_Static_assert(sizeof(veltro_recording_data_t) == TARNBENCH_RECORD_BYTES, "the record is 319 bytes");
#endif

#endif
