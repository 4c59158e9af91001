#include "Core/FlowNodeHelper.hpp"

#include <array>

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
  if (auto v = ser::GetFloatAt(ser::FindParameterValueById(section, RangeInfoIds::RangeOffset), 0))
    info.RangeOffset = *v;
  if (auto v = ser::GetFloatAt(ser::FindParameterValueById(section, RangeInfoIds::BinLength), 0)) info.BinLength = *v;
  if (auto v = ser::GetInt32At(ser::FindParameterValueById(section, RangeInfoIds::DecimationFactor), 0))
    info.DecimationFactor = *v;
  info.valid = true;
  return info;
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
