/*
 * Builds parameter sections and small parameter sets in a caller's FlatBufferBuilder. Every
 * section sorts its parameter offsets by id before their vector is written, and the vector,
 * single-float and single-bool builders all pass through the span overload. BuildBoolParameterSet
 * finishes the builder, so nothing can be added to it afterwards.
 */
#include "Core/Serialization/LegacyFlatbufferHelpers.hpp"

#include <algorithm>

#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"

namespace Quillon::Serialization {

SectionOffset MakeParameterSection(flatbuffers::FlatBufferBuilder& builder, uint32_t sectionId,
                                   std::span<ParameterOffset> parameters) {
  // Unstable and in place: the builder's own sorted-vector helper uses a stable sort, which takes
  // a temporary buffer from the heap on every call.
  std::sort(parameters.begin(), parameters.end(), [&](ParameterOffset a, ParameterOffset b) {
    // GetTemporaryPointer reads each Parameter from the builder's current buffer; those pointers
    // stay valid only while nothing is written, so the sort must end before CreateVector grows the
    // builder.
    return flatbuffers::GetTemporaryPointer(builder, a)->name() < flatbuffers::GetTemporaryPointer(builder, b)->name();
  });
  return CreateParameterSection(builder, sectionId, builder.CreateVector(parameters.data(), parameters.size()));
}

SectionOffset MakeParameterSection(flatbuffers::FlatBufferBuilder& builder, uint32_t sectionId,
                                   std::vector<ParameterOffset>&& parameters) {
  // The moved-from vector is emptied here, so its offsets are released when this call returns.
  std::vector<ParameterOffset> owned = std::move(parameters);
  return MakeParameterSection(builder, sectionId, std::span<ParameterOffset>(owned));
}

SectionOffset MakeFloatParameterSection(flatbuffers::FlatBufferBuilder& builder, uint32_t sectionId,
                                        uint32_t parameterId, std::span<const float> values,
                                        std::span<const uint16_t> dims) {
  // Both vectors are written before VariantArrayBuilder starts its table, since a flatbuffers
  // table cannot be open while a vector is created.
  auto data = builder.CreateVector(values.data(), values.size());
  auto shape = builder.CreateVector(dims.data(), dims.size());
  VariantArrayBuilder array(builder);
  array.add_type(VariantType::Float);
  array.add_shape(shape);
  array.add_data_float(data);
  ParameterOffset parameter = CreateParameter(builder, parameterId, array.Finish());
  return MakeParameterSection(builder, sectionId, std::span<ParameterOffset>(&parameter, 1));
}

void BuildBoolParameterSet(flatbuffers::FlatBufferBuilder& builder, uint32_t sectionId,
                           std::pair<uint32_t, bool> parameter) {
  const uint16_t one = 1;
  // The shape [1] is made from the single uint16 `one`.
  auto values = CreateBoolVariantArray(builder, ShapeRange(&one, 1), std::vector<bool>{parameter.second});
  ParameterOffset param = CreateParameter(builder, parameter.first, values);
  SectionOffset section = MakeParameterSection(builder, sectionId, std::span<ParameterOffset>(&param, 1));
  auto sections = builder.CreateVector(&section, 1);
  // The set's semantic is 0, and finishing leaves the builder holding a complete size-prefixed
  // buffer.
  builder.FinishSizePrefixed(CreateParameterSet(builder, sections, 0));
}

}  // namespace Quillon::Serialization
