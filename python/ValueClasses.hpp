#pragma once
// The module's value classes: views of arrays inside flow storage (`VariantArray`), mappings keyed
// by 32-bit ids (`IDDict`), dicts with one pointed entry (`Pointed`), the input frames of a
// Python-class node (`SignalFrameBuffers`); plus the id rule for Python keys.
//
// `VariantArray`, `IDDict` and `Pointed` are plain CPython types (made once, no binding-library
// bookkeeping per object): a frame handed to Python makes several of them. A `Pointed` made by the
// frame conversions may be lazy: it holds the table it stands for, makes its pointed entry alone
// when only that is used (indexing, membership, buffer), and its dict (whose parts are lazy in
// turn) when anything else is; a lazy `IDDict` makes each element when first read
// (python/FrameConversions.hpp).
#include <pybind11/pybind11.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "python/FrameViews.hpp"

namespace Quillon::Serialization {
struct VariantArray;
struct SignalFrame;
}  // namespace Quillon::Serialization

namespace Quillon::Corvane {
class FrameRecord;
}

namespace Quillon::Corvane::Python {

namespace py = pybind11;

// Id of a Python key: a str is the Fnv1a32 of its UTF-8 text (up to the first NUL); an int, or an
// object with __index__ (a NumPy integer), is itself, which must lie in 0 .. 2^32-1. Otherwise
// (a float among them) std::runtime_error "couldn't convert <repr> to ID: …".
uint32_t PyObjectToID(py::handle key);

// The int `value` stands for: itself for an int (a bool among them, NumPy's too), its __index__
// for an object that has one (a NumPy integer); null for anything else. A float is no int here: int() would
// drop its fraction. An interrupt or exhausted memory in __index__ is raised.
py::object IntOf(py::handle value);

// The table a lazy `Pointed` stands for.
enum class TableKind : uint8_t { None, Frame, Signal, SignalArray, ParameterSet, Section, Parameter };

// The name of the pointed entry of a table's `Pointed` ("signals", "arrays", ...).
py::handle PointedKey(TableKind kind);

// New objects (new references).
py::object MakePointed(py::handle key, py::dict dict);
// A lazy `Pointed` of `table`, deferred on `token` (python/FrameViews.hpp). `frameBytes`: for a
// frame, the size-prefixed buffer it is the root of, when known and when it may be forwarded as it
// is (see ForwardableFrameBytes).
py::object MakeLazyPointed(TableKind kind, const void* table, const ViewToken& token,
                           std::span<const uint8_t> frameBytes = {});
py::object MakeIDDict(py::dict dict);
// A lazy `IDDict` of the keyed vector `vector` (a flatbuffers vector of `elementKind` tables),
// deferred on `token`: an element becomes its lazy `Pointed` when first read; anything that needs
// the whole mapping builds its dict, in vector order, reusing the elements already made.
py::object MakeLazyIDDict(TableKind elementKind, const void* vector, const ViewToken& token);
// The int of an id; recent ids are shared rather than made anew for every frame.
py::object IdInt(uint32_t id);

// The keyed vectors behind lazy `IDDict`s (python/FrameConversions.cpp): their length, and the
// index-th element's table with its id.
size_t TableVectorSize(TableKind elementKind, const void* vector);
const void* TableVectorElement(TableKind elementKind, const void* vector, size_t index, uint32_t& id);
py::object MakeVariantArrayView(const Serialization::VariantArray* table, const ViewToken& token);

bool IsPointed(py::handle object);
bool IsIDDict(py::handle object);

// An IDDict of a keyed vector that several tables of one frame or set lead to (several signals'
// arrays, several sections' parameters): the conversion hands it to each of them, one object, and
// marks it, so that its conversion back writes the vector once.
void MarkSharedIDDict(py::handle idDict);
bool IsSharedIDDict(py::handle object);

// What a `Pointed` made by the conversions to Python stands for: the kind of its table (kept once it
// has been built; TableKind::None for a Pointed a script made) and the table itself while the call
// that handed it out runs (null afterwards).
struct TableOrigin {
  TableKind kind = TableKind::None;
  const void* table = nullptr;
};
TableOrigin OriginOf(py::handle object);
// The name of a `Pointed`'s pointed entry (borrowed from it).
py::handle PointedKeyOf(py::handle pointed);
// A `Pointed` in words, for a refusal: "a signal (PyCorvane.Pointed)" for one made from a frame or
// set (by what it stood for), "a PyCorvane.Pointed" for one a script made.
std::string PointedText(py::handle pointed);
// A `Pointed`'s pointed entry; null when it has none.
py::object PointedEntry(py::handle pointed);
// The table a `VariantArray` view shows; null for any other object. An expired view throws the
// RuntimeError of an expired view.
const Serialization::VariantArray* ViewedTable(py::handle object);
// The dict of a `Pointed` (built first when it is lazy) or of an `IDDict`; borrowed from the
// object. A lazy `Pointed` whose call has ended and was not kept: RuntimeError of an expired view.
py::handle PointedDict(py::handle pointed);
py::handle IDDictDict(py::handle idDict);
// Builds a lazy `Pointed` and all its parts now.
void BuildInFull(py::handle pointed);
// A frame `Pointed` just built in full (BuildInFull) that nobody has used yet: kept as if lazy, its
// dict adopted when first used, so that returned untouched it goes on as `frameBytes`, the bytes it
// came in (ForwardableFrameBytes).
void KeepBuiltFrameUntouched(py::handle pointed, std::span<const uint8_t> frameBytes);
// The token of a `VariantArray` view or of a `Pointed` made from a frame or set; null otherwise.
const ViewToken* ViewTokenOf(py::handle object);

// The bytes of the input frame that `object` stands for, when `object` is a frame `Pointed` of a
// node's inputs that has not been touched (nothing of it used) during a call still running; empty
// otherwise.
std::span<const uint8_t> ForwardableFrameBytes(py::handle object);

// Python `SignalFrameBuffers`: the input frames of a node call, in input order. Never owns the
// records. py::cast of one makes a plain CPython object (no binding-library bookkeeping: one is
// made for every call of a node).
class PySignalFrameBuffers {
 public:
  // `reader` names the node reading the frames, for the error on a record holding raw bytes. It is
  // read only while `token` is valid, and must live as long as the call (a node's own text).
  PySignalFrameBuffers(std::vector<FrameRecord*> records, ViewToken token, std::string_view reader = "Python node")
      : records_(std::move(records)), token_(std::move(token)), reader_(reader) {}

  size_t size() const;  // checks the token
  // The index-th frame; null when its producer wrote none in this pass (its last result is not
  // Continue) or the record holds no frame.
  // std::out_of_range (IndexError) at or past the end; a record holding raw bytes (no frame) is a
  // FlowProcessError naming the reader and the index.
  const Serialization::SignalFrame* at(uint32_t index) const;
  // The frame's Python form, as item access gives it: made at the first access, then the same
  // object for the rest of the call, so that a change made through one access is the returned
  // frame's. A frame whose strings would make more text than its size allows is a TextBoundError
  // naming the reader and the index. `self`: the Python object holding these frames, settled first
  // when the call ends once it has handed out a form (ReleaseItems).
  py::object Item(uint32_t index, _object* self) const;
  // Lets go of the forms made so far (as the call ends, before its deferred objects are settled:
  // held only here, they are not kept beyond the call).
  void ReleaseItems() noexcept;
  // "Python node a.B (…) is given 2 frames, one per parent: frames[0] to frames[1]": the indices a
  // refused one is told of. Checks the token.
  std::string Indices() const;
  const ViewToken& Token() const noexcept { return token_; }

 private:
  std::vector<FrameRecord*> records_;
  ViewToken token_;
  std::string_view reader_;
  mutable std::vector<py::object> items_;  // by index; null: not made yet
};

// A new Python `SignalFrameBuffers` holding `frames`.
py::object WrapFrameBuffers(PySignalFrameBuffers&& frames);

// Binds VariantArray, IDDict, Pointed, SignalFrameBuffers and FlowContext, in this order.
void BindValueClasses(py::module_& module);

}  // namespace Quillon::Corvane::Python

namespace pybind11::detail {
// py::cast(PySignalFrameBuffers(...)) makes the plain object; it is never loaded from Python.
template <>
struct type_caster<Quillon::Corvane::Python::PySignalFrameBuffers> {
  static constexpr auto name = const_name("SignalFrameBuffers");
  static handle cast(Quillon::Corvane::Python::PySignalFrameBuffers&& frames, return_value_policy /*policy*/,
                     handle /*parent*/) {
    return Quillon::Corvane::Python::WrapFrameBuffers(std::move(frames)).release();
  }
};
}  // namespace pybind11::detail
