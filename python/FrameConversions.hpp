#pragma once
// Frames and parameter sets as Python objects. Every table becomes a `Pointed` over a dict of its
// fields, keyed vectors become `IDDict`s keyed by int ids, numeric arrays `VariantArray` views into
// the buffer (no numeric data is copied), strings Python str (bytes for a string that is not UTF-8).
// The views carry `token`: they are valid only during the call that hands them out
// (python/FrameViews.hpp).
//
// Run with the interpreter lock held; Python errors (an allocation that fails) propagate as
// py::error_already_set, malformed content as std::runtime_error. Nothing partial is returned.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <unordered_map>

#include "python/FrameViews.hpp"
#include "python/TableDeclarations.hpp"
#include "python/ValueClasses.hpp"

namespace flatbuffers {
struct String;
}

namespace Quillon::Corvane::Python {

namespace py = pybind11;

// The objects are built lazily: a `Pointed` holds its table and makes its dict (signals, arrays,
// state changes) when first touched, while `token` is valid; the parts Python still holds when the
// call ends are built then (python/FrameViews.hpp). A frame holding strings, or state changes that
// do not verify, is built in full at once, so that its errors come from the call that hands it out;
// so is one whose vectors of arrays or parameters several tables share (below). With a token of no
// running call everything is built at once.

// Strings. Each string becomes one Python object per conversion, however many offsets lead to it,
// and so does the list of a String table that many elements lead to (of the String tables that
// share a vector of strings, those of one shape share their list too); strings that overlap in the
// buffer (offsets into one long run of bytes) are made one by one, and together they may make at
// most kTextPerBufferByte bytes of text per byte of the buffer, and kTextFloor more: past that the
// conversion throws TextBoundError, naming the buffer's size and the text its strings would make.
// A vector of strings that String tables of different shapes share makes a list for each shape:
// each list past the first counts kTextPerListedString bytes per string it holds, as text. A
// buffer whose strings lie apart makes at most its own size.
//
// Vectors of arrays or parameters that several signals or sections lead to become one `IDDict`,
// which each of them holds (such a frame, like one holding strings, is built in full at once).
inline constexpr uint64_t kTextPerBufferByte = 4;
inline constexpr uint64_t kTextFloor = 64 * 1024;
inline constexpr uint64_t kTextPerListedString = 8;

class TextBoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// None for a null frame or set. `frameBytes`: the size-prefixed buffer the frame came in, whose
// root `frame` is or which `frame` lays out apart for the call's views (its size bounds the text of
// the frame's strings). `forwarding`: a node returning the untouched frame forwards these bytes
// (ForwardableFrameBytes).
py::object SignalFrameToDict(const Serialization::SignalFrame* frame, std::span<const uint8_t> frameBytes,
                             const ViewToken& token, bool forwarding = false);
// `setBytes`: the size-prefixed buffer whose root `set` is.
py::object ParameterSetToDict(const Serialization::ParameterSet* set, std::span<const uint8_t> setBytes,
                              const ViewToken& token);
py::object SignalToDict(const Serialization::Signal* signal, const ViewToken& token);
py::object SignalArrayToDict(const Serialization::SignalArray* array, const ViewToken& token);
py::object ParameterSectionToDict(const Serialization::ParameterSection* section, const ViewToken& token);
py::object ParameterToDict(const Serialization::Parameter* parameter, const ViewToken& token);
// A `VariantArray` view, or for type String a str or (nested) lists of str, each string that is not
// UTF-8 as bytes. Strings are made only within SignalFrameToDict and ParameterSetToDict (a String
// array elsewhere is a std::logic_error): they hold the text cache of the conversion.
py::object VariantArrayToPython(const Serialization::VariantArray* array, const ViewToken& token);

// The Python objects of strings made in one conversion, by the string they were made of, and of
// String arrays, by their vector of strings and the nesting their shape gives: each is made once.
// Holds references: destroy it with the interpreter lock held.
class TextCache {
 public:
  // At most `allowance` bytes of text in all: Make and Strings throw TextBoundError before they
  // pass them.
  explicit TextCache(uint64_t allowance = std::numeric_limits<uint64_t>::max());
  ~TextCache();
  TextCache(const TextCache&) = delete;
  TextCache& operator=(const TextCache&) = delete;

  // The str of `text`, or bytes when it is not UTF-8.
  py::object Make(const flatbuffers::String* text);
  // The Python form of String array `array` (StringArrayToPython).
  py::object Strings(const Serialization::VariantArray& array);
  uint64_t Made() const noexcept { return made_; }
  // Lets every object go; the allowance stays.
  void Clear() noexcept;

 private:
  // A frame's few strings are looked for in a short list, kept without allocating; a map takes
  // over past it.
  static constexpr size_t kFew = 8;
  struct Entry {
    const flatbuffers::String* text = nullptr;
    PyObject* object = nullptr;
  };
  // So are its few String arrays' forms, by the table they were made of.
  static constexpr size_t kFewLists = 4;
  struct ListEntry {
    const Serialization::VariantArray* table = nullptr;
    PyObject* object = nullptr;
  };
  struct Lists;
  void Remember(const flatbuffers::String* text, PyObject* object);
  void Charge(uint64_t bytes);
  py::object ManyStrings(const Serialization::VariantArray& array);

  Entry few_[kFew] = {};
  size_t fewCount_ = 0;
  std::unique_ptr<std::unordered_map<const flatbuffers::String*, PyObject*>> many_;
  ListEntry fewLists_[kFewLists] = {};
  size_t fewListCount_ = 0;
  std::unique_ptr<Lists> lists_;
  uint64_t allowance_ = 0;
  uint64_t made_ = 0;
};
// The Python form of a String array (as VariantArrayToPython gives it), made by `cache`.
py::object StringArrayToPython(const Serialization::VariantArray& array, TextCache& cache);

// The dict of one table, its parts lazy (python/ValueClasses.hpp). `pointee`: the value of the
// pointed entry when it has been made already.
py::dict TableToDict(TableKind kind, const void* table, const ViewToken& token, py::handle pointee = {});
// The value of the table's pointed entry alone; a null object when its field is absent.
py::object TablePointee(TableKind kind, const void* table, const ViewToken& token);

}  // namespace Quillon::Corvane::Python
