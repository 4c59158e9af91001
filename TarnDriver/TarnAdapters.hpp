#pragma once
// The Tarn driver over an FT4222 bridge: the SPI and I2C bus adapters with their byte protocols,
// the recursive timed chip lock, the process-wide service of 10 periodic timer threads, the
// chip-interrupt hand-over and the creation and release of a ready driver.
//
// SPI adapter (register write [a | 0x80, v]; register read writes [a] and reads one byte):
//   indirect read [0x8F, a, space] then register 0x11; indirect write [0x8F, a | 0x80, space, v];
//   command [0x8F, c | 0x80, 0x03, 0xFF]; frame counter: command 9, then [0x11] and 4 bytes;
//   frame: PIF 0x1D := 0xFF, then [0x05] and the frame's bytes; the microcontroller memory through
//   the FIFO registers 0x97-0x9A (mode, address high and low, run), 0x93 (data in), 0x14 (status,
//   bit 2: data waiting) and 0x15 (data out).
// I2C adapter (every write followed by 200 us): [0x01, high, low] sets the memory address (0x8000 +
//   a: PIF a, 0x8080 + a: XIF a); [0x02, n, bytes...] writes there; [0x03] starts the uploaded
//   program; [0x10, a | 0x80, v] / [0x10, a] write / request an MCU register; [0x11, c] a command
//   (14: capture a frame, which the following read returns).
#include <cstdint>

#include "TarnDriver/TarnDriver.hpp"

namespace Quillon {

class SpiChipInterface;
class I2cChipInterface;

// --- chip lock -----------------------------------------------------------------------------------

// Creates a lock object and fills `ops` with tarn_lock, tarn_unlock, it and a time-out of 1000 us.
void tarn_lock_init(tarn_lock_ops* ops);
// Destroys the object of a record tarn_lock_init filled and clears the record.
void tarn_lock_destroy(tarn_lock_ops* ops);
// Recursive for its owner thread; others wait up to `timeoutMicroseconds` (1 when they could not take it).
int tarn_lock(void* object, uint32_t timeoutMicroseconds);
void tarn_unlock(void* object);

// --- timer service -------------------------------------------------------------------------------

inline constexpr int kTarnTimerSlots = 10;
inline constexpr uint32_t kTarnTimerIdlePeriod = 100000000;  // ns, a disabled timer's period

// Takes the lowest free slot and starts its thread (disabled, period 100,000,000 ns): 0. With every
// slot taken, 1 and no handle (`timer->slot` stays -1). A thread that cannot start throws
// std::system_error.
int tarn_timer_create(tarn_timer* timer, tarn_callback callback, void* argument);
// hz > 0: period round(1e9 / hz) ns and enabled; 0: disabled, period 100,000,000 ns. The previous period.
uint32_t tarn_timer_set_frequency(tarn_timer* timer, uint32_t hz);
// Stops and joins the slot's thread (woken at once) and frees the slot. From the timer's own thread,
// or for a handle without a thread: std::system_error.
int tarn_timer_delete(tarn_timer* timer);
// The slot's current period in ns and whether it is enabled (tests).
uint32_t tarn_timer_period(const tarn_timer* timer);
bool tarn_timer_enabled(const tarn_timer* timer);
int tarn_timer_free_slots();

// The timer operations handed to the driver, in record order.
const tarn_timer_ops* tarn_ft4222_timer_ops();

// --- adapters and drivers ------------------------------------------------------------------------

inline constexpr uint32_t kTarnPlatformFt4222 = 1;

// A driver over FT4222 SPI (`clock` Hz) or I2C (`busFrequency` Hz, 7-bit `address`): bridge opened,
// chip started up and paced from the interrupt line (SPI) or the frame-ready timer (I2C). A platform
// other than 1 throws std::runtime_error "Interface not supported" before any bus access; failures
// of the bridge throw; a failed start-up or too few free timer slots log one Error line, release
// everything made so far and give null.
tarndriver* tarndriver_create_spi(uint32_t platform, uint32_t clock);
tarndriver* tarndriver_create_i2c(uint32_t platform, uint32_t busFrequency, uint8_t address);
// Releases a driver of the two functions above: timers, lock, read buffer, chip interface, adapter.
void tarndriver_destroy(tarndriver* driver);
// A read buffer of frame length + 1 bytes (none for 0).
void tarn_resize_read_buffer(tarndriver* driver);

// The adapters on their own, over a chip interface the caller made (tests; the creation functions
// use them). The adapter owns the interface.
tarn_hal* tarn_hal_init_spi(SpiChipInterface* spi);
tarn_hal* tarn_hal_init_i2c(I2cChipInterface* i2c);
void tarn_hal_release(tarn_hal* hal);
tarn_lock_ops* tarn_hal_lock(tarn_hal* hal);
// The frames an I2C adapter has read, across all of them (what it reports as the frame counter).
uint32_t tarn_i2c_frames_read();

}  // namespace Quillon
