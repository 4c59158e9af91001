/* A stand-in for the controller firmware: text of the image's exact length, so that the upload, its
 * 26-byte blocks and the 10-byte verify run as with the real image. A sensor cannot run it; build
 * with -DCORVANE_TARN_CONTROLLER_FIRMWARE=<image> for real hardware. */
#include "controller_firmware.h"

/* 100 characters; 36 of them and "END" make the 3,603 bytes (the compiler checks the length). */
#define PLACEHOLDER_LINE \
  "CORVANE PLACEHOLDER - NOT THE TARN SENSOR CONTROLLER FIRMWARE; A REAL SENSOR NEEDS THE MAKER IMAGE.\n"
#define PLACEHOLDER_6 \
  PLACEHOLDER_LINE PLACEHOLDER_LINE PLACEHOLDER_LINE PLACEHOLDER_LINE PLACEHOLDER_LINE PLACEHOLDER_LINE

const uint8_t tarn_controller_firmware[TARN_CONTROLLER_FIRMWARE_BYTES] =
    PLACEHOLDER_6 PLACEHOLDER_6 PLACEHOLDER_6 PLACEHOLDER_6 PLACEHOLDER_6 PLACEHOLDER_6 "END";

_Static_assert(sizeof(PLACEHOLDER_6 PLACEHOLDER_6 PLACEHOLDER_6 PLACEHOLDER_6 PLACEHOLDER_6 PLACEHOLDER_6 "END") ==
                   TARN_CONTROLLER_FIRMWARE_BYTES + 1,
               "the placeholder must have the image's length");

bool tarn_controller_firmware_is_placeholder(void) { return true; }
