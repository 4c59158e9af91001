#pragma once
// Builders of parameter sections and small parameter sets that nodes publish or attach to frames.
#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace Quillon::Serialization {

struct Parameter;
struct ParameterSection;

using ParameterOffset = flatbuffers::Offset<Parameter>;
using SectionOffset = flatbuffers::Offset<ParameterSection>;

// A section holding `parameters` sorted ascending by their id (equal ids in no fixed order).
// Takes the offsets over and releases them.
SectionOffset MakeParameterSection(flatbuffers::FlatBufferBuilder& builder, uint32_t sectionId,
                                   std::vector<ParameterOffset>&& parameters);
// The same, sorting the caller's offsets in place (no allocation).
SectionOffset MakeParameterSection(flatbuffers::FlatBufferBuilder& builder, uint32_t sectionId,
                                   std::span<ParameterOffset> parameters);

// Index -> section, for the builder's generator form of CreateVector. Each call builds the section
// from a copy of the held offsets, so the generator can be called again.
class SectionGenerator {
 public:
  SectionGenerator(flatbuffers::FlatBufferBuilder& builder, uint32_t sectionId, std::vector<ParameterOffset> parameters)
      : builder_(&builder), sectionId_(sectionId), parameters_(std::move(parameters)) {}

  SectionOffset operator()(size_t /*index*/) const {
    std::vector<ParameterOffset> copy = parameters_;
    return MakeParameterSection(*builder_, sectionId_, std::move(copy));
  }

 private:
  flatbuffers::FlatBufferBuilder* builder_ = nullptr;
  uint32_t sectionId_ = 0;
  std::vector<ParameterOffset> parameters_;
};

// A section with one Float parameter holding `values` with shape `dims`, both as passed.
SectionOffset MakeFloatParameterSection(flatbuffers::FlatBufferBuilder& builder, uint32_t sectionId,
                                        uint32_t parameterId, std::span<const float> values,
                                        std::span<const uint16_t> dims);

// Leaves `builder` holding a finished size-prefixed ParameterSet (semantic 0) with one section
// holding one Bool parameter of shape [1].
void BuildBoolParameterSet(flatbuffers::FlatBufferBuilder& builder, uint32_t sectionId,
                           std::pair<uint32_t, bool> parameter);

}  // namespace Quillon::Serialization
