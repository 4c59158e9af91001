#pragma once
// The frame of one presence record (veltro_recording_data_t), as the presence-sensor plug-ins
// TreviUsbFeed and HubFeed write it and the Trevi nodes read it: sequence number = the sensor's
// frame counter, time stamp = the wall clock in ms since 1970, tag 0, optional state changes, and
// signal 0x5AF51478 with two arrays sorted by semantic:
//   0x38C49C98  Float  {2, 36, 2}  the record's 144 baseband values
//   0xB8919167  UInt32 {1, 10}     distance mm, presence, presence state, first detection flag,
//                                  bin, value, second detection flag, bin, value, confidence
#include <cstdint>
#include <span>
#include <vector>

#include "Core/FrameRecord.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"
#include "tarnbench.h"

namespace Quillon::Corvane::PresenceFrame {

inline constexpr uint32_t kSignalRadarTarn = RadarSemantics::kSignalRadarTarn;
inline constexpr uint32_t kArrayBaseband = RadarSemantics::kArrayBbiqZorb;
inline constexpr uint32_t kArrayPresence = 0xB8919167;
inline constexpr uint32_t kValues = TARNBENCH_RECORD_VALUES;
inline constexpr uint32_t kWords = 10;

// The two arrays' contents.
void Fill(const veltro_recording_data_t& record, std::vector<float>& values, std::vector<uint32_t>& words);

// Writes the finished frame into `own` and marks it written.
void Write(FrameRecord& own, uint32_t sequenceNumber, std::span<const float> values, std::span<const uint32_t> words,
           std::span<const uint8_t> stateChanges = {});

// Milliseconds since 1970-01-01 by the wall clock.
uint64_t WallClockMilliseconds();

}  // namespace Quillon::Corvane::PresenceFrame
