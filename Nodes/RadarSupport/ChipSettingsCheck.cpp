/*
 * Holds a node's chip settings against the ChipTarn section in a frame's state changes and logs
 * one Warning per differing key. Check sends a frame first through FirstLook, which remembers four
 * records with their revisions. It then goes to Compare, which looks keys up by their Fnv1a32 id.
 * The warned_ bits are shared across all frames: once a key has warned, it is neither logged nor
 * looked up again.
 */
#include "Nodes/RadarSupport/ChipSettingsCheck.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"
#include "Nodes/RadarSupport/Parameter2DHelperBase.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

namespace {

// The shortest text that reads back as the same float ("64", "40.5", "8.748e+09").
std::string FloatText(float value) {
  // Tries 6 to 9 significant digits and keeps the first text that reads back equal, since 9 digits
  // round-trip any finite float. Example: 40.5 reads back at 6 digits as "40.5". A NaN never
  // compares equal, so it keeps its 9-digit text.
  char text[32];
  for (int digits = 6; digits <= 9; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(value));
    if (std::strtof(text, nullptr) == value) break;
  }
  return text;
}

std::string CarrierText(int32_t code, float customFrequency) {
  switch (code) {
    case CarrierCodes::EURegion:
      return "7.29 GHz (EURegion true)";
    case CarrierCodes::OtherRegion:
      return "8.748 GHz (EURegion false)";
    case CarrierCodes::CustomCarrier:
      return FloatText(customFrequency) + " Hz (UseCustomFrequency, CustomFrequency)";
    default:
      return "carrier code " + std::to_string(code);
  }
}

// The frame's CenterFreq code with its carrier where the code has a known one.
std::string CenterFreqText(int32_t code) {
  // CarrierFrequency with fallback 0 serves as the test for a known carrier: a code without one
  // prints alone.
  const float carrier = CarrierFrequency(code, 0.0f);
  if (code == CarrierCodes::CustomCarrier || carrier == 0.0f) return std::to_string(code);
  return std::to_string(code) + " (" + (code == CarrierCodes::EURegion ? "7.29" : "8.748") + " GHz)";
}

// Whether the frames' CenterFreq code gives another carrier than the node's; nullopt when it cannot
// be told (a custom carrier against a code of unknown frequency).
std::optional<bool> CarrierDiffers(int32_t frameCode, int32_t nodeCode, float customFrequency) {
  // A custom frequency is compared exactly against the frequency of code 3 or 4, and any other
  // frame code gives nullopt. In every other case the codes themselves are compared.
  if (nodeCode == CarrierCodes::CustomCarrier) {
    if (frameCode != CarrierCodes::EURegion && frameCode != CarrierCodes::OtherRegion) return std::nullopt;
    return CarrierFrequency(frameCode, 0.0f) != customFrequency;
  }
  return frameCode != nodeCode;
}

}  // namespace

HeldChipSettings HeldChipSettingsOf(const RangeDopplerHelper& helper) {
  HeldChipSettings held;
  // An FPS of 0 stays unset, so Compare skips it; the carrier is always held.
  if (helper.FPS != 0.0f) held.fps = helper.FPS;
  const RadarConfig radar = helper.GetRadarConfig();
  held.carrierCode = radar.CarrierCode;
  held.customFrequency = radar.CustomFrequency;
  return held;
}

bool ChipSettingsCheck::FirstLook(const FrameRecord& record) {
  // A known record counts again only after its revision changed. An unknown record overwrites the
  // slots in turn: a fifth record evicts the first, which then counts as new when it comes back.
  for (Seen& seen : seen_) {
    if (seen.record != &record) continue;
    if (seen.revision == record.revision) return false;
    seen.revision = record.revision;
    return true;
  }
  seen_[nextSeen_] = {&record, record.revision};
  nextSeen_ = (nextSeen_ + 1) % seen_.size();
  return true;
}

void ChipSettingsCheck::Compare(FrameRecord& record, std::string_view typeName, uint32_t nodeId,
                                const HeldChipSettings& held) {
  Compare(ser::GetStateChanges(record), typeName, nodeId, held);
}

void ChipSettingsCheck::Compare(const ser::ParameterSet* stateChanges, std::string_view typeName, uint32_t nodeId,
                                const HeldChipSettings& held) {
  const ser::ParameterSection* chip = FindStoredSection(stateChanges, "ChipTarn");
  if (chip == nullptr) return;
  const auto warn = [&](Key key, const std::string& name, const std::string& given, const std::string& own) {
    // The bit is set before logging, so each key warns at most once per check object, whatever
    // frames follow.
    if ((warned_ & key) != 0) return;
    warned_ |= key;
    CVLOG(LogLevel::Warning) << NodeErrorPrefix(typeName, nodeId) << "the frames' chip section gives ChipTarn." << name
                             << " " << given << ", the node's parameters " << own << "; the node goes on with " << own;
  };
  // Looked up by id: the frame's keys are not the node's, no warning of a mistyped value.
  const auto value = [chip](const char* key) { return ser::FindParameterValueById(chip, ser::Fnv1a32(key)); };
  const auto integer = [&](const char* key) -> std::optional<int32_t> {
    const ser::VariantArray* v = value(key);
    // Only Int32 arrays count; a key stored with another type is not compared.
    if (v == nullptr || v->type() != ser::VariantType::Int32) return std::nullopt;
    return ser::GetInt32At(v, 0);
  };

  // Testing the bit first spares the lookup once FPS has warned; the two rates are compared
  // exactly, with no tolerance.
  if (held.fps && (warned_ & Fps) == 0) {
    const ser::VariantArray* v = value("FPS");
    if (v != nullptr && v->type() == ser::VariantType::Float) {
      if (const auto fps = ser::GetFloatAt(v, 0); fps && *fps != *held.fps)
        warn(Fps, "FPS", FloatText(*fps), FloatText(*held.fps));
    }
  }
  if (held.carrierCode && (warned_ & Carrier) == 0) {
    if (const auto code = integer("CenterFreq")) {
      // A carrier that cannot be told apart (nullopt) counts as equal.
      if (CarrierDiffers(*code, *held.carrierCode, held.customFrequency).value_or(false))
        warn(Carrier, "CenterFreq", CenterFreqText(*code),
             "carrier " + CarrierText(*held.carrierCode, held.customFrequency));
    }
  }
  const auto compareInteger = [&](Key key, const char* name, const std::optional<int32_t>& own) {
    if (!own || (warned_ & key) != 0) return;
    if (const auto given = integer(name); given && *given != *own)
      warn(key, name, std::to_string(*given), std::to_string(*own));
  };
  compareInteger(BytesPerCounter, "BytesPerCounter", held.bytesPerCounter);
  compareInteger(Iterations, "Iterations", held.iterations);
  compareInteger(PulsesPerStep, "PulsesPerStep", held.pulsesPerStep);
}

}  // namespace Quillon::Corvane
