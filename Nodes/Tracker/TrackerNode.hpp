#pragma once
// "tracker": the cluster frames of the thresholding-clustering nodes become tracks. The node embeds
// one trellis tracker, fills its configuration from dotted parameter keys, hands each fast-map
// frame's two cluster lists (slow-map copies, fast clusters) to TrackerModule::Update and writes
// the active tracks as one tracker frame per update. It publishes nothing.
// Needs its parents' frames: tracker.
//
// Input: signal 0xBFC1474D, array 0x60E471C9 (fast map) or 0x5FE47036 (slow map), 10 floats per
// cluster. The first frame with clusters must carry the range section in its state changes (or
// follow a frame that did; rows before it are a FlowProcessError naming the node); that frame sets
// the node up. A slow-map frame only replaces the held slow clusters (Break); every fast-map frame
// updates the tracker. Only the frames of parents that produced in this pass are read
// (FrameRecord::Produced): under AnyParent an ended parent's last frame is not read again. The
// order of the connections does not matter: the range section is looked for in every frame of the
// pass first (a fast-map frame's before a slow-map one's), a slow-map frame is read after the
// others, and a second parent sending the same map is refused (MapParents).
//
// Output, per update: signal 0x2E86554B with
//   0x0854A974  UInt32 [1, n]     ids of the tracks deleted in this update
//   0x53971349  Double [1]        tracker time, s: sequence-number differences (unsigned 32-bit)
//                                 over the fast map's frame rate
//   0xB8CC6806  Float  [rows, 46] one row per active track, by descending sort score (packTrackRow)
//
// Parameters (dotted keys, read while the node is not yet set up; TrackerParameters.cpp lists
// every key with its default):
//   Tracker.*, TrellisRadar.*, Kalman.*, TrackerHack.*, DetectionLogic.StationaryLim
//   Debug.OutputFolder  String  "./"   stored, unused
//   section "TrackSort": IDVec UInt32[], PriorityVec Float[] (only once set up; lengths must match)
// Sections: `__semantic_rd`, `__semantic_cluster` and `__semantic_thresholding` sections of both
// maps (0x21F989B2 fast, 0xE9F6F7E1 slow); the frame rate is FPS of section ChipTarn.
//
// Refusals (FlowConfigurationError): no parameter set before the first frame; a fast-map frame rate
// that is not a positive finite number; a negative Tracker.MaxTracksVec entry or a track capacity
// beyond what one frame can carry; thresholding parameters missing for the kind of a frame ("not
// all thresholding parameters set in trackernode"); the library's own limits (Configure).
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Core/Corvane.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Nodes/RadarDSP_Legacy/TrackerModule.hpp"
#include "Nodes/RadarSupport/ChipSettingsCheck.hpp"
#include "Nodes/RadarSupport/ClusterListAdapter.hpp"
#include "Nodes/RadarSupport/Parameter2DHelperBase.hpp"
#include "Nodes/RadarSupport/RegisterParameterAdapter.hpp"
#include "Nodes/Tracker/MapParents.hpp"

namespace Quillon::Corvane {

// {whole seconds, milliseconds}, each the low 32 bits of the value truncated towards zero; a value
// that is not finite or beyond the 64-bit integer range gives {0, 0}.
std::pair<uint32_t, uint32_t> splitSeconds(double seconds);

class TrackerNode : public FlowNode, public RegisterParameter::Adapter {
 public:
  static constexpr uint32_t RowColumns = 46;
  static constexpr int32_t ClusterPoolCapacity = 1000;
  // The dead-id array of one frame holds up to 3 x capacity + 1 ids in a 16-bit shape.
  static constexpr int32_t MaxTrackCapacity = 21844;

  explicit TrackerNode(uint32_t nodeId);
  ~TrackerNode() override;

  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;
  void TearDown() override;

  // One row of the track matrix.
  static void packTrackRow(const TrackRecord& track, std::span<float, RowColumns> row);

  // Read access for tests and benchmarks.
  bool IsConfigured() const { return isConfigured_; }
  double TrackerTime() const { return trackerTime_; }
  float FrameRate() const { return frameRate_; }
  const std::string& OutputFolder() const { return outputFolder_; }
  int32_t DebugTrackId() const { return debugTrackId_; }
  bool SendTrackerStats() const { return sendTrackerStats_; }
  int32_t RDTypesInUse() const { return rdTypesInUse_; }
  TrackerModule& Tracker() { return trackerModule_; }
  TrellisModule& Trellis() { return trellisModule_; }
  KalmanFilter& Kalman() { return kalmanFilter_; }
  TrackStatusLogic& StatusLogic() { return trackStatusLogic_; }
  ModeChangeLogic& ModeChange() { return modeChangeLogic_; }
  WalkTestConfig& WalkTest() { return walkTestConfig_; }
  WalkTestConfig& WalkTestInit() { return walkTestInitConfig_; }
  ClusterListAdapter* Adapter() { return clusterAdapter_.get(); }
  const TrackPool& Tracks() const { return trackPool_; }
  std::vector<ClusterList>& Lists() { return clusterLists_; }

 private:
  void createHelpers(std::span<const SectionRef> sections);
  void initialise();
  // The first-frame set-up, from the range information in `input`'s state changes when it holds one.
  void SetUpFrom(FrameRecord& input);
  // One parent's cluster frame (from data slot `slot`) into the lists, its sequence number and
  // timestamp noted; false where the call ends with Break (a slow-map frame, or one without rows).
  bool ReadClusterFrame(FrameRecord& input, uint32_t slot, uint32_t& sequence, uint64_t& timestamp);
  void RegisterTrackerKeys();
  void RegisterTrellisKeys();
  void RegisterKalmanKeys();
  void RegisterTrackStatusKeys();
  void RegisterModeChangeKeys();
  void RegisterWalkTestKeys(const char* prefix, WalkTestConfig& config);
  void RegisterHackKeys();
  void readTrackSortLists(const Serialization::ParameterSet* set);
  void buildOutputFrame(uint32_t sequence, double time, uint64_t timestamp, FrameRecord& own);
  void ReleaseAll();
  std::string Name() const;

  // What each parent of the pass sent (passKinds_, by input position).
  static constexpr int8_t kNotProduced = -1;
  static constexpr int8_t kOtherMap = 0;  // fast-map rows, or none
  static constexpr int8_t kSlowMap = 1;

  bool isConfigured_ = false;
  RangeInfo rangeInfo_;
  MapParents mapParents_;
  std::vector<int8_t> passKinds_;
  std::string outputFolder_ = "./";
  float frameRate_ = 0.0f;
  std::array<uint32_t, 2> sectionIds_{0x21F989B2u, 0xE9F6F7E1u};  // fast, slow
  std::map<uint8_t, std::unique_ptr<ThresholdParamHelper>> thresholdHelpers_;
  std::unique_ptr<ClusterListAdapter> clusterAdapter_;
  ChipSettingsCheck chipCheck_;         // [ChipTarn] of its parameters against the frames' chip section
  ClusterPool* clusterPool_ = nullptr;  // owned by the adapter
  std::vector<float> rowBuffer_;
  std::vector<uint32_t> deadIds_;
  std::vector<ClusterList> clusterLists_;
  TrackPool trackPool_;
  TrackRecord* trackBlock_ = nullptr;
  TrackerModule trackerModule_;
  KalmanFilter kalmanFilter_;
  TrellisModule trellisModule_;
  TrackStatusLogic trackStatusLogic_;
  ModeChangeLogic modeChangeLogic_;
  WalkTestConfig walkTestConfig_;
  WalkTestConfig walkTestInitConfig_;
  std::unique_ptr<DopplerPowerProfile> powerProfile_;
  int32_t debugTrackId_ = 0;
  bool sendTrackerStats_ = false;
  int32_t rdTypesInUse_ = 1;
  bool firstTimeStep_ = true;
  uint32_t lastSequence_ = 0;
  double trackerTime_ = 0.0;
};

// The Int32 matrix `keyId` of `section` into `table`: cell (r, c) from value r x shape[1] + c.
// Only cells inside the table are written (a Warning per value left out); the rows in use and the
// per-row counts grow to cover every written cell. A parameter without Int32 values leaves the
// table alone; one with fewer than two shape entries is a FlowConfigurationError "Parameter is
// expected to be a 2D array".
struct Int32MatrixView {
  std::span<const int32_t> values;
  uint32_t rows = 0;
  uint32_t columns = 0;
};
// Null when the parameter holds no Int32 values.
std::optional<Int32MatrixView> ReadInt32Matrix(const Serialization::ParameterSection* section, uint32_t keyId);
void WarnCellOutsideTable(uint32_t keyId, uint32_t row, uint32_t column, size_t rows, size_t columns);

template <size_t Rows, size_t Cols>
void read2DArrayParameter(const Serialization::ParameterSection* section, uint32_t keyId,
                          FixedTable<int32_t, Rows, Cols>& table) {
  const auto matrix = ReadInt32Matrix(section, keyId);
  if (!matrix) return;
  for (uint32_t r = 0; r < matrix->rows; ++r)
    for (uint32_t c = 0; c < matrix->columns; ++c) {
      const size_t at = size_t{r} * matrix->columns + c;
      if (at >= matrix->values.size()) return;
      if (r >= Rows || c >= Cols) {
        WarnCellOutsideTable(keyId, r, c, Rows, Cols);
        continue;
      }
      table.rows[r].values[c] = matrix->values[at];
      if (table.rowsInUse < r + 1u) table.rowsInUse = r + 1u;
      if (table.rows[r].count < c + 1u) table.rows[r].count = c + 1u;
    }
}

}  // namespace Quillon::Corvane
