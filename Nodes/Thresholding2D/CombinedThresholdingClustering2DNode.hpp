#pragma once
// "thresholdAndCluster2D": per range bin, the Doppler power row of the range-Doppler node is tested
// against the noise-map row with the radar library's thresholding module; at the last range bin of
// a sweep the sweep's detections are clustered and one cluster frame goes out. Once set up, every
// parameter set the node receives is read as a transient block-out message; the slow-chain
// instance answers a trigger by publishing a frame-transient event.
// Needs its parents' frames: thresholdAndCluster2D.
//
//   key                                           type      default  meaning
//   EnableThresholding                            Bool      false    must be true
//   MemoryModel                                   Int32     1        memory type 1..3 of the detection records
//   DopplerMinMax                                 Float[4]  0        Hz: lowest, notch low, notch high, highest
//                                                                    (ascending)
//   Stride_Doppler, Stride_Range                  Int32     1        at least 1
//   MaxNumDetsPerRangeBin                         Int32     0        >= 0
//   MaxNumDetections                              Int32     0        >= 0
//   NumPts                                        Int32     0        leading ThSNR_dB / RangeVec points used, 1 ..
//                                                                    their length
//   EnableClustering                              Bool      false
//   EPSRange, EPSDoppler                          Float     0        m, Hz: half-widths of the neighbourhood
//                                                                    window; beyond the map's extent taken as
//                                                                    that extent (ClusteringModule::SetEps)
//   Pfa_max                                       Float     0
//   PFA_method                                    Int32     0        1 binomial, 2 log-gamma (with clustering)
//   PowerBasedClusterCentreEstimator              Bool      false    process-wide weighting of cluster members
//   MaxRegion_PowerDiff_dB                        Float     0        accepted, no effect
//   MaxRegion_DopplerDiff                         Float     0        Hz
//   MaxRegion_RangeDiff                           Float     0        m
//   ThresholdingCtrl.Enable                       Bool      false    take part in transient block-out
//   ThresholdingCtrl.AutoTrigger                  Bool      false    stored
//   ThresholdingCtrl.DisableTime                  Float     0        stored
//   ThresholdingCtrl.MinMaxDisableTime            Float[2]  0, 0     stored
//   Debug.OutputFolder                            String    "."      stored
//
//   published.key                                 type      default  meaning
//   TransientBlockOutMsg.TriggerState             Binary    none     once set up, each set is read as a
//   TransientBlockOutMsg.TriggerTime              Float     none     block-out message: state (first byte,
//   TransientBlockOutMsg.TransientBlockOutSender  Int32     none     0 or 1), time, sender
// The thresholding curve and EnableDebug come from the `__semantic_thresholding` section, the
// cluster limits from `__semantic_cluster`, the dwell timing and FFT size from `__semantic_rd`. A
// value outside its range, or a list of another length, is refused as it is read (KeyLimits.hpp);
// rows whose range bin the range information does not hold are refused.
#include <flatbuffers/flatbuffers.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Core/Corvane.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Nodes/RadarDSP_Legacy/ClusteringModule.hpp"
#include "Nodes/RadarDSP_Legacy/RadarRecords.hpp"
#include "Nodes/RadarDSP_Legacy/ThresholdingModule.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"
#include "Nodes/RadarSupport/ChipSettingsCheck.hpp"
#include "Nodes/RadarSupport/Parameter2DHelperBase.hpp"
#include "Nodes/RadarSupport/RangeDopplerKinds.hpp"
#include "Nodes/RadarSupport/RegisterParameterAdapter.hpp"

namespace Quillon::Serialization {
struct SignalFrame;
}

namespace Quillon::Corvane {

class CombinedThresholdingClustering2DNode : public FlowNode, public RegisterParameter::Adapter {
 public:
  static constexpr uint32_t ClusterColumns = ClusterRowColumns;
  static constexpr uint32_t DetectionColumns = 4;
  static constexpr uint32_t EventSemantic = RadarSemantics::kSetSemantic;  // Fnv1a32("semantic")

  explicit CombinedThresholdingClustering2DNode(uint32_t nodeId);
  ~CombinedThresholdingClustering2DNode() override;

  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;

  bool IsInitialised() const { return rangeInfo_.valid; }
  RangeDopplerKind Kind() const { return kind_; }
  const RangeDopplerConfig& Config() const { return config_; }

  // Parameters.
  bool EnableThresholding = false;
  int32_t MemoryModel = 1;
  std::array<float, 4> DopplerMinMax{};
  int32_t Stride_Doppler = 1;
  int32_t Stride_Range = 1;
  int32_t MaxNumDetsPerRangeBin = 0;
  int32_t MaxNumDetections = 0;
  int32_t NumPts = 0;
  bool EnableClustering = false;
  float EPSRange = 0.0f;
  float EPSDoppler = 0.0f;
  float Pfa_max = 0.0f;
  int32_t PFA_method = 0;
  bool PowerBasedClusterCentreEstimator = false;
  float MaxRegion_PowerDiff_dB = 0.0f;
  float MaxRegion_DopplerDiff = 0.0f;
  float MaxRegion_RangeDiff = 0.0f;
  bool CtrlEnable = false;
  bool CtrlAutoTrigger = false;
  float CtrlDisableTime = 0.0f;
  std::array<float, 2> CtrlMinMaxDisableTime{};
  std::string OutputFolder = ".";

  // The last block-out message.
  uint8_t TriggerState = 0;
  float TriggerTime = 0.0f;
  int32_t BlockOutSender = 0;

 private:
  void RegisterKeys(std::span<const SectionRef> sections);
  void initialise(const RangeInfo& info);
  void CheckSettings(const RangeDopplerSettings& settings) const;
  void HandleBlockOut(std::span<const uint8_t> parameterSet);
  void PublishTransientEvent();
  // Reads one noise-map frame; true when it delivered the whole noise vector.
  bool ReadNoiseMap(const Serialization::SignalFrame* frame);
  void EmitFrame(FrameRecord& own, uint32_t sequenceNumber, uint64_t timestamp);

  struct PoolDeleter {
    void operator()(DetectionPool* p) const { DestroyDetectionPool(p); }
    void operator()(ClusterPool* p) const { DestroyClusterPool(p); }
  };

  RangeInfo rangeInfo_;
  std::unique_ptr<RangeDopplerHelper> rangeDopplerHelper_;
  ChipSettingsCheck chipCheck_;  // [ChipTarn] of its parameters against the frames' chip section
  std::unique_ptr<ThresholdParamHelper> thresholdHelper_;
  std::unique_ptr<ClusteringParameterHelper> clusteringHelper_;
  RangeDopplerConfig config_;
  RangeDopplerKind kind_ = RD_SLOW;
  std::unique_ptr<ThresholdingModule> thresholding_;
  std::unique_ptr<DetectionPool, PoolDeleter> detectionPool_;
  std::unique_ptr<ClusteringModule> clustering_;
  std::unique_ptr<ClusterPool, PoolDeleter> clusterPool_;
  ClusterList clusters_;
  uint32_t fftSize_ = 0;
  int32_t rdRangeBin_ = -1;
  int32_t nmapRangeBin_ = -1;
  std::array<uint32_t, 4> dopplerIndex_{};
  std::vector<float> noise_;
  std::vector<float> detectionRows_;
  std::vector<float> clusterRows_;
  uint32_t clusterArrayId_ = 0;
  uint32_t thresholdingArrayId_ = 0;
  bool rangeInfoWritten_ = false;
  flatbuffers::FlatBufferBuilder eventBuilder_{1024};
};

}  // namespace Quillon::Corvane
