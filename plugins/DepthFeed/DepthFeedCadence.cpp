/*
 * Small stateful helpers and pure transforms that turn raw camera data into frame fields. They
 * match device time stamps to fetch times, keep running offset statistics, decide which frames
 * learn, detect, update or send, smooth the point cloud, and derive IMU angles, 8-bit depth and
 * packed rows. Each class keeps only its own counter or table across calls.
 */
#include "plugins/DepthFeed/DepthFeedCadence.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "Core/CorvaneExceptions.hpp"

namespace Quillon::Corvane {

void CaptureTimestampTable::Record(uint64_t deviceTimestampUsec, int64_t hostTimeMs) {
  entries_.emplace(deviceTimestampUsec, hostTimeMs);  // keeps an entry that is there already
}

bool CaptureTimestampTable::Lookup(uint64_t deviceTimestampUsec) {
  const auto hit = entries_.find(deviceTimestampUsec);
  if (hit == entries_.end()) {
    found_ = false;
    entries_.clear();
    return false;
  }
  hostTimeMs_ = hit->second;
  found_ = true;
  // erase is half-open, so the hit itself stays and only smaller time stamps go. With entries 100,
  // 200 and 300, a lookup of 200 leaves 200 and 300; a later miss at 250 empties the table.
  entries_.erase(entries_.begin(), hit);
  return true;
}

bool CaptureOffsetStatistics::Add(float offsetMs) {
  // The 513th sample starts a new series at count 1, so true comes at 64, 128, …, 512 and again 64
  // samples after each restart.
  if (count_ >= 512) *this = {};
  ++count_;
  const float n = static_cast<float>(count_);
  const float delta = offsetMs - mean_;
  mean_ += delta / n;
  // Welford's update: offsets 10 then 20 give mean 15 and m2 50, so StandardDeviation is sqrt(50 /
  // 1), about 7.07.
  m2_ += delta * (delta / n) * (n - 1);
  return count_ % 64 == 0;
}

float CaptureOffsetStatistics::StandardDeviation() const {
  return count_ > 1 ? std::sqrt(m2_ / static_cast<float>(count_ - 1)) : 0.0f;
}

MarkerLearning::Step MarkerLearning::Next(int32_t maxCounter, int32_t rate) {
  const int32_t c = counter_;
  // The maximum check keeps c + 1 from overflowing. Example: maxCounter 10 and rate 5 count c = 0
  // .. 10 and detect at 0, 5 and 10; the call at c = 11 verifies, and later calls return neither.
  if (c <= maxCounter && c < std::numeric_limits<int32_t>::max()) {
    counter_ = c + 1;
    return {c % rate == 0, false};
  }
  if (!verified_) {
    verified_ = true;
    return {false, true};
  }
  return {};
}

PointCloudCadence::Step PointCloudCadence::Next(int32_t updateRate, int32_t outputRate) {
  if (counter_ < std::numeric_limits<int32_t>::max()) ++counter_;
  // The first call moves -1 to 0, so it both updates and outputs. With update rate 3 and output
  // rate 2, counters 0 and 6 output, while 3 only updates.
  const bool update = counter_ % updateRate == 0;
  return {update, update && counter_ % outputRate == 0};
}

void FilterPointCloud(std::span<const int16_t> fresh, float coefficient, std::vector<int16_t>& filtered) {
  if (filtered.size() != fresh.size()) {
    filtered.assign(fresh.begin(), fresh.end());
    return;
  }
  const float keep = 1.0f - coefficient;
  for (size_t i = 0; i < fresh.size(); ++i) {
    // The cast truncates toward zero: with c 0.25, fresh 100 and old 200, the value is 25 + 150 =
    // 175.
    filtered[i] =
        static_cast<int16_t>(static_cast<float>(fresh[i]) * coefficient + static_cast<float>(filtered[i]) * keep);
  }
}

std::array<float, 6> ImuValues(const k4a_imu_sample_t& sample) {
  constexpr float kDegrees = 57.295776f;
  const float ax = sample.acc_sample.xyz.x, ay = sample.acc_sample.xyz.y, az = sample.acc_sample.xyz.z;
  const float roll = std::atan(ay / az) * kDegrees;
  const float pitch = std::atan(-ax / std::sqrt(ay * ay + az * az)) * kDegrees;
  return {sample.temperature, ax, ay, az, roll, pitch};
}

std::vector<uint8_t> ScaleDepthTo8Bit(std::span<const uint16_t> samples, float minimumMm, float maximumMm) {
  const float range = maximumMm - minimumMm;
  if (!(range > 0)) {
    ThrowFlowProcessError("DepthFeed: no depth range to colour depth images with (DepthInputMode was never given)");
  }
  const double scale = 255.0 / range;
  std::vector<uint8_t> scaled(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    const double sample = samples[i];
    // Example over 500 .. 5460 (scale 255 / 4960): 1000 gives 51, 5000 gives 257 and saturates to
    // 255, and 6000 is set to the range and gives 255.
    const double value = sample >= maximumMm ? range : (sample <= minimumMm ? 0.0 : sample);
    scaled[i] = static_cast<uint8_t>(std::min<long>(std::lround(value * scale), 255));
  }
  return scaled;
}

std::span<const uint8_t> PackedRows(std::span<const uint8_t> image, int width, int height, int stride,
                                    int bytesPerPixel, std::vector<uint8_t>& packed) {
  if (width <= 0 || height <= 0 || bytesPerPixel <= 0) return {};
  const size_t row = static_cast<size_t>(width) * static_cast<size_t>(bytesPerPixel);
  if (stride < 0 || static_cast<size_t>(stride) < row) return {};
  // The last row needs no padding: width 4, 2 bytes per pixel and stride 12 over 3 rows need 12 *
  // 2 + 8 = 32 bytes.
  const size_t needed = static_cast<size_t>(stride) * static_cast<size_t>(height - 1) + row;
  if (image.size() < needed) return {};
  if (static_cast<size_t>(stride) == row) return image.first(row * static_cast<size_t>(height));
  packed.resize(row * static_cast<size_t>(height));
  for (int y = 0; y < height; ++y) {
    std::memcpy(packed.data() + row * static_cast<size_t>(y), image.data() + static_cast<size_t>(stride) * y, row);
  }
  // The span points into packed, so it holds only until packed is next resized or freed.
  return packed;
}

}  // namespace Quillon::Corvane
