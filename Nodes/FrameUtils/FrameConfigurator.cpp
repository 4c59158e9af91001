/*
 * Forwards a parent's frames and, in manual mode, rebuilds the first one as a baseband frame cut
 * to the configured number of range bins, with the range information attached. SetParameters reads
 * the mode and range information into copies and commits them only when ReadGuarded accepts the
 * read. Process first checks that the range information is complete. It then either forwards the
 * frame, or calls WriteConfiguredFrame once and sets done_; after that, every frame is forwarded
 * without further checks.
 */
#include "Nodes/FrameUtils/FrameConfigurator.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <sstream>
#include <string>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/FrameUtils/FrameUtilsCommon.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

namespace {

using namespace RadarSemantics;

constexpr const char* kClassName = "FrameConfigurator";

// Formats a float with the stream's default notation for refusal messages, so a NaN or an infinity
// shows as the stream renders it.
std::string FloatText(float value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

}  // namespace

void FrameConfigurator::SetParameters(const FlowContext& /*context*/, std::span<const uint8_t> parameterSet,
                                      std::span<const SectionRef> sections) {
  const ser::ParameterSection* section = FrameUtils::SelectSection(parameterSet, sections);
  if (section == nullptr) return;
  const bool published = sections.empty();

  const std::string prefix = NodeErrorPrefix(kClassName, id);
  // Working copies: a refused read leaves the node as it was, and values not named in this set
  // keep their earlier ones.
  bool manual = useManualConfig_;
  RangeInfo info = rangeInfo_;
  const bool accepted = FrameUtils::ReadGuarded(published, prefix, [&] {
    auto refuse = [&](const char* key, const std::string& got, const char* expected) {
      ThrowFlowConfigurationError(prefix + key + " = " + got + " refused, expected " + expected);
    };
    if (auto v = ser::GetBoolAt(ser::FindParameterValue(section, "UseManualConfig"), 0)) manual = *v;
    const auto bins = ser::GetInt32At(ser::FindParameterValue(section, "RangeBins"), 0);
    const auto offset = ser::GetFloatAt(ser::FindParameterValue(section, "RangeOffset"), 0);
    const auto binLength = ser::GetFloatAt(ser::FindParameterValue(section, "BinLength"), 0);
    if (bins) {
      // Example: RangeBins 0 or 301 is refused; 300 is the largest value accepted.
      if (*bins < 1 || *bins > MaxRangeBins) refuse("RangeBins", std::to_string(*bins), "1 to 300 range bins");
      info.NumberOfBins = static_cast<uint32_t>(*bins);
    }
    if (offset) {
      if (!std::isfinite(*offset)) refuse("RangeOffset", FloatText(*offset), "a finite range");
      info.RangeOffset = *offset;
    }
    if (binLength) {
      if (!std::isfinite(*binLength)) refuse("BinLength", FloatText(*binLength), "a finite range step");
      info.BinLength = *binLength;
    }
    // valid becomes true only when all three keys arrive in the same set. It is never cleared,
    // because info starts from the committed rangeInfo_.
    if (bins && offset && binLength) info.valid = true;
  });
  if (!accepted) return;
  useManualConfig_ = manual;
  rangeInfo_ = info;
}

void FrameConfigurator::WriteConfiguredFrame(std::span<FrameRecord> records, uint32_t parent, uint32_t dataSlot) {
  const std::string prefix = NodeErrorPrefix(kClassName, id);
  // Geometry a range computation downstream could divide by.
  if (!(rangeInfo_.BinLength > 0.0f))
    ThrowFlowConfigurationError(prefix + "BinLength = " + FloatText(rangeInfo_.BinLength) +
                                " refused, expected a range step > 0 with UseManualConfig");

  FrameRecord& input = records[parent];
  input.RefuseRawBuffer(kClassName, id, parent);
  const ser::SignalFrame* frame = input.GetSignalFrame();
  const auto view = ser::GetSignalHelper<ser::VariantType::Float>(frame, kSignalRadarTarn, kArrayBbiqFloat32);
  if (view.data.empty() && view.shape.empty())
    ThrowFlowProcessError(
        "FrameConfigurator expected signal SIGNAL_SEMANTIC_RADAR_TARN / ARRAY_SEMANTIC_BBIQ_FLOAT32 see Semantics");

  // Rows are in-phase and quadrature: take the first bins of each row, never values of the next row.
  const uint32_t bins = rangeInfo_.NumberOfBins;
  // Example: shape [2, 512] with RangeBins 256 passes; [512], [3, 512] and [2, 100] are refused,
  // as is a data span shorter than 2 x 512.
  const bool isIq = view.shape.size() == 2 && view.shape[0] == 2;
  const size_t inputBins = isIq ? view.shape[1] : 0;
  if (!isIq || inputBins < bins || view.data.size() < 2 * inputBins)
    ThrowFlowProcessError(prefix + "input ARRAY_SEMANTIC_BBIQ_FLOAT32 " + ShapeText(view.shape) + " with " +
                          std::to_string(view.data.size()) + " values refused, expected [2, B] with B >= RangeBins " +
                          std::to_string(bins));
  // Row 0's first bins go to the front and row 1's follow: with B = 512 and 256 bins, input values
  // 0..255 and 512..767 become samples_ 0..255 and 256..511.
  samples_.resize(size_t{2} * bins);
  std::copy_n(view.data.begin(), bins, samples_.begin());
  std::copy_n(view.data.begin() + static_cast<std::ptrdiff_t>(inputBins), bins, samples_.begin() + bins);
  const uint32_t sequenceNumber = frame->sequence_number();
  const uint64_t timestamp = frame->timestamp();

  // The input is copied out above: an in-place node's own record is its parent's.
  FrameRecord& own = records[dataSlot];
  flatbuffers::FlatBufferBuilder& b = ser::ClearFrameRecord(own);
  RangeInfo info = rangeInfo_;
  // The rebuilt frame already holds only the first bins, so no decimation is recorded, whatever
  // factor was configured.
  info.DecimationFactor = 1;
  const auto stateChanges = WriteRangeInfo(b, info);
  // Fits in uint16_t because bins is at most MaxRangeBins.
  const std::array<uint16_t, 2> shape{2, static_cast<uint16_t>(bins)};
  b.FinishSizePrefixed(ser::CreateSignalFrameWithSignal(b, sequenceNumber, timestamp, stateChanges, kSignalRadarTarn,
                                                        {kArrayBbiqFloat32, shape, samples_}));
  own.MarkWritten();
}

ProcessResult FrameConfigurator::Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs,
                                         uint32_t dataSlot) {
  const uint32_t parent = FrameUtils::FirstParent(inputs, kClassName, id);
  // After the one manual rewrite, frames are forwarded without checking the configuration again.
  if (done_) {
    FrameUtils::ForwardParentFrame(records, parent, dataSlot, kClassName, id);
    return ProcessResult::Continue;
  }
  // Checked in both modes, so even a node that only forwards needs complete range information.
  if (!rangeInfo_.valid)
    ThrowFlowConfigurationError(
        "FrameConfigurator: Incomplete configuration. RangeBins, RangeOffset and BinLength must all be set.");
  if (!useManualConfig_) {
    FrameUtils::ForwardParentFrame(records, parent, dataSlot, kClassName, id);
    return ProcessResult::Continue;
  }
  WriteConfiguredFrame(records, parent, dataSlot);
  // Set only after a successful write, so if the write throws, the next frame tries again.
  done_ = true;
  return ProcessResult::Continue;
}

}  // namespace Quillon::Corvane

CORVANE_REGISTER_NODE("frameConfigurator", InPlace::Supported, Quillon::Corvane::FrameConfigurator)
CORVANE_REGISTER_NODE("identity", InPlace::Supported, Quillon::Corvane::FrameConfigurator)
