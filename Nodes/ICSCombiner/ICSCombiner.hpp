#pragma once
// "ICSCombiner": which of three seats are occupied, once per radar frame, from the range-Doppler
// power maps of seven receive beams. Each map becomes a range profile (mean power over a Doppler
// band), a beam detects at the first local peak of its range window above an SNR threshold over a
// fixed noise floor, and ICSSeatDecision turns profiles and flags into seat bins. Seats next to the
// front/back row boundary keep the previous frame's value. Output, SIGNAL_SEMANTIC_CLUSTER: one
// fixed detection row per seat (range, 0, angle, power, 23.0, 0), the range and threshold tables,
// and the seven profiles.
// Needs its parents' frames: ICSCombiner.
//
// The maps are read from records 3 to 9 of the flow's record list (beam b at record 9 - b), which
// stored flows rely on; those records must belong to the node's parents.
//
//   key                                 type      default  meaning
//   FPSDecimFactor                      Int32     1        radar frames per map column of slow time
//   EnableDebug                         Bool      false    kept, no effect
//   RadarPos                            Int32     0        seat layout (0 or not 0), every frame
//   FrontRowBackRowDelimitationRange_m  Float     0        m, front row below
//   ThresholdOccupiedSeat_dB            Float     0        dB, read at build-up
//   RangeLimits_m                       Float[2]  -        m, the range window
//   FrequencyLimits_Hz                  Float[2]  -        Hz, the Doppler band of the profiles
//   ThrRangeVec                         Float[]   -        m, SNR threshold points
//   ThrSNR_dB                           Float[]   -        dB at those points
//   NoiseFloorEstimate_dB               Float     0        dB, read at build-up
// plus the range-Doppler section (FPS). Keys read at initialisation (the first frame with all
// maps) take effect once; TearDown makes the next run initialise again.
#include <flatbuffers/flatbuffers.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "Core/Corvane.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Nodes/ICSCombiner/ICSSeatDecision.hpp"
#include "Nodes/RadarSupport/ChipSettingsCheck.hpp"
#include "Nodes/RadarSupport/Parameter2DHelperBase.hpp"

namespace Quillon::Corvane {

class ICSCombiner : public FlowNode {
 public:
  static constexpr int kBeams = ICSSeatDecision::kBeams;
  static constexpr int kReferenceBeam = 6;
  static constexpr std::array<int, kBeams> EvaluationOrder{0, 1, 2, 6, 3, 4, 5};
  static constexpr size_t SeatRowCapacity = 60;
  static constexpr int SeatColumns = 6;

  struct Detection {
    bool detected = false;
    int32_t bin = 0;
    float range = 0.0f;
    float zero = 0.0f;
    float power = 0.0f;
    float noiseFloor = 0.0f;
  };

  struct Beam {
    int64_t dataSlot = 0;
    float steeringAngle = 0.0f;
    std::span<const float> map;
    std::span<const uint16_t> shape;
    std::vector<float> profile;
    Detection detection;
  };

  using SeatRowTable = std::array<std::array<float, SeatColumns>, 3>;

  // Seats whose bin lies within two bins of the row boundary B keep the previous frame's value
  // (seat 0, then 2, then 1), unless that value is empty or there is none.
  static void HoldAtRowBoundary(ICSSeatDecision::Seats& seats, const std::optional<ICSSeatDecision::Seats>& held,
                                int32_t delimitationBin);
  // The three output rows (range, 0, angle, power, 23.0, 0) of the seat layout `radarPos` selects;
  // a row without a seat holds NaN in range, angle and power. `rangeTable` needs bins 24, 34, 35.
  static SeatRowTable SeatRows(const ICSSeatDecision::Seats& seats, const std::array<float, 3>& powerAtSeat,
                               std::span<const float> rangeTable, int32_t delimitationBin, int32_t radarPos);

  explicit ICSCombiner(uint32_t nodeId) : FlowNode(nodeId) {}
  ~ICSCombiner() override = default;

  void BuildUp() override;
  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;
  void TearDown() override;

  bool IsInitialised() const { return initialised_; }
  const std::map<int32_t, Beam>& Beams() const { return beams_; }
  const ICSSeatDecision::Seats& SeatResult() const { return seats_; }
  int32_t DelimitationBin() const { return delimitationBin_; }
  std::array<int32_t, 2> RangeWindow() const { return {rLo_, rHi_}; }
  std::array<int32_t, 2> DopplerWindow() const { return {dLo_, dHi_}; }
  float DopplerStart() const { return dopplerStart_; }
  float DopplerBinWidth() const { return dopplerBinWidth_; }

  // Parameters.
  int32_t FPSDecimFactor = 1;
  bool EnableDebug = false;
  int32_t RadarPos = 0;
  float FrontRowBackRowDelimitationRange_m = 0.0f;
  float ThresholdOccupiedSeat_dB = 0.0f;
  std::array<float, 2> RangeLimits_m{};
  size_t RangeLimitsCount = 0;
  std::array<float, 2> FrequencyLimits_Hz{};
  size_t FrequencyLimitsCount = 0;
  std::vector<float> ThrRangeVec;
  std::vector<float> ThrSNR_dB;
  float NoiseFloorEstimate_dB = 0.0f;

 private:
  void CheckRecordLayout(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) const;
  void Initialise(int32_t rows, int32_t cols);
  void Evaluate();
  void WriteFrame(FrameRecord& own, FrameRecord& reference);

  RangeDopplerHelper rangeDopplerHelper_;
  ChipSettingsCheck chipCheck_;  // [ChipTarn] of its parameters against the frames' chip section
  RangeInfo rangeInfo_;
  std::map<int32_t, Beam> beams_;
  float noiseFloor_ = 1.0f;     // n, linear
  float seatThreshold_ = 1.0f;  // T, linear

  bool initialised_ = false;
  bool layoutChecked_ = false;
  int32_t rows_ = 1;
  int32_t cols_ = 1;
  float dopplerStart_ = -1.0f;
  float dopplerBinWidth_ = 1.0f;
  int32_t rLo_ = 0, rHi_ = 0, delimitationBin_ = 0, dLo_ = 0, dHi_ = 0;
  std::vector<float> rangeTable_;
  std::vector<float> thresholdFactors_;
  std::vector<float> noiseTable_;
  std::vector<float> profileOutput_;
  std::vector<float> powerOutput_;

  ICSSeatDecision decision_;
  ICSSeatDecision::Seats seats_{};
  std::optional<ICSSeatDecision::Seats> held_;
  std::array<float, 3> powerAtSeat_{};
  std::array<float, SeatRowCapacity> seatRows_{};
  size_t seatRowCount_ = 0;
};

}  // namespace Quillon::Corvane
