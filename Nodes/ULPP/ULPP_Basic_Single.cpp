/*
 * Runs one detection stream against one polygonal zone. SetParameters collects the zone and
 * ConfidenceValues, and BuildUp closes and checks the zone's index. Each Process call reads the
 * first parent's detection table and lets EvaluateConfidence update the smoothed confidence and
 * the presence decision. It then writes either the presence row or the position rows. The
 * confidence, the last presence row and the presence flag carry over between passes, so
 * EvaluateConfidence must run before each pass writes its output. The presence event is published
 * only on the step from absent to present.
 */
#include "Nodes/ULPP/ULPP_Basic_Single.hpp"

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Nodes/RadarSupport/PresenceCommon.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

ULPP_Basic_Single::ULPP_Basic_Single(uint32_t nodeId)
    : FlowNode(nodeId), name_("ULPP_Basic_Single node " + std::to_string(nodeId)) {}

void ULPP_Basic_Single::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                      std::span<const SectionRef> sections) {
  // Fewer than 8 bytes or no listed sections leaves every parameter as it was. Each section found
  // is read in turn, so a later section overrides an earlier one.
  if (parameterSet.size() < 8 || sections.empty()) return;
  const auto* set = ser::GetSizePrefixedRoot<ser::ParameterSet>(parameterSet.data());
  for (const SectionRef& ref : sections) {
    const ser::ParameterSection* section = ser::FindSection(set, ref.section);
    if (section == nullptr) continue;
    zone_.Read(section);
    const auto values = ser::GetInt32Values(ser::FindParameterValue(section, "ConfidenceValues"));
    // Only a list of exactly four values replaces the earlier setting. BuildUp and Process refuse
    // to run while none has been given.
    if (values.size() == 4) confidenceValues_ = std::array<int32_t, 4>{values[0], values[1], values[2], values[3]};
  }
}

void ULPP_Basic_Single::BuildUp() {
  // Read appends one closing entry, so a single start vertex gives exactly two entries here.
  if (zone_.index.size() != 2) ThrowFlowConfigurationError("ULPP_Basic node only supports one detection zone");
  if (zone_.points.size() < 6)
    ThrowFlowConfigurationError("ULPP_Basic node needs atleast 3 points for  coverage zone ");
  zone_.CloseIndex();
  zone_.CheckIndex(name_.c_str());
  if (!confidenceValues_)
    ThrowFlowConfigurationError("Missing ConfidenceValues parameter set for ULPP_Basic_Single node");
}

// Moves confidence_ by an exponential average toward 1 while the first detection is inside the
// zone and toward 0 otherwise. It then applies the enter threshold when absent and the leave
// threshold when present, and returns the new presence. It rebuilds positions_ and presenceRow_
// for Process to write.
bool ULPP_Basic_Single::EvaluateConfidence(bool present) {
  positions_.clear();
  bool inside = false;
  std::array<float, 2> xy{};
  // No input or an empty table counts as outside: positions_ stays empty and the confidence still
  // decays with the outside weight.
  if (input_ && input_->rows > 0) {
    xy = DetectionPosition(*input_, name_.c_str());
    positions_.push_back(ToPositionRow(xy));
    inside = zone_.IsInZone(xy[0], xy[1]);
  }
  const std::array<int32_t, 4>& values = *confidenceValues_;
  const float w = static_cast<float>(inside ? values[0] : values[1]) / 100.0f;
  const float t = inside ? 1.0f : 0.0f;
  // Example with ConfidenceValues [90, 80, 50, 30], starting at 0: each inside pass gives 1 -
  // 0.9^n. That is 0.469 after six passes (c 46, below 50) and 0.522 after seven (c 52), so the
  // seventh enters presence. While outside, each pass multiplies the confidence by 0.8 until c
  // falls below 30.
  confidence_ = (1.0f - w) * t + w * confidence_;
  const int32_t c = SaturatingTruncate<int32_t>(100.0f * confidence_);
  const int16_t c16 = SaturatingTruncate<int16_t>(static_cast<float>(c));

  // While present, an inside detection refreshes the presence row. An outside pass keeps the
  // previous presence row, updating only its confidence, until c drops below the leave threshold.
  if (present) {
    if (inside) {
      presenceRow_ = positions_.front();
      (*presenceRow_)[0] = 1;
    } else if (c < values[3]) {
      presenceRow_.reset();
      return false;
    }
    if (presenceRow_) (*presenceRow_)[3] = c16;
    return true;
  }
  // When absent, only an inside detection can enter. Below the enter threshold its position row
  // still carries c.
  if (!inside) return false;
  if (c < values[2]) {
    positions_.front()[3] = c16;
    return false;
  }
  presenceRow_ = positions_.front();
  (*presenceRow_)[0] = 1;
  (*presenceRow_)[3] = c16;
  return true;
}

ProcessResult ULPP_Basic_Single::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                         uint32_t dataSlot) {
  if (inputs.empty()) return ProcessResult::Break;
  if (!confidenceValues_)
    ThrowFlowConfigurationError("Missing ConfidenceValues parameter set for ULPP_Basic_Single node");
  FrameRecord& input = records[inputs[0]];
  input.RefuseRawBuffer("ULPP_Basic_Single", id, inputs[0]);
  auto table = ReadDetectionInput(input.GetSignalFrame(), name_.c_str());
  if (!table)
    ThrowFlowProcessError(name_ + ": the input frame carries no SIGNAL_SEMANTIC_CLUSTER / ARRAY_SEMANTIC_DETECTION_2D");
  input_ = *table;

  // present_ still holds the previous pass's decision here, so the next line detects the step into
  // presence.
  const bool present = EvaluateConfidence(present_);
  if (present && !present_) PublishPresenceState(*this);
  present_ = present;

  std::span<const PositionRow> rows = positions_;
  // While present, only the presence row is written, or no row if none has been set. Otherwise
  // this pass's position rows are written.
  if (present_) rows = presenceRow_ ? std::span<const PositionRow>(&*presenceRow_, 1) : std::span<const PositionRow>();
  WriteZonePositions(input, records[dataSlot], rows);
  return ProcessResult::Continue;
}

}  // namespace Quillon::Corvane

CORVANE_REGISTER_NODE("ULPP_Basic_Single", InPlace::Refused, Quillon::Corvane::ULPP_Basic_Single)
