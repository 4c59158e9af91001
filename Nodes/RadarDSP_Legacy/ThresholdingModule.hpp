#pragma once
// The detection stage: one range bin of a range-Doppler power map at a time, with the matching
// noise row, becomes Detection records for every Doppler cell whose SNR reaches the bin's
// threshold, keeping the strongest per bin and per frame.
//
// Set-up, in this order: SetRangeLimits, SetDopplerRange, SetStrides, SetDetectionPool,
// InitThresholds. Per frame: DetectRangeBin for each range bin in increasing order, read
// frameDetections (range-bin order, strongest first within a bin), ResetFrame.
//
// DetectRangeBin statuses, tested in this order:
//    0  bin processed (possibly without detections)
//   -1  bin outside minRangeBin .. maxRangeBin; nothing done
//   -4  rangeStride above 1 and the bin not a multiple of it; nothing done
//   -2  maxDetectionsPerBin is 0 or the frame is full; nothing done
//   -3  the pool ran out during the scan; what was kept until then is still added
#include <cstdint>
#include <vector>

#include "Nodes/RadarDSP_Legacy/RadarRecords.hpp"

// Min-heap of detections by power. Each module has its own, so destroying one module never frees
// storage another still uses.
struct DetectionHeap {
  Detection** items = nullptr;  // memory type 2
  uint32_t size = 0;
  uint32_t capacity = 0;
};

class ThresholdingModule {
 public:
  ThresholdingModule() = default;
  ThresholdingModule(const ThresholdingModule&) = delete;
  ThresholdingModule& operator=(const ThresholdingModule&) = delete;
  virtual ~ThresholdingModule();

  // Bins above 32767 cannot be held by a Detection and are treated as outside the limits.
  void SetRangeLimits(uint32_t minBin, uint32_t maxBin, float binLength);
  // Bins strictly between the notch's low and high bins are skipped (unsigned comparisons: a high
  // bin not above the low bin skips nothing).
  void SetDopplerRange(uint32_t fftSize, uint32_t firstBin, uint32_t notchLowBin, uint32_t notchHighBin,
                       uint32_t lastBin);
  // A Doppler stride of 0 steps by 1.
  void SetStrides(uint32_t rangeStride, uint32_t dopplerStride);
  void SetDetectionPool(DetectionPool* pool);
  // One dB value for every bin, or a table over range (metres, absolute) interpolated at each bin's
  // range, linear beyond the table's ends. Throws std::out_of_range "invalid vector subscript" for
  // a table that cannot be interpolated and std::bad_alloc when the memory model refuses the heap.
  void InitThresholds(const std::vector<float>& thresholdsDb, const std::vector<float>& rangesM, uint32_t maxPerBin,
                      uint32_t maxPerFrame, float rangeOffset);
  // power and noise: N floats in FFT order (index 0 = zero Doppler). Throws std::out_of_range
  // "invalid vector subscript" for a bin without a threshold (InitThresholds not run).
  int32_t DetectRangeBin(const float* power, const float* noise, uint32_t rangeBin);
  void ResetFrame();

  uint32_t minRangeBin = 0;
  uint32_t maxRangeBin = 0;
  uint32_t firstDopplerBin = 0;
  uint32_t notchStart = 0;
  uint32_t notchEnd = 0;
  uint32_t lastDopplerBin = 0;
  uint32_t rangeStride = 1;
  uint32_t dopplerStride = 1;
  uint32_t maxDetectionsPerFrame = 0;
  uint32_t maxDetectionsPerBin = 0;
  uint32_t dopplerFftSize = 0;
  int32_t dopplerFftLog2 = 0;
  std::vector<float> thresholds;  // linear SNR per range bin
  DetectionList frameDetections;
  DetectionPool* pool = nullptr;  // not owned
  float binLength = 0.0f;         // this module's own, for its thresholds over range

 private:
  bool ReserveHeap(uint32_t capacity);
  bool HeapPush(Detection* detection);
  Detection* HeapPopMin();
  void ReleaseHeap();

  DetectionHeap* heap_ = nullptr;
};
