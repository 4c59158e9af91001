#pragma once
// "IF_DownConverter_SingleTxRx": multi-channel IF frames of transmitter Tx1 to baseband I/Q by the
// quarter-rate mixer and the low-pass FIR, without calibration.
// Needs its parents' frames: IF_DownConverter_SingleTxRx.
//
//   key           type     default  valid
//   range_offset  Float    0.0      RangeOffset of the range information written
//   LP_filter     Float[]  empty    1 to 10 taps, natural order (needed on the first frame)
//
// Input: SIGNAL_SEMANTIC_RADAR_WREN with RF Float [channels, samples] and the masks; channels and
// samples (a multiple of 4) are fixed by the first frame, and a later frame of another size is
// refused. Only Tx1 frames: a frame in which Tx2 fired is refused ("Invalid Tx channel").
// Output: the masks copied and BBIQ Float [channels, 2, samples], rows of channels not recorded
// zero; the first output frame carries the range information (NumberOfBins = samples, BinLength
// 0.0714, DecimationFactor 1).
#include <boost/container/static_vector.hpp>
#include <cstdint>
#include <span>
#include <vector>

#include "Core/Corvane.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Nodes/Wren/Downconverter/FirFilter.hpp"

namespace Quillon::Corvane {

// The bin length the older downconverters report, 0.0714 m (float bits 0x3D923A2A).
constexpr float kDownconverterBinLength = 0x1.247454p-4f;

class DownconverterSingleTxRx : public FlowNode {
 public:
  explicit DownconverterSingleTxRx(uint32_t nodeId) : FlowNode(nodeId) {}
  ~DownconverterSingleTxRx() override = default;

  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;

 private:
  float range_offset = 0.0f;
  std::vector<float> LP_filter;
  FirFilter filter_;
  bool initialised_ = false;
  RangeInfo rangeInfo_;
  size_t channels_ = 0;
  boost::container::static_vector<bool, 2> rangeWritten_;
};

}  // namespace Quillon::Corvane
