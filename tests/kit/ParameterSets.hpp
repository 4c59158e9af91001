#pragma once
// Size-prefixed ParameterSets built field by field with the generated table builders only, so
// that tests of parameter readers do not depend on the helpers they test.
#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Core/Serialization/Schema.hpp"

namespace Quillon::Corvane::TestKit {

using ParameterValue = std::variant<std::string, int32_t, float, bool, uint32_t>;
struct SectionSpec {
  std::string name;
  std::vector<std::pair<std::string, ParameterValue>> parameters;
};

// Each value becomes a one-element array of its type under the Fnv1a32 of its key.
inline std::vector<uint8_t> MakeParameterSet(const std::vector<SectionSpec>& sections) {
  namespace ser = Quillon::Serialization;
  flatbuffers::FlatBufferBuilder b(512);
  std::vector<flatbuffers::Offset<ser::ParameterSection>> sectionOffsets;
  for (const SectionSpec& section : sections) {
    std::vector<flatbuffers::Offset<ser::Parameter>> parameters;
    for (const auto& [key, value] : section.parameters) {
      const uint16_t one = 1;
      auto shape = b.CreateVector(&one, 1);
      flatbuffers::Offset<ser::VariantArray> array;
      if (auto* s = std::get_if<std::string>(&value)) {
        auto strings = b.CreateVectorOfStrings(std::vector<std::string>{*s});
        array = ser::CreateVariantArray(b, ser::VariantType::String, shape, 0, 0, 0, 0, 0, 0, 0, strings);
      } else if (auto* i = std::get_if<int32_t>(&value)) {
        array = ser::CreateVariantArray(b, ser::VariantType::Int32, shape, 0, 0, b.CreateVector(i, 1));
      } else if (auto* f = std::get_if<float>(&value)) {
        array = ser::CreateVariantArray(b, ser::VariantType::Float, shape, 0, 0, 0, b.CreateVector(f, 1));
      } else if (auto* flag = std::get_if<bool>(&value)) {
        const uint8_t byte = *flag ? 1 : 0;
        array = ser::CreateVariantArray(b, ser::VariantType::Bool, shape, b.CreateVector(&byte, 1));
      } else {
        array = ser::CreateVariantArray(b, ser::VariantType::UInt32, shape, 0,
                                        b.CreateVector(&std::get<uint32_t>(value), 1));
      }
      parameters.push_back(ser::CreateParameter(b, ser::Fnv1a32(key), array));
    }
    sectionOffsets.push_back(
        ser::CreateParameterSection(b, ser::Fnv1a32(section.name), b.CreateVectorOfSortedTables(&parameters)));
  }
  b.FinishSizePrefixed(ser::CreateParameterSet(b, b.CreateVectorOfSortedTables(&sectionOffsets), 0));
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

}  // namespace Quillon::Corvane::TestKit
