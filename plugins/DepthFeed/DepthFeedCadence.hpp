#pragma once
// The bookkeeping of a "depthFeed" node that needs no camera and no OpenCV (library
// corvane_depthfeed_core, unit-tested under the sanitizers): the capture time-stamp table and its
// offset statistics, the learning and detection cadence of the marker backgrounds, the point-cloud
// cadence and filter, the IMU values, the 8-bit scaling of depth images and the packing of image
// rows.
#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "Platform/K4a/K4aApi.hpp"

namespace Quillon::Corvane {

// Ties each capture's depth device time stamp (microseconds) to the host time (milliseconds since
// 1970) at which the capture was fetched, so that frames carry acquisition times.
class CaptureTimestampTable {
 public:
  // A fetched capture: adds the entry unless its time stamp is there already.
  void Record(uint64_t deviceTimestampUsec, int64_t hostTimeMs);
  // The capture whose frame is built: an exact hit makes its host time the frame's, sets "found" and
  // drops the older entries; a miss clears "found" and empties the table. Returns "found".
  bool Lookup(uint64_t deviceTimestampUsec);
  bool Found() const { return found_; }
  int64_t HostTimeMs() const { return hostTimeMs_; }
  const std::map<uint64_t, int64_t>& Entries() const { return entries_; }

 private:
  std::map<uint64_t, int64_t> entries_;
  int64_t hostTimeMs_ = 0;
  bool found_ = false;
};

// Running mean and spread of (frame finish time - capture fetch time), restarted after 512 samples.
class CaptureOffsetStatistics {
 public:
  // Adds one offset; true when this sample is a 64th one (time for the Debug3 line).
  bool Add(float offsetMs);
  uint64_t Count() const { return count_; }
  float Mean() const { return mean_; }
  float StandardDeviation() const;

 private:
  uint64_t count_ = 0;
  float mean_ = 0;
  float m2_ = 0;
};

// Background learning and marker detection: while the counter c is at most `maxCounter` every frame
// counts (c + 1) and those with c a multiple of `rate` are detection frames; the first frame after
// learning verifies the marker minimum, once. Frames that are no detection frame clear the
// detections (when markers are known).
class MarkerLearning {
 public:
  struct Step {
    bool detect = false;         // a detection frame
    bool verifyMinimum = false;  // the minimum is to be checked now (then never again)
  };
  // `rate` must be above 0.
  Step Next(int32_t maxCounter, int32_t rate);
  int32_t Counter() const { return counter_; }

 private:
  int32_t counter_ = 0;
  bool verified_ = false;
};

// The point cloud's counter: from -1, counted per frame; updates on multiples of the update rate,
// sends on update frames that are multiples of the output rate; a near body restarts it at 0.
class PointCloudCadence {
 public:
  struct Step {
    bool update = false;
    bool output = false;
  };
  Step Next(int32_t updateRate, int32_t outputRate);  // both above 0
  void Pause() { counter_ = 0; }
  int32_t Counter() const { return counter_; }

 private:
  int32_t counter_ = -1;
};

// The running average of the point cloud: a copy the first time (or when the size changed), then
// each value the integer part of new * c + old * (1 - c).
void FilterPointCloud(std::span<const int16_t> fresh, float coefficient, std::vector<int16_t>& filtered);

// Temperature, acceleration x, y, z, roll and pitch (degrees, single-argument arc tangent).
std::array<float, 6> ImuValues(const k4a_imu_sample_t& sample);

// Depth samples to 8 bits over the range (m, M): samples >= M become M - m, samples <= m become 0,
// then each is multiplied by 255 / (M - m) and saturated (not shifted by m). M - m must be above 0.
std::vector<uint8_t> ScaleDepthTo8Bit(std::span<const uint16_t> samples, float minimumMm, float maximumMm);

// The rows of an image packed one after another: `image` itself when its stride is the packed row
// size, else a copy into `packed`. Empty when the buffer is shorter than its rows.
std::span<const uint8_t> PackedRows(std::span<const uint8_t> image, int width, int height, int stride,
                                    int bytesPerPixel, std::vector<uint8_t>& packed);

}  // namespace Quillon::Corvane
