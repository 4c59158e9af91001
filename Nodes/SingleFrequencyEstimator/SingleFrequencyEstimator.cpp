/*
 * Rewrites each single-channel baseband frame in place into the per-bin lag product of this frame
 * with the previous one, smoothed over frames. Process sizes two stores, the previous samples and
 * the smoothed products, from the first range information a frame brings. Until then, frames pass
 * untouched with Break.
 */
#include "Nodes/SingleFrequencyEstimator/SingleFrequencyEstimator.hpp"

#include <cmath>
#include <string>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"
#include "Nodes/RadarSupport/RadarFrames.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

namespace {
constexpr const char* kNodeName = "SingleFrequencyEstimator";

constexpr NodeErrorPrefixOf Prefix{kNodeName};

}  // namespace

void SingleFrequencyEstimator::BuildUp() {
  // The frame is overwritten through the parent's record, so the flow must grant in-place
  // processing or BuildUp fails.
  if (!(flags & NodeFlags::InPlace))
    ThrowFlowConfigurationError("SingleFrequencyEstimator processInplace=true not set in flow ");
}

void SingleFrequencyEstimator::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                             std::span<const SectionRef> sections) {
  // A set too short for a size prefix and a root is ignored, and the coefficient stays as it was.
  if (parameterSet.size() < 8) return;
  const auto* set = ser::GetSizePrefixedRoot<ser::ParameterSet>(parameterSet.data());
  float next = smoothCoeff_;
  // Each reference may set the value, so the last section holding SmoothCoeff wins. It is stored
  // only after the finiteness check, so a refused value leaves the old one in place.
  for (const SectionRef& ref : sections) {
    const auto* section = ser::FindSection(set, ref.section);
    if (auto v = ser::GetFloatAt(ser::FindParameterValue(section, "SmoothCoeff"), 0)) next = *v;
  }
  // A NaN or an infinity would stay in the smoothed products for good.
  if (!std::isfinite(next))
    ThrowFlowConfigurationError(Prefix(id) + "SmoothCoeff = " + std::to_string(next) +
                                " refused, expected a finite weight");
  smoothCoeff_ = next;
}

ProcessResult SingleFrequencyEstimator::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                                uint32_t /*dataSlot*/) {
  if (inputs.empty()) return ProcessResult::Break;
  FrameRecord& input = records[inputs[0]];
  input.RefuseRawBuffer(kNodeName, id, inputs[0]);
  input.PrepareInPlaceWrite(kNodeName, id);
  const auto view = ser::GetSignalHelper<ser::VariantType::Float>(
      input.GetSignalFrame(), RadarSemantics::kSignalRadarTarn, RadarSemantics::kArrayBbiqFloat32);
  if (view.data.empty())
    ThrowFlowProcessError(
        "SingleFrequencyEstimator expected SIGNAL_SEMANTIC_RADAR_FRAME / ARRAY_SEMANTIC_BBIQ_FLOAT32 see Semantics");
  const size_t n = CheckIqRows(view.shape, view.data, kNodeName, id).Bins();

  // Range information is read from the first frame whose state changes carry it. Both stores are
  // then zeroed to 2 × NumberOfBins floats, so the first product is 0 because the previous samples
  // are 0.
  if (!rangeInfo_.valid) {
    rangeInfo_ = ReadRangeInfo(ser::GetStateChanges(input));
    if (rangeInfo_.valid) {
      CVLOG(LogLevel::Debug2) << "initialising SingleFrequencyEstimator node " << id;
      previous_.assign(2 * static_cast<size_t>(rangeInfo_.NumberOfBins), 0.0f);
      smoothed_.assign(previous_.size(), 0.0f);
      initialised_ = true;
    } else {
      rangeWait_.Note(kNodeName, id);
    }
  }
  if (!initialised_) return ProcessResult::Break;
  const size_t stride = rangeInfo_.NumberOfBins;
  // The stores hold the bins of the range information, each in its place.
  CheckTarnShape(view.shape, view.data.size(), rangeInfo_.NumberOfBins, kNodeName, id);

  // In place: the node writes through the parent's record.
  float* iRow = const_cast<float*>(view.data.data());
  float* qRow = iRow + n;
  float* pI = previous_.data();
  float* pQ = pI + stride;
  float* sI = smoothed_.data();
  float* sQ = sI + stride;
  const float a = smoothCoeff_;
  // Per bin, y = x_t·conj(x_{t-1}) and s = (1 − a)·y + a·s; with a = 0.5, s = 0 and y = 2 on two
  // frames, s becomes 1, then 1.5. The current sample becomes the previous one before the rows are
  // overwritten with s.
  for (size_t k = 0; k < n; ++k) {
    const float i = iRow[k];
    const float q = qRow[k];
    const float yRe = i * pI[k] + q * pQ[k];
    const float yIm = q * pI[k] - i * pQ[k];
    pI[k] = i;
    pQ[k] = q;
    sI[k] = (1.0f - a) * yRe + a * sI[k];
    sQ[k] = (1.0f - a) * yIm + a * sQ[k];
    iRow[k] = sI[k];
    qRow[k] = sQ[k];
  }
  return ProcessResult::Continue;
}

}  // namespace Quillon::Corvane

CORVANE_REGISTER_NODE("SingleFrequencyEstimator", InPlace::Supported, Quillon::Corvane::SingleFrequencyEstimator)
