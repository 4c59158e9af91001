#pragma once
// "ULPP_Basic": is a person inside one polygonal zone of the horizontal plane? Detections of the
// fast and the slow range-Doppler map (told apart by the frame tag) each drive an M-of-N rule over
// their last 50 frames; the node is present when either kind is, and publishes the presence event
// ("PresenceState") whenever that changes.
// Needs its parents' frames: ULPP_Basic.
//
//   key                         type         unit  default  valid
//   DetectionZoneXYPoints       Float list   m     none     x0, y0, x1, y1, ...; at least 3 vertices
//   DetectionZoneXYIndexBuffer  Int32 list   -     {0}      one start vertex (one zone), 0..vertex count
//
// In the sections the node lists with the semantic "ULPPParamsFast" (fast kind) or "ULPPParamsSlow"
// (slow kind) only:
//   semantic.key            type      unit    default  valid
//   ULPPParamsFast.MNLogic  Int32[4]  frames  none     [M enter, N enter, M leave, N leave] of the fast kind
//   ULPPParamsSlow.MNLogic  Int32[4]  frames  none     the same of the slow kind
//
// Input: SIGNAL_SEMANTIC_CLUSTER / ARRAY_SEMANTIC_DETECTION_2D, Float [rows, >= 3] (range m, -, angle
// rad); frames tagged 0x029402AF are the fast kind, 0x6D9542B8 the slow kind, other tags are
// ignored. Only the first row is examined; it is copied, so a kind's last table is evaluated again
// in passes in which only the other kind arrived. A kind that never delivered counts as no rows.
// Output: SIGNAL_SEMANTIC_HUMAN_PRESENCE / ARRAY_SEMANTIC_ZONE_POSITIONS, Int16 [rows, 4]: the
// presence row [1, x cm, y cm, 0] of the deciding kind (fast first), or when absent the position
// rows [0, x cm, y cm, 0] of the kind with more rows. Header from the last tagged parent frame.
// Errors: zone texts at the first pass (FlowConfigurationError); a pass without a tagged
// detection frame, or a malformed table, is a FlowProcessError.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Core/Corvane.hpp"
#include "Nodes/RadarSupport/PresenceCommon.hpp"
#include "Nodes/ULPP/UlppZone.hpp"

namespace Quillon::Corvane {

class ULPP_Basic : public FlowNode {
 public:
  static constexpr size_t HistoryLength = 50;
  enum Kind : size_t { Fast = 0, Slow = 1 };

  explicit ULPP_Basic(uint32_t nodeId);
  ~ULPP_Basic() override = default;

  void BuildUp() override;
  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;

  // 0 absent, 1 present by the fast kind, 2 by the slow kind.
  uint8_t State() const { return state_; }
  const DetectionZone& Zone() const { return zone_; }

 private:
  struct KindState {
    std::vector<int32_t> mnLogic;         // [M enter, N enter, M leave, N leave]
    std::optional<DetectionInput> input;  // copied first row of the latest table
    std::vector<PositionRow> positions;   // this pass's position rows
    std::optional<PositionRow> presenceRow;
    MofNHistory<HistoryLength> history;
    bool present = false;
  };

  void Initialise();
  bool EvaluateRdType(KindState& kind);

  std::string name_;
  DetectionZone zone_;
  std::array<KindState, 2> kinds_;
  uint8_t state_ = 0;
  bool initialised_ = false;
};

}  // namespace Quillon::Corvane
