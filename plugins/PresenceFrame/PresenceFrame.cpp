/*
 * Turns one presence record into the frame the header describes. Fill puts the record's int16
 * values into a float vector and its ten scalar fields into a word vector. Write then builds the
 * size-prefixed signal frame from those two vectors in the FrameRecord's own builder and stamps it
 * with WallClockMilliseconds. Callers run Fill and then Write on the vectors it filled, so the
 * vectors can be reused from one frame to the next.
 */
#include "plugins/PresenceFrame/PresenceFrame.hpp"

#include <chrono>

#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"

namespace Quillon::Corvane::PresenceFrame {

namespace ser = ::Quillon::Serialization;

void Fill(const veltro_recording_data_t& record, std::vector<float>& values, std::vector<uint32_t>& words) {
  // Cleared first, so a vector reused across frames holds only this record's values and does not
  // grow with each frame.
  values.clear();
  for (const int16_t value : record.values) values.push_back(static_cast<float>(value));
  // Readers take each word by its index, so this order must stay the one listed in the header.
  words = {record.distance_mm, record.presence,        record.presence_state, record.first_detected, record.first_bin,
           record.first_value, record.second_detected, record.second_bin,     record.second_value,   record.confidence};
}

void Write(FrameRecord& own, uint32_t sequenceNumber, std::span<const float> values, std::span<const uint32_t> words,
           std::span<const uint8_t> stateChanges) {
  // 2 × 36 × 2 = 144, the number of baseband values the header gives for one record.
  static constexpr uint16_t kValueShape[] = {2, 36, 2};
  static constexpr uint16_t kWordShape[] = {1, kWords};
  flatbuffers::FlatBufferBuilder& b = ser::ClearFrameRecord(own);
  // With no state changes, the offset stays null, so the frame carries no state-change vector at
  // all rather than an empty one.
  const auto changes = stateChanges.empty() ? 0 : b.CreateVector(stateChanges.data(), stateChanges.size());
  const auto baseband = ser::CreateSignalArray(b, kArrayBaseband,
                                               ser::BuildVariantArray<ser::VariantType::Float>(b, kValueShape, values));
  const auto presence =
      ser::CreateSignalArray(b, kArrayPresence, ser::BuildVariantArray<ser::VariantType::UInt32>(b, kWordShape, words));
  const flatbuffers::Offset<ser::SignalArray> arrays[] = {baseband, presence};  // sorted by semantic
  const auto signal = ser::CreateSignal(b, kSignalRadarTarn, b.CreateVector(arrays, 2));
  // The 0 is the frame's tag. The size prefix lets readers find where the frame ends.
  b.FinishSizePrefixed(
      ser::CreateSignalFrame(b, sequenceNumber, WallClockMilliseconds(), 0, changes, b.CreateVector(&signal, 1)));
  own.MarkWritten();
}

uint64_t WallClockMilliseconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // The cast truncates, so a time 1999.9 ms after the epoch is stamped 1999.
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace Quillon::Corvane::PresenceFrame
