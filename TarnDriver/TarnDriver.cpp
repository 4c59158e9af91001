// The Tarn chip driver: status names, register access, creation, start-up and the radar settings.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "TarnDriver/TarnDriverInternal.hpp"

namespace Quillon {

using TarnDriverDetail::ChipLock;
using TarnDriverDetail::SetFlag;

namespace {

// Indexed directly by status code, so the order here must match the status values: index 0 is the
// OK name and index 29 the RX PLL lock failure. KOS_ERROR_TARNDRIVER_UNINITIALIZED has no entry
// and is handled separately in tarndriver_status_name.
constexpr std::array<const char*, 30> kStatusNames{
    "KOS_ERROR_TARNDRIVER_OK",
    "KOS_ERROR_TARNDRIVER_NOK",
    "KOS_ERROR_TARNDRIVER_NOT_SUPPORTED",
    "KOS_ERROR_TARNDRIVER_BUSY",
    "KOS_ERROR_TARNDRIVER_PIF_TIMEOUT",
    "KOS_ERROR_TARNDRIVER_OSC_LOCK_FAIL",
    "KOS_ERROR_TARNDRIVER_LDO_ENABLE_FAIL",
    "KOS_ERROR_TARNDRIVER_8051_VERIFY_FAIL",
    "KOS_ERROR_TARNDRIVER_SRAM_FIFO_TIMEOUT_FAIL",
    "KOS_ERROR_TARNDRIVER_FRAME_READY_TIMEOUT",
    "KOS_ERROR_TARNDRIVER_FRAME_LENGTH_TO_LOW",
    "KOS_ERROR_TARNDRIVER_BUFFER_TO_SMALL",
    "KOS_ERROR_TARNDRIVER_INVALID_DACSTEP_INPUT",
    "KOS_ERROR_TARNDRIVER_TIMER_PERIOD_CHANGE_FAIL",
    "KOS_ERROR_TARNDRIVER_UNPACK_FRAME_TO_LARGE_COUNTER",
    "KOS_ERROR_TARNDRIVER_DOWNCONVERTION_REGION_NOT_SUPPORTED",
    "KOS_ERROR_TARNDRIVER_ERROR_FRAME_AREA_TOO_LARGE",
    "KOS_ERROR_TARNDRIVER_ERROR_FRAME_AREA_END_OUT_OF_SCOPE",
    "KOS_ERROR_TARNDRIVER_PRF_DIV_TOO_SMALL",
    "KOS_ERROR_TARNDRIVER_MAILBOX_ERROR",
    "KOS_ERROR_TARNDRIVER_INVALID_TX_CENTER_FREQUENCY",
    "KOS_ERROR_TARNDRIVER_INVALID_TX_POWER_SETTING",
    "KOS_ERROR_TARNDRIVER_INVALID_CONFIGURATION_NOISELESS_GHOST",
    "KOS_ERROR_TARNDRIVER_INVALID_CONFIGURATION_RX_MFRAMES_COARSE",
    "KOS_ERROR_TARNDRIVER_INVALID_CONFIGURATION_MAX_COUNTER",
    "KOS_ERROR_TARNDRIVER_INVALID_CONFIGURATION_RARE_DROP_OF_BITS",
    "KOS_ERROR_TARNDRIVER_INVALID_CONFIGURATION_TRX_BACKEND_CLK",
    "KOS_ERROR_TARNDRIVER_COMMON_PLL_LOCK_FAIL",
    "KOS_ERROR_TARNDRIVER_TX_PLL_LOCK_FAIL",
    "KOS_ERROR_TARNDRIVER_RX_PLL_LOCK_FAIL",
};

// --- downconversion filter tables: 32 signed 6-bit coefficients each ----------------------------

using FilterTable = std::array<int8_t, 32>;

// Flips the sign of every coefficient at compile time; kT1 and kT3 are built this way from kT0 and
// kT2. All coefficients lie within -31..31, so negation stays in range and the result still fits
// the 6-bit field that SelectFilters uploads.
constexpr FilterTable Negated(const FilterTable& table) {
  FilterTable negated{};
  for (size_t i = 0; i < table.size(); ++i) negated[i] = static_cast<int8_t>(-table[i]);
  return negated;
}

constexpr FilterTable kT0{0,  1,  -3,  0, 6,  -7,  -3, 16, -10, -13, 24, -5, -25, 25, 6, -31,
                          17, 16, -27, 6, 18, -16, -2, 12, -6,  -3,  5,  -1, -1,  1,  0, 0};
constexpr FilterTable kT1 = Negated(kT0);
constexpr FilterTable kT2{1,  -1,  -1, 5,  -3,  -6,  12, -2, -16, 18, 6, -27, 16, 17, -31, 6,
                          25, -25, -5, 24, -13, -10, 16, -3, -7,  6,  0, -3,  1,  0,  0,   0};
constexpr FilterTable kT3 = Negated(kT2);
constexpr FilterTable kT4{0,  1,  -4,  5,  -3, -5, 15, -17, 8, 10, -27, 29, -12, -13, 31, -30,
                          12, 10, -24, 21, -8, -5, 11, -8,  3, 1,  -2,  1,  0,   0,   0,  0};
constexpr FilterTable kT5{1,  -2,  1,  3, -8,  11, -5, -8, 21, -24, 10, 12, -30, 31, -13, -12,
                          29, -27, 10, 8, -17, 15, -5, -3, 5,  -4,  1,  0,  0,   0,  0,   0};
constexpr FilterTable kT6{0,  -1,  0,  2, -5,  8,  -4, -7, 18, -21, 10, 12, -30, 31, -13, -12,
                          28, -25, 10, 7, -14, 11, -4, -2, 3,  -2,  0,  0,  0,   0,  0,   0};
constexpr FilterTable kT7{0,  0,  -2,  3,  -2, -4, 11, -14, 7, 10, -25, 28, -12, -13, 31, -30,
                          12, 10, -21, 18, -7, -4, 8,  -5,  2, 0,  -1,  0,  0,   0,   0,  0};
// Aliases rather than copies, so codes 6 and 7 upload exactly the same four tables as code 4.
constexpr const FilterTable& kT8 = kT5;
constexpr const FilterTable& kT9 = kT4;

// F1 goes to PIF 16, F2 to PIF 20, F3 to PIF 17, F4 to PIF 21.
constexpr std::array<uint8_t, 4> kFilterRegisters{16, 20, 17, 21};

// Four tables in F1..F4 order, the same order as kFilterRegisters and as d->filters.
struct FilterSelection {
  const FilterTable* tables[4];
};

// Accepts the same codes as kPll (3, 4, 6, 7 and 8), so any code SetUpPll accepts also has
// filters; any other code, 5 included, leaves `selection` untouched and returns false.
bool SelectFilterTables(int32_t code, FilterSelection& selection) {
  switch (code) {
    case 3:
      selection = {{&kT2, &kT0, &kT3, &kT1}};
      return true;
    case 4:
      selection = {{&kT5, &kT4, &kT5, &kT4}};
      return true;
    case 6:
    case 7:
      selection = {{&kT8, &kT9, &kT8, &kT9}};
      return true;
    case 8:
      selection = {{&kT6, &kT7, &kT6, &kT7}};
      return true;
    default:
      return false;
  }
}

// --- centre frequencies ----------------------------------------------------------------------

struct PllConstants {
  // The PLL values for one code. `c` is written to PIF 107, `b` into bits 3-5 of PIF 109 and `a`
  // into bits 4-6 of PIF 101, and together c and b give the frame clock in SetUpPll.
  int32_t code;
  uint32_t a, b, c;
};
// Example: code 3 gives a frame clock of 18 * 27,000,000 / 2 = 243,000,000 Hz, and code 6 gives 39
// * 27,000,000 / 5 = 210,600,000 Hz. The largest product, 41 * 27,000,000, still fits in 32 bits.
constexpr std::array<PllConstants, 5> kPll{{{3, 3, 2, 18}, {4, 4, 2, 18}, {6, 4, 5, 39}, {7, 4, 5, 40}, {8, 4, 5, 41}}};

// Linear search over the five entries; null for any other code.
const PllConstants* FindPll(int32_t code) {
  for (const PllConstants& entry : kPll)
    if (entry.code == code) return &entry;
  return nullptr;
}

// PIF 23 and 24 hold a receive group number shifted right by one; the dropped low bits go into PIF
// 25, bit 1 for the start and bit 0 for the end.
constexpr uint8_t kPifRxEnd = 24;
constexpr uint8_t kPifRxStart = 23;
constexpr uint8_t kPifRxLowBits = 25;
constexpr uint8_t kPifBytesPerCounter = 27;
constexpr uint8_t kPifPrfDivisor = 44;
constexpr uint8_t kPifLockStatus = 114;

// These wrappers call the adapter directly without taking the chip lock. The public functions wrap
// them in Locked, and because the lock is recursive for its owner thread, nested locked calls from
// a locked caller do not block.
int Delay(tarndriver* d, uint32_t microseconds) { return d->hal->delay(d->hal, microseconds); }
int PifWrite(tarndriver* d, uint8_t address, uint8_t value) { return d->hal->pif_write(d->hal, address, value); }
int PifRead(tarndriver* d, uint8_t address, uint8_t* value) { return d->hal->pif_read(d->hal, address, value); }
int Command(tarndriver* d, uint8_t code) { return d->hal->command(d->hal, code); }

// Reads `address` up to `attempts` times, `pause` microseconds apart, until a bit of `mask` is set.
// 0 when seen, `failure` when never, a read's own status when it fails.
int PollPif(tarndriver* d, uint8_t address, uint8_t mask, int attempts, uint32_t pause, int failure) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    uint8_t value = 0;
    if (const int status = PifRead(d, address, &value); status != 0) return status;
    if ((value & mask) != 0) return 0;
    // No pause follows the last attempt, so one attempt means a single read with no delay, and 101
    // attempts 50 us apart wait at most 100 * 50 = 5000 us.
    if (attempt + 1 < attempts) {
      if (const int status = Delay(d, pause); status != 0) return status;
    }
  }
  return failure;
}

// The PLL set-up for a centre-frequency code; the code is checked before anything is written.
int SetUpPll(tarndriver* d, int32_t code) {
  // The unknown-code check comes first, so an invalid code leaves the chip and frameClock
  // unchanged.
  const PllConstants* pll = FindPll(code);
  if (pll == nullptr) return KOS_ERROR_TARNDRIVER_INVALID_TX_CENTER_FREQUENCY;
  struct Step {
    uint8_t address, mask, value;
  };
  // Bit 7 of PIF 106 is set here and cleared again by the last entry of `steps`, so it brackets
  // the whole reprogramming. Each value is shifted to its mask's lowest bit by
  // tarndriver_modify_pif_register.
  for (const Step& step : {Step{97, 0x04, 1}, Step{102, 0x04, 1}, Step{106, 0x80, 1}}) {
    if (const int status = tarndriver_modify_pif_register(d, step.address, step.mask, step.value)) return status;
  }
  // For code 3 this is 243,000,000 Hz, and ApplyFrameArea derives its range step from this value.
  d->frameClock = pll->c * 27000000u / pll->b;
  // Widened to 64 bits because 96 times the frame clock overflows 32 bits: 96 * 243,000,000 =
  // 23,328,000,000 for code 3.
  d->samplingRate = uint64_t{96} * d->frameClock;
  if (const int status = tarndriver_modify_pif_register(d, 106, 0x0F, 0)) return status;
  if (const int status = PifWrite(d, 107, static_cast<uint8_t>(pll->c))) return status;
  const Step steps[] = {{109, 0x07, 1},
                        {109, 0x38, static_cast<uint8_t>(pll->b)},
                        {115, 0x30, 2},
                        {95, 0x70, 6},
                        {101, 0x70, static_cast<uint8_t>(pll->a)},
                        {73, 0x38, 1},
                        {73, 0x07, 0},
                        {106, 0x80, 0}};
  for (const Step& step : steps) {
    if (const int status = tarndriver_modify_pif_register(d, step.address, step.mask, step.value)) return status;
  }
  // Waits for bit 7 of PIF 114, the common PLL lock, for about 5 ms before reporting the common
  // lock failure.
  if (const int status = PollPif(d, kPifLockStatus, 0x80, 101, 50, KOS_ERROR_TARNDRIVER_COMMON_PLL_LOCK_FAIL)) {
    return status;
  }
  struct Check {
    uint8_t command, address;
    int failure;
  };
  // The TX check runs before the RX check. Each sends its command, waits 1500 us and then reads
  // its lock bit exactly once, and the first failure stops the sequence.
  for (const Check& check :
       {Check{15, 105, KOS_ERROR_TARNDRIVER_TX_PLL_LOCK_FAIL}, Check{16, 100, KOS_ERROR_TARNDRIVER_RX_PLL_LOCK_FAIL}}) {
    if (const int status = Command(d, check.command)) return status;
    if (const int status = Delay(d, 1500)) return status;
    if (const int status = PollPif(d, check.address, 0x80, 1, 0, check.failure)) return status;
  }
  return 0;
}

// Picks F1..F4 for the current code while downconversion is on and uploads them when F2 changed.
int SelectFilters(tarndriver* d) {
  // With downconversion off, nothing is selected or recomputed; tarndriver_set_downconversion sets
  // the flag before calling here for that reason.
  if (!d->downconversion) return 0;
  FilterSelection selection{};
  if (!SelectFilterTables(d->centerFrequency, selection)) return KOS_ERROR_TARNDRIVER_INVALID_TX_CENTER_FREQUENCY;
  // Only F2 is compared to decide on an upload. ResetRecord zeroes d->filters and every selectable
  // F2 table is non-zero, so the first selection after a reset always uploads, while switching
  // between codes 4, 6 and 7 uploads nothing.
  const bool changed = std::memcmp(d->filters[1], selection.tables[1]->data(), 32) != 0;
  // The record always takes the new tables, even when nothing is sent to the chip.
  for (size_t f = 0; f < 4; ++f) std::memcpy(d->filters[f], selection.tables[f]->data(), 32);
  if (changed) {
    for (size_t f = 0; f < 4; ++f) {
      // Each table goes to a single register address, last coefficient first, with 32 writes per
      // table. Each value is masked to 6 bits, so -3 (0xFD) is written as 0x3D.
      for (int i = 31; i >= 0; --i) {
        const uint8_t coefficient = static_cast<uint8_t>(d->filters[f][i]) & 0x3F;
        if (const int status = PifWrite(d, kFilterRegisters[f], coefficient)) return status;
      }
    }
  }
  // Recomputing here keeps filterGain in line with the F1 table just copied.
  TarnDriverDetail::RecomputeNormalisation(d);
  return 0;
}

// The receive window of `steps` frame-clock steps that the default register program sets.
int SetReceiveWindow(tarndriver* d, uint32_t steps) {
  // Fewer than 4 steps is rejected before anything is written.
  if (steps < 4) return KOS_ERROR_TARNDRIVER_FRAME_LENGTH_TO_LOW;
  d->pif45 = static_cast<uint8_t>(steps);
  // Stored as a byte, so only steps up to 31 give an exact 8 * steps. DefaultRegisterProgram
  // passes at most 16, which gives 128.
  d->pif14 = static_cast<uint8_t>(8 * steps);
  if (const int status = PifWrite(d, 45, d->pif45)) return status;
  if (const int status = PifWrite(d, 14, d->pif14)) return status;
  uint8_t bytesPerCounter = 0;
  // The byte count per counter is taken from the chip here rather than assumed.
  if (const int status = PifRead(d, kPifBytesPerCounter, &bytesPerCounter)) return status;
  d->bytesPerCounter = bytesPerCounter;
  // Start group 0 clears bit 1 of PIF 25 and writes 0. End group 447 sets bit 0 and writes 223,
  // since 223 * 2 + 1 = 447.
  if (const int status = tarndriver_modify_pif_register(d, kPifRxLowBits, 0x02, 0)) return status;
  if (const int status = PifWrite(d, kPifRxStart, 0)) return status;
  if (const int status = tarndriver_modify_pif_register(d, kPifRxLowBits, 0x01, 1)) return status;
  if (const int status = PifWrite(d, kPifRxEnd, 223)) return status;
  d->rxStartGroup = 0;
  d->rxEndGroup = 447;
  d->alignmentOffset = 0;
  d->endFill = 0;
  // Example: 3 bytes per counter and 16 steps give 3 * 16 * 96 = 4608 bytes.
  d->frameLength = d->bytesPerCounter * steps * 96;
  return 0;
}

// Sets up the PLL for the record's centre-frequency code and then writes the default DAC, pulse,
// iteration and PRF registers. The first failing write stops the program.
int DefaultRegisterProgram(tarndriver* d) {
  if (const int status = SetUpPll(d, d->centerFrequency)) return status;
  if (const int status = d->hal->xif_write(d->hal, 1, 0)) return status;
  if (const int status = PifWrite(d, 15, 0)) return status;
  // Sets the field in bits 5-6 of PIF 117, the field that tarndriver_set_tx_power writes, to 2.
  if (const int status = tarndriver_modify_pif_register(d, 117, 0x60, 2)) return status;
  // DAC maximum 2047, minimum 0, pulses per step 10, iterations 8, PRF divisor 16.
  const std::array<std::array<uint8_t, 2>, 10> writes{
      {{49, 7}, {48, 255}, {51, 0}, {50, 0}, {47, 10}, {46, 0}, {53, 8}, {kPifPrfDivisor, 16}, {66, 0}, {67, 0}}};
  for (const auto& [address, value] : writes) {
    if (const int status = PifWrite(d, address, value)) return status;
  }
  // The PRF divisor is read back rather than trusted, then capped at 16 to give the receive
  // window. A read-back below 4 makes SetReceiveWindow fail with the frame-length error.
  uint8_t prf = 0;
  if (const int status = PifRead(d, kPifPrfDivisor, &prf)) return status;
  return SetReceiveWindow(d, prf < 16 ? prf : 16);
}

// Rebuilds the record's settings from the chip's registers, so later normalisation uses what the
// chip actually holds.
int ReadBack(tarndriver* d) {
  uint8_t r[8] = {};
  const uint8_t addresses[] = {53, 46, 47, 50, 51, 48, 49, kPifBytesPerCounter};
  for (size_t i = 0; i < 8; ++i) {
    if (const int status = PifRead(d, addresses[i], &r[i])) return status;
  }
  d->iterations = r[0];
  // PIF 46 is the high byte and PIF 47 the low byte, so the defaults 0 and 10 give 10 pulses per
  // step.
  d->pulsesPerStep = (uint32_t{r[1]} << 8) | r[2];
  d->dacMin = (uint32_t{r[3]} << 3) | (r[4] & 7u);
  // The high register carries bits 3-10 and the low register bits 0-2, so 255 and 7 give (255 <<
  // 3) | 7 = 2047.
  d->dacMax = (uint32_t{r[5]} << 3) | (r[6] & 7u);
  d->bytesPerCounter = r[7];
  // SelectFilters recomputes only while downconversion is on, so the recompute below is still
  // needed for offset and scale.
  if (const int status = SelectFilters(d)) return status;
  TarnDriverDetail::RecomputeNormalisation(d);
  return 0;
}

int StartOscillator(tarndriver* d) {
  if (const int status = PifWrite(d, 74, 0x40)) return status;
  if (const int status = PifWrite(d, 74, 0x42)) return status;
  // Polls bit 6 of PIF 114 up to 100 times, 1 ms apart. A lock timeout does not return at once:
  // PIF 74 still receives 0x62, and only then is the timeout status returned. A failing read or
  // delay returns immediately.
  const int seen = PollPif(d, kPifLockStatus, 0x40, 100, 1000, KOS_ERROR_TARNDRIVER_OSC_LOCK_FAIL);
  if (seen != 0 && seen != KOS_ERROR_TARNDRIVER_OSC_LOCK_FAIL) return seen;
  if (const int status = PifWrite(d, 74, 0x62)) return status;
  return seen;
}

// Gives the record its defaults before each start-up: code 3, no downconversion, and a requested
// area from 0 to 9.876543 m that InitSequence then applies. It also zeroes the filters so the
// first selection uploads.
void ResetRecord(tarndriver* d) {
  d->centerFrequency = 3;
  d->downconversion = false;
  d->planarIq = true;
  d->areaOffset = 0.0f;
  d->requestedStart = 0.0f;
  d->requestedEnd = 9.876543f;
  d->frameCounter = 0;
  d->frameDelivered = false;
  d->deliveredCounter = 0;
  d->frameLength = 0;
  d->frameRate = 0.0f;
  d->dacMax = d->dacMin = d->iterations = d->pulsesPerStep = 0;
  d->offset = d->scale = d->filterGain = 0.0f;
  d->bytesPerCounter = 0;
  d->areaStart = d->areaEnd = 0.0f;
  d->rxStartGroup = d->rxEndGroup = d->alignmentOffset = 0;
  d->endFill = 0;
  d->pif14 = d->pif45 = 0;
  std::memset(d->filters, 0, sizeof(d->filters));
  SetFlag(d->frameReady, false);
  SetFlag(d->pollFlag, false);
  SetFlag(d->frameRateFlag, false);
}

int InitSequence(tarndriver* d, bool powerCycle) {
  ResetRecord(d);
  // The power cycle turns the enable off, waits 10 us, turns it on and waits 1000 us before the
  // chip is first touched.
  if (powerCycle) {
    if (const int status = tarndriver_set_enable(d, false)) return status;
    if (const int status = Delay(d, 10)) return status;
    if (const int status = tarndriver_set_enable(d, true)) return status;
    if (const int status = Delay(d, 1000)) return status;
  }
  if (const int status = d->hal->check(d->hal)) return status;
  {
    // tarndriver_init already holds this lock, and the recursive lock lets the same thread take it
    // again here.
    ChipLock lock(d);
    if (!lock.Taken()) return KOS_ERROR_TARNDRIVER_BUSY;
    if (const int status = d->hal->upload_builtin_and_verify(d->hal)) return status;
    if (const int status = Delay(d, 100)) return status;
  }
  if (const int status = Command(d, 17)) return status;
  if (const int status = StartOscillator(d)) return status;
  if (const int status = DefaultRegisterProgram(d)) return status;
  if (const int status = ReadBack(d)) return status;
  // Applied once with the settings read back, then applied again below after downconversion is
  // forced off and 3 bytes per counter are written, so the final frame length uses 3 bytes.
  if (const int status = TarnDriverDetail::ApplyFrameArea(d, d->requestedStart, d->requestedEnd)) return status;
  {
    ChipLock lock(d);
    if (!lock.Taken()) return KOS_ERROR_TARNDRIVER_BUSY;
    if (const int status = tarndriver_modify_pif_register(d, 15, 0x01, 0)) return status;
    d->downconversion = false;
    d->bytesPerCounter = 3;
    if (const int status = PifWrite(d, kPifBytesPerCounter, 3)) return status;
    if (const int status = TarnDriverDetail::ApplyFrameArea(d, d->requestedStart, d->requestedEnd)) return status;
  }
  if (const int status = Command(d, 11)) return status;
  // Command 5 is sent only when the trigger mode is 0, which is the value tarndriver_create sets.
  if (d->triggerMode == 0) return Command(d, 5);
  return 0;
}

// Whole micrometres of a length in metres (single precision, truncated), when it has some.
bool Micrometres(float metres, int64_t& micrometres) {
  // Truncates toward zero, so 0.5 m gives 500000 and 0.0000001 m gives 0. The 9e15 limit keeps the
  // conversion within int64_t.
  const float scaled = metres * 1000000.0f;
  if (!std::isfinite(scaled) || std::fabs(scaled) > 9.0e15f) return false;
  micrometres = static_cast<int64_t>(scaled);
  return true;
}

// Rounds toward negative infinity, where C++ division truncates: -7 / 2 is -3 in C++, but the
// remainder is non-zero and the signs differ, so the result is -4.
int64_t FloorDivide(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// For a positive dividend and divisor this rounds up: 1536 / 96 gives 16 and 100 / 96 gives 2.
int64_t CeilDivide(int64_t a, int64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Runs `setter` under the chip lock, which is released when `lock` leaves scope, after the setter
// returns on any path. If the lock cannot be taken within its time-out, the setter never runs and
// BUSY is returned.
template <class Setter>
int Locked(tarndriver* d, Setter setter) {
  ChipLock lock(d);
  if (!lock.Taken()) return KOS_ERROR_TARNDRIVER_BUSY;
  return setter();
}

}  // namespace

namespace TarnDriverDetail {

// Runs on the frame-ready timer's thread with the driver as argument. It raises frameReady before
// notifying, so a woken user sees the flag set; notification is skipped when no notify function
// was given.
void FrameReadyCallback(void* argument) {
  auto* d = static_cast<tarndriver*>(argument);
  SetFlag(d->frameReady, true);
  if (d->timers.notify != nullptr) d->timers.notify(d->user);
}

void RecomputeNormalisation(tarndriver* d) {
  // Example with the defaults: (2047 - 0 + 1) / 2048 = 1.0, and scale = 1 / (1024 * 10 * 8) = 1 /
  // 81920.
  d->offset = static_cast<float>(static_cast<int64_t>(d->dacMax) - static_cast<int64_t>(d->dacMin) + 1) / 2048.0f;
  d->scale = 1.0f / (1024.0f * static_cast<float>(d->pulsesPerStep) * static_cast<float>(d->iterations));
  if (d->downconversion) {
    int sum = 0;
    // The gain is the reciprocal of the absolute sum of F1's coefficients. It is left unchanged
    // while downconversion is off.
    for (const int8_t coefficient : d->filters[0]) sum += coefficient < 0 ? -coefficient : coefficient;
    d->filterGain = sum > 0 ? 1.0f / static_cast<float>(sum) : 0.0f;
  }
}

// Converts a requested range window into bins. The range step is half the light path per
// frame-clock cycle and the bin width is half the path per sample, times 8 with downconversion.
// Example with code 3 and no downconversion: step 616856 um, bin 6425 um.
int ApplyFrameArea(tarndriver* d, float start, float end) {
  ChipLock lock(d);
  if (!lock.Taken()) return KOS_ERROR_TARNDRIVER_BUSY;
  uint8_t prf = 0;
  // A failed read leaves 0, which makes w 0 and B at most 0, so the call ends with the
  // frame-length error.
  if (PifRead(d, kPifPrfDivisor, &prf) != 0) prf = 0;
  const int64_t p = prf;

  int64_t S = 0, E = 0, O = 0;
  if (!Micrometres(start, S) || !Micrometres(end, E) || !Micrometres(d->areaOffset, O)) {
    return KOS_ERROR_TARNDRIVER_ERROR_FRAME_AREA_TOO_LARGE;
  }
  // Equal start and end are allowed and give a window of at least one bin when one fits.
  if (S > E) return KOS_ERROR_TARNDRIVER_ERROR_FRAME_AREA_END_OUT_OF_SCOPE;
  // Without a PLL set-up there is no bin and no step to divide by.
  if (d->samplingRate == 0 || d->frameClock == 0) return KOS_ERROR_TARNDRIVER_ERROR_FRAME_AREA_TOO_LARGE;

  constexpr int64_t K = 299792458000000;  // micrometres per second
  const bool dc = d->downconversion;
  const int64_t D = dc ? 8 : 1;
  const int64_t bin = (K / static_cast<int64_t>(d->samplingRate)) / 2 * D;
  const int64_t step = (K / d->frameClock) / 2;
  if (bin == 0 || step == 0) return KOS_ERROR_TARNDRIVER_ERROR_FRAME_AREA_TOO_LARGE;
  // With downconversion the window starts 4 bins later than without it.
  const int64_t g = dc ? 4 * bin : 0;

  int64_t s = S - O;
  const int64_t e = E - O;
  // Example: a start of -1,000,000 um gives l = FloorDivide(-1000000, 616856) = -2.
  int64_t l = FloorDivide(s - g, step);
  // Out-of-range l is clamped, and s is moved onto that step boundary, so the start becomes the
  // nearest reachable one.
  if (l < -6 || l > 254) {
    l = l < -6 ? -6 : 254;
    s = g + step * l;
  }
  // In both branches m - q equals l, so the next line leaves s within one step of g, which keeps r
  // non-negative. In the example, m = 1 and q = 3, and s becomes 233712, so r = 36.
  const int64_t m = l >= 1 ? l + 1 : 1;
  const int64_t q = l >= 1 ? 1 : 1 - l;
  s -= step * (m - q);
  const int64_t r = FloorDivide(s, bin);
  const int64_t u = dc ? 0 : (r & 3);
  // The start actually reached, relative to the offset. In the example, P = -1233712 + 36 * 6425 =
  // -1002412 um, so areaStart is -1.002412 m.
  const int64_t P = step * (m - q) + bin * r;
  // The capacity is 96 bins per PRF-divisor unit, capped at 1536, which a divisor of 16 reaches.
  const int64_t w = 96 * p < 1536 ? 96 * p : 1536;
  const int64_t v = CeilDivide(e - P, bin) + 1;
  // B is the bin count: enough to reach the requested end, but no more than the capacity left
  // after the first r bins.
  const int64_t B = v < w / D - r ? v : w / D - r;
  // A window that ends before the first bin leaves no frame to read.
  if (B <= 0) return KOS_ERROR_TARNDRIVER_FRAME_LENGTH_TO_LOW;
  // The fill rounds r + B up to a multiple of 4 without downconversion: r + B = 37 gives 3.
  const int64_t A = dc ? 0 : ((-(r + B)) & 3);
  // Without downconversion a group holds 4 bins; with it, each bin is its own group.
  const int64_t startGroup = dc ? r : r / 4;
  const int64_t endGroup = dc ? r + B - 1 : (r + B + 3) / 4 - 1;
  // Example with the defaults: r = 0 and B = 1536 give n = 1536, so pif45 = 16 and pif14 = 128,
  // groups 0 to 383, and a frame length of 3 * (383 * 4 - 0 + 4) = 4608 bytes.
  const int64_t n = D * (r + B);

  // The request is stored before any register write, so a later failing write still leaves it as
  // the window that the setters reapply.
  d->requestedStart = start;
  d->requestedEnd = end;
  d->areaStart = static_cast<float>(static_cast<double>(O + P) / 1000000.0);
  d->areaEnd = static_cast<float>(static_cast<double>(O + P + bin * (B - 1)) / 1000000.0);
  d->rxStartGroup = static_cast<uint32_t>(startGroup);
  d->rxEndGroup = static_cast<uint32_t>(endGroup);
  d->alignmentOffset = static_cast<uint32_t>(u);
  d->endFill = static_cast<int32_t>(A);
  d->pif45 = static_cast<uint8_t>(CeilDivide(n, 96));
  d->pif14 = static_cast<uint8_t>(CeilDivide(n, 12));
  const int64_t groups = endGroup - startGroup;
  d->frameLength =
      static_cast<uint32_t>(dc ? d->bytesPerCounter * (groups + 1) * 2 : d->bytesPerCounter * (groups * 4 - A + 4));

  // The computed record is written to the chip in this order; the first failing write stops the
  // rest.
  if (const int status = PifWrite(d, 66, static_cast<uint8_t>(m))) return status;
  if (const int status = PifWrite(d, 67, static_cast<uint8_t>(q))) return status;
  if (const int status = PifWrite(d, 45, d->pif45)) return status;
  if (const int status = PifWrite(d, 14, d->pif14)) return status;
  if (const int status = tarndriver_modify_pif_register(d, kPifRxLowBits, 0x02, d->rxStartGroup & 1)) return status;
  if (const int status = PifWrite(d, kPifRxStart, static_cast<uint8_t>(d->rxStartGroup >> 1))) return status;
  if (const int status = tarndriver_modify_pif_register(d, kPifRxLowBits, 0x01, d->rxEndGroup & 1)) return status;
  return PifWrite(d, kPifRxEnd, static_cast<uint8_t>(d->rxEndGroup >> 1));
}

}  // namespace TarnDriverDetail

const char* tarndriver_status_name(int status) {
  // Checked before the range test because this status has no place in kStatusNames.
  if (status == KOS_ERROR_TARNDRIVER_UNINITIALIZED) return "KOS_ERROR_TARNDRIVER_UNINITIALIZED";
  if (status < 0 || static_cast<size_t>(status) >= kStatusNames.size()) return "unknown";
  return kStatusNames[static_cast<size_t>(status)];
}

uint32_t tarndriver_get_instance_size() { return sizeof(tarndriver); }

// Each of the three timers is deleted only when it holds a slot and a delete operation exists.
// Each is then reset to tarn_timer{}, the state tarndriver_create starts from, so a partly created
// set is cleared as well.
void tarndriver_delete_timers(tarndriver* d) {
  for (tarn_timer* timer : {&d->pollTimer, &d->frameRateTimer, &d->frameReadyTimer}) {
    if (timer->slot >= 0 && d->timers.delete_timer != nullptr) d->timers.delete_timer(timer);
    *timer = tarn_timer{};
  }
}

// Copies the lock and timer operation records into the driver and sets the mode defaults without
// any bus access. It then creates the poll, frame-rate and frame-ready timers in that order, each
// called back with the driver.
int tarndriver_create(tarndriver* d, const tarn_timer_ops* timers, const tarn_lock_ops* lock, tarn_hal* hal, void* user,
                      uint8_t /*reserved*/) {
  d->lock = *lock;
  d->hal = hal;
  d->user = user;
  d->readySource = 0;
  d->frameRateSource = kTarnFpsFromChipTimer;
  d->triggerMode = 0;
  d->timers = *timers;
  d->polling = false;
  // The poll timer's callback acts only while polling is enabled, which nothing here enables.
  const tarn_callback poll = [](void* argument) {
    auto* driver = static_cast<tarndriver*>(argument);
    if (!driver->polling) return;
    SetFlag(driver->pollFlag, true);
    driver->timers.notify(driver->user);
  };
  const tarn_callback frameRate = [](void* argument) {
    auto* driver = static_cast<tarndriver*>(argument);
    SetFlag(driver->frameRateFlag, true);
    driver->timers.notify(driver->user);
  };
  const std::array<std::pair<tarn_timer*, tarn_callback>, 3> made{
      {{&d->pollTimer, poll},
       {&d->frameRateTimer, frameRate},
       {&d->frameReadyTimer, TarnDriverDetail::FrameReadyCallback}}};
  for (const auto& [timer, callback] : made) {
    *timer = tarn_timer{};
    // The driver is the callback argument, so it must outlive its timers; tarndriver_delete_timers
    // has to run before it is released.
    if (const int status = d->timers.create_timer(timer, callback, d)) {
      // No timer may be left without its slot, nor a slot without its driver.
      tarndriver_delete_timers(d);
      return status;
    }
  }
  return 0;
}

int tarndriver_init(tarndriver* d, bool powerCycle) {
  // Holds the chip lock for the whole start-up; the ChipLock scopes inside InitSequence re-enter
  // it on the same thread.
  ChipLock lock(d);
  if (!lock.Taken()) return KOS_ERROR_TARNDRIVER_BUSY;
  return InitSequence(d, powerCycle);
}

int tarndriver_get_pif_register(tarndriver* d, uint8_t address, uint8_t* value) {
  return Locked(d, [&] { return PifRead(d, address, value); });
}

int tarndriver_set_pif_register(tarndriver* d, uint8_t address, uint8_t value) {
  return Locked(d, [&] { return PifWrite(d, address, value); });
}

int tarndriver_modify_pif_register(tarndriver* d, uint8_t address, uint8_t mask, uint8_t value) {
  return Locked(d, [&] {
    uint8_t old = 0;
    if (const int status = PifRead(d, address, &old)) return status;
    // __builtin_ctz is undefined for 0, hence the guard. Otherwise the value is shifted to the
    // mask's lowest bit: mask 0x60 with value 2 gives shift 5 and field 0x40.
    const int shift = mask == 0 ? 0 : __builtin_ctz(mask);
    const uint8_t updated = static_cast<uint8_t>((old & ~mask) | ((uint32_t{value} << shift) & 0xFFu));
    return PifWrite(d, address, updated);
  });
}

int tarndriver_get_xif_register(tarndriver* d, uint8_t address, uint8_t* value) {
  return Locked(d, [&] { return d->hal->xif_read(d->hal, address, value); });
}

int tarndriver_set_xif_register(tarndriver* d, uint8_t address, uint8_t value) {
  return Locked(d, [&] { return d->hal->xif_write(d->hal, address, value); });
}

int tarndriver_set_mcu_register(tarndriver* d, uint8_t address, uint8_t value) {
  return Locked(d, [&] { return d->hal->mcu_write(d->hal, address, value); });
}

int tarndriver_send_command(tarndriver* d, uint8_t code) {
  return Locked(d, [&] { return Command(d, code); });
}

int tarndriver_set_enable(tarndriver* d, bool on) {
  // Any non-zero result from the adapter is reported as KOS_ERROR_TARNDRIVER_NOK.
  return Locked(d, [&] { return d->hal->set_enable(d->hal, on) != 0 ? KOS_ERROR_TARNDRIVER_NOK : 0; });
}

int tarndriver_get_sample_id(tarndriver* d, uint32_t* sampleId) {
  return Locked(d, [&] { return d->hal->read_sample_id(d->hal, sampleId); });
}

int tarndriver_set_frame_area(tarndriver* d, float start, float end) {
  // No Locked wrapper is needed because ApplyFrameArea takes the chip lock itself.
  return TarnDriverDetail::ApplyFrameArea(d, start, end);
}

int tarndriver_set_frame_area_offset(tarndriver* d, float offset) {
  return Locked(d, [&] {
    // The offset is stored before the window is reapplied, so it stays even if reapplying fails.
    d->areaOffset = offset;
    return TarnDriverDetail::ApplyFrameArea(d, d->requestedStart, d->requestedEnd);
  });
}

namespace {

// The range check runs before the lock is taken. The low 3 bits go to the low register and the
// rest to the high one, so 1000 writes 0 and 125. The stored value changes only after both writes
// succeed.
int SetDac(tarndriver* d, uint32_t value, uint8_t lowRegister, uint8_t highRegister, uint32_t& stored) {
  if (value > 2047) return KOS_ERROR_TARNDRIVER_NOK;
  return Locked(d, [&] {
    if (const int status = PifWrite(d, lowRegister, static_cast<uint8_t>(value & 7))) return status;
    if (const int status = PifWrite(d, highRegister, static_cast<uint8_t>(value >> 3))) return status;
    stored = value;
    TarnDriverDetail::RecomputeNormalisation(d);
    return 0;
  });
}

}  // namespace

int tarndriver_set_dac_max(tarndriver* d, uint32_t value) { return SetDac(d, value, 49, 48, d->dacMax); }

int tarndriver_set_dac_min(tarndriver* d, uint32_t value) { return SetDac(d, value, 51, 50, d->dacMin); }

int tarndriver_set_iterations(tarndriver* d, uint32_t value) {
  return Locked(d, [&] {
    // The record and normalisation are updated before the write, so they hold the new value even
    // if the write fails.
    d->iterations = value & 0xFF;
    TarnDriverDetail::RecomputeNormalisation(d);
    return PifWrite(d, 53, static_cast<uint8_t>(value));
  });
}

int tarndriver_set_pulses_per_step(tarndriver* d, uint32_t value) {
  return Locked(d, [&] {
    // The low byte goes to PIF 47 and the high byte to PIF 46, the reverse of the order ReadBack
    // reads them in.
    if (const int status = PifWrite(d, 47, static_cast<uint8_t>(value & 0xFF))) return status;
    if (const int status = PifWrite(d, 46, static_cast<uint8_t>((value >> 8) & 0xFF))) return status;
    d->pulsesPerStep = value & 0xFFFF;
    TarnDriverDetail::RecomputeNormalisation(d);
    return 0;
  });
}

int tarndriver_set_prf_div(tarndriver* d, uint32_t value) {
  // Only the low byte is checked and written, so 260 is taken as 4. The new divisor limits the
  // window only at the next ApplyFrameArea.
  if (static_cast<uint8_t>(value) < 4) return KOS_ERROR_TARNDRIVER_PRF_DIV_TOO_SMALL;
  return Locked(d, [&] {
    PifWrite(d, kPifPrfDivisor, static_cast<uint8_t>(value));
    return 0;
  });
}

int tarndriver_set_tx_power(tarndriver* d, uint32_t value) {
  if (value > 3) return KOS_ERROR_TARNDRIVER_INVALID_TX_POWER_SETTING;
  return Locked(d, [&] {
    // Values 0-3 fill bits 5-6 of PIF 117.
    tarndriver_modify_pif_register(d, 117, 0x60, static_cast<uint8_t>(value));
    return 0;
  });
}

int tarndriver_get_tx_power(tarndriver* d, uint32_t* value) {
  uint8_t byte = 0;
  if (tarndriver_get_pif_register(d, 117, &byte) != 0) byte = 0;
  *value = (byte >> 5) & 3u;
  return 0;
}

int tarndriver_set_tx_center_frequency(tarndriver* d, int32_t code) {
  return Locked(d, [&] {
    // The PLL is set up before the code is stored, so a failed set-up keeps the previous code in
    // the record.
    if (const int status = SetUpPll(d, code)) return status;
    d->centerFrequency = code;
    return SelectFilters(d);
  });
}

int tarndriver_set_downconversion(tarndriver* d, bool on) {
  return Locked(d, [&] {
    // The flag must be set before SelectFilters, which acts only while downconversion is on. The
    // byte count per counter, 6 or 3, must be written before the window is reapplied, because the
    // frame length depends on it.
    if (const int status = tarndriver_modify_pif_register(d, 15, 0x01, on ? 1 : 0)) return status;
    d->downconversion = on;
    if (const int status = SelectFilters(d)) return status;
    d->bytesPerCounter = on ? 6 : 3;
    if (const int status = PifWrite(d, kPifBytesPerCounter, static_cast<uint8_t>(d->bytesPerCounter))) return status;
    return TarnDriverDetail::ApplyFrameArea(d, d->requestedStart, d->requestedEnd);
  });
}

int tarndriver_set_bytes_per_counter(tarndriver* d, uint32_t value) {
  return Locked(d, [&] {
    // Masked to 8 bits to match the byte written, then the window is reapplied so frameLength
    // follows the new count.
    d->bytesPerCounter = value & 0xFF;
    if (const int status = PifWrite(d, kPifBytesPerCounter, static_cast<uint8_t>(value))) return status;
    return TarnDriverDetail::ApplyFrameArea(d, d->requestedStart, d->requestedEnd);
  });
}

int tarndriver_set_irq_pin(tarndriver* d, uint32_t pin) {
  return Locked(d, [&] {
    // One bit per pin for pins 0-7, so pin 3 gives 0x08; pin 8 or above writes 0 to MCU register
    // 20.
    const uint8_t mask = pin < 8 ? static_cast<uint8_t>(1u << pin) : 0;
    return d->hal->mcu_write(d->hal, 20, mask);
  });
}

}  // namespace Quillon
