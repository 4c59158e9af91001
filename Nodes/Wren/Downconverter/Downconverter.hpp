#pragma once
// "IF_DownConv_Node_ulpp": multi-channel IF sample frames to calibrated baseband I/Q. Per recorded
// receive channel the real samples are mixed down by a quarter of the sampling rate (x[n] j^n),
// both rows are low-pass filtered, and the result is multiplied by the complex calibration factor
// of (transmitter t, channel c): AmpPhase_Calib_Re[t K + c] + j AmpPhase_Calib_Im[t K + c], K the
// frame's channel count.
// Needs its parents' frames: IF_DownConv_Node_ulpp.
//
//   key                             type      default  valid
//   InitialiseOnTxRxChange          Bool      false    true: initialise on every frame with state changes
//   InitialisingTxRxSet             Int32     0        false above: initialise while this set is not
//                                                      (none of SupportedTxRxSets: every frame; Warning)
//   SupportedTxRxSets               Int32[]   [0]      at most 2 TxRx sets, picked by ModePresetIndex
//   LP_filter                       Float[]   empty    1 to 10 taps, natural order (needed to initialise)
//   UseCustomCalibrationParameters  Bool      false    keep the calibration, ignore frames' state changes
// and, from any section of any set given (frames' state changes included):
//   section "ModeChange":  ModePresetIndex (Int32), index into SupportedTxRxSets
//   section 0x1DA26946:    AmpPhase_Calib_Re, AmpPhase_Calib_Im (Float[], at most 4 each)
//
// Input: SIGNAL_SEMANTIC_RADAR_WREN with RF Float [channels, samples] (samples a multiple of 4) and
// the masks. Output: the masks copied and BBIQ Float [channels, 2, samples]; rows of channels that
// were not recorded are zeros. A frame before the first initialisation is dropped (Break).
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "Core/Corvane.hpp"
#include "Nodes/RadarSupport/WrenBBFrameHelper.hpp"
#include "Nodes/Wren/Downconverter/FirFilter.hpp"

namespace Quillon::Corvane {

namespace WrenCalibration {
constexpr uint32_t Section = 0x1DA26946u;
constexpr uint32_t Re = 0xE97B8E84u;  // AmpPhase_Calib_Re
constexpr uint32_t Im = 0x015FDDCFu;  // AmpPhase_Calib_Im
constexpr size_t Capacity = 4;
}  // namespace WrenCalibration

// x[n] j^n into the I and Q rows (n counted from 0); x.size() a multiple of 4.
void QuarterRateMix(std::span<const float> x, float* i, float* q);
// (I + jQ) (re + j im) over both rows in place.
void ComplexScale(std::span<float> i, std::span<float> q, float re, float im);

class Downconverter : public FlowNode {
 public:
  static constexpr size_t MaxTaps = FirFilter::MaxTaps;
  static constexpr size_t MaxSupportedSets = 2;

  explicit Downconverter(uint32_t nodeId) : FlowNode(nodeId), helper_(nodeId) {}
  ~Downconverter() override = default;

  void BuildUp() override;
  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;

  int32_t CurrentTxRxSet() const { return currentSet_; }
  const WrenBBFrameHelper& Helper() const { return helper_; }
  uint32_t InitialisationCount() const { return initialisations_; }

 private:
  // Reads the set; a refused value throws FlowConfigurationError and leaves every setting as it was.
  void ApplyParameters(std::span<const uint8_t> parameterSet, std::span<const SectionRef> sections);

  struct Settings {
    bool UseCustomCalibrationParameters = false;
    bool InitialiseOnTxRxChange = false;
    std::vector<float> LP_filter;
    std::vector<float> AmpPhase_Calib_Re;
    std::vector<float> AmpPhase_Calib_Im;
    std::vector<int32_t> SupportedTxRxSets{0};
    int32_t InitialisingTxRxSet = 0;
    int32_t ModePresetIndex = 0;
  };

  void Initialise();

  Settings settings_;
  FirFilter filter_;
  WrenBBFrameHelper helper_;
  std::map<int32_t, bool> initialised_;
  int32_t currentSet_ = 0;
  uint32_t initialisations_ = 0;
};

}  // namespace Quillon::Corvane
