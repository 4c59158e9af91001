/*
 * Decides presence in one detection zone from two detection streams, fast and slow, which are told
 * apart by their frame tag. SetParameters stages the zone and each kind's four M-of-N values,
 * BuildUp clears the per-kind histories, and Initialise checks that the configuration is complete;
 * if it has not run yet, the first Process runs it. Each Process takes the newest detection table
 * of each kind and lets each kind's history decide presence with separate enter and leave rules.
 * It reports state 1 for fast, 2 for slow and 0 for none, and writes the chosen position rows with
 * the header of the last input that held a table.
 */
#include "Nodes/ULPP/ULPP_Basic.hpp"

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

namespace {

constexpr uint32_t kParamsFast = ser::Fnv1a32("ULPPParamsFast");
constexpr uint32_t kParamsSlow = ser::Fnv1a32("ULPPParamsSlow");
constexpr const char* kKindNames[2] = {"fast", "slow"};

}  // namespace

ULPP_Basic::ULPP_Basic(uint32_t nodeId) : FlowNode(nodeId), name_("ULPP_Basic node " + std::to_string(nodeId)) {}

void ULPP_Basic::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                               std::span<const SectionRef> sections) {
  // A parameter set under 8 bytes or an empty section list returns without touching the node.
  if (parameterSet.size() < 8 || sections.empty()) return;
  const auto* set = ser::GetSizePrefixedRoot<ser::ParameterSet>(parameterSet.data());
  // Stage everything: a refused value leaves the node as it was.
  DetectionZone zone = zone_;
  std::array<std::vector<int32_t>, 2> mnLogic{kinds_[Fast].mnLogic, kinds_[Slow].mnLogic};
  for (const SectionRef& ref : sections) {
    const ser::ParameterSection* section = ser::FindSection(set, ref.section);
    if (section == nullptr) continue;
    // The zone is read from every section found, not only from the two kind sections.
    zone.Read(section);
    const size_t kind = ref.semantic == kParamsFast   ? size_t{Fast}
                        : ref.semantic == kParamsSlow ? size_t{Slow}
                                                      : size_t{2};
    if (kind == 2) continue;
    const ser::VariantArray* value = ser::FindParameterValue(section, "MNLogic");
    if (value == nullptr) continue;
    const auto values = ser::GetInt32Values(value);  // a wrong type is logged and ignored
    // A value of another type leaves this kind's staged MNLogic unchanged.
    if (value->type() != ser::VariantType::Int32) continue;
    // Fewer than four values throw before anything is committed; more than four are kept whole,
    // and only the first four are read.
    if (values.size() < 4)
      ThrowFlowConfigurationError(name_ + ": MNLogic of the " + kKindNames[kind] + " kind holds " +
                                  std::to_string(values.size()) +
                                  " values, expected 4 (M enter, N enter, M leave, N leave)");
    mnLogic[kind].assign(values.begin(), values.end());
  }
  zone_ = std::move(zone);
  kinds_[Fast].mnLogic = std::move(mnLogic[Fast]);
  kinds_[Slow].mnLogic = std::move(mnLogic[Slow]);
}

void ULPP_Basic::BuildUp() {
  for (KindState& kind : kinds_) {
    kind.history.Clear();
    kind.history.Fill(0);
  }
  zone_.CloseIndex();
}

void ULPP_Basic::Initialise() {
  for (KindState& kind : kinds_) {
    kind.positions.clear();
    kind.presenceRow.reset();
  }
  // The points are x, y pairs, so 6 values are the three points the message asks for.
  if (zone_.index.size() != 2) ThrowFlowConfigurationError("ULPP_Basic node only supports one detection zone");
  if (zone_.points.size() < 6)
    ThrowFlowConfigurationError("ULPP_Basic node needs atleast 3 points for  coverage zone ");
  zone_.CheckIndex(name_.c_str());
  for (size_t k = 0; k < 2; ++k)
    if (kinds_[k].mnLogic.size() < 4)
      ThrowFlowConfigurationError(name_ + ": no MNLogic for the " + kKindNames[k] +
                                  " kind, expected 4 values in the section of semantic " +
                                  (k == Fast ? "ULPPParamsFast" : "ULPPParamsSlow"));
  // Set only after every check passes, so after a throw the next Process runs the checks again.
  initialised_ = true;
}

bool ULPP_Basic::EvaluateRdType(KindState& kind) {
  kind.positions.clear();
  bool inside = false;
  // One row at most is examined, so the first inside row is row 0.
  if (kind.input && kind.input->rows > 0) {
    const auto xy = DetectionPosition(*kind.input, name_.c_str());
    kind.positions.push_back(ToPositionRow(xy));
    inside = zone_.IsInZone(xy[0], xy[1]);
  }
  // Pushed on every Process for both kinds, whether or not a table arrived.
  kind.history.Push(inside ? 1 : 0);
  // Inside frames use the enter pair (values 0 and 1), outside frames the leave pair (values 2 and
  // 3).
  const int64_t m = inside ? kind.mnLogic[0] : kind.mnLogic[2];
  const auto n = static_cast<uint32_t>(inside ? kind.mnLogic[1] : kind.mnLogic[3]);
  // The presence row is a copy of this frame's position with its first field set to 1.
  auto takeRow = [&kind] {
    kind.presenceRow = kind.positions.front();
    (*kind.presenceRow)[0] = 1;
  };
  if (kind.present) {
    if (inside) {
      takeRow();
      return true;
    }
    // A present kind stays present while fewer than M of the last N entries are outside, keeping
    // the last inside row; with a leave rule of 4 of 6, the fourth outside frame among six ends
    // presence and drops the row.
    if (kind.history.CountLast(n, 0) < m) return true;
    kind.presenceRow.reset();
    return false;
  }
  if (!inside) return false;
  // The count includes this frame: with an enter rule of 3 of 5, the history 1 0 1 1 passes on its
  // newest entry.
  if (kind.history.CountLast(n, 1) >= m) {
    takeRow();
    return true;
  }
  return false;
}

ProcessResult ULPP_Basic::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) {
  if (inputs.empty()) return ProcessResult::Break;
  if (!initialised_) Initialise();

  std::optional<uint32_t> headerSlot;
  for (const uint32_t slot : inputs) {
    FrameRecord& input = records[slot];
    input.RefuseRawBuffer("ULPP_Basic", id, slot);
    const ser::SignalFrame* frame = input.GetSignalFrame();
    if (frame == nullptr) continue;
    const uint32_t tag = frame->tag();
    const size_t kind = tag == PresenceSemantics::kTagFast   ? Fast
                        : tag == PresenceSemantics::kTagSlow ? Slow
                                                             : size_t{2};
    if (kind == 2) continue;
    auto table = ReadDetectionInput(frame, name_.c_str());
    if (!table) continue;
    // Only kinds with a table in this pass are replaced, and the last slot with a table supplies
    // the header.
    kinds_[kind].input = *table;
    headerSlot = slot;
  }
  if (!headerSlot)
    ThrowFlowProcessError(name_ +
                          ": no parent frame carries SIGNAL_SEMANTIC_CLUSTER / ARRAY_SEMANTIC_DETECTION_2D with the "
                          "fast (0x029402AF) or slow (0x6D9542B8) tag");

  // Both kinds are evaluated on every frame, so both histories advance; fast wins when both are
  // present.
  kinds_[Fast].present = EvaluateRdType(kinds_[Fast]);
  kinds_[Slow].present = EvaluateRdType(kinds_[Slow]);
  const uint8_t state = kinds_[Fast].present ? 1 : kinds_[Slow].present ? 2 : 0;
  // Published only when presence turns on or off, not when it moves between fast and slow.
  if ((state != 0) != (state_ != 0)) PublishPresenceState(*this);
  state_ = state;

  std::span<const PositionRow> rows;
  // With presence, the single row of the deciding kind is written, or none if that kind holds no
  // row.
  if (state != 0) {
    const KindState& kind = kinds_[state == 1 ? Fast : Slow];
    if (kind.presenceRow) rows = std::span<const PositionRow>(&*kind.presenceRow, 1);
  } else {
    // Without presence, the positions of the kind with more rows are written, fast on a tie; each
    // kind holds at most one.
    const KindState& kind = kinds_[Slow].positions.size() > kinds_[Fast].positions.size() ? kinds_[Slow] : kinds_[Fast];
    rows = kind.positions;
  }
  WriteZonePositions(records[*headerSlot], records[dataSlot], rows);
  return ProcessResult::Continue;
}

}  // namespace Quillon::Corvane

CORVANE_REGISTER_NODE("ULPP_Basic", InPlace::Refused, Quillon::Corvane::ULPP_Basic)
