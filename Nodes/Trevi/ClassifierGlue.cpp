/*
 * Helpers for nodes that read and publish parameter sets and signal frames. They find a node's own
 * parameter section and turn a text into a semantic id, either a hex literal or an FNV-1a hash.
 * They look up a signal, then an array in it, by key; a null at any step comes back as null. They
 * also name a variant type and publish one Int32 value as a size-prefixed parameter set through
 * the sender's event service.
 */
#include "Nodes/Trevi/ClassifierGlue.hpp"

#include <array>

#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"

namespace Quillon::Corvane::ClassifierGlue {

namespace ser = Serialization;

const ser::ParameterSection* OwnSection(std::span<const uint8_t> parameterSet, std::span<const SectionRef> sections) {
  // Only the first listed section is searched; an empty list or a set that fails verification
  // gives null.
  if (sections.empty() || !ser::VerifySizePrefixedParameterSet(parameterSet)) return nullptr;
  return ser::FindSection(ser::GetSizePrefixedRoot<ser::ParameterSet>(parameterSet.data()), sections[0].section);
}

uint32_t SemanticId(std::string_view text) {
  // "0x" plus one to eight hex digits gives the number itself, e.g. "0x1F" gives 31. A longer text
  // or a non-hex digit falls back to the FNV-1a hash of the whole text.
  if (text.size() > 2 && text.size() <= 10 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    uint32_t id = 0;
    bool digits = true;
    for (const char c : text.substr(2)) {
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) {
        digits = false;
        break;
      }
      id = id << 4 | static_cast<uint32_t>(digit);
    }
    if (digits) return id;
  }
  return ser::Fnv1a32(text);
}

std::optional<uint32_t> SemanticId(const ser::ParameterSection* section, const char* key) {
  // Only the first string value is read; a missing key or a non-string value gives nullopt.
  const std::optional<std::string> text = ser::GetStringAt(ser::FindParameterValue(section, key), 0);
  if (!text) return std::nullopt;
  return SemanticId(*text);
}

const ser::Signal* FindSignal(const ser::SignalFrame* frame, uint32_t signal) {
  const auto* signals = frame != nullptr ? frame->signals() : nullptr;
  return signals != nullptr ? signals->LookupByKey(signal) : nullptr;
}

const ser::VariantArray* FindArray(const ser::Signal* signal, uint32_t array) {
  const auto* arrays = signal != nullptr ? signal->arrays() : nullptr;
  const ser::SignalArray* found = arrays != nullptr ? arrays->LookupByKey(array) : nullptr;
  return found != nullptr ? found->array() : nullptr;
}

std::string TypeName(const ser::VariantArray& value) {
  const char* name = ser::VariantTypeName(static_cast<uint32_t>(value.type()));
  // An unnamed type prints as "type N", N being its numeric code.
  return name != nullptr && *name != '\0' ? name : "type " + std::to_string(static_cast<uint32_t>(value.type()));
}

void PublishInt32(FlowNode& sender, uint32_t semantic, uint32_t section, uint32_t key, int32_t value) {
  // Without services nothing is built or sent.
  if (sender.services == nullptr) return;
  flatbuffers::FlatBufferBuilder b(1024);
  const uint16_t one = 1;
  const auto shape = b.CreateVector(&one, 1);
  const auto data = b.CreateVector(&value, 1);
  const auto values = ser::CreateVariantArray(b, ser::VariantType::Int32, shape, 0, 0, data);
  const std::array<flatbuffers::Offset<ser::Parameter>, 1> parameters{ser::CreateParameter(b, key, values)};
  const std::array<flatbuffers::Offset<ser::ParameterSection>, 1> sectionArray{
      ser::CreateParameterSection(b, section, b.CreateVector(parameters.data(), parameters.size()))};
  // One section with one parameter whose value has shape [1].
  b.FinishSizePrefixed(ser::CreateParameterSet(b, b.CreateVector(sectionArray.data(), sectionArray.size()), semantic));
  sender.services->GetEvents().Publish(&sender, std::span<const uint8_t>(b.GetBufferPointer(), b.GetSize()));
}

}  // namespace Quillon::Corvane::ClassifierGlue
