/*
 * Packs presence track records into compact byte and flag entries and gathers them into the output
 * track list. Entries are counted as active-class or silent-class as they are appended.
 * PresenceSortScore combines per-mode and per-feature weights into a track's ordering score.
 */
#include "Nodes/RadarDSP_Legacy/PresenceTrackList.hpp"

#include <cmath>
#include <stdexcept>

#include "Nodes/RadarDSP_Legacy/TrackRecords.hpp"

namespace {

// round(clamp(x, 0, 255)), half away from zero; NaN gives 0.
uint8_t PackByte(float x) {
  if (std::isnan(x)) return 0;
  if (x > 255.0f) x = 255.0f;
  if (x < 0.0f) x = 0.0f;
  // For example, 32.66 rounds to 33 and 300 saturates to 255.
  return static_cast<uint8_t>(std::round(x));
}

}  // namespace

presenceTrackEntryOutputImpl presenceTrackEntryOutputImpl::Pack(const PresenceTrackRecord& record, TrackTag tag) {
  presenceTrackEntryOutputImpl e;
  e.id = static_cast<uint16_t>(static_cast<uint32_t>(record.trackId) & 0xFFFFu);
  e.updates = static_cast<uint16_t>(static_cast<uint32_t>(record.numUpdates) & 0xFFFFu);
  // Range is packed in 0.1 m steps covering 0 to 25.5 m; a best range of 3.27 m packs to 33.
  e.rangeByte = PackByte(record.bestRange / 0.1f);
  // The 12.8 m/s offset puts zero speed at byte 128, so -12.8 .. 12.7 m/s maps to 0 .. 255.
  e.speedByte = PackByte((record.bestRadialSpeed + 12.8f) / 0.1f);
  const PresenceClusterSlot* cluster = record.NodeCluster(record.lockedNode);
  // SNR is packed in quarter-decibel steps: a ratio of 100 is 20 dB and packs to 80. A ratio at or
  // below 1 gives 0, through either the clamp or NaN.
  e.snrByte = cluster != nullptr ? PackByte(10.0f * std::log10(cluster->snr) * 4.0f) : 0;
  uint32_t flags = 0;
  if (record.status == 2) flags |= 1u << 0;
  if (record.LockedMode() == 2) flags |= 1u << 1;
  // Every tag falls in exactly one class, so bits 2-3 end as 2 or 1 and are never 3.
  if (IsActiveClass(tag)) {
    flags |= 2u << 2;
  } else if (IsSilentClass(tag)) {
    flags |= 1u << 2;
  }
  if (cluster != nullptr) flags |= 1u << 8;
  e.flags = flags;
  return e;
}

const presenceTrackEntryOutputImpl& presenceTracklistOutputImpl::at(std::size_t index) const {
  if (index >= entries.size()) throw std::out_of_range("invalid vector subscript");
  return entries[index];
}

void presenceTracklistOutputImpl::Reserve(uint32_t total) {
  capacity = total;
  entries.reserve(total);
}

void presenceTracklistOutputImpl::Clear() {
  entries.clear();
  activeCount = 0;
  silentCount = 0;
}

void presenceTracklistOutputImpl::AppendEntry(const PresenceTrackState& state) {
  // state.record must point at this frame's record, because it is dereferenced without a check.
  entries.push_back(presenceTrackEntryOutputImpl::Pack(*state.record, state.tag));
  if (IsActiveClass(state.tag)) {
    ++activeCount;
  } else if (IsSilentClass(state.tag)) {
    ++silentCount;
  }
}

void presenceTracklistOutputImpl::Release() {
  entries.clear();
  entries.shrink_to_fit();
}

float PresenceSortScore(const PresenceTrackRecord& record, const float* w, int32_t mode) {
  // mode selects the base weight, one of w[0] .. w[2]. Each later term is added only when its
  // weight is positive.
  float score = w[mode];
  if (w[3] > 0.0f) score += ScoreTerm(record.bestRange, w[3], TrackSortMaxRange);
  if (w[4] > 0.0f) score += ScoreTerm(record.bestRadialSpeed, w[4], TrackSortMaxRadSpeed);
  if (w[5] > 0.0f) {
    const PresenceClusterSlot* cluster = record.NodeCluster(record.bestNode);
    // A best node without a cluster contributes an SNR of 0.
    score += ScoreTerm(cluster != nullptr ? cluster->snr : 0.0f, w[5], TrackSortMaxSNR);
  }
  if (w[6] > 0.0f) score += ScoreTerm(record.bestMetric, w[6], TrackSortMaxAccLLR);
  return score;
}
