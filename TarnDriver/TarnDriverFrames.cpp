// The Tarn chip driver per frame: who paces the sweeps, how the host learns of a frame, the blocking
// frame read and the unpacking of counter bytes into RF or I/Q samples.
#include <chrono>
#include <cstring>

#include "Common/Log.hpp"
#include "TarnDriver/TarnDriverInternal.hpp"

namespace Quillon {

using TarnDriverDetail::ChipLock;

namespace {

bool Positive(float rate) { return rate > kTarnPositiveRate; }

int Command(tarndriver* d, uint8_t code) { return d->hal->command(d->hal, code); }

// A little-endian value of `width` bytes (at most 8).
uint64_t LittleEndian(const uint8_t* bytes, uint32_t width) {
  uint64_t value = 0;
  for (uint32_t i = width; i-- > 0;) value = (value << 8) | bytes[i];
  return value;
}

int64_t SignExtended(uint64_t value, uint32_t width) {
  if (width == 0) return 0;
  const uint32_t shift = 64 - 8 * width;
  return static_cast<int64_t>(value << shift) >> shift;
}

int Unpack(const tarndriver* d, const uint8_t* frame, uint32_t length, float* destination, uint32_t count) {
  const uint32_t width = d->bytesPerCounter;
  if (!d->downconversion) {
    if (width > 4) return KOS_ERROR_TARNDRIVER_UNPACK_FRAME_TO_LARGE_COUNTER;
    // Counter i lies after the alignment offset's leading counters: all of them must be in the frame.
    if ((uint64_t{d->alignmentOffset} + count) * width > length) return KOS_ERROR_TARNDRIVER_BUFFER_TO_SMALL;
    if (destination == nullptr) return 0;
    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t counter = LittleEndian(frame + size_t{width} * (d->alignmentOffset + i), width);
      destination[i] = static_cast<float>(counter) * d->scale - d->offset;
    }
    return 0;
  }
  if (width >= 7) return KOS_ERROR_TARNDRIVER_UNPACK_FRAME_TO_LARGE_COUNTER;
  if (uint64_t{count} * width > length) return KOS_ERROR_TARNDRIVER_BUFFER_TO_SMALL;
  if (destination == nullptr) return 0;
  for (uint32_t i = 0; i < count; ++i) {
    const int64_t value = SignExtended(LittleEndian(frame + size_t{width} * i, width), width);
    float sample = static_cast<float>(value) * d->scale * d->filterGain;
    if (i % 2 == 1) sample = -sample;
    destination[i % 2 == 0 ? i / 2 : count / 2 + i / 2] = sample;
  }
  return 0;
}

void LogFailure(int status) {
  CVLOG(LogLevel::Error) << "TarnDriver failure: " << tarndriver_status_name(status) << "(" << status << ")";
}

}  // namespace

int tarndriver_set_fps(tarndriver* d, float rate) {
  ChipLock lock(d);
  if (!lock.Taken()) return KOS_ERROR_TARNDRIVER_BUSY;
  if (const int status = Command(d, 1)) return status;
  d->frameRate = rate;
  const bool running = Positive(rate);
  int first = 0;
  auto keep = [&first](int status) {
    if (first == 0) first = status;
  };
  if (d->frameRateSource == kTarnFpsFromChipTimer && running) {
    keep(d->hal->mcu_write(d->hal, 6, 0));
    const float clamped = rate < 1.0f ? 1.0f : rate;
    const uint32_t b = static_cast<uint32_t>(clamped);
    keep(d->hal->mcu_write(d->hal, 0, static_cast<uint8_t>(b & 0xFF)));
    keep(d->hal->mcu_write(d->hal, 1, static_cast<uint8_t>((b >> 8) & 0xFF)));
    keep(Command(d, 0));
  }
  keep(Command(d, 8));
  if (d->readySource == kTarnReadyFromInterrupt) {
    if (running) {
      keep(d->timers.set_interrupt_callback(d, TarnDriverDetail::FrameReadyCallback, d, d->frameLength));
      keep(Command(d, 7));
      keep(Command(d, 11));
    } else {
      keep(d->timers.clear_interrupt_callback(d));
    }
  } else if (d->readySource == kTarnReadyFromTimer) {
    // A positive rate below 1 Hz still ticks, once a second, as the chip's own timer does.
    const uint32_t hz = running ? (rate < 1.0f ? 1u : static_cast<uint32_t>(rate)) : 0u;
    if (d->frameReadyTimer.set_frequency != nullptr) d->frameReadyTimer.set_frequency(&d->frameReadyTimer, hz);
  }
  return first;
}

int tarndriver_set_ready_source(tarndriver* d, uint32_t source) {
  ChipLock lock(d);
  if (!lock.Taken()) return KOS_ERROR_TARNDRIVER_BUSY;
  if (source == d->readySource) return 0;
  const bool running = Positive(d->frameRate);
  if (running) tarndriver_set_fps(d, 0.0f);
  d->readySource = source;
  if (running) return tarndriver_set_fps(d, d->frameRate);
  return 0;
}

int tarndriver_set_trigger_mode(tarndriver* d, uint32_t mode) {
  ChipLock lock(d);
  if (!lock.Taken()) return KOS_ERROR_TARNDRIVER_BUSY;
  if (mode == d->triggerMode) return 0;
  const float rate = d->frameRate;
  if (Positive(rate)) {
    if (const int status = tarndriver_set_fps(d, 0.0f)) return status;
  }
  d->triggerMode = mode;
  if (const int status = Command(d, mode != 0 ? 6 : 5)) return status;
  return tarndriver_set_fps(d, rate);
}

int tarndriver_set_fps_source(tarndriver* d, uint32_t source) {
  ChipLock lock(d);
  if (!lock.Taken()) return KOS_ERROR_TARNDRIVER_BUSY;
  if (source == d->frameRateSource) return 0;
  const float rate = d->frameRate;
  if (Positive(rate)) tarndriver_set_fps(d, 0.0f);
  d->frameRateSource = source;
  tarndriver_set_fps(d, rate);
  return 0;
}

int tarndriver_is_frame_ready(tarndriver* d, bool* ready) {
  ChipLock lock(d);
  if (!lock.Taken()) return KOS_ERROR_TARNDRIVER_BUSY;
  *ready = TarnDriverDetail::TakeFlag(d->frameReady);
  return 0;
}

void tarndriver_stop_reading(tarndriver* d) {
  tarn_frame_wakeup& wakeup = d->hal->frames;
  {
    std::lock_guard lock(wakeup.mutex);
    wakeup.stopRequested = true;
  }
  wakeup.ready.notify_all();
}

void tarndriver_set_wait_check(tarndriver* d, bool (*check)(void*), void* argument) {
  tarn_frame_wakeup& wakeup = d->hal->frames;
  std::lock_guard lock(wakeup.mutex);
  wakeup.stop_check = check;
  wakeup.stopCheckArgument = argument;
}

namespace {

// Other threads hold the chip lock for moments only (the interrupt hand-over), but on a loaded
// machine a moment can outlast the lock's timeout. The frame read, which waits for its frame anyway,
// tries again before it gives up: a chip busy for a moment must not end the stream.
constexpr int kBusyAttempts = 1000;

template <class Call>
int UntilNotBusy(Call&& call) {
  int status = call();
  for (int attempt = 1; status == KOS_ERROR_TARNDRIVER_BUSY && attempt < kBusyAttempts; ++attempt) status = call();
  return status;
}

}  // namespace

bool tarndriver_read_frame(tarndriver* d, uint32_t bins, void* destination, uint32_t* frameCounter, bool raw) {
  tarn_frame_wakeup& wakeup = d->hal->frames;
  std::unique_lock frameLock(wakeup.mutex);
  d->readFailure = 0;
  int status = 0;
  for (;;) {
    for (;;) {
      bool ready = false;
      status = UntilNotBusy([&] { return tarndriver_is_frame_ready(d, &ready); });
      if (status != 0 || ready) break;
      // No frame-ready signal may ever come (rate 0, a lost interrupt, a stopped chip): a stop request
      // or the caller's check ends the wait instead.
      if (wakeup.stopRequested) return false;
      if (wakeup.stop_check == nullptr) {
        wakeup.ready.wait(frameLock);
        continue;
      }
      if (wakeup.ready.wait_for(frameLock, std::chrono::milliseconds(50)) == std::cv_status::no_timeout) continue;
      // The check may run anything (an interpreter's signal handlers): not under the frame mutex.
      const auto check = wakeup.stop_check;
      void* const argument = wakeup.stopCheckArgument;
      frameLock.unlock();
      const bool stop = check(argument);
      frameLock.lock();
      if (stop) return false;
    }
    if (status == 0) {
      if (raw) {
        const uint8_t* frame = nullptr;
        status = UntilNotBusy([&] { return tarndriver_read_frame_bytes(d, d->frameLength, &frame, frameCounter); });
        if (status == 0 && destination != nullptr) std::memcpy(destination, frame, d->frameLength);
      } else {
        const uint32_t count = d->downconversion ? bins * 2 : bins;
        status = UntilNotBusy(
            [&] { return tarndriver_read_frame_samples(d, frameCounter, static_cast<float*>(destination), count); });
      }
    }
    if (status != 0) {
      LogFailure(status);
      d->readFailure = status;
      return false;
    }
    // A chip pacing itself can signal its next frame between the taken signal and the latched
    // counter; that signal then announces the frame just read, which must not be handed out twice.
    if (d->frameDelivered && d->frameCounter == d->deliveredCounter) {
      CVLOG(LogLevel::Debug3) << "TarnDriver: frame " << d->frameCounter << " was read already";
      continue;
    }
    d->frameDelivered = true;
    d->deliveredCounter = d->frameCounter;
    return true;
  }
}

int tarndriver_read_failure(const tarndriver* d) { return d->readFailure; }

int tarndriver_read_frame_bytes(tarndriver* d, uint32_t length, const uint8_t** frame, uint32_t* frameCounter) {
  ChipLock lock(d);
  if (!lock.Taken()) return KOS_ERROR_TARNDRIVER_BUSY;
  int status = d->hal->read_frame_counter(d->hal, &d->frameCounter);
  if (status == 0) status = d->hal->read_frame(d->hal, length, frame);
  if (status == 0 && d->triggerMode != 2) status = Command(d, 11);
  if (frameCounter != nullptr) *frameCounter = d->frameCounter;
  return status;
}

int tarndriver_read_frame_samples(tarndriver* d, uint32_t* frameCounter, float* destination, uint32_t count) {
  ChipLock lock(d);
  if (!lock.Taken()) return KOS_ERROR_TARNDRIVER_BUSY;
  const uint8_t* frame = nullptr;
  if (const int status = tarndriver_read_frame_bytes(d, d->frameLength, &frame, frameCounter)) return status;
  return Unpack(d, frame, d->frameLength, destination, count);
}

int tarndriver_get_frame_bins(tarndriver* d, uint32_t* bins) {
  const uint32_t width = d->bytesPerCounter;
  if (width == 0) {
    *bins = 0;
  } else if (d->downconversion) {
    *bins = d->frameLength / width / 2;
  } else {
    const uint32_t counters = d->frameLength / width;
    *bins = counters > d->alignmentOffset ? counters - d->alignmentOffset : 0;
  }
  return 0;
}

int tarndriver_get_frame_length(tarndriver* d, uint32_t* length) {
  *length = d->frameLength;
  return 0;
}

int tarndriver_get_bin_length(tarndriver* d, float* metres) {
  if (d->samplingRate == 0) {
    *metres = 0.0f;
    return 0;
  }
  const float light = 299792458.0f;  // 299792448 in single precision
  float bin = light / static_cast<float>(d->samplingRate) * 0.5f;
  if (d->downconversion) bin *= 8.0f;
  *metres = bin;
  return 0;
}

int tarndriver_get_frame_area(tarndriver* d, float* start, float* end) {
  *start = d->areaStart;
  *end = d->areaEnd;
  return 0;
}

int tarndriver_get_bytes_per_counter(tarndriver* d, uint32_t* value) {
  *value = d->bytesPerCounter;
  return 0;
}

int tarndriver_get_downconversion(tarndriver* d, bool* on) {
  *on = d->downconversion;
  return 0;
}

int tarndriver_get_trigger_mode(tarndriver* d, uint32_t* mode) {
  *mode = d->triggerMode;
  return 0;
}

int tarndriver_get_hal(tarndriver* d, tarn_hal** hal) {
  *hal = d->hal;
  return 0;
}

}  // namespace Quillon
