#pragma once
// "AppLogicSimpleNode": a frame is occupied when the fast-map cluster list holds a cluster; an
// M-of-N rule over the last 16 frames, with its own (M, N) for entering and for leaving, turns the
// flags into a presence state, output with the range and power of the first cluster.
// Needs its parents' frames: AppLogicSimpleNode.
//
//   key          type       unit    default  valid
//   EnableDebug  Bool       -       false    also output a debug copy of the input (another type: ignored)
//   M            Int32[2]   frames  {0, 0}   [enter, leave]; taken only together with N, both of 2 values
//   N            Int32[2]   frames  {0, 0}   [enter, leave] windows; N[i] >= M[i] (checked at build-up)
//
// Input: the first parent's SIGNAL_SEMANTIC_CLUSTER / ARRAY_SEMANTIC_CLUSTER_PD1, Float, one 10-value
// row per cluster ([1] range m, [7] power); with EnableDebug also ARRAY_SEMANTIC_POWER_PER_BIN.
// Output: SIGNAL_SEMANTIC_HUMAN_PRESENCE with ARRAY_SEMANTIC_NODE_ID UInt32 [1] and
// ARRAY_SEMANTIC_APP_LOGIC_STATE Int32 [1, 5] = [state, range cm, 0, power, 0]; with EnableDebug
// also SIGNAL_SEMANTIC_CLUSTER with CLUSTER_PD1 [0 or 10] (range and power only) and POWER_PER_BIN
// [1, n] copied. Header from the input frame.
// Errors (FlowProcessError): M > N at build-up, no parent, a missing array, a cluster array shorter
// than its shape, or one of fewer than 8 values while it decides the output.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "Core/Corvane.hpp"
#include "Nodes/RadarSupport/PresenceCommon.hpp"

namespace Quillon::Corvane {

class AppLogicSimpleNode : public FlowNode {
 public:
  static constexpr size_t HistoryLength = 16;

  explicit AppLogicSimpleNode(uint32_t nodeId) : FlowNode(nodeId) {}
  ~AppLogicSimpleNode() override = default;

  void BuildUp() override;
  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;

  uint8_t State() const { return state_; }
  const std::array<int32_t, 5>& Output() const { return output_; }
  bool DebugEnabled() const { return enableDebug_; }
  const std::array<int32_t, 2>& GetM() const { return m_; }
  const std::array<int32_t, 2>& GetN() const { return n_; }

 private:
  void UpdateOutput(uint8_t flag, std::span<const float> clusters);

  uint8_t state_ = 0;
  std::array<int32_t, 2> m_{0, 0};
  std::array<int32_t, 2> n_{0, 0};
  MofNHistory<HistoryLength> history_;
  bool enableDebug_ = false;
  std::array<int32_t, 5> output_{};
  std::vector<float> debugValues_;
};

}  // namespace Quillon::Corvane
