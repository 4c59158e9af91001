#pragma once
// "ULPP_Basic_Single": one detection stream and one zone; a confidence value smoothed with two
// weights (one while a detection is inside, one while none is) enters and leaves presence at two
// thresholds. Entering publishes the presence event ("PresenceState"); leaving publishes nothing.
// Needs its parents' frames: ULPP_Basic_Single.
//
//   key                         type        unit  default  valid
//   DetectionZoneXYPoints       Float list  m     none     x0, y0, x1, y1, ...; at least 3 vertices
//   DetectionZoneXYIndexBuffer  Int32 list  -     none     one start vertex (one zone), 0..vertex count
//   ConfidenceValues            Int32[4]    %     none     [kept weight inside, kept weight outside,
//                                                          enter threshold, leave threshold] on
//                                                          100 x confidence; other counts are ignored
//
// Input: the first parent's SIGNAL_SEMANTIC_CLUSTER / ARRAY_SEMANTIC_DETECTION_2D, Float [rows, >= 3]
// (range m, -, angle rad); only the first row is examined. Output: SIGNAL_SEMANTIC_HUMAN_PRESENCE /
// ARRAY_SEMANTIC_ZONE_POSITIONS, Int16 [rows, 4]: while present the presence row [1, x cm, y cm, c],
// otherwise the position rows [0, x cm, y cm, 0 or c] (c = truncate(100 x confidence)).
// Errors: zone and ConfidenceValues texts at build-up (FlowConfigurationError); an input without
// the detection table, or a malformed one, is a FlowProcessError.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Core/Corvane.hpp"
#include "Nodes/ULPP/UlppZone.hpp"

namespace Quillon::Corvane {

class ULPP_Basic_Single : public FlowNode {
 public:
  explicit ULPP_Basic_Single(uint32_t nodeId);
  ~ULPP_Basic_Single() override = default;

  void BuildUp() override;
  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;

  bool Present() const { return present_; }
  float Confidence() const { return confidence_; }

 private:
  bool EvaluateConfidence(bool present);

  std::string name_;
  DetectionZone zone_;
  std::optional<std::array<int32_t, 4>> confidenceValues_;
  std::optional<DetectionInput> input_;
  float confidence_ = 0.0f;
  std::vector<PositionRow> positions_;
  std::optional<PositionRow> presenceRow_;
  bool present_ = false;
};

}  // namespace Quillon::Corvane
