/*
 * Converts the tracker's float matrix into typed PresenceTrackRecord values and keeps the
 * per-track detection ring. ReadPresenceTrackRows checks the matrix shape, then hands each row to
 * ReadRow. ReadRow saturates the integer columns, builds times in seconds and scatters up to four
 * cluster groups into the record's two lists of two slots. A bad row throws through RefuseRow,
 * which names the row index. NodeCluster later maps a trellis node back to one of those slots, and
 * TrackDetectionHistory is a fixed 60-entry ring whose count starts full.
 */
#include "Nodes/RadarDSP_Legacy/PresenceRecords.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "Core/CorvaneExceptions.hpp"

namespace {

template <class T>
T SaturatingTo(float value) {
  // NaN is checked first because every comparison with it is false, so it would otherwise fall
  // through to the cast.
  if (std::isnan(value)) return 0;
  // Comparing in double after truncation keeps the int32 and uint32 limits exact; 3.9f becomes 3,
  // and -2.5f becomes -2 for int32 but saturates to 0 for the unsigned targets.
  const double v = std::trunc(static_cast<double>(value));
  if (v <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (v >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

// Both parts saturate to uint32, so negatives count as 0 and fractional milliseconds are dropped:
// seconds 12.7 and millis 250.9 give 12 + 250 / 1000 = 12.25 s.
double SecondsFrom(float seconds, float millis) {
  return static_cast<double>(SaturatingToUInt32(seconds)) + static_cast<double>(SaturatingToUInt32(millis)) / 1000.0;
}

[[noreturn]] void RefuseRow(std::size_t rowIndex, const std::string& what) {
  Quillon::Corvane::ThrowFlowProcessError("tracker row " + std::to_string(rowIndex) + ": " + what);
}

PresenceTrackRecord ReadRow(const float* row, std::size_t columns, std::size_t rowIndex) {
  if (columns < kTrackerRowColumns)
    RefuseRow(rowIndex, "needs " + std::to_string(kTrackerRowColumns) + " columns, got " + std::to_string(columns));
  PresenceTrackRecord r;
  r.trackId = SaturatingToInt32(row[0]);
  r.numUpdates = SaturatingToInt32(row[1]);
  r.lastUpdateFrame = SaturatingToInt32(row[2]);
  r.lastDetectionFrame = SaturatingToInt32(row[3]);
  r.status = SaturatingToInt32(row[4]);
  r.trellisState = SaturatingToInt32(row[5]);
  r.sortScore = row[6];
  r.lastUpdateTime = SecondsFrom(row[7], row[8]);
  // When both columns are zero (either signed zero), establishedTime keeps its NaN default, which
  // marks a track that is not established.
  if (!(row[9] == 0.0f && row[10] == 0.0f)) r.establishedTime = SecondsFrom(row[9], row[10]);
  r.walkTestState = SaturatingToUInt8(row[13]);
  r.bestNode = SaturatingToInt32(row[14]);
  r.bestRange = row[15];
  r.bestRadialSpeed = row[16];
  r.bestMetric = row[17];
  r.lockedNode = SaturatingToInt32(row[18]);
  r.lockedRange = row[19];
  r.lockedRadialSpeed = row[20];
  r.lockedMetric = row[21];

  // Column 12 holds the group count. Groups start at column 22 with six values each, so group 2
  // starts at column 34 and four groups end exactly at column 46.
  const int32_t groups = SaturatingToInt32(row[12]);
  if (groups < 0 || static_cast<std::size_t>(groups) > kTrackerRowMaxGroups)
    RefuseRow(rowIndex, "cluster group count " + std::to_string(groups) + " is outside 0.." +
                            std::to_string(kTrackerRowMaxGroups));
  for (int32_t g = 0; g < groups; ++g) {
    const float* group = row + kTrackerRowFirstGroup + static_cast<std::size_t>(g) * kTrackerRowGroupColumns;
    const int32_t list = SaturatingToInt32(group[0]);
    const int32_t slot = SaturatingToInt32(group[1]);
    if (list < 0 || static_cast<std::size_t>(list) >= kPresenceClusterLists)
      RefuseRow(rowIndex,
                "cluster group " + std::to_string(g) + " names list " + std::to_string(list) + ", expected 0 or 1");
    if (slot < 0 || static_cast<std::size_t>(slot) >= kPresenceClusterSlots)
      RefuseRow(rowIndex,
                "cluster group " + std::to_string(g) + " names slot " + std::to_string(slot) + ", expected 0 or 1");
    // A later group that names the same list and slot overwrites the earlier one.
    PresenceClusterSlot& s = r.clusters.slots[list][slot];
    s.id = SaturatingToInt32(group[2]);
    s.range = group[3];
    s.radialSpeed = group[4];
    s.snr = group[5];
    // Counts grow to the highest slot seen + 1, so a lone group in slot 1 gives count 2 while slot
    // 0 keeps its zero defaults.
    r.clusters.count[list] = std::max<uint32_t>(r.clusters.count[list], static_cast<uint32_t>(slot) + 1);
    r.clusters.numLists = std::max<uint32_t>(r.clusters.numLists, static_cast<uint32_t>(list) + 1);
  }
  return r;
}

}  // namespace

int32_t SaturatingToInt32(float value) { return SaturatingTo<int32_t>(value); }
uint32_t SaturatingToUInt32(float value) { return SaturatingTo<uint32_t>(value); }
uint8_t SaturatingToUInt8(float value) { return SaturatingTo<uint8_t>(value); }

PresenceTrackRecord PresenceTrackRecord::FromRow(const float* row, std::size_t columns) {
  // Row index 0 is passed, so errors from a single row always read "tracker row 0".
  return ReadRow(row, columns, 0);
}

const PresenceClusterSlot* PresenceTrackRecord::NodeCluster(int32_t node) const {
  if (node < kFirstAssociatedNode || node >= kPresenceNodeCount) return nullptr;
  // Nodes 3 and 6 go to list 0 and the others to list 1. node / 3 - 1 maps nodes 3..5 to slot 0
  // and 6..8 to slot 1, so node 7 reads list 1, slot 1.
  const std::size_t list = node % 3 == 0 ? 0 : 1;
  const uint32_t slot = static_cast<uint32_t>(node / 3 - 1);
  if (slot >= clusters.count[list]) return nullptr;
  return &clusters.slots[list][slot];
}

void ReadPresenceTrackRows(const float* values, std::size_t valueCount, std::size_t rows, std::size_t columns,
                           std::vector<PresenceTrackRecord>& records) {
  records.clear();
  if (columns < kTrackerRowColumns)
    Quillon::Corvane::ThrowFlowProcessError("tracker matrix needs " + std::to_string(kTrackerRowColumns) +
                                            " columns, got " + std::to_string(columns));
  if (rows == 0) return;
  // Dividing instead of multiplying rows by columns keeps the size check from overflowing; 100
  // values with 46 columns allow 2 rows.
  if (valueCount / columns < rows)
    Quillon::Corvane::ThrowFlowProcessError("tracker matrix of shape [" + std::to_string(rows) + ", " +
                                            std::to_string(columns) + "] holds only " + std::to_string(valueCount) +
                                            " values");
  // If any row throws, the partly filled vector is emptied before rethrowing, so callers never see
  // only the first rows of the matrix.
  try {
    for (std::size_t i = 0; i < rows; ++i) records.push_back(ReadRow(values + i * columns, columns, i));
  } catch (...) {
    records.clear();
    throw;
  }
}

TrackDetectionHistory::TrackDetectionHistory() {
  // Sixty pushes of 0 leave count_ at 60 and write_ back at 0, so the ring is full from the start.
  for (uint32_t i = 0; i < kLength; ++i) Push(0);
}

void TrackDetectionHistory::Push(uint8_t value) {
  // Once the ring is full, each push advances oldest_ along with write_, so oldest_ stays equal to
  // write_.
  if (count_ + 1 > kLength) {
    oldest_ = (oldest_ + 1) % kLength;
  } else {
    ++count_;
  }
  entries_[write_] = value;
  write_ = (write_ + 1) % kLength;
}

uint32_t TrackDetectionHistory::CountLast(uint32_t n) const {
  uint32_t ones = 0;
  // k = 1 is the newest entry, one slot behind write_. Adding kLength before subtracting keeps the
  // unsigned index from wrapping below zero, and k stops at count_, so an n above the count simply
  // counts all entries.
  for (uint32_t k = 1; k <= n && k <= count_; ++k) ones += entries_[(write_ + kLength - k) % kLength] != 0 ? 1 : 0;
  return ones;
}
