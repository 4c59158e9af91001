/* The presence sensor's controller, simulated; see tarnsim.h. */
#include "tarnsim.h"

#include <string.h>

#include "tarn_controller.h"

/* Every read and write goes to the selected area, starting at area_offset, until select_image
   clears it. While an area is selected, the image pointer and the register byte of a read are
   ignored. */
static void select_area(tarnsim_t* sim, uint8_t* area, uint32_t size, uint32_t offset) {
  sim->area = area;
  sim->area_size = size;
  sim->area_offset = offset;
}

/* A null area sends reads and writes back to the image at the pointer. */
static void select_image(tarnsim_t* sim) { select_area(sim, NULL, 0, 0); }

/* Selects an area at an offset inside it; false when the offset lies past its end. */
static bool select_at(tarnsim_t* sim, uint8_t* area, uint32_t size, uint32_t offset) {
  /* An offset equal to the size is accepted: it leaves an empty remainder, so any later read or
     write of one byte or more fails. */
  if (offset > size) return false;
  select_area(sim, area, size, offset);
  return true;
}

void TarnSim_init(tarnsim_t* sim, quillon_hpd_context_t* core) {
  /* Zeroing leaves the controller disabled, the pointer at 0, no area, no data and the detector
     not yet copied, so the first sweep copies it. */
  memset(sim, 0, sizeof *sim);
  static const uint8_t kStatusWord[4] = {0xE1, 0x1D, 0x70, 0x01};
  memcpy(sim->image + TARNSIM_STATUS_ADDRESS, kStatusWord, sizeof kStatusWord);
  sim->image[TARNSIM_IDENTIFICATION_ADDRESS] = 0x66; /* 'f' */
  sim->core = core;
  /* The tick count is stored little-endian, low byte first. */
  sim->lposc_result[0] = (uint8_t)(TARNSIM_LPOSC_TICKS & 0xFFu);
  sim->lposc_result[1] = (uint8_t)(TARNSIM_LPOSC_TICKS >> 8);
}

void TarnSim_set_data(tarnsim_t* sim, const void* data, uint32_t length) {
  sim->data = (const uint8_t*)data;
  /* The data is kept by pointer, not copied. A null pointer forces the length to 0, so every sweep
     fails until data is set. */
  sim->data_length = data ? length : 0;
}

void TarnSim_set_enabled(tarnsim_t* sim, uint8_t level) { sim->enabled = level; }

void TarnSim_set_sample_id(tarnsim_t* sim, uint32_t id) {
  /* The id is stored little-endian in status bytes 1 to 4; status byte 0 is left as it is. */
  for (unsigned k = 0; k < 4; ++k) sim->status[1 + k] = (uint8_t)(id >> (8u * k));
}

bool TarnSim_is_interrupt_asserted(const tarnsim_t* sim) { return sim->interrupt != 0; }

bool TarnSim_reg_read(tarnsim_t* sim, uint8_t reg, uint8_t* out, size_t n) {
  /* A disabled controller answers no reads, and writes fail the same way. */
  if (!sim->enabled) return false;
  if (sim->area != NULL) {
    /* The area offset does not advance, so repeated reads return the same bytes. */
    if (n > sim->area_size - sim->area_offset) return false;
    memcpy(out, sim->area + sim->area_offset, n);
    return true;
  }
  /* The 64-bit sum keeps a pointer near 65535 from wrapping past the bound check. For example,
     pointer 10, reg 2 and n 4 read image bytes 12 to 15. The pointer itself does not move. */
  const uint64_t at = (uint64_t)sim->pointer + reg;
  if (at + n > TARNSIM_IMAGE_BYTES) return false;
  memcpy(out, sim->image + at, n);
  return true;
}

static int16_t load_i16(const uint8_t* at) { return (int16_t)(uint16_t)(at[0] | at[1] << 8); }

static void store_u16(uint8_t* at, uint16_t value) {
  at[0] = (uint8_t)(value & 0xFFu);
  at[1] = (uint8_t)(value >> 8);
}

/* Wrapping 32-bit products and sums, as the controller's integer arithmetic wraps. */
static int32_t wrap(int64_t x) { return (int32_t)(uint32_t)(uint64_t)x; }

/* The controller's phase correction of one bin against the reference the detector's I/Q update
 * took: rotate by the reference's phase and scale to the captured amplitude, in integers. */
static void phase_correct(TreviDetectorCore* detector, int32_t i, int32_t q) {
  /* Traced example: a=100, b=0, c=100, g=100 gives i1=i, then workI=i, so a reference with no
     phase leaves the bin unchanged. A zero magnitude skips the rotation and keeps the raw values. */
  const int32_t a = detector->referenceI, b = detector->referenceQ, c = detector->referenceMagnitude;
  const int32_t g = detector->config->referenceAmplitude;
  detector->workI = i;
  detector->workQ = q;
  if (c == 0) return;
  const int32_t i1 = wrap((int64_t)a * i + (int64_t)b * q) / c;
  const int32_t q1 = wrap((int64_t)a * q - (int64_t)b * i) / c;
  detector->workI = (int16_t)(uint16_t)(uint32_t)(wrap((int64_t)g * i1) / c);
  detector->workQ = (int16_t)(uint16_t)(uint32_t)(wrap((int64_t)g * q1) / c);
}

/* The controller's peak search over one frame's bins (0 searching, 1 rising, 2 found), on the
 * copy's class-1 search state with the thresholds of the copy's presence state. */
static void peak_search(TreviDetectorCore* detector, int32_t bin, uint32_t value) {
  const int32_t state = detector->state;
  /* In state 1 the thresholds of class 4 are used; the other states use their own number. */
  const uint32_t threshold = trevi_detector_threshold(detector, state == 1 ? 4 : state, 1, bin);
  uint8_t* search = &detector->searchStatus[1];
  TreviDetection* found = &detector->detections[1];
  if (*search == 0) {
    if (value > threshold) {
      found->bin = (uint8_t)bin;
      found->value = value;
      *search = 1;
    }
  } else if (*search == 1) {
    /* A drop below the held peak ends the search as found (2), even when the value is still above
       the threshold. Example with threshold 10 and values 12, 15, 13: 12 starts rising, 15
       replaces the peak, 13 ends the search with bin and value of 15. Once found, later bins
       change nothing. */
    if (value < found->value) {
      *search = 2;
    } else if (value > threshold) {
      found->bin = (uint8_t)bin;
      found->value = value;
    } else {
      *search = 0;
    }
  }
}

static bool sweep(tarnsim_t* sim, uint8_t mode) {
  TreviDetectorCore* detector = &sim->detector;
  /* The core's detector is copied once, on the first sweep. After that the copy evolves on its
     own, and a missing core fails only that first time. */
  if (!sim->detector_copied) {
    if (sim->core == NULL) return false;
    memcpy(detector, &sim->core->detector, sizeof *detector);
    sim->detector_copied = 1;
  }
  const uint32_t f = sim->frame_index;
  /* Frame f needs (f+1) whole records; once the data runs out, every further sweep fails. */
  if (sim->data == NULL || ((uint64_t)f + 1u) * TARNSIM_RECORD_BYTES > sim->data_length) return false;
  const uint8_t* record = sim->data + (uint64_t)f * TARNSIM_RECORD_BYTES;
  /* In state 2 the two record blocks swap roles. */
  const bool no_presence = detector->state == 2;
  const uint8_t* channel1 = record + (no_presence ? TARNSIM_RECORD_BLOCK_B : TARNSIM_RECORD_BLOCK_A);
  const uint8_t* channel2 = record + (no_presence ? TARNSIM_RECORD_BLOCK_A : TARNSIM_RECORD_BLOCK_B);
  uint8_t* frame = sim->image + TARNSIM_FRAME_ADDRESS;

  for (unsigned k = 0; k < TREVI_BINS; ++k) {
    memcpy(frame + TARN_FRAME_CHANNEL2_OFFSET + 4u * k, channel2 + 8u * k, 4);
    /* Channel 1 is copied only when bit 0x02 of the mode byte is set. Both channels take 4 bytes
       from each 8-byte stride of a bin. */
    if (mode & 0x02u) memcpy(frame + 4u * k, channel1 + 8u * k, 4);
    detector->input[k].I = load_i16(channel2 + 8u * k);
    detector->input[k].Q = load_i16(channel2 + 8u * k + 2);
  }
  store_u16(frame + TARN_FRAME_COUNTER_OFFSET, (uint16_t)f);

  trevi_detector_update_iq(detector);
  /* The index wraps at 16 bits, so after 65535 it reads data frame 0 again. */
  sim->frame_index = (uint16_t)(f + 1u);
  /* The search starts fresh every sweep; only the copy's class-1 entries are reset. */
  detector->searchStatus[1] = 0;
  memset(&detector->detections[1], 0, sizeof detector->detections[1]);
  for (int32_t k = 0; k < (int32_t)TREVI_BINS; ++k) {
    phase_correct(detector, detector->input[k].I, detector->input[k].Q);
    detector->pnCorrected[k].I = (int16_t)detector->workI;
    detector->pnCorrected[k].Q = (int16_t)detector->workQ;
    trevi_detector_clutter_update(detector, k);
    detector->clutterFree[k].I = detector->workI;
    detector->clutterFree[k].Q = detector->workQ;
    trevi_detector_bin_power(detector);
    if (detector->state >= 1 && trevi_detector_in_zone(detector, k))
      peak_search(detector, k, (uint32_t)detector->workI);
  }
  TreviDetection* found = &detector->detections[1];
  /* A search still rising at the last bin counts as detected, just like one that found its peak. */
  found->detected = detector->searchStatus[1] != 0;

  uint8_t* detection = frame + TARN_FRAME_DETECTION_OFFSET;
  detection[0] = found->detected;
  detection[1] = found->bin;
  for (unsigned k = 0; k < 4; ++k) detection[2 + k] = (uint8_t)(found->value >> (8u * k));
  /* The final counter is the incremented frame index. */
  store_u16(frame + TARN_FRAME_COUNTER_OFFSET, sim->frame_index);
  return true;
}

/* Command 2: the payload's count byte, then the bytes, at the area or the image pointer. */
static bool write_bytes(tarnsim_t* sim, const uint8_t* payload, size_t n) {
  /* The first payload byte is skipped and its value is never checked; the n-1 bytes after it are
     written. */
  if (n < 1) return false;
  const size_t count = n - 1;
  if (sim->area != NULL) {
    if (count > sim->area_size - sim->area_offset) return false;
    memcpy(sim->area + sim->area_offset, payload + 1, count);
  } else {
    if ((uint64_t)sim->pointer + count > TARNSIM_IMAGE_BYTES) return false;
    memcpy(sim->image + sim->pointer, payload + 1, count);
  }
  /* The pointer moves in both cases (wrapping only after a write that ended the image). */
  sim->pointer = (uint16_t)(sim->pointer + count);
  return true;
}

bool TarnSim_reg_write(tarnsim_t* sim, uint8_t command, const uint8_t* payload, size_t n) {
  if (!sim->enabled) return false;
  /* A frame or low-power-oscillator command clears the interrupt. Only the low-power-oscillator
     command with offset 1 raises it again. */
  if (command == TARN_CMD_FRAME || command == TARN_CMD_LPOSC) sim->interrupt = 0;
  const uint8_t offset = n >= 1 ? payload[0] : 0;
  switch (command) {
    case TARN_CMD_POINTER:
      if (n < 2) return false;
      select_image(sim);
      /* The pointer is big-endian: {0x12, 0x34} sets 0x1234. */
      sim->pointer = (uint16_t)(payload[0] << 8 | payload[1]);
      return true;
    case TARN_CMD_WRITE:
      return write_bytes(sim, payload, n);
    case TARN_CMD_START:
      select_image(sim);
      return true;
    case TARN_CMD_STATUS:
      sim->pointer = TARNSIM_STATUS_ADDRESS;
      select_area(sim, sim->status, sizeof sim->status, 0);
      return true;
    case TARN_CMD_STATE:
      /* The presence state's low byte (a little-endian int32). */
      select_area(sim, (uint8_t*)&sim->detector.state, 1, 0);
      return true;
    case TARN_CMD_FRAME:
      if (n < 1) return false;
      /* The pointer is computed in 16 bits, so the subtraction wraps. Reads then come from the
         frame area at the offset. */
      sim->pointer = (uint16_t)(offset - 0x0F00u);
      return select_at(sim, sim->image + TARNSIM_FRAME_ADDRESS, QUILLON_HPD_FRAME_BYTES, offset);
    case TARN_CMD_IDENTIFICATION:
      sim->pointer = TARNSIM_IDENTIFICATION_ADDRESS;
      select_area(sim, sim->image + TARNSIM_IDENTIFICATION_ADDRESS,
                  TARNSIM_IMAGE_BYTES - TARNSIM_IDENTIFICATION_ADDRESS, 0);
      return true;
    case TARN_CMD_PARAMETERS:
      if (n < 1) return false;
      return select_at(sim, sim->parameters, sizeof sim->parameters, offset);
    case TARN_CMD_TIMER:
      /* The timer settings get an area of their own, so that their 4 bytes land there. */
      if (n < 1) return false;
      return select_at(sim, sim->timer_settings, sizeof sim->timer_settings, offset);
    case TARN_CMD_LPOSC:
      if (n < 1) return false;
      if (offset == 1) sim->interrupt = 1;
      select_area(sim, sim->lposc_result, sizeof sim->lposc_result, 0);
      return true;
    case TARN_CMD_SWEEP:
      if (n < 1) return false;
      return sweep(sim, offset);
    case TARN_CMD_ADVANCE:
      if (n < 1) return false;
      /* In area mode, ADVANCE moves the area offset and fails past the area's end. In image mode
         it moves the pointer, which must stay below the image size. */
      if (sim->area != NULL) return select_at(sim, sim->area, sim->area_size, sim->area_offset + offset);
      if ((uint32_t)sim->pointer + offset >= TARNSIM_IMAGE_BYTES) return false;
      sim->pointer = (uint16_t)(sim->pointer + offset);
      return true;
    default:
      /* 0, 4-9, 18 (wake) and everything above 19: accepted without effect. */
      return true;
  }
}
