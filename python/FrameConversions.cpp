#include "python/FrameConversions.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include "Core/Serialization/Schema.hpp"
#include "python/DictKeys.hpp"
#include "python/ValueClasses.hpp"

namespace Quillon::Corvane::Python {

namespace ser = Quillon::Serialization;

namespace {

// Text nesting is built for at most this many shape entries.
constexpr size_t kMaxStringDimensions = 10;

void Set(py::dict& dict, py::handle key, py::handle value) {
  if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

py::object MakePointed(py::handle key, py::dict dict) {
  return py::cast(Pointed{py::reinterpret_borrow<py::str>(key), std::move(dict)});
}

// Elements keyed by their id, in vector order; a later equal id replaces the earlier element.
template <class Table, class IdOf, class Convert>
py::object VectorToIDDict(const flatbuffers::Vector<flatbuffers::Offset<Table>>& vector, IdOf idOf, Convert convert,
                          const ViewToken& token) {
  py::dict dict;
  for (const Table* element : vector) Set(dict, py::int_(idOf(element)), convert(element, token));
  return py::cast(IDDict{std::move(dict)});
}

py::object Decode(const flatbuffers::String* text) {
  if (text == nullptr) return py::str();
  PyObject* decoded = PyUnicode_DecodeUTF8(text->c_str(), static_cast<Py_ssize_t>(text->size()), "strict");
  if (decoded == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(decoded);
}

// Strings nest by the shape: none or one entry, a flat list; no entries, the first string alone;
// n entries, lists n deep whose rows close after as many elements as the extent of their level.
// Level 0 is never bounded: surplus strings make more rows, a trailing incomplete row is dropped.
py::object StringsToPython(const ser::VariantArray& array) {
  const auto* strings = array.data_string();  // absent: no strings at all
  const flatbuffers::uoffset_t count = strings != nullptr ? strings->size() : 0;
  const auto* shape = array.shape();

  if (shape == nullptr || shape->size() == 1) {
    py::list flat;
    for (flatbuffers::uoffset_t i = 0; i < count; ++i) flat.append(Decode(strings->Get(i)));
    return flat;
  }
  if (shape->size() == 0) return count > 0 ? Decode(strings->Get(0)) : py::none();
  const size_t depth = shape->size();
  if (depth > kMaxStringDimensions) {
    throw std::runtime_error("String array has " + std::to_string(depth) + " dimensions; at most " +
                             std::to_string(kMaxStringDimensions) + " are supported");
  }
  auto extent = [shape](size_t level) { return uint32_t{shape->Get(static_cast<flatbuffers::uoffset_t>(level))}; };
  // A zero extent below the outermost level makes rows that can hold nothing: no row is ever made.
  for (size_t level = 1; level < depth; ++level) {
    if (extent(level) == 0) return py::list();
  }

  std::vector<py::list> open(depth);
  std::vector<uint32_t> countdown(depth, 0);
  for (size_t level = 1; level < depth; ++level) countdown[level] = extent(level);
  for (flatbuffers::uoffset_t i = 0; i < count; ++i) {
    open[depth - 1].append(Decode(strings->Get(i)));
    for (size_t level = depth - 1; level >= 1; --level) {
      if (--countdown[level] != 0) break;
      open[level - 1].append(open[level]);
      open[level] = py::list();
      countdown[level] = extent(level);
    }
  }
  return open[0];
}

}  // namespace

py::object VariantArrayToPython(const ser::VariantArray* array, const ViewToken& token) {
  if (array->type() == ser::VariantType::String) return StringsToPython(*array);
  // Any other type is a view; a type outside the table fails when its buffer is requested.
  return py::cast(NumpyVariantArray{array, token});
}

py::object SignalArrayToDict(const ser::SignalArray* array, const ViewToken& token) {
  py::dict dict;
  Set(dict, Keys().arraySemantic, py::int_(array->array_semantic()));
  if (const auto* values = array->array()) Set(dict, Keys().array, VariantArrayToPython(values, token));
  return MakePointed(Keys().array, std::move(dict));
}

py::object SignalToDict(const ser::Signal* signal, const ViewToken& token) {
  py::dict dict;
  Set(dict, Keys().signalSemantic, py::int_(signal->signal_semantic()));
  if (const auto* arrays = signal->arrays()) {
    Set(dict, Keys().arrays,
        VectorToIDDict(
            *arrays, [](const ser::SignalArray* a) { return a->array_semantic(); }, SignalArrayToDict, token));
  }
  return MakePointed(Keys().arrays, std::move(dict));
}

py::object ParameterToDict(const ser::Parameter* parameter, const ViewToken& token) {
  py::dict dict;
  Set(dict, Keys().name, py::int_(parameter->name()));
  if (const auto* values = parameter->values()) Set(dict, Keys().values, VariantArrayToPython(values, token));
  return MakePointed(Keys().values, std::move(dict));
}

py::object ParameterSectionToDict(const ser::ParameterSection* section, const ViewToken& token) {
  py::dict dict;
  Set(dict, Keys().name, py::int_(section->name()));
  if (const auto* parameters = section->parameters()) {
    Set(dict, Keys().parameters,
        VectorToIDDict(
            *parameters, [](const ser::Parameter* p) { return p->name(); }, ParameterToDict, token));
  }
  return MakePointed(Keys().parameters, std::move(dict));
}

py::object ParameterSetToDict(const ser::ParameterSet* set, const ViewToken& token) {
  if (set == nullptr) return py::none();
  py::dict dict;
  if (const auto* sections = set->array()) {
    Set(dict, Keys().array,
        VectorToIDDict(
            *sections, [](const ser::ParameterSection* s) { return s->name(); }, ParameterSectionToDict, token));
  }
  return MakePointed(Keys().array, std::move(dict));
}

py::object SignalFrameToDict(const ser::SignalFrame* frame, const ViewToken& token) {
  if (frame == nullptr) return py::none();
  py::dict dict;
  Set(dict, Keys().sequenceNumber, py::int_(frame->sequence_number()));
  Set(dict, Keys().timestamp, py::int_(frame->timestamp()));
  Set(dict, Keys().tag, py::int_(frame->tag()));
  if (const auto* changes = frame->state_changes(); changes != nullptr && changes->size() > 0) {
    // Nested bytes from the frame's writer: verified before they are read.
    const auto* set = ser::GetStateChanges(frame);
    if (set == nullptr) throw std::runtime_error("frame state_changes do not hold a valid size-prefixed ParameterSet");
    Set(dict, Keys().stateChanges, ParameterSetToDict(set, token));
  }
  if (const auto* signals = frame->signals()) {
    Set(dict, Keys().signals,
        VectorToIDDict(
            *signals, [](const ser::Signal* s) { return s->signal_semantic(); }, SignalToDict, token));
  }
  return MakePointed(Keys().signals, std::move(dict));
}

}  // namespace Quillon::Corvane::Python
