/* The configuration blob's readers and its upload to the chip and the controller; see
 * tarn_configuration.h. */
#include "tarn_configuration.h"

#include <math.h>
#include <string.h>

#include "quillon_hpd_log.h"
#include "tarn_blob.h"
#include "tarn_controller.h"

/* Root-table field numbers. The layout in tarn_configuration.h names no root field 6, so none is
   declared here. */
enum { ROOT_SETS = 0, ROOT_DEFAULT_SET = 1, ROOT_SENSOR = 2, ROOT_SWEEPS = 3, ROOT_TAIL = 4, ROOT_FLAGS = 5 };
enum { ROOT_DOPPLER = 7, ROOT_MOTION_THRESHOLD = 8 };
/* Only the sensor fields read by name are declared. Fields 4-12 are reached through the register
   tables in write_chip_registers, and 24-29 and 31-36 as offsets from SENSOR_M_FIRST and
   SENSOR_N_FIRST. */
enum { SENSOR_BIN_LENGTH = 0, SENSOR_OFFSET = 1, SENSOR_BYTE8 = 2, SENSOR_BYTE9 = 3, SENSOR_TABLE_MODE = 13 };
enum { SENSOR_TABLE_A = 14, SENSOR_TABLE_B = 15, SENSOR_REG49 = 16, SENSOR_REG51 = 17, SENSOR_REG117 = 18 };
enum {
  SENSOR_INVARIANT0 = 20,
  SENSOR_FIRST_BIN = 21,
  SENSOR_INVARIANT2 = 23,
  SENSOR_M_FIRST = 24,
  SENSOR_N_FIRST = 31
};
/* SENSOR_WINDOWS is the first of the sixteen u32 window fields 41-56;
   tarn_configuration_get_detection_parameters adds offsets to it. */
enum { SENSOR_COEFFICIENTS = 39, SENSOR_BYTE13 = 40, SENSOR_WINDOWS = 41 };
/* SET_THRESHOLDS is the first of six u16 threshold vectors (set fields 1-6). The set's transition
   fields 7-16 are read by number in copy_set_transitions. */
enum { SET_ZONE_BINS = 0, SET_THRESHOLDS = 1 };
enum { DOPPLER_TYPES = 0, DOPPLER_FILL_SCALE = 1, DOPPLER_MIN = 2, DOPPLER_MAX = 3 };

/* SCALAR and VECTOR build a field entry with no sub-schema. For VECTOR, `n` is the element size,
   so VECTOR(39, 4) describes a vector of 4-byte float bit patterns. */
#define SCALAR(f, n) \
  { f, TARN_FIELD_SCALAR, n, NULL }
#define VECTOR(f, n) \
  { f, TARN_FIELD_VECTOR, n, NULL }

/* Every field a reader touches, for the check at the border. */
static const tarn_blob_field_t kSensorFields[] = {
    SCALAR(0, 4),  SCALAR(1, 4),  SCALAR(2, 1),  SCALAR(3, 1),  SCALAR(4, 1),  SCALAR(5, 1),  SCALAR(6, 1),
    SCALAR(7, 1),  SCALAR(8, 1),  SCALAR(9, 1),  SCALAR(10, 1), SCALAR(11, 1), SCALAR(12, 1), SCALAR(13, 1),
    VECTOR(14, 1), VECTOR(15, 1), SCALAR(16, 2), SCALAR(17, 2), SCALAR(18, 1), SCALAR(20, 1), SCALAR(21, 1),
    SCALAR(23, 1), SCALAR(24, 1), SCALAR(25, 1), SCALAR(26, 1), SCALAR(27, 1), SCALAR(28, 1), SCALAR(29, 1),
    SCALAR(31, 1), SCALAR(32, 1), SCALAR(33, 1), SCALAR(34, 1), SCALAR(35, 1), SCALAR(36, 1), VECTOR(39, 4),
    SCALAR(40, 1), SCALAR(41, 4), SCALAR(42, 4), SCALAR(43, 4), SCALAR(44, 4), SCALAR(45, 4), SCALAR(46, 4),
    SCALAR(47, 4), SCALAR(48, 4), SCALAR(49, 4), SCALAR(50, 4), SCALAR(51, 4), SCALAR(52, 4), SCALAR(53, 4),
    SCALAR(54, 4), SCALAR(55, 4), SCALAR(56, 4)};
/* Sweep field widths match the reads: the u16 delay in tarn_configuration_get_sweep_delays, and
   the u8/u16/u8/u8 invariant bytes in UploadConfigurationTable. */
static const tarn_blob_field_t kSweepFields[] = {SCALAR(0, 2), SCALAR(1, 1), SCALAR(2, 2), SCALAR(3, 1), SCALAR(4, 1)};
/* Only field 1 of each tail table is ever read; it supplies invariant bytes 15-19. */
static const tarn_blob_field_t kTailFields[] = {SCALAR(1, 1)};
/* Field 0 is the zone bin count and fields 1-6 the u16 threshold rows. Fields 7 and 8 are u16 and
   9-16 are u8, matching the reads in copy_set_transitions. */
static const tarn_blob_field_t kSetFields[] = {
    SCALAR(0, 1),  VECTOR(1, 2),  VECTOR(2, 2),  VECTOR(3, 2),  VECTOR(4, 2),  VECTOR(5, 2),
    VECTOR(6, 2),  SCALAR(7, 2),  SCALAR(8, 2),  SCALAR(9, 1),  SCALAR(10, 1), SCALAR(11, 1),
    SCALAR(12, 1), SCALAR(13, 1), SCALAR(14, 1), SCALAR(15, 1), SCALAR(16, 1)};
/* Detector types are a u8 vector, the fill-up scale a u32, and the min/max Doppler frequencies
   vectors of 4-byte floats. */
static const tarn_blob_field_t kDopplerFields[] = {VECTOR(0, 1), SCALAR(1, 4), VECTOR(2, 4), VECTOR(3, 4)};

/* The count comes from sizeof of the array, so `fields` must be an array and not a pointer. */
#define SCHEMA(name, fields) \
  { name, fields, sizeof fields / sizeof fields[0] }
static const tarn_blob_schema_t kSensor = SCHEMA("sensor settings", kSensorFields);
static const tarn_blob_schema_t kSweep = SCHEMA("sweep table", kSweepFields);
static const tarn_blob_schema_t kTail = SCHEMA("invariant table", kTailFields);
static const tarn_blob_schema_t kSet = SCHEMA("parameter set", kSetFields);
static const tarn_blob_schema_t kDoppler = SCHEMA("range-Doppler table", kDopplerFields);
/* The three vectors of tables hold 4-byte offsets, each element checked against its own schema.
   Sensor and Doppler are single sub-tables. A tarn_blob_verify of kRoot therefore reaches every
   field listed above. */
static const tarn_blob_field_t kRootFields[] = {
    {ROOT_SETS, TARN_FIELD_TABLES, 4, &kSet},       SCALAR(ROOT_DEFAULT_SET, 1),
    {ROOT_SENSOR, TARN_FIELD_TABLE, 4, &kSensor},   {ROOT_SWEEPS, TARN_FIELD_TABLES, 4, &kSweep},
    {ROOT_TAIL, TARN_FIELD_TABLES, 4, &kTail},      SCALAR(ROOT_FLAGS, 4),
    {ROOT_DOPPLER, TARN_FIELD_TABLE, 4, &kDoppler}, SCALAR(ROOT_MOTION_THRESHOLD, 4)};
static const tarn_blob_schema_t kRoot = SCHEMA("root table", kRootFields);

uint32_t tarn_configuration_hash(const uint8_t* bytes, size_t length) {
  /* The FNV offset basis. With length 0 the loop is skipped and this value is returned unchanged. */
  uint32_t hash = 0x811c9dc5u;
  for (size_t i = 0; i < length; ++i) {
    hash ^= bytes[i];
    /* The 32-bit FNV prime; the product wraps modulo 2^32, as unsigned arithmetic defines. */
    hash *= 16777619u;
  }
  return hash;
}

/* The context's blob with its root; readers run on blobs extract_calibration_data_and_hash passed,
 * and still read nothing outside them. */
static uint32_t open_blob(const quillon_hpd_context_t* context, tarn_blob_t* blob) {
  tarn_blob_open(blob, context->blob, context->blob_length);
  /* The 8-byte check keeps tarn_blob_root off a blob too short for its header. Root 0 then stands
     for absent, so each reader on such a blob gets zeros. */
  return context->blob_length >= 8 ? tarn_blob_root(blob) : 0;
}

/* Logs what went out of bounds (from a short function name: the line is cut at 126 characters). */
static bool blob_fault(quillon_hpd_context_t* context, const tarn_blob_t* blob) {
  HPD_LOG(context, QUILLON_HPD_LOG_ERROR, "Invalid calibration data: %s", blob->fault);
  /* Always false, so blob_ok can chain it after ||. */
  return false;
}

/* False, with the fault logged, when a reader went out of bounds. */
static bool blob_ok(quillon_hpd_context_t* context, const tarn_blob_t* blob) {
  /* With no fault this short-circuits to true without logging. Otherwise blob_fault logs the fault
     and yields false. */
  return !tarn_blob_failed(blob) || blob_fault(context, blob);
}

/* Checks run in order: presence, header length, identifier, root, schema walk, first zone bin.
   Both outputs are zeroed first, so any failing call leaves 0 in them. */
bool extract_calibration_data_and_hash(quillon_hpd_context_t* context, uint32_t* root, uint32_t* hash) {
  if (root) *root = 0;
  if (hash) *hash = 0;
  if (context->blob == NULL || context->blob_length == 0) {
    HPD_LOG(context, QUILLON_HPD_LOG_ERROR, "No calibration data");
    return false;
  }
  /* 8 bytes are the u32 root offset plus the 4-byte identifier. */
  if (context->blob_length < 8) {
    HPD_LOG(context, QUILLON_HPD_LOG_ERROR, "Invalid calibration data: %zu bytes, shorter than its 8-byte header",
            context->blob_length);
    return false;
  }
  /* Compares the identifier's four characters with bytes 4-7; no terminator is expected in the
     blob. */
  if (memcmp(context->blob + 4, TARN_CONFIGURATION_IDENTIFIER, 4) != 0) {
    /* The found bytes are printed in hex because they need not be printable or terminated. */
    const uint8_t* found = context->blob + 4;
    HPD_LOG(context, QUILLON_HPD_LOG_ERROR,
            "The calibration data is not compatible to this version of quillon_hpd. Expected data version: %s",
            TARN_CONFIGURATION_IDENTIFIER);
    /* The line above is cut at 126 characters before the version it names: say it again. */
    HPD_LOG(context, QUILLON_HPD_LOG_ERROR, "Expected data version: %s, found %02x %02x %02x %02x",
            TARN_CONFIGURATION_IDENTIFIER, found[0], found[1], found[2], found[3]);
    return false;
  }
  tarn_blob_t blob;
  const uint32_t table = open_blob(context, &blob);
  /* tarn_blob_root gives 0 both for a stored 0 and for an offset it cannot use. */
  if (table == 0) {
    HPD_LOG(context, QUILLON_HPD_LOG_ERROR, "config_table == NULL");
    return false;
  }
  /* A failed walk leaves `fault` set, so blob_ok logs it and returns false. */
  if (!tarn_blob_verify(&blob, table, &kRoot)) return blob_ok(context, &blob);
  /* The zone's first bin indexes the 18-bin frame and threshold tables. */
  const uint8_t first = tarn_blob_u8(&blob, tarn_blob_table(&blob, table, ROOT_SENSOR), SENSOR_FIRST_BIN);
  /* For example, a first bin of 17 passes and 18 is refused. */
  if (first >= TREVI_BINS) {
    HPD_LOG(context, QUILLON_HPD_LOG_ERROR, "Invalid calibration data: first zone bin %u is not below %u", first,
            TREVI_BINS);
    return false;
  }
  /* Outputs are written only once every check has passed. */
  if (root) *root = table;
  if (hash) *hash = tarn_configuration_hash(context->blob, context->blob_length % 65536u);
  return true;
}

/* A table of a vector of tables whose count must be `count`; 0 otherwise. */
static bool exact_tables(tarn_blob_t* blob, uint32_t root, unsigned field, uint32_t count, tarn_blob_vector_t* v) {
  /* Element size 4 because each element is an offset to a table. The result is false when the
     field is absent, out of bounds, or has any other count. */
  return tarn_blob_vector(blob, root, field, 4, v) && v->count == count;
}

bool tarn_configuration_get_sweep_delays(quillon_hpd_context_t* context, uint16_t delays[2]) {
  tarn_blob_t blob;
  tarn_blob_vector_t sweeps;
  const uint32_t root = open_blob(context, &blob);
  /* The delays are zeroed first, so every failing return leaves zeros. */
  delays[0] = delays[1] = 0;
  if (!exact_tables(&blob, root, ROOT_SWEEPS, 2, &sweeps)) {
    /* The result is dropped: this only logs an out-of-bounds fault. A wrong sweep count returns
       false silently. */
    blob_ok(context, &blob);
    return false;
  }
  /* Field 0 of each sweep table is its u16 delay. */
  for (uint32_t k = 0; k < 2; ++k) delays[k] = tarn_blob_u16(&blob, tarn_blob_vector_table(&blob, &sweeps, k), 0);
  return blob_ok(context, &blob);
}

/* The parameter set `set` (1-based; 0 the first), or the last one when fewer are present; 0 when
 * the blob holds none. */
static uint32_t parameter_set(tarn_blob_t* blob, uint32_t root, uint32_t set, uint32_t* sets) {
  tarn_blob_vector_t vector;
  *sets = tarn_blob_vector(blob, root, ROOT_SETS, 4, &vector) ? vector.count : 0;
  if (*sets == 0) return 0;
  /* Set 0 is tested before set - 1 so the unsigned subtraction cannot wrap. With 3 sets: set 0
     gives index 0, set 2 gives index 1, and set 5 gives index 2, the last. */
  const uint32_t index = set == 0 ? 0 : (set - 1 < *sets ? set - 1 : *sets - 1);
  return tarn_blob_vector_table(blob, &vector, index);
}

bool tarn_configuration_get_common_settings(quillon_hpd_context_t* context, tarn_common_settings_t* common) {
  tarn_blob_t blob;
  uint32_t sets;
  const uint32_t root = open_blob(context, &blob);
  const uint32_t sensor = tarn_blob_table(&blob, root, ROOT_SENSOR);
  /* A current set of 0 falls back to the root's default set, which parameter_set then limits to
     the sets present. */
  const uint32_t wanted =
      context->current_set != 0 ? context->current_set : tarn_blob_u8(&blob, root, ROOT_DEFAULT_SET);
  memset(common, 0, sizeof *common);
  common->bin_length_cm = tarn_blob_f32(&blob, sensor, SENSOR_BIN_LENGTH);
  common->offset_cm = tarn_blob_f32(&blob, sensor, SENSOR_OFFSET);
  /* With no parameter sets, parameter_set returns 0 and the zone bin count reads as 0. */
  common->zone_bins = tarn_blob_u8(&blob, parameter_set(&blob, root, wanted, &sets), SET_ZONE_BINS);
  common->first_bin = tarn_blob_u8(&blob, sensor, SENSOR_FIRST_BIN);
  common->byte8 = tarn_blob_u8(&blob, sensor, SENSOR_BYTE8);
  common->byte9 = tarn_blob_u8(&blob, sensor, SENSOR_BYTE9);
  common->byte13 = tarn_blob_u8(&blob, sensor, SENSOR_BYTE13);
  return blob_ok(context, &blob);
}

bool tarn_configuration_get_reporting(quillon_hpd_context_t* context, uint32_t* flags, int32_t* motion_threshold_mm) {
  tarn_blob_t blob;
  const uint32_t root = open_blob(context, &blob);
  *flags = tarn_blob_u32(&blob, root, ROOT_FLAGS);
  *motion_threshold_mm = (int32_t)tarn_blob_u32(&blob, root, ROOT_MOTION_THRESHOLD);
  return blob_ok(context, &blob);
}

static float float_bits(uint32_t bits) {
  float value;
  /* memcpy reinterprets the bits without aliasing through a pointer cast; 0x3F800000 gives 1.0f. */
  memcpy(&value, &bits, sizeof value);
  return value;
}

bool tarn_configuration_get_detection_parameters(quillon_hpd_context_t* context, quillon_hpd_settings_t* settings) {
  /* current -> target of sensor fields 24-29 (M) and 31-36 (N) */
  static const uint8_t kTransitions[6][2] = {{1, 2}, {1, 3}, {1, 4}, {2, 3}, {2, 4}, {3, 4}};
  tarn_blob_t blob;
  tarn_blob_vector_t coefficients;
  const uint32_t root = open_blob(context, &blob);
  const uint32_t sensor = tarn_blob_table(&blob, root, ROOT_SENSOR);
  for (unsigned t = 0; t < 6; ++t) {
    /* The slot is current * TREVI_SM_STATES + target. For example, t = 4 is 2->4, filled from
       sensor fields 28 and 35. */
    TreviMofN* entry = &settings->m_of_n[kTransitions[t][0] * TREVI_SM_STATES + kTransitions[t][1]];
    entry->M = tarn_blob_u8(&blob, sensor, SENSOR_M_FIRST + t);
    entry->N = tarn_blob_u8(&blob, sensor, SENSOR_N_FIRST + t);
  }
  /* The transitions are already written when this returns false. The info line names the missing
     entry only when no out-of-bounds fault was logged instead. */
  if (!tarn_blob_vector(&blob, sensor, SENSOR_COEFFICIENTS, 4, &coefficients) || coefficients.count != 2) {
    if (blob_ok(context, &blob)) HPD_LOG(context, QUILLON_HPD_LOG_INFO, "TrackFilterCoeffs");
    return false;
  }
  for (uint32_t k = 0; k < 2; ++k)
    settings->track_coefficients[k] = float_bits(tarn_blob_element(&blob, &coefficients, k));
  /* Per state 1-4: min and max of the window into state 3, then into state 4; fields 41-48 hold the
   * minima, 49-56 the maxima. */
  for (unsigned s = 1; s <= 4; ++s) {
    /* For s = 2, low = 43: windows[2][3] takes min 43 and max 51, and windows[2][4] takes min 44
       and max 52. */
    const unsigned low = SENSOR_WINDOWS + 2u * (s - 1u);
    settings->windows[s][3].min = float_bits(tarn_blob_u32(&blob, sensor, low));
    settings->windows[s][3].max = float_bits(tarn_blob_u32(&blob, sensor, low + 8u));
    settings->windows[s][4].min = float_bits(tarn_blob_u32(&blob, sensor, low + 1u));
    settings->windows[s][4].max = float_bits(tarn_blob_u32(&blob, sensor, low + 9u));
  }
  return blob_ok(context, &blob);
}

int16_t tarn_configuration_doppler_bin(float frequency_hz, uint16_t n, bool upper) {
  /* Returns 0 for n = 0, keeping the modulo below from dividing by zero. */
  if (n == 0) return 0;
  /* Frequencies in Hz at a slow-time rate of 4 frames per second: the spectrum spans 4 Hz. */
  const float g = frequency_hz < 0.0f ? frequency_hz + 4.0f : frequency_hz;
  /* For n = 32 and 1.3 Hz, scaled is 10.4: an upper edge floors to bin 10 and a lower edge ceils
     to 11. For -0.5 Hz, g is 3.5 and scaled is 28. */
  const float scaled = g * (float)n / 4.0f;
  const float edge = upper ? floorf(scaled) : ceilf(scaled);
  /* NaN fails the self-comparison and becomes 0. Out-of-range values are clamped before the
     conversion, since converting them to an integer is undefined. */
  const int64_t whole = !(edge == edge)         ? 0
                        : edge > 2147483647.0f  ? INT32_MAX
                        : edge < -2147483648.0f ? INT32_MIN
                                                : (int64_t)edge;
  /* The double modulo keeps the bin in [0, n) for negative values too: whole = -3 with n = 32
     gives (-3 + 32) % 32 = 29. */
  int32_t bin = (int32_t)(((whole % n) + n) % n);
  const int32_t half = n / 2;
  /* A non-negative edge landing on n/2 moves down one. For n = 32 and 2.0 Hz, scaled is 16, so bin
     16 becomes 15. */
  if (frequency_hz >= 0.0f && bin == half) bin = half - 1;
  /* A negative frequency whose bin wraps to 0 moves to n - 1: -4.0 Hz gives g = 0 and then bin 31
     for n = 32. */
  if (frequency_hz < 0.0f && bin == 0) bin = n - 1;
  /* Upper edges above n/2 are held at n/2: -0.5 Hz as an upper edge gives 28 for n = 32, which
     becomes 16. */
  if (upper && bin > half) bin = half;
  return (int16_t)bin;
}

bool tarn_configuration_get_rangedoppler_parameters(quillon_hpd_context_t* context, TreviDetectorCore* detector) {
  tarn_blob_t blob;
  tarn_blob_vector_t types, low, high;
  const uint32_t root = open_blob(context, &blob);
  const uint32_t doppler = tarn_blob_table(&blob, root, ROOT_DOPPLER);
  const bool typed = tarn_blob_vector(&blob, doppler, DOPPLER_TYPES, 1, &types) && types.count == 2;
  /* Element 0 goes into detectorType[1] and element 1 into detectorType[0]. A missing vector, or
     one whose count is not 2, sets both to 0. */
  detector->detectorType[1] = typed ? (int32_t)tarn_blob_element(&blob, &types, 0) : 0;
  detector->detectorType[0] = typed ? (int32_t)tarn_blob_element(&blob, &types, 1) : 0;
  detector->doppler.fillUpPowerScale = (int32_t)tarn_blob_u32(&blob, doppler, DOPPLER_FILL_SCALE);
  /* The types and fill-up scale are already written when either window check returns false. */
  if (!tarn_blob_vector(&blob, doppler, DOPPLER_MIN, 4, &low) || low.count != 2) {
    if (blob_ok(context, &blob)) HPD_LOG(context, QUILLON_HPD_LOG_INFO, "min_DopplerFreq");
    return false;
  }
  if (!tarn_blob_vector(&blob, doppler, DOPPLER_MAX, 4, &high) || high.count != 2) {
    if (blob_ok(context, &blob)) HPD_LOG(context, QUILLON_HPD_LOG_INFO, "max_DopplerFreq");
    return false;
  }
  /* The detector's FFT length must be set before this call; a length of 0 makes every bin 0. */
  const uint16_t n = detector->doppler.fftLength;
  for (uint32_t w = 0; w < 2; ++w) {
    /* Lower edges round up and upper edges round down, so the bin window lies within the
       configured frequencies. */
    detector->doppler.dopplerLow[w] = tarn_configuration_doppler_bin(tarn_blob_element_f32(&blob, &low, w), n, false);
    detector->doppler.dopplerHigh[w] = tarn_configuration_doppler_bin(tarn_blob_element_f32(&blob, &high, w), n, true);
  }
  return blob_ok(context, &blob);
}

/* Register writes of the chip settings, in order; true on the first failure. */
static bool write_chip_registers(quillon_hpd_context_t* context, tarn_blob_t* blob, uint32_t sensor,
                                 const tarn_blob_vector_t* a, const tarn_blob_vector_t* b) {
  /* Pairs of register and sensor field (fields 4-8). */
  static const uint8_t kDirect[5][2] = {{67, 4}, {66, 5}, {14, 6}, {45, 7}, {44, 8}};
  /* register, mask (0: a plain write), field */
  static const uint8_t kMasked[5][3] = {
      {101, 0x70, 9}, {95, 0x70, 10}, {107, 0x00, 11}, {109, 0x38, 12}, {117, 0x60, SENSOR_REG117}};
  /* controller_write_register reports failure as true; writing stops at the first failure, leaving
     later registers unwritten. */
  for (unsigned k = 0; k < 5; ++k)
    if (controller_write_register(context, kDirect[k][0], tarn_blob_u8(blob, sensor, kDirect[k][1]))) return true;
  for (unsigned k = 0; k < 5; ++k) {
    const uint8_t value = tarn_blob_u8(blob, sensor, kMasked[k][2]);
    /* Mask 0 means a plain write; otherwise only the mask's bits are updated. */
    const bool failed = kMasked[k][1] == 0 ? controller_write_register(context, kMasked[k][0], value)
                                           : controller_update_register(context, kMasked[k][0], kMasked[k][1], value);
    if (failed) return true;
  }
  const bool paired = tarn_blob_u8(blob, sensor, SENSOR_TABLE_MODE) == 1;
  /* Walks the table from its last element to its first. `i-- > 0` runs no iteration when the count
     is 0 and never wraps. */
  for (uint32_t i = a->count; i-- > 0;) {
    const uint8_t ai = (uint8_t)tarn_blob_element(blob, a, i);
    if (paired) {
      /* In paired mode the caller has checked that B is at least as long as A. */
      const uint8_t bi = (uint8_t)tarn_blob_element(blob, b, i);
      /* Registers 21 and 17 get the value's complement modulo 64. For example, 10 gives 54, 0
         gives 0, and 70 (6 mod 64) gives 58. */
      const uint8_t writes[7][2] = {{16, ai},
                                    {20, bi},
                                    {21, bi},
                                    {16, ai},
                                    {20, bi},
                                    {21, (uint8_t)((64 - bi % 64) % 64)},
                                    {17, (uint8_t)((64 - ai % 64) % 64)}};
      for (unsigned w = 0; w < 7; ++w)
        if (controller_write_register(context, writes[w][0], writes[w][1])) return true;
    } else if (controller_write_register(context, 17, ai)) {
      return true;
    }
  }
  /* Each u16 is split: the low 3 bits go to the odd register and the rest, shifted down by 3, to
     the even one. For example, 291 gives 3 and 36. Bits above the eleventh are dropped by the u8
     cast. */
  const uint16_t r49 = tarn_blob_u16(blob, sensor, SENSOR_REG49), r51 = tarn_blob_u16(blob, sensor, SENSOR_REG51);
  /* || stops at the first failing write. */
  return controller_write_register(context, 49, (uint8_t)(r49 & 7u)) ||
         controller_write_register(context, 48, (uint8_t)(r49 >> 3)) ||
         controller_write_register(context, 51, (uint8_t)(r51 & 7u)) ||
         controller_write_register(context, 50, (uint8_t)(r51 >> 3));
}

void quillon_hpd_invariant_gain(const quillon_hpd_context_t* context, uint8_t invariant[QUILLON_HPD_INVARIANT_BYTES]) {
  const uint16_t gain = context->settings.detector.referenceAmplitude;
  /* For example, a gain of 0x1234 puts 0x34 in byte 3 and 0x12 in byte 4. */
  invariant[3] = (uint8_t)(gain & 0xFFu);
  invariant[4] = (uint8_t)(gain >> 8);
}

bool UploadConfigurationTable(quillon_hpd_context_t* context, uint8_t invariant[QUILLON_HPD_INVARIANT_BYTES],
                              int* error) {
  tarn_blob_t blob;
  tarn_blob_vector_t sweeps, tail, a, b;
  *error = TARN_CONFIG_BLOB_FAULT;
  const uint32_t root = open_blob(context, &blob);
  const uint32_t sensor = tarn_blob_table(&blob, root, ROOT_SENSOR);
  /* With root 0 the sweeps read as absent, so this also covers a blob with no root. */
  if (root == 0 || !exact_tables(&blob, root, ROOT_SWEEPS, 2, &sweeps)) {
    blob_ok(context, &blob);
    return false;
  }
  if (!exact_tables(&blob, root, ROOT_TAIL, 5, &tail)) {
    *error = blob_ok(context, &blob) ? TARN_CONFIG_INVARIANT_TAIL : TARN_CONFIG_BLOB_FAULT;
    return false;
  }
  /* Results are not checked: an absent table leaves an empty vector, so that table produces no
     register writes. */
  tarn_blob_vector(&blob, sensor, SENSOR_TABLE_A, 1, &a);
  tarn_blob_vector(&blob, sensor, SENSOR_TABLE_B, 1, &b);
  if (!blob_ok(context, &blob)) return false;
  /* Paired mode reads B at every index of A, hence the length check. */
  if (tarn_blob_u8(&blob, sensor, SENSOR_TABLE_MODE) == 1 && b.count < a.count) {
    HPD_LOG(context, QUILLON_HPD_LOG_ERROR, "Invalid calibration data: register table B has %u entries, table A %u",
            b.count, a.count);
    return false;
  }

  if (write_chip_registers(context, &blob, sensor, &a, &b)) {
    *error = TARN_CONFIG_REGISTER_WRITE;
    return false;
  }

  /* Bytes 0-2 come from the sensor, 3-4 are left for the gain, 5-14 come from the two sweeps, and
     15-19 from the five tail tables. */
  invariant[0] = tarn_blob_u8(&blob, sensor, SENSOR_INVARIANT0);
  invariant[1] = tarn_blob_u8(&blob, sensor, SENSOR_FIRST_BIN);
  invariant[2] = tarn_blob_u8(&blob, sensor, SENSOR_INVARIANT2);
  for (uint32_t k = 0; k < 2; ++k) {
    const uint32_t sweep = tarn_blob_vector_table(&blob, &sweeps, k);
    /* Sweep 0 fills bytes 5-9 and sweep 1 fills bytes 10-14. The sweep's field 0, the delay, is
       not part of them. */
    uint8_t* at = invariant + 5 + 5 * k;
    const uint16_t middle = tarn_blob_u16(&blob, sweep, 2);
    at[0] = tarn_blob_u8(&blob, sweep, 1);
    at[1] = (uint8_t)(middle & 0xFFu);
    at[2] = (uint8_t)(middle >> 8);
    at[3] = tarn_blob_u8(&blob, sweep, 3);
    at[4] = tarn_blob_u8(&blob, sweep, 4);
  }
  for (uint32_t k = 0; k < 5; ++k) invariant[15 + k] = tarn_blob_u8(&blob, tarn_blob_vector_table(&blob, &tail, k), 1);
  /* One check covers all the reads above; nothing has been uploaded yet if it fails. */
  if (!blob_ok(context, &blob)) return false;

  uint8_t upload[QUILLON_HPD_INVARIANT_BYTES];
  /* The gain goes only into the uploaded copy, so this function leaves the caller's bytes 3-4
     untouched. */
  memcpy(upload, invariant, sizeof upload);
  quillon_hpd_invariant_gain(context, upload);
  if (controller_set_invariant_settings(context, upload)) {
    *error = TARN_CONFIG_INVARIANT_UPLOAD;
    return false;
  }
  *error = TARN_CONFIG_OK;
  return true;
}

/* The set fields 7-16: current -> target of each M and N. */
static void copy_set_transitions(tarn_blob_t* blob, uint32_t set, TreviMofN* m_of_n) {
  /* The set's fields do not follow transition order: 11 and 12 are the M of 3->3 and 4->3, 13 and
     14 their N, 15 the N and 16 the M of 4->4. */
  TreviMofN* e32 = &m_of_n[3 * TREVI_SM_STATES + 2];
  TreviMofN* e42 = &m_of_n[4 * TREVI_SM_STATES + 2];
  TreviMofN* e33 = &m_of_n[3 * TREVI_SM_STATES + 3];
  TreviMofN* e43 = &m_of_n[4 * TREVI_SM_STATES + 3];
  TreviMofN* e44 = &m_of_n[4 * TREVI_SM_STATES + 4];
  /* Only 3->2 takes u16 values; the rest are u8. */
  e32->M = tarn_blob_u16(blob, set, 7);
  e32->N = tarn_blob_u16(blob, set, 8);
  e42->M = tarn_blob_u8(blob, set, 9);
  e42->N = tarn_blob_u8(blob, set, 10);
  e33->M = tarn_blob_u8(blob, set, 11);
  e43->M = tarn_blob_u8(blob, set, 12);
  e33->N = tarn_blob_u8(blob, set, 13);
  e43->N = tarn_blob_u8(blob, set, 14);
  e44->N = tarn_blob_u8(blob, set, 15);
  e44->M = tarn_blob_u8(blob, set, 16);
}

bool tarn_configuration_upload_sensitivity_setting(quillon_hpd_context_t* context, quillon_hpd_settings_t* settings,
                                                   int* error) {
  tarn_blob_t blob;
  uint32_t sets;
  const uint32_t root = open_blob(context, &blob);
  const uint32_t wanted = context->current_set;
  /* current_set is used as is: 0 selects the first set and a too-large value the last. */
  const uint32_t set = parameter_set(&blob, root, wanted, &sets);
  *error = TARN_SENSITIVITY_NO_SET;
  if (set == 0) {
    if (blob_ok(context, &blob)) HPD_LOG(context, QUILLON_HPD_LOG_ERROR, "Invalid calibration data: no parameter set");
    return false;
  }
  /* A request beyond the set count has been limited to the last set; both numbers are logged. */
  if (wanted > sets) {
    HPD_LOG(context, QUILLON_HPD_LOG_INFO, "Current Parameter Set limited to %u ", sets);
    HPD_LOG(context, QUILLON_HPD_LOG_INFO, "Current Parameter Set %u ", wanted);
  }
  /* Kept in the context so tarn_configuration_upload_default_user_settings can send it to the
     controller afterwards. */
  context->zone_bins = tarn_blob_u8(&blob, set, SET_ZONE_BINS);
  settings->detector.zoneBins = context->zone_bins;
  copy_set_transitions(&blob, set, settings->m_of_n);

  tarn_blob_vector_t rows[6];
  /* Results are not checked: an absent row has count 0 and must then match the others. */
  for (unsigned k = 0; k < 6; ++k) tarn_blob_vector(&blob, set, SET_THRESHOLDS + k, 2, &rows[k]);
  if (!blob_ok(context, &blob)) return false;
  for (unsigned k = 1; k < 6; ++k) {
    /* Every row must have row 0's length (set field 1). */
    if (rows[k].count != rows[0].count) {
      HPD_LOG(context, QUILLON_HPD_LOG_INFO, "Threshold parameters have wrong size");
      *error = TARN_SENSITIVITY_THRESHOLD_SIZE;
      return false;
    }
  }
  /* Row r comes from set field 6 - r; bins past a vector's end (or past 18) get 0. */
  for (unsigned r = 0; r < 6; ++r) {
    /* r maps to thresholds[r / 2][r % 2] and reads set field 6 - r; for example, r = 3 fills
       thresholds[1][1] from field 3. */
    uint16_t* row = settings->detector.thresholds[r / 2][r % 2];
    const tarn_blob_vector_t* source = &rows[5 - r];
    /* Always fills 18 entries; entries past a row's end are 0. */
    for (uint32_t k = 0; k < TARN_CONFIGURATION_MAX_THRESHOLDS; ++k)
      row[k] = (uint16_t)tarn_blob_element(&blob, source, k);
  }
  /* Only thresholds[0][1], filled from set field 5, goes to the controller. */
  if (controller_set_thresholds(context, settings->detector.thresholds[0][1])) {
    *error = TARN_SENSITIVITY_THRESHOLD_UPLOAD;
    return false;
  }
  *error = 0;
  return true;
}

bool tarn_configuration_upload_default_user_settings(quillon_hpd_context_t* context, quillon_hpd_settings_t* settings,
                                                     int* error) {
  tarn_blob_t blob;
  const uint32_t root = open_blob(context, &blob);
  const uint32_t sensor = tarn_blob_table(&blob, root, ROOT_SENSOR);
  /* The default set and the 2->4 M and N are read before current_set is changed below. */
  const uint8_t default_set = tarn_blob_u8(&blob, root, ROOT_DEFAULT_SET);
  /* M and N of 2 -> 4 (sensor fields 28 and 35); the controller takes N up to 8. */
  const uint8_t m = tarn_blob_u8(&blob, sensor, SENSOR_M_FIRST + 4);
  const uint8_t n = tarn_blob_u8(&blob, sensor, SENSOR_N_FIRST + 4);
  *error = TARN_SENSITIVITY_NO_SET;
  /* *error already holds TARN_SENSITIVITY_NO_SET for this return. */
  if (!blob_ok(context, &blob)) return false;
  HPD_LOG(context, QUILLON_HPD_LOG_INFO, "Default sensitivity %d", default_set);
  /* A requested set overrides the blob's default. The chosen set then drives
     tarn_configuration_upload_sensitivity_setting, which also sets context->zone_bins for the next
     step. */
  context->current_set = context->requested_set != 0 ? context->requested_set : default_set;
  if (!tarn_configuration_upload_sensitivity_setting(context, settings, error)) return false;
  if (controller_set_zone_bins(context, context->zone_bins)) {
    HPD_LOG(context, QUILLON_HPD_LOG_ERROR, "Failed to tarndriver_set_nbins_in_det_zone");
    *error = TARN_SENSITIVITY_ZONE_UPLOAD;
    return false;
  }
  /* N is capped at 8, so a stored 12 is sent as 8. */
  if (controller_set_mn_params(context, m, n < 8 ? n : 8)) {
    HPD_LOG(context, QUILLON_HPD_LOG_ERROR, "Failed to  tarndriver_set_tarn_mn_params");
    *error = TARN_SENSITIVITY_MN_UPLOAD;
    return false;
  }
  /* The uploads run in order (thresholds, zone bins, M and N, RF mode), and the first failure
     stops the rest. */
  if (controller_set_rf_mode(context, context->rf_measurement_mode)) {
    *error = TARN_SENSITIVITY_RF_UPLOAD;
    return false;
  }
  *error = 0;
  return true;
}
