#pragma once
// The Tarn chip driver: plain functions over one record per chip, in the style of the chip's own
// firmware. Integer status codes, no exceptions, no allocation; the chip is reached only through the
// bus adapter (`tarn_hal`), the chip lock (`tarn_lock_ops`) and the timer operations
// (`tarn_timer_ops`) its creator supplies (TarnDriver/TarnAdapters.hpp makes them for a chip behind
// an FT4222 bridge; a test may supply its own).
//
// Every operation that touches the chip takes the chip lock first (status 3 when it cannot within
// the lock's time-out) and releases it before returning; operations nest. Multi-step operations stop
// at the first non-zero status and return it, leaving the writes done before it.
//
// Register spaces, each with 8-bit addresses and values: PIF (the radar front end, 0x00-0x7F), XIF
// (0x00-0x7F), MCU (the chip's microcontroller: 20 the interrupt pin, 0, 1 and 6 the frame timer)
// and commands (a one-byte code sent with 0xFF).
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Quillon {

// --- status codes --------------------------------------------------------------------------------

inline constexpr int KOS_ERROR_TARNDRIVER_UNINITIALIZED = -1;
inline constexpr int KOS_ERROR_TARNDRIVER_OK = 0;
inline constexpr int KOS_ERROR_TARNDRIVER_NOK = 1;
inline constexpr int KOS_ERROR_TARNDRIVER_NOT_SUPPORTED = 2;
inline constexpr int KOS_ERROR_TARNDRIVER_BUSY = 3;
inline constexpr int KOS_ERROR_TARNDRIVER_PIF_TIMEOUT = 4;
inline constexpr int KOS_ERROR_TARNDRIVER_OSC_LOCK_FAIL = 5;
inline constexpr int KOS_ERROR_TARNDRIVER_LDO_ENABLE_FAIL = 6;
inline constexpr int KOS_ERROR_TARNDRIVER_8051_VERIFY_FAIL = 7;
inline constexpr int KOS_ERROR_TARNDRIVER_SRAM_FIFO_TIMEOUT_FAIL = 8;
inline constexpr int KOS_ERROR_TARNDRIVER_FRAME_READY_TIMEOUT = 9;
inline constexpr int KOS_ERROR_TARNDRIVER_FRAME_LENGTH_TO_LOW = 10;
inline constexpr int KOS_ERROR_TARNDRIVER_BUFFER_TO_SMALL = 11;
inline constexpr int KOS_ERROR_TARNDRIVER_INVALID_DACSTEP_INPUT = 12;
inline constexpr int KOS_ERROR_TARNDRIVER_TIMER_PERIOD_CHANGE_FAIL = 13;
inline constexpr int KOS_ERROR_TARNDRIVER_UNPACK_FRAME_TO_LARGE_COUNTER = 14;
inline constexpr int KOS_ERROR_TARNDRIVER_DOWNCONVERTION_REGION_NOT_SUPPORTED = 15;
inline constexpr int KOS_ERROR_TARNDRIVER_ERROR_FRAME_AREA_TOO_LARGE = 16;
inline constexpr int KOS_ERROR_TARNDRIVER_ERROR_FRAME_AREA_END_OUT_OF_SCOPE = 17;
inline constexpr int KOS_ERROR_TARNDRIVER_PRF_DIV_TOO_SMALL = 18;
inline constexpr int KOS_ERROR_TARNDRIVER_MAILBOX_ERROR = 19;
inline constexpr int KOS_ERROR_TARNDRIVER_INVALID_TX_CENTER_FREQUENCY = 20;
inline constexpr int KOS_ERROR_TARNDRIVER_INVALID_TX_POWER_SETTING = 21;
inline constexpr int KOS_ERROR_TARNDRIVER_INVALID_CONFIGURATION_NOISELESS_GHOST = 22;
inline constexpr int KOS_ERROR_TARNDRIVER_INVALID_CONFIGURATION_RX_MFRAMES_COARSE = 23;
inline constexpr int KOS_ERROR_TARNDRIVER_INVALID_CONFIGURATION_MAX_COUNTER = 24;
inline constexpr int KOS_ERROR_TARNDRIVER_INVALID_CONFIGURATION_RARE_DROP_OF_BITS = 25;
inline constexpr int KOS_ERROR_TARNDRIVER_INVALID_CONFIGURATION_TRX_BACKEND_CLK = 26;
inline constexpr int KOS_ERROR_TARNDRIVER_COMMON_PLL_LOCK_FAIL = 27;
inline constexpr int KOS_ERROR_TARNDRIVER_TX_PLL_LOCK_FAIL = 28;
inline constexpr int KOS_ERROR_TARNDRIVER_RX_PLL_LOCK_FAIL = 29;

// The code's name from the table above; "unknown" for any other value.
const char* tarndriver_status_name(int status);

// --- the records the creator supplies ------------------------------------------------------------

struct tarndriver;
struct tarn_hal;

// The chip lock. `lock` returns 0 when taken within `timeout` microseconds, non-zero otherwise; a
// null `object` means no locking.
struct tarn_lock_ops {
  int (*lock)(void* object, uint32_t timeoutMicroseconds) = nullptr;
  void (*unlock)(void* object) = nullptr;
  void* object = nullptr;
  uint32_t timeout = 0;
};

using tarn_callback = void (*)(void* argument);

// A periodic timer: `set_frequency` (hz > 0 enables it at that rate, 0 disables it) returns the
// previous period in nanoseconds. `slot` is the timer service's own (-1: none).
struct tarn_timer {
  uint32_t (*set_frequency)(tarn_timer* timer, uint32_t hz) = nullptr;
  int slot = -1;
};

// In this order: an entry that answers 2; installing and clearing the chip-interrupt callback;
// creating (0, or non-zero when no timer could be made: the handle then holds none) and deleting a
// periodic timer; waking the frame reader (the argument is the driver's user pointer); an entry
// that does nothing.
struct tarn_timer_ops {
  int (*unsupported)() = nullptr;
  int (*set_interrupt_callback)(tarndriver* driver, tarn_callback function, void* argument,
                                uint32_t frameLength) = nullptr;
  int (*clear_interrupt_callback)(tarndriver* driver) = nullptr;
  int (*create_timer)(tarn_timer* timer, tarn_callback callback, void* argument) = nullptr;
  int (*delete_timer)(tarn_timer* timer) = nullptr;
  void (*notify)(void* argument) = nullptr;
  void (*nothing)() = nullptr;
};

// What a frame reader waits on: the adapter's frame mutex and condition variable. The frame-ready
// signal broadcasts on it; so does a stop request, which ends every wait of the reader for good.
struct tarn_frame_wakeup {
  std::mutex mutex;
  std::condition_variable ready;
  bool stopRequested = false;  // under `mutex`
  // Asked while waiting (about every 50 ms) when set: true ends the wait without a frame.
  bool (*stop_check)(void* argument) = nullptr;
  void* stopCheckArgument = nullptr;
};

// The bus adapter. Every operation returns a status code (0 on success).
struct tarn_hal {
  int (*delay)(tarn_hal* hal, uint32_t microseconds) = nullptr;
  int (*transfer)(tarn_hal* hal, const uint8_t* write, uint32_t writeLength, uint8_t* read,
                  uint32_t readLength) = nullptr;
  int (*write)(tarn_hal* hal, const uint8_t* bytes, uint32_t length) = nullptr;
  int (*read)(tarn_hal* hal, uint8_t* bytes, uint32_t length) = nullptr;
  int (*set_enable)(tarn_hal* hal, bool on) = nullptr;
  int (*check)(tarn_hal* hal) = nullptr;
  int (*read_frame_counter)(tarn_hal* hal, uint32_t* counter) = nullptr;
  // `*frame` points into the adapter's read buffer, valid until the next read.
  int (*read_frame)(tarn_hal* hal, uint32_t length, const uint8_t** frame) = nullptr;
  int (*pif_read)(tarn_hal* hal, uint8_t address, uint8_t* value) = nullptr;
  int (*pif_write)(tarn_hal* hal, uint8_t address, uint8_t value) = nullptr;
  int (*xif_read)(tarn_hal* hal, uint8_t address, uint8_t* value) = nullptr;
  int (*xif_write)(tarn_hal* hal, uint8_t address, uint8_t value) = nullptr;
  int (*mcu_write)(tarn_hal* hal, uint8_t address, uint8_t value) = nullptr;
  int (*mcu_read)(tarn_hal* hal, uint8_t address, uint8_t* value) = nullptr;
  int (*command)(tarn_hal* hal, uint8_t code) = nullptr;
  int (*upload_builtin_and_verify)(tarn_hal* hal) = nullptr;
  int (*upload)(tarn_hal* hal, const uint8_t* data, uint32_t length) = nullptr;
  int (*upload_and_verify)(tarn_hal* hal, const uint8_t* data, uint32_t length) = nullptr;
  int (*verify)(tarn_hal* hal, const uint8_t* data, uint32_t length) = nullptr;
  int (*read_sample_id)(tarn_hal* hal, uint32_t* sampleId) = nullptr;
  int (*register_write)(tarn_hal* hal, uint8_t address, uint8_t value) = nullptr;
  int (*register_read)(tarn_hal* hal, uint8_t address, uint8_t* value) = nullptr;
  int (*burst_write)(tarn_hal* hal, uint8_t address, const uint8_t* bytes, uint32_t length) = nullptr;
  int (*burst_read)(tarn_hal* hal, uint8_t address, uint8_t* bytes, uint32_t length) = nullptr;
  int (*raw_write)(tarn_hal* hal, const uint8_t* bytes, uint32_t length) = nullptr;
  int (*raw_read)(tarn_hal* hal, uint8_t* bytes, uint32_t length) = nullptr;

  tarn_frame_wakeup frames;
};

// --- the driver record ---------------------------------------------------------------------------

inline constexpr uint32_t kTarnReadyFromInterrupt = 0;     // ready source: the chip's interrupt line
inline constexpr uint32_t kTarnReadyFromTimer = 3;         // ready source: the frame-ready timer
inline constexpr uint32_t kTarnFpsFromChipTimer = 1;       // frame-rate source: the chip's own timer
inline constexpr uint32_t kTarnFpsFromNothing = 4;         // frame-rate source: nothing on the chip
inline constexpr float kTarnPositiveRate = 1.1920929e-7f;  // a frame rate above this runs

// One chip. Plain data: the creator makes it (value-initialised), tarndriver_create fills it. The
// flags are shared with the timer and interrupt threads and are only touched atomically.
struct tarndriver {
  tarn_lock_ops lock;
  tarn_hal* hal = nullptr;
  tarn_timer pollTimer;
  bool pollFlag = false;
  tarn_timer frameRateTimer;
  bool frameRateFlag = false;
  tarn_timer frameReadyTimer;
  bool frameReady = false;
  bool polling = false;  // never enabled here
  tarn_timer_ops timers;
  void* user = nullptr;  // the argument of notify

  uint32_t readySource = 0;
  uint32_t frameRateSource = 0;
  uint32_t triggerMode = 0;

  uint32_t frameCounter = 0;
  bool frameDelivered = false;    // tarndriver_read_frame handed out a frame since the start-up
  uint32_t deliveredCounter = 0;  // and this was its counter
  int readFailure = 0;            // the status that failed the last frame read; 0 after one read or stopped
  uint32_t frameLength = 0;       // bytes
  float frameRate = 0.0f;

  uint32_t dacMax = 0;
  uint32_t dacMin = 0;
  uint32_t iterations = 0;
  uint32_t pulsesPerStep = 0;

  float offset = 0.0f;
  float scale = 0.0f;
  float filterGain = 0.0f;

  uint32_t bytesPerCounter = 0;
  int32_t centerFrequency = 0;
  uint32_t frameClock = 0;    // Hz
  uint64_t samplingRate = 0;  // Hz, 96 x frame clock
  bool downconversion = false;
  bool planarIq = true;
  uint8_t pif14 = 0;
  uint8_t pif45 = 0;

  float areaOffset = 0.0f;  // metres
  float areaStart = 0.0f;
  float areaEnd = 0.0f;
  float requestedStart = 0.0f;
  float requestedEnd = 0.0f;
  uint32_t rxStartGroup = 0;
  uint32_t rxEndGroup = 0;
  uint32_t alignmentOffset = 0;  // leading counters of an RF frame before the first wanted bin
  int32_t endFill = 0;

  int8_t filters[4][32] = {};  // F1..F4 of the downconversion filter
};

// --- life cycle ----------------------------------------------------------------------------------

uint32_t tarndriver_get_instance_size();

// Fills `driver` and creates its three timers. Returns 0, or the timer service's status when a
// timer could not be made (the ones already made are deleted again).
int tarndriver_create(tarndriver* driver, const tarn_timer_ops* timers, const tarn_lock_ops* lock, tarn_hal* hal,
                      void* user, uint8_t reserved);
// The start-up sequence: power cycle (optional), check, firmware, oscillator, default register
// program, read-back and frame area.
int tarndriver_init(tarndriver* driver, bool powerCycle);
// Deletes the driver's timers (tarndriver_destroy of TarnDriver/TarnAdapters.hpp does more).
void tarndriver_delete_timers(tarndriver* driver);

// --- register access -----------------------------------------------------------------------------

int tarndriver_get_pif_register(tarndriver* driver, uint8_t address, uint8_t* value);
int tarndriver_set_pif_register(tarndriver* driver, uint8_t address, uint8_t value);
// Writes (old & ~mask) | ((value << lowest set bit of mask) & 0xFF); value is not masked.
int tarndriver_modify_pif_register(tarndriver* driver, uint8_t address, uint8_t mask, uint8_t value);
int tarndriver_get_xif_register(tarndriver* driver, uint8_t address, uint8_t* value);
int tarndriver_set_xif_register(tarndriver* driver, uint8_t address, uint8_t value);
int tarndriver_set_mcu_register(tarndriver* driver, uint8_t address, uint8_t value);
int tarndriver_send_command(tarndriver* driver, uint8_t code);
int tarndriver_set_enable(tarndriver* driver, bool on);
int tarndriver_get_sample_id(tarndriver* driver, uint32_t* sampleId);

// --- settings ------------------------------------------------------------------------------------

int tarndriver_set_frame_area(tarndriver* driver, float start, float end);
int tarndriver_set_frame_area_offset(tarndriver* driver, float offset);
int tarndriver_set_dac_max(tarndriver* driver, uint32_t value);
int tarndriver_set_dac_min(tarndriver* driver, uint32_t value);
int tarndriver_set_iterations(tarndriver* driver, uint32_t value);
int tarndriver_set_pulses_per_step(tarndriver* driver, uint32_t value);
int tarndriver_set_prf_div(tarndriver* driver, uint32_t value);
int tarndriver_set_tx_power(tarndriver* driver, uint32_t value);
int tarndriver_get_tx_power(tarndriver* driver, uint32_t* value);
int tarndriver_set_tx_center_frequency(tarndriver* driver, int32_t code);
int tarndriver_set_downconversion(tarndriver* driver, bool on);
int tarndriver_set_bytes_per_counter(tarndriver* driver, uint32_t value);
int tarndriver_set_irq_pin(tarndriver* driver, uint32_t pin);

// --- frame pacing, reading and unpacking ---------------------------------------------------------

int tarndriver_set_fps(tarndriver* driver, float rate);
int tarndriver_set_ready_source(tarndriver* driver, uint32_t source);
int tarndriver_set_trigger_mode(tarndriver* driver, uint32_t mode);
int tarndriver_set_fps_source(tarndriver* driver, uint32_t source);

// Blocks until a frame is ready, then reads it: `bins` floats (RF) or 2 x bins (I/Q, planar) into
// `destination`, or with `raw` the frame-length bytes. A null destination reads and drops the frame.
// False when the read failed (the status is logged at Error and kept: tarndriver_read_failure) or the
// wait was stopped (nothing logged).
bool tarndriver_read_frame(tarndriver* driver, uint32_t bins, void* destination, uint32_t* frameCounter, bool raw);
// The status that failed the last tarndriver_read_frame; 0 when it read a frame or its wait was stopped.
int tarndriver_read_failure(const tarndriver* driver);
// Ends every wait of tarndriver_read_frame, now and later, with false.
void tarndriver_stop_reading(tarndriver* driver);
// While waiting for a frame, `check(argument)` is asked about every 50 ms; true ends the wait.
void tarndriver_set_wait_check(tarndriver* driver, bool (*check)(void*), void* argument);
int tarndriver_is_frame_ready(tarndriver* driver, bool* ready);
int tarndriver_read_frame_bytes(tarndriver* driver, uint32_t length, const uint8_t** frame, uint32_t* frameCounter);
int tarndriver_read_frame_samples(tarndriver* driver, uint32_t* frameCounter, float* destination, uint32_t count);

int tarndriver_get_frame_bins(tarndriver* driver, uint32_t* bins);
int tarndriver_get_frame_length(tarndriver* driver, uint32_t* length);
int tarndriver_get_bin_length(tarndriver* driver, float* metres);
int tarndriver_get_frame_area(tarndriver* driver, float* start, float* end);
int tarndriver_get_bytes_per_counter(tarndriver* driver, uint32_t* value);
int tarndriver_get_downconversion(tarndriver* driver, bool* on);
int tarndriver_get_trigger_mode(tarndriver* driver, uint32_t* mode);
int tarndriver_get_hal(tarndriver* driver, tarn_hal** hal);

}  // namespace Quillon
