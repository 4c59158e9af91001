#pragma once
// In-place readers of parameter sets: find a section and a parameter by id, check the value's type
// and hand out spans into the caller's buffer. Nothing is copied but the text a string read
// returns; nothing throws except CheckedUnsignedParameter. A span read of the wrong type logs one
// Warning line and reads as empty; an element read converts an integer to a numeric key when
// exact, and otherwise logs a Warning naming the node, the key and both types.
//
// The lookups and typed reads sit on every node's SetParameters path, so they are inline here;
// only the (cold) mismatch message and the checked conversion live in the .cpp.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Common/Log.hpp"
#include "Core/Serialization/Schema.hpp"

namespace Quillon::Serialization {

// Element type and data vector of each VariantType a helper reads or writes.
template <VariantType T>
struct VariantTraits;

#define CORVANE_VARIANT_TRAITS(Tag, Element, Field)                                                   \
  template <>                                                                                         \
  struct VariantTraits<VariantType::Tag> {                                                            \
    using type = Element;                                                                             \
    static const flatbuffers::Vector<Element>* Data(const VariantArray& a) { return a.Field(); }      \
    static void Add(VariantArrayBuilder& b, flatbuffers::Offset<flatbuffers::Vector<Element>> data) { \
      b.add_##Field(data);                                                                            \
    }                                                                                                 \
  };
CORVANE_VARIANT_TRAITS(Bool, uint8_t, data_bool)
CORVANE_VARIANT_TRAITS(UInt32, uint32_t, data_uint32)
CORVANE_VARIANT_TRAITS(Int32, int32_t, data_int32)
CORVANE_VARIANT_TRAITS(Float, float, data_float)
CORVANE_VARIANT_TRAITS(Double, double, data_double)
CORVANE_VARIANT_TRAITS(Binary, uint8_t, data_binary)
CORVANE_VARIANT_TRAITS(UInt16, uint16_t, data_uint16)
CORVANE_VARIANT_TRAITS(Int16, int16_t, data_int16)
#undef CORVANE_VARIANT_TRAITS

template <VariantType T>
using VariantElement = typename VariantTraits<T>::type;

namespace detail {

// Binary search of a keyed vector sorted ascending by `name` (unsigned; an absent key reads as 0),
// over the `size` tables from `base`: the last whose name is at most `key` (else the one at
// `base`), returned when its name is `key`. Written so that the compiler selects instead of
// branching: on random keys a mispredicted branch per step costs more than the step itself.
template <class Table>
inline const Table* FindByNameIn(const flatbuffers::Vector<flatbuffers::Offset<Table>>& tables, uint32_t base,
                                 uint32_t size, uint32_t key) {
  while (size > 1) {
    const uint32_t half = size / 2;
    base = tables.Get(base + half)->name() <= key ? base + half : base;
    size -= half;
  }
  const Table* found = tables.Get(base);
  return found->name() == key ? found : nullptr;
}

template <class Table>
inline const Table* FindByName(const flatbuffers::Vector<flatbuffers::Offset<Table>>& tables, uint32_t key) {
  return tables.size() == 0 ? nullptr : FindByNameIn(tables, 0, tables.size(), key);
}

// The section ids of a set of at least kIndexedFrom sections, in order, made once per set by a
// delivery to the nodes of a flow (VerifiedParameterSets): a lookup searches these ids, which stay
// in the cache, and then reads the one table it found, where a binary search over the tables would
// take a cache miss at nearly every step in a set larger than the cache.
inline constexpr uint32_t kIndexedFrom = 1024;

// What FindSection finds in `tables` by their ids `ids`: the last table of the id `key`.
template <class Table>
inline const Table* FindByIds(const flatbuffers::Vector<flatbuffers::Offset<Table>>& tables,
                              std::span<const uint32_t> ids, uint32_t key) {
  const auto after = std::upper_bound(ids.begin(), ids.end(), key);
  if (after == ids.begin() || after[-1] != key) return nullptr;
  return tables.Get(static_cast<uint32_t>(after - ids.begin() - 1));
}

// The set being delivered on this thread and its section ids (set by the delivery; null otherwise).
struct IndexedSet {
  const ParameterSet* set = nullptr;
  std::span<const uint32_t> ids;
};
inline thread_local IndexedSet indexedSet;

// Logs "Parameter type mismatch: <actual> != <required>" at level Warning.
void LogTypeMismatch(VariantType actual, VariantType required);

// Span over the data vector of T when `value` has type T; logs the mismatch otherwise.
template <VariantType T>
inline std::span<const VariantElement<T>> GetValues(const VariantArray* value) {
  if (value == nullptr) return {};
  if (value->type() != T) {
    LogTypeMismatch(value->type(), T);
    return {};
  }
  const auto* data = VariantTraits<T>::Data(*value);
  if (data == nullptr) return {};
  return {data->data(), data->size()};
}

// The last parameter looked up by key on this thread, for the warning of an element read that
// finds another type (the key text is copied, cut at 47 bytes).
struct LastLookup {
  const VariantArray* value = nullptr;
  uint32_t keyId = 0;
  char key[48] = {};
};
inline thread_local LastLookup lastLookup;

inline void RememberLookup(const VariantArray* value, uint32_t keyId, const char* key) {
  lastLookup.value = value;
  lastLookup.keyId = keyId;
  size_t n = 0;
  if (key != nullptr)
    for (; n + 1 < sizeof lastLookup.key && key[n] != '\0'; ++n) lastLookup.key[n] = key[n];
  lastLookup.key[n] = '\0';
}

// Element `index` of an integer value of another type than `required`, widened to 64 bits; absent
// when the value holds no integers or no such element. (Inline, as everything element reads
// reach: node plug-ins compile these headers without the core's sources.)
inline std::optional<int64_t> IntegerElement(const VariantArray& value, uint32_t index) {
  auto at = [index](const auto* data) -> std::optional<int64_t> {
    if (data == nullptr || index >= data->size()) return std::nullopt;
    return static_cast<int64_t>(data->Get(index));
  };
  switch (value.type()) {
    case VariantType::Int32:
      return at(value.data_int32());
    case VariantType::UInt32:
      return at(value.data_uint32());
    case VariantType::Int16:
      return at(value.data_int16());
    case VariantType::UInt16:
      return at(value.data_uint16());
    default:
      return std::nullopt;
  }
}

// The node whose SetParameters runs on this thread (ParameterReader below).
inline thread_local const std::string* readingNode = nullptr;
// In a node plug-in, the host's readingNode: the host delivers the sets and names the node, the
// plug-in's own readingNode stays null. Set once when the host loads the plug-in; null in the host.
inline const std::string* (*hostReadingNode)() = nullptr;

// The name of the node reading, or null when nobody said.
inline const std::string* ReadingNode() {
  if (readingNode != nullptr || hostReadingNode == nullptr) return readingNode;
  return hostReadingNode();
}

// Logs at level Warning that the element read of `value` as `required` finds another type and is
// ignored, naming the node reading it (ParameterReader), the key and both types.
inline void LogIgnoredElement(const VariantArray& value, VariantType required) {
  // The key is known when the value came from the last lookup by key on this thread.
  const std::string key = lastLookup.value == &value ? std::string(lastLookup.key) : std::string("(read by id)");
  const std::string* reading = ReadingNode();
  const std::string node = reading != nullptr ? *reading : std::string("a node");
  CVLOG(::Quillon::LogLevel::Warning) << "Parameter type mismatch: " << node << ", key " << key << ": "
                                      << EnumNameVariantType(value.type()) << " given, "
                                      << EnumNameVariantType(required) << " expected; the value is ignored";
}

// An element of another type than T: an integer converts when T is numeric and holds it exactly
// (a Float key written as 10); anything else is ignored with a Warning.
template <VariantType T>
std::optional<VariantElement<T>> ConvertedElement(const VariantArray& value, uint32_t index) {
  using E = VariantElement<T>;
  if constexpr (T == VariantType::Float || T == VariantType::Double || T == VariantType::Int32 ||
                T == VariantType::UInt32 || T == VariantType::Int16 || T == VariantType::UInt16) {
    if (const std::optional<int64_t> integer = IntegerElement(value, index)) {
      const E converted = static_cast<E>(*integer);
      const bool inRange =
          std::is_floating_point_v<E> || (*integer >= static_cast<int64_t>(std::numeric_limits<E>::min()) &&
                                          *integer <= static_cast<int64_t>(std::numeric_limits<E>::max()));
      if (inRange && static_cast<int64_t>(converted) == *integer) return converted;
    }
  }
  LogIgnoredElement(value, T);
  return std::nullopt;
}

// Element `index` of the data vector of T; absent for a null value, no data or an index past the
// end. A value of another type: ConvertedElement.
template <VariantType T>
inline std::optional<VariantElement<T>> GetAt(const VariantArray* value, uint32_t index) {
  if (value == nullptr) return std::nullopt;
  if (value->type() != T) [[unlikely]]
    return ConvertedElement<T>(*value, index);
  const auto* data = VariantTraits<T>::Data(*value);
  if (data == nullptr || index >= data->size()) return std::nullopt;
  return data->Get(index);
}

}  // namespace detail

// --- lookup ---------------------------------------------------------------------------------

inline const ParameterSection* FindSection(const ParameterSet* set, uint32_t sectionId) {
  if (set == nullptr || set->array() == nullptr) return nullptr;
  if (set->array()->size() >= detail::kIndexedFrom) [[unlikely]] {
    if (const detail::IndexedSet& indexed = detail::indexedSet; indexed.set == set)
      return detail::FindByIds(*set->array(), indexed.ids, sectionId);
  }
  return detail::FindByName(*set->array(), sectionId);
}

// The ids FindByIds searches for a set of at least kIndexedFrom sections; empty for a smaller one.
std::vector<uint32_t> SectionIds(const ParameterSet& set);

inline const ParameterSection* FindSectionByName(const ParameterSet* set, const char* name) {
  return FindSection(set, Fnv1a32(name));
}

namespace detail {
// The keys looked up by id, as (section id, key id), while a test records them (KeyLookupRecording):
// what a node's code reads, held against what its key table says it reads. Null otherwise: a load,
// not a lock or a thread-local, is what every lookup pays.
struct KeyLookups {
  std::vector<std::pair<uint32_t, uint32_t>> lookups;
};
inline std::atomic<KeyLookups*> keyLookups{nullptr};
}  // namespace detail

inline const VariantArray* FindParameterValueById(const ParameterSection* section, uint32_t parameterId) {
  if (section == nullptr) return nullptr;
  if (detail::KeyLookups* recording = detail::keyLookups.load(std::memory_order_relaxed)) [[unlikely]] {
    recording->lookups.emplace_back(section->name(), parameterId);
  }
  if (section->parameters() == nullptr) return nullptr;
  const Parameter* parameter = detail::FindByName(*section->parameters(), parameterId);
  return parameter ? parameter->values() : nullptr;
}

inline const VariantArray* FindParameterValue(const ParameterSection* section, const char* key) {
  const uint32_t keyId = Fnv1a32(key);
  const VariantArray* value = FindParameterValueById(section, keyId);
  if (value != nullptr) detail::RememberLookup(value, keyId, key);
  return value;
}

// --- typed spans (empty for null, wrong type with a Warning, or no data) -------------------------

inline std::span<const uint32_t> GetUInt32Values(const VariantArray* value) {
  return detail::GetValues<VariantType::UInt32>(value);
}
inline std::span<const int32_t> GetInt32Values(const VariantArray* value) {
  return detail::GetValues<VariantType::Int32>(value);
}
inline std::span<const float> GetFloatValues(const VariantArray* value) {
  return detail::GetValues<VariantType::Float>(value);
}
// One byte per element, 0 or 1.
inline std::span<const uint8_t> GetBoolValues(const VariantArray* value) {
  return detail::GetValues<VariantType::Bool>(value);
}

// --- single elements (absent for a null value or no such element; another type: see GetAt) -----

inline std::optional<int32_t> GetInt32At(const VariantArray* value, uint32_t index) {
  return detail::GetAt<VariantType::Int32>(value, index);
}
inline std::optional<float> GetFloatAt(const VariantArray* value, uint32_t index) {
  return detail::GetAt<VariantType::Float>(value, index);
}
inline std::optional<bool> GetBoolAt(const VariantArray* value, uint32_t index) {
  auto byte = detail::GetAt<VariantType::Bool>(value, index);
  if (!byte) return std::nullopt;
  return *byte != 0;
}
// A copy of the text.
inline std::optional<std::string> GetStringAt(const VariantArray* value, uint32_t index) {
  if (value == nullptr) return std::nullopt;
  if (value->type() != VariantType::String) [[unlikely]] {
    detail::LogIgnoredElement(*value, VariantType::String);
    return std::nullopt;
  }
  const auto* strings = value->data_string();
  if (strings == nullptr || index >= strings->size() || strings->Get(index) == nullptr) return std::nullopt;
  return strings->Get(index)->str();
}

// --- shape ------------------------------------------------------------------------------------

// Number of `shape` entries; 1 when the shape is absent or empty (a plain list of values).
inline uint32_t GetParameterNumDims(const VariantArray* value) {
  const auto* shape = value ? value->shape() : nullptr;
  return shape && shape->size() > 0 ? shape->size() : 1;
}

// The `shape` entries; empty when the shape is absent or empty.
inline std::span<const uint16_t> GetParameterShape(const VariantArray* value) {
  const auto* shape = value ? value->shape() : nullptr;
  if (shape == nullptr) return {};
  return {shape->data(), shape->size()};
}

// --- where a set comes from ----------------------------------------------------------------------

// Names the sets a flow's nodes are handed by what they were made from: a set keeps its sections'
// ids alone, and not the file it was read from. A load installs one for its delivery
// (ParameterSetNaming below).
class ParameterSetNames {
 public:
  virtual ~ParameterSetNames() = default;
  // "section [name] of parameter file <path>" for the section `sectionId` of the size-prefixed
  // `set`; "" for a set it does not know.
  virtual std::string SectionText(std::span<const uint8_t> set, uint32_t sectionId) const = 0;
};

namespace detail {
inline thread_local std::span<const uint8_t> readingSet;  // the set being delivered on this thread
inline thread_local const ParameterSetNames* setNames = nullptr;
}  // namespace detail

// Installs `names` for the deliveries on this thread while the object lives. Scopes nest.
class ParameterSetNaming {
 public:
  explicit ParameterSetNaming(const ParameterSetNames* names) : outer_(detail::setNames) { detail::setNames = names; }
  ~ParameterSetNaming() { detail::setNames = outer_; }
  ParameterSetNaming(const ParameterSetNaming&) = delete;
  ParameterSetNaming& operator=(const ParameterSetNaming&) = delete;

 private:
  const ParameterSetNames* outer_;
};

// The section `sectionId` of the set being delivered on this thread as messages name it: "section
// [detect] of parameter file <path>" where the set's source is known, else "section <id>" (decimal).
inline std::string ReadingSectionText(uint32_t sectionId) {
  if (detail::setNames != nullptr && !detail::readingSet.empty()) {
    std::string text = detail::setNames->SectionText(detail::readingSet, sectionId);
    if (!text.empty()) return text;
  }
  return "section " + std::to_string(sectionId);
}

// "<node>, " for the node whose SetParameters runs on this thread (ParameterReader below), or "".
inline std::string ReadingNodeText() {
  return detail::readingNode != nullptr ? *detail::readingNode + ", " : std::string();
}

// --- who reads -----------------------------------------------------------------------------------

// Names the node whose SetParameters runs on this thread while the object lives (the delivery of
// sets sets it), for the warnings of element reads. Scopes nest; the innermost names the node.
class ParameterReader {
 public:
  explicit ParameterReader(std::string node) : node_(std::move(node)), outer_(detail::readingNode) {
    detail::readingNode = &node_;
  }
  ~ParameterReader() { detail::readingNode = outer_; }
  ParameterReader(const ParameterReader&) = delete;
  ParameterReader& operator=(const ParameterReader&) = delete;

 private:
  std::string node_;
  const std::string* outer_;
};

// --- what is read ---------------------------------------------------------------------------------

// Records every key lookup by id of every thread while the object lives (detail::KeyLookups), for
// tests that hold a node's reads against its key table. One at a time; a test runs nothing else
// meanwhile.
class KeyLookupRecording {
 public:
  KeyLookupRecording() { detail::keyLookups.store(&log_); }
  ~KeyLookupRecording() { detail::keyLookups.store(nullptr); }
  KeyLookupRecording(const KeyLookupRecording&) = delete;
  KeyLookupRecording& operator=(const KeyLookupRecording&) = delete;
  const std::vector<std::pair<uint32_t, uint32_t>>& Lookups() const { return log_.lookups; }

 private:
  detail::KeyLookups log_;
};

// --- checked conversion -------------------------------------------------------------------------

// Stores an Int32 parameter value into an unsigned target: uint32 takes 0..2147483647, uint16
// takes 0..65535, the uint8_t one 0..255. Anything else logs an Error and throws FlowConfigurationError with the
// conversion's text ("bad numeric conversion: negative overflow" / "... positive overflow");
// the target keeps its value.
void CheckedUnsignedParameter(uint32_t& target, int32_t value);
void CheckedUnsignedParameter(uint16_t& target, int32_t value);
void CheckedUnsignedParameter(uint8_t& target, int32_t value);

}  // namespace Quillon::Serialization
