#pragma once
// Shared by the radar DSP library tests: a map geometry with round numbers and detection lists
// built by hand from a pool.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "Nodes/RadarDSP_Legacy/RadarRecords.hpp"

namespace RadarDspTest {

// 64 Doppler bins of 1 Hz, 1 m range bins, and resolutions that make one Doppler bin and one range
// bin each one independent cell.
inline RangeDopplerConfig Geometry(int32_t rangeBins = 512) {
  RangeDopplerConfig config;
  config.mapIndex = 1;
  config.rangeOffset = 0.0f;
  config.binLength = 1.0f;
  config.carrierFrequency = 7.29e9f;
  config.integrationTime = 1.0f;
  config.dopplerSampleRate = 64.0f;
  config.pulseWidth = 2.0f / 3e8f;
  config.dopplerFftSize = 64;
  config.dopplerFftLog2 = 6;
  config.rangeBinCount = rangeBins;
  config.SetVarianceLimits(0.0f, 1e9f, 0.0f, 1e9f);
  return config;
}

struct Cell {
  int16_t rangeBin;
  int16_t dopplerBin;
  float power;
  float noise;
};

// Owns a pool; hands out lists of detections in the order given.
class DetectionSource {
 public:
  explicit DetectionSource(int32_t capacity = 4096) : pool_(CreateDetectionPool(capacity, 2)) {}
  ~DetectionSource() { DestroyDetectionPool(pool_); }
  DetectionSource(const DetectionSource&) = delete;
  DetectionSource& operator=(const DetectionSource&) = delete;

  DetectionPool& Pool() { return *pool_; }

  DetectionList List(const std::vector<Cell>& cells) {
    DetectionList list;
    for (const Cell& c : cells) {
      Detection* d = pool_->Take();
      EXPECT_NE(d, nullptr);
      *d = Detection(c.rangeBin, c.dopplerBin, c.power, c.noise);
      list.PushBack(d);
    }
    return list;
  }

  void GiveBack(DetectionList& list) { pool_->GiveAll(list); }

 private:
  DetectionPool* pool_;
};

inline std::vector<const Detection*> Records(const DetectionList& list) {
  std::vector<const Detection*> out;
  for (const Detection* d = list.head; d != nullptr; d = d->next) out.push_back(d);
  return out;
}

inline std::vector<const Cluster*> Records(const ClusterList& list) {
  std::vector<const Cluster*> out;
  const Cluster* previous = nullptr;
  for (const Cluster* c = list.head; c != nullptr; c = c->next) {
    EXPECT_EQ(c->prev, previous);
    previous = c;
    out.push_back(c);
  }
  EXPECT_EQ(list.tail, previous);
  EXPECT_EQ(static_cast<size_t>(list.count), out.size());
  return out;
}

// Restores a process-wide setting when the test ends.
template <class T>
class Restore {
 public:
  explicit Restore(T& value) : value_(value), saved_(value) {}
  ~Restore() { value_ = saved_; }

 private:
  T& value_;
  T saved_;
};

// The library's process-wide settings are atomics.
template <class T>
class Restore<std::atomic<T>> {
 public:
  explicit Restore(std::atomic<T>& value) : value_(value), saved_(value.load()) {}
  ~Restore() { value_.store(saved_); }

 private:
  std::atomic<T>& value_;
  T saved_;
};

}  // namespace RadarDspTest
