/*
 * Removes the per-block memory effect from RF rows in place. BuildUp refuses a flow without
 * processInplace, and SetParameters stores the decay factor. The first Process builds and inverts
 * the block memory matrix once. Each frame then multiplies every row, viewed as m rows of 16
 * samples, by that inverse, which recovers each block's own signal.
 */
#include "Nodes/Wren/MFrameRemovalNode/MFrameRemovalNode.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <string>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Nodes/RadarSupport/WrenBBFrameHelper.hpp"
#include "Nodes/RadarSupport/WrenNodeSupport.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;
using namespace WrenSemantics;

namespace {
constexpr const char* kNodeName = "MframeMemoryRemovalNode";
using Matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor>;
using Blocks = Eigen::Matrix<float, Eigen::Dynamic, 16, Eigen::RowMajor>;
}  // namespace

void MFrameRemoval::BuildUp() {
  // The node changes its parent's record, which only processInplace makes its own.
  if (!(flags & NodeFlags::InPlace))
    ThrowFlowConfigurationError(NodeErrorPrefix(kNodeName, id) + "processInplace=true not set in flow");
}

void MFrameRemoval::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                  std::span<const SectionRef> sections) {
  ForEachNodeSection(parameterSet, sections, [&](const ser::ParameterSection* section) {
    // channel_count is stored but not used by this node's shown code.
    if (auto v = ser::GetInt32At(ser::FindParameterValue(section, "channel_count"), 0)) channel_count = *v;
    if (auto v = ser::GetFloatAt(ser::FindParameterValue(section, "MFrameMemoryFactor"), 0)) MFrameMemoryFactor = *v;
  });
}

void MFrameRemoval::Initialise(size_t samples) {
  // m counts whole 16-sample blocks; 100 samples give m = 6, and the last 4 samples are never
  // changed.
  const size_t m = samples / BlockLength;
  if (m == 0)
    ThrowFlowProcessError(NodeErrorPrefix(kNodeName, id) + std::to_string(samples) +
                          " samples refused, at least one block of 16 is needed");
  work_.reserve(samples);
  std::vector<float> powers(m);
  powers[0] = 1.0f;
  // powers[k] = f^k. With f = 0.5 and m = 3 the matrix is [[1,0,0],[0.5,1,0],[0.25,0.5,1]], whose
  // inverse [[1,0,0],[-0.5,1,0],[0,-0.5,1]] gives s_k = y_k - 0.5 y_(k-1).
  for (size_t k = 1; k < m; ++k) powers[k] = MFrameMemoryFactor * powers[k - 1];
  Matrix memory = Matrix::Zero(static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(m));
  for (size_t k = 0; k < m; ++k)
    for (size_t l = 0; l <= k; ++l) memory(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(l)) = powers[k - l];
  // The matrix is unit lower-triangular with determinant 1, so it is invertible for any finite f.
  // Eigen stores the inverse column-major, which the Map in Process reads back the same way.
  const Matrix inverse = Eigen::PartialPivLU<Matrix>(memory).inverse();
  inverse_.assign(inverse.data(), inverse.data() + inverse.size());
  blocks_ = m;
  // The flag is set only after a successful build, so a first frame shorter than 16 samples throws
  // and the next frame tries again.
  initialised_ = true;
}

ProcessResult MFrameRemoval::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                     uint32_t /*dataSlot*/) {
  if (inputs.empty()) return ProcessResult::Break;
  FrameRecord& record = records[inputs[0]];
  record.RefuseRawBuffer(kNodeName, id, inputs[0]);
  record.PrepareInPlaceWrite(kNodeName, id);
  const auto rf = WrenNodes::ReadWrenFloatArray(
      record, ARRAY_SEMANTIC_RF_FLOAT32, 2,
      "FSB expected signal SIGNAL_SEMANTIC_RADAR_WREN / ARRAY_SEMANTIC_RF_FLOAT32 see Semantics", kNodeName, id);
  // The returned masks are not used.
  WrenNodes::ReadMask(record, true);
  WrenNodes::ReadMask(record, false);
  const size_t channels = rf.shape[0];
  const size_t samples = rf.shape[1];
  if (!initialised_) Initialise(samples);

  const auto m = static_cast<Eigen::Index>(blocks_);
  const Eigen::Map<const Matrix> inverse(inverse_.data(), m, m);
  for (size_t c = 0; c < channels; ++c) {
    // The block count is checked for every row against the one fixed by the first frame. For
    // example, 100 then 110 samples both give 6 blocks and pass, while 112 gives 7 and is refused.
    if (samples / BlockLength != blocks_) ThrowFlowProcessError("bad rangebin data in MFrameRemovalNode");
    float* row = rf.data.data() + c * samples;
    // The row is copied to work_ first because out maps the same memory as the row, and noalias()
    // is valid only because y reads from the copy.
    work_.assign(row, row + samples);
    // In the row-major m x 16 view, y(k, j) is sample 16k + j, so the product combines blocks at
    // each position j separately.
    const Eigen::Map<const Blocks> y(work_.data(), m, 16);
    Eigen::Map<Blocks> out(row, m, 16);
    out.noalias() = inverse * y;
  }
  return ProcessResult::Continue;
}

}  // namespace Quillon::Corvane

// Registered as in-place capable; BuildUp also requires the flow to request it.
CORVANE_REGISTER_NODE("MframeMemoryRemovalNode", InPlace::Supported, Quillon::Corvane::MFrameRemoval)
