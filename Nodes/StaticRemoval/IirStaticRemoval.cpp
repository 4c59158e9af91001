#include "Nodes/StaticRemoval/IirStaticRemoval.hpp"

#include <boost/numeric/conversion/cast.hpp>
#include <cmath>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

void DcCoefficientRamp::Step() {
  const auto done = boost::numeric_cast<int32_t>(counter);
  if (done < steadyStateCount) {
    coefficient = ::powf(target, static_cast<float>(steadyStateCount) / static_cast<float>(counter + 1));
    ++counter;
  }
}

namespace StaticRemoval {

namespace {

std::string ShapeText(std::span<const uint16_t> shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

}  // namespace

void FilterStep(std::span<const float> x, std::span<float> means, float c, float* y) {
  const float g = (c + 1.0f) * 0.5f;
  const float keep = 1.0f - c;
  const float* in = x.data();
  float* m = means.data();
  for (size_t i = 0, n = x.size(); i < n; ++i) {
    const float value = in[i];  // read before y[i], which may be the same float
    y[i] = (value - m[i]) * g;
    m[i] = keep * value + c * m[i];
  }
}

void DcOutputStep(std::span<const float> x, std::span<float> means, float c, float* y) {
  const float keep = 1.0f - c;
  const float* in = x.data();
  float* m = means.data();
  for (size_t i = 0, n = x.size(); i < n; ++i) {
    m[i] = keep * in[i] + c * m[i];
    y[i] = m[i];
  }
}

void ReadSmoothingKeys(const ser::ParameterSection* section, float& smoothCoeff, int32_t* steadyStateCount) {
  if (auto v = ser::GetFloatAt(ser::FindParameterValue(section, "DCEstimationSmoothCoeff"), 0)) smoothCoeff = *v;
  if (steadyStateCount == nullptr) return;
  if (auto v = ser::GetInt32At(ser::FindParameterValue(section, "SmoothCoeff_SteadyStateCtr"), 0))
    *steadyStateCount = *v;
}

void ForEachSection(std::span<const uint8_t> parameterSet, std::span<const SectionRef> sections,
                    const std::function<void(const ser::ParameterSection*)>& read) {
  ForEachNodeSection(parameterSet, sections, read);
}

RangeInfo ReadRecordRangeInfo(FrameRecord& record) { return ReadRangeInfo(ser::GetStateChanges(record)); }

BbiqArray ReadBbiq(FrameRecord& record, uint32_t signalSemantic, const char* missingText) {
  constexpr uint32_t kArrayBbiqFloat32 = 0x781AC48B;  // ARRAY_SEMANTIC_BBIQ_FLOAT32
  const auto view =
      ser::GetSignalHelper<ser::VariantType::Float>(record.GetSignalFrame(), signalSemantic, kArrayBbiqFloat32);
  if (view.data.empty() && view.shape.empty()) ThrowFlowProcessError(missingText);
  // The values live in the record's own buffer, which the record owns and does not share.
  return {view.shape, {const_cast<float*>(view.data.data()), view.data.size()}};
}

std::string Prefix(const char* nodeName, uint32_t nodeId) {
  return std::string(nodeName) + " node " + std::to_string(nodeId) + ": ";
}

void CheckTarnShape(const BbiqArray& array, uint32_t numberOfBins, const char* nodeName, uint32_t nodeId) {
  const auto& shape = array.shape;
  const bool ok =
      shape.size() == 2 && shape[0] == 2 && shape[1] == numberOfBins && array.data.size() == size_t{2} * numberOfBins;
  if (!ok)
    ThrowFlowProcessError(Prefix(nodeName, nodeId) + "ARRAY_SEMANTIC_BBIQ_FLOAT32 " + ShapeText(shape) + " with " +
                          std::to_string(array.data.size()) + " values refused, expected [2, " +
                          std::to_string(numberOfBins) + "] (NumberOfBins of the range information)");
}

void CheckWrenShape(const BbiqArray& array, const char* nodeName, uint32_t nodeId) {
  const auto& shape = array.shape;
  const bool ok = shape.size() == 3 && shape[1] == 2 && array.data.size() == size_t{2} * shape[0] * shape[2];
  if (!ok)
    ThrowFlowProcessError(Prefix(nodeName, nodeId) + "ARRAY_SEMANTIC_BBIQ_FLOAT32 " + ShapeText(shape) + " with " +
                          std::to_string(array.data.size()) + " values refused, expected [channels, 2, bins]");
}

void CheckWrenSize(size_t channels, size_t bins, size_t initChannels, size_t initBins, const char* nodeName,
                   uint32_t nodeId) {
  if (channels != initChannels || bins != initBins)
    ThrowFlowProcessError(Prefix(nodeName, nodeId) + "frame of " + std::to_string(channels) + " channels and " +
                          std::to_string(bins) + " bins refused, the running means were set up for " +
                          std::to_string(initChannels) + " channels and " + std::to_string(initBins) + " bins");
}

void CheckTxIndex(size_t txIndex, size_t blockCount, const char* nodeName, uint32_t nodeId) {
  if (txIndex >= blockCount)
    ThrowFlowProcessError(Prefix(nodeName, nodeId) + "Tx index " + std::to_string(txIndex) +
                          " refused, the running means hold " + std::to_string(blockCount) +
                          " Tx blocks (channel_count)");
}

}  // namespace StaticRemoval

}  // namespace Quillon::Corvane
