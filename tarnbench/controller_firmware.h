#ifndef TARN_CONTROLLER_FIRMWARE_H
#define TARN_CONTROLLER_FIRMWARE_H
/*
 * The controller's program, uploaded unchanged at every boot. This build carries either the image
 * given at configure time (-DCORVANE_TARN_CONTROLLER_FIRMWARE=<file of exactly 3,603 bytes>) or a
 * placeholder of that length, which the simulator accepts (it only echoes what was written) and a
 * real sensor cannot run.
 */
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TARN_CONTROLLER_FIRMWARE_BYTES 3603u

extern const uint8_t tarn_controller_firmware[TARN_CONTROLLER_FIRMWARE_BYTES];

/* True when the build carries the placeholder instead of the maker's image. */
bool tarn_controller_firmware_is_placeholder(void);

#ifdef __cplusplus
}
#endif

#endif
