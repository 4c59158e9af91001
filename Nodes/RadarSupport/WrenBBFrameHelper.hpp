#pragma once
// What every node of the multi-channel (Wren) chain knows about its input frames: the layout, the
// Tx/Rx masks, and the expected order of Tx/Rx combinations the chip sends frames in.
//
// A frame holds one signal SIGNAL_SEMANTIC_RADAR_WREN with
//   ARRAY_SEMANTIC_RF_FLOAT32   Float  [channels, samples]     raw IF samples, one row per Rx channel
//   ARRAY_SEMANTIC_BBIQ_FLOAT32 Float  [channels, 2, bins]     baseband, per channel the I then the Q row
//   ARRAY_SEMANTIC_TX_MASK      UInt32 [1]  bit 0 Tx1 fired, bit 1 Tx2 fired
//   ARRAY_SEMANTIC_RX_MASK      UInt32 [1]  bit 0 Rx1 recorded, bit 1 Rx2 recorded
//
// TxRx sets (pairs of (Tx mask, Rx mask) in frame order, repeated):
//   0 (1,3) (2,3)   1 (1,1)   2 (1,2)   3 (2,1)   4 (1,2) (2,1)   5 (2,2)   other: none
//
// The owner fills the expected order (AddTxRxSet, AddTxRxConfiguration, AddTxRxSequences) and
// calls UpdateSignalFrame once per input frame; it then reads the counts, the data and the
// in-sync flag. An out-of-order frame clears the flag and the check does not resynchronise:
// the position advances by one per frame, whatever the frame held.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "Core/FrameRecord.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"

namespace Quillon::Corvane {

namespace WrenSemantics {
constexpr uint32_t SIGNAL_SEMANTIC_RADAR_WREN = RadarSemantics::kSignalRadarWren;
constexpr uint32_t ARRAY_SEMANTIC_RF_FLOAT32 = RadarSemantics::kArrayRfFloat32;
constexpr uint32_t ARRAY_SEMANTIC_BBIQ_FLOAT32 = RadarSemantics::kArrayBbiqFloat32;
constexpr uint32_t ARRAY_SEMANTIC_TX_MASK = RadarSemantics::kArrayTxMask;
constexpr uint32_t ARRAY_SEMANTIC_RX_MASK = RadarSemantics::kArrayRxMask;
}  // namespace WrenSemantics

// A numbered order of (Tx mask, Rx mask) pairs, 0 to 5; other numbers name no pairs.
using TxRxSet = int32_t;

struct TxRxMaskLists {
  std::vector<uint32_t> txMasks;
  std::vector<uint32_t> rxMasks;
};

TxRxMaskLists GetTxRxSetMasks(TxRxSet set);

// Owners that initialise until InitialisingTxRxSet is marked (InitialiseOnTxRxChange false) mark
// only the set they select: when none of SupportedTxRxSets is that set they restart on every
// frame. Logs that as a Warning; owners call it once, at build-up.
void WarnIfInitialisingSetUnselectable(const char* nodeName, uint32_t nodeId, bool initialiseOnTxRxChange,
                                       TxRxSet initialisingSet, std::span<const TxRxSet> supportedSets);

// The expected order and the frame it was last checked against.
class TxRxSequenceState {
 public:
  // Advances the position and compares the frame's masks with the expected pair there; does
  // nothing more while no order is configured. A frame without mask values is refused once an
  // order is configured.
  void CheckTxRxSequence(FrameRecord& record);

  // Mask values of the current frame, read anew on each call; none: FlowProcessError.
  std::span<const uint32_t> GetTxMask() const;
  std::span<const uint32_t> GetRxMask() const;
  // 1 when Tx2 fired (also when both did), 0 when only Tx1 did; neither: FlowProcessError.
  uint32_t TxChannel() const;
  // Whether Rx channel `channel` (0 or 1) was recorded; above 1: std::out_of_range.
  bool IsRxChannelActive(size_t channel) const;

  bool InSync() const { return inSync_; }
  int32_t Position() const { return position_; }
  const std::vector<uint32_t>& ExpectedTxMasks() const { return txMasks_; }
  const std::vector<uint32_t>& ExpectedRxMasks() const { return rxMasks_; }

 private:
  friend class WrenBBFrameHelper;

  std::vector<uint32_t> txMasks_;  // same length as rxMasks_; they only grow
  std::vector<uint32_t> rxMasks_;
  FrameRecord* record_ = nullptr;  // the current input frame, valid during the owner's Process
  int32_t position_ = -1;
  bool inSync_ = true;
};

class WrenBBFrameHelper {
 public:
  enum class Form {
    Baseband,  // ARRAY_SEMANTIC_BBIQ_FLOAT32 [channels, 2, bins]
    RF,        // ARRAY_SEMANTIC_RF_FLOAT32 [channels, samples]
  };

  explicit WrenBBFrameHelper(uint32_t ownerId) : nodeId_(ownerId) {}

  // Appends pairs to the expected order; pairs that are already the whole order leave it as it is
  // (the cyclic order is the same). Lists of different length: FlowConfigurationError, nothing
  // appended.
  void AddTxRxConfiguration(std::span<const uint32_t> txMasks, std::span<const uint32_t> rxMasks);
  void AddTxRxSet(TxRxSet set);
  // Tx channel indices (mask 1 << (index & 31)) and Rx codes (0 Rx1, 1 Rx2, 2 both, else none)
  // to mask lists. Lists of different length: FlowConfigurationError.
  static TxRxMaskLists CreateTxRxMaskSequences(std::span<const int32_t> txChannels, std::span<const uint8_t> rxCodes);
  void AddTxRxSequences(std::span<const int32_t> txChannels, std::span<const uint8_t> rxCodes);

  // Takes the next input frame: the sequence check, then the data array of `form`. The array
  // absent, with too few dimensions, or with fewer values than its shape holds:
  // FlowProcessError (the sequence check has run). The record must outlive its use.
  TxRxSequenceState& UpdateSignalFrame(FrameRecord& record, Form form = Form::Baseband);

  void CheckTxRxSequence(FrameRecord& record) { sequence_.CheckTxRxSequence(record); }
  std::span<const uint32_t> GetTxMask() const { return sequence_.GetTxMask(); }
  std::span<const uint32_t> GetRxMask() const { return sequence_.GetRxMask(); }
  uint32_t TxChannel() const { return sequence_.TxChannel(); }
  bool IsRxChannelActive(size_t channel) const { return sequence_.IsRxChannelActive(channel); }

  uint32_t NodeId() const { return nodeId_; }
  // Distinct transmitters of the expected order: 0, 1 or 2.
  uint64_t TxChannelCount() const { return txChannelCount_; }
  uint64_t ChannelCount() const { return channelCount_; }
  uint64_t SampleCount() const { return sampleCount_; }
  // The current frame's data, valid during the owner's Process; in-place owners write through it.
  float* Data() const { return data_; }
  bool InSync() const { return sequence_.InSync(); }
  const TxRxSequenceState& Sequence() const { return sequence_; }

 private:
  uint32_t nodeId_ = 0;
  uint64_t txChannelCount_ = 0;
  uint64_t channelCount_ = 0;
  uint64_t sampleCount_ = 0;
  float* data_ = nullptr;
  TxRxSequenceState sequence_;
};

}  // namespace Quillon::Corvane
