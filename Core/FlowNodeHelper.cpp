#include "Core/FlowNodeHelper.hpp"

#include <array>
#include <cmath>

#include "Core/Corvane.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/Serialization/LegacyFlatbufferHelpers.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

static_assert(RangeInfoIds::DecimationFactor == ser::Fnv1a32("DecimationFactor"));
static_assert(RangeInfoIds::NumberOfBins == ser::Fnv1a32("NumberOfBins"));
static_assert(RangeInfoIds::BinLength == ser::Fnv1a32("BinLength"));
static_assert(RangeInfoIds::RangeOffset == ser::Fnv1a32("RangeOffset"));

flatbuffers::Offset<flatbuffers::Vector<uint8_t>> WriteRangeInfo(flatbuffers::FlatBufferBuilder& frameBuilder,
                                                                 const RangeInfo& info) {
  // The nested set is built in a builder of its own; one per thread, cleared on every call, so
  // that writing the geometry of each frame does not allocate.
  thread_local flatbuffers::FlatBufferBuilder nested(1024);
  nested.Clear();

  std::array<ser::ParameterOffset, 4> parameters{
      ser::CreateParameter(nested, RangeInfoIds::NumberOfBins, ser::MakeScalarUInt32(nested, info.NumberOfBins)),
      ser::CreateParameter(nested, RangeInfoIds::RangeOffset, ser::MakeScalarFloat(nested, info.RangeOffset)),
      ser::CreateParameter(nested, RangeInfoIds::BinLength, ser::MakeScalarFloat(nested, info.BinLength)),
      ser::CreateParameter(nested, RangeInfoIds::DecimationFactor, ser::MakeScalarInt32(nested, info.DecimationFactor)),
  };
  ser::SectionOffset section =
      ser::MakeParameterSection(nested, RangeInfoIds::Section, std::span<ser::ParameterOffset>(parameters));
  auto sections = nested.CreateVector(&section, 1);
  nested.FinishSizePrefixed(ser::CreateParameterSet(nested, sections, 0));

  return ser::CreateStateChanges(frameBuilder, {nested.GetBufferPointer(), nested.GetSize()},
                                 nested.GetBufferMinAlignment());
}

RangeInfo ReadRangeInfo(const ser::ParameterSet* set) {
  RangeInfo info;
  const ser::ParameterSection* section = ser::FindSection(set, RangeInfoIds::Section);
  if (section == nullptr) return info;

  // Read without the type-mismatch message: a writer that stored another type is not reported.
  const ser::VariantArray* bins = ser::FindParameterValueById(section, RangeInfoIds::NumberOfBins);
  if (bins && bins->type() == ser::VariantType::UInt32 && bins->data_uint32() && bins->data_uint32()->size() > 0)
    info.NumberOfBins = bins->data_uint32()->Get(0);
  const auto typed = [section](uint32_t key, ser::VariantType type) {
    const ser::VariantArray* value = ser::FindParameterValueById(section, key);
    return value != nullptr && value->type() == type ? value : nullptr;
  };
  if (auto v = ser::GetFloatAt(typed(RangeInfoIds::RangeOffset, ser::VariantType::Float), 0)) info.RangeOffset = *v;
  if (auto v = ser::GetFloatAt(typed(RangeInfoIds::BinLength, ser::VariantType::Float), 0)) info.BinLength = *v;
  if (auto v = ser::GetInt32At(typed(RangeInfoIds::DecimationFactor, ser::VariantType::Int32), 0))
    info.DecimationFactor = *v;
  RefuseUnsoundRangeInfo(info.NumberOfBins, info.RangeOffset, info.BinLength);
  info.valid = true;
  return info;
}

void RefuseUnsoundRangeInfo(uint32_t numberOfBins, float rangeOffset, float binLength) {
  // Every reader sizes its buffers by the bin count and places bins by the geometry: a count no
  // 16-bit shape can hold, or a geometry that is no number, comes from a writer that lies.
  if (numberOfBins > 65535 || !std::isfinite(rangeOffset) || !std::isfinite(binLength)) {
    ThrowFlowProcessError("range information of " + std::to_string(numberOfBins) + " bins of " +
                          std::to_string(binLength) + " m from " + std::to_string(rangeOffset) +
                          " m refused: at most 65535 bins, at a finite offset and bin length");
  }
}

void ForEachNodeSection(std::span<const uint8_t> parameterSet, std::span<const SectionRef> sections,
                        const std::function<void(const ser::ParameterSection*)>& read) {
  if (parameterSet.size() < 8) return;
  const auto* set = ser::GetSizePrefixedRoot<ser::ParameterSet>(parameterSet.data());
  for (const SectionRef& ref : sections) {
    if (const auto* section = ser::FindSection(set, ref.section)) read(section);
  }
}

const ser::ParameterSet* ParameterSetOf(std::span<const uint8_t> sizePrefixedSet) {
  if (sizePrefixedSet.size() < 8) return nullptr;
  return ser::GetSizePrefixedRoot<ser::ParameterSet>(sizePrefixedSet.data());
}

bool RequireOwnSections(const FlowNode& node, std::span<const SectionRef> sections, const char* typeName) {
  if (!sections.empty()) return true;
  if (node.sections.empty()) {
    ThrowFlowConfigurationError(NodeName(typeName, node.id) +
                                " has no parameter section to read its configuration from");
  }
  return false;
}

std::string ShapeText(std::span<const uint16_t> shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

}  // namespace Quillon::Corvane
