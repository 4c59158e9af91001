/*
 * Provides the range-Doppler configuration arithmetic, intrusive detection and cluster lists, the
 * fixed-capacity record pools that feed them, and bin/metre conversions. Detections and clusters
 * are taken from a pool and linked into lists through their own next pointers, plus prev pointers
 * for clusters. They are later given back to the pool's free list, so no list owns memory. A
 * cluster is started by Reset or InitFromInput, fed one detection at a time through AddDetection
 * and closed by Finalise, which turns its running sums into means and draws its id. Process-wide
 * atomics supply the default bin length, the id sequence and the weighting choice.
 */
#include "Nodes/RadarDSP_Legacy/RadarRecords.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include "Nodes/RadarDSP_Legacy/MemoryModel.hpp"

// Bin length used by the one-argument BinToMetres and the two-argument MetresToBin; a value of 0
// makes MetresToBin return 0.
std::atomic<float> LibraryBinLength{0.0f};
// Next cluster id, advanced by each Finalise.
std::atomic<uint32_t> ClusterIdCounter{0};
// When set, AddDetection weights each detection by power alone; otherwise it weights by power over
// noise.
std::atomic<bool> ClusterWeightingByPower{false};

namespace {

constexpr float kSpeedOfLight = 3e8f;
constexpr float kTwoPi = 6.28318530718f;

// Truncates toward zero and limits to lo .. hi; a value that is not a number gives lo. The limits
// are applied before the conversion, which is undefined for values beyond the integer's range.
int64_t TruncateClamped(float value, int64_t lo, int64_t hi) {
  const double v = value;
  // For example, with lo 0 and hi 63, -3.2 gives 0, 70.9 gives 63 and 12.9 gives 12.
  if (std::isnan(v) || v <= static_cast<double>(lo)) return lo;
  if (v >= static_cast<double>(hi)) return hi;
  return std::max(lo, static_cast<int64_t>(v));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// RangeDopplerConfig

int32_t RangeDopplerConfig::DopplerToBin(float hz) const {
  // An FFT size of 0 gives bin 0 instead of a division by zero.
  if (dopplerFftSize == 0) return 0;
  // Adding half the FFT size puts 0 Hz at the centre bin, and the extra 0.5 makes truncation round
  // to the nearest bin. With 64 bins at 1000 Hz (15.625 Hz per bin), 100 Hz gives 6.4 + 32 + 0.5 =
  // 38.9, which is bin 38.
  const float value =
      hz / (dopplerSampleRate / static_cast<float>(dopplerFftSize)) + static_cast<float>(dopplerFftSize / 2) + 0.5f;
  const int64_t last = std::min<int64_t>(int64_t{dopplerFftSize} - 1, INT32_MAX);
  return static_cast<int32_t>(TruncateClamped(value, 0, last));
}

float RangeDopplerConfig::DopplerBinToHz(int32_t bin) const {
  const int32_t zero = static_cast<int32_t>(dopplerFftSize) / 2;
  // Inverse of DopplerToBin around the same centre: bin 38 of 64 at 15.625 Hz per bin gives 6 x
  // 15.625 = 93.75 Hz.
  return static_cast<float>(bin - zero) * GetDopplerResolution();
}

float RangeDopplerConfig::GetDopplerResolution() const {
  return dopplerSampleRate / static_cast<float>(dopplerFftSize);
}

float RangeDopplerConfig::GetFrequencyResolution() const { return 1.0f / integrationTime; }

float RangeDopplerConfig::GetSpeedResolution() const {
  // Computed as c / (2 f T); at 24 GHz with 0.1 s integration this is 3e8 / 4.8e9 = 0.0625 m/s.
  return kSpeedOfLight / (2.0f * carrierFrequency * integrationTime);
}

float RangeDopplerConfig::GetRangeResolution() const {
  // Half the distance light travels during one pulse, scaled by the decimation factor.
  return static_cast<float>(decimationFactor) * kSpeedOfLight * pulseWidth * 0.5f;
}

// Unlike the free BinToMetres, this adds the configured range offset.
float RangeDopplerConfig::BinToRange(uint32_t bin) const { return static_cast<float>(bin) * binLength + rangeOffset; }

int32_t RangeDopplerConfig::RangeToBin(float metres) const {
  if (rangeBinCount <= 0) return 0;
  // After the offset is removed, the 0.5 makes truncation round to the nearest bin, and the result
  // is clamped to the last bin.
  const float value = (metres - rangeOffset) / binLength + 0.5f;
  return static_cast<int32_t>(TruncateClamped(value, 0, rangeBinCount - 1));
}

void RangeDopplerConfig::SetDecimationFactor(int32_t factor) { decimationFactor = factor; }

void RangeDopplerConfig::SetPulseWidth(float seconds) { pulseWidth = seconds; }

void RangeDopplerConfig::SetVarianceLimits(float rangeMin, float rangeMax, float dopplerMin, float dopplerMax) {
  rangeVarianceMin = rangeMin;
  rangeVarianceMax = rangeMax;
  dopplerVarianceMin = dopplerMin;
  dopplerVarianceMax = dopplerMax;
}

// ---------------------------------------------------------------------------------------------
// Detections

Detection::Detection(int16_t rangeBin, int16_t dopplerBin, float power, float noise)
    : rangeBin(rangeBin), dopplerBin(dopplerBin), power(power), noise(noise) {}

void DetectionList::PushFront(Detection* detection) {
  detection->next = head;
  head = detection;
  // Only an insert into an empty list sets tail; head insertion leaves it alone otherwise.
  if (tail == nullptr) tail = detection;
  ++count;
}

void DetectionList::PushBack(Detection* detection) {
  // next is cleared so a record coming from another chain does not drag that chain along.
  detection->next = nullptr;
  if (tail != nullptr) {
    tail->next = detection;
  } else {
    head = detection;
  }
  tail = detection;
  ++count;
}

Detection* DetectionList::PopFront() {
  Detection* detection = head;
  // Returns null on an empty list. tail is reset when the list empties, and the popped record
  // leaves with next cleared.
  if (detection == nullptr) return nullptr;
  head = detection->next;
  if (head == nullptr) tail = nullptr;
  detection->next = nullptr;
  --count;
  return detection;
}

void DetectionList::Append(DetectionList& other) {
  // Splices other's whole chain in constant time; other.Clear() is then called so its records are
  // reached through this list alone.
  if (other.head == nullptr) return;
  if (tail != nullptr) {
    tail->next = other.head;
  } else {
    head = other.head;
  }
  tail = other.tail;
  count += other.count;
  other.Clear();
}

// ---------------------------------------------------------------------------------------------
// Clusters

Cluster::Cluster(const RangeDopplerConfig* config) { Reset(config); }

void Cluster::Reset(const RangeDopplerConfig* newConfig) {
  // The id survives Reset. Every other field, including the sums and config, returns to its
  // default before the new config is stored.
  const int32_t keptId = id;
  *this = Cluster();
  id = keptId;
  config = newConfig;
}

void Cluster::InitFromInput(const RangeDopplerConfig* newConfig, int32_t newId, float newRange, float newDoppler,
                            float newPower, float newNoise, float newRangeVariance, float newDopplerVariance) {
  *this = Cluster();
  // Unlike Reset, nothing is kept: the id comes from the caller and the given values seed the
  // cluster directly.
  config = newConfig;
  id = newId;
  range = newRange;
  doppler = newDoppler;
  power = newPower;
  noise = newNoise;
  rangeVariance = newRangeVariance;
  dopplerVariance = newDopplerVariance;
}

void Cluster::AddDetection(const Detection& detection, float dopplerTolerance, float powerRatio) {
  // Without a config, bins cannot be converted, so the detection is ignored and memberCount does
  // not change.
  if (config == nullptr) return;
  const float r = config->BinToRange(static_cast<uint32_t>(detection.GetRangeBin()));
  float d = config->DopplerBinToHz(detection.GetDopplerBin());
  const float p = detection.power;
  const float n = detection.noise;
  const float fs = config->dopplerSampleRate;

  memberCount += 1;
  // This weight applies to every running mean and sum below.
  const float w = ClusterWeightingByPower ? p : p / n;

  // Maps the Doppler onto the unit circle. Its cos and sin are averaged so Finalise can take a
  // circular mean that wrap-around at ±fs/2 does not split.
  const float angle = d / fs * kTwoPi;
  const float c = std::cos(angle);
  const float s = std::sin(angle);

  // Of the frequency and its alias one sampling rate away, the one nearer the running mean.
  const float alias = d >= 0.0f ? d - fs : d + fs;
  // The alias differs by one full sampling rate, so the phase above is unchanged; only the linear
  // mean and spread use the chosen value.
  if (std::fabs(alias - doppler) < std::fabs(d - doppler)) d = alias;

  const float oldRange = range;
  const float oldDoppler = doppler;
  weightSum += w;
  // Weighted incremental mean: f is this detection's share of all weight so far. With equal
  // weights, the second detection moves the mean halfway towards itself.
  const float f = w / weightSum;
  range = oldRange + (r - oldRange) * f;
  doppler = oldDoppler + (d - oldDoppler) * f;
  meanCos += (c - meanCos) * f;
  meanSin += (s - meanSin) * f;

  if (memberCount == 1) {
    minRange = r;
    maxRange = r;
  } else if (std::fabs(d - peakDoppler) <= dopplerTolerance && peakPower / p <= powerRatio) {
    minRange = std::min(minRange, r);
    maxRange = std::max(maxRange, r);
  }

  // Weighted Welford step using the means before and after this update; these sums become
  // variances only when Finalise divides by weightSum.
  rangeVariance += w * (r - oldRange) * (r - range);
  dopplerVariance += w * (d - oldDoppler) * (d - doppler);
  power += w * p;
  noise += w * n;

  // The peak is updated last, so the extent test above compares against the peak as it was before
  // this detection.
  if (p > peakPower) {
    peakPower = p;
    peakRange = r;
    peakDoppler = d;
    peakNoise = n;
  }
}

void Cluster::Finalise() {
  // Unsigned so that the counter wraps instead of overflowing; the id is its value read as int32.
  id = static_cast<int32_t>(ClusterIdCounter.fetch_add(1, std::memory_order_relaxed));
  const float fs = config != nullptr ? config->dopplerSampleRate : 0.0f;
  // Circular mean of the phases mapped back to Hz, within -fs/2 .. fs/2; it replaces the linear
  // Doppler mean kept by AddDetection.
  doppler = std::atan2(meanSin, meanCos) / kTwoPi * fs;
  // Dividing by the total weight turns the weighted sums of power, noise and squared deviations
  // into weighted means.
  const float k = 1.0f / weightSum;
  noise *= k;
  power *= k;
  if (config != nullptr) {
    // Clamped into the configured variance limits. The minimum is applied last, so it wins if the
    // limits cross.
    rangeVariance = std::max(std::min(rangeVariance * k, config->rangeVarianceMax), config->rangeVarianceMin);
    dopplerVariance = std::max(std::min(dopplerVariance * k, config->dopplerVarianceMax), config->dopplerVarianceMin);
  } else {
    rangeVariance *= k;
    dopplerVariance *= k;
  }
}

float Cluster::GetRadialSpeed() const {
  if (config == nullptr) return 0.0f;
  // The minus sign makes a positive Doppler a negative radial speed. At 24 GHz one hertz is
  // 0.00625 m/s, so 100 Hz gives -0.625 m/s.
  return doppler * -kSpeedOfLight / (2.0f * config->carrierFrequency);
}

float Cluster::GetSpeedVariance() const {
  if (config == nullptr) return 0.0f;
  const float scale = kSpeedOfLight / (2.0f * config->carrierFrequency);
  // The variance scales by the square of the Hz-to-m/s factor, so the sign drops out.
  return scale * scale * dopplerVariance;
}

void ClusterList::PushBack(Cluster* cluster) {
  cluster->next = nullptr;
  // prev takes the old tail before tail moves.
  cluster->prev = tail;
  if (tail != nullptr) {
    tail->next = cluster;
  } else {
    head = cluster;
  }
  tail = cluster;
  ++count;
}

Cluster* ClusterList::PopFront() {
  Cluster* cluster = head;
  if (cluster == nullptr) return nullptr;
  head = cluster->next;
  if (head != nullptr) {
    head->prev = nullptr;
  } else {
    tail = nullptr;
  }
  cluster->next = nullptr;
  cluster->prev = nullptr;
  --count;
  return cluster;
}

void ClusterList::Remove(Cluster* cluster) {
  // cluster must be in this list: its neighbours are relinked, and head or tail moves when it sat
  // at an end.
  if (cluster->prev != nullptr) {
    cluster->prev->next = cluster->next;
  } else {
    head = cluster->next;
  }
  if (cluster->next != nullptr) {
    cluster->next->prev = cluster->prev;
  } else {
    tail = cluster->prev;
  }
  cluster->next = nullptr;
  cluster->prev = nullptr;
  --count;
}

void ClusterList::Append(ClusterList& other) {
  if (other.head == nullptr) return;
  // The first appended cluster's prev must point back at this list's tail to keep the backward
  // links intact.
  other.head->prev = tail;
  if (tail != nullptr) {
    tail->next = other.head;
  } else {
    head = other.head;
  }
  tail = other.tail;
  count += other.count;
  other.Clear();
}

// ---------------------------------------------------------------------------------------------
// Record pools

template <class Record, class List>
bool RecordPool<Record, List>::AllocateRecords(int32_t newCapacity, int32_t newMemoryType) {
  // Any earlier block is freed first, so calling again resizes the pool. A capacity of 0 or less
  // leaves an empty pool and counts as success.
  ReleaseRecords();
  memoryType = newMemoryType;
  if (newCapacity <= 0) return true;
  // One block from the memory model holds all records, in the caller's memory type. A null block
  // returns false with the pool left empty.
  void* block = GetMemoryModel()->AllocateTyped(static_cast<size_t>(newCapacity) * sizeof(Record), newMemoryType);
  if (block == nullptr) return false;
  records = static_cast<Record*>(block);
  capacity = newCapacity;
  for (int32_t i = 0; i < capacity; ++i) {
    // Records are constructed in place and pushed onto the front of the free list, so the last
    // record is taken first.
    Record* record = new (&records[i]) Record();
    record->next = freeList.head;
    freeList.head = record;
    if (freeList.tail == nullptr) freeList.tail = record;
    ++freeList.count;
  }
  return true;
}

template <class Record, class List>
void RecordPool<Record, List>::ReleaseRecords() {
  // The block goes back to the memory type it was taken from, and the free list is then emptied.
  if (records != nullptr) GetMemoryModel()->FreeTyped(records, memoryType);
  records = nullptr;
  capacity = 0;
  freeList.Clear();
}

namespace {

// A doubly linked record (a cluster) leaves or enters the pool with both links cleared.
template <class Record>
void ClearLinks(Record* record) {
  record->next = nullptr;
  // The requires-expression detects a prev member at compile time, so detection records skip this
  // step.
  if constexpr (requires { record->prev; }) record->prev = nullptr;
}

}  // namespace

template <class Record, class List>
Record* RecordPool<Record, List>::Take() {
  // Take pops from the front while Give appends at the back, so a returned record is reused only
  // after every other free record.
  Record* record = freeList.head;
  if (record == nullptr) return nullptr;
  freeList.head = record->next;
  if (freeList.head == nullptr) freeList.tail = nullptr;
  ClearLinks(record);
  --freeList.count;
  return record;
}

template <class Record, class List>
void RecordPool<Record, List>::Give(Record* record) {
  ClearLinks(record);
  if (freeList.tail != nullptr) {
    freeList.tail->next = record;
  } else {
    freeList.head = record;
  }
  freeList.tail = record;
  ++freeList.count;
}

template <class Record, class List>
void RecordPool<Record, List>::GiveAll(List& list) {
  // Doubly linked records are popped one at a time so each leaves with its prev link cleared;
  // singly linked detections are spliced in whole.
  if constexpr (requires(Record * r) { r->prev; }) {
    while (Record* record = list.PopFront()) Give(record);
  } else {
    freeList.Append(list);  // singly linked: the whole list in one splice
  }
}

template <class Pool>
Pool* CreateRecordPool(int32_t capacity, int32_t memoryType) {
  // The pool object itself uses memory type 1, separate from the memory type of its records.
  void* head = GetMemoryModel()->AllocateTyped(sizeof(Pool), 1);
  if (head == nullptr) return nullptr;
  auto* pool = new (head) Pool();
  // If record allocation fails, the half-built pool is torn down and null is returned, so callers
  // get either a full pool or none.
  if (!pool->AllocateRecords(capacity, memoryType)) {
    DestroyRecordPool(pool);
    return nullptr;
  }
  return pool;
}

template <class Pool>
void DestroyRecordPool(Pool* pool) {
  // Null is accepted and ignored. The records are freed before the pool's destructor runs, and the
  // pool's own memory goes back to type 1.
  if (pool == nullptr) return;
  pool->ReleaseRecords();
  pool->~Pool();
  GetMemoryModel()->FreeTyped(pool, 1);
}

// The templates are defined in this file, so other files can use only these instantiations.
template struct RecordPool<Detection, DetectionList>;
template struct RecordPool<Cluster, ClusterList>;
template DetectionPool* CreateRecordPool<DetectionPool>(int32_t, int32_t);
template ClusterPool* CreateRecordPool<ClusterPool>(int32_t, int32_t);
template void DestroyRecordPool<DetectionPool>(DetectionPool*);
template void DestroyRecordPool<ClusterPool>(ClusterPool*);

// ---------------------------------------------------------------------------------------------
// Bin/metre conversions

float BinToMetres(uint32_t bin) { return BinToMetres(bin, LibraryBinLength.load(std::memory_order_relaxed)); }

// No range offset is applied here, unlike RangeDopplerConfig::BinToRange.
float BinToMetres(uint32_t bin, float binLength) { return static_cast<float>(bin) * binLength; }

uint32_t MetresToBin(float metres, int32_t mode) {
  return MetresToBin(metres, mode, LibraryBinLength.load(std::memory_order_relaxed));
}

uint32_t MetresToBin(float metres, int32_t mode, float binLength) {
  // Tiny and negative distances count as 0.
  if (metres < 1e-6f) metres = 0.0f;
  // Without a bin length there is no meaningful bin: 0 rather than a conversion of infinity.
  if (!(binLength > 0.0f) || !std::isfinite(binLength)) return 0;
  const float q = metres / binLength;
  if (std::isnan(q)) return 0;
  double bin;
  // Mode 1 rounds, mode 2 takes the bin after the one holding the distance, and any other mode
  // truncates. With 0.5 m bins, 1.3 m gives 2, 3 and 3 for modes 0, 1 and 2, and 1.0 m gives 2, 2
  // and 3.
  switch (mode) {
    case 1:
      bin = std::round(static_cast<double>(q));
      break;
    case 2:
      bin = std::trunc(static_cast<double>(q)) + 1.0;
      break;
    default:
      bin = std::trunc(static_cast<double>(q));
      break;
  }
  // Results at or above UINT32_MAX saturate there rather than wrap.
  if (bin >= static_cast<double>(UINT32_MAX)) return UINT32_MAX;
  return static_cast<uint32_t>(bin);
}

// Writes ten values into row, which must hold at least ten floats. They are id, range, Doppler,
// radial speed, range variance, Doppler variance, speed variance, power, noise and member count.
void WriteClusterRow(const Cluster& c, float carrierFrequency, float* row) {
  constexpr float kSpeedOfLight = 3e8f;
  // Uses the same sign convention as Cluster::GetRadialSpeed, but with the given carrier frequency
  // in place of the cluster's config, so it also works for a cluster without one.
  const float speedScale = -kSpeedOfLight / (2.0f * carrierFrequency);
  const float speedVarianceScale =
      (kSpeedOfLight / (2.0f * carrierFrequency)) * (kSpeedOfLight / (2.0f * carrierFrequency));
  row[0] = static_cast<float>(c.id);
  row[1] = c.range;
  row[2] = c.doppler;
  row[3] = c.doppler * speedScale;
  row[4] = c.rangeVariance;
  row[5] = c.dopplerVariance;
  row[6] = speedVarianceScale * c.dopplerVariance;
  row[7] = c.power;
  row[8] = c.noise;
  row[9] = static_cast<float>(c.memberCount);
}
