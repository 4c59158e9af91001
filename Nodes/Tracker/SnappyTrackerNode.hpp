#pragma once
// "snappyTracker": the fast presence application. Cluster frames of the thresholding-clustering
// nodes go to one SnappyAppLogic (two M-of-N detectors, a combined state and a crude tracker);
// each update writes its two decisions as a "presence3" signal (output 1 the range-Doppler
// decision, output 2 the crude-track decision). In state mode 0 every update also publishes a
// "RangeFreezeIntervals" set per map for the noise-map node.
// Needs its parents' frames: snappyTracker.
//
// Parameters:
//   section                key                               type        unit  default  meaning
//   DetectorAppLogic       Enable                            Bool        -     false
//                          StateMode                         Int32       -     2        0 both + crude, 1 slow, 2 fast,
//                                                                                       3 fast + crude
//                          SNRThrBias_dB                     Float[2]    dB    0, 0     slow, fast; added to ThSNR_dB
//                          RadSpeedLim                       Float[2]    m/s   0, 0     slow, fast; slower: ignored
//                          EnableSmoothRangeOutput           Bool        -     false
//                          RangeSmoothingCoeff               Float       -     0        read at build-up
//                          RangeSmoothingSteadyStateCtr      Int32       -     0        >= 0, read at build-up
//                          Marr0, Narr0, Marr1, Narr1        Int32 2x2   -     0        M/N [from][to] slow, fast
//                          combineStateTransMat_NP, _P       Int32 2x2   -     0        next state [slow][fast]
//   CrudeDetectorAppLogic  SNRThrBias_dB                     Float       dB    0
//                          RadSpeedLim                       Float       m/s   0
//                          CrudeAssociationThresholds        Float[2]    -     0, 0     range gate m, speed gate m/s
//                          MaxNumCrudeTracks                 Int32       -     10       negative: refused at set-up
//                          MaxNumCrudeTracksPerDetection     Int32       -     2
//                          Marr_Crude, Narr_Crude            Int32 2x2   -     0        [0][1] confirm, [1][0] delete
//                          UnwrapRadSpeedInCrudeAssociation  Bool        -     false
//   CustomUserFilter       CustomUserFilter                  Float[>=2]  m     0, 100   range window of every detector
// Two-value lists take their first two values (a Warning for the rest); 2x2 tables keep the cells
// inside 2x2 (a Warning per cell outside). A window of fewer than two values, a table that is not
// 2-D and a negative RangeSmoothingSteadyStateCtr are refused (FlowConfigurationError).
// Per map (0x21F989B2 fast, 0xE9F6F7E1 slow) the node reads the `__semantic_nmapCtrl`,
// `__semantic_thresholding`, `__semantic_rd` and `__semantic_cluster` sections.
//
// Set-up, on the first frame of each map: its noise-map controller, thresholding and clustering
// sections must be complete ("not all nmap controller parameters set", "not all thresholding
// parameters set", "not all clustering parameters set"); the threshold tables (ThSNR_dB over
// RangeVec plus the bias) need at least two points of equal count; the frame rate (FPS of the
// chip section; the fast map's, or the first map set up) must be a positive finite number; with
// UnwrapRadSpeedInCrudeAssociation the fast map's unambiguous speed must be finite.
//
// Output per update: signal 0x67A67D15 with
//   0x0A5BA45B UInt32 [2]     0, id of the chosen crude track (0 none)
//   0x53971349 Double [1]     node time, s: sequence differences (unsigned) over the frame rate
//   0x65C61065 Float  [2, 5]  per output: frame counter, movement, range m, present, level
//   0xA4103235 Float  [2]     range-Doppler and crude presence percentages
//   0xABAAE52D UInt32 [2]     output ids 1, 2
// A slow-map frame only stores its clusters (Break) except in state mode 1, where the slow
// detector runs at once on copies of them. Only the frames of parents that produced in this pass are
// read (FrameRecord::Produced); none: Break. The order of the connections does not matter: the range
// section is taken from the pass's fast-map frame before a slow-map one, a slow-map frame is read
// after the others, and a second parent sending the same map is refused (MapParents).
#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Core/Corvane.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Nodes/RadarDSP_Legacy/SnappyAppLogic.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"
#include "Nodes/RadarSupport/ChipSettingsCheck.hpp"
#include "Nodes/RadarSupport/ClusterListAdapter.hpp"
#include "Nodes/RadarSupport/Parameter2DHelperBase.hpp"
#include "Nodes/RadarSupport/RangeDopplerKinds.hpp"
#include "Nodes/Tracker/MapParents.hpp"

namespace Quillon::Serialization {
struct ParameterSet;
}

namespace Quillon::Corvane {

class SnappyTrackerNode : public FlowNode {
 public:
  static constexpr uint32_t PresenceSignal = RadarSemantics::kSignalPresence3;
  static constexpr uint32_t TrackIdArray = RadarSemantics::kArrayPresenceTrackIds;
  static constexpr uint32_t TimeArray = RadarSemantics::kArrayTimestampDouble;
  static constexpr uint32_t ValuesArray = RadarSemantics::kArrayPresenceValues;
  static constexpr uint32_t PercentArray = RadarSemantics::kArrayPresencePercent;
  static constexpr uint32_t OutputIdArray = RadarSemantics::kArrayPresenceOutputIds;
  static constexpr uint32_t FreezeSetSemantic = RadarSemantics::kSetSemantic;  // Fnv1a32("semantic")

  explicit SnappyTrackerNode(uint32_t nodeId);
  ~SnappyTrackerNode() override;

  void BuildUp() override;
  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;
  void TearDown() override;

  // Read access for tests and benchmarks.
  SnappyAppLogic& AppLogic() { return *appLogic_; }
  double Time() const { return time_; }
  float FrameRate() const { return frameRate_; }
  const std::vector<float>& RangeWindow() const { return rangeWindow_; }
  const std::vector<float>& FreezeFast() const { return freezeFast_; }
  const std::vector<float>& FreezeSlow() const { return freezeSlow_; }
  bool KindInitialised(RangeDopplerKind kind) const;

 private:
  void createHelpers(std::span<const SectionRef> sections);
  void readParameters(const Serialization::ParameterSet* set);
  void validateParameters(const Serialization::ParameterSet* set) const;
  void initialise(RangeDopplerKind kind);
  void configureDetector(RangeDopplerKind kind);
  void initAppLogicDetector_rdfast();
  void initAppLogicDetector_rdfast_crude();
  void initAppLogicDetector_rdslow();
  void buildRangeFreezeIntervals(uint32_t semanticId);
  void copyHeldSlowClusters();
  void writeOutput(FrameRecord& own, uint32_t sequence, uint64_t timestamp);
  std::string Name() const;

  // What each parent of the pass sent (passKinds_, by input position).
  static constexpr int8_t kNotProduced = -1;
  static constexpr int8_t kOtherMap = 0;  // fast-map rows, or none
  static constexpr int8_t kSlowMap = 1;

  uint32_t listCount_ = 2;
  MapParents mapParents_;
  std::vector<int8_t> passKinds_;
  bool slowPending_ = false;
  std::map<uint8_t, bool> kindInitialised_;
  RangeInfo rangeInfo_;
  std::vector<uint32_t> sectionIds_{0x21F989B2u, 0xE9F6F7E1u};  // fast, slow
  std::map<uint8_t, std::unique_ptr<NoiseMapControllerHelper>> noiseMapHelpers_;
  std::map<uint8_t, std::unique_ptr<ThresholdParamHelper>> thresholdHelpers_;
  std::unique_ptr<ClusterListAdapter> clusterAdapter_;
  ChipSettingsCheck chipCheck_;  // [ChipTarn] of its parameters against the frames' chip section
  float frameRate_ = 0.0f;
  uint32_t lastSequence_ = 0;
  double time_ = 0.0;
  bool firstTimeStep_ = true;
  std::unique_ptr<SnappyAppLogic> appLogic_;
  std::vector<float> rangeWindow_{0.0f, 100.0f};
  uint32_t outputCount_ = 2;
  std::vector<float> outputRows_;
  std::vector<uint32_t> outputIds_{1, 2};
  std::vector<float> freezeSlow_, freezeFast_;
  std::vector<ClusterList> clusterLists_;
  flatbuffers::FlatBufferBuilder publishBuilder_{1024};
};

}  // namespace Quillon::Corvane
