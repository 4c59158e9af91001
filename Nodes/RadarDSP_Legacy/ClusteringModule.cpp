#include "Nodes/RadarDSP_Legacy/ClusteringModule.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <stdexcept>

#include "Nodes/RadarDSP_Legacy/MemoryModel.hpp"

namespace {

// One set per thread, grown as modules need and kept for the thread's life: flows that run on
// threads of their own must not share the clustering's scratch (on one thread it is shared as ever).
struct ThreadWorkArrays : ClusteringWorkArrays {
  ~ThreadWorkArrays() {
    AbstractMemoryModel* memory = GetMemoryModel();
    for (void* array : {static_cast<void*>(sorted), static_cast<void*>(binStart), static_cast<void*>(binCursor),
                        static_cast<void*>(candidates)})
      if (array != nullptr) memory->FreeType2(array);
  }
};
thread_local ThreadWorkArrays workArrays;

// Range bins a Detection can hold (int16), plus the count entry.
constexpr uint32_t kLargestBinTable = uint32_t{INT16_MAX} + 2;
constexpr uint32_t kDefaultBinCapacity = 188;
// The longest support table is 64 entries; the list holds the table's length (64 + 1).
constexpr uint32_t kCandidateCapacity = 65;
constexpr int32_t kLongestTable = 64;

using Entry = ClusteringWorkArrays::Entry;

int32_t SaturateInt32(int64_t value) { return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX)); }

// Truncation toward zero, saturating; not a number gives 0.
int32_t TruncateInt32(double value) {
  if (std::isnan(value)) return 0;
  if (value <= static_cast<double>(INT32_MIN)) return INT32_MIN;
  if (value >= static_cast<double>(INT32_MAX)) return INT32_MAX;
  return static_cast<int32_t>(value);
}

uint32_t TruncateUInt32(double value) {
  if (std::isnan(value) || value <= 0.0) return 0;
  if (value >= static_cast<double>(UINT32_MAX)) return UINT32_MAX;
  return static_cast<uint32_t>(value);
}

template <class T>
bool Grow(T*& array, uint32_t& capacity, uint64_t wanted) {
  if (capacity >= wanted) return true;
  if (wanted > UINT32_MAX) return false;
  AbstractMemoryModel* memory = GetMemoryModel();
  void* grown = memory->AllocateType2(static_cast<size_t>(wanted) * sizeof(T));
  if (grown == nullptr) return false;
  if (array != nullptr) memory->FreeType2(array);
  array = static_cast<T*>(grown);
  capacity = static_cast<uint32_t>(wanted);
  return true;
}

bool GrowBins(uint64_t entries) {
  if (workArrays.binCapacity >= entries) return true;
  uint32_t startCapacity = workArrays.binCapacity;
  uint32_t cursorCapacity = workArrays.binCapacity;
  const bool grown =
      Grow(workArrays.binStart, startCapacity, entries) && Grow(workArrays.binCursor, cursorCapacity, entries);
  workArrays.binCapacity = std::min(startCapacity, cursorCapacity);
  return grown;
}

// One frame's clustering over the work arrays.
class Clusterer {
 public:
  Clusterer(const ClusteringModule& module, uint32_t binCount)
      : m_(module),
        config_(*module.config),
        sorted_(workArrays.sorted),
        start_(workArrays.binStart),
        cursor_(workArrays.binCursor),
        candidates_(workArrays.candidates),
        binCount_(binCount),
        log2_(std::clamp(config_.dopplerFftLog2, 0, 31)) {}

  void Build(ClusterList& clusters) {
    int32_t made = 0;
    while (true) {
      const int64_t seed = FindSeed();
      if (seed < 0) return;
      sorted_[seed].flags |= ClusteringWorkArrays::kTried;
      const Detection& seedDetection = *sorted_[seed].detection;

      Window window = WindowAround(seedDetection);
      const Gathering gathering = Gather(window, seedDetection, false);
      if (!gathering.supported) continue;

      ::Cluster* cluster = m_.clusterPool != nullptr ? m_.clusterPool->Take() : nullptr;
      if (cluster == nullptr) return;
      cluster->Reset(&config_);
      cluster->AddDetection(seedDetection, 0.0f, 0.0f);
      sorted_[seed].flags |= ClusteringWorkArrays::kAssigned;

      members_ = DetectionList();
      Join(*cluster, window, gathering, seedDetection, seedDetection, false);
      for (Detection* member = members_.head; member != nullptr; member = member->next) {
        window = WindowAround(*member);
        const Gathering around = Gather(window, *member, true);
        if (around.supported) Join(*cluster, window, around, *member, seedDetection, true);
      }

      cluster->Finalise();
      clusters.PushBack(cluster);
      if (++made >= m_.maxClusters) return;
    }
  }

 private:
  struct Window {
    uint32_t from = 0;
    uint32_t to = 0;  // one past the last entry
  };
  struct Gathering {
    bool supported = false;
    uint32_t gathered = 0;  // candidate-list entries left (not struck)
    uint32_t after = 0;     // window entries from here on were not looked at by the gathering
  };

  static float Snr(const Detection& d) { return d.power / d.noise; }

  // |difference| of centred Doppler bins, taken as a signed log2(N)-bit integer: wraps around the
  // Doppler axis.
  int64_t DopplerDistance(const Detection& a, const Detection& b) const {
    if (log2_ == 0) return 0;
    const uint32_t mask = (log2_ >= 32 ? ~0u : (1u << log2_) - 1u);
    const uint32_t bits = static_cast<uint32_t>(a.GetDopplerBin() - b.GetDopplerBin()) & mask;
    int64_t value = bits;
    if ((bits >> (log2_ - 1)) & 1u) value -= int64_t{1} << log2_;
    return value < 0 ? -value : value;
  }

  // In every range bin the first entry neither assigned nor tried is a candidate; the strongest
  // candidate is the seed (ties go to the lower bin). -1 when there is none.
  int64_t FindSeed() {
    int64_t seed = -1;
    float best = 0.0f;
    for (uint32_t b = 0; b < binCount_; ++b) {
      uint32_t i = cursor_[b];
      const uint32_t end = start_[b + 1];
      while (i < end && sorted_[i].flags != 0) ++i;
      cursor_[b] = i;
      if (i < end && (seed < 0 || sorted_[i].detection->power > best)) {
        seed = i;
        best = sorted_[i].detection->power;
      }
    }
    return seed;
  }

  Window WindowAround(const Detection& centre) const {
    const int64_t lo = std::max<int64_t>(0, int64_t{centre.GetRangeBin()} - m_.epsRange);
    const int64_t hi = std::min<int64_t>(int64_t{binCount_} - 1, int64_t{centre.GetRangeBin()} + m_.epsRange);
    if (lo > hi) return {};
    return {start_[lo], start_[hi + 1]};
  }

  // Whether `centre` has the support to start (or extend) a cluster, and what the gathering
  // leaves for Join. The expansion (countAssigned) counts members already taken as support too.
  Gathering Gather(const Window& window, const Detection& centre, bool countAssigned) {
    Gathering result;
    result.after = window.from;
    if (m_.pfaMethod == 1) {
      // The list holds the table's length; a longer one would be inconsistent with the table.
      const int64_t length = std::min<int64_t>(m_.tableLength, workArrays.candidateCapacity);
      result.after = window.to;
      for (uint32_t j = window.from; j < window.to; ++j) {
        if (DopplerDistance(*sorted_[j].detection, centre) <= m_.epsDoppler) candidates_[result.gathered++] = j;
        if (int64_t{result.gathered} >= length) {
          result.after = j + 1;
          break;
        }
      }
      if (int64_t{result.gathered} >= length || m_.binomialTable == nullptr) {
        result.supported = true;
        return result;
      }
      // Fewer than the table's length: every candidate must reach the SNR its count needs, and
      // striking the weak ones raises what the others need.
      uint32_t c = result.gathered;
      while (c != 0) {
        const float threshold = m_.binomialTable[c - 1];
        uint32_t left = 0;
        for (uint32_t k = 0; k < c; ++k) {
          if (!(Snr(*sorted_[candidates_[k]].detection) < threshold)) candidates_[left++] = candidates_[k];
        }
        if (left == c) break;
        c = left;
      }
      result.gathered = c;
      result.supported = c != 0 && !(m_.binomialTable[c - 1] > Snr(centre));
      return result;
    }
    if (m_.pfaMethod == 2 && m_.sumTable != nullptr) {
      // Support once the summed SNR of the neighbours exceeds what their count needs; counts beyond
      // the table use its last entry. Every gathered entry and every later one within EPS is
      // considered by Join, so the list itself need not be kept.
      const int64_t last = int64_t{m_.tableLength} - 2;
      uint32_t count = 0;
      float sum = 0.0f;
      for (uint32_t j = window.from; j < window.to; ++j) {
        const Entry& entry = sorted_[j];
        if (!countAssigned && (entry.flags & ClusteringWorkArrays::kAssigned)) continue;
        if (DopplerDistance(*entry.detection, centre) > m_.epsDoppler) continue;
        ++count;
        sum += Snr(*entry.detection);
        if (sum > m_.sumTable[std::min<int64_t>(count - 1, last)]) {
          result.supported = true;
          return result;
        }
      }
      return result;
    }
    // Method 2 without a table, or no support test at all: every seed is supported.
    result.supported = true;
    return result;
  }

  // The gathered candidates left, then the window entries the gathering did not reach, join
  // unless already assigned; with `limitRegion` only within the region limits around the seed.
  void Join(::Cluster& cluster, const Window& window, const Gathering& gathering, const Detection& centre,
            const Detection& seed, bool limitRegion) {
    auto join = [&](uint32_t j) {
      Entry& entry = sorted_[j];
      if (entry.flags & ClusteringWorkArrays::kAssigned) return;
      if (limitRegion) {
        const int64_t rangeDistance = std::abs(int64_t{entry.detection->GetRangeBin()} - seed.GetRangeBin());
        if (rangeDistance > m_.maxRegionRange || DopplerDistance(*entry.detection, seed) > m_.maxRegionDoppler) return;
      }
      cluster.AddDetection(*entry.detection, 0.0f, 0.0f);
      entry.flags |= ClusteringWorkArrays::kAssigned;
      members_.PushBack(entry.detection);
    };
    if (m_.pfaMethod == 1) {
      for (uint32_t k = 0; k < gathering.gathered; ++k) join(candidates_[k]);
    }
    for (uint32_t j = gathering.after; j < window.to; ++j) {
      if (DopplerDistance(*sorted_[j].detection, centre) <= m_.epsDoppler) join(j);
    }
  }

  const ClusteringModule& m_;
  const RangeDopplerConfig& config_;
  Entry* sorted_;
  uint32_t* start_;
  uint32_t* cursor_;
  uint32_t* candidates_;
  uint32_t binCount_;
  int32_t log2_;
  DetectionList members_;  // linked through the detections' own `next`
};

}  // namespace

const ClusteringWorkArrays& GetClusteringWorkArrays() { return workArrays; }

ClusteringModule::~ClusteringModule() { ReleaseTables(); }

void ClusteringModule::Init(const RangeDopplerConfig* newConfig, uint32_t maxDetections, int32_t newRangeBinCapacity) {
  config = newConfig;
  rangeBinCapacity = newRangeBinCapacity;
  const uint32_t bins = std::clamp<int64_t>(newRangeBinCapacity, kDefaultBinCapacity, kLargestBinTable - 1);
  if (!Grow(workArrays.sorted, workArrays.sortedCapacity, maxDetections) || !GrowBins(uint64_t{bins} + 1) ||
      !Grow(workArrays.candidates, workArrays.candidateCapacity, kCandidateCapacity)) {
    throw std::bad_alloc();
  }
}

void ClusteringModule::SetClusterPool(ClusterPool* pool) { clusterPool = pool; }

void ClusteringModule::SetEps(float rangeM, float dopplerHz) {
  if (config == nullptr) return;
  maxRegionRange = SaturateInt32(int64_t{maxRegionRange} + epsRange);
  maxRegionDoppler = SaturateInt32(int64_t{maxRegionDoppler} + epsDoppler);
  // A window reaching past the map gathers what one as wide as the map does: wider ones are taken as
  // that wide, so any half-width from the map's extent on gives the same clusters, and the products
  // of the support table stay far inside their types.
  epsRange = std::min(TruncateInt32(rangeM / config->binLength), std::max(config->rangeBinCount, 0));
  epsDoppler = std::min(TruncateInt32(dopplerHz / config->GetDopplerResolution()),
                        static_cast<int32_t>(std::min<uint32_t>(config->dopplerFftSize, INT32_MAX)));
  maxRegionRange = SaturateInt32(int64_t{maxRegionRange} - epsRange);
  maxRegionDoppler = SaturateInt32(int64_t{maxRegionDoppler} - epsDoppler);
}

void ClusteringModule::SetMaxRegion(float rangeM, float dopplerHz, float /*powerDiffDb*/) {
  if (config == nullptr) return;
  maxRegionRange = TruncateInt32(rangeM / config->binLength);
  maxRegionDoppler = TruncateInt32(dopplerHz / config->GetDopplerResolution());
}

void ClusteringModule::SetFalseAlarm(float newPfa, float powerThresholdDb, int32_t method) {
  pfa = newPfa;
  powerThreshold = std::pow(10.0f, powerThresholdDb / 10.0f);
  pfaMethod = method;
}

void ClusteringModule::SetMaxNumClusters(int32_t n) { maxClusters = n; }

void ClusteringModule::ReleaseTables() {
  AbstractMemoryModel* memory = GetMemoryModel();
  if (binomialTable != nullptr) memory->FreeType2(binomialTable);
  if (sumTable != nullptr) memory->FreeType1(sumTable);
  binomialTable = nullptr;
  sumTable = nullptr;
}

void ClusteringModule::BuildMinPointsTable(uint32_t rangeStride, uint32_t dopplerStride) {
  if (config == nullptr) return;
  const float dopplerCells = config->GetDopplerResolution() / config->GetFrequencyResolution();
  const float rangeCells = config->binLength / config->GetRangeResolution();
  const int64_t windowBins = (2 * int64_t{epsDoppler} + 1) * (2 * int64_t{epsRange} + 1);
  ReleaseTables();
  if (windowBins <= 8) {
    tableLength = 0;
    return;
  }
  // Strides of 0 test every cell, as strides of 1 do.
  const double a = std::max(rangeStride, 1u);
  const double b = std::max(dopplerStride, 1u);
  AbstractMemoryModel* memory = GetMemoryModel();
  float entries[kLongestTable];

  if (pfaMethod == 1) {
    if (!std::isfinite(dopplerCells) || !std::isfinite(rangeCells)) {
      // A geometry without finite resolutions has no meaningful table.
      tableLength = 0;
      return;
    }
    const float r = std::round(static_cast<float>(epsRange) * rangeCells);
    const float d = std::round(static_cast<float>(epsDoppler) * dopplerCells);
    const uint32_t v = TruncateUInt32((2.0f * d + 1.0f) * (2.0f * r + 1.0f));
    const int64_t length = std::min<int64_t>(windowBins, kLongestTable);
    const float c = dopplerCells * rangeCells * static_cast<float>(a) * static_cast<float>(b);
    // Each entry sums up to k binomial terms at each step of RequiredSnr's grid: a window of many
    // resolution cells would keep the set-up busy for seconds or hours. Refused, naming the values.
    double terms = 0.0;
    for (int64_t i = 0; i < length; ++i)
      terms += std::min(static_cast<double>(v), std::max(1.0, std::round(static_cast<double>(i + 1) * c)));
    terms *= kRequiredSnrSteps;
    if (terms > kMaxSupportTableTerms) {
      char text[512];
      std::snprintf(text, sizeof text,
                    "the support table of a window of %d x %d bins (EPS half-widths in range and Doppler bins) with "
                    "%g x %g resolution cells per bin and strides %u x %u (%u cells, up to %g per entry) needs %.3g "
                    "binomial terms, at most %.3g are computed; narrow the window or use another PFA method",
                    2 * epsRange + 1, 2 * epsDoppler + 1, static_cast<double>(rangeCells),
                    static_cast<double>(dopplerCells), static_cast<unsigned>(a), static_cast<unsigned>(b), v,
                    std::min(static_cast<double>(v), std::round(static_cast<double>(length) * c)), terms,
                    kMaxSupportTableTerms);
      throw std::length_error(text);
    }
    int32_t kept = 0;
    for (int64_t i = 0; i < length; ++i) {
      const float m = std::max(1.0f, std::round(static_cast<float>(i + 1) * c));
      const float needed = RequiredSnr(pfa, std::min(static_cast<float>(v), m), v);
      if (needed <= powerThreshold) break;
      entries[kept++] = needed;
    }
    tableLength = kept + 1;
    if (kept > 0) {
      binomialTable = static_cast<float*>(memory->AllocateType2(sizeof(float) * kept));
      if (binomialTable == nullptr) throw std::bad_alloc();
      std::copy(entries, entries + kept, binomialTable);
    }
  } else if (pfaMethod == 2) {
    const double r = std::floor(epsRange / a);
    const double d = std::floor(epsDoppler / b);
    const double t = std::trunc((2.0 * r + 1.0) * (2.0 * d + 1.0));
    const int32_t length = static_cast<int32_t>(std::clamp(t, 0.0, static_cast<double>(kLongestTable)));
    for (int32_t i = 0; i < length; ++i) {
      const double p = std::exp(std::lgamma(t + 1.0) - std::lgamma(t - i));
      entries[i] = static_cast<float>(-2.0 * std::log(pfa / p));
    }
    tableLength = length + 1;
    if (length > 0) {
      sumTable = static_cast<float*>(memory->AllocateType1(sizeof(float) * length));
      if (sumTable == nullptr) throw std::bad_alloc();
      std::copy(entries, entries + length, sumTable);
    }
  }
}

float ClusteringModule::RequiredSnr(float pfa, float k, uint32_t n) {
  const double cells = n;
  const double lastTerm = static_cast<double>(k) - 1.0 + 0.1;
  static_assert(240 - 50 + 1 == kRequiredSnrSteps);
  for (int i = 50; i <= 240; ++i) {
    const double snr = std::pow(10.0, i / 100.0);
    const double p = std::exp(-snr / 2.0);
    double sum = 0.0;
    for (double j = 0.0; j <= lastTerm; j += 1.0) {
      const double binomial = std::exp(std::lgamma(cells + 1.0) - std::lgamma(cells - j + 1.0) - std::lgamma(j + 1.0));
      if (std::isnan(binomial)) continue;
      sum += binomial * std::pow(p, j) * std::pow(1.0 - p, cells - j);
    }
    if (pfa > 1.0f - static_cast<float>(sum)) return static_cast<float>(snr);
  }
  return std::numeric_limits<float>::infinity();
}

void ClusteringModule::Run(DetectionList& detections, ClusterList& clusters) {
  if (detections.head == nullptr || config == nullptr) return;

  uint64_t count = 0;
  int32_t largestBin = -1;
  for (const Detection* d = detections.head; d != nullptr; d = d->next) {
    ++count;
    largestBin = std::max(largestBin, d->GetRangeBin());
  }
  const uint32_t binCount = static_cast<uint32_t>(largestBin + 1);
  // Only a caller that passes more than Init was told makes the arrays grow here.
  if (!Grow(workArrays.sorted, workArrays.sortedCapacity, count) || !GrowBins(uint64_t{binCount} + 1) ||
      !Grow(workArrays.candidates, workArrays.candidateCapacity, kCandidateCapacity)) {
    return;
  }

  Entry* sorted = workArrays.sorted;
  uint32_t n = 0;
  for (Detection* d = detections.head; d != nullptr; d = d->next) sorted[n++] = {d, 0};
  detections.Clear();
  // Entry b: the first detection of range bin b or above; entry binCount: the count.
  uint32_t i = 0;
  for (uint32_t b = 0; b < binCount; ++b) {
    while (i < n && sorted[i].detection->GetRangeBin() < static_cast<int32_t>(b)) ++i;
    workArrays.binStart[b] = i;
    workArrays.binCursor[b] = i;
  }
  workArrays.binStart[binCount] = n;
  workArrays.binCursor[binCount] = n;

  Clusterer(*this, binCount).Build(clusters);

  for (uint32_t k = 0; k < n; ++k) detections.PushBack(sorted[k].detection);
  SortClustersByRange(clusters);
}

void ClusteringModule::SortClustersByRange(ClusterList& clusters) const {
  if (config == nullptr) return;
  for (int shift = 0; shift < 32; shift += 4) {
    ClusterList buckets[16];
    while (::Cluster* cluster = clusters.PopFront()) {
      const auto key = static_cast<uint32_t>(config->RangeToBin(cluster->range));
      buckets[(key >> shift) & 15u].PushBack(cluster);
    }
    for (ClusterList& bucket : buckets) clusters.Append(bucket);
  }
}
