/*
 * Copies parameter values from the caller's parameter set into node members. A dotted key is split
 * into a section and a name, both hashed with Fnv1a32. getVector finds the section in
 * `parameterSet` and the value by its name hash, takes the slice that belongs to one row, and
 * copies it into the target. Each key-based registerParameter overload ends in the
 * rows-and-targets form, which calls getVector once per row with the same callback. The section-id
 * overload calls getVector for row 0 directly. Only int32_t, float and bool are instantiated, at
 * the end of the file.
 */
#include "Nodes/RadarSupport/RegisterParameterAdapter.hpp"

#include <stdexcept>

#include "Common/Log.hpp"
#include "Common/ThrowWithLocation.hpp"
#include "Core/FlowNodeHelper.hpp"
#include "Core/Serialization/ParameterHelper_flatbuffers.hpp"
#include "Core/Serialization/Schema.hpp"

namespace Quillon::Corvane {

namespace ser = Serialization;

// Splits at the first dot only: "a.b.c" gives the name "b.c" and the section "a".
std::pair<std::string, std::string> SplitParameterKey(std::string_view key) {
  const size_t dot = key.find('.');
  if (dot == std::string_view::npos) return {};
  return {std::string(key.substr(dot + 1)), std::string(key.substr(0, dot))};
}

namespace RegisterParameter {

namespace {

// A row of a value without a 2-D shape holds at most this many values.
constexpr uint64_t MaxUnshapedValues = 1000;

// Bool values are stored as one byte each, so the span for bool targets is of uint8_t; getVector
// turns each byte into a bool when it copies.
template <class T>
std::span<const std::conditional_t<std::is_same_v<T, bool>, uint8_t, T>> TypedValues(const ser::VariantArray* value) {
  if constexpr (std::is_same_v<T, int32_t>)
    return ser::GetInt32Values(value);
  else if constexpr (std::is_same_v<T, float>)
    return ser::GetFloatValues(value);
  else
    return ser::GetBoolValues(value);
}

}  // namespace

template <class T>
void Adapter::getVector(uint32_t sectionId, std::string_view name, T* target, uint32_t row, uint32_t columns,
                        Callback callback) {
  static_assert(std::is_same_v<T, int32_t> || std::is_same_v<T, float> || std::is_same_v<T, bool>);

  const ser::ParameterSection* section = ser::FindSection(ParameterSetOf(parameterSet), sectionId);
  const ser::VariantArray* value = ser::FindParameterValueById(section, ser::Fnv1a32(name));
  const auto values = TypedValues<T>(value);
  // An absent parameter, or one stored as another type, returns before the callback runs, so the
  // member keeps its earlier value.
  if (values.empty()) return;

  uint64_t first = 0;
  uint64_t count = MaxUnshapedValues;
  const std::span<const uint16_t> shape = ser::GetParameterShape(value);
  if (shape.size() == 2) {
    // For example, shape [3, 4] and row 2 give first = 8 and count = 4, so values[8..11] are read.
    // The product is taken in 64 bits.
    first = uint64_t{row} * shape[1];
    count = shape[1];
    // An unbraced list "a, b, c" in parameter text is a column [n, 1]: its rows hold one value each.
    if (row == 0 && shape[1] == 1 && shape[0] > 1 && columns > 1) {
      CVLOG(LogLevel::Warning) << "Parameter " << sectionId << "." << name << " has shape [" << shape[0]
                               << ", 1] (a column: an unbraced list a, b, c), so only its first value is read; "
                               << "write a row {a, b, c} for " << columns << " values (" << ser::ReadingNodeText()
                               << ser::ReadingSectionText(sectionId) << ")";
    }
  } else if (row > 0) {
    // Any row above 0 throws here: a 1-D shape and a missing shape only ever give row 0.
    if (!shape.empty()) {
      CVLOG(LogLevel::Error) << "Parameter " << sectionId << "." << name << ": expected 2D.";
      ThrowWithLocation(std::runtime_error("Tried to get row > 0 of non-2D parameter"));
    }
    CVLOG(LogLevel::Error) << "Parameter " << sectionId << "." << name << ": has no shape.";
    ThrowWithLocation(std::runtime_error("Tried to get row > 1 of non-shaped parameter."));
  }

  // Stops at the end of the stored values as well as at count. With count 4 and columns 3,
  // target[0..2] are filled and the fourth value logs one Warning.
  for (uint64_t i = 0; i < count && first + i < values.size(); ++i) {
    if (i < columns) {
      if constexpr (std::is_same_v<T, bool>)
        target[i] = values[first + i] != 0;
      else
        target[i] = values[first + i];
    } else {
      CVLOG(LogLevel::Warning) << "Parameter " << sectionId << "." << name
                               << " has more columns than target, ignoring overflow.";
    }
  }
  // Always passes null, and runs even when fewer values than `columns` were found.
  callback(nullptr);
}

template <class T>
void Adapter::registerParameter(std::string_view key, int /*typeCode*/, const char* /*format*/, uint32_t rows,
                                uint32_t columns, const std::vector<T*>& targets, const char* /*description*/,
                                Callback callback) {
  // Extra targets beyond `rows` are allowed and stay untouched; fewer than `rows` throws before
  // any value is read.
  if (targets.size() < rows) {
    ThrowWithLocation(std::invalid_argument("registerParameter: " + std::to_string(rows) + " rows of " +
                                            std::string(key) + " need as many targets, got " +
                                            std::to_string(targets.size())));
  }
  const auto [name, sectionName] = SplitParameterKey(key);
  const uint32_t sectionId = ser::Fnv1a32(sectionName);
  // The callback is passed by value, so each row gets its own copy.
  for (uint32_t i = 0; i < rows; ++i) getVector(sectionId, name, targets[i], i, columns, callback);
}

template <class T>
void Adapter::registerParameter(std::string_view key, int typeCode, const char* format, uint32_t columns, T* target,
                                const char* description) {
  registerParameter<T>(key, typeCode, format, 1, columns, std::vector<T*>{target}, description, [](paramObj*) {});
}

void Adapter::registerParameter(std::string_view key, int typeCode, const char* format, bool* target,
                                const char* description) {
  registerParameter<bool>(key, typeCode, format, 1u, target, description);
}

template <class T>
void Adapter::registerParameter(uint32_t sectionId, std::string_view name, int /*typeCode*/, const char* /*format*/,
                                uint32_t columns, T* target) {
  getVector(sectionId, name, target, 0, columns, [](paramObj*) {});
}

#define CORVANE_INSTANTIATE_ADAPTER(T)                                                                        \
  template void Adapter::getVector<T>(uint32_t, std::string_view, T*, uint32_t, uint32_t, Callback);          \
  template void Adapter::registerParameter<T>(std::string_view, int, const char*, uint32_t, uint32_t,         \
                                              const std::vector<T*>&, const char*, Callback);                 \
  template void Adapter::registerParameter<T>(std::string_view, int, const char*, uint32_t, T*, const char*); \
  template void Adapter::registerParameter<T>(uint32_t, std::string_view, int, const char*, uint32_t, T*);
CORVANE_INSTANTIATE_ADAPTER(int32_t)
CORVANE_INSTANTIATE_ADAPTER(float)
CORVANE_INSTANTIATE_ADAPTER(bool)
#undef CORVANE_INSTANTIATE_ADAPTER

}  // namespace RegisterParameter
}  // namespace Quillon::Corvane
