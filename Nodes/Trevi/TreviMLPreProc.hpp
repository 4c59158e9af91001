#pragma once
// "trevimlpreProc": classifier features from a block of baseband data. The input is one Float array
// [N, M, B, K] (N blocks, M power channels, B range bins, K = 2 components); the node keeps every
// RangeDecimFactor-th bin, cuts the interval RangeInterval (in kept bins) out of them and writes,
// for the high-power channel (1) and the low-power channel (0), one matrix with a row per
// (bin, component) of the interval and a column per block: two Float arrays [1, count * K, N].
// On request each row is freed of its mean and scaled to unit length (float32); a row whose values
// are all equal then becomes NaN (0 / 0).
// Needs its parents' frames: trevimlpreProc.
// Reads its first listed section only: trevimlpreProc.
//
//   key (own section)          type      default  valid
//   RangeDecimFactor           Int32     0        >= 1, divides B; fixed by the first frame
//   RangeInterval              Int32[2]  0, 0     first <= last < B / RangeDecimFactor (kept bins)
//   InputSignalSemantic        String    -        signal to read (FNV-1a-32); unset: the first one
//   InputArraySemantic         String    -        array to read; unset: the signal's first one
//   OutputSignalSemantic       String    id 0     output signal
//   OutputHighPwrArraySemantic String    id 0     channel 1 matrix
//   OutputLowPwrArraySemantic  String    id 0     channel 0 matrix
//   PreProcessMode             String    "None"   "None": as selected; anything else: normalised
//
// Layout (N, M, B, K, the interval) is fixed by the first frame; M >= 2 and K = 2. A later frame of
// another shape, or a RangeDecimFactor changed after the first frame, is refused. Parameter sets
// without section references (published sets) are ignored.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "Core/Corvane.hpp"

namespace Quillon::Corvane {

class TreviMLPreProc : public FlowNode {
 public:
  static constexpr uint32_t kNodeType = 0x7B7725BDu;  // stored id of "trevimlpreProc"

  explicit TreviMLPreProc(uint32_t nodeId) : FlowNode(nodeId) {}

  void BuildUp() override;
  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;
  void TearDown() override;

  void InitLayout(std::span<const uint16_t> shape);
  void EmitFeatures(FrameRecord& own, std::span<const float> high, std::span<const float> low);

  int32_t RangeDecimFactor = 0;
  int32_t RangeInterval[2] = {0, 0};
  std::optional<uint32_t> InputSignalSemantic;
  std::optional<uint32_t> InputArraySemantic;
  uint32_t OutputSignalSemantic = 0;
  uint32_t OutputHighPwrArraySemantic = 0;
  uint32_t OutputLowPwrArraySemantic = 0;
  bool Normalise = false;  // PreProcessMode other than "None"

 private:
  void CheckLayout(std::span<const uint16_t> shape, size_t values) const;
  static void NormaliseRows(std::vector<float>& matrix, size_t columns);

  bool laidOut_ = false;
  std::vector<uint16_t> shape_;
  int32_t n_ = 0, m_ = 0, b_ = 0, k_ = 0;
  int32_t first_ = 0, last_ = 0, count_ = 0;
  int32_t factor_ = 0;  // RangeDecimFactor the layout was made with
  int32_t keptPerBlock_ = 0;
  uint32_t sequenceNumber_ = 0;
  uint64_t timestamp_ = 0;
  std::vector<float> decimated_;
  std::vector<float> high_;
  std::vector<float> low_;
};

}  // namespace Quillon::Corvane
