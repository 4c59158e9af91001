/*
 * Splits a parent's frames two ways. A frame that carries the stats signal and array is printed
 * record by record at Debug3 and consumed. Every other frame is forwarded unchanged. LogRecord
 * formats one record of six floats.
 */
#include "Nodes/FrameUtils/ProfileFrameStats.hpp"

#include <bit>
#include <limits>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/FrameUtils/FrameUtilsCommon.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

namespace {

constexpr const char* kClassName = "ProfileFrameStats";
constexpr size_t kRecordLength = 6;

void LogRecord(std::span<const float, kRecordLength> record) {
  // A zero sample count makes the statistics meaningless, so they print as NaN, while the id and
  // the count print as stored.
  const bool noSamples = record[5] == 0.0f;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto statistic = [&](size_t i) { return noSamples ? nan : record[i]; };
  // The id is stored as the bits of a float, so bit_cast recovers the integer exactly, which a
  // numeric conversion would not.
  CVLOG(LogLevel::Debug3) << "Node:    " << std::bit_cast<uint32_t>(record[0]);
  CVLOG(LogLevel::Debug3) << "Mean:    " << statistic(1);
  CVLOG(LogLevel::Debug3) << "StDev:   " << statistic(2);
  CVLOG(LogLevel::Debug3) << "Max:     " << statistic(3);
  CVLOG(LogLevel::Debug3) << "Min:     " << statistic(4);
  CVLOG(LogLevel::Debug3) << "Samples: " << record[5] << "\n";
}

}  // namespace

ProcessResult ProfileFrameStats::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                         uint32_t dataSlot) {
  const uint32_t parent = FrameUtils::FirstParent(inputs, kClassName, id);
  records[parent].RefuseRawBuffer(kClassName, id, parent);
  const auto stats =
      ser::GetSignalHelper<ser::VariantType::Float>(records[parent].GetSignalFrame(), StatsSignal, StatsArray);

  if (!stats.data.empty()) {
    CVLOG(LogLevel::Everything) << "STATS: Stats frame";
    CVLOG(LogLevel::Debug3) << "\n**** ProcessStats ****";
    // Only whole records are printed: 14 floats give two records, and the last two floats are
    // skipped.
    for (size_t at = 0; at + kRecordLength <= stats.data.size(); at += kRecordLength)
      LogRecord(stats.data.subspan(at).first<kRecordLength>());
    return ProcessResult::Break;  // consumed here
  }

  CVLOG(LogLevel::Everything) << "STATS: Non-stats frame";
  // The input count is checked only on this path; a stats frame with several inputs is still
  // consumed.
  if (inputs.size() > 1) ThrowFlowProcessError("Stats: Unhandled input size");
  FrameUtils::ForwardParentFrame(records, parent, dataSlot, kClassName, id);
  return ProcessResult::Continue;
}

}  // namespace Quillon::Corvane

CORVANE_REGISTER_NODE("ProfileFrameStats", InPlace::Supported, Quillon::Corvane::ProfileFrameStats)
