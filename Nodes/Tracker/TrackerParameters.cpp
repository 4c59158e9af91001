// The tracker node's dotted parameter keys, in the order they are read: `Section.Key` is the key of
// the section of that name, whatever sections the node lists. Each key reads at once from the
// parameter set of the running SetParameters call; an absent key keeps its target, so a global set
// and then the node's own set override key by key. A key with braces stands for each alternative.
//
//   key                                                           type    default                  shape; sets
//   Tracker.EnableTracking                                        Int32   1                        x1; TrackerModule
//   Tracker.RDTypesInUse                                          Int32   1                        x1; node, unused
//   Tracker.MaxTracksVec                                          Int32   0 0 0 (capacity = sum)   3; TrackerModule
//   Tracker.TrackSortWeight{UnAssoc,Tent,Estab}                   Float   zeros                    15/17/22;
//                                                                                                  TrackerModule
//   Tracker.TrackSortMax{Range,RadSpeed,SNR,AccLLR}               Float   1.0                      x1; process-wide
//   Tracker.MaxCrudeDets2Trellis                                  Int32   2 (0..2)                 x1; TrackerModule
//   Tracker.Crude_InitThresholds, Crude_Thresholds                Float   (0.2 0.1)(2.5 0.5)(0 0)  3x2; TrackerModule
//   Tracker.MinMaxAbsRadSpeed, MinMaxRange                        Float   zeros                    3x2; TrackerModule
//   Tracker.EnableDebug                                           Int32   0                        x1; node, unused
//   Tracker.SendTrackerStats                                      Bool    false                    x1; node, unused
//   TrellisRadar.MaxTracksPerDetection                            Int32   1 1 1                    3; TrackerModule
//   TrellisRadar.MaxDetsInParallel                                Int32   zeros (0..2)             3; TrellisModule
//   TrellisRadar.DetFilter_Speed, DetFilterInit_Speed             Float   zeros                    3x2; TrellisModule
//   TrellisRadar.NodeMaxAccMet                                    Float   20.0                     x1; TrellisModule
//   TrellisRadar.LLRv                                             Float   -0 0                     2; TrellisModule
//   TrellisRadar.TrProb_{UnA,Tent,Norm}_M{0,1,2}                  Float   zeros                    6x6; TrellisModule
//   TrellisRadar.TrProb_MC_M{01,02,10,12,20,21}                   Float   zeros                    6x6; TrellisModule
//   TrellisRadar.ModeLock_Prob_{UnA,Tent,Norm}_M{0,1,2}           Float   zeros                    3x3; TrellisModule
//   TrellisRadar.ModeLock_Prob_MC_M{01,02,10,12,20,21}            Float   zeros                    3x3; TrellisModule
//   Kalman.K_range_1D, K_speed_1D                                 Float   zeros                    3x3; KalmanFilter
//   Kalman.K_vr, K_ar, K_Rk                                       Float   zeros                    3x2; KalmanFilter
//   Kalman.K_SigmaQ2                                              Float   0.5 1.0 1.5              3; KalmanFilter
//   TrellisRadar.TrackConfThr, TrackConfStart                     Float   zeros                    3; TrackStatusLogic
//   TrellisRadar.DeleteTrackNoDetUpdate                           Int32   zeros                    3x3;
//                                                                                                  TrackStatusLogic
//   TrellisRadar.DeleteTrackAccLLR                                Float   zeros                    3x3;
//                                                                                                  TrackStatusLogic
//   TrellisRadar.ModeChange_M_N                                   Int32   zeros                    6x2; ModeChangeLogic
//   TrellisRadar.WalkTest{,Init}_{mode_used,MaxAge,MinAge}        Int32   zeros                    3; walk tests
//   TrellisRadar.WalkTest{,Init}_{sigma_V,sigma_R,MaxD2}          Float   zeros                    3; walk tests
//   TrellisRadar.WalkTest{,Init}_{MinRadSpeed,MinRangeDiff}       Float   zeros                    3; walk tests
//   TrellisRadar.WalkTest{,Init}_MaxAbsSpeed                      Float   zeros                    3; walk tests
//   TrellisRadar.WalkTest{,Init}_RunSymmetryTest                  Int32   0                        x1; walk tests
//   TrellisRadar.WalkTest{,Init}_SymmetryTest_MinRadSpeed         Float   0                        x1; walk tests
//   TrellisRadar.WalkTest{,Init}_SymmetryTest_MaxRangeDiff        Float   0                        x1; walk tests
//   TrellisRadar.WalkTest{,Init}_SymmetryTest_MaxRadSpeedDiff     Float   0                        x1; walk tests
//   TrellisRadar.WalkTest{,Init}_HarmonicTest_MaxRadSpeedDiff     Float   0                        x1; walk tests
//   TrellisRadar.WalkTest{,Init}_RunPowerBalanceTest              Int32   0                        x1; walk tests
//   TrellisRadar.WalkTest{,Init}_PowerBalanceTest_RangeDiff       Float   0                        x1; walk tests
//   TrellisRadar.WalkTest{,Init}_PowerBalanceTest_OppositeThr_dB  Float   0                        x1; walk tests
//   TrellisRadar.WalkTestInit_InitTime_s                          Float   0.0                      x1; TrellisModule
//   TrackerHack.HackEnabled, HackTimeout                          Int32   0                        x1; TrackerModule
//   DetectionLogic.StationaryLim                                  Float   0.0                      x1; process-wide
//   Debug.OutputFolder                                            String  "./"                     x1; node, unused
//
// Once the node is set up (its first frame), from the published sets it is handed only:
//   published.key                                                 type    default                  shape; sets
//   TrackSort.IDVec                                               UInt32  none                     n; as long as
//                                                                                                  PriorityVec
//   TrackSort.PriorityVec                                         Float   none                     n; as long as
//                                                                                                  IDVec
// A table of several rows must be given as a matrix; a single row fails the load.
#include <string>
#include <vector>

#include "Nodes/Tracker/TrackerNode.hpp"

namespace Quillon::Corvane {

namespace {

using RegisterParameter::Callback;
using RegisterParameter::paramObj;

void Nothing(paramObj*) {}

template <class T, size_t Rows, size_t Cols>
std::vector<T*> RowsOf(FixedTable<T, Rows, Cols>& table) {
  std::vector<T*> rows;
  for (size_t r = 0; r < Rows; ++r) rows.push_back(table.rows[r].values);
  return rows;
}

}  // namespace

void TrackerNode::RegisterTrackerKeys() {
  TrackerModule& t = trackerModule_;
  registerParameter<int32_t>("Tracker.EnableTracking", 0, "", 1, 1, {&t.EnableTracking}, "Enable/disable tracking",
                             Nothing);
  registerParameter<int32_t>("Tracker.RDTypesInUse", 0, "", 1, 1, {&rdTypesInUse_}, "", Nothing);
  registerParameter<int32_t>("Tracker.MaxTracksVec", 0, "", 1, static_cast<uint32_t>(t.MaxTracksVec.size()),
                             {t.MaxTracksVec.data()}, "Max number of simultaneous tracks, Unassoc,Tenative,Established",
                             [&t](paramObj*) { t.SumTrackCapacity(); });
  registerParameter<float>("Tracker.TrackSortWeightUnAssoc", 0, "", 1,
                           static_cast<uint32_t>(t.TrackSortWeightUnAssoc.size()), {t.TrackSortWeightUnAssoc.data()},
                           "Prioritize unassociated tracks during tracklist sorting.", Nothing);
  registerParameter<float>("Tracker.TrackSortWeightTent", 0, "", 1, static_cast<uint32_t>(t.TrackSortWeightTent.size()),
                           {t.TrackSortWeightTent.data()}, "Prioritize tentative tracks during tracklist sorting.",
                           Nothing);
  registerParameter<float>("Tracker.TrackSortWeightEstab", 0, "", 1,
                           static_cast<uint32_t>(t.TrackSortWeightEstab.size()), {t.TrackSortWeightEstab.data()},
                           "Prioritize established tracks during tracklist sorting.", Nothing);
  registerParameter<float>("Tracker.TrackSortMaxRange", 0, "", 1, 1, {&TrackSortMaxRange},
                           "Max range for calculation of track range weight.", Nothing);
  registerParameter<float>("Tracker.TrackSortMaxRadSpeed", 0, "", 1, 1, {&TrackSortMaxRadSpeed},
                           "Max range for calculation of track rad speed weight.", Nothing);
  registerParameter<float>("Tracker.TrackSortMaxSNR", 0, "", 1, 1, {&TrackSortMaxSNR},
                           "Max range for calculation of track SNR weight.", Nothing);
  registerParameter<float>("Tracker.TrackSortMaxAccLLR", 0, "", 1, 1, {&TrackSortMaxAccLLR},
                           "Max range for calculation of track AccLLR weight.", Nothing);
  registerParameter<int32_t>("Tracker.MaxCrudeDets2Trellis", 0, "", 1, 1, {&t.MaxCrudeDets2Trellis},
                             "Max number of crude dets sent to Trellis", Nothing);
  registerParameter<float>("Tracker.Crude_InitThresholds", 0, "", 3, 2, RowsOf(t.Crude_InitThresholds),
                           "Crude absolute init thresholds diff(range [m], radspeed [m/s]) vs pdType", Nothing);
  registerParameter<float>("Tracker.Crude_Thresholds", 0, "", 3, 2, RowsOf(t.Crude_Thresholds),
                           "Crude Thresholds values used in the crude association gating. Assumed [range,radspeed]",
                           Nothing);
  registerParameter<float>("Tracker.MinMaxAbsRadSpeed", 0, "", 3, 2, RowsOf(t.MinMaxAbsRadSpeed),
                           "Min,Max abs radspeed [m/s] vs pdType", Nothing);
  registerParameter<float>("Tracker.MinMaxRange", 0, "", 3, 2, RowsOf(t.MinMaxRange), "Min,Max range [m] vs pdType",
                           Nothing);
  registerParameter<int32_t>("Tracker.EnableDebug", 0, "", 1, 1, {&debugTrackId_},
                             "tracker debug id to send, 0 for off.", Nothing);
  registerParameter<bool>("Tracker.SendTrackerStats", 0, "", 1, 1, {&sendTrackerStats_},
                          "if true, a tracker/cluster list-size info json msg is sent", Nothing);
}

void TrackerNode::RegisterTrellisKeys() {
  TrellisModule& m = trellisModule_;
  registerParameter<int32_t>("TrellisRadar.MaxTracksPerDetection", 0, "", 1,
                             static_cast<uint32_t>(trackerModule_.MaxTracksPerDetection.size()),
                             {trackerModule_.MaxTracksPerDetection.data()},
                             "In different states:UNASSOC..,TENT..,ESTAB", Nothing);
  registerParameter<int32_t>("TrellisRadar.MaxDetsInParallel", 0, "", 1,
                             static_cast<uint32_t>(m.MaxDetsInParallel.size()), {m.MaxDetsInParallel.data()},
                             "In different states:UNASSOC..,TENT..,ESTAB..,DELETE..", Nothing);
  registerParameter<float>("TrellisRadar.DetFilter_Speed", 0, "", 3, 2, RowsOf(m.DetFilter_Speed),
                           "Association min/max RadSpeed filter. STILL-SLOW,STILL-FAST,WALK-FAST - RadSpeed (m/s)",
                           Nothing);
  registerParameter<float>(
      "TrellisRadar.DetFilterInit_Speed", 0, "", 3, 2, RowsOf(m.DetFilterInit_Speed),
      "Initial association min/max RadSpeed filter. STILL-SLOW,STILL-FAST,WALK-FAST - RadSpeed (m/s)", Nothing);
  registerParameter<float>("TrellisRadar.NodeMaxAccMet", 0, "", 1, 1, {&m.NodeMaxAccMet},
                           "Max acceptable node AccMet before node deletion", Nothing);
  registerParameter<float>("TrellisRadar.LLRv", 0, "", 1, static_cast<uint32_t>(m.LLRv.size()), {m.LLRv.data()},
                           "LLR threshold for kinematic LLR. Min,Max", Nothing);
  for (uint32_t code = 0; code < kTrellisStateCount; ++code)
    registerParameter<float>(std::string("TrellisRadar.TrProb_") + TrellisStateSuffix(code), 0, "", 6, 6,
                             RowsOf(m.TrProb[code]), "", Nothing);
  for (uint32_t code = 0; code < kTrellisStateCount; ++code)
    registerParameter<float>(std::string("TrellisRadar.ModeLock_Prob_") + TrellisStateSuffix(code), 0, "", 3, 3,
                             RowsOf(m.ModeLock_Prob[code]), "", Nothing);
}

void TrackerNode::RegisterKalmanKeys() {
  KalmanFilter& k = kalmanFilter_;
  registerParameter<float>("Kalman.K_range_1D", 0, "", 3, 3, RowsOf(k.K_range_1D),
                           "Range gates: Absolute,MinRel res,MaxRel res (M0,M1,M2 rows)", Nothing);
  registerParameter<float>("Kalman.K_speed_1D", 0, "", 3, 3, RowsOf(k.K_speed_1D),
                           "Speed gates: Absolute,MinRel res,MaxRel res (M0,M1,M2 rows)", Nothing);
  registerParameter<float>("Kalman.K_vr", 0, "", 3, 2, RowsOf(k.K_vr),
                           "Kalman vr_state coeff. k_vr_vec(0) - 0/1 enables,k_vr_vec(1) <= 1.0 (M0,M1,M2)", Nothing);
  registerParameter<float>("Kalman.K_ar", 0, "", 3, 2, RowsOf(k.K_ar),
                           "Kalman ar_state coeff. k_ar_vec(0) - 0/1 enables,k_ar_vec(1) <= 1.0 (M0,M1,M2)", Nothing);
  registerParameter<float>("Kalman.K_Rk", 0, "", 3, 2, RowsOf(k.K_Rk),
                           "Kalman coefficient multiplied by Rk (R,Vr measurement matrix) (M0,M1,M2)", Nothing);
  registerParameter<float>("Kalman.K_SigmaQ2", 0, "", 1, static_cast<uint32_t>(k.K_SigmaQ2.size()),
                           {k.K_SigmaQ2.data()}, "Kalman filter process noise scale factor M0,M1,M2", Nothing);
}

void TrackerNode::RegisterTrackStatusKeys() {
  TrackStatusLogic& s = trackStatusLogic_;
  registerParameter<float>("TrellisRadar.TrackConfThr", 0, "", 1, static_cast<uint32_t>(s.TrackConfThr.size()),
                           {s.TrackConfThr.data()}, "Track conf thr LLR for modes (M0,M1,M2)", Nothing);
  registerParameter<float>("TrellisRadar.TrackConfStart", 0, "", 1, static_cast<uint32_t>(s.TrackConfStart.size()),
                           {s.TrackConfStart.data()},
                           "Track confirmation start value after reset for modes (M0,M1,M2) based on AccLLR", Nothing);
  // The library counts frames unsigned; the key is read as Int32 and copied over.
  FixedTable<int32_t, 3, 3> frames{};
  for (size_t r = 0; r < 3; ++r)
    for (size_t c = 0; c < 3; ++c) frames[r][c] = static_cast<int32_t>(s.DeleteTrackNoDetUpdate[r][c]);
  registerParameter<int32_t>("TrellisRadar.DeleteTrackNoDetUpdate", 0, "", 3, 3, RowsOf(frames),
                             "Delete tracks without dets update in states UNASSOC..,TENT..,ESTAB", Nothing);
  for (size_t r = 0; r < 3; ++r)
    for (size_t c = 0; c < 3; ++c) s.DeleteTrackNoDetUpdate[r][c] = static_cast<uint32_t>(frames[r][c]);
  registerParameter<float>("TrellisRadar.DeleteTrackAccLLR", 0, "", 3, 3, RowsOf(s.DeleteTrackAccLLR),
                           "Delete tracks with AccLLR below in states UNASSOC..,TENT..,ESTAB", Nothing);
}

void TrackerNode::RegisterModeChangeKeys() {
  registerParameter<int32_t>("TrellisRadar.ModeChange_M_N", 0, "", 6, 2, RowsOf(modeChangeLogic_.ModeChange_M_N),
                             "(0) MC M-N:SS->SF,(1) SS->WF, (2) SF->SS,(3) S    F->WF, (4) WF->SS, (5) WF->SF",
                             Nothing);
}

void TrackerNode::RegisterWalkTestKeys(const char* prefix, WalkTestConfig& w) {
  const std::string p(prefix);
  // Either dB key sets both blocks' linear ratios, each from its own dB value.
  const Callback ratios = [this](paramObj*) {
    walkTestConfig_.UpdateOppositeThreshold();
    walkTestInitConfig_.UpdateOppositeThreshold();
  };
  const auto list = [&](const char* name, auto& values, const char* description) {
    using T = typename std::decay_t<decltype(values)>::value_type;
    registerParameter<T>(p + name, 0, "", 1, static_cast<uint32_t>(values.size()), {values.data()}, description,
                         Nothing);
  };
  // The library keeps the ages unsigned; the keys are Int32.
  const auto ages = [&](const char* name, std::vector<uint32_t>& values, const char* description) {
    std::vector<int32_t> staged(values.begin(), values.end());
    registerParameter<int32_t>(p + name, 0, "", 1, static_cast<uint32_t>(staged.size()), {staged.data()}, description,
                               Nothing);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint32_t>(staged[i]);
  };
  const auto one = [&](const char* name, auto& value, const char* description, const Callback& callback) {
    using T = std::decay_t<decltype(value)>;
    registerParameter<T>(p + name, 0, "", 1, 1, {&value}, description, callback);
  };
  list("mode_used", w.mode_used, "Walk-test mode used (0-not used/1-used). 0-SS,1-SF,2-WF");
  list("sigma_V", w.sigma_V, "Walk-test radial speed measurement std. dev. 0-SS,1-SF,2-WF");
  list("sigma_R", w.sigma_R, "Walk-test range measurement std. dev , 0-SS,1-SF,2-WF");
  list("MaxD2", w.MaxD2, "Maximum norm. D2-distance in R_AccVr_test. 0-SS,1-SF,2-WF");
  list("MinRadSpeed", w.MinRadSpeed, "Minimum rad. speed [m/s] for each detection during walk test. 0-SS,1-SF,2-WF");
  list("MinRangeDiff", w.MinRangeDiff, "Minimum range diff [m] between min/max range for Ok walk test. 0-SS,1-SF,2-WF");
  ages("MaxAge", w.MaxAge, "Maximum age (#updates) to do R_AccVr_Test. 0-SS,1-SF,2-WF");
  ages("MinAge", w.MinAge, "Minimum age (#updates) to pass walk test");
  list("MaxAbsSpeed", w.MaxAbsSpeed, "MaxAbsSpeed > WalkTest_MaxAbsSpeed for Ok Walk-test. 0-SS,1-SF,2-WF");
  one("RunSymmetryTest", w.RunSymmetryTest, "Enable/disable walk test symmetry test on detections", Nothing);
  one("SymmetryTest_MinRadSpeed", w.SymmetryTest_MinRadSpeed,
      "Minimum abs rad speed to be candidates for symmetric detections", Nothing);
  one("SymmetryTest_MaxRangeDiff", w.SymmetryTest_MaxRangeDiff, "Maximum abs range diff between symmetric detections",
      Nothing);
  one("SymmetryTest_MaxRadSpeedDiff", w.SymmetryTest_MaxRadSpeedDiff,
      "Maximum abs rad speed diff between symmetric detections", Nothing);
  one("HarmonicTest_MaxRadSpeedDiff", w.HarmonicTest_MaxRadSpeedDiff,
      "Maximum abs rad speed diff for harmonic detections", Nothing);
  one("RunPowerBalanceTest", w.RunPowerBalanceTest, "Enable/disable power balance test", Nothing);
  one("PowerBalanceTest_RangeDiff", w.PowerBalanceTest_RangeDiff,
      "Range diff +/- around detection to calculate power sum", Nothing);
  one("PowerBalanceTest_OppositeThr_dB", w.PowerBalanceTest_OppositeThr_dB,
      "Power threshold requirement in dB between opposite sides of doppler spectrum", ratios);
}

void TrackerNode::RegisterHackKeys() {
  registerParameter<int32_t>("TrackerHack.HackEnabled", 0, "", 1, 1, {&trackerModule_.HackEnabled},
                             "Enable/disable 'change trackID hack'.", Nothing);
  registerParameter<int32_t>(
      "TrackerHack.HackTimeout", 0, "", 1, 1, {&trackerModule_.HackTimeout},
      "Hack timeout which controls when to 'kill' and change track ID of walking to still tracks.", Nothing);
  registerParameter<float>("DetectionLogic.StationaryLim", 0, "", 1, 1, {&StationaryLim},
                           "Abs rad speed limit in m/s to separate between approaching, standstill and leaving zones "
                           "in power sum calculation (used in power balance check in walk test).",
                           Nothing);
}

}  // namespace Quillon::Corvane
