/*
 * Turns one range bin of a range-Doppler power map at a time into Detection records. The set-up
 * calls fix the bin limits, the Doppler window and notch, the strides and the pool, and
 * InitThresholds builds a linear SNR threshold per range bin and reserves the heap. DetectRangeBin
 * takes a record from the pool for each Doppler cell that reaches the bin's threshold and pushes
 * it onto a private min-heap by power, so the weakest record is dropped whenever the per-bin or
 * per-frame cap is passed. After the scan the heap is drained into a strongest-first list that is
 * appended to frameDetections. ResetFrame hands the frame's records back to the pool, and the
 * destructor frees the heap from memory type 2.
 */
#include "Nodes/RadarDSP_Legacy/ThresholdingModule.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <new>
#include <stdexcept>

#include "Nodes/RadarDSP_Legacy/LinearInterpolator.hpp"
#include "Nodes/RadarDSP_Legacy/MemoryModel.hpp"

namespace {

// The largest bin a Detection's int16 fields hold.
constexpr uint32_t kLargestStoredBin = INT16_MAX;

// Converts power decibels to a ratio: 10 dB gives 10, 20 dB gives 100, 0 dB gives 1.
float DbToLinear(float db) { return std::pow(10.0f, db / 10.0f); }

}  // namespace

// Frees the heap array before the heap header, both through the memory model that allocated them.
ThresholdingModule::~ThresholdingModule() { ReleaseHeap(); }

// minBin is not clamped, so a minBin above the clamped maxBin makes every bin return -1.
void ThresholdingModule::SetRangeLimits(uint32_t minBin, uint32_t maxBin, float newBinLength) {
  minRangeBin = minBin;
  maxRangeBin = std::min(maxBin, kLargestStoredBin);
  binLength = newBinLength;
  // The same length is also stored in LibraryBinLength, alongside this module's own binLength.
  LibraryBinLength = newBinLength;
}

// Doppler bins here are centred indices. DetectRangeBin maps them to FFT order, so lastBin is
// clamped like the range bins because it ends up in a Detection's int16 field.
void ThresholdingModule::SetDopplerRange(uint32_t fftSize, uint32_t firstBin, uint32_t notchLowBin,
                                         uint32_t notchHighBin, uint32_t lastBin) {
  dopplerFftSize = fftSize;
  // floor(log2(fftSize)): 64 has bit_width 7, giving 6. A size of 0 gives 0, and DetectRangeBin
  // then skips the Doppler scan.
  dopplerFftLog2 = fftSize == 0 ? 0 : static_cast<int32_t>(std::bit_width(fftSize)) - 1;
  firstDopplerBin = firstBin;
  // With low 2 and high 5, start is 2 and end is 5, so bins 3 and 4 are skipped. With high 0, high
  // - 1 wraps to UINT32_MAX, start becomes low and end becomes low + 1, which leaves nothing
  // strictly between them.
  notchStart = std::min(notchHighBin - 1u, notchLowBin);
  notchEnd = std::max(notchStart + 1u, notchHighBin);
  lastDopplerBin = std::min(lastBin, kLargestStoredBin);
}

void ThresholdingModule::SetStrides(uint32_t newRangeStride, uint32_t newDopplerStride) {
  rangeStride = newRangeStride;
  // A zero step would never leave the scan.
  dopplerStride = std::max(newDopplerStride, 1u);
}

void ThresholdingModule::SetDetectionPool(DetectionPool* newPool) { pool = newPool; }

void ThresholdingModule::InitThresholds(const std::vector<float>& thresholdsDb, const std::vector<float>& rangesM,
                                        uint32_t maxPerBin, uint32_t maxPerFrame, float rangeOffset) {
  // One slot per bin from 0 to maxRangeBin, so SetRangeLimits must come first. Both branches below
  // overwrite every slot.
  thresholds.resize(size_t{maxRangeBin} + 1, 0.0f);
  maxDetectionsPerBin = maxPerBin;
  maxDetectionsPerFrame = maxPerFrame;

  // The heap never holds more than one record above the per-bin cap, nor more than the cells of a
  // bin: reserve that much now, so that no frame allocates.
  const uint64_t cellsPerBin =
      lastDopplerBin < firstDopplerBin ? 0 : (uint64_t{lastDopplerBin} - firstDopplerBin) / dopplerStride + 1;
  // Example: Doppler bins 1 to 62 with stride 2 give 31 cells. A per-bin cap of 5 then reserves 6
  // slots, enough for the extra push that exceeds the cap before the weakest is popped.
  const uint64_t heapCapacity = std::min<uint64_t>(maxPerBin, cellsPerBin) + 1;
  if (!ReserveHeap(static_cast<uint32_t>(heapCapacity))) throw std::bad_alloc();

  // A single dB value is used flat over range, and rangesM is ignored.
  if (thresholdsDb.size() == 1) {
    std::fill(thresholds.begin(), thresholds.end(), DbToLinear(thresholdsDb[0]));
    return;
  }
  // Moves the table's range points by rangeOffset so that they are measured the way BinToMetres
  // measures a bin.
  std::vector<float> xs(rangesM);
  for (float& x : xs) x -= rangeOffset;
  const LinearInterpolator table(std::move(xs), thresholdsDb);
  // The table is interpolated in dB, and only then is each bin converted to a linear ratio.
  for (uint32_t i = 0; i <= maxRangeBin; ++i) thresholds[i] = table.Interpolate(BinToMetres(i, binLength));
  for (float& t : thresholds) t = DbToLinear(t);
}

// Statuses -1, -4 and -2 return before anything is touched, including the heap and
// frameDetections.
int32_t ThresholdingModule::DetectRangeBin(const float* power, const float* noise, uint32_t rangeBin) {
  if (rangeBin < minRangeBin || rangeBin > maxRangeBin) return -1;
  if (rangeStride > 1 && rangeBin % rangeStride != 0) return -4;
  // The frame count is checked only on entry. Inside the scan, kept is used so the bin adds no
  // more than the room left in the frame.
  if (maxDetectionsPerBin == 0 || static_cast<uint32_t>(frameDetections.count) >= maxDetectionsPerFrame) return -2;
  // Only reached if InitThresholds never sized the vector for this bin, because the limits were
  // already checked above.
  if (rangeBin >= thresholds.size()) throw std::out_of_range("invalid vector subscript");
  const float threshold = thresholds[rangeBin];

  int32_t status = 0;
  uint64_t kept = 0;
  if (dopplerFftSize != 0) {
    const uint32_t half = dopplerFftSize / 2;
    // Maps a centred bin to FFT order. For N = 64, half is 32 and mask is 63: d = 32 gives k = 0
    // (zero Doppler), d = 0 gives k = 32, and d = 40 gives k = 8.
    const uint32_t mask = (1u << dopplerFftLog2) - 1u;
    for (uint64_t d = firstDopplerBin; d <= lastDopplerBin; d += dopplerStride) {
      if (notchStart < d && d < notchEnd) continue;
      const uint32_t k = (half + static_cast<uint32_t>(d)) & mask;
      // Not "below the threshold" but "at or above it": a cell without a noise value (NaN) never detects.
      if (!(power[k] / noise[k] >= threshold)) continue;
      // With no pool or an empty pool the scan stops with -3. Records already in the heap are
      // still drained and appended below.
      Detection* detection = pool != nullptr ? pool->Take() : nullptr;
      if (detection == nullptr) {
        status = -3;
        break;
      }
      *detection = Detection(static_cast<int16_t>(rangeBin), static_cast<int16_t>(d), power[k], noise[k]);
      // The record goes back to the pool, so a failed push loses nothing.
      if (!HeapPush(detection)) {
        pool->Give(detection);
        status = -3;
        break;
      }
      // Trace with a frame holding 0 records, a frame cap of 2 and a bin cap of 5: the first two
      // hits are kept (kept becomes 2). The third push fails 0 + 2 >= 2, so the weakest of the
      // three goes back to the pool. The heap therefore holds the strongest min(bin cap, frame
      // room) records.
      if (heap_->size > maxDetectionsPerBin ||
          static_cast<uint64_t>(frameDetections.count) + kept >= maxDetectionsPerFrame) {
        pool->Give(HeapPopMin());
      } else {
        ++kept;
      }
    }
  }

  // Strongest first: each weaker record goes in front of the stronger ones removed after it.
  DetectionList bin;
  while (Detection* weakest = heap_ != nullptr ? HeapPopMin() : nullptr) bin.PushFront(weakest);
  // Bins are appended in call order, so calling in increasing bin order is what keeps
  // frameDetections in range-bin order.
  frameDetections.Append(bin);
  return status;
}

// Without a pool the list is only cleared, so its records are not handed to anyone.
void ThresholdingModule::ResetFrame() {
  if (pool != nullptr) {
    pool->GiveAll(frameDetections);
  } else {
    frameDetections.Clear();
  }
}

// Both the header and the array come from memory type 2. A failed allocation returns false and
// leaves the existing heap untouched.
bool ThresholdingModule::ReserveHeap(uint32_t newCapacity) {
  AbstractMemoryModel* memory = GetMemoryModel();
  if (heap_ == nullptr) {
    // The header is created in place in raw memory, so ReleaseHeap must run its destructor before
    // freeing it.
    void* head = memory->AllocateTyped(sizeof(DetectionHeap), 2);
    if (head == nullptr) return false;
    heap_ = new (head) DetectionHeap();
  }
  if (heap_->capacity >= newCapacity) return true;
  auto* items = static_cast<Detection**>(memory->AllocateType2(size_t{newCapacity} * sizeof(Detection*)));
  if (items == nullptr) return false;
  // Existing entries are copied before the old array is freed, so the heap order survives growth.
  std::copy(heap_->items, heap_->items + heap_->size, items);
  if (heap_->items != nullptr) memory->FreeType2(heap_->items);
  heap_->items = items;
  heap_->capacity = newCapacity;
  return true;
}

bool ThresholdingModule::HeapPush(Detection* detection) {
  if (heap_ == nullptr) return false;
  if (heap_->size == heap_->capacity) {
    // Grows by half its capacity, at least to what this insertion needs.
    const uint64_t grown =
        std::max<uint64_t>(uint64_t{heap_->capacity} + heap_->capacity / 2, uint64_t{heap_->size} + 1);
    // Capacity 0 grows to 1, 1 to 2, and 4 to 6. A size past UINT32_MAX, or a refused allocation,
    // fails the push.
    if (grown > UINT32_MAX || !ReserveHeap(static_cast<uint32_t>(grown))) return false;
  }
  Detection** items = heap_->items;
  uint32_t i = heap_->size++;
  items[i] = detection;
  // Sift-up on power, which keeps the weakest record at items[0]. On equal power the new record
  // stays below its parent.
  while (i > 0) {
    const uint32_t parent = (i - 1) / 2;
    if (!(items[i]->power < items[parent]->power)) break;
    std::swap(items[i], items[parent]);
    i = parent;
  }
  return true;
}

// Returns nullptr on an empty heap, which is what ends the drain loop in DetectRangeBin.
Detection* ThresholdingModule::HeapPopMin() {
  if (heap_ == nullptr || heap_->size == 0) return nullptr;
  Detection** items = heap_->items;
  Detection* weakest = items[0];
  const uint32_t size = --heap_->size;
  // The last entry moves to the root and sinks. When the heap becomes empty this writes the root
  // onto itself and the loop exits at once.
  items[0] = items[size];
  uint32_t i = 0;
  while (true) {
    const uint32_t left = 2 * i + 1;
    if (left >= size) break;
    const uint32_t right = left + 1;
    // Takes the weaker child, so the smallest power rises to the root.
    const uint32_t smaller = right < size && items[right]->power < items[left]->power ? right : left;
    if (!(items[smaller]->power < items[i]->power)) break;
    std::swap(items[i], items[smaller]);
    i = smaller;
  }
  // Clears the link so the record can be pushed into a list or given back on its own.
  weakest->next = nullptr;
  return weakest;
}

void ThresholdingModule::ReleaseHeap() {
  if (heap_ == nullptr) return;
  AbstractMemoryModel* memory = GetMemoryModel();
  // The array pointer is read from the header, so it is freed before the header is destroyed and
  // freed.
  if (heap_->items != nullptr) memory->FreeType2(heap_->items);
  heap_->~DetectionHeap();
  memory->FreeTyped(heap_, 2);
  heap_ = nullptr;
}
