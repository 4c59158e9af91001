#include "python/FrameConversions.hpp"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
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

// A string is a str when its bytes are UTF-8, else bytes: a target may send any bytes, and a frame
// that cannot be read whole must not end the run.
py::object Decode(const flatbuffers::String* text) {
  if (text == nullptr) return py::str();
  const auto size = static_cast<Py_ssize_t>(text->size());
  PyObject* decoded = PyUnicode_DecodeUTF8(text->c_str(), size, "strict");
  if (decoded == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw py::error_already_set();
    PyErr_Clear();
    decoded = PyBytes_FromStringAndSize(text->c_str(), size);
    if (decoded == nullptr) throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(decoded);
}

// What a String array's Python form is made of: its vector of strings and the nesting its shape
// gives (none or one extent: a flat list of every string; no extents: the first string alone; more:
// rows closed by the extents past the first, the first never bounding).
struct ListKey {
  const void* strings = nullptr;
  std::u16string nesting;
  bool operator==(const ListKey&) const = default;
};

struct ListKeyHash {
  size_t operator()(const ListKey& key) const noexcept {
    return std::hash<const void*>()(key.strings) ^ (std::hash<std::u16string>()(key.nesting) * 0x9E3779B97F4A7C15ull);
  }
};

constexpr char16_t kFlat = u'F';
constexpr char16_t kFirstString = u'S';
constexpr char16_t kRows = u'R';

constexpr char16_t kNoStrings = u'N';

// False for a shape of more dimensions than strings nest in (its conversion is refused).
bool ListKeyOf(const ser::VariantArray& array, ListKey& key) {
  key.strings = array.data_string();
  key.nesting.clear();
  if (key.strings == nullptr) {
    // Tables without strings share nothing: each has a list of its own.
    key.strings = &array;
    key.nesting.push_back(kNoStrings);
    return true;
  }
  const auto* shape = array.shape();
  if (shape == nullptr || shape->size() == 1) {
    key.nesting.push_back(kFlat);
  } else if (shape->size() == 0) {
    key.nesting.push_back(kFirstString);
  } else if (shape->size() > kMaxStringDimensions) {
    return false;
  } else {
    key.nesting.push_back(kRows);
    for (flatbuffers::uoffset_t level = 1; level < shape->size(); ++level) key.nesting.push_back(shape->Get(level));
  }
  return true;
}

// What each list past the first of one vector of strings counts against the text allowance.
uint64_t ListCharge(const ListKey& key, size_t listsBefore) {
  if (listsBefore == 0 || key.nesting.front() == kFirstString || key.nesting.front() == kNoStrings) return 0;
  return kTextPerListedString *
         static_cast<const flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>*>(key.strings)->size();
}

// The IDDicts of the keyed vectors that several tables lead to, made during one build in full: one
// object for each vector, which every table leading to it holds.
class SharedVectors {
 public:
  SharedVectors() = default;
  ~SharedVectors() {
    for (const auto& entry : made_) Py_DECREF(entry.second);
  }
  SharedVectors(const SharedVectors&) = delete;
  SharedVectors& operator=(const SharedVectors&) = delete;

  py::object Get(TableKind elementKind, const void* vector, const ViewToken& token) {
    // By kind too: a crafted frame may lay a section's parameters where a signal's arrays are.
    const auto key = std::make_pair(vector, elementKind);
    if (const auto found = made_.find(key); found != made_.end()) {
      const auto object = py::reinterpret_borrow<py::object>(found->second);
      MarkSharedIDDict(object);
      return object;
    }
    py::object object = MakeLazyIDDict(elementKind, vector, token);
    made_.emplace(key, Py_NewRef(object.ptr()));
    return object;
  }

 private:
  std::map<std::pair<const void*, TableKind>, PyObject*> made_;
};

// The build in full running on this thread (the innermost one): its text cache, and its shared
// vectors when it has any.
struct Build {
  TextCache* texts = nullptr;
  SharedVectors* vectors = nullptr;
};
thread_local Build t_build;
// Builds in full that share vectors, running on any thread (with the interpreter lock held): the
// lazy conversions ask for the thread's SharedVectors only while there are any.
int g_vectorSharingBuilds = 0;

// A build in full of one frame or set: its strings, and its shared vectors when it has any.
class BuildScope {
 public:
  BuildScope(TextCache& texts, SharedVectors* vectors) : previous_(t_build) {
    t_build = {&texts, vectors};
    if (vectors != nullptr) ++g_vectorSharingBuilds;
  }
  ~BuildScope() {
    if (t_build.vectors != nullptr) --g_vectorSharingBuilds;
    t_build = previous_;
  }
  BuildScope(const BuildScope&) = delete;
  BuildScope& operator=(const BuildScope&) = delete;

 private:
  Build previous_;
};

uint64_t TextAllowance(size_t bufferBytes) { return kTextFloor + kTextPerBufferByte * uint64_t{bufferBytes}; }

// What the conversion of the String arrays added one by one makes: each string's text once, and
// for each list past the first of one vector of strings its charge (the refusal's figure).
class TextTally {
 public:
  uint64_t Add(const ser::VariantArray* array) {
    if (array == nullptr || array->type() != ser::VariantType::String || array->data_string() == nullptr) return 0;
    uint64_t bytes = 0;
    for (const flatbuffers::String* text : *array->data_string()) {
      if (seen_.insert(text).second) bytes += text->size();
    }
    ListKey key;
    if (ListKeyOf(*array, key) && lists_.insert(key).second) bytes += ListCharge(key, vectors_[key.strings]++);
    return bytes;
  }

 private:
  std::unordered_set<const void*> seen_;
  std::unordered_set<ListKey, ListKeyHash> lists_;
  std::unordered_map<const void*, size_t> vectors_;
};

uint64_t SetText(const ser::ParameterSet* set, TextTally& tally) {
  uint64_t bytes = 0;
  if (set == nullptr || set->array() == nullptr) return 0;
  for (const ser::ParameterSection* section : *set->array()) {
    if (section->parameters() == nullptr) continue;
    for (const ser::Parameter* parameter : *section->parameters()) bytes += tally.Add(parameter->values());
  }
  return bytes;
}

// All the text the strings of a frame make (the refusal's figure: the frame has been walked by its
// check, so this is linear in its size).
uint64_t FrameText(const ser::SignalFrame& frame) {
  TextTally tally;
  uint64_t bytes = 0;
  if (const auto* changes = frame.state_changes(); changes != nullptr && changes->size() > 0) {
    std::vector<uint64_t> aligned;
    const ser::ParameterSet* set = nullptr;
    ser::CheckStateChanges(&frame, aligned, set);
    bytes += SetText(set, tally);
  }
  if (const auto* signals = frame.signals()) {
    for (const ser::Signal* signal : *signals) {
      if (signal->arrays() == nullptr) continue;
      for (const ser::SignalArray* array : *signal->arrays()) bytes += tally.Add(array->array());
    }
  }
  return bytes;
}

TextBoundError TextRefusal(const char* what, size_t bufferBytes, uint64_t text) {
  return TextBoundError(std::string(what) + " of " + std::to_string(bufferBytes) +
                        " bytes refused: its strings would make " + std::to_string(text) +
                        " bytes of text, more than the " + std::to_string(TextAllowance(bufferBytes)) +
                        " its size allows (" + std::to_string(kTextPerBufferByte) + " per byte and " +
                        std::to_string(kTextFloor) + " more); strings that overlap in it are made one by one");
}

// Strings nest by the shape: none or one entry, a flat list; no entries, the first string alone;
// n entries, lists n deep whose rows close after as many elements as the extent of their level.
// Level 0 is never bounded: surplus strings make more rows, a trailing incomplete row is dropped.
py::object StringsToPython(const ser::VariantArray& array, TextCache& texts) {
  const auto* strings = array.data_string();  // absent: no strings at all
  const flatbuffers::uoffset_t count = strings != nullptr ? strings->size() : 0;
  const auto* shape = array.shape();

  if (shape == nullptr || shape->size() == 1) {
    py::list flat(count);
    for (flatbuffers::uoffset_t i = 0; i < count; ++i) {
      PyList_SET_ITEM(flat.ptr(), i, texts.Make(strings->Get(i)).release().ptr());
    }
    return flat;
  }
  if (shape->size() == 0) return count > 0 ? texts.Make(strings->Get(0)) : py::none();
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
    open[depth - 1].append(texts.Make(strings->Get(i)));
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

struct TextCache::Lists {
  std::unordered_map<ListKey, PyObject*, ListKeyHash> made;
  std::unordered_map<const void*, size_t> perVector;  // lists made of each vector of strings
  ListKey key;                                        // the last one looked for, its storage kept
};

TextCache::TextCache(uint64_t allowance) : allowance_(allowance) {}

TextCache::~TextCache() { Clear(); }

void TextCache::Clear() noexcept {
  for (size_t i = 0; i < fewCount_; ++i) Py_DECREF(few_[i].object);
  fewCount_ = 0;
  for (size_t i = 0; i < fewListCount_; ++i) Py_DECREF(fewLists_[i].object);
  fewListCount_ = 0;
  if (many_) {
    for (const auto& entry : *many_) Py_DECREF(entry.second);
    many_.reset();
  }
  if (lists_) {
    for (const auto& entry : lists_->made) Py_DECREF(entry.second);
    lists_.reset();
  }
  made_ = 0;
}

void TextCache::Remember(const flatbuffers::String* text, PyObject* object) {
  if (!many_ && fewCount_ < kFew) {
    few_[fewCount_++] = {text, Py_NewRef(object)};
    return;
  }
  if (!many_) {
    auto many = std::make_unique<std::unordered_map<const flatbuffers::String*, PyObject*>>();
    for (size_t i = 0; i < fewCount_; ++i) many->emplace(few_[i].text, few_[i].object);
    many_ = std::move(many);  // the references move over
    fewCount_ = 0;
  }
  many_->emplace(text, object);
  Py_INCREF(object);
}

void TextCache::Charge(uint64_t bytes) {
  if (bytes > allowance_ - made_) {
    throw TextBoundError("strings would make more than " + std::to_string(allowance_) + " bytes of text");
  }
  made_ += bytes;
}

py::object TextCache::Make(const flatbuffers::String* text) {
  if (many_) {
    if (const auto found = many_->find(text); found != many_->end()) {
      return py::reinterpret_borrow<py::object>(found->second);
    }
  } else {
    for (size_t i = 0; i < fewCount_; ++i) {
      if (few_[i].text == text) return py::reinterpret_borrow<py::object>(few_[i].object);
    }
  }
  Charge(text != nullptr ? text->size() : 0);
  py::object object = Decode(text);
  Remember(text, object.ptr());
  return object;
}

py::object TextCache::Strings(const ser::VariantArray& array) {
  if (lists_) return ManyStrings(array);
  for (size_t i = 0; i < fewListCount_; ++i) {
    if (fewLists_[i].table == &array) return py::reinterpret_borrow<py::object>(fewLists_[i].object);
  }
  ListKey key;
  if (!ListKeyOf(array, key)) return StringsToPython(array, *this);  // refused there
  // Another table of the same vector of strings: the same form when it nests them alike.
  size_t before = 0;
  for (size_t i = 0; i < fewListCount_; ++i) {
    if (fewLists_[i].table->data_string() != array.data_string() || array.data_string() == nullptr) continue;
    ListKey other;
    ListKeyOf(*fewLists_[i].table, other);
    if (other == key) return py::reinterpret_borrow<py::object>(fewLists_[i].object);
    ++before;
  }
  if (fewListCount_ == kFewLists) {
    // Past the few: a map of the forms by their key takes over, with the references.
    lists_ = std::make_unique<Lists>();
    for (size_t i = 0; i < fewListCount_; ++i) {
      ListKey made;
      ListKeyOf(*fewLists_[i].table, made);
      ++lists_->perVector[made.strings];
      lists_->made.emplace(std::move(made), fewLists_[i].object);
    }
    fewListCount_ = 0;
    return ManyStrings(array);
  }
  Charge(ListCharge(key, before));
  py::object object = StringsToPython(array, *this);
  fewLists_[fewListCount_++] = {&array, Py_NewRef(object.ptr())};
  return object;
}

py::object TextCache::ManyStrings(const ser::VariantArray& array) {
  ListKey& key = lists_->key;
  if (!ListKeyOf(array, key)) return StringsToPython(array, *this);  // refused there
  if (const auto found = lists_->made.find(key); found != lists_->made.end()) {
    return py::reinterpret_borrow<py::object>(found->second);
  }
  Charge(ListCharge(key, lists_->perVector[key.strings]));
  py::object object = StringsToPython(array, *this);
  ++lists_->perVector[key.strings];
  lists_->made.emplace(key, Py_NewRef(object.ptr()));
  return object;
}

py::object StringArrayToPython(const ser::VariantArray& array, TextCache& cache) { return cache.Strings(array); }

py::object VariantArrayToPython(const ser::VariantArray* array, const ViewToken& token) {
  if (array->type() == ser::VariantType::String) {
    TextCache* texts = t_build.texts;
    if (texts == nullptr) throw std::logic_error("a String array converted outside a frame or set conversion");
    return texts->Strings(*array);
  }
  // Any other type is a view; a type outside the table fails when its buffer is requested.
  return MakeVariantArrayView(array, token);
}

namespace {

using VectorList = boost::container::small_vector<const void*, 8>;

// The keyed vector behind a lazy IDDict; its elements become objects when first asked for.
template <class Table>
py::object LazyIDDict(const flatbuffers::Vector<flatbuffers::Offset<Table>>& vector, TableKind kind,
                      const ViewToken& token) {
  return MakeLazyIDDict(kind, &vector, token);
}

// The same for a vector that several tables of the frame may lead to (a signal's arrays, a
// section's parameters): one IDDict for all of them in a build in full.
template <class Table>
py::object SharedIDDict(const flatbuffers::Vector<flatbuffers::Offset<Table>>& vector, TableKind kind,
                        const ViewToken& token) {
  if (g_vectorSharingBuilds != 0) {
    if (SharedVectors* vectors = t_build.vectors) return vectors->Get(kind, &vector, token);
  }
  return MakeLazyIDDict(kind, &vector, token);
}

template <class Table>
const flatbuffers::Vector<flatbuffers::Offset<Table>>& VectorOf(const void* vector) {
  return *static_cast<const flatbuffers::Vector<flatbuffers::Offset<Table>>*>(vector);
}

py::object Int(uint64_t value) {
  PyObject* number = PyLong_FromUnsignedLongLong(value);
  if (number == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(number);
}

// ---- what can be handed over lazily, and what can be forwarded as it is --------------------------

// Whether two of `vectors` are one.
bool AnyRepeated(VectorList& vectors) {
  if (vectors.size() < 2) return false;
  // A builder writes them one after another: in address order, either way, unless one is shared.
  if (std::adjacent_find(vectors.begin(), vectors.end(), std::greater_equal<>()) == vectors.end() ||
      std::adjacent_find(vectors.begin(), vectors.end(), std::less_equal<>()) == vectors.end()) {
    return false;
  }
  std::sort(vectors.begin(), vectors.end());
  return std::adjacent_find(vectors.begin(), vectors.end()) != vectors.end();
}

// How the Python form of a frame or set is made: at once when it holds strings, or vectors of
// arrays or parameters that several tables share (then with one IDDict for each such vector).
struct FullBuild {
  bool inFull = false;
  bool sharedVectors = false;
};

FullBuild SetBuild(const ser::ParameterSet* set) {
  FullBuild build;
  if (set == nullptr || set->array() == nullptr) return build;
  VectorList vectors;
  for (const ser::ParameterSection* section : *set->array()) {
    if (section->parameters() == nullptr) continue;
    vectors.push_back(section->parameters());
    for (const ser::Parameter* parameter : *section->parameters()) {
      const auto* values = parameter->values();
      if (values != nullptr && values->type() == ser::VariantType::String) build.inFull = true;
    }
  }
  build.sharedVectors = AnyRepeated(vectors);
  build.inFull = build.inFull || build.sharedVectors;
  return build;
}

struct FrameScan {
  bool inFull = false;         // strings, shared vectors, or state changes that do not verify: built at once
  bool sharedVectors = false;  // of its signals' arrays or its state changes' parameters
};

FrameScan Scan(const ser::SignalFrame& frame) {
  FrameScan scan;
  if (const auto* changes = frame.state_changes(); changes != nullptr && changes->size() > 0) {
    std::vector<uint64_t> aligned;
    const ser::ParameterSet* set = nullptr;
    ser::CheckStateChanges(&frame, aligned, set);
    const FullBuild build = SetBuild(set);
    scan.inFull = set == nullptr || build.inFull;
    scan.sharedVectors = build.sharedVectors;
  }
  const auto* signals = frame.signals();
  if (signals == nullptr) return scan;
  VectorList vectors;
  for (const ser::Signal* signal : *signals) {
    if (signal->arrays() == nullptr) continue;
    vectors.push_back(signal->arrays());
    for (const ser::SignalArray* array : *signal->arrays()) {
      const auto* values = array->array();
      if (values != nullptr && values->type() == ser::VariantType::String) scan.inFull = true;
    }
  }
  if (AnyRepeated(vectors)) {  // signals that share their arrays share one IDDict
    scan.inFull = true;
    scan.sharedVectors = true;
  }
  return scan;
}

}  // namespace

py::object TablePointee(TableKind kind, const void* table, const ViewToken& token) {
  switch (kind) {
    case TableKind::Frame:
      if (const auto* signals = token.ViewedFrame(static_cast<const ser::SignalFrame*>(table))->signals()) {
        return LazyIDDict(*signals, TableKind::Signal, token);
      }
      break;
    case TableKind::Signal:
      if (const auto* arrays = static_cast<const ser::Signal*>(table)->arrays()) {
        return SharedIDDict(*arrays, TableKind::SignalArray, token);
      }
      break;
    case TableKind::SignalArray:
      if (const auto* values = static_cast<const ser::SignalArray*>(table)->array()) {
        return VariantArrayToPython(values, token);
      }
      break;
    case TableKind::ParameterSet:
      if (const auto* sections = static_cast<const ser::ParameterSet*>(table)->array()) {
        return LazyIDDict(*sections, TableKind::Section, token);
      }
      break;
    case TableKind::Section:
      if (const auto* parameters = static_cast<const ser::ParameterSection*>(table)->parameters()) {
        return SharedIDDict(*parameters, TableKind::Parameter, token);
      }
      break;
    case TableKind::Parameter:
      if (const auto* values = static_cast<const ser::Parameter*>(table)->values()) {
        return VariantArrayToPython(values, token);
      }
      break;
    case TableKind::None:
      throw std::logic_error("no table to convert");
  }
  return {};
}

py::dict TableToDict(TableKind kind, const void* table, const ViewToken& token, py::handle pointee) {
  const DictKeys& keys = Keys();
  py::dict dict;
  switch (kind) {
    case TableKind::Frame: {
      // Its parts as its views read them (laid out apart where their values are not).
      const auto* frame = token.ViewedFrame(static_cast<const ser::SignalFrame*>(table));
      Set(dict, keys.sequenceNumber, Int(frame->sequence_number()));
      Set(dict, keys.timestamp, Int(frame->timestamp()));
      Set(dict, keys.tag, Int(frame->tag()));
      if (const auto* changes = frame->state_changes(); changes != nullptr && changes->size() > 0) {
        // Nested bytes from the frame's writer: verified before they are read, from an aligned
        // copy that the call keeps when they lie off an 8-byte boundary.
        auto aligned = std::make_shared<std::vector<uint64_t>>();
        const ser::ParameterSet* set = nullptr;
        const std::string fault = ser::CheckStateChanges(frame, *aligned, set);
        if (set == nullptr) {
          std::string text = "frame state_changes do not hold a valid size-prefixed ParameterSet";
          if (fault == ser::kMisalignedDoubles) {
            text += ": its Double values lie off an 8-byte boundary within the set";
          } else if (const std::string reason = ser::ParameterSetFaultReason(fault); !reason.empty()) {
            text += ": " + reason;
          }
          throw std::runtime_error(text);
        }
        if (!aligned->empty()) {
          // A copy for the Double values' alignment: a write into it would reach no reader.
          const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(aligned->data()), changes->size());
          token.Hold(std::move(aligned), bytes, true);
        }
        Set(dict, keys.stateChanges, MakeLazyPointed(TableKind::ParameterSet, set, token));
      }
      break;
    }
    case TableKind::Signal:
      Set(dict, keys.signalSemantic, IdInt(static_cast<const ser::Signal*>(table)->signal_semantic()));
      break;
    case TableKind::SignalArray:
      Set(dict, keys.arraySemantic, IdInt(static_cast<const ser::SignalArray*>(table)->array_semantic()));
      break;
    case TableKind::ParameterSet:
      break;
    case TableKind::Section:
      Set(dict, keys.name, IdInt(static_cast<const ser::ParameterSection*>(table)->name()));
      break;
    case TableKind::Parameter:
      Set(dict, keys.name, IdInt(static_cast<const ser::Parameter*>(table)->name()));
      break;
    case TableKind::None:
      throw std::logic_error("no table to convert");
  }
  // The pointed entry comes last in every table.
  const py::object value = pointee ? py::reinterpret_borrow<py::object>(pointee) : TablePointee(kind, table, token);
  if (value) Set(dict, PointedKey(kind), value);
  return dict;
}

size_t TableVectorSize(TableKind elementKind, const void* vector) {
  switch (elementKind) {
    case TableKind::Signal:
      return VectorOf<ser::Signal>(vector).size();
    case TableKind::SignalArray:
      return VectorOf<ser::SignalArray>(vector).size();
    case TableKind::Section:
      return VectorOf<ser::ParameterSection>(vector).size();
    case TableKind::Parameter:
      return VectorOf<ser::Parameter>(vector).size();
    default:
      throw std::logic_error("no keyed vector of this table kind");
  }
}

const void* TableVectorElement(TableKind elementKind, const void* vector, size_t index, uint32_t& id) {
  const auto i = static_cast<flatbuffers::uoffset_t>(index);
  switch (elementKind) {
    case TableKind::Signal: {
      const ser::Signal* signal = VectorOf<ser::Signal>(vector).Get(i);
      id = signal->signal_semantic();
      return signal;
    }
    case TableKind::SignalArray: {
      const ser::SignalArray* array = VectorOf<ser::SignalArray>(vector).Get(i);
      id = array->array_semantic();
      return array;
    }
    case TableKind::Section: {
      const ser::ParameterSection* section = VectorOf<ser::ParameterSection>(vector).Get(i);
      id = section->name();
      return section;
    }
    case TableKind::Parameter: {
      const ser::Parameter* parameter = VectorOf<ser::Parameter>(vector).Get(i);
      id = parameter->name();
      return parameter;
    }
    default:
      throw std::logic_error("no keyed vector of this table kind");
  }
}

py::object SignalArrayToDict(const ser::SignalArray* array, const ViewToken& token) {
  return MakeLazyPointed(TableKind::SignalArray, array, token);
}

py::object SignalToDict(const ser::Signal* signal, const ViewToken& token) {
  return MakeLazyPointed(TableKind::Signal, signal, token);
}

py::object ParameterToDict(const ser::Parameter* parameter, const ViewToken& token) {
  return MakeLazyPointed(TableKind::Parameter, parameter, token);
}

py::object ParameterSectionToDict(const ser::ParameterSection* section, const ViewToken& token) {
  return MakeLazyPointed(TableKind::Section, section, token);
}

py::object ParameterSetToDict(const ser::ParameterSet* set, std::span<const uint8_t> setBytes, const ViewToken& token) {
  if (set == nullptr) return py::none();
  const FullBuild build = SetBuild(set);
  if (!build.inFull) return MakeLazyPointed(TableKind::ParameterSet, set, token);
  // Built at once: decoding errors and the bound on its text come from this call.
  TextCache texts(TextAllowance(setBytes.size()));
  SharedVectors vectors;
  const BuildScope scope(texts, build.sharedVectors ? &vectors : nullptr);
  try {
    py::object object = MakeLazyPointed(TableKind::ParameterSet, set, token);
    BuildInFull(object);
    return object;
  } catch (const TextBoundError&) {
    TextTally tally;
    throw TextRefusal("parameter set", setBytes.size(), SetText(set, tally));
  }
}

py::object SignalFrameToDict(const ser::SignalFrame* frame, std::span<const uint8_t> frameBytes, const ViewToken& token,
                             bool forwarding) {
  if (frame == nullptr) return py::none();
  const FrameScan scan = Scan(*frame);
  // Untouched, a node's input goes on as the bytes it came in, whatever their layout.
  const auto forwarded = forwarding ? frameBytes : std::span<const uint8_t>{};
  if (!scan.inFull) return MakeLazyPointed(TableKind::Frame, frame, token, forwarded);
  TextCache texts(TextAllowance(frameBytes.size()));
  SharedVectors vectors;
  const BuildScope scope(texts, scan.sharedVectors ? &vectors : nullptr);
  try {
    py::object object = MakeLazyPointed(TableKind::Frame, frame, token, forwarded);
    BuildInFull(object);
    KeepBuiltFrameUntouched(object, forwarded);
    return object;
  } catch (const TextBoundError&) {
    throw TextRefusal("frame", frameBytes.size(), FrameText(*frame));
  }
}

}  // namespace Quillon::Corvane::Python
