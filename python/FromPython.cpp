#include "python/FromPython.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <array>
#include <boost/container/small_vector.hpp>
#include <cassert>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "Core/Serialization/ApartLayout.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/VariantData.hpp"
#include "python/DictKeys.hpp"
#include "python/FrameConversions.hpp"
#include "python/ValueClasses.hpp"

namespace Quillon::Corvane::Python {

namespace ser = Quillon::Serialization;
namespace fb = flatbuffers;

// Copies from frame storage may take at most this many bytes per byte of the storage they come
// from, and kCopyFloor more (see CopyMemo::Copies).
constexpr uint64_t kCopiesPerSourceByte = 4;
constexpr uint64_t kCopyFloor = 64 * 1024;

// Copies of frame storage made during one top-level conversion, by the address they were copied
// from: a part that many references lead to is written once.
struct CopyMemo {
  // The bytes copied from frame storage and the storage they came from, each byte of it once.
  // Vectors and strings that overlap in a frame (offsets into one long run of bytes, each to its
  // end) are copied one by one, and would make a frame of a few hundred KB hundreds of MB: the
  // copies may take at most kCopiesPerSourceByte bytes per byte of their sources, and kCopyFloor
  // more. Copies that lie apart never come near it. Below the floor nothing can pass the bound:
  // the sources are only noted, and counted (each byte once) when the copies pass it.
  class Copies {
   public:
    // Counts `size` bytes copied from `source`; std::runtime_error when they pass the bound.
    void Take(const void* source, size_t size) {
      if (size == 0) return;
      const auto begin = reinterpret_cast<uintptr_t>(source);
      copied_ += size;
      if (copied_ <= kCopyFloor) {
        noted_.emplace_back(begin, begin + size);
        return;
      }
      for (const auto& [noted, end] : noted_) Add(noted, end);
      noted_.clear();
      Add(begin, begin + size);
      const uint64_t allowed = kCopiesPerSourceByte * sources_ + kCopyFloor;
      if (copied_ > allowed) {
        throw std::runtime_error("the arrays written from received frames and sets would copy more than " +
                                 std::to_string(allowed) + " bytes from " + std::to_string(sources_) +
                                 " bytes of them (" + std::to_string(kCopiesPerSourceByte) + " per byte and " +
                                 std::to_string(kCopyFloor) +
                                 " more): arrays or strings that overlap in a received frame are copied one by one");
      }
    }
    bool Empty() const { return copied_ == 0; }
    // Whether `size` bytes more are within the bound whatever they are copied from (its sources as
    // counted so far).
    bool Allows(size_t size) const {
      return copied_ + size <= kCopyFloor || copied_ + size <= kCopiesPerSourceByte * sources_ + kCopyFloor;
    }
    void Clear() {
      noted_.clear();
      sources_ = 0;
      copied_ = 0;
      if (ranges_.size() > 0) ranges_.clear();
    }

   private:
    // Adds [begin, end) to the disjoint ranges, merging those it meets.
    void Add(uintptr_t begin, uintptr_t end) {
      auto next = ranges_.upper_bound(begin);
      if (next != ranges_.begin()) {
        const auto before = std::prev(next);
        if (before->second >= begin) next = before;
      }
      uintptr_t merged = 0;  // bytes of the ranges it swallows
      while (next != ranges_.end() && next->first <= end) {
        begin = std::min(begin, next->first);
        end = std::max(end, next->second);
        merged += next->second - next->first;
        next = ranges_.erase(next);
      }
      ranges_.emplace(begin, end);
      sources_ += (end - begin) - merged;
    }

    boost::container::small_vector<std::pair<uintptr_t, uintptr_t>, 16> noted_;  // below the floor
    std::map<uintptr_t, uintptr_t> ranges_;                                      // begin -> end, disjoint
    uint64_t copied_ = 0;
    uint64_t sources_ = 0;
  };

  struct VectorKey {
    const void* data;
    size_t count;
    size_t itemSize;
    bool operator==(const VectorKey&) const = default;
  };
  struct VectorKeyHash {
    size_t operator()(const VectorKey& key) const noexcept {
      return std::hash<const void*>()(key.data) ^ (key.count * 0x9E3779B97F4A7C15ull) ^ key.itemSize;
    }
  };
  // Most frames hold a few arrays: their copies are looked for in a short list, kept without
  // allocating, and a hash map takes over past it.
  template <class Key, class Hash = std::hash<Key>>
  class Map {
   public:
    const fb::uoffset_t* Find(const Key& key) const {
      if (!many_.empty()) {
        const auto found = many_.find(key);
        return found != many_.end() ? &found->second : nullptr;
      }
      for (const auto& entry : few_) {
        if (entry.first == key) return &entry.second;
      }
      return nullptr;
    }
    bool Empty() const { return few_.empty() && many_.empty(); }
    void Add(const Key& key, fb::uoffset_t offset) {
      if (many_.empty() && few_.size() < kFew) {
        few_.emplace_back(key, offset);
        return;
      }
      if (many_.empty()) many_.insert(few_.begin(), few_.end());
      many_.emplace(key, offset);
    }
    void Clear() {
      few_.clear();
      if (many_.bucket_count() > kKeptBuckets) {
        many_ = {};  // an unusual frame's table is not kept in the pool
      } else {
        many_.clear();
      }
    }

   private:
    static constexpr size_t kFew = 16;
    static constexpr size_t kKeptBuckets = 1024;
    boost::container::small_vector<std::pair<Key, fb::uoffset_t>, kFew> few_;
    std::unordered_map<Key, fb::uoffset_t, Hash> many_;
  };

  // A Python object of the conversions to Python that many references lead to, and what it was
  // written as: the conversion of its elements for a shared vector of arrays or parameters, the
  // String table it came from for the strings of a String array.
  struct ObjectKey {
    const void* object;
    const void* as;
    bool operator==(const ObjectKey&) const = default;
  };
  struct ObjectKeyHash {
    size_t operator()(const ObjectKey& key) const noexcept {
      return std::hash<const void*>()(key.object) ^ (std::hash<const void*>()(key.as) * 0x9E3779B97F4A7C15ull);
    }
  };

  Map<const void*> tables;  // VariantArray tables behind views
  Map<VectorKey, VectorKeyHash> vectors;
  Map<const void*> strings;
  Map<const void*> stringTables;   // String tables written as the frame holds them
  Map<const void*> stringVectors;  // their vectors of strings
  // Python objects of one conversion, held while it runs; released with the interpreter lock held.
  struct Objects {
    // The Python objects of the frames' strings that unchanged String arrays were compared with.
    // Each string of a frame is made once for the whole conversion: an array that many elements
    // lead to is compared as often, and would otherwise make its text anew each time. Unbounded:
    // every frame that reached Python made all this text already, within its bound.
    TextCache made;
    // Strings of lists written, by the Python object they were written from.
    Map<const void*> written;
    // Shared vectors and the values of String arrays, by the object and what it was written as.
    Map<ObjectKey, ObjectKeyHash> shared;
    // Whether a value equals the Python form of a String table (1) or not (0), by the value and
    // that form: the tables that share one vector of strings and shape share their form.
    Map<ObjectKey, ObjectKeyHash> compared;
    std::vector<py::object> kept;  // the objects of `written` and `shared`
    bool used = false;             // any of them since the last Clear

    // Holds `object` for the conversion: one let go meanwhile could give its address to another.
    void Keep(py::handle object) { kept.push_back(py::reinterpret_borrow<py::object>(object)); }
    void Clear() {
      if (!used) return;
      used = false;
      made.Clear();
      if (!written.Empty()) written.Clear();
      if (!shared.Empty()) shared.Clear();
      if (!compared.Empty()) compared.Clear();
      kept.clear();
      if (kept.capacity() > 1024) kept.shrink_to_fit();  // an unusual frame's list is not kept in the pool
    }
  } objects;

  // Values that overlap in the storage they come from (vectors that are tails of one run of bytes, a
  // vtable read from values) would be copied once per vector, which a crafted frame makes quadratic
  // in its size. Once a copy meets one made before, the storage's runs (ArrayVectorRuns: its vectors
  // and strings, those that overlap merged) are copied instead, each once, and the vectors written
  // where they lie in them: what is copied stays within the storage's size, however its values
  // overlap, and the copies made before met nothing.
  class Runs {
   public:
    // Whether [begin, end) meets a range copied one by one so far (it is noted now). The ranges of a
    // frame laid out by a builder come one beside the other: one outside all of them so far meets
    // none, without a look at each.
    bool MeetsCopied(uintptr_t begin, uintptr_t end) {
      if (noted_ == 0 || ((end <= low_ || begin >= high_) && noted_ < kFew)) {
        low_ = noted_ == 0 ? begin : std::min(low_, begin);
        high_ = noted_ == 0 ? end : std::max(high_, end);
        few_[noted_++] = {begin, end};
        return false;
      }
      return MeetsNoted(begin, end);
    }
    struct Source {
      std::span<const uint8_t> storage;
      std::vector<std::pair<size_t, size_t>> runs;
      std::vector<fb::uoffset_t> written;  // per run: where it went, 0 while not copied
    };
    // The storage whose runs were found that holds [begin, end).
    Source* Find(const uint8_t* begin, const uint8_t* end) {
      for (Source& source : sources_) {
        if (begin >= source.storage.data() && end <= source.storage.data() + source.storage.size()) return &source;
      }
      return nullptr;
    }
    // The runs of `storage`, found once per conversion.
    Source& Add(std::span<const uint8_t> storage, bool parameterSet) {
      Source& source = sources_.emplace_back();
      source.storage = storage;
      source.runs = ser::ArrayVectorRuns(storage, parameterSet);
      source.written.assign(source.runs.size(), 0);
      return source;
    }
    bool Empty() const { return noted_ == 0 && sources_.empty(); }
    void Clear() {
      noted_ = 0;
      if (!many_.empty()) many_.clear();
      sources_.clear();
    }

   private:
    // MeetsCopied past its first look: among them, or one of many.
    [[gnu::noinline]] bool MeetsNoted(uintptr_t begin, uintptr_t end) {
      if ((begin < high_ && low_ < end) && Meets(begin, end)) return true;
      low_ = std::min(low_, begin);
      high_ = std::max(high_, end);
      if (noted_ < kFew) {
        few_[noted_] = {begin, end};
      } else {
        if (noted_ == kFew) many_.insert(few_.begin(), few_.end());
        many_.emplace(begin, end);
      }
      ++noted_;
      return false;
    }
    // Whether [begin, end) meets a noted range.
    bool Meets(uintptr_t begin, uintptr_t end) const {
      if (noted_ <= kFew) {
        for (size_t i = 0; i < noted_; ++i)
          if (few_[i].first < end && begin < few_[i].second) return true;
        return false;
      }
      const auto next = many_.upper_bound(begin);
      return (next != many_.end() && next->first < end) || (next != many_.begin() && std::prev(next)->second > begin);
    }

    static constexpr size_t kFew = 16;
    size_t noted_ = 0;
    std::array<std::pair<uintptr_t, uintptr_t>, kFew> few_;  // the first noted (left uninitialised)
    std::map<uintptr_t, uintptr_t> many_;                    // every noted one, once they are more
    uintptr_t low_ = 0, high_ = 0;                           // around them all
    std::vector<Source> sources_;
  } runs;

  Copies copies;
  // Bytes of values that a path past the first leads to in what is written (a view's table or data
  // vector written once for several arrays): what the frame laid out apart copies again.
  uint64_t sharedValues = 0;
  bool used = false;  // anything of frame storage copied since the last Clear

  // With the interpreter lock held.
  void Clear() {
    objects.Clear();
    if (!used) return;
    used = false;
    if (!copies.Empty()) copies.Clear();
    sharedValues = 0;
    if (!tables.Empty()) tables.Clear();
    if (!vectors.Empty()) vectors.Clear();
    if (!strings.Empty()) strings.Clear();
    if (!stringTables.Empty()) stringTables.Clear();
    if (!stringVectors.Empty()) stringVectors.Clear();
    if (!runs.Empty()) runs.Clear();
  }
};

namespace {

// ---- the builder pool ---------------------------------------------------------------------------

constexpr size_t kInitialBuilderSize = 1024;
// Builders beyond this many idle ones (left by unusually deep nesting) are dropped on return.
constexpr size_t kMaxIdleBuilders = 8;

// Used with the interpreter lock held, which guards it: a conversion's set-up is two steps of a
// vector, without a lock of its own.
std::vector<std::unique_ptr<MemoBuilder>>& IdleBuilders() {
  static std::vector<std::unique_ptr<MemoBuilder>> idle = [] {
    std::vector<std::unique_ptr<MemoBuilder>> made;
    made.reserve(kMaxIdleBuilders);
    made.push_back(std::make_unique<MemoBuilder>());
    return made;
  }();
  return idle;
}

// ---- texts --------------------------------------------------------------------------------------

constexpr const char* kUnknownContainer = "unknown object";

// A refusal that names where it was met: the containers it passes on its way out
// (LoadIDKeyedTable, the frame's state changes) add themselves, outermost first.
class Located {
 public:
  virtual ~Located() = default;
  void Within(const std::string& place) {
    where_ = place + (where_.empty() ? "" : ", " + where_);
    Compose();
  }

 protected:
  // head + " (" + detail + " in " + where + ")" + tail, the parentheses only around something.
  Located(std::string head, std::string detail, std::string tail)
      : head_(std::move(head)), detail_(std::move(detail)), tail_(std::move(tail)) {
    Compose();
  }
  const char* Text() const noexcept { return text_.c_str(); }

 private:
  void Compose() {
    std::string inside = detail_;
    if (!where_.empty()) inside += (inside.empty() ? "in " : " in ") + where_;
    text_ = head_ + (inside.empty() ? "" : " (" + inside + ")") + tail_;
  }
  std::string head_;
  std::string detail_;
  std::string tail_;
  std::string where_;
  std::string text_;
};

// The conversions' refusals, by the Python exception they become: std::runtime_error for their own
// texts (RuntimeError), py::cast_error for a value that does not convert (RuntimeError),
// py::index_error for an empty list (IndexError). The text begins with the refusal's own words,
// then what was met where, then what to do.
template <class Base>
class Refusal : public Base, public Located {
 public:
  explicit Refusal(std::string head, std::string detail = {}, std::string tail = {})
      : Base("refused"), Located(std::move(head), std::move(detail), std::move(tail)) {}
  const char* what() const noexcept override { return Text(); }
};
using ConversionRefusal = Refusal<std::runtime_error>;

// Python's name of `object`'s type, None as itself.
std::string TypeName(py::handle object) {
  return object.is_none() ? std::string("None") : std::string(Py_TYPE(object.ptr())->tp_name);
}

// How refusals name an element of a keyed table (level), a container of them (container) and what
// such a container is (help).
struct ElementTexts {
  const char* level;
  const char* container;
  const char* help;
};
template <class T>
constexpr ElementTexts TextsOf() {
  if constexpr (std::is_same_v<T, ser::Signal>) {
    return {"signal", "the signals",
            "the signals of a frame are a dict of signal key to signal, as in {'signals': {'peaks': {'bin': "
            "values}}}, or a list of signals that carry their ids, {'signal_semantic': id, 'arrays': {...}}"};
  } else if constexpr (std::is_same_v<T, ser::SignalArray>) {
    return {"array", "the arrays",
            "a signal is a dict of array key to values, as in {'signals': {'peaks': {'bin': values}}}, or "
            "{'signal_semantic': id, 'arrays': that dict}"};
  } else if constexpr (std::is_same_v<T, ser::ParameterSection>) {
    return {"section", "the sections",
            "a parameter set is a dict of section key to section, each a dict of key to values, as in {'control': "
            "{'Gain': 1.0}}"};
  } else {
    static_assert(std::is_same_v<T, ser::Parameter>);
    return {"parameter", "the parameters", "a section is a dict of key to values, as in {'control': {'Gain': 1.0}}"};
  }
}
constexpr const char* kBadFirstLeaf =
    "Could not make VariantArray from list elements of that type. Try making a numpy array? Python ints can't be "
    "discriminated on signed or unsigned, for example, while numpy array with custom set dtypes can.";
constexpr const char* kValueForms =
    " An array's values are a NumPy array (or another buffer), nested lists of bool, float, int or str, or one such "
    "scalar; an array without values is left out.";
constexpr const char* kBadDtype =
    "Couldn't interpret numpy array as flatbuffer. Allowed dtype is one of bool, uint32, int32, float32, float64, "
    "complex64, uint8, uint16, and int16";
constexpr const char* kNotEqualSign = " \xE2\x89\xA0 ";  // U+2260 between blanks

constexpr uint64_t kMaxExtent = std::numeric_limits<uint16_t>::max();
// Nested lists deeper than this are refused (a list that contains itself would never end).
constexpr size_t kMaxListDepth = 64;

// ---- small helpers ------------------------------------------------------------------------------

py::object Steal(PyObject* result) {
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

py::object Borrow(PyObject* object) { return py::reinterpret_borrow<py::object>(object); }

void Check(int status) {
  if (status < 0) throw py::error_already_set();
}

std::string Repr(py::handle object) { return std::string(py::repr(object)); }

// The repr of an element a refusal names, cut short: an element may hold a whole frame.
std::string ShortRepr(py::handle object) {
  constexpr size_t kLongest = 120;
  std::string text = Repr(object);
  if (text.size() > kLongest) text = text.substr(0, kLongest) + "...";
  return text;
}

std::string TypeText(py::handle object) { return std::string(py::str(py::type::handle_of(object))); }

// The binding layer's conversion of `value` to T; for an integer T only an int or an object with
// __index__ (a NumPy integer) in range, where the binding layer would take int() of a NumPy float
// and drop its fraction.
template <class T>
bool LoadValue(py::detail::make_caster<T>& caster, py::handle value) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    const py::object number = IntOf(value);
    return number && caster.load(number, false);
  } else {
    return caster.load(value, true);
  }
}

// `value` as T (LoadValue), or the binding layer's cast error naming what was being read and,
// after it, `help`.
template <class T>
T CastValue(py::handle value, const char* typeName, const std::string& what, const std::string& help = {}) {
  py::detail::make_caster<T> caster;
  if (!LoadValue<T>(caster, value)) {
    throw Refusal<py::cast_error>(
        "Unable to cast Python instance of type " + TypeText(value) + " to C++ type '" + typeName + "'", what, help);
  }
  return py::detail::cast_op<T>(std::move(caster));
}

uint32_t CastId(py::handle value, const char* what) { return CastValue<uint32_t>(value, "uint32_t", what); }

// ---- entries: frame, signal and array levels ----------------------------------------------------

// The dict whose entries `object` offers: the object itself for a dict, its dict for a Pointed;
// null for anything else.
py::object EntriesOf(py::handle object) {
  if (PyDict_Check(object.ptr())) return Borrow(object.ptr());
  if (IsPointed(object)) return Borrow(PointedDict(object).ptr());
  return {};
}

// The entry `key` of `entries`, or null when the dict does not hold it.
py::object Entry(const py::object& entries, py::handle key) {
  PyObject* dict = entries.ptr();
  if (PyDict_CheckExact(dict)) {
    PyObject* value = PyDict_GetItemWithError(dict, key.ptr());
    if (value == nullptr) {
      if (PyErr_Occurred() != nullptr) throw py::error_already_set();
      return {};
    }
    return Borrow(value);
  }
  const int found = PyDict_Contains(dict, key.ptr());
  Check(found);
  if (found == 0) return {};
  return Steal(PyObject_GetItem(dict, key.ptr()));
}

void RemoveEntry(const py::object& entries, py::handle key) { Check(PyObject_DelItem(entries.ptr(), key.ptr())); }

// Whether `object` is a `Pointed` that points at the entry `key` and does not hold it: it stands
// for a table without that field.
bool PointsAtAbsent(py::handle object, py::handle key) {
  if (!IsPointed(object)) return false;
  const int same = PyObject_RichCompareBool(PointedKeyOf(object).ptr(), key.ptr(), Py_EQ);
  Check(same);
  if (same != 1) return false;
  const int held = PyDict_Contains(PointedDict(object).ptr(), key.ptr());
  Check(held);
  return held == 0;
}

// ---- members: parameter set, section and parameter levels ---------------------------------------

struct Member {
  py::object value;  // null: absent
  bool attribute = false;
};

// Whether `object`'s membership test may tell that it holds a member. Values (lists, tuples,
// strings, buffers) are never records: a list of texts that holds "name" has no member "name",
// and asking for its item "name" would only fail.
bool OffersMemberTest(py::handle object) {
  PyObject* raw = object.ptr();
  const PySequenceMethods* sequence = Py_TYPE(raw)->tp_as_sequence;
  if (sequence == nullptr || sequence->sq_contains == nullptr) return false;
  return !(PyList_Check(raw) || PyTuple_Check(raw) || PyUnicode_Check(raw) || PyBytes_Check(raw) ||
           PyByteArray_Check(raw) || PyObject_CheckBuffer(raw));
}

Member FindMember(py::handle object, py::handle name) {
  if (PyDict_Check(object.ptr())) return {Entry(Borrow(object.ptr()), name), false};
  if (PyObject* attribute = PyObject_GetAttr(object.ptr(), name.ptr())) return {Steal(attribute), true};
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  if (!OffersMemberTest(object)) return {};
  // A Pointed's membership test asks its pointed entry: one without it has no members but its
  // entries, which the attribute read has asked already.
  if (IsPointed(object) && PointsAtAbsent(object, PointedKeyOf(object))) return {};
  const int found = PySequence_Contains(object.ptr(), name.ptr());
  Check(found);
  if (found == 0) return {};
  return {Steal(PyObject_GetItem(object.ptr(), name.ptr())), false};
}

void RemoveMember(py::handle object, py::handle name, bool attribute) {
  if (PyDict_Check(object.ptr())) {
    Check(PyObject_DelItem(object.ptr(), name.ptr()));
  } else if (IsPointed(object)) {
    // A Pointed's attributes are the entries of its dict; it has no attribute deletion of its own.
    const py::handle dict = PointedDict(object);
    Check(PyObject_DelItem(dict.ptr(), name.ptr()));
  } else if (attribute) {
    Check(PyObject_DelAttr(object.ptr(), name.ptr()));
  } else {
    Check(PyObject_DelItem(object.ptr(), name.ptr()));
  }
}

// ---- keyed containers ---------------------------------------------------------------------------

template <class T>
using ElementConversion = KeyedOffset<T> (*)(MemoBuilder&, py::handle, uint32_t);

// The element of an IDDict at `key`: its attribute of that name when a str key names one, else the
// wrapped dict's item at the key's id.
py::object IDDictElement(py::handle idDict, const py::object& wrapped, py::handle key, uint32_t id) {
  if (PyUnicode_Check(key.ptr())) {
    if (PyObject* attribute = PyObject_GetAttr(idDict.ptr(), key.ptr())) return Steal(attribute);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
  }
  const py::int_ idKey(id);
  return Steal(PyObject_GetItem(wrapped.ptr(), idKey.ptr()));
}

template <class T>
fb::Offset<fb::Vector<fb::Offset<T>>> LoadIDKeyedTable(MemoBuilder& builder, py::handle container,
                                                       ElementConversion<T> convert) {
  // A vector of arrays or parameters that several signals or sections share in a frame reached
  // Python as one IDDict, which they all hold: written once.
  const bool shared = IsSharedIDDict(container);
  CopyMemo::Objects& objects = builder.Memo().objects;
  const CopyMemo::ObjectKey key{container.ptr(), &typeid(T)};
  if (shared) {
    if (const fb::uoffset_t* found = objects.shared.Find(key)) return fb::Offset<fb::Vector<fb::Offset<T>>>(*found);
  }
  struct Recorded {
    uint32_t id;
    fb::Offset<T> offset;
  };
  boost::container::small_vector<Recorded, 16> tables;

  PyObject* raw = container.ptr();
  const bool isDict = PyDict_Check(raw);
  if (isDict || IsIDDict(container)) {
    const py::object keys = Borrow(isDict ? raw : IDDictDict(container).ptr());
    const py::object iterator = Steal(PyObject_GetIter(keys.ptr()));
    while (PyObject* next = PyIter_Next(iterator.ptr())) {
      const py::object key = Steal(next);
      uint32_t id = 0;
      try {
        id = PyObjectToID(key);
      } catch (const py::builtin_exception&) {
        throw;
      } catch (const std::runtime_error& error) {
        throw ConversionRefusal(error.what());
      }
      const py::object element =
          isDict ? Steal(PyObject_GetItem(raw, key.ptr())) : IDDictElement(container, keys, key, id);
      KeyedOffset<T> table;
      try {
        table = convert(builder, element, id);
      } catch (Located& refusal) {
        refusal.Within(std::string(TextsOf<T>().level) + " " + ShortRepr(key));
        throw;
      }
      if (table.id != id) {
        throw ConversionRefusal("Dict and object had different IDs: " + Repr(key) + kNotEqualSign +
                                std::to_string(table.id));
      }
      tables.push_back({id, table.offset});
    }
    if (PyErr_Occurred() != nullptr) throw py::error_already_set();
  } else if (PyList_Check(raw)) {
    // The list may change while its elements are converted (they can run Python code): its size
    // is read afresh for every element and each element is held while it is converted.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(raw); ++i) {
      const py::object element = Borrow(PyList_GET_ITEM(raw, i));
      KeyedOffset<T> table;
      try {
        table = convert(builder, element, 0);
      } catch (Located& refusal) {
        refusal.Within(std::string(TextsOf<T>().level) + " at list index " + std::to_string(i));
        throw;
      }
      tables.push_back({table.id, table.offset});
    }
  } else {
    throw ConversionRefusal(kUnknownContainer, "got " + TypeName(container) + " as " + TextsOf<T>().container,
                            std::string(": ") + TextsOf<T>().help);
  }

  // Ascending by id; of equal ids the one recorded last.
  std::stable_sort(tables.begin(), tables.end(), [](const Recorded& a, const Recorded& b) { return a.id < b.id; });
  boost::container::small_vector<fb::Offset<T>, 16> offsets;
  for (size_t i = 0; i < tables.size(); ++i) {
    if (i + 1 == tables.size() || tables[i + 1].id != tables[i].id) offsets.push_back(tables[i].offset);
  }
  const auto vector = builder.CreateVector(offsets.data(), offsets.size());
  if (shared) {
    objects.used = true;
    objects.shared.Add(key, vector.o);
    objects.Keep(container);
  }
  return vector;
}

// ---- array values -------------------------------------------------------------------------------

struct ElementType {
  char kind;
  size_t itemSize;
  ser::VariantType type;
  const char* dtype;  // the native NumPy type
};

constexpr ElementType kElementTypes[] = {
    {'b', 1, ser::VariantType::Bool, "?"},          {'u', 1, ser::VariantType::Binary, "u1"},
    {'u', 2, ser::VariantType::UInt16, "u2"},       {'u', 4, ser::VariantType::UInt32, "u4"},
    {'i', 2, ser::VariantType::Int16, "i2"},        {'i', 4, ser::VariantType::Int32, "i4"},
    {'f', 4, ser::VariantType::Float, "f4"},        {'f', 8, ser::VariantType::Double, "f8"},
    {'c', 8, ser::VariantType::ComplexFloat, "c8"},
};

const ElementType* FindElementType(char kind, size_t itemSize) {
  for (const ElementType& type : kElementTypes) {
    if (type.kind == kind && type.itemSize == itemSize) return &type;
  }
  return nullptr;
}

// Buffer formats that name one of the element types exactly as NumPy reads them (native or
// little-endian standard sizes, which agree for these codes); others go through NumPy.
const ElementType* FindBufferElementType(const char* format) {
  std::string_view code = format != nullptr ? format : "B";
  if (!code.empty() && (code.front() == '@' || code.front() == '=' || code.front() == '<')) code.remove_prefix(1);
  if (code == "?") return FindElementType('b', 1);
  if (code == "B") return FindElementType('u', 1);
  if (code == "H") return FindElementType('u', 2);
  if (code == "I") return FindElementType('u', 4);
  if (code == "h") return FindElementType('i', 2);
  if (code == "i") return FindElementType('i', 4);
  if (code == "f") return FindElementType('f', 4);
  if (code == "d") return FindElementType('f', 8);
  if (code == "Zf") return FindElementType('c', 8);
  return nullptr;
}

using Shape = boost::container::small_vector<uint16_t, 8>;

uint16_t CheckedExtent(uint64_t extent, size_t dimension) {
  if (extent > kMaxExtent) {
    throw ConversionRefusal("array extent exceeds 65535: dimension " + std::to_string(dimension) + " has " +
                            std::to_string(extent));
  }
  return static_cast<uint16_t>(extent);
}

// A flatbuffer holds at most 2 GiB; beyond that the builder would wrap its offsets.
void CheckRoom(const fb::FlatBufferBuilder& builder, uint64_t bytes) {
  constexpr uint64_t kLimit = FLATBUFFERS_MAX_BUFFER_SIZE;
  constexpr uint64_t kSlack = 1024;
  if (bytes > kLimit - kSlack || builder.GetSize() > kLimit - kSlack - bytes) {
    throw ConversionRefusal("array of " + std::to_string(bytes) + " bytes does not fit a frame (at most 2 GiB)");
  }
}

fb::Offset<ser::VariantArray> WriteVariantArray(fb::FlatBufferBuilder& builder, ser::VariantType type,
                                                const Shape& shape, fb::uoffset_t data) {
  const auto shapeVector = builder.CreateVector(shape.data(), shape.size());  // empty for a scalar
  ser::VariantArrayBuilder table(builder);
  table.add_type(type);
  table.add_shape(shapeVector);
  ser::AddVariantData(table, type, data);
  return table.Finish();
}

// `count` row-major elements of `type` from `source` as the type's data vector.
fb::uoffset_t WriteElements(fb::FlatBufferBuilder& builder, const ElementType& type, const void* source, size_t count) {
  const uint64_t bytes = uint64_t{count} * type.itemSize;
  CheckRoom(builder, bytes);
  uint8_t* target = nullptr;
  const fb::uoffset_t data = builder.CreateUninitializedVector(count, type.itemSize, &target);
  if (count > 0) std::memcpy(target, source, bytes);
  if (type.type == ser::VariantType::Bool) {
    for (size_t i = 0; i < count; ++i) target[i] = target[i] != 0 ? 1 : 0;
  }
  return data;
}

bool IsNativeOrder(char byteOrder) {
  if (byteOrder == '=' || byteOrder == '|') return true;
  return byteOrder == (FLATBUFFERS_LITTLEENDIAN ? '<' : '>');
}

fb::Offset<ser::VariantArray> ArrayToVariantArray(fb::FlatBufferBuilder& builder, const py::array& array) {
  Shape shape;
  for (py::ssize_t d = 0; d < array.ndim(); ++d) {
    shape.push_back(CheckedExtent(static_cast<uint64_t>(array.shape(d)), static_cast<size_t>(d)));
  }
  const py::dtype dtype = array.dtype();
  const ElementType* type = FindElementType(dtype.kind(), static_cast<size_t>(dtype.itemsize()));
  if (type == nullptr) {
    throw ConversionRefusal(kBadDtype, "got " + std::string(py::str(dtype)), ". Strings must be lists/single literal.");
  }

  const size_t count = static_cast<size_t>(array.size());
  if ((array.flags() & py::array::c_style) != 0 && IsNativeOrder(dtype.byteorder())) {
    return WriteVariantArray(builder, type->type, shape, WriteElements(builder, *type, array.data(), count));
  }
  // Strided, transposed or byte-swapped: NumPy copies it into row-major order of the native type.
  auto& api = py::detail::npy_api::get();
  PyObject* descriptor = py::dtype(type->dtype).release().ptr();  // stolen by PyArray_FromAny
  PyObject* converted = api.PyArray_FromAny_(
      array.ptr(), descriptor, 0, 0,
      static_cast<int>(py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_) | py::array::c_style | py::array::forcecast,
      nullptr);
  if (converted == nullptr) throw py::error_already_set();
  const auto rowMajor = py::reinterpret_steal<py::array>(converted);
  return WriteVariantArray(builder, type->type, shape, WriteElements(builder, *type, rowMajor.data(), count));
}

class BufferView {
 public:
  explicit BufferView(py::handle object) {
    if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_RECORDS_RO) != 0) throw py::error_already_set();
  }
  ~BufferView() { PyBuffer_Release(&view_); }
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  const Py_buffer& operator*() const { return view_; }

 private:
  Py_buffer view_{};
};

// Any other object with the buffer protocol: read directly when its memory is row-major and of a
// type read exactly; otherwise NumPy makes an array of it by its format and shape.
fb::Offset<ser::VariantArray> BufferToVariantArray(fb::FlatBufferBuilder& builder, py::handle object) {
  {
    const BufferView buffer(object);
    const Py_buffer& view = *buffer;
    const ElementType* type = FindBufferElementType(view.format);
    if (type != nullptr && static_cast<size_t>(view.itemsize) == type->itemSize &&
        PyBuffer_IsContiguous(&view, 'C') != 0) {
      Shape shape;
      uint64_t count = 1;
      if (view.shape != nullptr) {
        for (int d = 0; d < view.ndim; ++d) {
          shape.push_back(CheckedExtent(static_cast<uint64_t>(view.shape[d]), static_cast<size_t>(d)));
          count *= shape.back();
        }
      } else if (view.ndim == 1) {
        count = static_cast<uint64_t>(view.len) / type->itemSize;
        shape.push_back(CheckedExtent(count, 0));
      }
      if (count * type->itemSize != static_cast<uint64_t>(view.len)) {
        throw ConversionRefusal("buffer length " + std::to_string(view.len) + " does not match its shape");
      }
      return WriteVariantArray(builder, type->type, shape,
                               WriteElements(builder, *type, view.buf, static_cast<size_t>(count)));
    }
  }
  const py::object view = Steal(PyMemoryView_FromObject(object.ptr()));
  auto& api = py::detail::npy_api::get();
  PyObject* converted =
      api.PyArray_FromAny_(view.ptr(), nullptr, 0, 0, py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_, nullptr);
  if (converted == nullptr) throw py::error_already_set();
  const auto array = py::reinterpret_steal<py::array>(converted);
  return ArrayToVariantArray(builder, array);
}

// ---- nested lists and scalars -------------------------------------------------------------------

template <class T>
struct ListElement;

template <>
struct ListElement<uint8_t> {
  static constexpr const char* kTypeName = "uint8_t";
  static constexpr const char* kMismatch = "List[bool] VariantArray dimensions did not add up.";
  static constexpr const char* kList = "List[bool]";
  static constexpr const char* kHelp = "a list that begins with a bool is written as bytes: True, False or 0 to 255";
};
template <>
struct ListElement<float> {
  static constexpr const char* kTypeName = "float";
  static constexpr const char* kMismatch = "List[float] VariantArray dimensions did not add up.";
  static constexpr const char* kList = "List[float]";
  static constexpr const char* kHelp = "a list that begins with a float is written as float32: floats and ints";
};
template <>
struct ListElement<int32_t> {
  static constexpr const char* kTypeName = "int32_t";
  static constexpr const char* kMismatch = "List[int] VariantArray dimensions did not add up.";
  static constexpr const char* kList = "List[int]";
  static constexpr const char* kHelp =
      "a list that begins with an int is written as int32, ints from -2147483648 to 2147483647: begin it with a "
      "float for float32, or give a NumPy array of uint32 or float64 for larger values";
};
// A string element: the object (str, bytes or bytearray) and its bytes, valid while it lives.
struct TextElement {
  PyObject* object = nullptr;
  std::string_view text;
};
template <>
struct ListElement<TextElement> {
  static constexpr const char* kTypeName = "std::string";
  static constexpr const char* kMismatch = "List[str] VariantArray dimensions did not add up.";
  static constexpr const char* kList = "List[str]";
  static constexpr const char* kHelp = "a list that begins with a str holds str only";
};

// The cast error of element `index` that does not convert to T (the text is made only then).
template <class T>
[[noreturn]] void ThrowElementCast(py::handle node, size_t index) {
  using Cast = std::conditional_t<std::is_same_v<T, TextElement>, std::string, T>;
  const std::string value = PyLong_Check(node.ptr()) || PyFloat_Check(node.ptr()) ? ShortRepr(node) : TypeName(node);
  CastValue<Cast>(node, ListElement<T>::kTypeName,
                  "element " + std::to_string(index) + " of a " + ListElement<T>::kList + " VariantArray",
                  ": got " + value + "; " + ListElement<T>::kHelp);
  throw std::logic_error("a list element converted on the second try");
}

template <class T>
T LoadElement(py::handle node, size_t index) {
  py::detail::make_caster<T> caster;
  if (!LoadValue<T>(caster, node)) ThrowElementCast<T>(node, index);
  return py::detail::cast_op<T>(std::move(caster));
}

// What the binding layer takes as a std::string (str as UTF-8, bytes, bytearray), as a view.
template <>
TextElement LoadElement<TextElement>(py::handle node, size_t index) {
  PyObject* raw = node.ptr();
  if (PyUnicode_Check(raw)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(raw, &size);  // lone surrogates: no UTF-8
    if (data != nullptr) return {raw, {data, static_cast<size_t>(size)}};
    PyErr_Clear();
  } else if (PyBytes_Check(raw)) {
    return {raw, {PyBytes_AS_STRING(raw), static_cast<size_t>(PyBytes_GET_SIZE(raw))}};
  } else if (PyByteArray_Check(raw)) {
    return {raw, {PyByteArray_AS_STRING(raw), static_cast<size_t>(PyByteArray_GET_SIZE(raw))}};
  }
  ThrowElementCast<TextElement>(node, index);
}

// Every element of every nested list, depth first, whatever the shape says.
template <class T>
void CollectElements(py::handle node, std::vector<T>& values, size_t depth) {
  PyObject* raw = node.ptr();
  if (!PyList_Check(raw)) {
    values.push_back(LoadElement<T>(node, values.size()));
    return;
  }
  if (depth >= kMaxListDepth) {
    throw ConversionRefusal("lists nested deeper than " + std::to_string(kMaxListDepth) + " levels");
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(raw); ++i) {
    const py::object element = Borrow(PyList_GET_ITEM(raw, i));
    CollectElements(element, values, depth + 1);
  }
}

template <class T>
std::vector<T> CollectAll(py::handle object, const Shape& shape) {
  std::vector<T> values;
  CollectElements(object, values, 0);
  uint64_t product = 1;
  bool overflow = false;
  for (uint16_t extent : shape) overflow = overflow || __builtin_mul_overflow(product, uint64_t{extent}, &product);
  if (overflow || product != values.size()) {
    throw ConversionRefusal(ListElement<T>::kMismatch, std::string(),
                            " The shape is read along element 0: every list of a level must be as long as the first.");
  }
  return values;
}

template <class T>
fb::uoffset_t WriteNumbers(fb::FlatBufferBuilder& builder, const std::vector<T>& values) {
  CheckRoom(builder, uint64_t{values.size()} * sizeof(T));
  return builder.CreateVector(values).o;
}

// A str or bytes object that many elements hold is written once per conversion (a frame's string
// that many offsets lead to reaches Python as one object): lists of it that a node changed are
// written in the size of what it holds, not once per reference. A bytearray, which may change
// between two arrays, is written each time.
fb::uoffset_t WriteStrings(MemoBuilder& builder, const std::vector<TextElement>& values) {
  CopyMemo::Objects& objects = builder.Memo().objects;
  objects.used = true;
  boost::container::small_vector<fb::Offset<fb::String>, 16> offsets;
  offsets.reserve(values.size());
  for (const TextElement& value : values) {
    const bool immutable = PyUnicode_Check(value.object) || PyBytes_Check(value.object);
    if (immutable) {
      if (const fb::uoffset_t* found = objects.written.Find(value.object)) {
        offsets.emplace_back(*found);
        continue;
      }
    }
    CheckRoom(builder, uint64_t{value.text.size()} + 8);
    const auto offset = builder.CreateString(value.text.data(), value.text.size());
    if (immutable) {
      objects.written.Add(value.object, offset.o);
      objects.Keep(value.object);
    }
    offsets.push_back(offset);
  }
  CheckRoom(builder, uint64_t{values.size()} * 4);
  return builder.CreateVector(offsets.data(), offsets.size()).o;
}

fb::Offset<ser::VariantArray> ListToVariantArray(MemoBuilder& builder, py::handle object) {
  // The shape: the length of each list on the way down element 0 to the first leaf. Nothing here
  // runs Python code, so the borrowed elements stay alive.
  Shape shape;
  PyObject* leaf = object.ptr();
  while (PyList_Check(leaf)) {
    if (shape.size() >= kMaxListDepth) {
      throw ConversionRefusal("lists nested deeper than " + std::to_string(kMaxListDepth) + " levels");
    }
    const Py_ssize_t length = PyList_GET_SIZE(leaf);
    shape.push_back(CheckedExtent(static_cast<uint64_t>(length), shape.size()));
    if (length == 0) {
      throw Refusal<py::index_error>("list index out of range", "got an empty list",
                                     ": an empty list has no element type; an empty array is a NumPy array, as "
                                     "numpy.zeros(0, numpy.float32)");
    }
    leaf = PyList_GET_ITEM(leaf, 0);
  }

  if (PyBool_Check(leaf)) {
    const auto values = CollectAll<uint8_t>(object, shape);
    return WriteVariantArray(builder, ser::VariantType::Bool, shape, WriteNumbers(builder, values));
  }
  if (PyFloat_Check(leaf)) {
    const auto values = CollectAll<float>(object, shape);
    return WriteVariantArray(builder, ser::VariantType::Float, shape, WriteNumbers(builder, values));
  }
  if (PyLong_Check(leaf)) {
    const auto values = CollectAll<int32_t>(object, shape);
    return WriteVariantArray(builder, ser::VariantType::Int32, shape, WriteNumbers(builder, values));
  }
  if (PyUnicode_Check(leaf)) {
    const auto values = CollectAll<TextElement>(object, shape);
    return WriteVariantArray(builder, ser::VariantType::String, shape, WriteStrings(builder, values));
  }
  throw ConversionRefusal(
      kBadFirstLeaf, "got " + (leaf == object.ptr() ? TypeName(object) : "a list of " + TypeName(leaf)), kValueForms);
}

// ---- what came from a frame ---------------------------------------------------------------------

// Where the part of frame storage [begin, end) that a view of `token` reads (a vector behind its
// length field, a string with its terminator) lies once copied as a whole run of the storage (see
// CopyMemo::Runs); nothing when it is copied by itself: its storage is unknown, nothing it copies
// overlaps, or its values lie off the alignment (`alignment`) that a copy of their run would keep.
std::optional<fb::uoffset_t> CopiedInRun(MemoBuilder& builder, const ViewToken* token, const uint8_t* begin,
                                         const uint8_t* end, size_t alignment) {
  CopyMemo& memo = builder.Memo();
  if (token == nullptr || (reinterpret_cast<uintptr_t>(begin + 4) & (alignment - 1)) != 0) return std::nullopt;
  CopyMemo::Runs::Source* source = memo.runs.Find(begin, end);
  if (source == nullptr) {
    // The storage is looked for only once a copy meets another.
    if (!memo.runs.MeetsCopied(reinterpret_cast<uintptr_t>(begin), reinterpret_cast<uintptr_t>(end)))
      return std::nullopt;
    bool parameterSet = false;
    const std::span<const uint8_t> storage = token->SourceOf(begin, parameterSet);
    if (storage.empty() || end > storage.data() + storage.size()) return std::nullopt;
    source = &memo.runs.Add(storage, parameterSet);
  }
  const std::span<const uint8_t> storage = source->storage;
  const size_t from = static_cast<size_t>(begin - storage.data()), to = static_cast<size_t>(end - storage.data());
  auto run = std::upper_bound(source->runs.begin(), source->runs.end(), std::pair{from, SIZE_MAX});
  if (run == source->runs.begin() || (--run)->second < to) return std::nullopt;
  fb::uoffset_t& written = source->written[static_cast<size_t>(run - source->runs.begin())];
  if (written == 0) {
    // Placed as it lies, modulo 8, so that every vector in it keeps its alignment.
    const size_t bytes = run->second - run->first;
    CheckRoom(builder, uint64_t{bytes} + 8);
    memo.used = true;
    memo.copies.Take(storage.data() + run->first, bytes);
    const uintptr_t at = reinterpret_cast<uintptr_t>(storage.data() + run->first);
    builder.TrackMinAlign(8);
    builder.Pad((0 - at - builder.GetSize() - bytes) & 7);
    builder.PushBytes(storage.data() + run->first, bytes);
    written = builder.GetSize();
  }
  return written - static_cast<fb::uoffset_t>(from - run->first);
}

// Whether one more array may lead to values of `bytes` bytes written already: while the frame
// being written, laid out apart (each array its own values, as a write in place or a writable view
// takes it), stays within Serialization::ApartLayoutLimit of what is written so far, so that the
// writers after the node can write it; past that they are written again for this array, as far as
// the bound on copies lets them. Counts the bytes shared.
bool ShareValues(MemoBuilder& builder, uint64_t bytes) {
  CopyMemo& memo = builder.Memo();
  const uint64_t size = builder.GetSize();
  const bool fits = bytes < FLATBUFFERS_MAX_BUFFER_SIZE / 2 && size < FLATBUFFERS_MAX_BUFFER_SIZE / 2 - bytes;
  if (memo.sharedValues + bytes + size > Serialization::ApartLayoutLimit(size) && memo.copies.Allows(bytes) && fits)
    return false;
  memo.sharedValues += bytes;
  memo.used = true;
  return true;
}

// `count` elements of `itemSize` bytes at `data`, the first of a vector of `stored` (its length
// field), as a vector; written once per conversion, except an array's `values` that several arrays
// would share past what ShareValues allows. Where the vector is copied as part of a run of its
// storage, all its elements come along.
fb::uoffset_t CopyVector(MemoBuilder& builder, const void* data, size_t count, size_t itemSize, size_t stored,
                         const ViewToken* token, bool values = false) {
  CopyMemo& memo = builder.Memo();
  const CopyMemo::VectorKey key{data, count, itemSize};
  const uint64_t bytes = uint64_t{count} * itemSize;
  if (const fb::uoffset_t* found = memo.vectors.Find(key)) {
    if (!values || ShareValues(builder, bytes)) return *found;
    CheckRoom(builder, bytes);
    memo.copies.Take(data, bytes);
    uint8_t* target = nullptr;
    const fb::uoffset_t vector = builder.CreateUninitializedVector(count, itemSize, &target);
    if (count > 0) std::memcpy(target, data, bytes);
    return vector;
  }
  const auto* at = static_cast<const uint8_t*>(data);
  if (const auto inRun = CopiedInRun(builder, token, at - 4, at + stored * itemSize, std::min<size_t>(itemSize, 8))) {
    memo.vectors.Add(key, *inRun);
    return *inRun;
  }
  CheckRoom(builder, bytes);
  memo.used = true;
  memo.copies.Take(data, bytes);
  uint8_t* target = nullptr;
  const fb::uoffset_t vector = builder.CreateUninitializedVector(count, itemSize, &target);
  if (count > 0) std::memcpy(target, data, bytes);
  memo.vectors.Add(key, vector);
  return vector;
}

// The table's shape copied; an absent one as [count] when `typed` and count fits an extent (the
// shape its buffer shows), else left absent.
fb::uoffset_t CopyShape(MemoBuilder& builder, const ser::VariantArray& table, bool typed, size_t count,
                        const ViewToken* token) {
  if (const auto* shape = table.shape())
    return CopyVector(builder, shape->Data(), shape->size(), 2, shape->size(), token);
  if (!typed || count > kMaxExtent) return 0;
  const uint16_t extent = static_cast<uint16_t>(count);
  return builder.CreateVector(&extent, 1).o;
}

// The table a `VariantArray` view of `token` shows, written as its buffer reads (Bool as Binary,
// the values its shape covers) where it has one, and as it is where it has none. A table of a frame
// laid out apart for the views is written from the table it copies while their values are the same.
fb::Offset<ser::VariantArray> WriteViewedArray(MemoBuilder& builder, const ser::VariantArray& viewed,
                                               const ViewToken* token) {
  const auto& table = token != nullptr ? *static_cast<const ser::VariantArray*>(token->OriginalOf(&viewed)) : viewed;
  CopyMemo& memo = builder.Memo();
  const ser::VariantValues own = ser::VariantValuesOf(table);
  size_t values = own.count;
  if (const auto* shape = table.shape(); shape != nullptr && own.typed) {
    // The values the shape covers, when the data holds them; all of them when it claims more.
    uint64_t product = 1;
    for (flatbuffers::uoffset_t i = 0; i < shape->size() && product <= own.count; ++i) product *= shape->Get(i);
    if (product < own.count) values = static_cast<size_t>(product);  // at most count * 65535: no overflow
  }
  const fb::uoffset_t* found = memo.tables.Find(&table);
  if (found != nullptr && (own.data == nullptr || ShareValues(builder, uint64_t{values} * own.itemSize))) return *found;
  // Written anew where the table is written already (ShareValues): its values vector too.
  const fb::uoffset_t data =
      own.data != nullptr ? CopyVector(builder, own.data, values, own.itemSize, own.count, token, true) : 0;
  const fb::uoffset_t shape = CopyShape(builder, table, own.typed, own.count, token);
  const ser::VariantType type = table.type() == ser::VariantType::Bool ? ser::VariantType::Binary : table.type();
  ser::VariantArrayBuilder written(builder);
  written.add_type(type);
  written.add_shape(fb::Offset<fb::Vector<uint16_t>>(shape));
  ser::AddVariantData(written, type, data);
  const auto offset = written.Finish();
  memo.used = true;
  if (found == nullptr) memo.tables.Add(&table, offset.o);
  return offset;
}

// A String array as the frame holds it: every string byte for byte, an absent data vector absent,
// an absent shape as [count] when that fits. The table, its vector of strings and each string are
// written once, however many elements lead to them.
fb::Offset<ser::VariantArray> CopyStringArray(MemoBuilder& builder, const ser::VariantArray& viewed,
                                              const ViewToken* token) {
  const auto& table = token != nullptr ? *static_cast<const ser::VariantArray*>(token->OriginalOf(&viewed)) : viewed;
  CopyMemo& memo = builder.Memo();
  if (const fb::uoffset_t* found = memo.stringTables.Find(&table)) return *found;
  memo.used = true;
  const auto* strings = table.data_string();
  fb::uoffset_t data = 0;
  size_t count = 0;
  if (strings != nullptr) {
    count = strings->size();
    if (const fb::uoffset_t* found = memo.stringVectors.Find(strings)) {
      data = *found;
    } else {
      std::vector<fb::Offset<fb::String>> offsets;
      offsets.reserve(count);
      for (const fb::String* text : *strings) {
        if (const fb::uoffset_t* written = memo.strings.Find(text)) {
          offsets.emplace_back(*written);
          continue;
        }
        const auto* at = reinterpret_cast<const uint8_t*>(text);
        fb::Offset<fb::String> written;
        if (const auto inRun = CopiedInRun(builder, token, at, at + 4 + text->size() + 1, 1)) {
          written = fb::Offset<fb::String>(*inRun);
        } else {
          CheckRoom(builder, uint64_t{text->size()} + 8);
          memo.copies.Take(text->c_str(), text->size());
          written = builder.CreateString(text->c_str(), text->size());
        }
        memo.strings.Add(text, written.o);
        offsets.push_back(written);
      }
      CheckRoom(builder, uint64_t{count} * 4);
      data = builder.CreateVector(offsets).o;
      memo.stringVectors.Add(strings, data);
    }
  }
  const fb::uoffset_t shape = CopyShape(builder, table, true, count, token);
  ser::VariantArrayBuilder written(builder);
  written.add_type(ser::VariantType::String);
  written.add_shape(fb::Offset<fb::Vector<uint16_t>>(shape));
  written.add_data_string(fb::Offset<fb::Vector<fb::Offset<fb::String>>>(data));
  const auto offset = written.Finish();
  memo.stringTables.Add(&table, offset.o);
  return offset;
}

// The String table of a frame that `value`, the content of `element` (a SignalArray's or
// Parameter's `Pointed` made from that frame), may show: null when `value` is no form of strings
// (a list, str, bytes or None) or `element` was not made from a String table.
const ser::VariantArray* StringsOrigin(py::handle element, py::handle value) {
  PyObject* raw = value.ptr();
  if (!(PyList_CheckExact(raw) || PyUnicode_CheckExact(raw) || PyBytes_CheckExact(raw) || raw == Py_None)) {
    return nullptr;
  }
  const TableOrigin origin = OriginOf(element);
  if (origin.table == nullptr) return nullptr;
  const ser::VariantArray* array = nullptr;
  if (origin.kind == TableKind::SignalArray) {
    array = static_cast<const ser::SignalArray*>(origin.table)->array();
  } else if (origin.kind == TableKind::Parameter) {
    array = static_cast<const ser::Parameter*>(origin.table)->values();
  }
  return array != nullptr && array->type() == ser::VariantType::String ? array : nullptr;
}

// Whether `value` (which the caller keeps for the conversion) still equals what the String table
// `strings` makes in Python; compared once for all the tables of one form.
bool ShowsUnchanged(MemoBuilder& builder, const ser::VariantArray& strings, py::handle value) {
  CopyMemo::Objects& objects = builder.Memo().objects;
  objects.used = true;
  const py::object held = StringArrayToPython(strings, objects.made);  // held by `made` as long as the memo
  const CopyMemo::ObjectKey key{value.ptr(), held.ptr()};
  if (const fb::uoffset_t* found = objects.compared.Find(key)) return *found == 1;
  const int same = PyObject_RichCompareBool(held.ptr(), value.ptr(), Py_EQ);
  Check(same);
  objects.compared.Add(key, same == 1 ? 1 : 0);
  return same == 1;
}

// Whether an element whose id entry `semantic` reads 0 may keep it: one made from a frame (of
// `kind`) does, as the frame holds it.
bool KeepsZeroId(py::handle object, const py::object& semantic, TableKind kind) {
  return semantic && OriginOf(object).kind == kind;
}

// The content `value` of `element` as an array; an element that is its own content (a bare value)
// was not made from a frame. The strings of a String table that many elements lead to reach Python
// as one object: it is compared with the table and written once.
fb::Offset<ser::VariantArray> ContentToVariantArray(MemoBuilder& builder, py::handle element, py::handle value) {
  if (element.ptr() == value.ptr()) return NumpyToVariantArray(builder, value);
  const ser::VariantArray* strings = StringsOrigin(element, value);
  if (strings == nullptr) return NumpyToVariantArray(builder, value);
  // Tables of a frame laid out apart for the views stand for the tables they copy.
  const ViewToken* token = ViewTokenOf(element);
  if (token != nullptr) strings = static_cast<const ser::VariantArray*>(token->OriginalOf(strings));
  CopyMemo::Objects& objects = builder.Memo().objects;
  const CopyMemo::ObjectKey key{value.ptr(), strings};
  if (const fb::uoffset_t* found = objects.shared.Find(key)) return *found;
  const auto written = ShowsUnchanged(builder, *strings, value) ? CopyStringArray(builder, *strings, token)
                                                                : NumpyToVariantArray(builder, value);
  objects.used = true;
  objects.shared.Add(key, written.o);
  objects.Keep(value);
  return written;
}

}  // namespace

// ---- ConversionBuilder --------------------------------------------------------------------------

MemoBuilder::MemoBuilder() : fb::FlatBufferBuilder(kInitialBuilderSize), memo_(std::make_unique<CopyMemo>()) {}

MemoBuilder::~MemoBuilder() = default;

ConversionBuilder::ConversionBuilder() {
  assert(PyGILState_Check() != 0);
  auto& idle = IdleBuilders();
  if (idle.empty()) {
    builder_ = std::make_unique<MemoBuilder>();
    return;
  }
  builder_ = std::move(idle.back());
  idle.pop_back();
}

ConversionBuilder::~ConversionBuilder() {
  // Cleared now: the memo's references go with the conversion, not when the builder is next taken.
  builder_->Memo().Clear();
  builder_->Clear();
  auto& idle = IdleBuilders();
  if (idle.size() < kMaxIdleBuilders) idle.push_back(std::move(builder_));
}

// ---- the conversions ----------------------------------------------------------------------------

fb::Offset<ser::VariantArray> NumpyToVariantArray(MemoBuilder& builder, py::handle object) {
  if (py::isinstance<py::array>(object)) return ArrayToVariantArray(builder, py::reinterpret_borrow<py::array>(object));
  if (const ser::VariantArray* viewed = ViewedTable(object))
    return WriteViewedArray(builder, *viewed, ViewTokenOf(object));
  if (IsPointed(object)) {
    // A Pointed offers its entry's buffer: one whose entry is a view (through others) is that view;
    // any other (a frame's, a signal's) has none to give.
    py::object pointed = Borrow(object.ptr());
    py::object entry = PointedEntry(object);
    for (size_t level = 0; entry; ++level) {
      if (const ser::VariantArray* viewed = ViewedTable(entry))
        return WriteViewedArray(builder, *viewed, ViewTokenOf(entry));
      if (level == kMaxListDepth || !IsPointed(entry)) break;
      pointed = std::move(entry);
      entry = PointedEntry(pointed);
    }
    const std::string key = Repr(PointedKeyOf(pointed));
    throw ConversionRefusal("Could not make VariantArray from a PyCorvane.Pointed whose entry " + key + " is " +
                                (entry ? TypeName(entry) : std::string("absent")) + ", not a VariantArray.",
                            "got " + PointedText(object), kValueForms);
  }
  if (PyObject_CheckBuffer(object.ptr()) != 0) return BufferToVariantArray(builder, object);
  return ListToVariantArray(builder, object);
}

KeyedOffset<ser::SignalArray> DictToSignalArray(MemoBuilder& builder, py::handle object, uint32_t id) {
  py::object value = Borrow(object.ptr());
  py::object semantic;
  bool absent = false;  // a Pointed that points at an array it does not hold: no array table
  if (const py::object entries = EntriesOf(object)) {
    semantic = Entry(entries, Keys().arraySemantic);
    if (semantic) id = CastId(semantic, "array_semantic");
    py::object array = Entry(entries, Keys().array);
    absent = !array && PointsAtAbsent(object, Keys().array);
    if (semantic && !array && !absent) RemoveEntry(entries, Keys().arraySemantic);
    if (array) value = std::move(array);
  }
  // The value before the id: a value error wins over a missing id.
  const auto variant = absent ? fb::Offset<ser::VariantArray>() : ContentToVariantArray(builder, object, value);
  if (id == 0 && !KeepsZeroId(object, semantic, TableKind::SignalArray)) {
    throw ConversionRefusal(
        "No array semantic found or inferred for " + ShortRepr(object), std::string(),
        ": an array's id is its key in a dict of arrays, or its entry array_semantic, and is not 0");
  }
  ser::SignalArrayBuilder table(builder);
  table.add_array(variant);
  table.add_array_semantic(id);
  return {table.Finish(), id};
}

KeyedOffset<ser::Signal> DictToSignal(MemoBuilder& builder, py::handle object, uint32_t id) {
  py::object container = Borrow(object.ptr());
  py::object semantic;
  bool absent = false;  // a Pointed that points at arrays it does not hold: no arrays vector
  if (const py::object entries = EntriesOf(object)) {
    semantic = Entry(entries, Keys().signalSemantic);
    if (semantic) id = CastId(semantic, "signal_semantic");
    py::object arrays = Entry(entries, Keys().arrays);
    absent = !arrays && PointsAtAbsent(object, Keys().arrays);
    if (semantic && !arrays && !absent) RemoveEntry(entries, Keys().signalSemantic);
    if (arrays) container = std::move(arrays);
  }
  const auto arrays = absent ? fb::Offset<fb::Vector<fb::Offset<ser::SignalArray>>>()
                             : LoadIDKeyedTable<ser::SignalArray>(builder, container, DictToSignalArray);
  if (id == 0 && !KeepsZeroId(object, semantic, TableKind::Signal)) {
    throw ConversionRefusal("No signal semantic found or inferred for " + ShortRepr(object), std::string(),
                            ": a signal's id is its key in a dict of signals, or its entry signal_semantic, and is not "
                            "0");
  }
  return {ser::CreateSignal(builder, id, arrays, 0), id};
}

KeyedOffset<ser::Parameter> DictToParameter(MemoBuilder& builder, py::handle object, uint32_t id) {
  const Member name = FindMember(object, Keys().name);
  if (name.value) id = CastId(name.value, "parameter name");
  const Member values = FindMember(object, Keys().values);
  const bool absent = !values.value && PointsAtAbsent(object, Keys().values);  // no values table
  if (name.value && !values.value && !absent) RemoveMember(object, Keys().name, name.attribute);
  const auto variant = absent
                           ? fb::Offset<ser::VariantArray>()
                           : ContentToVariantArray(builder, object, values.value ? values.value : Borrow(object.ptr()));
  ser::ParameterBuilder table(builder);
  table.add_values(variant);
  if (id != 0) table.add_name(id);
  return {table.Finish(), id};
}

KeyedOffset<ser::ParameterSection> DictToParameterSection(MemoBuilder& builder, py::handle object, uint32_t id) {
  const Member name = FindMember(object, Keys().name);
  if (name.value) id = CastId(name.value, "section name");
  const Member parameters = FindMember(object, Keys().parameters);
  const bool absent = !parameters.value && PointsAtAbsent(object, Keys().parameters);  // no parameters vector
  if (name.value && !parameters.value && !absent) RemoveMember(object, Keys().name, name.attribute);
  const auto vector = absent
                          ? fb::Offset<fb::Vector<fb::Offset<ser::Parameter>>>()
                          : LoadIDKeyedTable<ser::Parameter>(
                                builder, parameters.value ? parameters.value : Borrow(object.ptr()), DictToParameter);
  return {ser::CreateParameterSection(builder, id, vector), id};
}

fb::Offset<ser::ParameterSet> DictToParameterSet(MemoBuilder& builder, py::handle object) {
  const Member sections = FindMember(object, Keys().array);
  const bool absent = !sections.value && PointsAtAbsent(object, Keys().array);  // no sections vector
  const auto vector =
      absent ? fb::Offset<fb::Vector<fb::Offset<ser::ParameterSection>>>()
             : LoadIDKeyedTable<ser::ParameterSection>(builder, sections.value ? sections.value : Borrow(object.ptr()),
                                                       DictToParameterSection);
  ser::ParameterSetBuilder table(builder);
  table.add_array(vector);
  return table.Finish();
}

fb::Offset<ser::SignalFrame> DictToSignalFrame(MemoBuilder& builder, py::handle object) {
  const py::object entries = EntriesOf(object);
  if (!entries) return ser::CreateSignalFrame(builder);

  // State changes first: a nested size-prefixed set, built apart and copied in as bytes.
  fb::Offset<fb::Vector<uint8_t>> stateChanges;
  if (const py::object changes = Entry(entries, Keys().stateChanges)) {
    ConversionBuilder nested;
    std::span<const uint8_t> bytes;
    try {
      bytes = nested.Finish(DictToParameterSet(nested.Get(), changes));
    } catch (Located& refusal) {
      refusal.Within("state_changes");
      throw;
    }
    stateChanges = ser::CreateStateChanges(builder, bytes, nested.Get().GetBufferMinAlignment());
  }
  uint32_t sequenceNumber = 0;
  if (const py::object value = Entry(entries, Keys().sequenceNumber)) sequenceNumber = CastId(value, "sequence_number");
  uint64_t timestamp = 0;
  if (const py::object value = Entry(entries, Keys().timestamp)) {
    timestamp = CastValue<uint64_t>(value, "uint64_t", "timestamp");
  }
  uint32_t tag = 0;
  if (const py::object value = Entry(entries, Keys().tag)) tag = CastId(value, "tag");
  fb::Offset<fb::Vector<fb::Offset<ser::Signal>>> signals;
  if (const py::object value = Entry(entries, Keys().signals)) {
    signals = LoadIDKeyedTable<ser::Signal>(builder, value, DictToSignal);
  }
  return ser::CreateSignalFrame(builder, sequenceNumber, timestamp, tag, stateChanges, signals);
}

}  // namespace Quillon::Corvane::Python
