#pragma once
// "TreviDetectionNode": the presence sensor's detector core run on Tarn frames. Every second range
// bin of one power channel (plane 0 in state 2, plane 1 otherwise) and the presence state go to the
// core each frame; out come the detections, five debug arrays and the Doppler power map.
// Its keys, by section: a section is read when the node lists it (section="ClutterEstimation ...").
// A value outside the range a key is kept in is refused, naming it (a published set holding one is
// ignored with a Warning).
// Needs its parents' frames: TreviDetectionNode.
//
//   listed.key                                            type         default  valid
//   ClutterEstimation.coeffs                              Float[5]     0        per state c; 1/(1-c) < 256 (shift 0..7)
//   PNCorrection.refAmp                                   Int32[5]     0        stored only
//   Precision.PNCorrInterm                                String[1,2]  single   "single"/"double": float, else integer;
//                                                                               [0] both modes, [1] state 2
//   RangeDecim.factor                                     Int32        0        NBins / factor must be 18
//   RangeDecim.refBin                                     Int32        0        0 .. 17, the phase reference bin
//   Thresholding.NSkipbinsToDetZone                       Int32        0        0 .. 255 (kept in 8 bits), first zone
//                                                                               bin
//   Thresholding.NBinsInDetZoneDefault                    Int32        0        0 .. 255 (kept in 8 bits), zone bins,
//                                                                               <= threshold count
//   Thresholding.NBins                                    Int32        0        bins of the input planes
//   Thresholding.enableNoPresenceMinorDetections          Bool         false
//   Thresholding.Tvec_{np,min,maj}_{min,maj}              Int32[n]     -        equal counts n, 1 .. 18; each value
//                                                                               0 .. 65535 (kept in 16 bits)
//   RangeDoppler.fftlength                                Int32        0        64 when a detector type is 2
//   RangeDoppler.integration_samples                      Int32        0        stored (the core uses 32)
//   Detector.detectorType                                 Int32[2]     1, 1     1 time domain, 2 Doppler; [0] states
//                                                                               other than 2, [1] state 2
//   Detector.useTDUntilFrameBufferFilled                  Bool         true
//   Detector.useFixedPointFFT                             Bool         false
//   Detector.PwrScaleInFillUp                             Int32        1        time-domain metric factor in fill-up
//   Detector.min_DopplerFreq, max_DopplerFreq             Float[2]     0, 0     Doppler windows; the spectrum spans 4.0
//   TreviPublish.state_M                                  UInt32       0        0..3, anything else 4
//   Sync.useStateFromSource                               Int32        0        nonzero: state = firmware word 2
//   Sync.StateMachineNodeId                               UInt32       0        0: state sets from any sender; else
//                                                                               only from that node
//   Detector.{fft_window,fft_thr_method,InterpolateFreq}  Int32        0        stored only
//   Detector.PowerValue                                   Int32        1        stored only
//   Detector.{PairFreqThresh,ProbFalseDetection}          Float        0        stored only
//   Detector.{SNR_LowThreshold,MaxPairPowerDiff}          Float        0        stored only
//   Detector.amplitudeScaleFactor                         Float        0        stored only
//   Detector.{PairFreqMinMax,SingleFreqMinMax}            Float[2]     0, 0     stored only
//   Detector.Noise_avg_high_slow                          Int32[18]    0        stored only
//
// Input: SIGNAL_SEMANTIC_RADAR_TARN with BBIQ_ZORB Float [>= 2, NBins, 2] and optionally the
// firmware words UInt32 [1, 9 or 10]. Output, one frame per input: RANGEDOPPLER (node id and the
// [18, 64] power map), TreviProduction / TreviDetections UInt32 [1, 9], TreviDebug.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "Core/Corvane.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"
#include "trevi_detector.h"

namespace Quillon::Serialization {
struct ParameterSection;
}

namespace Quillon::Corvane {

namespace TreviIds {
constexpr uint32_t kNodeType = 0xE379CD8Cu;  // stored id of "TreviDetectionNode"
constexpr uint32_t kSignalRadarTarn = RadarSemantics::kSignalRadarTarn;
constexpr uint32_t kArrayBbiqZorb = RadarSemantics::kArrayBbiqZorb;
constexpr uint32_t kArrayFirmwareWords = 0xB8919167u;
constexpr uint32_t kSignalRangeDoppler = RadarSemantics::kSignalRangeDoppler;
constexpr uint32_t kArrayNodeId = RadarSemantics::kArrayNodeId;
constexpr uint32_t kArrayRdPower2D = RadarSemantics::kArrayRdPower2D;
constexpr uint32_t kSignalProduction = 0xC54405AEu;  // TreviProduction
constexpr uint32_t kArrayDetections = 0x3704B629u;   // TreviDetections
constexpr uint32_t kSignalDebug = 0xC5C57AD4u;       // TreviDebug
constexpr uint32_t kStateSetSemantic = 0xC9CFB025u;  // TreviStateNative
constexpr uint32_t kSectionPublish = 0xC62E0F84u;    // TreviPublish (its name hashes to 0x7C956D46)
constexpr uint32_t kKeyState = 0x74A4AE32u;          // state_M
constexpr uint32_t kKeySender = 0x0148F554u;         // the publishing node's id
}  // namespace TreviIds

struct TreviDetectorParameters {
  std::array<float, 5> coeffs{};
  std::array<int32_t, 5> refAmp{};
  std::array<uint8_t, 2> pnFloat{1, 1};  // per mode: [0] state 2, [1] the others
  int32_t factor = 0;
  int32_t refBin = 0;
  uint8_t NSkipbinsToDetZone = 0;     // kept in 8 bits, as the core keeps it
  uint8_t NBinsInDetZoneDefault = 0;  // kept in 8 bits, as the core keeps it
  int32_t NBins = 0;
  bool enableNoPresenceMinorDetections = false;
  // Rows in the core's order: np/min, np/maj, min/min, min/maj, maj/min, maj/maj; kept in 16 bits.
  std::array<std::array<uint16_t, TREVI_BINS>, 6> thresholds{};
  uint32_t thresholdLength = 0;
  int32_t fftlength = 0;
  int32_t integration_samples = 0;
  std::array<int32_t, 2> detectorType{1, 1};
  bool useTDUntilFrameBufferFilled = true;
  bool useFixedPointFFT = false;
  int32_t fft_window = 0;
  int32_t PwrScaleInFillUp = 1;
  int32_t fft_thr_method = 0;
  std::array<float, 2> min_DopplerFreq{};
  std::array<float, 2> max_DopplerFreq{};
  int32_t InterpolateFreq = 0;
  float PairFreqThresh = 0.0f;
  std::array<float, 2> PairFreqMinMax{};
  std::array<float, 2> SingleFreqMinMax{};
  float ProbFalseDetection = 0.0f;
  int32_t PowerValue = 1;
  float SNR_LowThreshold = 0.0f;
  float MaxPairPowerDiff = 0.0f;
  std::array<int32_t, TREVI_BINS> Noise_avg_high_slow{};
  float amplitudeScaleFactor = 0.0f;
  int32_t useStateFromSource = 0;
  uint32_t StateMachineNodeId = 0;
};

// Doppler window bounds for an FFT of `n` points from frequencies in units where the whole
// spectrum spans 4.0: {low 1, low 2, high 1, high 2}.
std::array<int16_t, 4> PlaceDopplerWindows(uint16_t n, std::array<float, 2> low, std::array<float, 2> high);

class TreviDetector : public FlowNode {
 public:
  explicit TreviDetector(uint32_t nodeId);
  ~TreviDetector() override = default;
  TreviDetector(const TreviDetector&) = delete;
  TreviDetector& operator=(const TreviDetector&) = delete;

  void BuildUp() override;
  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;

  const TreviDetectorParameters& Parameters() const { return params_; }
  const TreviDetectorCore& Core() const { return core_; }
  const TreviDetectorConfig& Config() const { return config_; }
  uint32_t CurrentState() const { return currentState_; }

 private:
  void ReadSection(TreviDetectorParameters& staged, std::optional<uint32_t>& state,
                   const Serialization::ParameterSection* section, bool published) const;

  TreviDetectorParameters params_;
  TreviDetectorConfig config_{};
  TreviDetectorCore core_{};
  uint32_t outputCounter_ = 1;
  uint32_t currentState_ = 0;
  uint32_t previousState_ = 0;
  std::array<uint8_t, 2> rememberedBin_{1, 1};  // minor, major; 1-based
  std::array<uint32_t, 10> firmwareWords_{};
  uint32_t firmwareWordCount_ = 0;
  std::array<std::vector<uint32_t>, 2> planes_;  // packed samples: I low half, Q high half
};

}  // namespace Quillon::Corvane
