/*
 * Reads the groups of settings of the range-Doppler chains out of a size-prefixed ParameterSet
 * into the members of each helper. Each SetParameters walks the owner's section refs and asks
 * AcceptSection whether the section's tag passes the selection mode. It reads the keys of each
 * accepted section, so a later section overrides an earlier one. The first accepted tag value
 * settles chosenSemantic, and that choice holds for every later set. IsValid tells the owner
 * whether the members are usable. The range-Doppler helper converts its members to unsigned
 * settings and a carrier code, and the clustering helper checks its limits before taking a set.
 * SettingsFixedAtFirstFrame gathers sizes that a later set would change and refuses that set.
 */
#include "Nodes/RadarSupport/Parameter2DHelperBase.hpp"

#include <algorithm>
#include <bit>
#include <boost/numeric/conversion/cast.hpp>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"
#include "Nodes/RadarSupport/KeyLimits.hpp"
#include "Nodes/RadarSupport/RangeDopplerKinds.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

namespace {

// Scalar keys: element 0 of a value of the key's own type; anything else leaves the member.
void Read(const ser::ParameterSection* section, const char* key, int32_t& member) {
  if (auto v = ser::GetInt32At(ser::FindParameterValue(section, key), 0)) member = *v;
}
void Read(const ser::ParameterSection* section, const char* key, float& member) {
  if (auto v = ser::GetFloatAt(ser::FindParameterValue(section, key), 0)) member = *v;
}
void Read(const ser::ParameterSection* section, const char* key, bool& member) {
  if (auto v = ser::GetBoolAt(ser::FindParameterValue(section, key), 0)) member = *v;
}

// A whole Float vector; another type is reported, an empty value keeps the member.
void ReadVector(const ser::ParameterSection* section, const char* key, std::vector<float>& member) {
  const std::span<const float> values = ser::GetFloatValues(ser::FindParameterValue(section, key));
  // Assigning replaces the whole vector, while an empty value leaves it as it was, so a set can
  // never clear a vector that is already held.
  if (!values.empty()) member.assign(values.begin(), values.end());
}

// An empty vector, or one holding only zeros, gives false.
bool HoldsNonZero(const std::vector<float>& values) {
  for (float v : values)
    if (v != 0.0f) return true;
  return false;
}

}  // namespace

// --- section choice ----------------------------------------------------------------------------

Parameter2DHelperBase::Parameter2DHelperBase(std::span<const SectionRef> nodeSections, uint32_t wanted)
    : sections(nodeSections), wantedSemantic(wanted), selectionMode(wanted != 0 ? SelectFixed : SelectFirstValid) {}

void Parameter2DHelperBase::UseNodeSections(std::span<const SectionRef> nodeSections) {
  // Sections given by the constructor or an earlier call are kept, together with their wanted tag
  // and selection mode.
  if (!sections.empty()) return;
  sections = nodeSections;
  wantedSemantic = 0;
  selectionMode = SelectFirstValid;
}

const ser::ParameterSection* Parameter2DHelperBase::AcceptSection(const ser::ParameterSet* set, uint32_t tagKeyId,
                                                                  uint32_t sectionId) {
  const ser::ParameterSection* section = ser::FindSection(set, sectionId);
  // Only a UInt32 tag counts; read without the type-mismatch message.
  currentSemantic = 0;
  const ser::VariantArray* tag = ser::FindParameterValueById(section, tagKeyId);
  if (tag != nullptr && tag->type() == ser::VariantType::UInt32 && tag->data_uint32() != nullptr &&
      tag->data_uint32()->size() > 0)
    currentSemantic = tag->data_uint32()->Get(0);
  // An unknown tag value, including 0 when there is no tag, rejects the section and leaves the
  // selection state as it was.
  if (!RangeDopplerKindById.contains(currentSemantic)) return nullptr;
  return wantedCategorySemanticFound() ? section : nullptr;
}

// The choice persists across SetParameters calls. With SelectFirstValid and sections tagged slow
// and then fast, the first fixes chosenSemantic to slow and the second is rejected, in this set
// and in every later one.
bool Parameter2DHelperBase::wantedCategorySemanticFound() {
  switch (selectionMode) {
    case SelectFixed:
      if (currentSemantic != wantedSemantic) return false;
      chosenSemantic = wantedSemantic;
      selectionMode = SelectChosen;
      return true;
    case SelectFirstValid:
      chosenSemantic = currentSemantic;
      selectionMode = SelectChosen;
      return true;
    case SelectChosen:
      return currentSemantic == chosenSemantic;
    default:
      ThrowRuntimeError("Not implemented");
  }
}

// chosenSemantic is 0 until a section has been accepted.
bool Parameter2DHelperBase::HasValidChosenSemantic() const { return IsValidRangeDopplerSemantic(chosenSemantic); }

// --- carrier -----------------------------------------------------------------------------------

float CarrierFrequency(int32_t carrierCode, float customFrequency) {
  // Any code not listed below gives 0 Hz.
  switch (carrierCode) {
    case CarrierCodes::EURegion:
      return 7.29e9f;
    case CarrierCodes::OtherRegion:
      return 8.748e9f;
    case CarrierCodes::CustomCarrier:
      return customFrequency;
    default:
      return 0.0f;
  }
}

float CarrierFrequency(const RangeDopplerSettings& settings) {
  return CarrierFrequency(settings.CarrierCode, settings.CustomFrequency);
}

// --- range-Doppler -----------------------------------------------------------------------------

void RangeDopplerHelper::ReadChipSection(const ser::ParameterSet* set) {
  // ChipTarn carries no tag and is read whatever the selection mode, before the tagged sections.
  const ser::ParameterSection* chip = FindStoredSection(set, "ChipTarn");
  if (chip == nullptr) return;
  Read(chip, "FPS", FPS);
  Read(chip, "EURegion", EURegion);
  Read(chip, "PulseWidth", PulseWidth);
  Read(chip, "UseCustomFrequency", UseCustomFrequency);
  Read(chip, "CustomFrequency", CustomFrequency);
}

void RangeDopplerHelper::SetParameters(std::span<const uint8_t> parameterSet) {
  const ser::ParameterSet* set = ParameterSetOf(parameterSet);
  ReadChipSection(set);
  for (const SectionRef& ref : sections) {
    const ser::ParameterSection* section = AcceptSection(set, ser::Fnv1a32(TagKey), ref.section);
    if (section == nullptr) continue;
    Read(section, "FPSDecim", FPSDecim);
    Read(section, "NumFramesInPD", NumFramesInPD);
    Read(section, "FramesBetweenUpdates", FramesBetweenUpdates);
    Read(section, "FramesBeforeStart", FramesBeforeStart);
    Read(section, "FFTSize", FFTSize);
  }
}

bool RangeDopplerHelper::IsValid() {
  // FramesBeforeStart may be 0; its default of -1 marks it as not given, so it must be set
  // explicitly.
  return HasValidChosenSemantic() && FPS != 0.0f && PulseWidth != 0.0f && FPSDecim != 0 && NumFramesInPD != 0 &&
         FramesBetweenUpdates != 0 && FramesBeforeStart >= 0 && FFTSize != 0;
}

std::string RangeDopplerHelper::InvalidText(const std::string& owner) const {
  std::string text = " (" + owner;
  // With no tag chosen, the tagged keys were never read, so only this cause is reported.
  if (!HasValidChosenSemantic()) {
    return text + "no section of the node is tagged " + TagKey +
           " = 0x21F989B2 (rangedoppler.fast) or 0xE9F6F7E1 (rangedoppler.slow) as a UInt32, so FPSDecim, "
           "NumFramesInPD, FramesBetweenUpdates, FramesBeforeStart and FFTSize are not read)";
  }
  std::string chip;
  if (FPS == 0.0f) chip += "FPS";
  if (PulseWidth == 0.0f) chip += std::string(chip.empty() ? "" : ", ") + "PulseWidth";
  std::string tagged;
  auto need = [&tagged](bool missing, const char* key) {
    if (missing) tagged += std::string(tagged.empty() ? "" : ", ") + key;
  };
  need(FPSDecim == 0, "FPSDecim");
  need(NumFramesInPD == 0, "NumFramesInPD");
  need(FramesBetweenUpdates == 0, "FramesBetweenUpdates");
  need(FFTSize == 0, "FFTSize");
  std::string parts;
  if (!chip.empty()) parts += chip + " missing or 0 in section [ChipTarn]";
  if (!tagged.empty()) {
    parts += std::string(parts.empty() ? "" : "; ") + tagged + " missing or 0 in the section tagged " + TagKey + " = " +
             (RangeDopplerKindById.at(chosenSemantic) == RD_FAST ? "rangedoppler.fast" : "rangedoppler.slow");
  }
  if (FramesBeforeStart < 0) {
    parts += std::string(parts.empty() ? "" : "; ") + "FramesBeforeStart missing or negative (" +
             std::to_string(FramesBeforeStart) + ") in the section tagged " + TagKey + ", expected at least 0";
  }
  return text + parts + ")";
}

RadarConfig RangeDopplerHelper::GetRadarConfig() const {
  RadarConfig config;
  config.FPS = FPS;
  config.PulseWidth = PulseWidth;
  // UseCustomFrequency wins over EURegion; EURegion false without a custom frequency selects
  // OtherRegion.
  config.CarrierCode = UseCustomFrequency ? CarrierCodes::CustomCarrier
                       : EURegion         ? CarrierCodes::EURegion
                                          : CarrierCodes::OtherRegion;
  config.CustomFrequency = CustomFrequency;
  return config;
}

RangeDopplerSettings RangeDopplerHelper::GetRangeDopplerConfig() const {
  const RadarConfig radar = GetRadarConfig();
  RangeDopplerSettings settings;
  settings.FPS = radar.FPS;
  settings.PulseWidth = radar.PulseWidth;
  settings.CarrierCode = radar.CarrierCode;
  settings.CustomFrequency = radar.CustomFrequency;
  settings.Semantic = chosenSemantic;
  // One statement each: the first negative count is the one reported.
  settings.NumFramesInPD = NamedCount("NumFramesInPD", NumFramesInPD);
  settings.FPSDecim = NamedCount("FPSDecim", FPSDecim);
  settings.FramesBetweenUpdates = NamedCount("FramesBetweenUpdates", FramesBetweenUpdates);
  settings.FFTSize = NamedCount("FFTSize", FFTSize);
  // An unset FramesBeforeStart (-1) throws here, so the owner should call this only once IsValid
  // holds.
  settings.FramesBeforeStart = NamedCount("FramesBeforeStart", FramesBeforeStart);
  return settings;
}

// --- noise-map control -------------------------------------------------------------------------

void NoiseMapControllerHelper::SetParameters(std::span<const uint8_t> parameterSet) {
  // These values are taken as given, with no limits checked.
  const ser::ParameterSet* set = ParameterSetOf(parameterSet);
  for (const SectionRef& ref : sections) {
    const ser::ParameterSection* section = AcceptSection(set, ser::Fnv1a32(TagKey), ref.section);
    if (section == nullptr) continue;
    Read(section, "EnableDetectorNMapCtrl", EnableDetectorNMapCtrl);
    Read(section, "EnableSectionizedCtrl", EnableSectionizedCtrl);
    Read(section, "NMapCtrlTimeout", NMapCtrlTimeout);
    Read(section, "MaxRangeIntervals", MaxRangeIntervals);
    Read(section, "RangeSectorFreeze", RangeSectorFreeze);
  }
}

// Validity needs only a chosen tag; every member keeps a usable default.
bool NoiseMapControllerHelper::IsValid() { return HasValidChosenSemantic(); }

// --- thresholding ------------------------------------------------------------------------------

void ThresholdParamHelper::SetParameters(std::span<const uint8_t> parameterSet) {
  const ser::ParameterSet* set = ParameterSetOf(parameterSet);
  for (const SectionRef& ref : sections) {
    const ser::ParameterSection* section = AcceptSection(set, ser::Fnv1a32(TagKey), ref.section);
    if (section == nullptr) continue;
    Read(section, "EnableDebug", EnableDebug);
    ReadVector(section, "ThSNR_dB", ThSNR_dB);
    ReadVector(section, "RangeVec", RangeVec);
  }
}

// Both vectors must hold at least one non-zero value, so an empty or all-zero table is invalid.
bool ThresholdParamHelper::IsValid() { return HoldsNonZero(ThSNR_dB) && HoldsNonZero(RangeVec); }

// --- clustering --------------------------------------------------------------------------------

namespace {

// The variance limits: -1 (their default) leaves a limit unset, a given one is a variance.
constexpr KeyLimit kClusteringLimits[] = {
    FloatAtLeast("VarRange_Min", 0.0),
    FloatAtLeast("VarRange_Max", 0.0),
    FloatAtLeast("VarDoppler_Min", 0.0),
    FloatAtLeast("VarDoppler_Max", 0.0),
};

}  // namespace

void ClusteringParameterHelper::SetParameters(std::span<const uint8_t> parameterSet) {
  const ser::ParameterSet* set = ParameterSetOf(parameterSet);
  ClusteringParameterHelper next = *this;  // a refused set changes nothing
  for (const SectionRef& ref : sections) {
    // The choice of tag is also made on the copy, so a refused set leaves the selection state
    // untouched as well.
    const ser::ParameterSection* section = next.AcceptSection(set, ser::Fnv1a32(TagKey), ref.section);
    if (section == nullptr) continue;
    // Limits are checked before any value of this section is read, so a negative variance throws
    // while only the copy has changed.
    CheckKeyLimits(section, kClusteringLimits, owner);
    if (auto v = ser::GetInt32At(ser::FindParameterValue(section, "MaxNumClusters"), 0))
      ser::CheckedUnsignedParameter(next.MaxNumClusters, *v);
    Read(section, "VarRange_Min", next.VarRange_Min);
    Read(section, "VarRange_Max", next.VarRange_Max);
    Read(section, "VarDoppler_Min", next.VarDoppler_Min);
    Read(section, "VarDoppler_Max", next.VarDoppler_Max);
  }
  // The orders are judged on the values after every section has been read. unsetBelow 0 skips a
  // pair that still holds its default -1.
  const KeyOrder orders[] = {
      {"VarRange_Min", next.VarRange_Min, "VarRange_Max", next.VarRange_Max, 0.0},
      {"VarDoppler_Min", next.VarDoppler_Min, "VarDoppler_Max", next.VarDoppler_Max, 0.0},
  };
  CheckKeyOrders(orders, owner);
  *this = next;
}

bool ClusteringParameterHelper::IsValid() {
  // Each limit must be given as at least 0, because the -1 default fails; a NaN passes, since each
  // test is negated.
  return !(VarRange_Min < 0.0f) && !(VarRange_Max < 0.0f) && !(VarDoppler_Min < 0.0f) && !(VarDoppler_Max < 0.0f);
}

RangeDopplerConfig ClusteringParameterHelper::BuildRangeDopplerConfig(int32_t slotIndex, const RangeInfo& rangeInfo,
                                                                      const RangeDopplerSettings& settings) const {
  RangeDopplerConfig config;
  config.mapIndex = slotIndex;
  config.rangeOffset = rangeInfo.RangeOffset;
  config.binLength = rangeInfo.BinLength;
  config.carrierFrequency = CarrierFrequency(settings);
  // For example, FPS 20 and FPSDecim 2 give 10 Hz; with NumFramesInPD 64 the integration time
  // below is 63 / 10 = 6.3 s.
  config.dopplerSampleRate = settings.FPS / static_cast<float>(settings.FPSDecim);
  // The frame count less one in 32-bit unsigned arithmetic (0 frames wraps to 4294967295).
  config.integrationTime = static_cast<float>(settings.NumFramesInPD - 1u) / config.dopplerSampleRate;
  config.pulseWidth = settings.PulseWidth;
  config.dopplerFftSize = settings.FFTSize;
  // bit_width less one is the floor of log2: FFTSize 256 gives 8, and 300 also gives 8.
  config.dopplerFftLog2 = settings.FFTSize == 0 ? 0 : static_cast<int32_t>(std::bit_width(settings.FFTSize)) - 1;
  // The bin count is clamped to INT32_MAX, so the signed cast can never turn negative.
  config.rangeBinCount = static_cast<int32_t>(std::min<uint32_t>(rangeInfo.NumberOfBins, INT32_MAX));
  config.frameSequence = 0;
  config.decimationFactor = rangeInfo.DecimationFactor;
  config.SetVarianceLimits(VarRange_Min, VarRange_Max, VarDoppler_Min, VarDoppler_Max);
  return config;
}

// --- frame-rate decimation ---------------------------------------------------------------------

void FPSDecimHelper::SetParameters(std::span<const uint8_t> parameterSet) {
  const ser::ParameterSet* set = ParameterSetOf(parameterSet);
  for (const SectionRef& ref : sections) {
    const ser::ParameterSection* section = AcceptSection(set, ser::Fnv1a32(TagKey), ref.section);
    if (section == nullptr) continue;
    Read(section, "UseFrameCtrAtOutputRate", UseFrameCtrAtOutputRate);
    Read(section, "WindowType", WindowType);
    Read(section, "FPSDecimFactor", FPSDecimFactor);
    Read(section, "NumFramesToDecimate", NumFramesToDecimate);
    Read(section, "HannboxPercent", HannboxPercent);
    Read(section, "GausswinAlphaFactor", GausswinAlphaFactor);
  }
}

// Needs a chosen tag and both counts non-zero; the window settings keep their defaults.
bool FPSDecimHelper::IsValid() { return HasValidChosenSemantic() && FPSDecimFactor != 0 && NumFramesToDecimate != 0; }

void SettingsFixedAtFirstFrame::Compare(const char* key, int64_t given, uint64_t setUp) {
  // A negative given value never matches. Compare("N", 512, 256) appends "N 512 (set up for 256)",
  // separated by ", " from any earlier entry.
  if (given >= 0 && static_cast<uint64_t>(given) == setUp) return;
  changed_ += (changed_.empty() ? "" : ", ") + std::string(key) + " " + std::to_string(given) + " (set up for " +
              std::to_string(setUp) + ")";
}

bool SettingsFixedAtFirstFrame::Accept(const std::string& prefix, bool published) const {
  if (changed_.empty()) return true;
  const std::string text = prefix + "parameter set refused: " + changed_ + " cannot change after the first frame";
  // An own set throws here; a published set is logged once as a Warning and returns false, so the
  // node keeps its settings.
  if (!published) ThrowFlowConfigurationError(text);
  CVLOG(LogLevel::Warning) << text << "; the node keeps its settings";
  return false;
}

}  // namespace Quillon::Corvane
