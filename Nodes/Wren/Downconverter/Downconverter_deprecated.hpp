#pragma once
// "IF_DownConv_Node": the older multi-channel downconverter. Mixes with cosine and sine tables of
// the fixed carrier (7.875 GHz) and sampling (2.1 GHz) frequencies scaled by AmpScaling, low-pass
// filters, and calibrates per (transmitter t, channel c) with
// AmpPhase_Calib_Re[t K + c] + j AmpPhase_Calib_Im[t K + c].
// Needs its parents' frames: IF_DownConv_Node.
//
//   key                             type     default  valid
//   range_offset                    Float    0.0      RangeOffset of the range information written
//   LP_filter                       Float[]  empty    1 to 10 taps, natural order
//   channel_count                   Int32    0        1 or 2 transmitters in use (needed at BuildUp)
//   AmpScaling                      Float    1.0      gain of the mixing tables
//   UseCustomCalibrationParameters  Bool     false    keep the calibration, ignore frames' state changes
//   AmpPhase_Calib_Re, _Im          Float[]  empty    at most 4 each; also from section 0x1DA26946 of
//                                                     any set given, frames' state changes included
//
// Input: SIGNAL_SEMANTIC_RADAR_WREN with RF Float [channels, samples] (samples at most 192) and the
// masks; channels and samples are fixed by the first frame, a later frame of another size is
// refused ("number of rangebins has changed"). Output: the masks copied and BBIQ Float
// [channels, 2, samples], rows of channels not recorded zero; the first output frame of each
// transmitter carries the range information.
#include <boost/container/static_vector.hpp>
#include <cstdint>
#include <span>
#include <vector>

#include "Core/Corvane.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Nodes/Wren/Downconverter/FirFilter.hpp"

namespace Quillon::Corvane {

class DownconverterDeprecated : public FlowNode {
 public:
  static constexpr size_t MaxSamples = 192;
  static constexpr float SamplingFrequency = 0x1.f4add4p+30f;  // 2.1e9 Hz, float bits 0x4EFA56EA
  static constexpr float CarrierFrequency = 0x1.d562f6p+32f;   // 7.875e9 Hz, float bits 0x4FEAB17B

  explicit DownconverterDeprecated(uint32_t nodeId) : FlowNode(nodeId) {}
  ~DownconverterDeprecated() override = default;

  void BuildUp() override;
  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;

  std::span<const float> CosineTable() const { return cosine_; }
  std::span<const float> SineTable() const { return sine_; }

 private:
  // Reads the set; a refused value throws FlowConfigurationError and leaves every setting as it was.
  void ApplyParameters(std::span<const uint8_t> parameterSet, std::span<const SectionRef> sections);

  struct Settings {
    bool UseCustomCalibrationParameters = false;
    std::vector<float> AmpPhase_Calib_Re;
    std::vector<float> AmpPhase_Calib_Im;
    int32_t channel_count = 0;
    float range_offset = 0.0f;
    float AmpScaling = 1.0f;
    std::vector<float> LP_filter;
  };

  Settings settings_;
  std::vector<float> cosine_;
  std::vector<float> sine_;
  FirFilter filter_;
  bool initialised_ = false;
  boost::container::static_vector<bool, 2> rangeWritten_;
  RangeInfo rangeInfo_;
  size_t channels_ = 0;
};

}  // namespace Quillon::Corvane
