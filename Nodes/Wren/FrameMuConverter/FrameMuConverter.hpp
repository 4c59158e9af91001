#pragma once
// "frameMuConverter": wraps the raw bytes its parent left in its record (a device buffer, not a
// frame) into a frame.
// Needs its parents' frames: frameMuConverter.
//
//   key             type    default     valid
//   SignalSemantic  String  0xFA107E6E  the output layout (SIGNAL_SEMANTIC_APP_OUTPUT by default),
//                                       stored as the FNV-1a id of the text; "radar_wren" and
//                                       "SIGNAL_SEMANTIC_RADAR_WREN" name the multi-channel signal
//                                       0x5DF51931
//
// Layouts of the parent's L bytes (L a multiple of 4):
//   0xFA107E6E: L / 4 floats -> SIGNAL_SEMANTIC_APP_OUTPUT / ARRAY_SEMANTIC_APP_STATE Float [L / 4]
//   0x5DF51931: (L - 8) / 4 RF floats, the Tx mask word, the Rx mask word (little-endian; L >= 8)
//               -> SIGNAL_SEMANTIC_RADAR_WREN with the masks UInt32 [1] and RF Float [1, L / 4 - 2]
// Any other id fails every frame ("FrameMuConverter: Unsupported signal semantic"). Output
// sequence numbers count the written frames from 0 after each BuildUp; time stamps are wall-clock
// milliseconds.
#include <cstdint>
#include <span>

#include "Core/Corvane.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"

namespace Quillon::Corvane {

namespace MuSemantics {
constexpr uint32_t SIGNAL_SEMANTIC_APP_OUTPUT = RadarSemantics::kSignalAppOutput;
constexpr uint32_t ARRAY_SEMANTIC_APP_STATE = RadarSemantics::kArrayAppState;
}  // namespace MuSemantics

class FrameMuConverter : public FlowNode {
 public:
  explicit FrameMuConverter(uint32_t nodeId) : FlowNode(nodeId) {}
  ~FrameMuConverter() override = default;

  void BuildUp() override { frameCounter_ = 0; }
  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;

  uint32_t SignalSemantic() const { return signalSemantic_; }

 private:
  uint32_t frameCounter_ = 0;
  uint32_t signalSemantic_ = MuSemantics::SIGNAL_SEMANTIC_APP_OUTPUT;
};

}  // namespace Quillon::Corvane
