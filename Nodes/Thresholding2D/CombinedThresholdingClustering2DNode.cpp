/*
 * Thresholds range-Doppler power rows against a noise map, one range bin per call, and clusters
 * each sweep's detections, writing one frame per sweep. SetParameters checks the keys and
 * registers them only until the node is initialised; after that, any parameter set is handled as a
 * transient block-out message. Initialisation happens in Process, from the first input carrying a
 * valid RangeInfo. It builds the thresholding module with its detection pool and, when clustering
 * is enabled, the clustering module with its cluster pool. Noise values persist in noise_ across
 * calls, while each call's power row is used only for that call. Detections accumulate until the
 * last range bin, which triggers clustering and EmitFrame.
 */
#include "Nodes/Thresholding2D/CombinedThresholdingClustering2DNode.hpp"

#include <algorithm>
#include <boost/numeric/conversion/cast.hpp>
#include <cmath>
#include <limits>
#include <string>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/RadarDSP_Legacy/MemoryModel.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"
#include "Nodes/RadarSupport/ClusterFrameWriter.hpp"
#include "Nodes/RadarSupport/KeyLimits.hpp"
#include "Nodes/RadarSupport/RadarFrames.hpp"
#include "Nodes/RadarSupport/RangeDopplerKinds.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

namespace {

using namespace RadarSemantics;

constexpr const char* kNodeName = "thresholdAndCluster2D";

// The key table's valid values (KeyLimits.hpp).
constexpr KeyLimit kThresholdAndClusterLimits[] = {
    IntWithin("MemoryModel", 1, 3),          // memory types of the detection records
    FloatList("DopplerMinMax", 4, 4, true),  // lowest, notch low, notch high, highest
    IntAtLeast("Stride_Doppler", 1),         //
    IntAtLeast("Stride_Range", 1),           //
    IntAtLeast("MaxNumDetsPerRangeBin", 0),  //
    IntAtLeast("MaxNumDetections", 0),       //
};

// For example: "thresholdAndCluster2D: NumPts = 9 refused, ThSNR_dB holds 5 and RangeVec 4
// values".
std::string Refused(const char* key, const std::string& value, const std::string& expected) {
  return std::string("thresholdAndCluster2D: ") + key + " = " + value + " refused, " + expected;
}

}  // namespace

CombinedThresholdingClustering2DNode::CombinedThresholdingClustering2DNode(uint32_t nodeId) : FlowNode(nodeId) {}

// The clusters still listed must go back before their pool is released. The modules are reset
// here, before the members holding the pools are destroyed, because the modules point into those
// pools.
CombinedThresholdingClustering2DNode::~CombinedThresholdingClustering2DNode() {
  // Clusters still listed go back before their pool does; modules go before the pools they use.
  if (clusterPool_ && !clusters_.Empty()) clusterPool_->GiveAll(clusters_);
  clustering_.reset();
  thresholding_.reset();
}

void CombinedThresholdingClustering2DNode::SetParameters(const FlowContext& /*context*/,
                                                         std::span<const uint8_t> parameterSet,
                                                         std::span<const SectionRef> sections) {
  this->parameterSet = parameterSet;
  // Once initialised, the settings stay fixed. Later sets can only carry block-out messages.
  if (IsInitialised()) {
    HandleBlockOut(parameterSet);
    return;
  }
  // The helpers are made once, on the first call, from the section references. Later calls before
  // initialisation feed new parameter sets into the same helpers.
  if (!rangeDopplerHelper_) {
    rangeDopplerHelper_ = std::make_unique<RangeDopplerHelper>(sections, 0);
    thresholdHelper_ = std::make_unique<ThresholdParamHelper>(sections, 0);
    clusteringHelper_ = std::make_unique<ClusteringParameterHelper>(sections, 0);
  }
  const std::string prefix = NodeErrorPrefix(kNodeName, id);
  // Every section of the node is checked against kThresholdAndClusterLimits, with the node's error
  // prefix, before the helpers read values from it.
  ForEachNodeSection(parameterSet, sections, [&prefix](const ser::ParameterSection* section) {
    CheckKeyLimits(section, kThresholdAndClusterLimits, prefix);
  });
  clusteringHelper_->owner = prefix;
  rangeDopplerHelper_->SetParameters(parameterSet);
  thresholdHelper_->SetParameters(parameterSet);
  clusteringHelper_->SetParameters(parameterSet);
  // A size-prefixed set needs at least a 4-byte size and a 4-byte root offset. A shorter one is
  // read by the helpers but registers no keys.
  if (parameterSet.size() < 8) return;
  RegisterKeys(sections);
}

// Binds each key of every referenced section to its member, which makes the members visible and
// settable as parameters. The counts given are element counts, for example four floats for
// DopplerMinMax. The ThresholdingCtrl keys are registered once, not per section. OutputFolder is
// taken from the Debug section only when that key is present.
void CombinedThresholdingClustering2DNode::RegisterKeys(std::span<const SectionRef> sections) {
  for (const SectionRef& ref : sections) {
    const uint32_t s = ref.section;
    registerParameter(s, "EnableThresholding", 0, "", 1, &EnableThresholding);
    registerParameter(s, "MemoryModel", 0, "", 1, &MemoryModel);
    registerParameter(s, "DopplerMinMax", 0, "", 4, DopplerMinMax.data());
    registerParameter(s, "Stride_Doppler", 0, "", 1, &Stride_Doppler);
    registerParameter(s, "Stride_Range", 0, "", 1, &Stride_Range);
    registerParameter(s, "MaxNumDetsPerRangeBin", 0, "", 1, &MaxNumDetsPerRangeBin);
    registerParameter(s, "MaxNumDetections", 0, "", 1, &MaxNumDetections);
    registerParameter(s, "NumPts", 0, "", 1, &NumPts);
    registerParameter(s, "EnableClustering", 0, "", 1, &EnableClustering);
    registerParameter(s, "EPSRange", 0, "", 1, &EPSRange);
    registerParameter(s, "EPSDoppler", 0, "", 1, &EPSDoppler);
    registerParameter(s, "Pfa_max", 0, "", 1, &Pfa_max);
    registerParameter(s, "PFA_method", 0, "", 1, &PFA_method);
    registerParameter(s, "PowerBasedClusterCentreEstimator", 0, "", 1, &PowerBasedClusterCentreEstimator);
    registerParameter(s, "MaxRegion_PowerDiff_dB", 0, "", 1, &MaxRegion_PowerDiff_dB);
    registerParameter(s, "MaxRegion_DopplerDiff", 0, "", 1, &MaxRegion_DopplerDiff);
    registerParameter(s, "MaxRegion_RangeDiff", 0, "", 1, &MaxRegion_RangeDiff);
  }
  registerParameter("ThresholdingCtrl.Enable", 0, "", &CtrlEnable, "take part in transient block-out");
  registerParameter("ThresholdingCtrl.AutoTrigger", 0, "", &CtrlAutoTrigger, "stored");
  registerParameter("ThresholdingCtrl.DisableTime", 0, "", 1u, &CtrlDisableTime, "stored");
  registerParameter("ThresholdingCtrl.MinMaxDisableTime", 0, "", 2u, CtrlMinMaxDisableTime.data(), "stored");
  const auto* set = ser::GetSizePrefixedRoot<ser::ParameterSet>(parameterSet.data());
  if (auto folder = ser::GetStringAt(ser::FindParameterValue(ser::FindSectionByName(set, "Debug"), "OutputFolder"), 0))
    OutputFolder = *folder;
}

void CombinedThresholdingClustering2DNode::CheckSettings(const RangeDopplerSettings& settings) const {
  // The library reads past its inputs or never ends a scan on these; refuse them up front (the
  // values a key refuses by itself are refused as they are read, kThresholdAndClusterLimits).
  if (!EnableThresholding)
    ThrowFlowConfigurationError(Refused("EnableThresholding", "false", "the node needs thresholding enabled"));
  // NumPts must fit both vectors; for example, ThSNR_dB with 5 values and RangeVec with 4 refuse
  // NumPts 5. A NumPts of 0 or less passes here, and initialise then throws because no point is
  // taken.
  const size_t points = thresholdHelper_->ThSNR_dB.size();
  const size_t ranges = thresholdHelper_->RangeVec.size();
  if (NumPts > 0 && (static_cast<size_t>(NumPts) > points || static_cast<size_t>(NumPts) > ranges))
    ThrowFlowConfigurationError(
        Refused("NumPts", std::to_string(NumPts),
                "ThSNR_dB holds " + std::to_string(points) + " and RangeVec " + std::to_string(ranges) + " values"));
  if (EnableClustering && PFA_method != 1 && PFA_method != 2)
    ThrowFlowConfigurationError(Refused("PFA_method", std::to_string(PFA_method), "expected 1 or 2 with clustering"));
  if (settings.FFTSize == 0) ThrowFlowConfigurationError(Refused("FFTSize", "0", "expected at least 1"));
}

void CombinedThresholdingClustering2DNode::initialise(const RangeInfo& info) {
  const RangeDopplerSettings settings = rangeDopplerHelper_->GetRangeDopplerConfig();
  // Both lookups use .at, so a semantic or kind missing from the tables throws std::out_of_range
  // instead of reading past the table.
  kind_ = RangeDopplerKindById.at(static_cast<uint32_t>(settings.Semantic));
  CheckSettings(settings);
  if (info.NumberOfBins == 0)
    ThrowFlowProcessError("thresholdAndCluster2D: NumberOfBins = 0 refused, expected at least one range bin");
  config_ = clusteringHelper_->BuildRangeDopplerConfig(RangeDopplerKindIndex.at(kind_), info, settings);
  fftSize_ = settings.FFTSize;

  // Thresholding.
  thresholding_ = std::make_unique<ThresholdingModule>();
  // There is one record more than the detection limit; for example, 50 gives 51. A limit of 0
  // still gets one record.
  const int32_t records = MaxNumDetections == 0 ? 1 : MaxNumDetections + 1;
  detectionPool_.reset(CreateDetectionPool(records, MemoryModel));
  if (!detectionPool_) ThrowFlowProcessError("thresholdmemory is nullptr after mem_alloc");
  // Only the first NumPts values of each vector are used; for example, NumPts 3 takes
  // ThSNR_dB[0..2] and RangeVec[0..2].
  const size_t points = NumPts > 0 ? static_cast<size_t>(NumPts) : 0;
  const std::vector<float> thresholdsDb(thresholdHelper_->ThSNR_dB.begin(),
                                        thresholdHelper_->ThSNR_dB.begin() + static_cast<std::ptrdiff_t>(points));
  const std::vector<float> rangesM(thresholdHelper_->RangeVec.begin(),
                                   thresholdHelper_->RangeVec.begin() + static_cast<std::ptrdiff_t>(points));
  if (thresholdsDb.empty() || rangesM.empty())
    ThrowFlowProcessError(
        "thresholding thresholding vectors are empty: NumPts = " + std::to_string(NumPts) +
        " takes no point of ThSNR_dB (" + std::to_string(thresholdHelper_->ThSNR_dB.size()) +
        " values) and RangeVec (" + std::to_string(thresholdHelper_->RangeVec.size()) + " values), expected 1 to " +
        std::to_string(std::min(thresholdHelper_->ThSNR_dB.size(), thresholdHelper_->RangeVec.size())));
  // The detection range spans the bins for 0 m to 999.9 m, and BinLength converts between them.
  thresholding_->SetRangeLimits(static_cast<uint32_t>(config_.RangeToBin(0.0f)),
                                static_cast<uint32_t>(config_.RangeToBin(999.9f)), info.BinLength);
  // The four frequencies, in order, are lowest, notch low, notch high and highest. Each is turned
  // into a Doppler bin for the FFT size.
  thresholding_->SetDopplerRange(fftSize_, static_cast<uint32_t>(config_.DopplerToBin(DopplerMinMax[0])),
                                 static_cast<uint32_t>(config_.DopplerToBin(DopplerMinMax[1])),
                                 static_cast<uint32_t>(config_.DopplerToBin(DopplerMinMax[2])),
                                 static_cast<uint32_t>(config_.DopplerToBin(DopplerMinMax[3])));
  thresholding_->SetStrides(static_cast<uint32_t>(Stride_Range), static_cast<uint32_t>(Stride_Doppler));
  thresholding_->SetDetectionPool(detectionPool_.get());
  thresholding_->InitThresholds(thresholdsDb, rangesM, static_cast<uint32_t>(MaxNumDetsPerRangeBin),
                                static_cast<uint32_t>(MaxNumDetections), info.RangeOffset);
  // Each Doppler bin starts as NaN. Bins never covered by a noise-map row keep that NaN.
  noise_.assign(fftSize_, std::numeric_limits<float>::quiet_NaN());
  CVLOG(LogLevel::Debug3) << "initialised thresholdingnode: " << id;

  // Clustering.
  if (EnableClustering) {
    clustering_ = std::make_unique<ClusteringModule>();
    // MaxNumClusters is unsigned, so it is clamped to INT32_MAX before going to interfaces that
    // take int32_t.
    const int32_t clusterCount = static_cast<int32_t>(std::min<uint32_t>(clusteringHelper_->MaxNumClusters, INT32_MAX));
    clusterPool_.reset(CreateClusterPool(clusterCount, 3));
    if (!clusterPool_) ThrowFlowProcessError("clustermemory is nullptr after mem_alloc");
    clustering_->Init(&config_, static_cast<uint32_t>(MaxNumDetections), static_cast<int32_t>(config_.rangeBinCount));
    clustering_->SetClusterPool(clusterPool_.get());
    clustering_->SetEps(EPSRange, EPSDoppler);
    clustering_->SetMaxRegion(MaxRegion_RangeDiff, MaxRegion_DopplerDiff, MaxRegion_PowerDiff_dB);
    // The false-alarm setting uses the lowest of the thresholds in use; the vector is known to be
    // non-empty at this point.
    clustering_->SetFalseAlarm(Pfa_max, *std::min_element(thresholdsDb.begin(), thresholdsDb.end()), PFA_method);
    clustering_->SetMaxNumClusters(clusterCount);
    // A length_error while building the minimum-points table is turned into a configuration error
    // naming the EPS values that produced it.
    try {
      clustering_->BuildMinPointsTable(static_cast<uint32_t>(Stride_Range), static_cast<uint32_t>(Stride_Doppler));
    } catch (const std::length_error& e) {
      ThrowFlowConfigurationError(Refused(
          "EPSRange / EPSDoppler", std::to_string(EPSRange) + " m / " + std::to_string(EPSDoppler) + " Hz", e.what()));
    }
    ClusterWeightingByPower = PowerBasedClusterCentreEstimator;
    CVLOG(LogLevel::Debug3) << "initialised clustering node: " << id;
  }

  // RD_SLOW gets the Pd0 array ids; any other kind gets Pd1.
  clusterArrayId_ = kind_ == RD_SLOW ? kArrayClusterPd0 : kArrayClusterPd1;
  thresholdingArrayId_ = kind_ == RD_SLOW ? kArrayThresholdingPd0 : kArrayThresholdingPd1;
  // Both row buffers are reserved for their maximum counts: records × DetectionColumns floats and
  // MaxNumClusters × ClusterColumns floats.
  detectionRows_.reserve(static_cast<size_t>(records) * DetectionColumns);
  clusterRows_.reserve(size_t{clusteringHelper_->MaxNumClusters} * ClusterColumns);
  rangeInfo_ = info;
}

// Returns true only when the valid flag is set, the node is initialised, and a row was present and
// copied into noise_. Before initialisation there is no bin count to compare with, so numeric_cast
// only rejects a negative bin by throwing.
bool CombinedThresholdingClustering2DNode::ReadNoiseMap(const ser::SignalFrame* frame) {
  const auto valid = ser::GetSignalHelper<ser::VariantType::Bool>(frame, kSignalNoiseMap, kArrayNoiseMapValid);
  bool haveNoise = !valid.data.empty() && valid.data[0] != 0;

  const auto bin = ser::GetSignalHelper<ser::VariantType::Int32>(frame, kSignalNoiseMap, kArrayRangeBin);
  if (bin.data.empty()) ThrowFlowProcessError("missing rangebin from noisemap");
  if (IsInitialised())
    CheckRangeBinAgainstRange("ARRAY_SEMANTIC_RANGEBIN_INT32 of the noise map", bin.data[0], rangeInfo_.NumberOfBins,
                              kNodeName, id);
  else
    boost::numeric_cast<uint32_t>(bin.data[0]);  // a negative bin: negative overflow
  nmapRangeBin_ = bin.data[0];

  const auto index = ser::GetSignalHelper<ser::VariantType::UInt32>(frame, kSignalNoiseMap, kArrayDopplerIndex);
  if (index.data.size() < 4) ThrowFlowProcessError("missing doppler idx vector from noisemap");
  // The four indices are d0..d1, the negative-frequency interval, and d2..d3, the positive one.
  std::copy_n(index.data.begin(), 4, dopplerIndex_.begin());

  const auto row = ser::GetSignalHelper<ser::VariantType::Float>(frame, kSignalNoiseMap, kArrayNoiseMapRow);
  if (row.shape.empty() && row.data.empty()) return false;
  if (!haveNoise || !IsInitialised()) return false;
  const auto [d0, d1, d2, d3] = dopplerIndex_;
  // Indices from another node: a reversed interval or one past the row would write outside it.
  if (d0 > d1 || d2 > d3 || d1 >= fftSize_ || d3 >= fftSize_)
    ThrowFlowProcessError("thresholdAndCluster2D: noise-map Doppler bins [" + std::to_string(d0) + ", " +
                          std::to_string(d1) + ", " + std::to_string(d2) + ", " + std::to_string(d3) +
                          "] refused, expected ordered intervals below FFTSize " + std::to_string(fftSize_));
  // For example, d0 = 40, d1 = 63, d2 = 0 and d3 = 23 give 24 + 24 = 48 columns. The row's first
  // 24 values go to noise_[0..23], and the next 24 to noise_[40..63].
  const size_t negative = d1 - d0 + 1;
  const size_t positive = d3 - d2 + 1;
  if (row.shape.size() < 2 || row.shape[1] != negative + positive || row.data.size() < negative + positive)
    ThrowFlowProcessError("wrong size of noisemap data");
  std::copy_n(row.data.begin(), positive, noise_.begin() + d2);
  std::copy_n(row.data.begin() + static_cast<std::ptrdiff_t>(positive), negative, noise_.begin() + d0);
  return haveNoise;
}

// Each input slot holds either range-Doppler rows or a noise-map row for one range bin. The
// sequence number and timestamp come from the last slot read. Break is returned until a bin can be
// thresholded, and Continue after a sweep frame is written or for a slot with another signal.
ProcessResult CombinedThresholdingClustering2DNode::Process(std::span<FrameRecord> records,
                                                            std::span<const uint32_t> inputs, uint32_t dataSlot) {
  if (inputs.empty()) return ProcessResult::Break;
  // Chip settings carried by the inputs are compared with the ones the range-Doppler helper holds,
  // whenever that helper exists.
  if (rangeDopplerHelper_)
    chipCheck_.Check(records, inputs, "thresholdAndCluster2D", id,
                     [this] { return HeldChipSettingsOf(*rangeDopplerHelper_); });
  if (!rangeDopplerHelper_ || !rangeDopplerHelper_->IsValid()) {
    const std::string owner = NodeErrorPrefix("thresholdAndCluster2D", id);
    ThrowFlowConfigurationError("not all rangedoppler parameters set in noisemap2d node" +
                                (rangeDopplerHelper_ ? rangeDopplerHelper_->InvalidText(owner)
                                                     : " (" + owner + "no range-Doppler settings were given)"));
  }

  uint32_t sequenceNumber = 0;
  uint64_t timestamp = 0;
  std::span<const float> power;
  bool havePower = false;
  bool haveNoise = false;
  for (const uint32_t slot : inputs) {
    FrameRecord& input = records[slot];
    input.RefuseRawBuffer("thresholdAndCluster2D", id, slot);
    sequenceNumber = input.GetSequenceNumber();
    timestamp = input.GetTimestamp();
    // Initialisation is retried from each input's state changes until a valid RangeInfo arrives.
    if (!IsInitialised()) {
      const RangeInfo info = ReadRangeInfo(ser::GetStateChanges(input));
      if (info.valid) initialise(info);
    }
    const ser::SignalFrame* frame = input.GetSignalFrame();
    if (frame == nullptr || frame->signals() == nullptr || frame->signals()->size() == 0)
      ThrowFlowProcessError("thresholdAndCluster2D: parent frame in slot " + std::to_string(slot) +
                            " carries no signal, expected SIGNAL_SEMANTIC_RANGEDOPPLER or SIGNAL_SEMANTIC_NOISEMAP");
    const uint32_t semantic = frame->signals()->Get(0)->signal_semantic();
    if (semantic == kSignalRangeDoppler) {
      const auto bin = ser::GetSignalHelper<ser::VariantType::Int32>(frame, kSignalRangeDoppler, kArrayRangeBin);
      if (bin.data.empty()) ThrowFlowProcessError("bad rangebin data");
      rdRangeBin_ = bin.data[0];
      if (IsInitialised())
        CheckRangeBinAgainstRange("ARRAY_SEMANTIC_RANGEBIN_INT32 of the range-Doppler rows", rdRangeBin_,
                                  rangeInfo_.NumberOfBins, kNodeName, id);
      const auto row = ser::GetSignalHelper<ser::VariantType::Float>(frame, kSignalRangeDoppler, kArrayRdPower);
      // An absent row is allowed at this point. A present one must have FFTSize columns, and only
      // its first FFTSize values are kept.
      havePower = !(row.shape.empty() && row.data.empty());
      if (havePower) {
        const uint32_t fftSize = rangeDopplerHelper_->GetRangeDopplerConfig().FFTSize;
        if (row.shape.size() < 2 || row.shape[1] != fftSize || row.data.size() < fftSize)
          ThrowFlowProcessError("fftsize error");
        power = row.data.first(fftSize);
      }
    } else if (semantic == kSignalNoiseMap) {
      haveNoise = ReadNoiseMap(frame);
    } else {
      return ProcessResult::Continue;
    }
  }

  // A call that brings no valid noise row thresholds nothing, even though noise_ still holds older
  // values.
  if (!IsInitialised() || !haveNoise) return ProcessResult::Break;
  if (!havePower) ThrowFlowProcessError("empty rangedoppler vector call to thresholding");
  if (rdRangeBin_ != nmapRangeBin_) ThrowFlowProcessError("rangebin from rd and nmap different");

  thresholding_->DetectRangeBin(power.data(), noise_.data(), static_cast<uint32_t>(rdRangeBin_));
  // Only the last range bin completes a sweep; for example, with 64 bins, bins 0 to 62 return
  // Break and bin 63 goes on.
  if (static_cast<uint32_t>(rdRangeBin_) < rangeInfo_.NumberOfBins - 1) return ProcessResult::Break;

  // Last range bin: cluster the sweep and send it.
  config_.frameSequence = static_cast<int32_t>(sequenceNumber);
  // Clustering takes the whole sweep's accumulated detections and lists its clusters in clusters_.
  if (clustering_) clustering_->Run(thresholding_->frameDetections, clusters_);
  detectionRows_.clear();
  // Each debug row is four floats: range bin, Doppler bin, power and noise. The rows must be
  // copied before ResetFrame drops the detections.
  if (thresholdHelper_->EnableDebug) {
    for (const Detection* d = thresholding_->frameDetections.head; d != nullptr; d = d->next) {
      detectionRows_.push_back(static_cast<float>(d->rangeBin));
      detectionRows_.push_back(static_cast<float>(d->dopplerBin));
      detectionRows_.push_back(d->power);
      detectionRows_.push_back(d->noise);
    }
  }
  thresholding_->ResetFrame();
  clusterRows_.clear();
  // Every cluster is written as one row and given back to its pool, which leaves clusters_ empty
  // for the next sweep.
  while (Cluster* c = clusters_.PopFront()) {
    float row[ClusterColumns];
    WriteClusterRow(*c, config_.carrierFrequency, row);
    clusterRows_.insert(clusterRows_.end(), row, row + ClusterColumns);
    clusterPool_->Give(c);
  }
  EmitFrame(records[dataSlot], sequenceNumber, timestamp);
  return ProcessResult::Continue;
}

void CombinedThresholdingClustering2DNode::EmitFrame(FrameRecord& own, uint32_t sequenceNumber, uint64_t timestamp) {
  // RangeInfo is attached to the first emitted frame only; later frames pass nullptr.
  WriteClusterFrame(own, id, sequenceNumber, timestamp, rangeInfoWritten_ ? nullptr : &rangeInfo_, thresholdingArrayId_,
                    detectionRows_, clusterArrayId_, clusterRows_);
  rangeInfoWritten_ = true;
}

// Reads TriggerState, TriggerTime and TransientBlockOutSender from the TransientBlockOutMsg
// section. A set without TriggerState is ignored silently, and one missing either of the other two
// is logged and dropped. Only state 0 publishes an event, and only when CtrlEnable is set and the
// node handles the RD_SLOW kind.
void CombinedThresholdingClustering2DNode::HandleBlockOut(std::span<const uint8_t> parameterSet) {
  if (parameterSet.size() < 8) return;
  const auto* set = ser::GetSizePrefixedRoot<ser::ParameterSet>(parameterSet.data());
  const ser::ParameterSection* section = ser::FindSectionByName(set, "TransientBlockOutMsg");
  const auto state = ser::detail::GetAt<ser::VariantType::Binary>(ser::FindParameterValue(section, "TriggerState"), 0);
  if (!state) return;
  // Messages come from other processes: a malformed one is dropped, the run goes on.
  const auto time = ser::GetFloatAt(ser::FindParameterValue(section, "TriggerTime"), 0);
  if (!time) {
    CVLOG(LogLevel::Warning) << "couldnt get TriggerTime in blockout msg";
    return;
  }
  const auto sender = ser::GetInt32At(ser::FindParameterValue(section, "TransientBlockOutSender"), 0);
  if (!sender) {
    CVLOG(LogLevel::Warning) << "couldnt get blockoutsender in blockout msg";
    return;
  }
  TriggerState = *state;
  TriggerTime = *time;
  BlockOutSender = *sender;
  if (TriggerState > 1) {
    CVLOG(LogLevel::Error) << "couldnt process transient blockout msg";
    return;
  }
  if (TriggerState == 0 && CtrlEnable && kind_ == RD_SLOW) PublishTransientEvent();
}

void CombinedThresholdingClustering2DNode::PublishTransientEvent() {
  // Without services there is nowhere to publish, so nothing is built.
  if (services == nullptr) return;
  flatbuffers::FlatBufferBuilder& b = eventBuilder_;
  // The same builder is reused for every event and cleared first, so each published buffer holds
  // exactly one ParameterSet.
  b.Clear();
  const uint16_t one = 1;
  const uint8_t value = 1;
  // The event is a single section, FrameTransientEvent, whose Event key holds one Binary value, 1,
  // with shape {1}. The set carries EventSemantic.
  const auto shape = b.CreateVector(&one, 1);
  const auto data = b.CreateVector(&value, 1);
  ser::VariantArrayBuilder array(b);
  array.add_type(ser::VariantType::Binary);
  array.add_shape(shape);
  array.add_data_binary(data);
  const auto values = array.Finish();
  const std::array<flatbuffers::Offset<ser::Parameter>, 1> parameters{
      ser::CreateParameter(b, ser::Fnv1a32("Event"), values)};
  const auto parameterVector = b.CreateVector(parameters.data(), parameters.size());
  const std::array<flatbuffers::Offset<ser::ParameterSection>, 1> sectionArray{
      ser::CreateParameterSection(b, ser::Fnv1a32("FrameTransientEvent"), parameterVector)};
  const auto sectionVector = b.CreateVector(sectionArray.data(), sectionArray.size());
  b.FinishSizePrefixed(ser::CreateParameterSet(b, sectionVector, EventSemantic));
  services->GetEvents().Publish(this, std::span<const uint8_t>(b.GetBufferPointer(), b.GetSize()));
}

}  // namespace Quillon::Corvane

CORVANE_REGISTER_NODE("thresholdAndCluster2D", InPlace::Refused, Quillon::Corvane::CombinedThresholdingClustering2DNode)
