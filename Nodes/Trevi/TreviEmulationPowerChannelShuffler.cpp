/*
 * Merges the decimated outputs of two parents into one [2, bins, 2] float array, written under the
 * ZORB array id. SetParameters reads the chip settings and the node's own section, and BuildUp
 * validates them. On each call, Process checks both inputs, learns each parent's integration
 * through ScanStateChanges, copies each parent's two [2, bins] rows into channels_, optionally
 * rescales them, and writes the merged frame into the data slot. Ready, First and Second are
 * shared state: once Ready is set, later frames reuse the same parent order and integration
 * factors without rescanning.
 */
#include "Nodes/Trevi/TreviEmulationPowerChannelShuffler.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/NodeRegistration.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Nodes/RadarFormats/RadarSemantics.hpp"
#include "Nodes/Trevi/TreviEmulationDecimator.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;
using namespace TreviEmulationIds;

namespace {

constexpr const char* kName = "TreviEmulationPowerChannelShuffler";
constexpr const char* kMissing =
    "TreviEmulationPowerChannelShuffler expected signal SIGNAL_SEMANTIC_TARN / ARRAY_SEMANTIC_BBIQ_FLOAT32 for 2 "
    "channels.";

// Looks up the key and returns it only when its stored type matches. A null section, a missing key
// or another type all give null, so callers keep their defaults.
const ser::VariantArray* Typed(const ser::ParameterSection* section, const char* key, ser::VariantType type) {
  const ser::VariantArray* v = section ? ser::FindParameterValue(section, key) : nullptr;
  return v != nullptr && v->type() == type ? v : nullptr;
}
// Gives element i of an Int32 array, or nullopt when the array, its int32 data or that index is
// missing. Together with Typed, this lets any key be absent without error.
std::optional<int32_t> Int32Element(const ser::VariantArray* v, uint32_t i) {
  if (v == nullptr || v->data_int32() == nullptr || v->data_int32()->size() <= i) return std::nullopt;
  return v->data_int32()->Get(i);
}

constexpr NodeErrorPrefixOf Prefix{kName};

}  // namespace

TreviEmulationPowerChannelShuffler::TreviEmulationPowerChannelShuffler(uint32_t nodeId) : FlowNode(nodeId) {}

void TreviEmulationPowerChannelShuffler::SetParameters(const FlowContext& /*context*/,
                                                       std::span<const uint8_t> parameterSet,
                                                       std::span<const SectionRef> sections) {
  // Exactly one section reference, the node's own section, is required; any other count leaves
  // every field at its previous value.
  if (sections.size() != 1) {
    CVLOG(LogLevel::Error) << "TreviEmulationPowerChannelShuffler node needs parameter section name";
    return;
  }
  // Fewer than 8 bytes cannot hold a flatbuffers size prefix plus root offset, so such sets are
  // ignored.
  if (parameterSet.size() < 8) return;
  const auto* set = ser::GetSizePrefixedRoot<ser::ParameterSet>(parameterSet.data());
  if (set == nullptr || set->array() == nullptr) return;
  // Chip keys come from the section named ChipTarn, not from the own section. Each DACRange bound
  // is read separately, so a one-element array changes only the lower bound.
  const ser::ParameterSection* chip = FindStoredSection(set, "ChipTarn");
  if (chip != nullptr) {
    const auto* dac = Typed(chip, "DACRange", ser::VariantType::Int32);
    if (auto v = Int32Element(dac, 0)) DACRange[0] = *v;
    if (auto v = Int32Element(dac, 1)) DACRange[1] = *v;
    if (auto v = Int32Element(Typed(chip, "Iterations", ser::VariantType::Int32), 0)) Iterations = *v;
    if (auto v = Int32Element(Typed(chip, "PulsesPerStep", ser::VariantType::Int32), 0)) PulsesPerStep = *v;
  }
  // RangeDecimFactor and ReverseNormalization come only from the first listed section;
  // ReverseNormalization is true for any nonzero stored value.
  if (const auto* own = ser::FindSection(set, sections[0].section)) {
    if (auto v = Int32Element(Typed(own, "RangeDecimFactor", ser::VariantType::Int32), 0)) RangeDecimFactor = *v;
    const auto* reverse = Typed(own, "ReverseNormalization", ser::VariantType::Bool);
    if (reverse && reverse->data_bool() && reverse->data_bool()->size() > 0)
      ReverseNormalization = reverse->data_bool()->Get(0) != 0;
  }
}

void TreviEmulationPowerChannelShuffler::BuildUp() {
  CVLOG(LogLevel::Info) << "buildup TreviEmulationPowerChannelShuffler";
  CVLOG(LogLevel::Info) << "TreviEmulationPowerChannelShuffler.DACRange = " << DACRange[0] << " - " << DACRange[1];
  CVLOG(LogLevel::Info) << "TreviEmulationPowerChannelShuffler.Iterations = " << Iterations;
  CVLOG(LogLevel::Info) << "TreviEmulationPowerChannelShuffler.PPS = " << PulsesPerStep;
  CVLOG(LogLevel::Info) << "TreviEmulationPowerChannelShuffler.RangeDecimFactor = " << RangeDecimFactor;
  CVLOG(LogLevel::Info) << "TreviEmulationPowerChannelShuffler.ReverseNormalization = "
                        << (ReverseNormalization ? 1 : 0);
  // A zero factor is refused here because Process takes the bin count modulo it.
  if (RangeDecimFactor == 0)
    ThrowFlowConfigurationError(Prefix(id) + "RangeDecimFactor is unset or 0; it must divide the number of bins");
  // This is only a warning: with either value at 0, every product in ScanStateChanges is 0, Ready
  // stays false and each Process returns Break.
  if (Iterations == 0 || PulsesPerStep == 0) {
    CVLOG(LogLevel::Warning) << Prefix(id) << (Iterations == 0 ? "Iterations" : "PulsesPerStep")
                             << " of section ChipTarn (id 0x1CA267B3) is 0: the integration is 0 and the node "
                                "never gets ready";
  }
}

bool TreviEmulationPowerChannelShuffler::ScanStateChanges(std::span<FrameRecord> records,
                                                          std::span<const uint32_t> inputs) {
  // Scans both parents. A parent without state changes keeps its previous FramesPerParent (0 at
  // first) and skips the order update for that pass.
  for (size_t i = 0; i < 2; ++i) {
    const ser::ParameterSet* changes = ser::GetStateChanges(records[inputs[i]]);
    if (changes == nullptr) {
      CVLOG(LogLevel::Warning) << "No state changes found...";
      continue;
    }
    if (const auto* section = ser::FindSection(changes, kSectionDecimation))
      if (auto v = Int32Element(Typed(section, "NumFramesToDecimate", ser::VariantType::Int32), 0))
        FramesPerParent[i] = *v;
    // In 64 bits: the int32 product overflows for large chip settings.
    const int64_t product = static_cast<int64_t>(FramesPerParent[i]) * PulsesPerStep * Iterations;
    // Example: NumFramesToDecimate 4, PulsesPerStep 16 and Iterations 8 give 512, which times 1024
    // is an integration of 524288. A parent whose section is missing keeps FramesPerParent 0, so
    // its integration is 0.
    IntegrationPerParent[i] = static_cast<float>(product) * 1024.0f;
    // The parent that integrated fewer frames becomes First (output channel 0). On a tie, or while
    // parent 1's count is still 0, parent 1 is First; the comparison after parent 1's scan
    // decides.
    if (FramesPerParent[0] < FramesPerParent[1]) {
      First = 0;
      Second = 1;
    } else {
      First = 1;
      Second = 0;
    }
  }
  // Ready latches: once both integrations are nonzero, Process never calls this again, so later
  // state changes alter neither the factors nor the order.
  Ready = IntegrationPerParent[0] != 0.0f && IntegrationPerParent[1] != 0.0f && First >= 0 && Second >= 0;
  return Ready;
}

ProcessResult TreviEmulationPowerChannelShuffler::Process(std::span<FrameRecord> records,
                                                          std::span<const uint32_t> inputs, uint32_t dataSlot) {
  if (inputs.empty()) return ProcessResult::Break;
  // Only nonzero chip settings are handed to the check; a zero value stays unset in
  // HeldChipSettings.
  chipCheck_.Check(records, inputs, kName, id, [this] {
    HeldChipSettings held;
    if (Iterations != 0) held.iterations = Iterations;
    if (PulsesPerStep != 0) held.pulsesPerStep = PulsesPerStep;
    return held;
  });
  // This comes after the chip check, so a single input is still checked before Break.
  if (inputs.size() != 2) {
    CVLOG(LogLevel::Info) << "TreviEmulationPowerChannelShuffler needs both low/high power channels to do the lord's "
                             "work. ";
    return ProcessResult::Break;
  }
  for (uint32_t slot : inputs) records[slot].RefuseRawBuffer(kName, id, slot);
  // The scan repeats on each frame until it succeeds; until then each frame ends in Break with no
  // output.
  if (!Ready && !ScanStateChanges(records, inputs)) {
    CVLOG(LogLevel::Info) << "State changes not received correctly.";
    return ProcessResult::Break;
  }
  // First and Second index into inputs, so First = 1 reads the second listed parent.
  const ser::SignalFrame* firstFrame = records[inputs[static_cast<size_t>(First)]].GetSignalFrame();
  const ser::SignalFrame* secondFrame = records[inputs[static_cast<size_t>(Second)]].GetSignalFrame();
  if (firstFrame == nullptr || secondFrame == nullptr) return ProcessResult::Break;  // nothing produced yet
  const auto a = ser::GetSignalHelper<ser::VariantType::Float>(firstFrame, RadarSemantics::kSignalRadarTarn,
                                                               RadarSemantics::kArrayBbiqFloat32);
  const auto c = ser::GetSignalHelper<ser::VariantType::Float>(secondFrame, RadarSemantics::kSignalRadarTarn,
                                                               RadarSemantics::kArrayBbiqFloat32);
  if (a.data.empty() || c.data.empty()) ThrowFlowProcessError(kMissing);
  if (a.shape.size() < 2)
    ThrowFlowProcessError(Prefix(id) + "the first channel's array has " + std::to_string(a.shape.size()) +
                          " dimensions; need [2, bins]");
  // The first channel's bin count sizes the output. The second channel must have at least as many
  // bins, and any extra bins are not copied.
  const int64_t bins = a.shape[1];
  if (bins % RangeDecimFactor != 0)  // RangeDecimFactor is never 0 after build-up
    ThrowFlowProcessError("Range decimation factor is not a factor of the number of bins");
  const size_t n = 2 * static_cast<size_t>(bins);
  if (a.data.size() < n)
    ThrowFlowProcessError(Prefix(id) + "the first channel holds " + std::to_string(a.data.size()) +
                          " values, fewer than its shape's " + std::to_string(n));
  if (c.shape.size() < 2 || c.shape[1] < bins || c.data.size() < n)
    ThrowFlowProcessError(Prefix(id) + "the second channel holds " + std::to_string(c.data.size()) + " values (" +
                          std::to_string(c.shape.size() < 2 ? 0 : c.shape[1]) + " bins); the first channel has " +
                          std::to_string(bins) + " bins");
  // Reads element [r][b] using each view's own bin count as the row stride, so a second channel
  // with more bins is still read at the right row.
  const auto row = [&](const auto& view, size_t r, size_t b) {
    // [2, bins] laid out by the array's own bin count.
    const size_t stride = view.shape.size() >= 2 ? view.shape[1] : static_cast<size_t>(bins);
    return view.data[r * stride + b];
  };
  for (auto& channel : channels_) channel.assign(n, 0.0f);
  for (size_t r = 0; r < 2; ++r)
    for (size_t b = 0; b < static_cast<size_t>(bins); ++b) {
      channels_[0][r * bins + b] = row(a, r, b);
      channels_[1][r * bins + b] = row(c, r, b);
    }
  // Example with up = 524288: a stored 0.5 in channel 0 becomes roundf(0.5 * 524288 * 1.16) =
  // roundf(304087.04) = 304087. Channel 1 values are multiplied by the Second integration and
  // divided by 234.42.
  if (ReverseNormalization) {
    const float up = IntegrationPerParent[static_cast<size_t>(First)];
    const float down = IntegrationPerParent[static_cast<size_t>(Second)];
    for (float& x : channels_[0]) x = std::roundf(x * up * 1.16f);
    for (float& y : channels_[1]) y = std::roundf(y * down / 234.42f);
  }

  flatbuffers::FlatBufferBuilder& builder = ser::ClearFrameRecord(records[dataSlot]);
  float* out = nullptr;
  // 4 * n / 2 is 4 * bins floats (two channels of two rows of bins), zero-filled before the
  // writes.
  const auto data = builder.CreateUninitializedVector<float>(4 * n / 2, &out);
  std::fill_n(out, 4 * n / 2, 0.0f);
  // Interleaves the rows: row r of bin b of channel ch lands at (ch * bins + b) * 2 + r. Example
  // with bins 3: channel 1, bin 2, row 1 goes to index (3 + 2) * 2 + 1 = 11.
  for (size_t b = 0; b < static_cast<size_t>(bins); ++b)
    for (size_t r = 0; r < 2; ++r)
      for (size_t ch = 0; ch < 2; ++ch) out[(ch * bins + b) * 2 + r] = channels_[ch][r * bins + b];
  const uint16_t shapeValues[3] = {2, static_cast<uint16_t>(bins), 2};
  const auto shape = builder.CreateVector(shapeValues, 3);
  const std::array<flatbuffers::Offset<ser::SignalArray>, 1> arrays{ser::CreateSignalArray(
      builder, kArrayBbiqZorb, ser::CreateVariantArray(builder, ser::VariantType::Float, shape, 0, 0, 0, data))};
  const std::array<flatbuffers::Offset<ser::Signal>, 1> signals{
      ser::CreateSignal(builder, RadarSemantics::kSignalRadarTarn, builder.CreateVector(arrays.data(), arrays.size()))};
  // The sequence number and timestamp come from the First parent's frame.
  builder.FinishSizePrefixed(ser::CreateSignalFrame(builder, firstFrame->sequence_number(), firstFrame->timestamp(), 0,
                                                    0, builder.CreateVector(signals.data(), signals.size())));
  records[dataSlot].MarkWritten();
  return ProcessResult::Continue;
}

}  // namespace Quillon::Corvane

// Registers the node with in-place processing refused, so it writes into its own data slot.
CORVANE_REGISTER_NODE("TreviEmulationPowerChannelShuffler", InPlace::Refused,
                      Quillon::Corvane::TreviEmulationPowerChannelShuffler)
