#pragma once
// "presence3": the tracker's tracks become a presence decision. Each frame the node reads the
// tracker frame of its first parent, runs PresenceAppLogic on its rows and writes one "presence3"
// frame; it publishes the range intervals the noise maps must not learn from ("RangeFreezeIntervals",
// one set per map) and the per-track priorities the tracker sorts by ("TrackSort").
// Needs its parents' frames: presence3.
//
// Parameters (dotted keys, read in this order at every SetParameters; an absent key keeps its
// value; lists take at most their length of values; ParameterKeys() lists them with their texts):
//   key                                                         type      values    default  target
//   Tracker.MaxTracksVec                                        Int32     3         0 0 0    node: total tracks = sum,
//                                                                                            >= 0 each
//   Tracker.TrackSortWeight{UnAssoc,Tent,Estab}                 Float     15/17/22  zeros    priorities for "TrackSort"
//   AppLogic.EnableDebug                                        Bool      1         false    stored
//   AppLogic.StationaryLim                                      Float     1         0 m/s    movement code 0 up to it
//   AppLogic.TrackModePresenceTimeout_NumUpdates                Int32     3         zeros    hold per mode SS, SF, WF
//   TrackListOutput.MaxNumTracksInList                          Int32     2         0 0      {active, silent}, >= 0
//                                                                                            each
//   TrackListOutput.SortWeight{Active,Silent}                   Float     22        zeros
//   GenAppFilter<1..10>.FilterEnabled                           Int32     1         0        1 enables filter n
//   GenAppFilter<1..10>.PrevFilterNum                           Int32     1         0        the filter before it in
//                                                                                            its chain, 0: a chain's
//                                                                                            first
//   GenAppFilter<1..10>.FilterType                              Int32     1         0        0 stop (passes all, tags
//                                                                                            the tracks that meet it),
//                                                                                            1 pass (only those go on)
//   GenAppFilter<1..10>.FilterTag                               Int32     1         0        tag of a track that meets
//                                                                                            it: 0 NotSet, 1 Silent, 2
//                                                                                            Active, 3 Silent4Ever, 4
//                                                                                            Active4Ever
//   GenAppFilter<1..10>.TrellisModeExt                          Int32     1         0        mode required: 0 SS, 1 SF,
//                                                                                            2 WF, 3 any
//   GenAppFilter<1..10>.TrackStatus                             Int32     1         0        status required: 0 any, 1
//                                                                                            tentative or established,
//                                                                                            2 established
//   GenAppFilter<1..10>.RangeLim                                Float[2]  2         0 0      unit m; min, max
//   GenAppFilter<1..10>.RadSpeedLim1                            Float[2]  2         0 0      unit m/s; speed zone 1
//                                                                                            min, max
//   GenAppFilter<1..10>.RadSpeedLim2                            Float[2]  2         0 0      unit m/s; speed zone 2
//                                                                                            min, max
//   GenAppFilter<1..10>.AccLLRLim                               Float[2]  2         0 0      accumulated LLR min, max
//   GenAppFilter<1..10>.MaxNumPredictions                       Int32     1         0        predictions before the
//                                                                                            track is silenced
//   GenAppFilter<1..10>.bUseWalkTest                            Int32     1         0        require a passed walk test
//                                                                                            (walking mode)
//   GenAppFilter<1..10>.bUseClassifierStatus                    Int32     1         0        require no artifact
//                                                                                            classification (still
//                                                                                            modes)
//   GenAppFilter<1..10>.ClassifierStatusNumUpdatesTimeout       Int32     1         0        updates before an artifact
//                                                                                            track is taken again
//   GenAppFilter<1..10>.MN_test                                 Int32[2]  2         0 0      M, N of the track's
//                                                                                            detection test; 0 0 off
//   ArtifactRejectionFilter.Enable                              Int32     1         0        1 enables the artifact
//                                                                                            rejection filter
//   ArtifactRejectionFilter.MaxWindowWidth                      Float     1         0        unit m; window width while
//                                                                                            open
//   ArtifactRejectionFilter.WindowDeltaRange                    Float[2]  2         0 0      unit m; window start, stop
//                                                                                            against the movement
//                                                                                            direction
//   ArtifactRejectionFilter.TriggerNumUpdates                   Int32[3]  3         zeros    updates since a walking
//                                                                                            track's last detection
//                                                                                            before a window opens
//   ArtifactRejectionFilter.TrackStatusAllowedToTrigger         Int32[3]  3         zeros    statuses U, T, E that may
//                                                                                            open one
//   ArtifactRejectionFilter.TimeStampDelta                      Float[3]  3         zeros    per mode SS, SF, WF: time
//                                                                                            subtracted from the
//                                                                                            window's time stamp
//   ArtifactRejectionFilter.MaxFilterAgeForOOCSpecialTreatment  Int32     1         0        updates
//   ArtifactRejectionFilter.SendJSONDebug                       Int32     1         0        stored
//   ArtifactRejectionFilter.FadingTimeout                       Int32     1         0        updates before a window
//                                                                                            without tracks is deleted
//   ArtifactRejectionFilter.OpenTimeout                         Int32     1         0        updates a new window takes
//                                                                                            tracks
//   ArtifactRejectionFilter.ExtendedOpenTimeout                 Int32     1         0        updates added when none
//                                                                                            was found
//   ArtifactRejectionFilter.DeleteAgeLim                        Int32[3]  3         zeros    a new detection on the
//                                                                                            walking track within this
//                                                                                            age deletes the window
//   ArtifactRejectionFilter.ClosedDeltaRange                    Float     1         0        unit m; +- range of the
//                                                                                            closed window
//   ArtifactRejectionFilter.MaxClosedWidth                      Float     1         0        unit m
//   CustomUserFilter.ActiveZone                                 Float     2         0 100 m
//   CustomUserFilter.DeadZone{0,1,2}                            Float     2         0 0 m
// Sections tagged `__semantic_nmapCtrl` with a map's id (0x21F989B2 fast, 0xE9F6F7E1 slow) give
// the noise-map controller settings: MaxRangeIntervals (>= 0) and RangeSectorFreeze (m, the width of
// a track's freeze interval).
//
// Input: signal 0x2E86554B with 0x53971349 Double (first value: time, s), 0xB8CC6806 Float
// [rows, >= 46] one track per row, 0x0854A974 UInt32 dead ids (count: last shape entry).
// Output: signal 0x67A67D15 with 0x0A5BA45B UInt32 [1] presence track id, 0x53971349 Double [1]
// the input's time, 0x65C61065 Float [1, 5] {frame counter, movement code, range m, present,
// level}, 0xABAAE52D UInt32 [1] output id 0; sequence number and timestamp of the input.
// Published per frame: "RangeFreezeIntervals" (semantic 0x20F63721) for the fast then the slow map,
// both holding the established still tracks' intervals and the fading artifact windows, at most 10
// intervals (beyond that, overlapping ones merge, the first 10 stay, with a Warning); "TrackSort"
// (semantic 0) when any track is held.
//
// Errors: FlowProcessError for no parent, a parent without frame, a missing input array (the texts
// of kMissing*), a matrix of fewer than 2 dimensions or 46 columns, data shorter than a shape, a
// dead-id array without shape, a row that does not fit (more than 4 cluster groups, list or slot
// outside 0..1); nothing is published or written for such a frame. FlowConfigurationError at the
// first frame for a negative Tracker.MaxTracksVec, TrackListOutput.MaxNumTracksInList or
// MaxRangeIntervals, or more tracks than a tracker frame carries.
#include <flatbuffers/flatbuffers.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "Core/Corvane.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Nodes/RadarDSP_Legacy/PresenceAppLogic.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"
#include "Nodes/RadarSupport/Parameter2DHelperBase.hpp"
#include "Nodes/RadarSupport/RangeDopplerKinds.hpp"
#include "Nodes/RadarSupport/RegisterParameterAdapter.hpp"

namespace Quillon::Serialization {
struct SignalFrame;
}  // namespace Quillon::Serialization

namespace Quillon::Corvane {

class Presence3 : public FlowNode, public RegisterParameter::Adapter {
 public:
  static constexpr uint32_t SignalPresence3 = RadarSemantics::kSignalPresence3;
  static constexpr uint32_t ArrayTrackIds = RadarSemantics::kArrayPresenceTrackIds;
  static constexpr uint32_t ArrayOutputValues = RadarSemantics::kArrayPresenceValues;
  static constexpr uint32_t ArrayOutputIds = RadarSemantics::kArrayPresenceOutputIds;
  static constexpr uint32_t ValuesPerOutput = 5;
  // A tracker frame's matrix has a 16-bit row count.
  static constexpr uint32_t MaxTotalTracks = 65535;
  static constexpr const char* kMissingTime =
      "Presence3 node expected signal SIGNAL_SEMANTIC_TRACKER / ARRAY_SEMANTIC_TIMESTAMP_DOUBLE see Semantics.h";
  static constexpr const char* kMissingMatrix =
      "Presence3 node expected signal SIGNAL_SEMANTIC_TRACKER / ARRAY_SEMANTIC_BASIC_MATRIXFLOAT see Semantics.h";
  static constexpr const char* kMissingDeadIds =
      "Presence3 node expected signal SIGNAL_SEMANTIC_TRACKER / ARRAY_SEMANTIC_DEADTRACKID_VEC see Semantics.h";

  // One dotted key: its target, the number of values read and its description.
  struct Key {
    std::string key;
    std::variant<int32_t*, float*, bool*> target;
    uint32_t values = 1;
    const char* description = "";
  };

  struct FreezeBuffer {
    float width = 0.0f;  // m
    std::vector<float> values;
  };

  explicit Presence3(uint32_t nodeId);
  ~Presence3() override = default;

  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;
  void TearDown() override;

  // Every key in the order it is read, bound to this node's fields.
  std::vector<Key> ParameterKeys();

  // Read access for tests and benchmarks.
  bool IsInitialised() const { return initialised_; }
  uint32_t TotalTracks() const { return totalTracks_; }
  PresenceAppLogic& Logic() { return logic_; }
  const std::array<int32_t, 3>& MaxTracksVec() const { return MaxTracksVec_; }
  const std::vector<FreezeBuffer>& FreezeBuffers() const { return freezeBuffers_; }
  const std::map<RangeDopplerKind, std::unique_ptr<NoiseMapControllerHelper>>& Controllers() const {
    return controllers_;
  }
  const std::vector<PresenceTrackRecord>& Records() const { return records_; }
  const std::vector<uint32_t>& DeadIds() const { return deadIds_; }

 private:
  void initialise();
  void readTrackerFrame(const Serialization::SignalFrame* frame, double& time);
  void collectFreezeIntervals();
  void publishSets();
  void writeOutput(FrameRecord& own, uint32_t sequence, uint64_t timestamp, double time);
  std::string Name() const;

  flatbuffers::FlatBufferBuilder publishBuilder_{1024};
  std::array<uint32_t, 2> kinds_{0x21F989B2u, 0xE9F6F7E1u};  // RD_FAST, RD_SLOW
  uint32_t totalTracks_ = 0;
  bool initialised_ = false;
  PresenceAppLogic logic_;
  std::vector<FreezeBuffer> freezeBuffers_;
  std::map<RangeDopplerKind, std::unique_ptr<NoiseMapControllerHelper>> controllers_;
  std::vector<uint32_t> deadIds_;
  std::vector<PresenceTrackRecord> records_;
  std::array<int32_t, 3> MaxTracksVec_{0, 0, 0};
  std::vector<float> outputValues_;
  uint32_t outputCount_ = 1;
  std::vector<uint32_t> outputIds_{0};
  bool overLimitWarned_ = false;
};

}  // namespace Quillon::Corvane
