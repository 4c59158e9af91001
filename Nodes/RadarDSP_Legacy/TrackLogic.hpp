#pragma once
// What a track is after its trellis step: deletion and confirmation (TrackStatusLogic), the locked
// motion mode and its M-of-N changes (ModeChangeLogic), and the walk test.
#include <cstdint>
#include <vector>

#include "Nodes/RadarDSP_Legacy/TrackRecords.hpp"

// TrellisState code of locked mode a, target mode b and a status.
uint32_t TrellisStateCode(uint32_t a, uint32_t b, uint32_t status);

// Whether node `index` is a detection node of the layout.
bool IsDetectionNode(const NodeLayoutPair& layout, uint32_t index);

struct TrackStatusLogic {
  // Row: mode of the best node; column: status (unassociated, tentative, established).
  FixedTable<uint32_t, 3, 3> DeleteTrackNoDetUpdate{};
  FixedTable<float, 3, 3> DeleteTrackAccLLR{};
  std::vector<float> TrackConfThr{0.0f, 0.0f, 0.0f};
  std::vector<float> TrackConfStart{0.0f, 0.0f, 0.0f};
  const NodeLayoutPair* layout = nullptr;

  // The new status (0-4); a confirmation rebases the active nodes' LLRs.
  uint32_t Decide(TrackRecord& track, uint32_t frame) const;
};

struct ModeChangeLogic {
  // Rows SS->SF, SS->WF, SF->SS, SF->WF, WF->SS, WF->SF; columns M and N.
  FixedTable<int32_t, 6, 2> ModeChange_M_N{};
  std::vector<int32_t> pendingCodes;
  std::vector<int32_t> sameModeCodes;
  const NodeLayoutPair* layout = nullptr;

  ModeChangeLogic() { Reserve(); }
  void Reserve();
  void Release();
  void Update(TrackRecord& track, uint32_t status);
  uint32_t StateForKind(TrackRecord& track, uint32_t kind) const;

 private:
  void ComputePending(const TrackRecord& track, uint32_t status);
  uint32_t CountMofN(TrackRecord& track, uint32_t status);
  const NodeLayoutPair& Layout() const;
};

struct WalkTestConfig {
  std::vector<int32_t> mode_used{0, 0, 0};
  std::vector<float> sigma_V{0.0f, 0.0f, 0.0f};
  std::vector<float> sigma_R{0.0f, 0.0f, 0.0f};
  std::vector<float> MaxD2{0.0f, 0.0f, 0.0f};
  std::vector<float> MinRadSpeed{0.0f, 0.0f, 0.0f};
  std::vector<float> MinRangeDiff{0.0f, 0.0f, 0.0f};
  std::vector<uint32_t> MaxAge{0, 0, 0};
  std::vector<uint32_t> MinAge{0, 0, 0};
  std::vector<float> MaxAbsSpeed{0.0f, 0.0f, 0.0f};
  int32_t RunSymmetryTest = 0;
  float SymmetryTest_MinRadSpeed = 0.0f;
  float SymmetryTest_MaxRangeDiff = 0.0f;
  float SymmetryTest_MaxRadSpeedDiff = 0.0f;
  float HarmonicTest_MaxRadSpeedDiff = 0.0f;
  int32_t RunPowerBalanceTest = 0;
  float PowerBalanceTest_RangeDiff = 0.0f;
  float PowerBalanceTest_OppositeThr_dB = 0.0f;
  float oppositeThreshold = 0.0f;

  // oppositeThreshold from the dB value; called whenever a walk-test parameter changes.
  void UpdateOppositeThreshold();
};

namespace WalkTest {
// One walk-test sample of the cluster behind the track's locked node.
void Step(TrackRecord& track, const WalkTestConfig& config, const ClusterList& fastList,
          const DopplerPowerProfile& profile, const NodeLayoutPair& layout = NodeLayout);
// Whether the cluster behind the locked node may serve as a sample.
bool SampleEligible(const TrackRecord& track, const WalkTestConfig& config, const ClusterList& fastList,
                    const DopplerPowerProfile& profile, const NodeLayoutPair& layout = NodeLayout);
}  // namespace WalkTest
