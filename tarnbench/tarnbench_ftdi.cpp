// The FT232H bridge of TarnBench: I2C built bit by bit from MPSSE commands on the low byte's pins
// (ADBUS0 SCL, ADBUS1 SDA out, ADBUS2 SDA in, ADBUS3 interrupt, ADBUS4 the sensor's enable line).
// Every transaction is built in the context's output buffer and sent with one write; transactions
// that would not fit the 2,048-byte output or input buffer are refused.
#include <cstring>
#include <iostream>

#include "Platform/Clock.hpp"
#include "Platform/Ftdi/FtdiApi.hpp"
#include "tarnbench_bridge.h"
#include "tarnbench_internal.h"

namespace {

constexpr uint8_t kSetLowPins = 0x80;
constexpr uint8_t kReadLowPins = 0x81;
constexpr uint8_t kBitsOut = 0x13;  // on the falling edge, most significant first
constexpr uint8_t kBitsIn = 0x22;   // on the rising edge
constexpr uint8_t kSendImmediate = 0x87;
constexpr uint8_t kWriteAddress = TARNBENCH_SENSOR_ADDRESS << 1;
constexpr uint8_t kReadAddress = kWriteAddress | 1;
constexpr uint8_t kEnablePin = 0x10;
constexpr int kAnswerPolls = 500;     // 1 ms apart
constexpr int kPinStatePolls = 1000;  // back to back

// MPSSE bytes of the pieces of a transaction.
constexpr size_t kStartBytes = 9 * 3;
constexpr size_t kStopBytes = 13 * 3;
constexpr size_t kByteOutBytes = 3 + 3 + 3 + 2;
constexpr size_t kByteInBytes = 2 + 3 + 3 + 3;
constexpr size_t kIdleBytes = 400 * 3;

uint8_t P(const ftdi_dev_t* dev) { return dev->enabled ? kEnablePin : 0; }

void Put(ftdi_dev_t* dev, std::initializer_list<uint8_t> bytes) {
  for (const uint8_t b : bytes) dev->out[dev->out_count++] = b;
}

void Repeat(ftdi_dev_t* dev, int times, uint8_t value, uint8_t direction) {
  for (int i = 0; i < times; ++i) Put(dev, {kSetLowPins, value, direction});
}

// Sends the output buffer in one write and empties it; false (status kept) when the write failed.
bool Send(ftdi_dev_t* dev) {
  uint32_t written = 0;
  dev->status = FT_Write(dev->handle, dev->out, dev->out_count, &written);
  const bool sent = dev->status == FT_OK && written == dev->out_count;
  dev->out_count = 0;
  return sent;
}

void Start(ftdi_dev_t* dev) {
  Repeat(dev, 4, 0x13, 0x11);           // SCL high, SDA released, enable high
  Repeat(dev, 4, P(dev) | 0x01, 0x13);  // SDA low while SCL high
  Repeat(dev, 1, P(dev), 0x13);         // SCL low
}

void Stop(ftdi_dev_t* dev) {
  Repeat(dev, 4, P(dev), 0x13);
  Repeat(dev, 4, P(dev) | 0x01, 0x13);
  Repeat(dev, 4, 0x13, 0x11);
  Repeat(dev, 1, 0x13, 0x10);  // both lines released, enable high
}

// One byte out, then one acknowledge bit read back.
void ByteOut(ftdi_dev_t* dev, uint8_t byte) {
  Put(dev, {kSetLowPins, P(dev), 0x13});
  Put(dev, {kBitsOut, 0x07, byte});
  Put(dev, {kSetLowPins, P(dev), 0x11});
  Put(dev, {kBitsIn, 0x00});
}

// Waits (1 ms apart, at most 500 times) until `expected` bytes are queued; the bytes queued then.
uint32_t AwaitAnswers(ftdi_dev_t* dev, uint32_t expected) {
  uint32_t queued = 0;
  for (int poll = 0; poll < kAnswerPolls; ++poll) {
    dev->status = FT_GetQueueStatus(dev->handle, &queued);
    if (dev->status != FT_OK || queued >= expected) break;
    Quillon::Platform::SleepMilliseconds(1);
  }
  return queued;
}

// Reads `queued` bytes (at most the input buffer) into dev->in; the number read.
uint32_t ReadAnswers(ftdi_dev_t* dev, uint32_t queued) {
  uint32_t read = 0;
  dev->status = FT_Read(dev->handle, dev->in, queued < FTDI_BUFFER_BYTES ? queued : FTDI_BUFFER_BYTES, &read);
  return read;
}

bool Refused(const char* function, size_t n, size_t out, size_t in) {
  if (out <= FTDI_BUFFER_BYTES && in <= FTDI_BUFFER_BYTES) return false;
  std::cerr << function << ": a transfer of " << n << " bytes does not fit the " << FTDI_BUFFER_BYTES
            << "-byte MPSSE buffers (it needs " << out << " bytes out and " << in << " back)\n";
  return true;
}

// Sends the bad command `command` and looks for its echo 0xFA, command.
bool Synchronise(ftdi_dev_t* dev, uint8_t command) {
  Put(dev, {command});
  if (!Send(dev)) return false;
  const uint32_t queued = AwaitAnswers(dev, 2);
  const uint32_t read = queued > 0 ? ReadAnswers(dev, queued) : 0;
  for (uint32_t i = 0; i + 1 < read; ++i)
    if (dev->in[i] == 0xFA && dev->in[i + 1] == command) return true;
  return false;
}

bool Init(ftdi_dev_t* dev) {
  dev->out_count = 0;
  char description[] = "UM232H";
  if (FT_OpenEx(description, FT_OPEN_BY_DESCRIPTION, &dev->handle) != FT_OK) {
    dev->handle = nullptr;
    std::cerr << "Error: Cannot open FT232H device! \n";
    return false;
  }
  uint32_t status = 0, queued = 0, read = 0;
  status |= FT_GetQueueStatus(dev->handle, &queued);
  status |= FT_ResetDevice(dev->handle);
  status |= FT_GetQueueStatus(dev->handle, &queued);
  if (queued > 0)
    status |= FT_Read(dev->handle, dev->in, queued < FTDI_BUFFER_BYTES ? queued : FTDI_BUFFER_BYTES, &read);
  status |= FT_SetUSBParameters(dev->handle, 65536, 65535);
  status |= FT_SetChars(dev->handle, 0, 0, 0, 0);
  status |= FT_SetTimeouts(dev->handle, 0, 5000);
  status |= FT_SetLatencyTimer(dev->handle, 2);
  status |= FT_SetBitMode(dev->handle, 0x00, FT_BITMODE_RESET);
  status |= FT_SetBitMode(dev->handle, 0x00, FT_BITMODE_MPSSE);
  dev->status = status;
  if (status != FT_OK) {
    std::cerr << "Error: fail on initialize FT2232H device 1 ! \n";
    return false;
  }
  Quillon::Platform::SleepMilliseconds(50);
  if (!Synchronise(dev, 0xAA)) {
    std::cerr << "Error: fail to synchronize MPSSE with command '0xAA' \n";
    return false;
  }
  if (!Synchronise(dev, 0xAB)) {
    std::cerr << "Error: fail to synchronize MPSSE with command '0xAB' \n";
    return false;
  }
  Put(dev, {0x8A, 0x97, 0x8D});  // divide by 5, adaptive and three-phase clocking off
  if (!Send(dev)) return false;
  dev->enabled = 0;
  Put(dev, {0x86, 0x4A, 0x00});  // 60 MHz / ((1 + 74) * 2) = 400 kHz
  if (!Send(dev)) return false;
  Quillon::Platform::SleepMilliseconds(20);
  Repeat(dev, 10, 0x13, 0x13);  // SCL, SDA and enable high, all three outputs
  if (!Send(dev)) return false;
  Quillon::Platform::SleepMilliseconds(100);
  Put(dev, {0x85});  // loop-back off
  if (!Send(dev)) return false;
  Quillon::Platform::SleepMilliseconds(30);
  return true;
}

bool Write(ftdi_dev_t* dev, uint8_t command, const uint8_t* payload, size_t n) {
  const size_t out = kStartBytes + kByteOutBytes * (n + 2) + 1 + kStopBytes + kIdleBytes + 1;
  if (Refused("ftdi_i2c_write", n, out, n + 2)) return false;
  if (payload == nullptr && n > 0) return false;
  dev->out_count = 0;
  Start(dev);
  ByteOut(dev, kWriteAddress);
  ByteOut(dev, command);
  for (size_t i = 0; i < n; ++i) ByteOut(dev, payload[i]);
  Put(dev, {kSendImmediate});
  Stop(dev);
  Repeat(dev, 400, P(dev), 0x10);  // the bus idles
  Put(dev, {kSendImmediate});
  const bool sent = Send(dev);
  const uint32_t queued = sent ? AwaitAnswers(dev, static_cast<uint32_t>(n + 2)) : 0;
  const uint32_t read = queued > 0 ? ReadAnswers(dev, queued) : 0;
  // Only the address byte's acknowledge is looked at.
  if (!sent || dev->status != FT_OK || read == 0 || (dev->in[0] & 0x01) != 0) {
    std::cerr << "Warning: fail to get ACK when send control byte 1 [ftdi_i2c_write] \n";
    return false;
  }
  return true;
}

bool Read(ftdi_dev_t* dev, uint8_t* buffer, size_t n) {
  const size_t out = kStartBytes + kByteOutBytes + 3 + kByteInBytes * n + 3 + kStopBytes;
  if (Refused("ftdi_i2c_read", n, out, n + 1)) return false;
  if (buffer == nullptr && n > 0) return false;
  dev->out_count = 0;
  Start(dev);
  ByteOut(dev, kReadAddress);
  Put(dev, {kSetLowPins, P(dev), 0x11});
  for (size_t i = 0; i < n; ++i) {
    Put(dev, {kBitsIn, 0x07});
    if (i + 1 < n) {
      Put(dev, {kSetLowPins, P(dev), 0x13});
      Put(dev, {kBitsOut, 0x00, 0x00});  // acknowledge
    } else {
      Put(dev, {kSetLowPins, P(dev), 0x11});
      Put(dev, {kBitsOut, 0x00, 0xFF});  // not acknowledged, SDA released
    }
    Put(dev, {kSetLowPins, P(dev), 0x11});
  }
  Put(dev, {kSetLowPins, P(dev), 0x11});
  Stop(dev);
  if (!Send(dev)) return false;
  const uint32_t expected = static_cast<uint32_t>(n + 1);
  const uint32_t queued = AwaitAnswers(dev, expected);
  if (dev->status != FT_OK || queued < expected) return false;
  const uint32_t read = ReadAnswers(dev, queued);
  if (dev->status != FT_OK) return false;
  if (read < queued) {
    std::cerr << "Warning: ftdi_i2c_read: Could not read all bytes from buffer\n";
    return false;
  }
  if ((dev->in[0] & 0x01) != 0) return false;  // the address was not acknowledged: no message
  if (n > 0) std::memcpy(buffer, dev->in + 1, n);
  return true;
}

bool PinState(ftdi_dev_t* dev, uint8_t* level) {
  dev->out_count = 0;
  Put(dev, {kReadLowPins, kSendImmediate});
  bool ok = Send(dev);
  uint32_t queued = 0;
  if (ok) {
    for (int poll = 0; poll < kPinStatePolls && queued == 0; ++poll) {
      dev->status = FT_GetQueueStatus(dev->handle, &queued);
      if (dev->status != FT_OK) {
        std::cerr << "Wrong status\n";
        break;
      }
    }
    if (dev->status == FT_OK && queued == 0) std::cerr << "Timeout\n";
    ok = dev->status == FT_OK && queued > 0 && ReadAnswers(dev, 1) == 1 && dev->status == FT_OK;
  }
  if (!ok) {
    std::cerr << "Warning: fail to read pin state [ftdi_interrupt_pin_state] \n";
    return false;
  }
  *level = (dev->in[0] >> 3) & 1;
  return true;
}

}  // namespace

extern "C" {

bool ftdi_init(ftdi_dev_t* dev) {
  if (dev == nullptr) return false;
  dev->handle = nullptr;
  if (tarnbench_guarded("ftdi_init", [&] { return Init(dev); })) return true;
  // A set-up step failed after the module was opened: it is closed again, so that it can be opened
  // once more.
  if (dev->handle != nullptr) {
    const uint32_t status = dev->status;
    tarnbench_guarded("ftdi_init", [&] {
      FT_Close(dev->handle);
      return true;
    });
    dev->handle = nullptr;
    dev->status = status;  // the step that failed, not the close
  }
  return false;
}

bool ftdi_close(ftdi_dev_t* dev) {
  if (dev == nullptr) return false;
  // The handle is let go even when closing fails: nothing more can be done with it.
  const bool closed = tarnbench_guarded("ftdi_close", [&] {
    dev->status = FT_Close(dev->handle);
    return dev->status == FT_OK;
  });
  dev->handle = nullptr;
  return closed;
}

bool ftdi_i2c_read(ftdi_dev_t* dev, uint8_t reg, uint8_t* buffer, size_t n) {
  return tarnbench_guarded("ftdi_i2c_read", [&] { return dev != nullptr && Read(dev, buffer, n); });
}

bool ftdi_i2c_write(ftdi_dev_t* dev, uint8_t command, const uint8_t* payload, size_t n) {
  return tarnbench_guarded("ftdi_i2c_write", [&] { return dev != nullptr && Write(dev, command, payload, n); });
}

bool ftdi_set_tarn_power(ftdi_dev_t* dev) {
  return tarnbench_guarded("ftdi_set_tarn_power", [&] {
    if (dev == nullptr) return false;
    dev->out_count = 0;
    Repeat(dev, 10, P(dev), 0x10);  // only the enable pin driven; SCL and SDA released
    Put(dev, {kSendImmediate});
    Send(dev);
    return true;
  });
}

bool ftdi_power_on(ftdi_dev_t* dev) {
  if (dev == nullptr) return false;
  dev->enabled = 1;
  return ftdi_set_tarn_power(dev);
}

bool ftdi_power_off(ftdi_dev_t* dev) {
  if (dev == nullptr) return false;
  dev->enabled = 0;
  return ftdi_set_tarn_power(dev);
}

bool ftdi_interrupt_pin_state(ftdi_dev_t* dev, uint8_t* level) {
  return tarnbench_guarded("ftdi_interrupt_pin_state",
                           [&] { return dev != nullptr && level != nullptr && PinState(dev, level); });
}

}  // extern "C"
