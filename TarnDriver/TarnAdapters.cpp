// The Tarn driver's bus adapters over FT4222 chip interfaces, its chip lock, timer service and
// interrupt hand-over, and the creation and release of a ready driver.
#include "TarnDriver/TarnAdapters.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "ChipInterface/ChipInterface.hpp"
#include "ChipInterface/FT4222ChipInterface.hpp"
#include "Common/Log.hpp"
#include "Core/ForcedUnwind.hpp"
#include "TarnDriver/TarnFirmware.hpp"

namespace Quillon {
namespace {

// --- the chip lock ---------------------------------------------------------------------------------

struct LockObject {
  std::mutex mutex;
  std::condition_variable released;
  // How many times `owner` holds the lock; 0 means free.
  int count = 0;
  std::thread::id owner;
};

// --- the adapter -----------------------------------------------------------------------------------

// Attempts of the interrupt hand-over to take the chip lock (each waits the lock's time-out). The
// watcher holds the bridge's port lock meanwhile, and a chip-lock holder may be waiting for that
// port lock (SetEnable, ReadInterrupt): the hand-over gives up rather than wait for ever.
constexpr int kInterruptLockAttempts = 1000;

// Extends the driver's tarn_hal with what this file needs. The driver sees only the base, and
// Adapter casts back, which is valid only for hals made by NewAdapter.
struct TarnAdapter : tarn_hal {
  // Owns the interface. Depending on the bus, either spi or i2c aliases the same object with its
  // bus type; only the matching pointer is set.
  std::unique_ptr<ChipInterface> chip;
  SpiChipInterface* spi = nullptr;
  I2cChipInterface* i2c = nullptr;
  // FillSpi sets it to 16 bytes and tarn_resize_read_buffer to frameLength + 1. Over I2C it starts
  // empty.
  std::vector<uint8_t> buffer;  // the read buffer
  tarn_lock_ops lock;
  // The chip-interrupt function and argument the driver installs; under the chip lock.
  tarn_callback interruptFunction = nullptr;
  void* interruptArgument = nullptr;

  // tarn_lock_destroy zeroes the ops, so the lock is destroyed only once whichever path frees the
  // adapter. An adapter dropped by its unique_ptr before StartDriver relies on this destructor.
  ~TarnAdapter() {
    if (lock.object != nullptr) tarn_lock_destroy(&lock);
  }
};

TarnAdapter* Adapter(tarn_hal* hal) { return static_cast<TarnAdapter*>(hal); }

// Counts I2C frames read by every adapter in the process. The I2C frame counter reports this
// count, not a value read from the chip.
std::atomic<uint32_t> i2cFramesRead{0};

// A bus primitive: 0, or 1 after logging the interface's failure.
template <class Call>
CORVANE_CATCHES_FORCED_UNWIND int Bus(Call call) {
  // abi::__forced_unwind is rethrown so a cancelled thread keeps unwinding. Any other
  // std::exception becomes status 1 with an Error line, so interface exceptions never reach the
  // driver.
  try {
    call();
    return 0;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    CVLOG(LogLevel::Error) << "FT4222 error: " << e.what();
    return 1;
  }
}

int Delay(tarn_hal* hal, uint32_t microseconds) {
  return Bus([&] { Adapter(hal)->chip->DelayMicroseconds(microseconds); });
}

int SetEnable(tarn_hal* hal, bool on) {
  return Bus([&] { Adapter(hal)->chip->SetEnable(on); });
}

// The driver's not-supported status; used as the first entry of the timer table.
int NotSupported() { return KOS_ERROR_TARNDRIVER_NOT_SUPPORTED; }

// --- SPI ---

int SpiTransfer(tarn_hal* hal, const uint8_t* write, uint32_t writeLength, uint8_t* read, uint32_t readLength) {
  return Bus([&] { Adapter(hal)->spi->Transfer(write, writeLength, read, readLength); });
}

int SpiSend(tarn_hal* hal, std::initializer_list<uint8_t> bytes) {
  return SpiTransfer(hal, bytes.begin(), static_cast<uint32_t>(bytes.size()), nullptr, 0);
}

int SpiRegisterWrite(tarn_hal* hal, uint8_t address, uint8_t value) {
  // The top bit of the address byte marks a write, so register 0x05 is sent as 0x85.
  return SpiSend(hal, {static_cast<uint8_t>(address | 0x80), value});
}

// Sends the address byte, then reads one byte back in the same transfer.
int SpiRegisterRead(tarn_hal* hal, uint8_t address, uint8_t* value) { return SpiTransfer(hal, &address, 1, value, 1); }

int SpiCheck(tarn_hal* hal) {
  // Both start opposite to the expected values, so a read that leaves its byte untouched fails the
  // check.
  uint8_t one = 0, zero = 0xFF;
  if (SpiRegisterRead(hal, 0x01, &one) != 0 || SpiRegisterRead(hal, 0x00, &zero) != 0) return 1;
  // Passes only when register 1 reads 0xFF and register 0 reads 0x00.
  return one == 0xFF && zero == 0x00 ? 0 : 1;
}

int SpiIndirectRead(tarn_hal* hal, uint8_t space, uint8_t address, uint8_t* value) {
  // A nonzero status from the send is returned unchanged; otherwise the result is read from
  // register 0x11.
  if (const int status = SpiSend(hal, {0x8F, address, space})) return status;
  return SpiRegisterRead(hal, 0x11, value);
}

int SpiIndirectWrite(tarn_hal* hal, uint8_t space, uint8_t address, uint8_t value) {
  // One 4-byte message. The write sets the address's top bit, while the indirect read does not.
  return SpiSend(hal, {0x8F, static_cast<uint8_t>(address | 0x80), space, value});
}

// Spaces 0, 1 and 2 select the three indirect areas for pif, xif and mcu.
int SpiPifRead(tarn_hal* hal, uint8_t a, uint8_t* v) { return SpiIndirectRead(hal, 0, a, v); }
int SpiPifWrite(tarn_hal* hal, uint8_t a, uint8_t v) { return SpiIndirectWrite(hal, 0, a, v); }
int SpiXifRead(tarn_hal* hal, uint8_t a, uint8_t* v) { return SpiIndirectRead(hal, 1, a, v); }
int SpiXifWrite(tarn_hal* hal, uint8_t a, uint8_t v) { return SpiIndirectWrite(hal, 1, a, v); }
int SpiMcuRead(tarn_hal* hal, uint8_t a, uint8_t* v) { return SpiIndirectRead(hal, 2, a, v); }
int SpiMcuWrite(tarn_hal* hal, uint8_t a, uint8_t v) { return SpiIndirectWrite(hal, 2, a, v); }

int SpiCommand(tarn_hal* hal, uint8_t code) {
  // The code goes with its top bit set, so command 9 is sent as 8F 89 03 FF.
  return SpiSend(hal, {0x8F, static_cast<uint8_t>(code | 0x80), 0x03, 0xFF});
}

int SpiReadFrameCounter(tarn_hal* hal, uint32_t* counter) {
  if (const int status = SpiCommand(hal, 9)) return status;
  const uint8_t address = 0x11;
  uint8_t bytes[4] = {};
  if (const int status = SpiTransfer(hal, &address, 1, bytes, 4)) return status;
  *counter = uint32_t{bytes[0]} | (uint32_t{bytes[1]} << 8) | (uint32_t{bytes[2]} << 16) | (uint32_t{bytes[3]} << 24);
  return 0;
}

int SpiReadFrame(tarn_hal* hal, uint32_t length, const uint8_t** frame) {
  TarnAdapter* adapter = Adapter(hal);
  // The empty check comes first because size() - 1 would wrap on an empty buffer and let any
  // length through. Otherwise the length is at most size - 1; with the 16-byte SPI buffer that is
  // 15.
  if (adapter->buffer.empty() || length > adapter->buffer.size() - 1) return KOS_ERROR_TARNDRIVER_BUFFER_TO_SMALL;
  SpiPifWrite(hal, 0x1D, 0xFF);
  const uint8_t address = 0x05;
  // Reads `length` bytes from register 0x05 into the adapter's buffer. *frame then points into
  // that buffer until the next read or resize.
  if (const int status = SpiTransfer(hal, &address, 1, adapter->buffer.data(), length)) return status;
  *frame = adapter->buffer.data();
  return 0;
}

// Empties the microcontroller memory's read FIFO: at most 33 rounds.
int SpiDrainFifo(tarn_hal* hal) {
  uint8_t status = 0;
  if (const int s = SpiRegisterRead(hal, 0x14, &status)) return s;
  // While bit 0x04 of register 0x14 is set, one byte is read from 0x15 and the status is read
  // again. At most 33 bytes are discarded; if the bit is still set after that, the drain fails
  // with the timeout status.
  for (int round = 0; (status & 0x04) != 0; ++round) {
    if (round == 33) return KOS_ERROR_TARNDRIVER_SRAM_FIFO_TIMEOUT_FAIL;
    uint8_t ignored = 0;
    if (const int s = SpiRegisterRead(hal, 0x15, &ignored)) return s;
    if (const int s = SpiRegisterRead(hal, 0x14, &status)) return s;
  }
  return 0;
}

int SpiReadSampleId(tarn_hal* hal, uint32_t* sampleId) {
  // Three register writes in this order; the first failure ends the read.
  for (const auto& [address, value] : {std::pair<uint8_t, uint8_t>{0x19, 0xFB}, {0x18, 0xFF}, {0x17, 0x00}}) {
    if (const int status = SpiRegisterWrite(hal, address, value)) return status;
  }
  if (const int status = SpiDrainFifo(hal)) return status;
  if (const int status = SpiRegisterWrite(hal, 0x17, 0x02)) return status;
  uint32_t id = 0;
  // Four byte reads from 0x15, least significant first: 78 56 34 12 give 0x12345678.
  for (int i = 0; i < 4; ++i) {
    uint8_t byte = 0;
    if (const int status = SpiRegisterRead(hal, 0x15, &byte)) return status;
    id |= uint32_t{byte} << (8 * i);
  }
  // Register 0x17 is set back to 0x00 before success; an error in the loop returns without that
  // write.
  if (const int status = SpiRegisterWrite(hal, 0x17, 0x00)) return status;
  *sampleId = id;
  return 0;
}

int SpiFifoAtZero(tarn_hal* hal, uint8_t mode) {
  for (const auto& [address, value] : {std::pair<uint8_t, uint8_t>{0x19, 0x00}, {0x18, 0x00}, {0x17, mode}}) {
    if (const int status = SpiRegisterWrite(hal, address, value)) return status;
  }
  return 0;
}

int SpiUpload(tarn_hal* hal, const uint8_t* data, uint32_t length) {
  if (const int status = SpiFifoAtZero(hal, 0x01)) return status;
  for (uint32_t i = 0; i < length; ++i) {
    // One two-byte register write per image byte, so a 1,000-byte image takes 1,000 transfers.
    if (const int status = SpiRegisterWrite(hal, 0x13, data[i])) return status;
  }
  return 0;
}

int SpiVerify(tarn_hal* hal, const uint8_t* data, uint32_t length) {
  if (const int status = SpiFifoAtZero(hal, 0x00)) return status;
  if (const int status = SpiDrainFifo(hal)) return status;
  if (const int status = SpiRegisterWrite(hal, 0x17, 0x02)) return status;
  bool differs = false;
  // Reads and compares every byte even after a difference. Register 0x17 is written back to 0x00
  // before a mismatch is reported.
  for (uint32_t i = 0; i < length; ++i) {
    uint8_t byte = 0;
    if (const int status = SpiRegisterRead(hal, 0x15, &byte)) return status;
    differs |= byte != data[i];
  }
  if (const int status = SpiRegisterWrite(hal, 0x17, 0x00)) return status;
  return differs ? KOS_ERROR_TARNDRIVER_8051_VERIFY_FAIL : 0;
}

int SpiUploadAndVerify(tarn_hal* hal, const uint8_t* data, uint32_t length) {
  if (const int status = SpiUpload(hal, data, length)) return status;
  // Writes 0x00 to register 0x1A between the upload and the verify.
  if (const int status = SpiRegisterWrite(hal, 0x1A, 0x00)) return status;
  return SpiVerify(hal, data, length);
}

int SpiUploadBuiltin(tarn_hal* hal) {
  const std::span<const uint8_t> image = TarnSpiFirmware();
  return SpiUploadAndVerify(hal, image.data(), static_cast<uint32_t>(image.size()));
}

int SpiBurstWrite(tarn_hal* hal, uint8_t address, const uint8_t* bytes, uint32_t length) {
  // The message is the address byte plus at most 38 data bytes. 39 or more data bytes are refused
  // before anything is sent.
  if (length + 1 >= 40) return KOS_ERROR_TARNDRIVER_BUFFER_TO_SMALL;
  std::array<uint8_t, 40> message{};
  message[0] = static_cast<uint8_t>(address | 0x80);
  for (uint32_t i = 0; i < length; ++i) message[i + 1] = bytes[i];
  return SpiTransfer(hal, message.data(), length + 1, nullptr, 0);
}

int SpiBurstRead(tarn_hal* hal, uint8_t address, uint8_t* bytes, uint32_t length) {
  return SpiTransfer(hal, &address, 1, bytes, length);
}

// Raw transfers are refused over SPI.
int SpiRawWrite(tarn_hal*, const uint8_t*, uint32_t) { return KOS_ERROR_TARNDRIVER_NOT_SUPPORTED; }
int SpiRawRead(tarn_hal*, uint8_t*, uint32_t) { return KOS_ERROR_TARNDRIVER_NOT_SUPPORTED; }

// --- I2C ---

int I2cWriteBytes(tarn_hal* hal, const uint8_t* bytes, uint32_t length) {
  return Bus([&] { Adapter(hal)->i2c->Transfer(bytes, length, nullptr, 0); });
}

int I2cReadBytes(tarn_hal* hal, uint8_t* bytes, uint32_t length) {
  return Bus([&] { Adapter(hal)->i2c->Transfer(nullptr, 0, bytes, length); });
}

// One message, then the 200 us the chip needs after each.
int I2cMessage(tarn_hal* hal, const uint8_t* bytes, uint32_t length) {
  const int status = I2cWriteBytes(hal, bytes, length);
  // The 200 us wait runs even after a failed write. The write's status wins over the wait's.
  const int delayed = Delay(hal, 200);
  return status != 0 ? status : delayed;
}

int I2cSend(tarn_hal* hal, std::initializer_list<uint8_t> bytes) {
  return I2cMessage(hal, bytes.begin(), static_cast<uint32_t>(bytes.size()));
}

// Sends a single 0x00 byte; success only means the write went through.
int I2cCheck(tarn_hal* hal) { return I2cSend(hal, {0x00}); }

int I2cMemoryRead(tarn_hal* hal, uint8_t low, uint8_t* value) {
  // Sends 01 80 <low>, then reads one byte.
  if (const int status = I2cSend(hal, {0x01, 0x80, low})) return status;
  return I2cReadBytes(hal, value, 1);
}

int I2cMemoryWrite(tarn_hal* hal, uint8_t low, uint8_t value) {
  if (const int status = I2cSend(hal, {0x01, 0x80, low})) return status;
  return I2cSend(hal, {0x02, 0x01, value});
}

int I2cPifRead(tarn_hal* hal, uint8_t a, uint8_t* v) { return I2cMemoryRead(hal, a, v); }
int I2cPifWrite(tarn_hal* hal, uint8_t a, uint8_t v) { return I2cMemoryWrite(hal, a, v); }
// The XIF variants set the top bit of the low byte, so 0x10 becomes 0x90.
int I2cXifRead(tarn_hal* hal, uint8_t a, uint8_t* v) { return I2cMemoryRead(hal, static_cast<uint8_t>(a | 0x80), v); }
int I2cXifWrite(tarn_hal* hal, uint8_t a, uint8_t v) { return I2cMemoryWrite(hal, static_cast<uint8_t>(a | 0x80), v); }

int I2cMcuWrite(tarn_hal* hal, uint8_t a, uint8_t v) { return I2cSend(hal, {0x10, static_cast<uint8_t>(a | 0x80), v}); }

int I2cMcuRead(tarn_hal* hal, uint8_t a, uint8_t* v) {
  if (const int status = I2cSend(hal, {0x10, a})) return status;
  // Waits 1,000 us between the request and the read.
  if (const int status = Delay(hal, 1000)) return status;
  return I2cReadBytes(hal, v, 1);
}

int I2cCommand(tarn_hal* hal, uint8_t code) { return I2cSend(hal, {0x11, code}); }

int I2cReadFrameCounter(tarn_hal*, uint32_t* counter) {
  *counter = i2cFramesRead.load();
  return 0;
}

int I2cReadFrame(tarn_hal* hal, uint32_t length, const uint8_t** frame) {
  TarnAdapter* adapter = Adapter(hal);
  // Unlike SPI, no spare byte is needed, so the length may equal the buffer size. Before
  // tarn_resize_read_buffer the I2C buffer is empty, so any nonzero length is refused.
  if (length > adapter->buffer.size()) return KOS_ERROR_TARNDRIVER_BUFFER_TO_SMALL;
  if (const int status = I2cCommand(hal, 14)) return status;
  if (const int status = I2cReadBytes(hal, adapter->buffer.data(), length)) return status;
  // Counted only after a successful read.
  i2cFramesRead.fetch_add(1);
  *frame = adapter->buffer.data();
  return 0;
}

int I2cReadSampleId(tarn_hal* hal, uint32_t* sampleId) {
  // One message, then the id is read one byte at a time, least significant first.
  if (const int status = I2cSend(hal, {0x01, 0xFF, 0xFB})) return status;
  uint32_t id = 0;
  for (int i = 0; i < 4; ++i) {
    uint8_t byte = 0;
    if (const int status = I2cReadBytes(hal, &byte, 1)) return status;
    id |= uint32_t{byte} << (8 * i);
  }
  *sampleId = id;
  return 0;
}

int I2cUpload(tarn_hal* hal, const uint8_t* data, uint32_t length) {
  for (uint32_t at = 0; at < length; at += 8) {
    // Each 8-byte block is preceded by its offset, high byte then low. Only the low 16 bits of the
    // offset are sent.
    if (const int status = I2cSend(hal, {0x01, static_cast<uint8_t>(at >> 8), static_cast<uint8_t>(at & 0xFF)})) {
      return status;
    }
    // Always a 10-byte message: 02 08 and eight data bytes. The last block is zero-filled, so a
    // 20-byte image sends blocks at 0, 8 and 16, the last with 4 data bytes and 4 zeros.
    std::array<uint8_t, 10> block{0x02, 0x08};
    for (uint32_t i = 0; i < 8 && at + i < length; ++i) block[2 + i] = data[at + i];
    if (const int status = I2cMessage(hal, block.data(), static_cast<uint32_t>(block.size()))) return status;
  }
  return 0;
}

int I2cVerify(tarn_hal* hal, const uint8_t* data, uint32_t length) {
  // Reads from offset 0, one byte per read, and compares the whole length even after a difference.
  if (const int status = I2cSend(hal, {0x01, 0x00, 0x00})) return status;
  bool differs = false;
  for (uint32_t i = 0; i < length; ++i) {
    uint8_t byte = 0;
    if (const int status = I2cReadBytes(hal, &byte, 1)) return status;
    differs |= byte != data[i];
  }
  return differs ? KOS_ERROR_TARNDRIVER_8051_VERIFY_FAIL : 0;
}

int I2cUploadAndVerify(tarn_hal* hal, const uint8_t* data, uint32_t length) {
  if (const int status = I2cUpload(hal, data, length)) return status;
  if (const int status = I2cVerify(hal, data, length)) return status;
  // Only after a clean verify: 0x03 is sent, followed by a 1,000 us wait.
  if (const int status = I2cSend(hal, {0x03})) return status;
  return Delay(hal, 1000);
}

int I2cUploadBuiltin(tarn_hal* hal) {
  const std::span<const uint8_t> image = TarnI2cFirmware();
  return I2cUploadAndVerify(hal, image.data(), static_cast<uint32_t>(image.size()));
}

int I2cNotSupported3(tarn_hal*, uint8_t, uint8_t) { return KOS_ERROR_TARNDRIVER_NOT_SUPPORTED; }
int I2cNotSupportedRead(tarn_hal*, uint8_t, uint8_t*) { return KOS_ERROR_TARNDRIVER_NOT_SUPPORTED; }
int I2cNotSupportedBurstWrite(tarn_hal*, uint8_t, const uint8_t*, uint32_t) {
  return KOS_ERROR_TARNDRIVER_NOT_SUPPORTED;
}
int I2cNotSupportedBurstRead(tarn_hal*, uint8_t, uint8_t*, uint32_t) { return KOS_ERROR_TARNDRIVER_NOT_SUPPORTED; }

// Raw access is the plain write or read, without I2cMessage's 200 us wait.
int I2cRawWrite(tarn_hal* hal, const uint8_t* bytes, uint32_t length) { return I2cWriteBytes(hal, bytes, length); }
int I2cRawRead(tarn_hal* hal, uint8_t* bytes, uint32_t length) { return I2cReadBytes(hal, bytes, length); }

std::unique_ptr<TarnAdapter> NewAdapter() {
  // The part both buses share; FillSpi or FillI2c adds the bus.
  auto adapter = std::make_unique<TarnAdapter>();
  // The lock exists from here on, so destroying the adapter at any later point frees it.
  tarn_lock_init(&adapter->lock);
  adapter->delay = Delay;
  adapter->set_enable = SetEnable;
  return adapter;
}

void FillSpi(TarnAdapter& a, SpiChipInterface* spi) {
  a.spi = spi;
  // The adapter takes ownership of the interface.
  a.chip.reset(spi);
  a.transfer = SpiTransfer;
  a.check = SpiCheck;
  a.read_frame_counter = SpiReadFrameCounter;
  a.read_frame = SpiReadFrame;
  a.pif_read = SpiPifRead;
  a.pif_write = SpiPifWrite;
  a.xif_read = SpiXifRead;
  a.xif_write = SpiXifWrite;
  a.mcu_write = SpiMcuWrite;
  a.mcu_read = SpiMcuRead;
  a.command = SpiCommand;
  a.upload_builtin_and_verify = SpiUploadBuiltin;
  a.upload = SpiUpload;
  a.upload_and_verify = SpiUploadAndVerify;
  a.verify = SpiVerify;
  a.read_sample_id = SpiReadSampleId;
  a.register_write = SpiRegisterWrite;
  a.register_read = SpiRegisterRead;
  a.burst_write = SpiBurstWrite;
  a.burst_read = SpiBurstRead;
  a.raw_write = SpiRawWrite;
  a.raw_read = SpiRawRead;
  // 16 bytes until tarn_resize_read_buffer sizes the buffer to the frame.
  a.buffer.assign(16, 0);
}

void FillI2c(TarnAdapter& a, I2cChipInterface* i2c) {
  a.i2c = i2c;
  a.chip.reset(i2c);
  // I2C uses write and read instead of transfer, and its register and burst entries report not
  // supported.
  a.write = I2cWriteBytes;
  a.read = I2cReadBytes;
  a.check = I2cCheck;
  a.read_frame_counter = I2cReadFrameCounter;
  a.read_frame = I2cReadFrame;
  a.pif_read = I2cPifRead;
  a.pif_write = I2cPifWrite;
  a.xif_read = I2cXifRead;
  a.xif_write = I2cXifWrite;
  a.mcu_write = I2cMcuWrite;
  a.mcu_read = I2cMcuRead;
  a.command = I2cCommand;
  a.upload_builtin_and_verify = I2cUploadBuiltin;
  a.upload = I2cUpload;
  a.upload_and_verify = I2cUploadAndVerify;
  a.verify = I2cVerify;
  a.read_sample_id = I2cReadSampleId;
  a.register_write = I2cNotSupported3;
  a.register_read = I2cNotSupportedRead;
  a.burst_write = I2cNotSupportedBurstWrite;
  a.burst_read = I2cNotSupportedBurstRead;
  a.raw_write = I2cRawWrite;
  a.raw_read = I2cRawRead;
}

// --- the timer operations ------------------------------------------------------------------------

int SetInterruptCallback(tarndriver* driver, tarn_callback function, void* argument, uint32_t /*frameLength*/) {
  TarnAdapter* adapter = Adapter(driver->hal);
  // Changed under the chip lock so HandOverInterrupt reads function and argument as a pair.
  // Returns busy if the lock is not taken within its timeout.
  if (tarn_lock(adapter->lock.object, adapter->lock.timeout) != 0) return KOS_ERROR_TARNDRIVER_BUSY;
  adapter->interruptFunction = function;
  adapter->interruptArgument = argument;
  tarn_unlock(adapter->lock.object);
  return 0;
}

int ClearInterruptCallback(tarndriver* driver) { return SetInterruptCallback(driver, nullptr, nullptr, 0); }

void Notify(void* argument) {
  // `argument` must be a tarn_hal; all waiters on its frames condition are woken under the frames
  // mutex.
  tarn_frame_wakeup& wakeup = static_cast<tarn_hal*>(argument)->frames;
  std::lock_guard lock(wakeup.mutex);
  wakeup.ready.notify_all();
}

void Nothing() {}

int DeleteTimer(tarn_timer* timer) { return tarn_timer_delete(timer); }

// Aggregate initialisation is positional, so the order must match tarn_timer_ops's fields.
constexpr tarn_timer_ops kTimerOps{
    NotSupported, SetInterruptCallback, ClearInterruptCallback, tarn_timer_create, DeleteTimer, Notify, Nothing};

// Called on the interrupt watcher's thread for every chip interrupt (SPI).
void HandOverInterrupt(TarnAdapter* adapter) {
  for (int attempt = 0; attempt < kInterruptLockAttempts; ++attempt) {
    // Each attempt waits up to the lock's timeout (1,000 us from tarn_lock_init), so a lock held
    // throughout drops the interrupt after about one second.
    if (tarn_lock(adapter->lock.object, adapter->lock.timeout) != 0) continue;
    const tarn_callback function = adapter->interruptFunction;
    void* const argument = adapter->interruptArgument;
    // The pair is copied under the lock and the callback runs after unlocking, so it runs without
    // the chip lock held.
    tarn_unlock(adapter->lock.object);
    if (function != nullptr) function(argument);
    return;
  }
  CVLOG(LogLevel::Warning) << "Tarn chip interrupt dropped: the chip lock stayed taken for " << kInterruptLockAttempts
                           << " attempts";
}

void Release(TarnAdapter* adapter, tarndriver* driver) {
  // No interrupt may reach the adapter while it goes: the installation waits for a running callback.
  if (adapter->chip) adapter->chip->SetInterruptCallback(nullptr);
  if (driver != nullptr) {
    // Timers go before the driver object is deleted.
    tarndriver_delete_timers(driver);
    delete driver;
  }
  // Zeroes the lock's ops, so ~TarnAdapter does not destroy the lock again.
  tarn_lock_destroy(&adapter->lock);
  adapter->buffer.clear();
  adapter->chip.reset();
  delete adapter;
}

tarndriver* StartDriver(std::unique_ptr<TarnAdapter> owned, bool spi) {
  // Managed by hand from here on. Each failure path calls Release, which deletes the adapter; on
  // success the driver keeps it as its hal.
  TarnAdapter* adapter = owned.release();
  auto* driver = new tarndriver{};
  auto fail = [&](int status) -> tarndriver* {
    CVLOG(LogLevel::Error) << "TarnDriver failure: " << tarndriver_status_name(status) << "(" << status << ")";
    Release(adapter, driver);
    return nullptr;
  };
  try {
    // Any nonzero status logs its name and frees both the adapter and the driver.
    if (const int status = tarndriver_create(driver, &kTimerOps, &adapter->lock, adapter, adapter, 0))
      return fail(status);
    if (const int status = tarndriver_init(driver, true)) return fail(status);
    // SPI: ready from the interrupt, trigger mode 1, fps from the chip timer. I2C: ready from the
    // timer, trigger mode 2, no fps source.
    const uint32_t modes[3] = {spi ? kTarnReadyFromInterrupt : kTarnReadyFromTimer, spi ? 1u : 2u,
                               spi ? kTarnFpsFromChipTimer : kTarnFpsFromNothing};
    if (const int status = tarndriver_set_ready_source(driver, modes[0])) return fail(status);
    if (const int status = tarndriver_set_trigger_mode(driver, modes[1])) return fail(status);
    if (const int status = tarndriver_set_fps_source(driver, modes[2])) return fail(status);
  } catch (...) {
    Release(adapter, driver);
    throw;
  }
  // Only SPI hands interrupts over, and only once every set-up step has succeeded.
  if (spi) adapter->chip->SetInterruptCallback([adapter] { HandOverInterrupt(adapter); });
  return driver;
}

const GpioSettings kHostGpio{TriggerEdge::Rising, true, 17, 22, 27};

void RequireFt4222(uint32_t platform) {
  if (platform != kTarnPlatformFt4222) throw std::runtime_error("Interface not supported");
}

void NoteFirmware(bool placeholder) {
  if (placeholder) {
    CVLOG(LogLevel::Info) << "Tarn microcontroller image: placeholder (no real image built in); only a simulated "
                             "chip runs it";
  }
}

// --- the timer service ---------------------------------------------------------------------------

struct TimerSlot {
  uint8_t id = 0;  // 0: free, else index + 1
  // Period in nanoseconds; tarn_timer_set_frequency derives it as 1e9 / hz.
  std::atomic<uint32_t> period{kTarnTimerIdlePeriod};
  tarn_callback callback = nullptr;
  void* argument = nullptr;
  std::thread thread;
  std::atomic<bool> enabled{false};
  std::atomic<bool> stop{false};
  std::mutex wakeMutex;
  std::condition_variable wake;
};

struct TimerTable {
  std::mutex mutex;
  std::array<TimerSlot, kTarnTimerSlots> slots;
};

// Lives for the whole process and is never destroyed: a timer left running at exit must not meet a
// joinable thread's destructor.
TimerTable& Timers() {
  static TimerTable* table = new TimerTable;
  return *table;
}

TimerSlot* SlotOf(const tarn_timer* timer) {
  // A null timer or an index outside 0..kTarnTimerSlots-1 gives null, which callers treat as no
  // timer.
  if (timer == nullptr || timer->slot < 0 || timer->slot >= kTarnTimerSlots) return nullptr;
  return &Timers().slots[static_cast<size_t>(timer->slot)];
}

// Sleeps to absolute deadlines on the steady clock (no drift from the callback's time); a deadline
// already passed does not sleep. A period change counts from the next deadline; a stop wakes it.
void TimerThread(TimerSlot* slot) {
  const auto start = std::chrono::steady_clock::now();
  // Deadlines are start plus the sum of periods. At 100 Hz (10,000,000 ns) they fall at 10 ms, 20
  // ms, 30 ms; after a callback that overruns, the next wait returns at once.
  uint64_t elapsed = slot->period.load();
  for (;;) {
    {
      std::unique_lock lock(slot->wakeMutex);
      // The predicate ends the wait early only on stop; a spurious wake waits again.
      slot->wake.wait_until(lock, start + std::chrono::nanoseconds(elapsed), [slot] { return slot->stop.load(); });
    }
    if (slot->stop.load()) return;
    // A disabled timer still wakes every period but skips the callback.
    if (slot->enabled.load()) slot->callback(slot->argument);
    elapsed += slot->period.load();
  }
}

}  // namespace

// --- chip lock -----------------------------------------------------------------------------------

void tarn_lock_init(tarn_lock_ops* ops) {
  ops->lock = tarn_lock;
  ops->unlock = tarn_unlock;
  ops->object = new LockObject;
  ops->timeout = 1000;
}

void tarn_lock_destroy(tarn_lock_ops* ops) {
  delete static_cast<LockObject*>(ops->object);
  *ops = tarn_lock_ops{};
}

int tarn_lock(void* object, uint32_t timeoutMicroseconds) {
  auto* lock = static_cast<LockObject*>(object);
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock guard(lock->mutex);
  // Re-entry by the owner only raises the count, without waiting; a count of -1 restarts at 1.
  if (lock->count != 0 && lock->owner == self) {
    lock->count = lock->count == -1 ? 1 : lock->count + 1;
    return 0;
  }
  // The timeout is in microseconds, so the 1,000 from tarn_lock_init is 1 ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(timeoutMicroseconds);
  // Judged by the count at the end, not by the clock: a waiter woken late still takes a free lock.
  if (!lock->released.wait_until(guard, deadline, [lock] { return lock->count == 0; })) return 1;
  lock->owner = self;
  lock->count = 1;
  return 0;
}

void tarn_unlock(void* object) {
  auto* lock = static_cast<LockObject*>(object);
  {
    std::lock_guard guard(lock->mutex);
    // Unlocking a free lock is ignored. Nested locks need as many unlocks before the lock is freed
    // and a waiter woken.
    if (lock->count <= 0) return;
    if (--lock->count != 0) return;
    lock->owner = std::thread::id();
  }
  // One waiter is woken, since only one can take the lock.
  lock->released.notify_one();
}

// --- timer service -------------------------------------------------------------------------------

int tarn_timer_create(tarn_timer* timer, tarn_callback callback, void* argument) {
  TimerTable& table = Timers();
  std::lock_guard lock(table.mutex);
  for (int index = 0; index < kTarnTimerSlots; ++index) {
    TimerSlot& slot = table.slots[static_cast<size_t>(index)];
    // The first free slot wins. The id is index + 1, so 0 can mean free.
    if (slot.id != 0) continue;
    slot.id = static_cast<uint8_t>(index + 1);
    slot.period.store(kTarnTimerIdlePeriod);
    slot.callback = callback;
    slot.argument = argument;
    slot.enabled.store(false);
    slot.stop.store(false);
    try {
      // Started under the table mutex, after all the slot's fields are set.
      slot.thread = std::thread(TimerThread, &slot);
    } catch (...) {
      // If thread creation fails, the slot is freed again and the exception propagates.
      slot.id = 0;
      throw;
    }
    *timer = tarn_timer{tarn_timer_set_frequency, index};
    return 0;
  }
  *timer = tarn_timer{};
  return 1;
}

uint32_t tarn_timer_set_frequency(tarn_timer* timer, uint32_t hz) {
  TimerSlot* slot = SlotOf(timer);
  if (slot == nullptr) return 0;
  // Rounded to the nearest nanosecond: 3 Hz gives (1,000,000,000 + 1) / 3 = 333,333,333 ns. 0 Hz
  // sets the idle period and disables the callback.
  const uint32_t period = hz > 0 ? static_cast<uint32_t>((uint64_t{1000000000} + hz / 2) / hz) : kTarnTimerIdlePeriod;
  const uint32_t previous = slot->period.exchange(period);
  slot->enabled.store(hz > 0);
  return previous;
}

int tarn_timer_delete(tarn_timer* timer) {
  TimerSlot* slot = SlotOf(timer);
  // Throws, rather than returning a status, for an unknown or already deleted timer.
  if (slot == nullptr || !slot->thread.joinable()) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument), "tarn_timer_delete: no timer thread");
  }
  // Joining from the timer's own thread would deadlock, so that case throws.
  if (slot->thread.get_id() == std::this_thread::get_id()) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                            "tarn_timer_delete: called on the timer's own thread");
  }
  {
    std::lock_guard lock(slot->wakeMutex);
    // stop is set under wakeMutex, so the thread cannot check it and then sleep through the
    // notify.
    slot->stop.store(true);
  }
  slot->wake.notify_all();
  slot->thread.join();
  {
    std::lock_guard lock(Timers().mutex);
    // The slot is reset under the table mutex only after the join, so tarn_timer_create cannot
    // reuse it while its thread runs.
    slot->callback = nullptr;
    slot->argument = nullptr;
    slot->enabled.store(false);
    slot->period.store(kTarnTimerIdlePeriod);
    slot->id = 0;
  }
  *timer = tarn_timer{};
  return 0;
}

uint32_t tarn_timer_period(const tarn_timer* timer) {
  const TimerSlot* slot = SlotOf(timer);
  return slot != nullptr ? slot->period.load() : 0;
}

bool tarn_timer_enabled(const tarn_timer* timer) {
  const TimerSlot* slot = SlotOf(timer);
  return slot != nullptr && slot->enabled.load();
}

int tarn_timer_free_slots() {
  TimerTable& table = Timers();
  std::lock_guard lock(table.mutex);
  int free = 0;
  for (const TimerSlot& slot : table.slots) free += slot.id == 0 ? 1 : 0;
  return free;
}

const tarn_timer_ops* tarn_ft4222_timer_ops() { return &kTimerOps; }

// --- adapters and drivers ------------------------------------------------------------------------

tarn_hal* tarn_hal_init_spi(SpiChipInterface* spi) {
  std::unique_ptr<TarnAdapter> adapter = NewAdapter();
  FillSpi(*adapter, spi);
  // The caller owns the result and frees it with tarn_hal_release.
  return adapter.release();
}

tarn_hal* tarn_hal_init_i2c(I2cChipInterface* i2c) {
  std::unique_ptr<TarnAdapter> adapter = NewAdapter();
  FillI2c(*adapter, i2c);
  return adapter.release();
}

void tarn_hal_release(tarn_hal* hal) {
  // Null is accepted; no driver is involved.
  if (hal != nullptr) Release(Adapter(hal), nullptr);
}

tarn_lock_ops* tarn_hal_lock(tarn_hal* hal) { return &Adapter(hal)->lock; }

uint32_t tarn_i2c_frames_read() { return i2cFramesRead.load(); }

tarndriver* tarndriver_create_spi(uint32_t platform, uint32_t clock) {
  std::unique_ptr<TarnAdapter> adapter = NewAdapter();
  // Checked after NewAdapter: a throw here or from the interface creation drops the adapter, and
  // its destructor frees the lock.
  RequireFt4222(platform);
  std::unique_ptr<SpiChipInterface> spi = CreateFt4222SpiInterface(
      SpiSettings{ClockPolarity::Low, ClockPhase::Leading, BitOrder::MsbFirst}, kHostGpio, clock, std::nullopt);
  CVLOG(LogLevel::Debug) << "SPI init OK";
  // The adapter owns the interface from here on.
  FillSpi(*adapter, spi.release());
  NoteFirmware(TarnSpiFirmwareIsPlaceholder());
  // Returns null after freeing everything when a driver set-up step fails.
  return StartDriver(std::move(adapter), true);
}

tarndriver* tarndriver_create_i2c(uint32_t platform, uint32_t busFrequency, uint8_t address) {
  std::unique_ptr<TarnAdapter> adapter = NewAdapter();
  RequireFt4222(platform);
  std::unique_ptr<I2cChipInterface> i2c = CreateFt4222I2cInterface(busFrequency, address, kHostGpio, std::nullopt);
  CVLOG(LogLevel::Debug) << "I2C init OK";
  FillI2c(*adapter, i2c.release());
  NoteFirmware(TarnI2cFirmwareIsPlaceholder());
  return StartDriver(std::move(adapter), false);
}

void tarndriver_destroy(tarndriver* driver) {
  // Null is ignored.
  if (driver == nullptr) return;
  Release(Adapter(driver->hal), driver);
}

void tarn_resize_read_buffer(tarndriver* driver) {
  TarnAdapter* adapter = Adapter(driver->hal);
  const uint32_t length = driver->frameLength;
  adapter->buffer.clear();
  // Frees the old memory before the new size is allocated.
  adapter->buffer.shrink_to_fit();
  // frameLength + 1 bytes, since the SPI frame read needs one spare byte. A length of 0 leaves the
  // buffer empty: SPI frame reads are then refused, and I2C ones accept only length 0.
  if (length > 0) adapter->buffer.assign(size_t{length} + 1, 0);
  CVLOG(LogLevel::Debug) << "Frame read size = " << length;
}

}  // namespace Quillon
