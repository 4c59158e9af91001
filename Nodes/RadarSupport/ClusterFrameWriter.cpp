/*
 * Builds one size-prefixed SignalFrame into a frame record and then marks the record written. The
 * frame holds a single cluster signal with three arrays: the node id as a one-element UInt32, the
 * thresholding rows as Float [n, 4] and the cluster rows as Float [c, 10]. The range info goes out
 * as state changes when it is given.
 */
#include "Nodes/RadarSupport/ClusterFrameWriter.hpp"

#include <array>
#include <boost/numeric/conversion/cast.hpp>

#include "Core/FrameRecord.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

void WriteClusterFrame(FrameRecord& own, uint32_t nodeId, uint32_t sequenceNumber, uint64_t timestamp,
                       const RangeInfo* rangeInfo, uint32_t thresholdingArrayId,
                       std::span<const float> thresholdingRows, uint32_t clusterArrayId,
                       std::span<const float> clusterRows) {
  using namespace RadarSemantics;
  // Row counts come from the span lengths by integer division; numeric_cast throws instead of
  // wrapping past 65535. Example: 80 thresholding floats give shape [20, 4].
  const auto detections = boost::numeric_cast<uint16_t>(thresholdingRows.size() / 4);
  const auto clusters = boost::numeric_cast<uint16_t>(clusterRows.size() / 10);
  flatbuffers::FlatBufferBuilder& b = ser::ClearFrameRecord(own);
  // An offset of 0 leaves the state changes out of the frame.
  flatbuffers::Offset<flatbuffers::Vector<uint8_t>> stateChanges = 0;
  // Written before the arrays, since a FlatBuffers table is built after the objects it refers to.
  if (rangeInfo != nullptr) stateChanges = WriteRangeInfo(b, *rangeInfo);
  const std::array<uint16_t, 1> scalarShape{1};
  const std::array<uint16_t, 2> detectionShape{detections, 4};
  const std::array<uint16_t, 2> clusterShape{clusters, 10};
  // Ascending ids: node id, then the thresholding array, then the cluster array, for either chain.
  const std::array<flatbuffers::Offset<ser::SignalArray>, 3> arrays{
      ser::CreateVariantArrayFromData<ser::VariantType::UInt32>(
          b, {kArrayNodeId, scalarShape, std::span<const uint32_t>(&nodeId, 1)}),
      ser::CreateVariantArrayFromData<ser::VariantType::Float>(b,
                                                               {thresholdingArrayId, detectionShape, thresholdingRows}),
      ser::CreateVariantArrayFromData<ser::VariantType::Float>(b, {clusterArrayId, clusterShape, clusterRows})};
  const auto arrayVector = b.CreateVector(arrays.data(), arrays.size());
  const std::array<flatbuffers::Offset<ser::Signal>, 1> signals{ser::CreateSignal(b, kSignalCluster, arrayVector)};
  const auto signalVector = b.CreateVector(signals.data(), signals.size());
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, sequenceNumber, timestamp, 0, stateChanges, signalVector));
  // Marked only after FinishSizePrefixed, once the buffer is complete.
  own.MarkWritten();
}

}  // namespace Quillon::Corvane
