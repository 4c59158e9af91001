#pragma once
// "noisemap": the background power of the range-Doppler rows of a "rangeDoppler_*" node (with
// Convert2Pwr), one map row per range bin, and a noise floor (NoiseMapEstimator). Each input row
// yields one frame (SIGNAL_SEMANTIC_NOISEMAP) with the range bin, the bin's map row, the valid flag
// and the map's Doppler bins; with OutputNoiseMap2D the row of the last range bin yields instead a
// frame that also holds the node id, the noise floor and the whole map.
// Needs its parents' frames: noisemap.
//
//   key                                            type         unit  default  valid
//   ManualInitTime                                 Float        s     0        >= 0; time until the map counts as valid
//   UpdateFrequency                                Int32        -     1        >= 1; update every n-th sweep
//   PreInitDyn_bias_dB                             Float        dB    0        bias of the first fill
//   MaxAbsNoiseFloorVal_dB                         Float        dB    0        reference level R
//   MaxRelNoiseFloorVal_dB                         Float        dB    100      noise floor / R upper bound
//   MinRelNoiseFloorVal_dB                         Float        dB    -100     noise floor / R lower bound
//   MaxRelNoiseMapVal_dB                           Float        dB    0        map cell / noise floor upper bound
//   MinRelNoiseMapVal_dB                           Float        dB    0        map cell / noise floor lower bound
//   NoiseMap_SatRatioLim_Up_dB                     Float        dB    0        map cell new / old upper bound
//   NoiseMap_SatRatioLim_Down_dB                   Float        dB    0        map cell new / old lower bound
//   NoiseFloor_SatRatioLim_Up_dB                   Float        dB    0        noise floor new / old upper bound
//   NoiseFloor_SatRatioLim_Down_dB                 Float        dB    0        noise floor new / old lower bound
//   IIR_NoiseMapSteadyStateCnt                     Int32        -     0        >= 0; map weight schedule length
//   IIR_NoiseMapWeight{,0}                         Float        -     0        steady and start map weight
//   IIR_NoiseFloorSteadyStateCnt                   Int32        -     0        >= 0; floor weight schedule length
//   IIR_NoiseFloorWeight{,0}                       Float        -     0        steady and start floor weight
//   NoiseFloorDopplerPerc                          Float[2]     %     0, 100   0 .. 100, ascending: floor Doppler band,
//                                                                              percent of fs/2
//   NoiseFloorRange                                Float[2]     m     0, 100   ascending: floor range interval
//   DopplerVec_Hz                                  Float[4]     Hz    0        map band: two at or below 0, two at or
//                                                                              above 0 (start after end: empty)
//   DopplerVec_Freeze_Hz                           Float[4]     Hz    0        band still updated in frozen bins (its
//                                                                              part within the map band; a Warning with
//                                                                              the first freeze list when it reaches
//                                                                              outside)
//   FreezeWholeDopplerRegion                       Bool         -     false    frozen bins update no cell
//   OutputNoiseMap2D                               Bool         -     false    also emit the whole map once per sweep
//
//   published.key                                  type         unit  default  valid
//   NoiseMapCtrl.{fast,slow}.RangeFreezeIntervals  Float[<=20]  m     none     once set up, from published sets, the
//                                                                              section of the node's chain: up to 10
//                                                                              (start, end) pairs
// plus the range-Doppler section (FPS, FPSDecim, FramesBetweenUpdates, FFTSize) and the noise-map
// control section (EnableSectionizedCtrl). Keys are read until the first row sets the node up; a
// value outside its range, or a list of another length, is refused as it is read (KeyLimits.hpp).
// A row whose range bin the range information does not hold is refused.
//
// After set-up, published sets with a section "NoiseMapCtrl.fast" or "NoiseMapCtrl.slow" (after
// the node's range-Doppler chain) give `RangeFreezeIntervals`: up to 10 pairs (start, end) of
// ranges whose bins stop adapting (or adapt only the freeze band). Such lists come from other
// processes, so a bad list is logged and ignored rather than ending the run.
#include <flatbuffers/flatbuffers.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "Core/Corvane.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Core/RangeInfoWait.hpp"
#include "Nodes/NoiseMap2D/NoiseMapEstimator.hpp"
#include "Nodes/RadarSupport/ChipSettingsCheck.hpp"
#include "Nodes/RadarSupport/Parameter2DHelperBase.hpp"
#include "Nodes/RadarSupport/RadarFrames.hpp"

namespace Quillon::Corvane {

class NoiseMapNode : public FlowNode {
 public:
  static constexpr size_t MaxFreezeValues = 20;

  explicit NoiseMapNode(uint32_t nodeId) : FlowNode(nodeId) {}
  ~NoiseMapNode() override = default;

  void SetParameters(const FlowContext& context, std::span<const uint8_t> parameterSet,
                     std::span<const SectionRef> sections) override;
  ProcessResult Process(std::span<FrameRecord> records, std::span<const uint32_t> inputs, uint32_t dataSlot) override;

  bool IsInitialised() const { return initialised_; }
  const NoiseMapEstimator& Estimator() const { return estimator_; }
  std::span<const uint8_t> FreezeFlags() const { return freezeFlags_; }
  uint64_t UpdatesBeforeInitialised() const { return updatesBeforeInitialised_; }

 private:
  void ReadKeys(std::span<const uint8_t> parameterSet, std::span<const SectionRef> sections);
  void ReadFreezeIntervals(std::span<const uint8_t> parameterSet);
  void initialise();
  void WriteFrame(FrameRecord& own, uint32_t sequenceNumber, uint64_t timestamp, int32_t rangeBin, bool valid,
                  bool mapFrame);

  RangeInfo rangeInfo_;
  RangeInfoWait rangeWait_;  // says once that no frame brought the range information yet
  RangeDopplerHelper rangeDopplerHelper_;
  ChipSettingsCheck chipCheck_;  // [ChipTarn] of its parameters against the frames' chip section
  NoiseMapControllerHelper controllerHelper_;
  NoiseMapEstimator estimator_;
  std::vector<float> freezeIntervals_;
  std::vector<uint8_t> freezeFlags_;
  bool OutputNoiseMap2D = false;
  uint64_t cycle_ = 0;
  uint64_t updatesBeforeInitialised_ = 2;
  std::vector<float> map2D_;
  uint64_t map2DRows_ = 0;
  int32_t UpdateFrequency = 1;
  float ManualInitTime = 0.0f;
  std::array<float, 2> NoiseFloorDopplerPerc{0.0f, 100.0f};
  std::array<float, 2> NoiseFloorRange{0.0f, 100.0f};
  std::array<float, 4> DopplerVec_Hz{};
  std::array<float, 4> DopplerVec_Freeze_Hz{};
  bool FreezeWholeDopplerRegion = false;
  NoiseMapLimits limits_;
  bool rangeInfoSentWithRows_ = false;
  bool rangeInfoSentWithMap_ = false;
  bool initialised_ = false;
  bool freezeBandChecked_ = false;
  uint32_t fftSize_ = 0;
};

}  // namespace Quillon::Corvane
