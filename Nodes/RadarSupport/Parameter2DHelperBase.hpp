#pragma once
// Parameter helpers of the two range-Doppler chains. A flow runs a fast and a slow chain side by
// side; their nodes share groups of settings and each node must take the group of its own chain.
// A helper scans its owner's sections, settles on the first whose tag (e.g. `__semantic_rd`)
// names the chain it wants, and keeps that section's values in plain members the owner reads.
//
// Tag values: 0x21F989B2 "rangedoppler.fast" (RD_FAST), 0xE9F6F7E1 "rangedoppler.slow" (RD_SLOW),
// given as UInt32; a tag of another type, or any other value, leaves the section unread.
//
// Section choice, per entry of `sections`, by `selectionMode`:
//   SelectFixed      accept the wanted tag value only; then switch to SelectChosen
//   SelectFirstValid accept the first valid tag value; then switch to SelectChosen
//   SelectChosen     accept the chosen tag value only
// Every accepted section is read in turn, so a later one overrides an earlier one. Scalar keys
// take element 0 of a value of their own type; any other value is ignored silently.
//
// RangeDopplerHelper, tag `__semantic_rd`
//   section ChipTarn (stored id 0x1CA267B3, or "ChipTarn" as a text parameter file names it):
//   FPS                  Float  frames/s   0
//   EURegion             Bool              true    carrier 7.29 GHz (code 3) else 8.748 GHz (code 4)
//   PulseWidth           Float             0
//   UseCustomFrequency   Bool              false   carrier CustomFrequency (code 10)
//   CustomFrequency      Float  Hz         0
//   tagged section:
//   FPSDecim             Int32             0       valid: != 0
//   NumFramesInPD        Int32  frames     0       valid: != 0
//   FramesBetweenUpdates Int32  frames     0       valid: != 0
//   FramesBeforeStart    Int32  frames     -1      valid: >= 0
//   FFTSize              Int32             0       valid: != 0
// NoiseMapControllerHelper, tag `__semantic_nmapCtrl`
//   EnableDetectorNMapCtrl Bool false; EnableSectionizedCtrl Bool true; NMapCtrlTimeout Int32 0;
//   MaxRangeIntervals Int32 0; RangeSectorFreeze Float 0
// ThresholdParamHelper, tag `__semantic_thresholding`
//   EnableDebug Bool false; ThSNR_dB Float[] dB; RangeVec Float[] m (valid: each holds a non-zero)
// ClusteringParameterHelper, tag `__semantic_cluster`
//   MaxNumClusters Int32 >= 0; VarRange_Min, VarRange_Max, VarDoppler_Min, VarDoppler_Max Float,
//   -1 (unset; valid: none below 0). A given limit below 0, or a minimum above its maximum (both
//   given), is refused (KeyLimits.hpp).
// FPSDecimHelper, tag `__semantic_fpsdecim`
//   UseFrameCtrAtOutputRate Bool false; WindowType Int32 0; FPSDecimFactor Int32 0 (valid: != 0);
//   NumFramesToDecimate Int32 0 (valid: != 0); HannboxPercent Float 0; GausswinAlphaFactor Float 0
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Core/Corvane.hpp"
#include "Nodes/RadarDSP_Legacy/RadarRecords.hpp"
#include "Nodes/RadarSupport/RangeDopplerKinds.hpp"
#include "Nodes/RadarSupport/RegisterParameterAdapter.hpp"

namespace Quillon::Serialization {
struct ParameterSet;
struct ParameterSection;
}  // namespace Quillon::Serialization

namespace Quillon::Corvane {

struct RangeInfo;

class Parameter2DHelperBase {
 public:
  enum SelectionMode : int32_t {
    SelectFixed = 0,
    SelectFirstValid = 1,
    SelectChosen = 2,
  };

  // No sections yet: the owner hands its own over with UseNodeSections.
  Parameter2DHelperBase() = default;
  // Fixed to `wantedSemantic`, or the first valid tag when it is 0.
  Parameter2DHelperBase(std::span<const SectionRef> nodeSections, uint32_t wanted);
  virtual ~Parameter2DHelperBase() = default;

  // One size-prefixed ParameterSet, valid only during the call.
  virtual void SetParameters(std::span<const uint8_t> parameterSet) = 0;
  virtual bool IsValid() = 0;

  // For owners that embed the helper: while it has no sections, take the node's and choose the
  // first valid tag. Once it has sections this does nothing.
  void UseNodeSections(std::span<const SectionRef> nodeSections);

  std::span<const SectionRef> sections;
  uint32_t chosenSemantic = 0;   // tag value settled on; 0 none yet
  uint32_t currentSemantic = 0;  // tag value of the section being examined
  uint32_t wantedSemantic = 0;   // 0 any
  int32_t selectionMode = SelectFirstValid;
  // The owner's refusal prefix (NodeErrorPrefix), naming it in refused values; empty: the node
  // whose parameters are read on this thread.
  std::string owner;

 protected:
  // The section `sectionId` of `set` when its tag `tagKeyId` passes the choice, else null.
  const Serialization::ParameterSection* AcceptSection(const Serialization::ParameterSet* set, uint32_t tagKeyId,
                                                       uint32_t sectionId);
  // Whether `currentSemantic` passes the selection mode; settles the choice on the first pass.
  bool wantedCategorySemanticFound();
  // Valid chosen semantic: 0 is silently invalid, an unknown id logs an Error.
  bool HasValidChosenSemantic() const;
};

// Carrier codes of the radar chip.
namespace CarrierCodes {
constexpr int32_t EURegion = 3;        // 7.29 GHz
constexpr int32_t OtherRegion = 4;     // 8.748 GHz
constexpr int32_t CustomCarrier = 10;  // CustomFrequency
}  // namespace CarrierCodes

// The carrier of a code in Hz (single precision); 0 for a code not listed above.
float CarrierFrequency(int32_t carrierCode, float customFrequency);

struct RadarConfig {
  float FPS = 0.0f;
  float PulseWidth = 0.0f;
  int32_t CarrierCode = 0;
  float CustomFrequency = 0.0f;
};
static_assert(sizeof(RadarConfig) == 16);

struct RangeDopplerSettings {
  float FPS = 0.0f;
  float PulseWidth = 0.0f;
  int32_t CarrierCode = 0;
  float CustomFrequency = 0.0f;
  uint64_t Semantic = 0;  // the chosen tag value
  uint32_t NumFramesInPD = 0;
  uint32_t FPSDecim = 0;
  uint32_t FramesBetweenUpdates = 0;
  uint32_t FFTSize = 0;
  uint32_t FramesBeforeStart = 0;
};

float CarrierFrequency(const RangeDopplerSettings& settings);

class RangeDopplerHelper : public Parameter2DHelperBase, public RegisterParameter::Adapter {
 public:
  static constexpr const char* TagKey = "__semantic_rd";

  using Parameter2DHelperBase::Parameter2DHelperBase;
  void SetParameters(std::span<const uint8_t> parameterSet) override;
  bool IsValid() override;

  RadarConfig GetRadarConfig() const;
  // What makes the helper not valid, for the owner's refusal: "(" + `owner` + the keys missing or
  // refused, each with its section and what it needs + ")".
  std::string InvalidText(const std::string& owner) const;
  // Throws boost::numeric::negative_overflow for the first negative count, in the order
  // NumFramesInPD, FPSDecim, FramesBetweenUpdates, FFTSize, FramesBeforeStart; its text goes on
  // with the key and the value ("bad numeric conversion: negative overflow (key FFTSize, value -16)").
  RangeDopplerSettings GetRangeDopplerConfig() const;

  float FPS = 0.0f;
  bool EURegion = true;
  bool UseCustomFrequency = false;
  float PulseWidth = 0.0f;
  float CustomFrequency = 0.0f;
  int32_t FPSDecim = 0;
  int32_t NumFramesInPD = 0;
  int32_t FFTSize = 0;
  int32_t FramesBetweenUpdates = 0;
  int32_t FramesBeforeStart = -1;

 private:
  void ReadChipSection(const Serialization::ParameterSet* set);
};

// The sizes a node fixed at its first frame, against a set that came later: every key given another
// value is named, and a set that changes any is refused whole, never taken in part or ignored.
class SettingsFixedAtFirstFrame {
 public:
  void Compare(const char* key, int64_t given, uint64_t setUp);
  // Whether the set may be taken. A node's own set that changes a size throws
  // FlowConfigurationError; a published one (no section refs: it arrives in the middle of another
  // node's Process) is refused with one Warning and the run goes on.
  bool Accept(const std::string& prefix, bool published) const;

 private:
  std::string changed_;
};

class NoiseMapControllerHelper : public Parameter2DHelperBase, public RegisterParameter::Adapter {
 public:
  static constexpr const char* TagKey = "__semantic_nmapCtrl";

  using Parameter2DHelperBase::Parameter2DHelperBase;
  void SetParameters(std::span<const uint8_t> parameterSet) override;
  bool IsValid() override;

  bool EnableDetectorNMapCtrl = false;
  bool EnableSectionizedCtrl = true;
  int32_t MaxRangeIntervals = 0;
  int32_t NMapCtrlTimeout = 0;
  float RangeSectorFreeze = 0.0f;
};

class ThresholdParamHelper : public Parameter2DHelperBase, public RegisterParameter::Adapter {
 public:
  static constexpr const char* TagKey = "__semantic_thresholding";

  using Parameter2DHelperBase::Parameter2DHelperBase;
  void SetParameters(std::span<const uint8_t> parameterSet) override;
  bool IsValid() override;

  std::vector<float> ThSNR_dB;
  std::vector<float> RangeVec;
  bool EnableDebug = false;
};

class ClusteringParameterHelper : public Parameter2DHelperBase, public RegisterParameter::Adapter {
 public:
  static constexpr const char* TagKey = "__semantic_cluster";

  using Parameter2DHelperBase::Parameter2DHelperBase;
  void SetParameters(std::span<const uint8_t> parameterSet) override;
  bool IsValid() override;
  // The geometry of the map of range-Doppler slot `slotIndex` (0 slow, 1 fast) from the incoming
  // range information, the chain's range-Doppler settings and this helper's variance limits.
  RangeDopplerConfig BuildRangeDopplerConfig(int32_t slotIndex, const RangeInfo& rangeInfo,
                                             const RangeDopplerSettings& settings) const;

  uint32_t MaxNumClusters = 0;
  float VarRange_Min = -1.0f;
  float VarRange_Max = -1.0f;
  float VarDoppler_Min = -1.0f;
  float VarDoppler_Max = -1.0f;
};

class FPSDecimHelper : public Parameter2DHelperBase, public RegisterParameter::Adapter {
 public:
  static constexpr const char* TagKey = "__semantic_fpsdecim";

  using Parameter2DHelperBase::Parameter2DHelperBase;
  void SetParameters(std::span<const uint8_t> parameterSet) override;
  bool IsValid() override;

  bool UseFrameCtrAtOutputRate = false;
  int32_t FPSDecimFactor = 0;
  int32_t WindowType = 0;
  int32_t NumFramesToDecimate = 0;
  float HannboxPercent = 0.0f;
  float GausswinAlphaFactor = 0.0f;
};

}  // namespace Quillon::Corvane
