#pragma once
// The plain records the radar DSP stages exchange, the bin/metre conversions and the state the
// library keeps once per process.
//
// Records live in pools made at set-up and move between stages as intrusive lists, so that no stage
// allocates per frame. A record is in one list at a time: its pool's free list, a module's frame
// list, a cluster's transient member list or an output list.
//
// Process-wide state (shared by every module of every flow in the process; atomic, so that flows
// run on threads of their own share it without a data race, but the last writer still decides for
// all):
//   LibraryBinLength         metres per range bin for BinToMetres/MetresToBin; 0 until a
//                            thresholding module sets its range limits
//   ClusterIdCounter         id of the next finalised cluster; counts with unsigned wrap, the id is
//                            the value read as int32
//   ClusterWeightingByPower  weight cluster members by power (true) or by SNR (false)
#include <atomic>
#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Range-Doppler geometry

// The geometry of one range-Doppler map, copied by value. N = dopplerFftSize, fs =
// dopplerSampleRate; Doppler bins are centred (bin N / 2 is zero Doppler).
struct RangeDopplerConfig {
  int32_t mapIndex = 0;            // 0 slow map, 1 fast map
  float rangeOffset = 0.0f;        // m, range of bin 0
  float binLength = 0.0f;          // m
  float carrierFrequency = 0.0f;   // Hz
  float integrationTime = 0.0f;    // s
  float dopplerSampleRate = 0.0f;  // Hz
  float pulseWidth = 0.0f;         // s
  uint32_t dopplerFftSize = 0;
  int32_t dopplerFftLog2 = 0;
  int32_t rangeBinCount = 0;
  int32_t frameSequence = 0;  // sequence number of the frame being clustered
  int32_t decimationFactor = 1;
  float rangeVarianceMin = 0.2f;     // m^2
  float rangeVarianceMax = 0.6f;     // m^2
  float dopplerVarianceMin = 0.15f;  // Hz^2
  float dopplerVarianceMax = 1.0f;   // Hz^2

  // Centred bin of a frequency, limited to 0 .. N - 1 (0 also when the value is not a number).
  int32_t DopplerToBin(float hz) const;
  float DopplerBinToHz(int32_t bin) const;
  float GetDopplerResolution() const;    // fs / N
  float GetFrequencyResolution() const;  // 1 / integrationTime
  float GetSpeedResolution() const;      // m/s
  float GetRangeResolution() const;      // m
  float BinToRange(uint32_t bin) const;
  // Nearest bin of a range, limited to 0 .. rangeBinCount - 1 (0 also when not a number).
  int32_t RangeToBin(float metres) const;
  void SetDecimationFactor(int32_t factor);
  void SetPulseWidth(float seconds);
  void SetVarianceLimits(float rangeMin, float rangeMax, float dopplerMin, float dopplerMax);
};

// ---------------------------------------------------------------------------------------------
// Detections

// One cell above threshold; power / noise is its SNR.
struct Detection {
  Detection* next = nullptr;
  int16_t rangeBin = -1;
  int16_t dopplerBin = -1;  // centred
  float power = 0.0f;
  float noise = 0.0f;

  Detection() = default;
  Detection(int16_t rangeBin, int16_t dopplerBin, float power, float noise);
  int32_t GetRangeBin() const { return rangeBin; }
  int32_t GetDopplerBin() const { return dopplerBin; }
  void SetDopplerBin(int16_t bin) { dopplerBin = bin; }
  float GetPower() const { return power; }
  float GetNoise() const { return noise; }
};

// Singly linked through `next`; the last record's `next` is null.
struct DetectionList {
  int32_t count = 0;
  Detection* head = nullptr;
  Detection* tail = nullptr;

  bool Empty() const { return head == nullptr; }
  void PushFront(Detection* detection);
  void PushBack(Detection* detection);
  Detection* PopFront();              // null when empty
  void Append(DetectionList& other);  // moves every record of `other` to the tail; `other` ends empty
  void Clear() { *this = DetectionList{}; }
};

// Free records of one kind, first in, first out: taken from the head, given back at the tail. The
// free list links its records through `next` only; a record handed out has its links cleared.
template <class Record, class List>
struct RecordPool {
  int32_t memoryType = 0;
  int32_t capacity = 0;
  List freeList;
  Record* records = nullptr;  // the one block the records live in

  // Allocates `capacity` records in one block of `memoryType`, each in its default state and
  // pushed at the head of the free list. False when the memory model gives no block.
  bool AllocateRecords(int32_t capacity, int32_t memoryType);
  void ReleaseRecords();  // the block goes back; the lists holding its records must be dropped
  Record* Take();         // null when the pool is empty
  void Give(Record* record);
  void GiveAll(List& list);  // in list order; the list ends empty
};

// A pool head in memory type 1 holding `capacity` records of `memoryType`; null when the memory
// model refuses either.
template <class Pool>
Pool* CreateRecordPool(int32_t capacity, int32_t memoryType);
template <class Pool>
void DestroyRecordPool(Pool* pool);

using DetectionPool = RecordPool<Detection, DetectionList>;
inline DetectionPool* CreateDetectionPool(int32_t capacity, int32_t memoryType) {
  return CreateRecordPool<DetectionPool>(capacity, memoryType);
}
inline void DestroyDetectionPool(DetectionPool* pool) { DestroyRecordPool(pool); }

// ---------------------------------------------------------------------------------------------
// Clusters

// One group of detections. While members are added, range and doppler hold running weighted
// means, power and noise weighted sums and the variances weighted sums of squared deviations;
// Finalise turns them into means and variances.
struct Cluster {
  Cluster* next = nullptr;
  Cluster* prev = nullptr;
  int32_t id = 0;
  uint8_t flag = 0;  // free for the consumers (e.g. how many tracks hold the cluster)
  const RangeDopplerConfig* config = nullptr;
  int32_t memberCount = 0;
  float range = 0.0f;    // m
  float doppler = 0.0f;  // Hz
  float power = 0.0f;
  float noise = 0.0f;
  float meanCos = 0.0f;
  float meanSin = 0.0f;
  float minRange = 0.0f;         // m
  float maxRange = 0.0f;         // m
  float rangeVariance = 0.0f;    // m^2
  float dopplerVariance = 0.0f;  // Hz^2
  float weightSum = 0.0f;
  float peakPower = 0.0f;
  float peakRange = 0.0f;    // m
  float peakDoppler = 0.0f;  // Hz
  float peakNoise = 0.0f;

  Cluster() = default;
  explicit Cluster(const RangeDopplerConfig* config);
  // What the constructor does, on a record that already exists (a pooled one): binds `config`,
  // clears the links, `flag` and every field from memberCount on; `id` stays.
  void Reset(const RangeDopplerConfig* config);
  // A cluster that arrives as a row of an input frame.
  void InitFromInput(const RangeDopplerConfig* config, int32_t id, float range, float doppler, float power, float noise,
                     float rangeVariance, float dopplerVariance);
  // Adds a member. The range extent grows only for members within dopplerTolerance of the peak's
  // Doppler and at most powerRatio weaker than the peak.
  void AddDetection(const Detection& detection, float dopplerTolerance, float powerRatio);
  // Takes the next process-wide id, the circular mean Doppler, the weighted means and the
  // variances clamped into the config's limits (minimum taken first, maximum last).
  void Finalise();
  float GetRadialSpeed() const;    // m/s; approaching targets (positive Doppler) are negative
  float GetSpeedVariance() const;  // (m/s)^2
};

// A cluster as one row of the cluster frames: id, range (m), Doppler (Hz), radial speed (m/s),
// range variance, Doppler variance, speed variance, mean power, mean noise, members; speeds from
// the carrier frequency (Hz).
constexpr uint32_t ClusterRowColumns = 10;
void WriteClusterRow(const Cluster& cluster, float carrierFrequency, float* row);

// Doubly linked through `next` and `prev`.
struct ClusterList {
  int32_t count = 0;
  Cluster* head = nullptr;
  Cluster* tail = nullptr;

  bool Empty() const { return head == nullptr; }
  void PushBack(Cluster* cluster);
  Cluster* PopFront();              // null when empty
  void Remove(Cluster* cluster);    // the cluster must be in this list
  void Append(ClusterList& other);  // moves every record of `other` to the tail; `other` ends empty
  void Clear() { *this = ClusterList{}; }
};

// Free cluster records (each as Cluster(nullptr) when allocated).
using ClusterPool = RecordPool<Cluster, ClusterList>;
inline ClusterPool* CreateClusterPool(int32_t capacity, int32_t memoryType) {
  return CreateRecordPool<ClusterPool>(capacity, memoryType);
}
inline void DestroyClusterPool(ClusterPool* pool) { DestroyRecordPool(pool); }

// ---------------------------------------------------------------------------------------------
// Process-wide state and bin/metre conversions

extern std::atomic<float> LibraryBinLength;
extern std::atomic<uint32_t> ClusterIdCounter;
extern std::atomic<bool> ClusterWeightingByPower;

float BinToMetres(uint32_t bin);
float BinToMetres(uint32_t bin, float binLength);
// mode 0: truncated, 1: rounded half away from zero, 2: truncated plus one (other modes: as 0).
// A value below 1e-6 m counts as 0. A bin length that is 0 or not a positive number gives 0; a
// quotient beyond the unsigned range saturates.
uint32_t MetresToBin(float metres, int32_t mode);
uint32_t MetresToBin(float metres, int32_t mode, float binLength);
