/* The sensor controller's command protocol and firmware upload; see tarn_controller.h. */
#include "tarn_controller.h"

#include <math.h>
#include <string.h>

#include "controller_firmware.h"

/* Sends scratch[0 .. n) as one write; true on failure. */
static bool send(quillon_hpd_context_t* context, size_t n) {
  /* Returns true when the write fails, which inverts the platform call. That call reports success
     as true, so every controller_* function follows the failure-is-true rule. */
  return !quillon_hpd_write_sensor_data(context, (const uint8_t*)context->scratch, n);
}

/* Builds a two-byte command, a command byte and one payload byte, in scratch[0..2) and sends it as
   a single transfer. */
static bool send2(quillon_hpd_context_t* context, uint8_t command, uint8_t payload) {
  context->scratch[0] = (char)command;
  context->scratch[1] = (char)payload;
  return send(context, 2);
}

static bool read_bytes(quillon_hpd_context_t* context, uint8_t* out, size_t n) {
  return !quillon_hpd_read_sensor_data(context, out, n);
}

/* Sets the controller's pointer with a three-byte command that carries the address high byte
   first. For example, 0x8005 goes out as 1, 0x80, 0x05. */
static bool set_pointer(quillon_hpd_context_t* context, uint16_t address) {
  context->scratch[0] = (char)TARN_CMD_POINTER;
  context->scratch[1] = (char)(address >> 8);
  context->scratch[2] = (char)(address & 0xFFu);
  return send(context, 3);
}

/* Opens an area and moves to an offset. The first byte of offset goes with the command itself, and
   any remainder follows as ADVANCE steps of at most 255 each. For example, offset 600 sends
   (command, 255), then (ADVANCE, 255), then (ADVANCE, 90). Offset 0 sends only (command, 0). */
bool controller_select(quillon_hpd_context_t* context, uint8_t command, uint16_t offset) {
  uint32_t sent = offset < 255u ? offset : 255u;
  if (send2(context, command, (uint8_t)sent)) return true;
  while (offset > sent) {
    const uint32_t step = offset - sent < 255u ? offset - sent : 255u;
    if (send2(context, TARN_CMD_ADVANCE, (uint8_t)step)) return true;
    sent += step;
  }
  return false;
}

/* Splits the bytes into WRITE transfers of at most 26 data bytes, each using scratch[0..block+2).
   For example, 60 bytes go out as 26, 26 and 8. The function waits 1 ms after each block, and n ==
   0 sends nothing and succeeds. */
bool controller_write_block(quillon_hpd_context_t* context, const uint8_t* bytes, size_t n) {
  while (n > 0) {
    const size_t block = n < TARN_CONTROLLER_BLOCK_BYTES ? n : TARN_CONTROLLER_BLOCK_BYTES;
    context->scratch[0] = (char)TARN_CMD_WRITE;
    context->scratch[1] = (char)block;
    memcpy(context->scratch + 2, bytes, block);
    if (send(context, block + 2)) return true;
    quillon_hpd_sleep_ms(1);
    bytes += block;
    n -= block;
  }
  return false;
}

/* Selects the status block and reads 5 bytes. Byte 0 is compared with the running marker, and
   bytes 1 to 3 form a little-endian 24-bit sample id. For example, 0x34 0x12 0x00 gives 0x1234.
   Null out-pointers are skipped, and neither output is written on failure. */
bool controller_read_status(quillon_hpd_context_t* context, bool* running, uint32_t* sample_id) {
  uint8_t status[5] = {0};
  if (controller_select(context, TARN_CMD_STATUS, 0)) return true;
  if (read_bytes(context, status, sizeof status)) return true;
  if (running) *running = status[0] == TARN_CONTROLLER_STATUS_RUNNING;
  if (sample_id) *sample_id = (uint32_t)status[1] | (uint32_t)status[2] << 8 | (uint32_t)status[3] << 16;
  return false;
}

/* Maps register r into the pointer address space, so register 5 becomes 0x8005. */
static uint16_t register_address(uint16_t reg) { return (uint16_t)(0x8000u | reg); }

bool controller_write_register(quillon_hpd_context_t* context, uint16_t reg, uint8_t value) {
  if (set_pointer(context, register_address(reg))) return true;
  return controller_write_block(context, &value, 1);
}

bool controller_update_register(quillon_hpd_context_t* context, uint16_t reg, uint8_t mask, uint8_t value) {
  unsigned shift = 0;
  while (mask != 0 && shift < 8 && !(mask & (1u << shift))) ++shift;
  uint8_t old = 0;
  /* Does a read-modify-write. For mask 0x30, value 2 and old 0xFF, the result is (0xFF & 0xCF) |
     0x20 = 0xEF. */
  if (set_pointer(context, register_address(reg))) return true;
  if (read_bytes(context, &old, 1)) return true;
  /* As the controller expects it: the shifted value is not masked. */
  const uint8_t updated = (uint8_t)((old & (uint8_t)~mask) | (uint8_t)((unsigned)value << shift));
  return controller_write_block(context, &updated, 1);
}

bool controller_read_frame(quillon_hpd_context_t* context, uint8_t* frame, uint8_t mode, uint8_t first_bin) {
  /* Zeroes the frame first, so bytes outside the read range always come back as 0. */
  memset(frame, 0, QUILLON_HPD_FRAME_BYTES);
  const bool channel1 = (mode & TARN_FRAME_CHANNEL1) != 0, channel2 = (mode & TARN_FRAME_CHANNEL2) != 0;
  /* Reading both channels is allowed only from bin 0, because the two channel areas lie back to
     back in the frame. */
  if (channel1 && channel2 && first_bin != 0) return true;
  /* A first bin past the 18 bins would read before the area or a negative length. */
  if (first_bin >= TREVI_BINS) return true;
  uint32_t start, length = 0;
  if (channel1) {
    /* Each bin takes 4 bytes. With channel 1 from bin 3, the read starts at byte 12 and covers 15
       × 4 = 60 bytes, or twice that when channel 2 follows. */
    start = first_bin * 4u;
    length = (TREVI_BINS - first_bin) * 4u * (channel2 ? 2u : 1u);
  } else if (channel2) {
    /* Channel 2 starts after the 18 bins of channel 1. From bin 5, the read starts at (5 + 18) × 4
       = 92 and takes 52 bytes, which ends at 144. */
    start = (first_bin + TREVI_BINS) * 4u;
    length = (TREVI_BINS - first_bin) * 4u;
  } else {
    /* With no channel, counter or detection bit set, the call succeeds without any transfer and
       leaves the frame all zero. */
    if (!(mode & (TARN_FRAME_COUNTER | TARN_FRAME_DETECTION))) return false;
    start = (mode & TARN_FRAME_COUNTER) ? TARN_FRAME_COUNTER_OFFSET : TARN_FRAME_DETECTION_OFFSET;
  }
  /* The counter and detection bytes are added to the same contiguous read. For example, both
     channels from bin 0 with both bits set read 144 + 2 + 6 = 152 bytes from offset 0. */
  if (mode & TARN_FRAME_COUNTER) length += 2;
  if (mode & TARN_FRAME_DETECTION) length += 6;
  /* Clamps the read length so that it never runs past the end of the frame buffer. */
  if (start + length > QUILLON_HPD_FRAME_BYTES) length = QUILLON_HPD_FRAME_BYTES - start;
  if (controller_select(context, TARN_CMD_FRAME, (uint16_t)start) || read_bytes(context, frame + start, length)) {
    /* On failure the frame is zeroed again, so a partly read frame is never handed back. */
    memset(frame, 0, QUILLON_HPD_FRAME_BYTES);
    return true;
  }
  return false;
}

bool controller_set_state(quillon_hpd_context_t* context, uint8_t state) {
  if (controller_select(context, TARN_CMD_STATE, 0)) return true;
  return controller_write_block(context, &state, 1);
}

bool controller_set_invariant_settings(quillon_hpd_context_t* context, const uint8_t settings[20]) {
  if (controller_select(context, TARN_CMD_PARAMETERS, 0)) return true;
  return controller_write_block(context, settings, QUILLON_HPD_INVARIANT_BYTES);
}

/* Packs the 18 thresholds little-endian into 36 bytes, so 0x0302 becomes 02 03. The bytes are then
   written at parameter offset 20 as one 26-byte block and one 10-byte block. */
bool controller_set_thresholds(quillon_hpd_context_t* context, const uint16_t thresholds[18]) {
  uint8_t bytes[2 * TREVI_BINS];
  for (unsigned k = 0; k < TREVI_BINS; ++k) {
    bytes[2 * k] = (uint8_t)(thresholds[k] & 0xFFu);
    bytes[2 * k + 1] = (uint8_t)(thresholds[k] >> 8);
  }
  if (controller_select(context, TARN_CMD_PARAMETERS, TARN_PARAMETERS_THRESHOLDS)) return true;
  return controller_write_block(context, bytes, sizeof bytes);
}

static bool set_parameter_byte(quillon_hpd_context_t* context, uint16_t offset, uint8_t value) {
  if (controller_select(context, TARN_CMD_PARAMETERS, offset)) return true;
  return controller_write_block(context, &value, 1);
}

bool controller_set_zone_bins(quillon_hpd_context_t* context, uint8_t bins) {
  return set_parameter_byte(context, TARN_PARAMETERS_ZONE_BINS, bins);
}

bool controller_set_rf_mode(quillon_hpd_context_t* context, uint8_t flag) {
  return set_parameter_byte(context, TARN_PARAMETERS_RF_MODE, flag);
}

/* Writes a first, then b, at their separate parameter offsets. It stops before b if the write of a
   fails. */
bool controller_set_mn_params(quillon_hpd_context_t* context, uint8_t a, uint8_t b) {
  if (set_parameter_byte(context, TARN_PARAMETERS_MN_A, a)) return true;
  return set_parameter_byte(context, TARN_PARAMETERS_MN_B, b);
}

bool controller_start_lposc(quillon_hpd_context_t* context) {
  /* Sends payload 1 when autonomous_sweeps is set, which makes the controller raise the interrupt
     when the measurement is done. Otherwise it sends 2. */
  return send2(context, TARN_CMD_LPOSC, context->autonomous_sweeps ? 1 : 2);
}

bool controller_read_lposc(quillon_hpd_context_t* context, uint16_t* ticks) {
  uint8_t bytes[2] = {0};
  /* Selecting with offset 0 sends the command with payload 0, which picks the 16-bit result. The
     result is read little-endian, and *ticks is written only on success. */
  if (controller_select(context, TARN_CMD_LPOSC, 0)) return true;
  if (read_bytes(context, bytes, sizeof bytes)) return true;
  *ticks = (uint16_t)(bytes[0] | bytes[1] << 8);
  return false;
}

static uint16_t saturate_u16(double ticks) {
  /* NaN, zero and negative values all map to 0, because the comparison with 0.0 is false for NaN. */
  if (!(ticks > 0.0)) return 0;
  if (ticks >= 65535.0) return 65535;
  return (uint16_t)ticks;
}

/* Truncation drops the fraction, so a quotient of 12.7 gives 12. The rounded variant gives 13. */
uint16_t controller_ticks_truncated(double ms, double factor) {
  return saturate_u16(trunc(ms * factor / TARN_CONTROLLER_TICK_MS));
}

uint16_t controller_ticks_rounded(double ms, double factor) {
  return saturate_u16(round(ms * factor / TARN_CONTROLLER_TICK_MS));
}

bool controller_start_sweep(quillon_hpd_context_t* context, uint8_t mode, uint32_t delay_ms) {
  /* The delay is converted to ticks with the context's timer factor and truncated. The tick count
     then goes out little-endian in bytes 2 and 3 of a four-byte SWEEP command. */
  const uint16_t ticks = controller_ticks_truncated((double)delay_ms, (double)context->timer_factor);
  context->scratch[0] = (char)TARN_CMD_SWEEP;
  context->scratch[1] = (char)mode;
  context->scratch[2] = (char)(ticks & 0xFFu);
  context->scratch[3] = (char)(ticks >> 8);
  return send(context, 4);
}

bool controller_wake(quillon_hpd_context_t* context) {
  /* Sends WAKE up to 5 times and waits 5 ms after each rejected write, including the last. It
     returns false as soon as one write is accepted. */
  for (int attempt = 0; attempt < TARN_CONTROLLER_WAKE_TRIES; ++attempt) {
    context->scratch[0] = (char)TARN_CMD_WAKE;
    if (!send(context, 1)) return false;
    quillon_hpd_sleep_ms(5);
  }
  return true;
}

bool controller_set_timer_settings(quillon_hpd_context_t* context) {
  /* The factor falls back to the fixed 1.3 once the LP-oscillator measurement has been given up.
     Otherwise the measured timer_factor is used. */
  const double factor = context->lposc_status == QUILLON_HPD_LPOSC_GIVEN_UP ? 1.3 : (double)context->timer_factor;
  /* The two timer periods of the configuration: invariant bytes 9 and 14 (sweep tables, field 4). */
  const uint16_t first = controller_ticks_rounded(context->settings.invariant[9], factor);
  const uint16_t second = controller_ticks_rounded(context->settings.invariant[14], factor);
  const uint8_t bytes[4] = {(uint8_t)(first & 0xFFu), (uint8_t)(first >> 8), (uint8_t)(second & 0xFFu),
                            (uint8_t)(second >> 8)};
  /* The two periods are written little-endian, first then second, as 4 bytes at offset 0 of the
     timer area. */
  if (controller_select(context, TARN_CMD_TIMER, 0)) return true;
  return controller_write_block(context, bytes, sizeof bytes);
}

void controller_power_down(quillon_hpd_context_t* context) {
  /* Marks the firmware off before dropping the enable line, so the state does not claim the
     firmware is running while power is cut. */
  context->firmware_state = QUILLON_HPD_FIRMWARE_OFF;
  quillon_hpd_write_gpio(context, 0, 0);
}

int UploadControllerFirmware(quillon_hpd_context_t* context, bool force, bool power_cycle, uint32_t* sample_id) {
  const uint8_t probe = TARN_CONTROLLER_BOOT_PROBE_VALUE;
  uint8_t echo = 0;
  bool running = false;
  /* The firmware state stays off on every failure path. Only the two successful returns set it to
     running. */
  context->firmware_state = QUILLON_HPD_FIRMWARE_OFF;
  /* A power cycle holds the enable line low for 1 ms, and the line is then driven high with 1 ms
     to settle in either case. */
  if (power_cycle) {
    quillon_hpd_write_gpio(context, 0, 0);
    quillon_hpd_sleep_ms(1);
  }
  quillon_hpd_write_gpio(context, 0, 1);
  quillon_hpd_sleep_ms(1);

  /* Boot probe: the function writes one byte at the probe address, points there again and reads it
     back. A failed transfer or a mismatch returns 1. */
  if (set_pointer(context, TARN_CONTROLLER_BOOT_PROBE_ADDRESS) || controller_write_block(context, &probe, 1) ||
      set_pointer(context, TARN_CONTROLLER_BOOT_PROBE_ADDRESS) || read_bytes(context, &echo, 1) || echo != probe)
    return 1;
  if (controller_read_status(context, &running, sample_id)) return 2;
  /* When firmware already runs and force is unset, the upload is skipped. Status is read a second
     time so that sample_id reflects the final read. */
  if (!force && running) {
    if (controller_read_status(context, &running, sample_id)) return 2;
    context->firmware_state = QUILLON_HPD_FIRMWARE_RUNNING;
    return 0;
  }

  /* Uploads the whole image from address 0 in 26-byte WRITE blocks. Any failed transfer returns 3. */
  if (set_pointer(context, 0) ||
      controller_write_block(context, tarn_controller_firmware, TARN_CONTROLLER_FIRMWARE_BYTES))
    return 3;
  /* Reads back and compares in 10-byte chunks, with a shorter final chunk. A 1234-byte image, for
     example, is checked as 123 chunks of 10 and one of 4. Any mismatch returns 4. */
  for (uint32_t offset = 0; offset < TARN_CONTROLLER_FIRMWARE_BYTES; offset += TARN_CONTROLLER_VERIFY_BYTES) {
    uint8_t back[TARN_CONTROLLER_VERIFY_BYTES];
    const uint32_t n = TARN_CONTROLLER_FIRMWARE_BYTES - offset < TARN_CONTROLLER_VERIFY_BYTES
                           ? TARN_CONTROLLER_FIRMWARE_BYTES - offset
                           : TARN_CONTROLLER_VERIFY_BYTES;
    if (set_pointer(context, (uint16_t)offset) || read_bytes(context, back, n) ||
        memcmp(back, tarn_controller_firmware + offset, n) != 0)
      return 4;
  }

  /* The failure is stored before the 1 ms pause, so the controller gets the pause whether or not
     START was accepted. */
  const bool start_failed = send2(context, TARN_CMD_START, 0);
  quillon_hpd_sleep_ms(1);
  if (start_failed) return 5;
  if (controller_read_status(context, &running, sample_id)) return 2;
  context->firmware_state = QUILLON_HPD_FIRMWARE_RUNNING;
  return 0;
}
