#pragma once
// The presence logic's compact track list: packed entries, ordered by a per-track sort score and
// limited separately for active-class and silent-class tracks.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Nodes/RadarDSP_Legacy/PresenceRecords.hpp"

class presenceTrackEntryOutput {
 public:
  virtual ~presenceTrackEntryOutput() = default;
  virtual uint16_t GetId() const = 0;
  virtual uint16_t GetNumUpdates() const = 0;
  virtual uint8_t GetRange() const = 0;
  virtual uint8_t GetRadialSpeed() const = 0;
  virtual uint8_t GetSnr() const = 0;
  virtual uint16_t GetFlags() const = 0;
  virtual uint16_t GetFlag0() const = 0;
  virtual uint16_t GetFlag1() const = 0;
  virtual uint16_t GetStatus() const = 0;
  virtual uint16_t GetZone() const = 0;
  virtual uint16_t HasSnr() const = 0;
};

// Flag word bits: 0 established; 1 locked mode WF; 2-3 tag class (2 active, 1 silent); 4-6 zone
// (always 0); 8 the locked node has a cluster.
class presenceTrackEntryOutputImpl : public presenceTrackEntryOutput {
 public:
  uint16_t GetId() const override { return id; }
  uint16_t GetNumUpdates() const override { return updates; }
  uint8_t GetRange() const override { return rangeByte; }
  uint8_t GetRadialSpeed() const override { return speedByte; }
  uint8_t GetSnr() const override { return snrByte; }
  uint16_t GetFlags() const override { return static_cast<uint16_t>(flags & 0xFFFFu); }
  uint16_t GetFlag0() const override { return Bits(0, 0); }
  uint16_t GetFlag1() const override { return Bits(1, 1); }
  uint16_t GetStatus() const override { return Bits(2, 3); }
  uint16_t GetZone() const override { return Bits(4, 6); }
  uint16_t HasSnr() const override { return Bits(8, 8); }

  // Packs a record with its tag; the SNR byte is that of the locked node's cluster, 0 without one.
  static presenceTrackEntryOutputImpl Pack(const PresenceTrackRecord& record, TrackTag tag);

  uint16_t id = 0;
  uint16_t updates = 0;
  uint32_t flags = 0;
  uint8_t rangeByte = 0;
  uint8_t speedByte = 0;
  uint8_t snrByte = 0;

 private:
  uint16_t Bits(unsigned a, unsigned b) const {
    const uint32_t word = flags & 0xFFFFu;
    const uint32_t width = b - a + 1;
    return static_cast<uint16_t>((word >> a) & ((1u << width) - 1u));
  }
};

class presenceTracklistOutput {
 public:
  virtual ~presenceTracklistOutput() = default;
  virtual uint32_t GetFrameCounter() const = 0;
  virtual uint32_t GetPresent() const = 0;
  virtual float GetFirstActiveRange() const = 0;
  virtual uint8_t GetFirstActiveDirection() const = 0;
  virtual uint32_t GetNumTracks() const = 0;
  virtual uint32_t GetNumActiveTracks() const = 0;
  virtual std::size_t size() const = 0;
  virtual const presenceTrackEntryOutputImpl* data() const = 0;
  // Throws std::out_of_range "invalid vector subscript" for an index not below size().
  virtual const presenceTrackEntryOutputImpl& at(std::size_t index) const = 0;
};

class presenceTracklistOutputImpl : public presenceTracklistOutput {
 public:
  uint32_t GetFrameCounter() const override { return frameCounter; }
  uint32_t GetPresent() const override { return present; }
  float GetFirstActiveRange() const override { return firstActiveRange; }
  uint8_t GetFirstActiveDirection() const override { return firstActiveDirection; }
  uint32_t GetNumTracks() const override { return numTracks; }
  uint32_t GetNumActiveTracks() const override { return numActiveTracks; }
  std::size_t size() const override { return entries.size(); }
  const presenceTrackEntryOutputImpl* data() const override { return entries.data(); }
  const presenceTrackEntryOutputImpl& at(std::size_t index) const override;

  // Stores the capacity and reserves that many entries.
  void Reserve(uint32_t total);
  // Empties the entries and zeroes the active and silent counts.
  void Clear();
  // Packs the state's record, appends it and counts it in its tag's class.
  void AppendEntry(const PresenceTrackState& state);
  void Release();

  uint32_t frameCounter = 0;
  uint32_t present = 0;
  uint32_t capacity = 0;
  uint32_t numTracks = 0;
  uint32_t numActiveTracks = 0;
  float firstActiveRange = 0.0f;
  uint8_t firstActiveDirection = 0;
  std::vector<presenceTrackEntryOutputImpl> entries;
  uint32_t activeCount = 0;
  uint32_t silentCount = 0;
};

// Sort score of a record with 22 weights and the record's locked mode, using the tracker's
// process-wide sort-score maxima.
float PresenceSortScore(const PresenceTrackRecord& record, const float* weights, int32_t mode);
