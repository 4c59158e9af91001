#include "Core/Serialization/ParameterBuilder_flatbuffers.hpp"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <cstring>
#include <variant>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/SignalFrameHelper_flatbuffers.hpp"
#include "Core/Serialization/VariantData.hpp"

namespace Quillon::Serialization {

namespace {

// Shape entries are 16-bit.
constexpr size_t MaxDimension = 65535;

// The lists of the few entries a parameter file mostly holds: a flow may read a file per node, and
// each list would otherwise be a block made and freed (std::stable_sort makes one more for its
// buffer), which at many thousand files keeps the allocator sweeping its free lists.
constexpr size_t kFew = 16;
template <class T>
using Few = boost::container::small_vector<T, kFew>;

// std::stable_sort's order, equal elements keeping theirs; sorted in place while few.
template <class T, class Less>
void SortStable(Few<T>& items, Less less) {
  if (items.size() > kFew) {
    std::stable_sort(items.begin(), items.end(), less);
    return;
  }
  for (size_t i = 1; i < items.size(); ++i) {
    const T item = items[i];
    size_t at = i;
    for (; at > 0 && less(item, items[at - 1]); --at) items[at] = items[at - 1];
    items[at] = item;
  }
}

[[noreturn]] void ThrowBadDimensions() {
  // Reported with one fixed location whichever check failed, so that reports of this error stay
  // comparable between builds.
  ThrowWithLocation(
      Corvane::FlowConfigurationError("bad parameter dimensions"),
      boost::source_location("Core/Serialization/ParameterBuilder_flatbuffers", 78, "CreateVariant2DArray"));
}

// The VariantType a C++ element type is stored as (no others are).
template <class T>
struct VariantTypeOf;
template <>
struct VariantTypeOf<bool> {
  static constexpr VariantType value = VariantType::Bool;
};
template <>
struct VariantTypeOf<uint32_t> {
  static constexpr VariantType value = VariantType::UInt32;
};
template <>
struct VariantTypeOf<int32_t> {
  static constexpr VariantType value = VariantType::Int32;
};
template <>
struct VariantTypeOf<float> {
  static constexpr VariantType value = VariantType::Float;
};
template <>
struct VariantTypeOf<double> {
  static constexpr VariantType value = VariantType::Double;
};
template <>
struct VariantTypeOf<std::string> {
  static constexpr VariantType value = VariantType::String;
};
template <>
struct VariantTypeOf<uint8_t> {
  static constexpr VariantType value = VariantType::Binary;
};

// Past this size the builder's 32-bit offsets would overflow.
void EnsureRoom(const flatbuffers::FlatBufferBuilder& builder, uint64_t bytes) {
  const uint64_t used = std::min<uint64_t>(builder.GetSize(), FLATBUFFERS_MAX_BUFFER_SIZE);
  if (bytes > FLATBUFFERS_MAX_BUFFER_SIZE - used) {
    Corvane::ThrowFlowConfigurationError("parameter value of " + std::to_string(bytes) +
                                         " bytes exceeds what a parameter set can hold");
  }
}

// The rows one after another, in the element type's data vector.
template <class T>
flatbuffers::uoffset_t WriteData(flatbuffers::FlatBufferBuilder& builder, const std::vector<std::vector<T>>& matrix,
                                 size_t count) {
  if constexpr (std::is_same_v<T, std::string>) {
    Few<flatbuffers::Offset<flatbuffers::String>> strings;
    strings.reserve(count);
    for (const auto& row : matrix)
      for (const auto& s : row) {
        EnsureRoom(builder, uint64_t{s.size()} + 16);  // length, terminator, padding, offset
        strings.push_back(builder.CreateString(s));
      }
    return builder.CreateVector(strings.data(), strings.size()).o;
  } else {
    using Stored = std::conditional_t<std::is_same_v<T, bool>, uint8_t, T>;
    EnsureRoom(builder, uint64_t{count} * sizeof(Stored));
    Stored* target = nullptr;
    auto offset = builder.CreateUninitializedVector<Stored>(count, &target);
    for (const auto& row : matrix) {
      if constexpr (std::is_same_v<T, bool>) {
        for (bool value : row) *target++ = value ? 1 : 0;
      } else if (!row.empty()) {
        std::memcpy(target, row.data(), row.size() * sizeof(T));
        target += row.size();
      }
    }
    return offset.o;
  }
}

}  // namespace

template <class T>
flatbuffers::Offset<VariantArray> CreateVariant2DArray(flatbuffers::FlatBufferBuilder& builder,
                                                       const std::vector<std::vector<T>>& matrix) {
  const size_t rows = matrix.size();
  const size_t columns = rows > 0 ? matrix.front().size() : 0;
  // More than 65535 rows or columns would be stored as a wrong 16-bit shape.
  if (rows > MaxDimension || columns > MaxDimension) ThrowBadDimensions();
  for (const auto& row : matrix)
    if (row.size() != columns) ThrowBadDimensions();

  const uint16_t dims[2] = {static_cast<uint16_t>(rows), static_cast<uint16_t>(columns)};
  auto shape = rows == 1 ? builder.CreateVector(&dims[1], 1) : builder.CreateVector(dims, 2);
  const flatbuffers::uoffset_t data = WriteData(builder, matrix, rows * columns);

  VariantArrayBuilder array(builder);
  array.add_type(VariantTypeOf<T>::value);
  array.add_shape(shape);
  AddVariantData(array, VariantTypeOf<T>::value, data);
  return array.Finish();
}

template flatbuffers::Offset<VariantArray> CreateVariant2DArray(flatbuffers::FlatBufferBuilder&,
                                                                const std::vector<std::vector<bool>>&);
template flatbuffers::Offset<VariantArray> CreateVariant2DArray(flatbuffers::FlatBufferBuilder&,
                                                                const std::vector<std::vector<uint32_t>>&);
template flatbuffers::Offset<VariantArray> CreateVariant2DArray(flatbuffers::FlatBufferBuilder&,
                                                                const std::vector<std::vector<int32_t>>&);
template flatbuffers::Offset<VariantArray> CreateVariant2DArray(flatbuffers::FlatBufferBuilder&,
                                                                const std::vector<std::vector<float>>&);
template flatbuffers::Offset<VariantArray> CreateVariant2DArray(flatbuffers::FlatBufferBuilder&,
                                                                const std::vector<std::vector<double>>&);
template flatbuffers::Offset<VariantArray> CreateVariant2DArray(flatbuffers::FlatBufferBuilder&,
                                                                const std::vector<std::vector<std::string>>&);
template flatbuffers::Offset<VariantArray> CreateVariant2DArray(flatbuffers::FlatBufferBuilder&,
                                                                const std::vector<std::vector<uint8_t>>&);

flatbuffers::Offset<ParameterSection> MakeUInt32ParameterSection(flatbuffers::FlatBufferBuilder& builder,
                                                                 uint32_t sectionId, uint32_t parameterId,
                                                                 std::span<const uint32_t> data,
                                                                 std::span<const uint16_t> shape) {
  const auto values = BuildVariantArray<VariantType::UInt32>(builder, shape, data);
  const flatbuffers::Offset<Parameter> parameter = CreateParameter(builder, parameterId, values);
  return CreateParameterSection(builder, sectionId, builder.CreateVector(&parameter, 1));
}

namespace {

// Room for the set the sections make, by their keys (a set of large values grows the builder):
// flows read a small parameter file per node, and a builder of a fixed 32 KiB made and freed for
// each of them has the allocator sweep its free lists every time (a block that size never comes
// from the per-thread cache). A file holding the sections of a flow of many nodes would otherwise
// double its builder some ten times, each time copying it into fresh pages; what the estimate
// leaves unwritten of a large block is never touched. Beyond 256 MiB the builder grows as it must.
size_t BuilderSizeFor(const std::vector<Parameters::section>& sections) {
  size_t pairs = 0;
  for (const auto& section : sections) pairs += 1 + section.pairs.size();
  return std::min<size_t>(size_t{1} << 28, 64 + 128 * pairs);
}

}  // namespace

void AppendParameterSet(std::vector<uint8_t>& output, const std::vector<Parameters::section>& sections) {
  // `at`: a section's index, or a parameter's values in the builder.
  struct Keyed {
    uint32_t id;
    uint32_t at;
  };
  const auto byId = [](const Keyed& a, const Keyed& b) { return a.id < b.id; };

  flatbuffers::FlatBufferBuilder builder(BuilderSizeFor(sections));

  Few<uint32_t> ids;
  ids.reserve(sections.size());
  for (const auto& section : sections) ids.push_back(Fnv1a32(section.name));
  Few<Keyed> sectionOrder;
  sectionOrder.reserve(sections.size());
  for (size_t i = 0; i < sections.size(); ++i) sectionOrder.push_back({ids[i], static_cast<uint32_t>(i)});
  // Stable: equal ids keep the text's order, and a lookup by id (which finds the last of them) reads
  // the later one, whatever the number of names.
  SortStable(sectionOrder, byId);
  // Both are stored, but a lookup by id finds one of them only.
  for (size_t i = 1; i < sectionOrder.size(); ++i) {
    if (sectionOrder[i].id != sectionOrder[i - 1].id) continue;
    if (i >= 2 && sectionOrder[i - 2].id == sectionOrder[i].id) continue;  // named once
    CVLOG(LogLevel::Warning) << "Parameter section [" << sections[sectionOrder[i].at].name
                             << "] appears more than once in one parameter set; readers see only one of them "
                             << "(merge the sections)";
  }

  // Each section whole, in text order (its values, then the tables that key them): the order in
  // which the parsed text lies in memory, and in which a flow's nodes mostly read their sections.
  // Only the vector of the sections is in id order, for the lookup: a node setting itself up then
  // reads its section's bytes in one place, next to the previous node's, where sections laid out in
  // id order would cost it a cache miss each in a set larger than the cache.
  Few<flatbuffers::Offset<ParameterSection>> sectionTables;
  sectionTables.reserve(sections.size());
  Few<Keyed> pairOrder;
  Few<flatbuffers::Offset<Parameter>> parameters;
  for (size_t i = 0; i < sections.size(); ++i) {
    pairOrder.clear();
    for (const auto& [key, value] : sections[i].pairs) {
      const auto values = std::visit([&](const auto& matrix) { return CreateVariant2DArray(builder, matrix); }, value);
      pairOrder.push_back({Fnv1a32(key), values.o});
    }
    SortStable(pairOrder, byId);
    parameters.clear();
    for (const Keyed& p : pairOrder) parameters.push_back(CreateParameter(builder, p.id, p.at));
    // Already in id order: the vectors are written as they stand.
    sectionTables.push_back(
        CreateParameterSection(builder, ids[i], builder.CreateVector(parameters.data(), parameters.size())));
  }
  Few<flatbuffers::Offset<ParameterSection>> sectionOffsets;
  sectionOffsets.reserve(sections.size());
  for (const Keyed& s : sectionOrder) sectionOffsets.push_back(sectionTables[s.at]);
  builder.FinishSizePrefixed(
      CreateParameterSet(builder, builder.CreateVector(sectionOffsets.data(), sectionOffsets.size()), 0));

  output.insert(output.end(), builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

}  // namespace Quillon::Serialization
