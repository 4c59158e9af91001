#pragma once
// The frame of one presence record (veltro_recording_data_t, tarnbench/tarnbench.h), as the
// presence-sensor plug-ins TreviUsbFeed and HubFeed write it and the Trevi nodes read it: sequence
// number = the sensor's frame counter, time stamp = the wall clock in ms since 1970, tag 0,
// optional state changes, and signal 0x5AF51478 with two arrays sorted by semantic:
//   0x38C49C98  Float  {2, 36, 2}  the record's 144 baseband values
//   0xB8919167  UInt32 {1, 10}     distance mm, presence, presence state, first detection flag,
//                                  bin, value, second detection flag, bin, value, confidence
// The plug-ins compile this file into themselves (corvane_presence_frame); the record type stays
// theirs, so this library needs nothing of TarnBench.
#include <cstdint>
#include <span>
#include <vector>

#include "Core/FrameRecord.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"

namespace Quillon::Corvane::PresenceFrame {

inline constexpr uint32_t kSignalRadarTarn = RadarSemantics::kSignalRadarTarn;
inline constexpr uint32_t kArrayBaseband = RadarSemantics::kArrayBbiqZorb;
inline constexpr uint32_t kArrayPresence = 0xB8919167;
inline constexpr uint32_t kValues = 144;
inline constexpr uint32_t kWords = 10;

// The two arrays' contents from a presence record.
template <class Record>
void Fill(const Record& record, std::vector<float>& values, std::vector<uint32_t>& words) {
  static_assert(sizeof record.values / sizeof record.values[0] == kValues);
  values.clear();
  words.clear();
  for (const int16_t value : record.values) values.push_back(static_cast<float>(value));
  words = {record.distance_mm, record.presence,        record.presence_state, record.first_detected, record.first_bin,
           record.first_value, record.second_detected, record.second_bin,     record.second_value,   record.confidence};
}

// Writes the finished frame into `own` and marks it written.
void Write(FrameRecord& own, uint32_t sequenceNumber, std::span<const float> values, std::span<const uint32_t> words,
           std::span<const uint8_t> stateChanges = {});

// Milliseconds since 1970-01-01 by the wall clock.
uint64_t WallClockMilliseconds();

}  // namespace Quillon::Corvane::PresenceFrame
