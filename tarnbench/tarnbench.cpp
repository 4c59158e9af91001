// TarnBench's interface (tarnbench.h): the process-wide core and device, the frame clock, the
// platform functions of the presence core dispatched by mode, and the recording records.
#include "tarnbench.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "Platform/Clock.hpp"
#include "Platform/Ftdi/SimulatedBridge.hpp"
#include "Platform/Priority.hpp"
#include "controller_firmware.h"
#include "tarn_controller.h"
#include "tarnbench_internal.h"

namespace {

// Each sensor read or write is tried up to this many times before it reports failure.
constexpr int kTransferAttempts = 3;
// This is the number of non-forced boot attempts that TarnBench_getTarnSampleId makes.
constexpr int kBootTries = 3;

// The single process-wide core and device used by TarnBench_open and the TarnBench_* calls that
// take no device.
quillon_hpd_context_t core;
tarnbench_device_t device;
// TarnBench_open succeeded and TarnBench_close has not run since: one sensor per process.
std::atomic<bool> sensorOpen{false};
tarnbench_log_callback_t logCallback = nullptr;
// In simulator mode, time is simulatedNow, and it advances only through quillon_hpd_sleep_ms.
bool simulatedClock = false;
uint64_t simulatedNow = 0;
// The time in milliseconds at which TarnBench_waitForData processes the next frame.
uint64_t deadline = 0;

// These buffers back the pointers that TarnBench_getVersion stores in version. Each call rewrites
// them. configurationCode holds 6 characters plus a NUL, and sampleIdText holds 8 hex digits plus
// a NUL.
char versionText[32];
char configurationCode[7];
char sampleIdText[9];
char designator[32];
tarnbench_version_t version;

// Returns milliseconds since the platform clock's epoch, or the simulated time in simulator mode.
uint64_t Now() {
  if (simulatedClock) return simulatedNow;
  const auto since = Quillon::Platform::Clock().Now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

tarnbench_device_t* DeviceOf(quillon_hpd_context_t* context) {
  return context != nullptr ? static_cast<tarnbench_device_t*>(context->device) : nullptr;
}

bool ValidMode(int mode) {
  return mode == TARNBENCH_MODE_SIMULATOR || mode == TARNBENCH_MODE_FT232H || mode == TARNBENCH_MODE_FT4222;
}

// Resets simulated time to 0 on each open or init. Only the real-bridge modes ask the platform for
// its finest timer resolution.
void StartClock(int mode) {
  simulatedNow = 0;
  simulatedClock = mode == TARNBENCH_MODE_SIMULATOR;
  if (mode != TARNBENCH_MODE_SIMULATOR) Quillon::Platform::RequestFinestTimerResolution();
}

// Opens the bridge of the mode (the simulator: links it to `linked`). A build that carries the
// placeholder in place of the controller firmware opens only simulated bridges: it would upload
// the placeholder to a real sensor.
bool InitBridge(tarnbench_device_t* dev, quillon_hpd_context_t* linked) {
  switch (dev->mode) {
    case TARNBENCH_MODE_FT232H:
      if (!ftdi_init(&dev->bridge.ftdi)) return false;
      break;
    case TARNBENCH_MODE_FT4222:
      if (!ft4222_init(&dev->bridge.ft4222)) return false;
      break;
    default:
      // The simulator bridge is linked to the given context and always succeeds. The firmware
      // check below applies only to the two real bridges.
      TarnSim_init(&dev->bridge.sim, linked);
      return true;
  }
  if (tarn_controller_firmware_is_placeholder() && !Quillon::Platform::Ftdi::SimulatedDevicesListed()) {
    std::cerr << "TarnBench: this build carries a placeholder in place of the sensor controller's firmware and "
                 "uploads it only to simulated sensors (build with -DCORVANE_TARN_CONTROLLER_FIRMWARE=<image>)\n";
    // Closes the bridge that was just opened, so this failure leaves nothing open.
    if (dev->mode == TARNBENCH_MODE_FT232H)
      ftdi_close(&dev->bridge.ftdi);
    else
      ft4222_close(&dev->bridge.ft4222);
    return false;
  }
  return true;
}

// Returns true when it refuses the mode. The message reaches only a log callback that is already
// set.
bool RefuseMode(int mode) {
  if (ValidMode(mode)) return false;
  char text[96];
  std::snprintf(text, sizeof text, "TarnBench: mode %d is not 0 (simulator), 1 (FT232H) or 2 (FT4222)", mode);
  if (logCallback != nullptr) logCallback(QUILLON_HPD_LOG_ERROR, text);
  return true;
}

// A ring entry as the 319-byte record; every I/Q word goes in twice.
void ToRecord(const quillon_hpd_ring_entry_t& entry, uint8_t* out) {
  // The record starts zeroed, so every field not set below is 0. The first 14 bytes are copied
  // from entry.output.
  veltro_recording_data_t record;
  std::memset(&record, 0, sizeof record);
  std::memcpy(&record, &entry.output, 14);
  record.frame_counter = entry.frame_counter;
  int16_t values[TARNBENCH_RECORD_VALUES];
  for (unsigned b = 0; b < 2; ++b) {
    for (unsigned k = 0; k < TREVI_BINS; ++k) {
      const TreviIq16 word = entry.blocks[b][k];
      // Block b, bin k fills values[72b + 4k .. +3] as I, Q, I, Q. For example, block 1, bin 2
      // fills indices 80 to 83.
      int16_t* at = &values[72 * b + 4 * k];
      at[0] = at[2] = word.I;
      at[1] = at[3] = word.Q;
    }
  }
  std::memcpy(record.values, values, sizeof values);
  record.first_detected = entry.detections[0].detected;
  record.first_bin = entry.detections[0].bin;
  record.first_value = entry.detections[0].value;
  record.second_detected = entry.detections[1].detected;
  record.second_bin = entry.detections[1].bin;
  record.second_value = entry.detections[1].value;
  record.presence_state = entry.presence_state;
  std::memcpy(out, &record, sizeof record);
}

// Reads always pass register 0, so the bytes come from the controller's current pointer or
// selected area.
bool ReadOnce(tarnbench_device_t* dev, uint8_t* buffer, size_t length) {
  switch (dev->mode) {
    case TARNBENCH_MODE_FT232H:
      return ftdi_i2c_read(&dev->bridge.ftdi, 0, buffer, length);
    case TARNBENCH_MODE_FT4222:
      return ft4222_i2c_read(&dev->bridge.ft4222, 0, buffer, length);
    default:
      return TarnSim_reg_read(&dev->bridge.sim, 0, buffer, length);
  }
}

// The first byte, the command, is passed as the bridge's register argument and the rest as data.
// length must therefore be at least 1, which quillon_hpd_write_sensor_data ensures.
bool WriteOnce(tarnbench_device_t* dev, const uint8_t* bytes, size_t length) {
  switch (dev->mode) {
    case TARNBENCH_MODE_FT232H:
      return ftdi_i2c_write(&dev->bridge.ftdi, bytes[0], bytes + 1, length - 1);
    case TARNBENCH_MODE_FT4222:
      return ft4222_i2c_write(&dev->bridge.ft4222, bytes[0], bytes + 1, length - 1);
    default:
      return TarnSim_reg_write(&dev->bridge.sim, bytes[0], bytes + 1, length - 1);
  }
}

}  // namespace

extern "C" {

// The record is filled only by TarnBench_getVersion, and stays zero until that function runs.
const tarnbench_version_t* tarnbench_version_record(void) { return &version; }

quillon_hpd_context_t* tarnbench_core(void) { return &core; }

// Characters 0 to 4 take 6-bit groups of hash from bits 31..26 down to bits 7..2. Character 5
// takes the low 2 bits shifted left by 4, so it can only be 'A', 'Q', 'g' or 'w'. For example, low
// bits 3 give index 48, which is 'w'.
void tarnbench_configuration_code(uint32_t hash, char code[7]) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (int i = 0; i < 5; ++i) code[i] = kAlphabet[(hash >> (26 - 6 * i)) & 0x3F];
  code[5] = kAlphabet[(hash & 0x3) << 4];
  code[6] = '\0';
}

bool TarnBench_open(int mode, tarnbench_log_callback_t log) {
  // exchange claims the one-sensor slot atomically, so a second opener fails and leaves the first
  // caller's state untouched.
  if (sensorOpen.exchange(true)) {
    // The running sensor keeps its core, bridge and log.
    if (log != nullptr)
      log(QUILLON_HPD_LOG_ERROR,
          "TarnBench: a sensor is open already, and TarnBench serves one per process "
          "(TarnBench_close it first)");
    return false;
  }
  // The callback is set before RefuseMode runs, so a bad mode is reported through this call's own
  // log.
  logCallback = log;
  std::memset(&core, 0, sizeof core);
  std::memset(&device, 0, sizeof device);
  // Every failure leaves the bridge closed (InitBridge gives back what it opened).
  const bool opened = !RefuseMode(mode) && quillon_hpd_initialize(&core) && [mode] {
    device.mode = static_cast<uint32_t>(mode);
    StartClock(mode);
    core.device = &device;
    return InitBridge(&device, &core);
  }();
  if (!opened) {
    // Releases the slot so that a later TarnBench_open can try again.
    sensorOpen = false;
    return false;
  }
  quillon_hpd_set_sweep_mode(&core, 1);
  quillon_hpd_set_recording_enabled(&core, true);
  return true;
}

// Sets up a caller-owned device and context. This path does not claim the process-wide slot and
// does not touch core.
bool TarnBench_init(tarnbench_device_t* dev, quillon_hpd_context_t* linked, int mode) {
  if (dev == nullptr || linked == nullptr || RefuseMode(mode)) return false;
  dev->mode = static_cast<uint32_t>(mode);
  linked->device = dev;
  StartClock(mode);
  return InitBridge(dev, linked);
}

bool TarnBench_setConfiguration(const void* data, size_t length) {
  return quillon_hpd_set_configuration(&core, data, length);
}

// Tries up to three non-forced boots without a power cycle and stops at the first success. The
// result is the sample id from the last status read that succeeded, or 0 if none did.
uint64_t TarnBench_getTarnSampleId(void) {
  uint32_t sampleId = 0;  // what the last status read that succeeded gave
  for (int attempt = 0; attempt < kBootTries; ++attempt)
    if (UploadControllerFirmware(&core, false, false, &sampleId) == 0) break;
  return sampleId;
}

// Rebuilds every field on each call from core's current hash and sample id. The returned text is
// "v" with the major, minor and patch numbers joined by underscores.
const char* TarnBench_getVersion(void) {
  tarnbench_configuration_code(core.configuration_hash, configurationCode);
  std::snprintf(sampleIdText, sizeof sampleIdText, "%08x", core.sample_id);
  std::snprintf(designator, sizeof designator, "TarnBasso %s-%s", sampleIdText, configurationCode);
  version.build_text = "3.2.1.153";
  version.major = 3;
  version.minor = 2;
  version.patch = 1;
  version.reserved = 0;
  version.build = 153;
  version.sample_id = core.sample_id;
  version.configuration_code = configurationCode;
  version.sample_id_text = sampleIdText;
  version.identity = "Quillon HPD v3_2_1";
  version.company = "Quillon Sensing";
  version.designator = designator;
  version.requested_set = core.requested_set;
  version.firmware_length = TARN_CONTROLLER_FIRMWARE_BYTES;
  std::snprintf(versionText, sizeof versionText, "v%d_%d_%d", version.major, version.minor, version.patch);
  return versionText;
}

bool TarnBench_start(void) {
  if (!quillon_hpd_activate(&core)) return false;
  const uint64_t period = quillon_hpd_get_frame_period(&core);
  if (simulatedClock) {
    // The simulated clock moves only with sleeps: reach the boundary in 1 ms steps.
    while (simulatedNow % period != 0) quillon_hpd_sleep_ms(1);
  } else {
    // Spin to the next boundary (or onto it: a millisecond the spin missed does not cost a frame).
    const uint64_t begin = Now();
    // Rounds up to a multiple of the period. For example, with a period of 50, a begin of 1020
    // gives 1050 and a begin of 1000 stays at 1000.
    const uint64_t boundary = (begin + period - 1) / period * period;
    while (Now() < boundary) Quillon::Platform::Clock().Yield();
  }
  const uint64_t now = Now();
  if (!quillon_hpd_prepare_process(&core, now)) return false;
  // The first deadline is one period after the prepare step.
  deadline = now + period;
  return true;
}

// Waits in 1 ms steps until the deadline.
bool TarnBench_waitForData(void) {
  while (Now() < deadline) quillon_hpd_sleep_ms(1);
  const uint64_t t = Now();
  // The next deadline is taken from the wake-up time before processing, so processing time does
  // not push the schedule later.
  deadline = t + quillon_hpd_get_frame_period(&core);
  if (!quillon_hpd_process(&core, t)) return false;
  // Preparation for the next frame starts only after this frame has been processed successfully.
  return quillon_hpd_prepare_process(&core, Now());
}

// Returns the number of bytes written, always a whole number of records. A buffer shorter than one
// record gets 0, and with 319-byte records a 700-byte buffer receives two records, or 638 bytes.
size_t TarnBench_getRecordingData(void* buffer, size_t length) {
  if (buffer == nullptr || length < TARNBENCH_RECORD_BYTES) return 0;
  size_t written = 0;
  quillon_hpd_ring_entry_t entry;
  // Room first: an entry is taken only when its whole record fits.
  while (length - written >= TARNBENCH_RECORD_BYTES && quillon_hpd_ring_take(&core, &entry)) {
    ToRecord(entry, static_cast<uint8_t*>(buffer) + written);
    written += TARNBENCH_RECORD_BYTES;
  }
  return written;
}

void TarnBench_close(void) {
  // Deactivates the core first. A bridge is then closed only if its handle is open, and the
  // simulator has nothing to close.
  quillon_hpd_deactivate(&core);
  // The bridge functions give the bridge back whatever fails on the way.
  if (device.mode == TARNBENCH_MODE_FT232H && device.bridge.ftdi.handle != nullptr)
    ftdi_close(&device.bridge.ftdi);
  else if (device.mode == TARNBENCH_MODE_FT4222 && device.bridge.ft4222.i2c_handle != nullptr)
    ft4222_close(&device.bridge.ft4222);
  // Frees the slot so that TarnBench_open can run again.
  sensorOpen = false;
}

uint64_t TarnBench_get_time(void) { return Now(); }

void TarnBench_set_data(tarnbench_device_t* dev, const void* data, uint32_t length) {
  // A null dev means the process-wide device. Modes other than the simulator ignore the data.
  tarnbench_device_t* d = dev != nullptr ? dev : &device;
  if (d->mode == TARNBENCH_MODE_SIMULATOR) TarnSim_set_data(&d->bridge.sim, data, length);
}

bool TarnBench_is_interrupt_asserted(tarnbench_device_t* dev) {
  tarnbench_device_t* d = dev != nullptr ? dev : &device;
  switch (d->mode) {
    case TARNBENCH_MODE_FT232H: {
      // The pin is active low: only a successful read of level 0 counts as asserted, and a failed
      // pin read gives false.
      uint8_t level = 1;
      return ftdi_interrupt_pin_state(&d->bridge.ftdi, &level) && level == 0;
    }
    case TARNBENCH_MODE_FT4222:
      ft4222_interrupt_pin_state();
      return true;
    default:
      return TarnSim_is_interrupt_asserted(&d->bridge.sim);
  }
}

// --- the presence core's platform functions (exported: a client holding its own contexts links them) ---

TARNBENCH_EXPORT bool quillon_hpd_read_sensor_data(quillon_hpd_context_t* context, uint8_t* buffer, size_t length) {
  // Zeroes the buffer first, so failed reads leave zeros. Unlike the controller_* functions, this
  // returns true on success.
  if (buffer == nullptr) return false;
  std::memset(buffer, 0, length);
  tarnbench_device_t* dev = DeviceOf(context);
  if (dev == nullptr) return false;
  for (int attempt = 0; attempt < kTransferAttempts; ++attempt)
    if (ReadOnce(dev, buffer, length)) return true;
  return false;
}

TARNBENCH_EXPORT bool quillon_hpd_write_sensor_data(quillon_hpd_context_t* context, const uint8_t* bytes,
                                                    size_t length) {
  tarnbench_device_t* dev = DeviceOf(context);
  // A null device, null bytes or zero length fail without any transfer. Otherwise up to three
  // attempts are made, and true means success.
  if (dev == nullptr || bytes == nullptr || length == 0) return false;
  for (int attempt = 0; attempt < kTransferAttempts; ++attempt)
    if (WriteOnce(dev, bytes, length)) return true;
  return false;
}

TARNBENCH_EXPORT int quillon_hpd_write_gpio(quillon_hpd_context_t* context, int gpio, uint8_t level) {
  tarnbench_device_t* dev = DeviceOf(context);
  // Always returns 0, whether or not the line was driven.
  if (gpio != 0 || dev == nullptr) return 0;  // only the sensor's enable line is served
  switch (dev->mode) {
    case TARNBENCH_MODE_SIMULATOR:
      TarnSim_set_enabled(&dev->bridge.sim, level);
      break;
    case TARNBENCH_MODE_FT4222:
      level ? ft4222_power_on() : ft4222_power_off();
      break;
    default:
      level ? ftdi_power_on(&dev->bridge.ftdi) : ftdi_power_off(&dev->bridge.ftdi);
      break;
  }
  return 0;
}

TARNBENCH_EXPORT void quillon_hpd_sleep_ms(uint32_t ms) {
  // In the simulator, sleeping is what moves time forward. This is what lets the wait loops in
  // TarnBench_start and TarnBench_waitForData end.
  if (simulatedClock)
    simulatedNow += ms;
  else
    Quillon::Platform::SleepMilliseconds(ms);
}

TARNBENCH_EXPORT void quillon_hpd_log_message(quillon_hpd_context_t* context, uint32_t level, const char* text) {
  // Messages are dropped when no callback is set or the text is null.
  if (logCallback != nullptr && text != nullptr) logCallback(level, text);
}

}  // extern "C"
