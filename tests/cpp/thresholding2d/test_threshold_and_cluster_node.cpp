// "thresholdAndCluster2D": sweeps of range-Doppler and noise-map rows built by hand become cluster
// frames; refusals of settings and inputs; the transient block-out exchange. Cluster ids are
// process-wide, so they are compared relative to each other.
#include <gtest/gtest.h>

#include <array>
#include <boost/numeric/conversion/cast.hpp>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistry.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/RadarSupport/RangeDopplerKinds.hpp"
#include "Nodes/Thresholding2D/CombinedThresholdingClustering2DNode.hpp"
#include "kit/CapturingServices.hpp"
#include "kit/ErrorText.hpp"
#include "kit/LogCapture.hpp"
#include "kit/PublisherNode.hpp"
#include "kit/RadarFrames.hpp"

using namespace Quillon::Corvane;
using namespace Quillon::Corvane::TestKit::radar;
using Quillon::Corvane::TestKit::ErrorText;
using Quillon::Corvane::TestKit::LogCapture;

namespace {

// Ids of the thresholding arrays for the two instances: Pd0 is filled by a slow-tagged node, Pd1
// by a fast one (see the fast-section test).
constexpr uint32_t kThresholdPd0 = TestKit::radar::kThresholdingPd0, kThresholdPd1 = TestKit::radar::kThresholdingPd1;
// A sweep is kBins range-Doppler frames, one range bin each. Each row has kFft Doppler cells, and
// FFTSize is set to match.
constexpr uint32_t kBins = 8;
constexpr uint16_t kFft = 16;
// The range of bin b is kOffset + b * kBinLength, so bin 3 lies at 0.5 + 3 * 0.5 = 2.0.
constexpr float kBinLength = 0.5f, kOffset = 0.5f;
// The factor 3e8 / (2 * kCarrier) relates Doppler to the speed columns checked below.
constexpr float kCarrier = 7.29e9f;  // EURegion default

// The section refs given to SetParameters: the hashes of "chain" and "node", two of the section
// names Configuration writes.
const std::vector<SectionRef> kSections{{0, Quillon::Serialization::Fnv1a32("chain")},
                                        {0, Quillon::Serialization::Fnv1a32("node")}};

using KeyValueType = std::variant<int32_t, uint32_t, float, bool, std::vector<float>, std::string>;
using Keys = std::vector<std::pair<std::string, KeyValueType>>;

// A float list becomes a Float array of shape {n}, and a string becomes an array of shape {1}
// holding one string. Every other value goes through ValueArray.
fb::Offset<ser::VariantArray> KeyValue(fb::FlatBufferBuilder& b, const KeyValueType& v) {
  if (auto* list = std::get_if<std::vector<float>>(&v)) {
    const uint16_t n = static_cast<uint16_t>(list->size());
    // The zeros leave the bool, uint32 and int32 fields empty, in the same field order the calls
    // in WriteNoiseFrame follow.
    return ser::CreateVariantArray(b, ser::VariantType::Float, b.CreateVector(&n, 1), 0, 0, 0, b.CreateVector(*list));
  }
  if (auto* text = std::get_if<std::string>(&v)) {
    const uint16_t one = 1;
    auto shape = b.CreateVector(&one, 1);
    auto texts = b.CreateVectorOfStrings(std::vector<std::string>{*text});
    ser::VariantArrayBuilder a(b);
    a.add_type(ser::VariantType::String);
    a.add_shape(shape);
    a.add_data_string(texts);
    return a.Finish();
  }
  return std::visit(
      [&b](const auto& x) -> fb::Offset<ser::VariantArray> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::vector<float>> || std::is_same_v<T, std::string>) {
          return 0;
        } else {
          return ValueArray(b, Value(x));
        }
      },
      v);
}

// Builds a size-prefixed ParameterSet. Sections are named by SectionId and parameters by the
// FNV-1a hash of their key. Both vectors are sorted by key, as flatbuffers' keyed lookups need.
Bytes Set(const std::vector<std::pair<std::string, Keys>>& sections, uint32_t semantic = 0) {
  fb::FlatBufferBuilder b(1024);
  std::vector<fb::Offset<ser::ParameterSection>> offsets;
  for (const auto& [name, keys] : sections) {
    std::vector<fb::Offset<ser::Parameter>> ps;
    for (const auto& [key, value] : keys)
      ps.push_back(ser::CreateParameter(b, ser::Fnv1a32(key.c_str()), KeyValue(b, value)));
    offsets.push_back(ser::CreateParameterSection(b, SectionId(name), b.CreateVectorOfSortedTables(&ps)));
  }
  b.FinishSizePrefixed(ser::CreateParameterSet(b, b.CreateVectorOfSortedTables(&offsets), semantic));
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// Settings the node accepts; tests change one at a time through With.
Keys NodeKeys() {
  return {{"EnableThresholding", true},
          {"MemoryModel", int32_t{2}},
          {"DopplerMinMax", std::vector<float>{-32.0f, 0.0f, 0.0f, 31.9f}},
          {"MaxNumDetsPerRangeBin", int32_t{8}},
          {"MaxNumDetections", int32_t{60}},
          {"NumPts", int32_t{2}},
          {"EnableClustering", true},
          {"EPSRange", 1.0f},
          {"EPSDoppler", 8.0f},
          {"Pfa_max", 1e-3f},
          {"PFA_method", int32_t{1}},
          {"MaxRegion_RangeDiff", 5.0f},
          {"MaxRegion_DopplerDiff", 20.0f}};
}

// The tag marks the chain section as a slow or a fast instance (kSlow, kFast). debug sets
// EnableDebug; without it the detection rows come out empty. ctrl fills the ThresholdingCtrl
// section and debugSection the Debug section.
Bytes Configuration(Keys node, uint32_t tag = kSlow, bool debug = true, Keys ctrl = {}, Keys debugSection = {}) {
  return Set({{"ThresholdingCtrl", std::move(ctrl)},
              {"Debug", std::move(debugSection)},
              {"ChipTarn", {{"FPS", 64.0f}, {"PulseWidth", 1.0f}}},
              {"chain",
               {{"__semantic_rd", tag},
                {"__semantic_thresholding", tag},
                {"__semantic_cluster", tag},
                {"FPSDecim", int32_t{1}},
                {"NumFramesInPD", int32_t{16}},
                {"FramesBetweenUpdates", int32_t{1}},
                {"FramesBeforeStart", int32_t{0}},
                {"FFTSize", int32_t{kFft}},
                {"EnableDebug", debug},
                {"ThSNR_dB", std::vector<float>{10.0f, 10.0f}},
                {"RangeVec", std::vector<float>{0.0f, 100.0f}},
                {"MaxNumClusters", int32_t{10}}}},
              {"node", std::move(node)}});
}

// Replaces the first entry with that key, or appends one if there is none: Stride_Range, absent
// from NodeKeys, is added this way.
Keys With(Keys keys, const std::string& key, KeyValueType v) {
  for (auto& entry : keys)
    if (entry.first == key) {
      entry.second = v;
      return keys;
    }
  keys.emplace_back(key, v);
  return keys;
}

// A noise-map frame: valid flag, range bin, Doppler indices D0..D3 and a row of W values.
void WriteNoiseFrame(FrameRecord& record, uint32_t sequence, int32_t bin, bool valid, std::vector<uint32_t> d,
                     std::vector<float> row, std::vector<uint16_t> rowShape = {}) {
  // Each frame is built in a cleared record and marked written once finished.
  record.Clear();
  auto& b = record.builder;
  if (rowShape.empty()) rowShape = {1, static_cast<uint16_t>(row.size())};
  std::vector<fb::Offset<ser::SignalArray>> arrays;
  const uint16_t one = 1;
  const uint8_t flag = valid ? 1 : 0;
  arrays.push_back(ser::CreateSignalArray(
      b, kNoiseValid,
      ser::CreateVariantArray(b, ser::VariantType::Bool, b.CreateVector(&one, 1), b.CreateVector(&flag, 1))));
  arrays.push_back(ser::CreateSignalArray(
      b, kRangeBin,
      ser::CreateVariantArray(b, ser::VariantType::Int32, b.CreateVector(&one, 1), 0, 0, b.CreateVector(&bin, 1))));
  const std::vector<uint16_t> dShape{1, static_cast<uint16_t>(d.size())};
  arrays.push_back(ser::CreateSignalArray(
      b, kDopplerIndex,
      ser::CreateVariantArray(b, ser::VariantType::UInt32, b.CreateVector(dShape), 0, b.CreateVector(d))));
  arrays.push_back(ser::CreateSignalArray(
      b, kNoiseRow,
      ser::CreateVariantArray(b, ser::VariantType::Float, b.CreateVector(rowShape), 0, 0, 0, b.CreateVector(row))));
  // The arrays are sorted by their semantic key.
  auto arrayVector = b.CreateVectorOfSortedTables(&arrays);
  std::vector<fb::Offset<ser::Signal>> signals{ser::CreateSignal(b, kNoiseMap, arrayVector)};
  // Timestamp 7000 + sequence tells noise-map frames apart from range-Doppler ones (5000 +
  // sequence) in the output.
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, sequence, 7000 + sequence, 0, 0, b.CreateVector(signals)));
  record.MarkWritten();
}

// Power of the scene in FFT order: 1 everywhere, a 3 x 3 block of 1e4 around range bin 3 and
// FFT index 2 (centred Doppler bin 10, +8 Hz).
std::vector<float> PowerRow(uint32_t bin) {
  // The cell at bin 3, index 2 (2e4) is the single strongest of the nine raised cells, and it
  // orders the detection rows.
  std::vector<float> row(kFft, 1.0f);
  if (bin >= 2 && bin <= 4)
    for (size_t k : {1, 2, 3}) row[k] = bin == 3 && k == 2 ? 2e4f : 1e4f;
  return row;
}

struct Rig {
  // Finds the node's factory by the hash of its name, makes node nodeId and applies the
  // configuration. Id 42 reappears in the node-id array and in error texts.
  explicit Rig(const Bytes& configuration, uint32_t nodeId = 42) {
    auto factory = NodeRegistry::Instance().Find(Quillon::Serialization::Fnv1a32("thresholdAndCluster2D"));
    EXPECT_TRUE(factory);
    node = factory(nodeId);
    node->SetParameters(FlowContext{}, configuration, kSections);
  }
  auto* Node() { return dynamic_cast<CombinedThresholdingClustering2DNode*>(node.get()); }
  // Range-Doppler frame in record 1, noise-map frame in record 2; output in record 3.
  ProcessResult Bin(uint32_t sequence, uint32_t bin, bool valid = true) {
    // Range information rides only on sequence 1, the first frame of a rig's first sweep: 8 bins
    // of 0.5 m starting at 0.5 m.
    WriteFrame(records[1], sequence, 5000 + sequence, kRangeDoppler, {{kRdPower, {1, kFft}, power(bin)}}, {},
               {{kRangeBin, {1}, {static_cast<int32_t>(bin)}}},
               sequence == 1 ? RangeInfoSet(kBins, kOffset, kBinLength) : Bytes{});
    // Positive interval first, then the negative one.
    const uint32_t width = (noiseBins[1] - noiseBins[0] + 1) + (noiseBins[3] - noiseBins[2] + 1);
    WriteNoiseFrame(records[2], sequence, static_cast<int32_t>(bin), valid, noiseBins, std::vector<float>(width, 1.0f));
    // Records 1 and 2 are the parents; record 3 receives the output.
    return node->Process(records, parents, 3);
  }
  // One sweep; every bin before the last must Break.
  ProcessResult Sweep(uint32_t firstSequence, bool valid = true) {
    // Bins 0 to 6 use sequences first to first + 6. Bin 7 gets first + 7 and returns what the node
    // decides for the sweep.
    for (uint32_t bin = 0; bin + 1 < kBins; ++bin)
      EXPECT_EQ(Bin(firstSequence + bin, bin, valid), ProcessResult::Break);
    return Bin(firstSequence + kBins - 1, kBins - 1, valid);
  }
  ArrayView Out(uint32_t array) { return ReadArray(records[3], kCluster, array); }

  std::shared_ptr<FlowNode> node;
  std::vector<uint32_t> noiseBins{8, 15, 0, 7};
  // A plain function pointer; a captureless lambda converts to it, so a test can swap the scene
  // before sweeping.
  std::vector<float> (*power)(uint32_t) = PowerRow;
  std::vector<FrameRecord> records = std::vector<FrameRecord>(4);
  std::vector<uint32_t> parents{1, 2};
};

}  // namespace

TEST(ThresholdAndCluster2D, SweepGivesOneClusterRowWithSpeedsAndTheDetectionsOfTheFrame) {
  Rig rig(Configuration(NodeKeys()));
  // Eight frames give one cluster frame: the node returns Continue only after the last range bin.
  ASSERT_EQ(rig.Sweep(1), ProcessResult::Continue);
  EXPECT_TRUE(rig.Node()->IsInitialised());
  // The output takes the last frame's sequence, 8.
  EXPECT_EQ(rig.records[3].GetSequenceNumber(), kBins);
  EXPECT_EQ(rig.records[3].GetTimestamp(), 7000u + kBins);  // the noise-map frame is examined last
  EXPECT_EQ(rig.Out(kNodeId).uints, std::vector<uint32_t>{42});
  EXPECT_FALSE(rig.Out(kClusterPd1).present);

  const auto clusters = rig.Out(kClusterPd0);
  ASSERT_EQ(clusters.shape, (std::vector<uint16_t>{1, 10}));
  const auto& c = clusters.floats;
  // Within half a bin of 2.0 m.
  EXPECT_NEAR(c[1], kOffset + 3 * kBinLength, 0.5f * kBinLength);  // range of bin 3
  // FFT index 2 is centred bin 2 + 8 = 10, and (10 - 8) * 4 Hz = +8 Hz.
  EXPECT_NEAR(c[2], 8.0f, 4.0f);                                   // one Doppler bin is 4 Hz
  // Exact relations: c[3] is -c[2] times 3e8 / (2 * kCarrier), and c[6] is c[5] times the square
  // of that factor.
  EXPECT_FLOAT_EQ(c[3], c[2] * -3e8f / (2.0f * kCarrier));
  EXPECT_FLOAT_EQ(c[6], (3e8f / (2.0f * kCarrier)) * (3e8f / (2.0f * kCarrier)) * c[5]);
  EXPECT_EQ(c[9], 9.0f);
  EXPECT_GT(c[7], 1e3f);
  EXPECT_FLOAT_EQ(c[8], 1.0f);

  // Nine detections, ascending range bin, the strongest first within a bin.
  const auto detections = rig.Out(kThresholdPd0);
  ASSERT_EQ(detections.shape, (std::vector<uint16_t>{9, 4}));
  // Each row holds bin, Doppler, power and a last column. Row 3 is the first row of bin 3: its
  // strongest cell, at centred Doppler 10.
  EXPECT_EQ(std::vector<float>(detections.floats.begin() + 12, detections.floats.begin() + 16),
            (std::vector<float>{3.0f, 10.0f, 2e4f, 1.0f}));
  // Row r belongs to bin 2 + r / 3, giving bins 2, 2, 2, 3, 3, 3, 4, 4, 4.
  for (size_t r = 0; r < 9; ++r) EXPECT_EQ(detections.floats[4 * r], 2.0f + static_cast<float>(r / 3)) << r;

  // The range information goes with the first frame only; ids count on across sweeps.
  EXPECT_TRUE(ReadRangeInfo(ser::GetStateChanges(rig.records[3])).valid);
  // The second sweep uses sequences 101 to 108.
  ASSERT_EQ(rig.Sweep(101), ProcessResult::Continue);
  EXPECT_FALSE(ReadRangeInfo(ser::GetStateChanges(rig.records[3])).valid);
  const auto second = rig.Out(kClusterPd0);
  ASSERT_EQ(second.shape, (std::vector<uint16_t>{1, 10}));
  // Only the cluster id moves on, by one; the other nine columns match the first sweep.
  EXPECT_EQ(second.floats[0], c[0] + 1.0f);
  EXPECT_EQ(std::vector<float>(second.floats.begin() + 1, second.floats.end()),
            std::vector<float>(c.begin() + 1, c.end()));
  // frameSequence is the last frame's sequence, 100 + 8 = 108.
  EXPECT_EQ(rig.Node()->Config().frameSequence, static_cast<int32_t>(100 + kBins));
}

TEST(ThresholdAndCluster2D, CellsBetweenTheNoiseMapIntervalsNeverDetect) {
  // The noise map leaves out zero Doppler (FFT indices 15, 0, 1); the scene is strongest there.
  Rig rig(Configuration(NodeKeys()));
  // The noise intervals 8..14 and 2..7 leave FFT indices 15, 0 and 1 out.
  rig.noiseBins = {8, 14, 2, 7};
  rig.power = [](uint32_t bin) {
    std::vector<float> row = PowerRow(bin);
    // These indices get 1e5 from bin 5 on, far above the raised block, yet they are never
    // detected.
    if (bin >= 5)
      for (size_t k : {15, 0, 1}) row[k] = 1e5f;
    return row;
  };
  ASSERT_EQ(rig.Sweep(1), ProcessResult::Continue);
  const auto detections = rig.Out(kThresholdPd0);
  // Six rows: the block over bins 2 to 4 at FFT indices 2 and 3, since index 1 is now outside the
  // map.
  ASSERT_EQ(detections.shape, (std::vector<uint16_t>{6, 4}));  // the block at FFT indices 2, 3
  for (size_t r = 0; r < 6; ++r) {
    const float doppler = detections.floats[4 * r + 1];
    // Centred, the indices become 2 + 8 = 10 and 3 + 8 = 11.
    EXPECT_TRUE(doppler == 10.0f || doppler == 11.0f) << r << ": " << doppler;
    EXPECT_EQ(detections.floats[4 * r + 3], 1.0f) << r;
  }
  const auto clusters = rig.Out(kClusterPd0);
  ASSERT_EQ(clusters.shape, (std::vector<uint16_t>{1, 10}));
  // The cells outside the map produce no NaN or infinity in the cluster row.
  for (float v : clusters.floats) EXPECT_TRUE(std::isfinite(v)) << v;
  EXPECT_NEAR(clusters.floats[1], kOffset + 3 * kBinLength, 0.5f * kBinLength);
}

TEST(ThresholdAndCluster2D, FastSectionUsesThePd1ArraysAndDebugOffGivesNoDetectionRows) {
  // Fast tag, debug off, and PowerBasedClusterCentreEstimator set.
  Rig rig(Configuration(With(NodeKeys(), "PowerBasedClusterCentreEstimator", true), kFast, false));
  ASSERT_EQ(rig.Sweep(1), ProcessResult::Continue);
  // ClusterWeightingByPower is one process-wide value, set whenever a node sets up.
  EXPECT_TRUE(ClusterWeightingByPower);  // process-wide: the last set-up decides
  Rig other(Configuration(NodeKeys()));
  // The other rig's first frame sets that node up and turns the value back off.
  ASSERT_EQ(other.Bin(1, 0), ProcessResult::Break);
  EXPECT_FALSE(ClusterWeightingByPower);
  EXPECT_EQ(rig.Node()->Kind(), RD_FAST);
  // A fast instance fills only the Pd1 arrays.
  EXPECT_FALSE(rig.Out(kClusterPd0).present);
  EXPECT_EQ(rig.Out(kClusterPd1).shape, (std::vector<uint16_t>{1, 10}));
  const auto detections = rig.Out(kThresholdPd1);
  EXPECT_TRUE(detections.present);
  // With debug off, the detection array is present but has no rows.
  EXPECT_EQ(detections.shape, (std::vector<uint16_t>{0, 4}));
}

TEST(ThresholdAndCluster2D, InvalidNoiseMapBreaksEveryCallAndForeignSignalContinuesWithoutFrame) {
  Rig rig(Configuration(NodeKeys()));
  // With every noise map invalid, even the last bin returns Break, and no cluster frame is
  // written.
  EXPECT_EQ(rig.Sweep(1, false), ProcessResult::Break);
  EXPECT_FALSE(rig.Out(kNodeId).present);

  // A frame carrying a signal this node does not take.
  WriteFrame(rig.records[1], 9, 9, kTarn, {{kBbiq, {2, 2}, {1, 2, 3, 4}}});
  // The node returns Continue, yet nothing is written to record 3.
  EXPECT_EQ(rig.node->Process(rig.records, rig.parents, 3), ProcessResult::Continue);
  EXPECT_FALSE(rig.Out(kNodeId).present);
}

TEST(ThresholdAndCluster2D, SettingsTheLibraryCannotRunAreRefusedWithKeyAndValue) {
  // Each message holds "key = value refused". The Stride keys are absent from NodeKeys and are
  // added by With.
  const std::vector<std::pair<Keys, std::string>> cases{
      {With(NodeKeys(), "EnableThresholding", false), "EnableThresholding = false refused"},
      {With(NodeKeys(), "MemoryModel", int32_t{0}), "MemoryModel = 0 refused"},
      {With(NodeKeys(), "MemoryModel", int32_t{4}), "MemoryModel = 4 refused"},
      {With(NodeKeys(), "NumPts", int32_t{3}), "NumPts = 3 refused"},
      {With(NodeKeys(), "PFA_method", int32_t{0}), "PFA_method = 0 refused"},
      {With(NodeKeys(), "Stride_Range", int32_t{0}), "Stride_Range = 0 refused"},
      {With(NodeKeys(), "Stride_Doppler", int32_t{-1}), "Stride_Doppler = -1 refused"},
  };
  for (const auto& [keys, text] : cases) {
    // A value refused by itself is refused with its set, the others when the node sets up.
    std::string message;
    try {
      Rig rig(Configuration(keys));
      // One frame is processed, so refusals made at set-up, rather than with the set, are raised
      // too.
      rig.Bin(1, 0);
    } catch (const FlowConfigurationError& e) {
      message = e.what();
    }
    // The text is searched for rather than compared, because the message holds more than it.
    EXPECT_NE(message.find(text), std::string::npos) << text << " / " << message;
  }
  // Without clustering the minimum-points rule is not needed.
  Rig noClustering(Configuration(With(With(NodeKeys(), "PFA_method", int32_t{0}), "EnableClustering", false)));
  EXPECT_EQ(noClustering.Sweep(1), ProcessResult::Continue);
  // Without clustering, the cluster array has no rows.
  EXPECT_EQ(noClustering.Out(kClusterPd0).shape, (std::vector<uint16_t>{0, 10}));
}

// EPS windows wider than the map (8 range bins of 0.5 m, 16 Doppler bins of 4 Hz) are the map's
// extent: 2e8 m by 2e9 Hz, or 1e30 by 1e30, cluster as a window of the whole map does (their bin
// counts overflowed the support table's products), with either support test.
TEST(ThresholdAndCluster2D, WindowsBeyondTheMapClusterAsTheWholeMap) {
  // Both support tests are run, PFA_method 1 and 2.
  for (const int32_t method : {1, 2}) {
    const auto clusterRows = [method](float epsRange, float epsDoppler) {
      Rig rig(Configuration(
          With(With(With(NodeKeys(), "PFA_method", method), "EPSRange", epsRange), "EPSDoppler", epsDoppler)));
      EXPECT_EQ(rig.Sweep(1), ProcessResult::Continue);
      std::vector<float> rows = rig.Out(kClusterPd0).floats;
      for (size_t r = 0; r < rows.size(); r += 10) rows[r] = 0.0f;  // ids count over the process
      return rows;
    };
    // The map's extent is 8 bins * 0.5 m = 4 m by 16 bins * 4 Hz = 64 Hz; one cluster row is
    // expected.
    const std::vector<float> map = clusterRows(4.0f, 64.0f);
    ASSERT_EQ(map.size(), 10u) << method;
    // Windows far wider must give the same row, with the id column zeroed.
    EXPECT_EQ(clusterRows(2e8f, 2e9f), map) << method;
    EXPECT_EQ(clusterRows(1e30f, 1e30f), map) << method;
  }
}

TEST(ThresholdAndCluster2D, BadInputFramesAreProcessErrors) {
  Rig rig(Configuration(NodeKeys()));
  // Sets the node up and delivers the range information of 8 bins that the range checks use.
  ASSERT_EQ(rig.Bin(1, 0), ProcessResult::Break);
  auto call = [&rig] { return rig.node->Process(rig.records, rig.parents, 3); };
  // rd writes record 1 with a power row of `size` cells at the given range bin, and nm writes
  // record 2. Both use sequence 2 and carry no range information.
  auto rd = [&rig](int32_t bin, uint16_t size) {
    WriteFrame(rig.records[1], 2, 2, kRangeDoppler, {{kRdPower, {1, size}, std::vector<float>(size, 1.0f)}}, {},
               {{kRangeBin, {1}, {bin}}});
  };
  auto nm = [&rig](int32_t bin, std::vector<uint32_t> d, size_t w) {
    WriteNoiseFrame(rig.records[2], 2, bin, true, std::move(d), std::vector<float>(w, 1.0f));
  };
  rd(1, 8);
  // A row of 8 cells against FFTSize 16.
  nm(1, {8, 15, 0, 7}, 16);
  EXPECT_EQ(ErrorText(call), "fftsize error");
  rd(1, kFft);
  // Range bin 1 from the range-Doppler frame and bin 2 from the noise map disagree.
  nm(2, {8, 15, 0, 7}, 16);
  EXPECT_EQ(ErrorText(call), "rangebin from rd and nmap different");
  // 15 values against the 8 + 8 = 16 that the intervals cover.
  nm(1, {8, 15, 0, 7}, 15);
  EXPECT_EQ(ErrorText(call), "wrong size of noisemap data");
  // Two Doppler indices instead of four.
  nm(1, {8, 15}, 16);
  EXPECT_EQ(ErrorText(call), "missing doppler idx vector from noisemap");
  // Range bins against the range information's 8 bins, of either parent.
  nm(8, {8, 15, 0, 7}, 16);
  EXPECT_EQ(ErrorText(call),
            "thresholdAndCluster2D node 42: range bin 8 of ARRAY_SEMANTIC_RANGEBIN_INT32 of the "
            "noise map refused, the range information has 8 bins");
  nm(-1, {8, 15, 0, 7}, 16);
  // Negative bins are refused as well.
  EXPECT_THROW(call(), FlowProcessError);
  rd(27, kFft);
  nm(1, {8, 15, 0, 7}, 16);
  EXPECT_EQ(ErrorText(call),
            "thresholdAndCluster2D node 42: range bin 27 of ARRAY_SEMANTIC_RANGEBIN_INT32 of the "
            "range-Doppler rows refused, the range information has 8 bins");
  rd(1, kFft);
  // Index 16 lies outside FFT indices 0 to 15, even though the 17 values match the intervals.
  nm(1, {8, 16, 0, 7}, 17);
  EXPECT_NE(ErrorText(call).find("noise-map Doppler bins [8, 16, 0, 7] refused"), std::string::npos);
  nm(1, {8, 15, 0, 7}, 16);
  // With valid inputs again the node returns Break, since bin 1 is not the last of the sweep.
  EXPECT_EQ(call(), ProcessResult::Break);

  // A parent frame without any signal.
  rig.records[1].Clear();
  auto& b = rig.records[1].builder;
  // A signal frame whose signal vector is left out (0).
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, 3, 3, 0, 0, 0));
  rig.records[1].MarkWritten();
  EXPECT_THROW(call(), FlowProcessError);
  // The error text says the frame carries no signal.
  EXPECT_NE(ErrorText(call).find("carries no signal"), std::string::npos);
}

TEST(ThresholdAndCluster2D, MissingRangeDopplerSettingsAreAConfigurationError) {
  // Only the node section is given; no chain section is tagged __semantic_rd.
  Rig rig(Set({{"node", NodeKeys()}}));
  // The error comes at the first frame, when the node sets up, not from SetParameters.
  const std::string text = ErrorText([&rig] { rig.Bin(1, 0); });
  EXPECT_TRUE(text.starts_with("not all rangedoppler parameters set in noisemap2d node (thresholdAndCluster2D node "))
      << text;
  EXPECT_NE(text.find("no section of the node is tagged __semantic_rd"), std::string::npos) << text;
}

namespace {

using Quillon::Corvane::TestKit::CapturingServices;

// A block-out message; fields left out when their option is empty.
Bytes BlockOut(std::optional<uint8_t> state, std::optional<float> time, std::optional<int32_t> sender) {
  fb::FlatBufferBuilder b(256);
  const uint16_t one = 1;
  std::vector<fb::Offset<ser::Parameter>> ps;
  if (state) {
    auto shape = b.CreateVector(&one, 1);
    auto data = b.CreateVector(&*state, 1);
    ser::VariantArrayBuilder a(b);
    a.add_type(ser::VariantType::Binary);
    a.add_shape(shape);
    a.add_data_binary(data);
    ps.push_back(ser::CreateParameter(b, ser::Fnv1a32("TriggerState"), a.Finish()));
  }
  if (time) ps.push_back(ser::CreateParameter(b, ser::Fnv1a32("TriggerTime"), ValueArray(b, *time)));
  if (sender) ps.push_back(ser::CreateParameter(b, ser::Fnv1a32("TransientBlockOutSender"), ValueArray(b, *sender)));
  std::vector<fb::Offset<ser::ParameterSection>> s{
      ser::CreateParameterSection(b, ser::Fnv1a32("TransientBlockOutMsg"), b.CreateVectorOfSortedTables(&ps))};
  b.FinishSizePrefixed(ser::CreateParameterSet(b, b.CreateVectorOfSortedTables(&s), 0));
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

}  // namespace

TEST(ThresholdAndCluster2D, OnlyTheSlowInstanceAnswersATriggerWithAFrameTransientEvent) {
  CapturingServices services;
  // Enable in ThresholdingCtrl switches on the block-out handling for both instances.
  Rig slow(Configuration(NodeKeys(), kSlow, true, {{"Enable", true}}));
  Rig fast(Configuration(NodeKeys(), kFast, true, {{"Enable", true}}));
  slow.node->services = &services;
  fast.node->services = &services;
  // Before set-up a message is an ordinary parameter set.
  slow.node->SetParameters(FlowContext{}, BlockOut(0, 1.5f, 7), {});
  EXPECT_TRUE(services.events.sets.empty());
  EXPECT_EQ(slow.Node()->BlockOutSender, 0);

  // One frame each sets both nodes up.
  ASSERT_EQ(slow.Bin(1, 0), ProcessResult::Break);
  ASSERT_EQ(fast.Bin(1, 0), ProcessResult::Break);
  // A fast instance takes the sender but publishes nothing.
  fast.node->SetParameters(FlowContext{}, BlockOut(0, 1.5f, 7), {});
  EXPECT_TRUE(services.events.sets.empty());
  EXPECT_EQ(fast.Node()->BlockOutSender, 7);

  // State 0 on the slow instance: the trigger time is taken and one event set is published.
  slow.node->SetParameters(FlowContext{}, BlockOut(0, 2.5f, 9), {});
  ASSERT_EQ(services.events.sets.size(), 1u);
  EXPECT_EQ(slow.Node()->TriggerTime, 2.5f);
  const auto* set = fb::GetSizePrefixedRoot<ser::ParameterSet>(services.events.sets[0].data());
  // 0x20F63721 equals the FNV-1a hash of "semantic", as the next line checks; the runner test
  // below subscribes with this value.
  EXPECT_EQ(set->semantic(), 0x20F63721u);
  EXPECT_EQ(set->semantic(), ser::Fnv1a32("semantic"));
  ASSERT_EQ(set->array()->size(), 1u);
  const auto* event = ser::FindParameterValue(ser::FindSectionByName(set, "FrameTransientEvent"), "Event");
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->type(), ser::VariantType::Binary);
  // The Event value is one byte, 1, with shape {1}.
  EXPECT_EQ(std::vector<uint8_t>(event->data_binary()->begin(), event->data_binary()->end()), std::vector<uint8_t>{1});
  EXPECT_EQ(std::vector<uint16_t>(event->shape()->begin(), event->shape()->end()), std::vector<uint16_t>{1});

  LogCapture log;
  // State 1: no event and no block-out log line.
  slow.node->SetParameters(FlowContext{}, BlockOut(1, 3.0f, 9), {});
  EXPECT_EQ(services.events.sets.size(), 1u);
  EXPECT_FALSE(log.Contains("blockout"));
  // State 2: no event, but a log line instead.
  slow.node->SetParameters(FlowContext{}, BlockOut(2, 3.0f, 9), {});
  EXPECT_EQ(services.events.sets.size(), 1u);
  EXPECT_TRUE(log.Contains("couldnt process transient blockout msg"));

  // Malformed messages from the network are dropped with a Warning; the run goes on.
  slow.node->SetParameters(FlowContext{}, BlockOut(0, std::nullopt, 9), {});
  EXPECT_TRUE(log.Contains("couldnt get TriggerTime in blockout msg"));
  slow.node->SetParameters(FlowContext{}, BlockOut(0, 3.0f, std::nullopt), {});
  EXPECT_TRUE(log.Contains("couldnt get blockoutsender in blockout msg"));
  EXPECT_EQ(services.events.sets.size(), 1u);
  // No trigger state: not a block-out message at all.
  slow.node->SetParameters(FlowContext{}, BlockOut(std::nullopt, 3.0f, 9), {});
  EXPECT_EQ(services.events.sets.size(), 1u);
}

TEST(ThresholdAndCluster2D, StoredOnlyKeysAreRead) {
  // These keys are stored only; the test checks that the node's fields hold them.
  Rig rig(Configuration(NodeKeys(), kSlow, true,
                        {{"Enable", true},
                         {"DisableTime", 4.0f},
                         {"MinMaxDisableTime", std::vector<float>{1.0f, 9.0f}},
                         {"AutoTrigger", true}},
                        {{"OutputFolder", std::string("/tmp/dumps")}}));
  auto* node = rig.Node();
  EXPECT_TRUE(node->CtrlEnable);
  EXPECT_TRUE(node->CtrlAutoTrigger);
  EXPECT_EQ(node->CtrlDisableTime, 4.0f);
  EXPECT_EQ(node->CtrlMinMaxDisableTime, (std::array<float, 2>{1.0f, 9.0f}));
  EXPECT_EQ(node->OutputFolder, "/tmp/dumps");
  EXPECT_EQ(node->MemoryModel, 2);
  EXPECT_EQ(node->DopplerMinMax, (std::array<float, 4>{-32.0f, 0.0f, 0.0f, 31.9f}));
  // Without an OutputFolder in the Debug section, the folder is ".".
  EXPECT_EQ(Rig(Configuration(NodeKeys())).Node()->OutputFolder, ".");
}

TEST(ThresholdAndCluster2D, TheRunnerDeliversTheEventToNodesSubscribedToItsSemantic) {
  // A flow of four with two subscriber nodes that differ only in id and in the semantic they
  // subscribe to.
  TestKit::InMemoryFlow flow(4);
  auto& listener = flow.Add<TestKit::PublisherNode>(
      {{0}, 1, NodeFlags::Subscribe, ProcessPolicy::AllParents, {SectionRef{0, 1}}, {0x20F63721u}}, 1,
      TestKit::BuildParameterSet(1), TestKit::PublisherNode::Options{false, false, false});
  auto& other = flow.Add<TestKit::PublisherNode>(
      {{0}, 2, NodeFlags::Subscribe, ProcessPolicy::AllParents, {SectionRef{0, 1}}, {0x12345678u}}, 2,
      TestKit::BuildParameterSet(1), TestKit::PublisherNode::Options{false, false, false});
  flow.Attach();
  Rig slow(Configuration(NodeKeys(), kSlow, true, {{"Enable", true}}));
  // The runner serves as the services object, so the published set goes through the flow.
  slow.node->services = &flow.runner;
  ASSERT_EQ(slow.Bin(1, 0), ProcessResult::Break);
  slow.node->SetParameters(FlowContext{}, BlockOut(0, 1.0f, 3), {});
  // The set is delivered only to the subscriber of 0x20F63721, with an empty context root
  // directory and no sections.
  ASSERT_EQ(listener.received.size(), 1u);
  EXPECT_EQ(TestKit::ParameterSetSemantic(listener.received[0]), 0x20F63721);
  EXPECT_TRUE(listener.receivedContexts[0].rootdir.empty());
  EXPECT_EQ(listener.receivedSectionCounts[0], 0u);
  EXPECT_TRUE(other.received.empty());
}
