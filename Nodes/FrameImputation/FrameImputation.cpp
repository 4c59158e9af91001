/*
 * Checks each single-channel baseband frame for damaged rows, repairs it in the parent's record
 * and passes the frame bytes on to the own slot. CheckAndRepair runs only while Enable is set. It
 * tests the last value of every row, patches an overflow at the start, and replaces a bad frame
 * with the last good one once updateCounter_ has reached StartAtUpdateNumber. BuildUp refuses an
 * enabled node whose thresholds or start update still hold their -1 unset values.
 */
#include "Nodes/FrameImputation/FrameImputation.hpp"

#include <algorithm>
#include <cmath>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"
#include "Nodes/RadarSupport/RadarFrames.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

namespace {
constexpr const char* kNodeName = "FrameImputation";
}  // namespace

void FrameImputation::BuildUp() {
  if (!Enable) return;
  if (StartAtUpdateNumber == -1) ThrowFlowConfigurationError("FrameImputation: StartAtUpdateNumber not set");
  if (GarbageThreshold == -1.0f) ThrowFlowConfigurationError("FrameImputation: GarbageThreshold not set");
  if (ZeroDataThreshold == -1.0f) ThrowFlowConfigurationError("FrameImputation: ZeroDataThreshold not set");
  CVLOG(LogLevel::Warning) << "Frame imputations enabled.";
}

void FrameImputation::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                    std::span<const SectionRef> sections) {
  ForEachNodeSection(parameterSet, sections, [this](const ser::ParameterSection* section) {
    auto value = [section](const char* key) { return ser::FindParameterValue(section, key); };
    if (auto v = ser::GetBoolAt(value("Enable"), 0)) Enable = *v;
    if (auto v = ser::GetBoolAt(value("EnablePrints"), 0)) EnablePrints = *v;
    if (auto v = ser::GetInt32At(value("StartAtUpdateNumber"), 0)) StartAtUpdateNumber = *v;
    if (auto v = ser::GetFloatAt(value("GarbageThreshold"), 0)) GarbageThreshold = *v;
    if (auto v = ser::GetFloatAt(value("ZeroDataThreshold"), 0)) ZeroDataThreshold = *v;
  });
}

void FrameImputation::Log(uint32_t level, const char* what) const {
  CVLOG(static_cast<LogLevel>(level)) << "  " << sequenceNumber_ << ", " << timestamp_ << what;
}

void FrameImputation::CheckAndRepair(FrameRecord& input) {
  input.PrepareInPlaceWrite(kNodeName, id);
  const auto bbiq = ReadBbiq(input, RadarSemantics::kSignalRadarTarn,
                             "FrameImputation expected signal SIGNAL_SEMANTIC_RADAR_TARN / "
                             "ARRAY_SEMANTIC_BBIQ_FLOAT32 see Semantics");
  // Keeps the row-end reads below, which reach index Q * P - 1, inside the data.
  if (bbiq.shape.size() < 2 || bbiq.data.size() < size_t{bbiq.shape[0]} * bbiq.shape[1])
    ThrowFlowProcessError(NodeErrorPrefix(kNodeName, id) +
                          "ARRAY_SEMANTIC_BBIQ_FLOAT32 refused, expected [rows, bins] with all its values");
  p_ = bbiq.shape[1];
  q_ = bbiq.shape[0];
  count_ = q_ * p_;
  sequenceNumber_ = input.GetSequenceNumber();
  timestamp_ = input.GetTimestamp();
  float* x = bbiq.data.data();
  badFrame_ = false;
  storeFrame_ = false;

  // A p_ of 0 would make p_ - 1 wrap. For P = 4 and Q = 3 the row ends checked are indices 3, 7
  // and 11.
  if (p_ > 0) {
    for (uint64_t k = p_ - 1; k < count_; k += p_) {
      if (std::fabs(x[k]) < ZeroDataThreshold) {
        badFrame_ = true;
        Log(LogLevel::Info, ": Tearing");
        break;
      }
    }
    for (uint64_t k = p_ - 1; k < count_; k += p_) {
      if (std::fabs(x[k]) > GarbageThreshold) {
        badFrame_ = true;
        Log(LogLevel::Info, ": Garbage");
        break;
      }
    }
  }
  // The repair reads values Q .. 2Q-1; a frame holding fewer leaves the overflow as it is.
  if (count_ >= 2 * q_) {
    for (uint64_t k = 0; k < q_; ++k) {
      // Compares the signed value, unlike the row-end checks. Any one of the first Q values above
      // GarbageThreshold copies values Q to 2Q-1 over them.
      if (x[k] > GarbageThreshold) {
        std::copy(x + q_, x + 2 * q_, x);
        if (EnablePrints) Log(LogLevel::Info, ": Repaired overflow");
        break;
      }
    }
  }

  // Before update StartAtUpdateNumber every frame, bad or not, becomes the stored one. From then
  // on a bad frame is overwritten, and the store keeps the last frame that was found good.
  if (badFrame_ && updateCounter_ >= StartAtUpdateNumber) {
    if (!lastGood_.empty()) {
      // A stored frame of another size fills only the overlap; the rest of this frame stays as
      // received.
      std::copy_n(lastGood_.begin(), std::min<uint64_t>(lastGood_.size(), count_), x);
      if (EnablePrints) Log(LogLevel::Info, ": Repaired frame");
    } else {
      Log(LogLevel::Warning, ": Could NOT repair frame");
    }
  } else {
    storeFrame_ = true;
    lastGood_.assign(x, x + count_);
  }
  badFrame_ = false;
  // Counts only frames checked while enabled.
  ++updateCounter_;
}

ProcessResult FrameImputation::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                       uint32_t dataSlot) {
  // A missing parent is an error here, not a Break.
  if (inputs.empty()) ThrowFlowProcessError(NodeErrorPrefix(kNodeName, id) + "no parent to take frames from");
  FrameRecord& input = records[inputs[0]];
  input.RefuseRawBuffer(kNodeName, id, inputs[0]);
  // Repairs are made in the parent's record before its bytes are read, so the copy below carries
  // them.
  if (Enable) CheckAndRepair(input);
  const std::span<const uint8_t> frame = input.GetFrameBytes();
  if (frame.empty())
    ThrowFlowProcessError(NodeErrorPrefix(kNodeName, id) + "parent slot " + std::to_string(inputs[0]) +
                          " holds no frame to pass on");
  // In place, the own slot is the parent's and already holds the repaired frame.
  if (inputs[0] != dataSlot) records[dataSlot].Assign(frame);
  return ProcessResult::Continue;
}

}  // namespace Quillon::Corvane

CORVANE_REGISTER_NODE("FrameImputation", InPlace::Supported, Quillon::Corvane::FrameImputation)
