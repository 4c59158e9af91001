#pragma once
// "TxRxReconfigurator" (baseband, ARRAY_SEMANTIC_BBIQ_FLOAT32 [rows, 2, bins]) and
// "TxRxReconfigurator_IF" (RF, ARRAY_SEMANTIC_RF_FLOAT32 [rows, samples]): frames recorded in the
// full order of TxRx set 0 (Tx1 with both receivers, then Tx2 with both) emitted as if the chip
// ran a smaller output set. Frames of the other transmitter are dropped (Break); of the rest only
// the receive rows of the output set are kept and the masks rewritten:
// Need their parents' frames: TxRxReconfigurator, TxRxReconfigurator_IF.
//
//   output set   Tx1 frame                Tx2 frame
//   0            rows 0, 1  Rx mask 3     rows 0, 1  Rx mask 3
//   1            row 0      Rx mask 1     skip
//   2            row 1      Rx mask 2     skip
//   3            skip                     row 0      Rx mask 1
//   4            row 1      Rx mask 2     row 0      Rx mask 1
//   5            skip                     row 1      Rx mask 2
//
// The output Tx mask is the frame's transmitter (1 or 2).
//
//   key                         type     default  valid
//   OutputTxRxSet               Int32    -1       0..5, used while OutputTxRxSets is empty
//   OutputTxRxSets              Int32[]  empty    output sets picked by ModePresetIndex
//   SequenceNumberOnOutputRate  Bool     true     true: number the output frames 0, 1, 2, ...
// and from any set given (input frames' state changes included):
//   section "ModeChange":  ModePresetIndex (Int32), index into OutputTxRxSets
//
// Input frames' state changes are applied before the frame is handled and forwarded; those of
// skipped frames go out with the next emitted frame, merged by section (a later frame's section
// replaces an earlier one of the same id), so that no mode change or range information is lost on
// the way. Channels and row length are bounded by the first frame's.
#include <cstdint>
#include <span>
#include <vector>

#include "Core/Corvane.hpp"
#include "Nodes/RadarSupport/WrenBBFrameHelper.hpp"

namespace Quillon::Corvane {

// The receive rows and masks one output set takes from a frame of transmitter t (0 or 1).
struct TxRxSelection {
  bool skip = true;
  std::vector<uint32_t> rows;
  uint32_t txMask = 0;
  uint32_t rxMask = 0;
};
// An output set outside 0..5: FlowConfigurationError "unsupported output txrx set".
TxRxSelection SelectTxRxRows(int32_t outputSet, uint32_t txChannel);

// The sections of two size-prefixed ParameterSets, a section of `later` replacing one of the same
// id in `earlier`; either one unchanged when the other is empty, `later` when one does not verify.
std::vector<uint8_t> MergeStateChanges(std::span<const uint8_t> earlier, std::span<const uint8_t> later);

template <uint32_t ArrayId>
class TxRxReconfigurator : public FlowNode {
 public:
  static constexpr bool IsRf = ArrayId == WrenSemantics::ARRAY_SEMANTIC_RF_FLOAT32;

  explicit TxRxReconfigurator(uint32_t nodeId) : FlowNode(nodeId), helper_(nodeId) {}
  ~TxRxReconfigurator() override = default;

  void BuildUp() override;
  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;

  // The set the next frame is handled with; FlowProcessError when ModePresetIndex is beyond
  // OutputTxRxSets.
  int32_t CurrentOutputSet() const;
  int32_t ModePresetIndex() const { return modePresetIndex_; }
  const WrenBBFrameHelper& Helper() const { return helper_; }

 private:
  static const char* TypeName();

  bool firstFrame_ = true;
  WrenBBFrameHelper helper_;
  TxRxSet inputSet_ = 0;
  int32_t outputTxRxSet_ = -1;
  std::vector<int32_t> outputTxRxSets_;
  int32_t modePresetIndex_ = 0;
  bool sequenceNumberOnOutputRate_ = true;
  uint32_t outputCounter_ = 0;
  // Sized on the first frame: both transmitters' rows of the first frame's shape.
  std::vector<float> store_;
  uint64_t storeChannels_ = 0;
  uint64_t storeRowLength_ = 0;
  std::vector<uint8_t> pendingStateChanges_;
  bool pending_ = false;
};

using TxRxReconfiguratorBaseband = TxRxReconfigurator<WrenSemantics::ARRAY_SEMANTIC_BBIQ_FLOAT32>;
using TxRxReconfiguratorRf = TxRxReconfigurator<WrenSemantics::ARRAY_SEMANTIC_RF_FLOAT32>;

}  // namespace Quillon::Corvane
