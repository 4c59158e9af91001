#pragma once
// The clustering stage: once per frame, the frame's detections (range-bin order, strongest first
// within a bin) grow into clusters around the strongest remaining detections, with neighbours
// within a range window and a wrapped Doppler window. A false-alarm model decides whether a seed
// has the support to start a cluster and whether a member may extend it. Finished clusters are
// appended to an output list sorted by range.
//
// Set-up, in this order: Init, SetClusterPool, SetEps, SetMaxRegion, SetFalseAlarm,
// SetMaxNumClusters, BuildMinPointsTable. Then Run once per frame.
//
// Work arrays (ClusteringWorkArrays) are process-wide scratch, used only within one Run and never
// released: the sorted detection array (sized to the largest maxDetections any Init asked for),
// the bin start table (sized to the largest rangeBinCapacity, at least 188 bins) and the
// candidate list. Nothing is allocated per frame.
#include <cstdint>

#include "Nodes/RadarDSP_Legacy/RadarRecords.hpp"

struct ClusteringWorkArrays {
  static constexpr uint32_t kAssigned = 1;  // the detection belongs to a cluster
  static constexpr uint32_t kTried = 2;     // the detection was a seed once
  struct Entry {
    Detection* detection;
    uint32_t flags;
  };
  Entry* sorted = nullptr;
  uint32_t sortedCapacity = 0;
  uint32_t* binStart = nullptr;   // first index of each range bin, then the count
  uint32_t* binCursor = nullptr;  // first index of each bin not yet assigned or tried
  uint32_t binCapacity = 0;       // entries of binStart and binCursor
  uint32_t* candidates = nullptr;
  uint32_t candidateCapacity = 0;
};

const ClusteringWorkArrays& GetClusteringWorkArrays();

class ClusteringModule {
 public:
  ClusteringModule() = default;
  ClusteringModule(const ClusteringModule&) = delete;
  ClusteringModule& operator=(const ClusteringModule&) = delete;
  ~ClusteringModule();

  // Binds the map's geometry and makes sure the work arrays hold maxDetections detections and
  // rangeBinCapacity range bins. Throws std::bad_alloc when the memory model refuses them.
  void Init(const RangeDopplerConfig* config, uint32_t maxDetections, int32_t rangeBinCapacity);
  void SetClusterPool(ClusterPool* pool);
  // The sum of each EPS half-width and its region limit stays as it was. A half-width beyond the
  // map's extent (config->rangeBinCount range bins, config->dopplerFftSize Doppler bins) is taken as
  // that extent: the window then covers the whole map from every cell, as any wider one would.
  void SetEps(float rangeM, float dopplerHz);
  // The third value (a power difference in dB) is accepted and not used.
  void SetMaxRegion(float rangeM, float dopplerHz, float powerDiffDb = 0.0f);
  // method 1: binomial support test; 2: summed-SNR support test; other: none.
  void SetFalseAlarm(float pfa, float powerThresholdDb, int32_t method);
  void SetMaxNumClusters(int32_t n);
  // No table (every seed supported) for a window of at most 8 bins. Method 1 refuses, with
  // std::length_error naming the window, its cells and the strides, a window whose table would sum
  // more than kMaxSupportTableTerms binomial terms (seconds of set-up and more).
  void BuildMinPointsTable(uint32_t rangeStride, uint32_t dopplerStride);
  static constexpr int kRequiredSnrSteps = 191;
  static constexpr double kMaxSupportTableTerms = 5e6;
  // Appends the frame's clusters (at most maxClusters, fewer when the pool runs out) and sorts the
  // whole output list by range bin; every detection is back in `detections`, in its order.
  void Run(DetectionList& detections, ClusterList& clusters);
  // Stable radix sort of the list by config->RangeToBin(range).
  void SortClustersByRange(ClusterList& clusters) const;
  // The smallest SNR of the 5.0 .. 24.0 dB grid (0.1 dB steps, linear) for which the chance that at
  // least k of n noise-only cells exceed it stays below pfa; +infinity when none.
  static float RequiredSnr(float pfa, float k, uint32_t n);

  const RangeDopplerConfig* config = nullptr;  // not owned
  ClusterPool* clusterPool = nullptr;          // not owned
  int32_t rangeBinCapacity = 188;
  int32_t maxClusters = 10;
  int32_t tableLength = 8;  // support table entries plus one; 0: no support test
  float powerThreshold = 10.0f;
  int32_t epsRange = 6;
  int32_t epsDoppler = 3;
  int32_t maxRegionRange = 1000;
  int32_t maxRegionDoppler = 4096;
  int32_t pfaMethod = 1;
  float pfa = 1e-10f;
  float* binomialTable = nullptr;  // method 1, memory type 2
  float* sumTable = nullptr;       // method 2, memory type 1

 private:
  void ReleaseTables();
};
