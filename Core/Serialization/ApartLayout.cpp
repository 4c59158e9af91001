#include "Core/Serialization/ApartLayout.hpp"

#include <cstring>
#include <unordered_map>
#include <utility>

#include "Core/Serialization/Schema.hpp"

namespace Quillon::Serialization {

namespace {

namespace fb = flatbuffers;

struct PastLimit {};

// The generated tables inherit their field access privately.
const fb::Table& AsTable(const void* table) { return *static_cast<const fb::Table*>(table); }

// Copies a sound frame (or set) part by part, children first as the builder needs them. Every slot
// of a vector of arrays (or of parameters) gets a SignalArray (Parameter) and a VariantArray table
// and values of its own, so that a write into one array's values reaches no other; signals,
// vectors of arrays, sections, vectors of parameters, shapes, strings and vectors of strings are
// kept by their place in the old frame and written once.
class ApartCopier {
 public:
  ApartCopier(fb::FlatBufferBuilder& builder, size_t limit) : b_(builder), limit_(limit) {}

  fb::uoffset_t Frame(const SignalFrame& frame) {
    fb::uoffset_t changes = 0, signals = 0;
    if (const auto* bytes = frame.state_changes()) changes = StateChanges({bytes->data(), bytes->size()});
    if (const auto* vector = frame.signals()) {
      signals = Elements(
          *vector, [&](const Signal& signal) { return Kept(signals_, &signal, [&] { return CopySignal(signal); }); });
    }
    const fb::uoffset_t start = b_.StartTable();
    Scalar<uint64_t>(&frame, SignalFrame::VT_TIMESTAMP);
    Scalar<uint32_t>(&frame, SignalFrame::VT_SEQUENCE_NUMBER);
    Scalar<uint32_t>(&frame, SignalFrame::VT_TAG);
    Field(&frame, SignalFrame::VT_STATE_CHANGES, changes);
    Field(&frame, SignalFrame::VT_SIGNALS, signals);
    return End(start);
  }

  fb::uoffset_t Set(const ParameterSet& set) {
    fb::uoffset_t sections = 0;
    if (const auto* vector = set.array()) {
      sections = Elements(*vector, [&](const ParameterSection& section) {
        return Kept(sections_, &section, [&] { return CopySection(section); });
      });
    }
    const fb::uoffset_t start = b_.StartTable();
    Field(&set, ParameterSet::VT_ARRAY, sections);
    Scalar<uint32_t>(&set, ParameterSet::VT_SEMANTIC);
    return End(start);
  }

  // Where each VariantArray table written lies (its offset in this builder) and what it copies; for
  // a frame, then those of its nested set.
  std::vector<std::pair<fb::uoffset_t, const void*>> arrays;
  struct Nested {
    fb::uoffset_t vector = 0;                                   // the state changes' vector in this builder
    size_t size = 0;                                            // the nested set's bytes
    std::vector<std::pair<fb::uoffset_t, const void*>> arrays;  // offsets in the nested builder
  } nested;

 private:
  // The state changes: a set that verifies laid out apart, 8-aligned, in a builder of its own; other
  // bytes as they are.
  fb::uoffset_t StateChanges(std::span<const uint8_t> bytes) {
    std::vector<uint64_t> aligned;
    std::span<const uint8_t> set = bytes;
    FrameVerdict verdict = CheckSizePrefixedParameterSet(set).verdict;
    if (verdict == FrameVerdict::MisalignedDoubles) {
      aligned.resize((bytes.size() + 7) / 8);
      std::memcpy(aligned.data(), bytes.data(), bytes.size());
      set = {reinterpret_cast<const uint8_t*>(aligned.data()), bytes.size()};
      verdict = CheckSizePrefixedParameterSet(set).verdict;
    }
    if (verdict != FrameVerdict::Sound) {
      Room(bytes.size() + 8);
      return CreateStateChanges(b_, bytes).o;
    }
    fb::FlatBufferBuilder inner(bytes.size() + 64);
    inner.ForceDefaults(true);
    ApartCopier copier(inner, limit_);
    const fb::uoffset_t root = copier.Set(*fb::GetSizePrefixedRoot<ParameterSet>(set.data()));
    inner.FinishSizePrefixed(fb::Offset<ParameterSet>(root));
    Room(inner.GetSize() + 16);
    nested.vector = CreateStateChanges(b_, {inner.GetBufferPointer(), inner.GetSize()}, 8).o;
    nested.size = inner.GetSize();
    // The nested tables by their place in the finished set, each copying the table of the frame
    // (not of the aligned copy, which goes with this call) at the same place.
    for (auto& [offset, from] : copier.arrays)
      nested.arrays.emplace_back(inner.GetSize() - offset,
                                 bytes.data() + (static_cast<const uint8_t*>(from) - set.data()));
    return nested.vector;
  }

  fb::uoffset_t CopySignal(const Signal& signal) {
    const fb::uoffset_t arrays = CopyTables(signal.arrays(), [&](const SignalArray& array) {
      return CopyKeyed(&array, SignalArray::VT_ARRAY_SEMANTIC, SignalArray::VT_ARRAY, array.array());
    });
    const fb::uoffset_t reserved = signal.reserved() != nullptr ? Values(signal.reserved(), 1) : 0;
    const fb::uoffset_t start = b_.StartTable();
    Scalar<uint32_t>(&signal, Signal::VT_SIGNAL_SEMANTIC);
    Field(&signal, Signal::VT_ARRAYS, arrays);
    Field(&signal, Signal::VT_RESERVED, reserved);
    return End(start);
  }

  fb::uoffset_t CopySection(const ParameterSection& section) {
    const fb::uoffset_t parameters = CopyTables(section.parameters(), [&](const Parameter& parameter) {
      return CopyKeyed(&parameter, Parameter::VT_NAME, Parameter::VT_VALUES, parameter.values());
    });
    const fb::uoffset_t start = b_.StartTable();
    Scalar<uint32_t>(&section, ParameterSection::VT_NAME);
    Field(&section, ParameterSection::VT_PARAMETERS, parameters);
    return End(start);
  }

  // A vector of arrays (or parameters), written once however many tables lead to it; each of its
  // slots a table of its own (`copy`).
  template <class T, class Copy>
  fb::uoffset_t CopyTables(const fb::Vector<fb::Offset<T>>* vector, Copy copy) {
    if (vector == nullptr) return 0;
    return Kept(vectors_, vector, [&] { return Elements(*vector, copy); });
  }

  // A vector of offsets to what `copy` writes of each element of `vector`.
  template <class T, class Copy>
  fb::uoffset_t Elements(const fb::Vector<fb::Offset<T>>& vector, Copy copy) {
    std::vector<fb::uoffset_t> elements;
    elements.reserve(vector.size());
    for (const T* table : vector) elements.push_back(copy(*table));
    return Offsets(elements);
  }

  // A SignalArray or Parameter: its key and a VariantArray of its own.
  fb::uoffset_t CopyKeyed(const void* table, fb::voffset_t key, fb::voffset_t slot, const VariantArray* values) {
    const fb::uoffset_t copied = values != nullptr ? CopyVariantArray(*values) : 0;
    const fb::uoffset_t start = b_.StartTable();
    Scalar<uint32_t>(table, key);
    Field(table, slot, copied);
    return End(start);
  }

  fb::uoffset_t CopyVariantArray(const VariantArray& array) {
    // Element sizes of the vectors in slots 6 (shape) .. 26 (data_int16); strings in slot 22.
    static constexpr uint8_t kElement[] = {2, 1, 4, 4, 4, 8, 8, 1, 4, 2, 2};
    constexpr fb::voffset_t kShape = VariantArray::VT_SHAPE, kStrings = VariantArray::VT_DATA_STRING;
    fb::uoffset_t vectors[std::size(kElement)] = {};
    for (size_t i = 0; i < std::size(kElement); ++i) {
      const auto id = static_cast<fb::voffset_t>(kShape + 2 * i);
      const auto* vector = AsTable(&array).GetPointer<const fb::Vector<uint8_t>*>(id);
      if (vector == nullptr) continue;
      if (id == kStrings) {
        const auto* strings = reinterpret_cast<const fb::Vector<fb::Offset<fb::String>>*>(vector);
        vectors[i] = Kept(stringVectors_, vector, [&] {
          std::vector<fb::uoffset_t> elements;
          elements.reserve(strings->size());
          for (const fb::String* text : *strings) {
            elements.push_back(Kept(strings_, text, [&] {
              Room(text->size());
              return b_.CreateString(text->c_str(), text->size()).o;
            }));
          }
          return Offsets(elements);
        });
      } else if (id == kShape) {
        vectors[i] = Kept(shapes_, vector, [&] { return Values(vector, kElement[i]); });
      } else {
        vectors[i] = Values(vector, kElement[i]);  // the array's own values
      }
    }
    const fb::uoffset_t start = b_.StartTable();
    for (size_t i = 0; i < std::size(kElement); ++i)
      Field(&array, static_cast<fb::voffset_t>(kShape + 2 * i), vectors[i]);
    Scalar<uint16_t>(&array, VariantArray::VT_TYPE);
    const fb::uoffset_t written = End(start);
    arrays.emplace_back(written, &array);
    return written;
  }

  // The part written for `old`, written by `write` the first time.
  template <class Write>
  fb::uoffset_t Kept(std::unordered_map<const void*, fb::uoffset_t>& written, const void* old, Write write) {
    if (const auto found = written.find(old); found != written.end()) return found->second;
    const fb::uoffset_t offset = write();
    written.emplace(old, offset);
    return offset;
  }

  // Refuses a part that would take the layout past its limit.
  void Room(size_t bytes) const {
    if (bytes > limit_ || b_.GetSize() > limit_ - bytes) throw PastLimit{};
  }

  // A copy of a vector of `element`-byte scalars (or structs), aligned as the builder aligns them.
  fb::uoffset_t Values(const fb::Vector<uint8_t>* vector, size_t element) {
    const size_t bytes = size_t{vector->size()} * element;
    Room(bytes + 8);
    b_.StartVector(vector->size(), element);
    b_.PushBytes(vector->Data(), bytes);
    return b_.EndVector(vector->size());
  }

  fb::uoffset_t Offsets(const std::vector<fb::uoffset_t>& elements) {
    Room(4 * elements.size() + 8);
    b_.StartVector(elements.size(), sizeof(fb::uoffset_t));
    for (auto it = elements.rbegin(); it != elements.rend(); ++it) b_.PushElement(fb::Offset<void>(*it));
    return b_.EndVector(elements.size());
  }

  // A scalar field stored in `table`, stored again (defaults too).
  template <class T>
  void Scalar(const void* table, fb::voffset_t id) {
    if (AsTable(table).CheckField(id)) b_.AddElement<T>(id, AsTable(table).GetField<T>(id, 0), 0);
  }
  void Field(const void* table, fb::voffset_t id, fb::uoffset_t offset) {
    if (AsTable(table).CheckField(id) && offset != 0) b_.AddOffset(id, fb::Offset<void>(offset));
  }
  fb::uoffset_t End(fb::uoffset_t start) {
    Room(64);
    return b_.EndTable(start);
  }

  fb::FlatBufferBuilder& b_;
  size_t limit_;
  // Per kind of part, by its place in the old frame (a crafted frame may read one place as two kinds).
  std::unordered_map<const void*, fb::uoffset_t> signals_, sections_, vectors_, stringVectors_, shapes_, strings_;
};

}  // namespace

bool LayOutApart(std::span<const uint8_t> frame, fb::FlatBufferBuilder& builder, std::vector<ArrayOrigin>* origins) {
  builder.Clear();
  builder.ForceDefaults(true);  // a stored default stays stored
  try {
    ApartCopier copier(builder, ApartLayoutLimit(frame.size()));
    const fb::uoffset_t root = copier.Frame(*fb::GetSizePrefixedRoot<SignalFrame>(frame.data()));
    builder.FinishSizePrefixed(fb::Offset<SignalFrame>(root));
    if (origins != nullptr) {
      const size_t size = builder.GetSize();
      origins->clear();
      for (const auto& [offset, from] : copier.arrays) origins->push_back({size - offset, from});
      // The nested set's values start 4 bytes behind the state changes' length field.
      const size_t nested = size - copier.nested.vector + 4;
      for (const auto& [at, from] : copier.nested.arrays) origins->push_back({nested + at, from});
    }
  } catch (const PastLimit&) {
    builder.Clear();
    builder.ForceDefaults(false);
    return false;
  }
  builder.ForceDefaults(false);
  return true;
}

}  // namespace Quillon::Serialization
