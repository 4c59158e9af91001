#include "python/ValueClasses.hpp"

#include <structmember.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "Core/Corvane.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Core/Serialization/VariantData.hpp"
#include "python/DictKeys.hpp"
#include "python/FrameConversions.hpp"

namespace Quillon::Corvane::Python {

namespace ser = Quillon::Serialization;

namespace {

// `integral`: the key is an int, one outside the ids; otherwise its type is named.
[[noreturn]] void ThrowNoID(py::handle key, bool integral) {
  const std::string given = integral ? "" : std::string(", not ") + Py_TYPE(key.ptr())->tp_name;
  throw std::runtime_error("couldn't convert " + std::string(py::repr(key)) +
                           " to ID: a key is a name (str) or an int id in 0 .. 4294967295" + given);
}

// The int `number` (`key` itself, or what it stands for) as an id.
uint32_t IdOfInt(py::handle key, PyObject* number) {
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(number, &overflow);
  if (overflow != 0 || value < 0 || value > 0xFFFFFFFFll) ThrowNoID(key, true);
  return static_cast<uint32_t>(value);
}

// ---- object layouts -----------------------------------------------------------------------------

struct VariantArrayObject {
  PyObject_HEAD const ser::VariantArray* table;
  PyObject* weakrefs;
  ViewToken token;
  // Buffers this view exported and that are not released yet, and the storage record of their
  // call, held while there are any (python/FrameViews.hpp).
  Py_ssize_t exports;
  std::shared_ptr<detail::ExportedStorage> exported;
};

// Elements a lazy IDDict makes one by one before it builds its whole dict.
constexpr uint8_t kLazyElements = 4;
// IDDict flags: its elements have been built in full (a shared one is reached again and again);
// several tables of its frame hold it.
constexpr uint8_t kBuiltInFull = 1;
constexpr uint8_t kShared = 2;

struct IDDictObject {
  PyObject_HEAD PyObject* dict;  // null while lazy, before __init__ and after the collector cleared it
  PyObject* weakrefs;
  TableKind elementKind;  // None: not lazy
  const void* vector;     // the keyed vector a lazy IDDict stands for
  ViewToken token;
  uint8_t madeCount;  // elements made so far, in `made`, with their ids
  uint8_t flags;      // kBuiltInFull, kShared
  uint32_t madeIds[kLazyElements];
  PyObject* made[kLazyElements];
};

struct PointedObject {
  PyObject_HEAD PyObject* key;
  PyObject* dict;  // null while lazy, before __init__ and after the collector cleared it
  PyObject* weakrefs;
  PyObject* pointee;         // a lazy Pointed's pointed entry, made before its dict; then moved into it
  TableKind kind;            // None: not lazy (made by a script, or already built)
  TableKind origin;          // the kind of `table`, kept once built; None: made by a script
  const void* table;         // what a lazy Pointed stands for (and a built one stood for)
  const uint8_t* frameData;  // a forwardable input frame's size-prefixed bytes, else null
  size_t frameSize;
  ViewToken token;
  PyObject* built;  // a frame built in full when handed out, until first used: its dict
};

struct FrameBuffersObject {
  PyObject_HEAD PySignalFrameBuffers frames;
};

PyTypeObject* g_variantArrayType = nullptr;
PyTypeObject* g_idDictType = nullptr;
PyTypeObject* g_pointedType = nullptr;
PyTypeObject* g_framesType = nullptr;

// The types are made by the module; other extensions that link the conversions (the test modules)
// take them from the imported module on first use.
void LoadTypes() {
  if (g_pointedType != nullptr) return;
  const py::module_ module = py::module_::import("PyCorvane");
  auto type = [&module](const char* name) {
    return reinterpret_cast<PyTypeObject*>(py::object(module.attr(name)).release().ptr());  // kept for good
  };
  g_variantArrayType = type("VariantArray");
  g_idDictType = type("IDDict");
  g_pointedType = type("Pointed");
  g_framesType = type("SignalFrameBuffers");
}

PyTypeObject* VariantArrayType() {
  LoadTypes();
  return g_variantArrayType;
}
PyTypeObject* IDDictType() {
  LoadTypes();
  return g_idDictType;
}
PyTypeObject* PointedType() {
  LoadTypes();
  return g_pointedType;
}
PyTypeObject* FrameBuffersType() {
  LoadTypes();
  return g_framesType;
}

// Method names looked up on pointees; made once, kept for the life of the process.
struct MethodNames {
  PyObject* getItem = PyUnicode_InternFromString("__getitem__");
  PyObject* setItem = PyUnicode_InternFromString("__setitem__");
  PyObject* delItem = PyUnicode_InternFromString("__delitem__");
  PyObject* contains = PyUnicode_InternFromString("__contains__");
  PyObject* arrayInterface = PyUnicode_InternFromString("__array_interface__");
  PyObject* attributeNotFound = PyUnicode_InternFromString("attribute not found");
};

const MethodNames& Names() {
  static const MethodNames names;
  return names;
}

template <class T>
T* As(PyObject* object) {
  return reinterpret_cast<T*>(object);
}

// Allocates an instance and constructs its C++ members; the caller fills the rest.
template <class T>
T* Allocate(PyTypeObject* type) {
  PyObject* object = type->tp_alloc(type, 0);  // zero-filled
  if (object == nullptr) throw py::error_already_set();
  if constexpr (requires(T t) { t.token; }) new (&As<T>(object)->token) ViewToken();
  if constexpr (requires(T t) { t.exported; })
    new (&As<T>(object)->exported) std::shared_ptr<detail::ExportedStorage>();
  return As<T>(object);
}

// ---- errors across the C slots ------------------------------------------------------------------

// A buffer request refused with BufferError rather than RuntimeError.
class BufferRefusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Turns the exception being handled into the pending Python error.
void RestorePythonError() {
  try {
    throw;
  } catch (py::error_already_set& error) {
    error.restore();
  } catch (const py::builtin_exception& error) {
    error.set_error();
  } catch (const BufferRefusal& error) {
    PyErr_SetString(PyExc_BufferError, error.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::out_of_range& error) {  // the binding layer's translations, as bound methods had them
    PyErr_SetString(PyExc_IndexError, error.what());
  } catch (const std::overflow_error& error) {
    PyErr_SetString(PyExc_OverflowError, error.what());
  } catch (const std::domain_error& error) {
    PyErr_SetString(PyExc_ValueError, error.what());
  } catch (const std::invalid_argument& error) {
    PyErr_SetString(PyExc_ValueError, error.what());
  } catch (const std::length_error& error) {
    PyErr_SetString(PyExc_ValueError, error.what());
  } catch (const std::range_error& error) {
    PyErr_SetString(PyExc_ValueError, error.what());
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown error in a PyCorvane value class");
  }
}

// Runs `body` for a C slot: exceptions become the pending Python error and `failed` is returned.
template <class R, class F>
R Guarded(R failed, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    RestorePythonError();
    return failed;
  }
}

py::object Steal(PyObject* result) {
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

void Check(int status) {
  if (status < 0) throw py::error_already_set();
}

// ---- buffer protocol ----------------------------------------------------------------------------

// Shape and strides of one exported buffer, in one block freed when the buffer is released.
struct BufferLayout {
  explicit BufferLayout(size_t dimensions)
      : block(new Py_ssize_t[2 * std::max<size_t>(dimensions, 1)]), size(dimensions) {}
  std::unique_ptr<Py_ssize_t[]> block;
  size_t size;
  Py_ssize_t* shape() const { return block.get(); }
  Py_ssize_t* strides() const { return block.get() + std::max<size_t>(size, 1); }
};

struct ArrayData {
  uint8_t* data = nullptr;  // null: the table holds no such vector
  size_t count = 0;
  Py_ssize_t itemSize = 0;
  const char* format = "";
};

// The format character of a buffer of `type`'s values.
const char* BufferFormat(ser::VariantType type) {
  using ser::VariantType;
  switch (type) {
    case VariantType::Bool:
      return "B";
    case VariantType::UInt32:
      return "I";
    case VariantType::Int32:
      return "i";
    case VariantType::Float:
      return "f";
    case VariantType::Double:
      return "d";
    case VariantType::ComplexFloat:
      return "Zf";
    case VariantType::Binary:
      return "B";
    case VariantType::String:
      throw std::runtime_error("can't make numpy stuff of string");
    case VariantType::UInt16:
      return "H";
    case VariantType::Int16:
      return "h";
  }
  throw std::runtime_error("unrecognized type");
}

const char* const kSharedValuesText =
    "VariantArray values that share bytes with other parts of their frame are read-only: laid out apart the "
    "frame would take more than 16 times its size and 1 MiB";

ArrayData SelectData(const ser::VariantArray& array) {
  const char* format = BufferFormat(array.type());
  const ser::VariantValues values = ser::VariantValuesOf(array);
  // Views are writable: the frame changes in place.
  return {const_cast<uint8_t*>(values.data), values.count, static_cast<Py_ssize_t>(values.itemSize), format};
}

// Row-major, contiguous layout of `data` under the table's shape (one dimension of all the data
// when the table has none). The shape must not claim more elements than the data holds: frames
// from other writers are not trusted to keep the two consistent.
BufferLayout MakeLayout(const ser::VariantArray& array, const ArrayData& data, Py_ssize_t& elements) {
  const auto* shape = array.shape();
  BufferLayout layout(shape != nullptr ? shape->size() : 1);
  if (shape != nullptr) {
    std::copy(shape->begin(), shape->end(), layout.shape());
  } else {
    layout.shape()[0] = static_cast<Py_ssize_t>(data.count);
  }
  const std::span<Py_ssize_t> extents(layout.shape(), layout.size);
  bool empty = false;
  for (Py_ssize_t extent : extents) empty = empty || extent == 0;
  uint64_t product = empty ? 0 : 1;
  for (size_t i = 0; !empty && i < extents.size() && product <= data.count; ++i) {
    product *= static_cast<uint64_t>(extents[i]);  // at most count * 65535: no overflow
  }
  if (product > data.count) throw BufferRefusal("VariantArray shape exceeds data");  // also 0-dim, no data
  // Strides as NumPy computes them, a zero extent counting as one.
  Py_ssize_t stride = data.itemSize;
  for (size_t i = extents.size(); i-- > 0;) {
    layout.strides()[i] = stride;
    const Py_ssize_t extent = extents[i] == 0 ? 1 : extents[i];
    if (__builtin_mul_overflow(stride, extent, &stride)) throw BufferRefusal("VariantArray shape too large");
  }
  elements = static_cast<Py_ssize_t>(product);
  return layout;
}

extern "C" int VariantArrayGetBuffer(PyObject* self, Py_buffer* view, int flags) {
  if (view == nullptr) {
    PyErr_SetString(PyExc_BufferError, "VariantArray buffer: no view to fill");
    return -1;
  }
  view->obj = nullptr;
  try {
    auto& array = *As<VariantArrayObject>(self);
    array.token.Check();
    if (array.table == nullptr) throw BufferRefusal("VariantArray holds no array");
    const ArrayData data = SelectData(*array.table);
    Py_ssize_t elements = 0;
    BufferLayout layout = MakeLayout(*array.table, data, elements);

    static uint8_t noData[8];  // the address of an empty buffer: never read, never written
    view->buf = data.data != nullptr ? data.data : noData;
    view->len = elements * data.itemSize;
    view->itemsize = data.itemSize;
    const bool writable = array.token.WritableExport(data.data);
    if (!writable && (flags & PyBUF_WRITABLE) == PyBUF_WRITABLE) throw BufferRefusal(kSharedValuesText);
    view->readonly = writable ? 0 : 1;
    view->ndim = static_cast<int>(layout.size);
    view->format = (flags & PyBUF_FORMAT) == PyBUF_FORMAT ? const_cast<char*>(data.format) : nullptr;
    view->shape = layout.shape();
    view->strides = layout.strides();
    view->suboffsets = nullptr;
    // The data is C-contiguous; only a Fortran-order request can fail.
    if ((flags & PyBUF_F_CONTIGUOUS) == PyBUF_F_CONTIGUOUS && !PyBuffer_IsContiguous(view, 'F')) {
      throw BufferRefusal("VariantArray buffer is not Fortran-contiguous");
    }
    if ((flags & PyBUF_STRIDES) != PyBUF_STRIDES) view->strides = nullptr;
    if ((flags & PyBUF_ND) != PyBUF_ND) {
      view->shape = nullptr;
      view->ndim = 1;  // plain bytes
    }
    // Counted last: nothing can fail any more, so every count is matched by one ReleaseBuffer.
    std::shared_ptr<detail::ExportedStorage> exported = array.token.Export();
    if (!array.exported) array.exported = std::move(exported);
    ++array.exports;
    view->internal = layout.block.release();
    Py_INCREF(self);
    view->obj = self;
    return 0;
  } catch (...) {
    RestorePythonError();
    view->obj = nullptr;
    return -1;
  }
}

extern "C" void ReleaseBuffer(PyObject* self, Py_buffer* view) {
  delete[] static_cast<Py_ssize_t*>(view->internal);
  view->internal = nullptr;
  auto* array = As<VariantArrayObject>(self);
  if (array->exports == 0 || !array->exported) return;
  ViewToken::ReleaseExport(*array->exported);
  if (--array->exports == 0) array->exported.reset();  // the last one frees storage handed over to it
}

// ---- Pointed: its dict, built on first use when lazy --------------------------------------------

// Builds one level of a lazy Pointed: its dict, whose parts are lazy Pointeds deferred in turn.
void BuildLevel(PointedObject* self) {
  if (self->dict != nullptr || self->kind == TableKind::None) return;
  if (self->built != nullptr) {  // built in full already: nothing of it is left to make
    self->dict = std::exchange(self->built, nullptr);
    self->kind = TableKind::None;
    self->frameData = nullptr;
    return;
  }
  py::dict dict = TableToDict(self->kind, self->table, self->token, self->pointee);
  self->dict = dict.release().ptr();
  Py_CLEAR(self->pointee);  // the dict holds it now
}

PyObject* DictOf(PyObject* object) {
  auto* self = As<PointedObject>(object);
  if (self->dict != nullptr) return self->dict;
  if (self->kind == TableKind::None) throw py::type_error("Pointed object is not initialised");
  self->token.Check();  // its call has ended and nobody kept it then: the storage may be gone
  BuildLevel(self);
  return self->dict;
}

void BuildDeep(PyObject* object);
PyObject* DictOfIDDict(PyObject* object);

void BuildValues(PyObject* dict) {
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t position = 0;
  while (PyDict_Next(dict, &position, &key, &value)) {
    if (Py_IS_TYPE(value, PointedType())) {
      BuildDeep(value);
    } else if (Py_IS_TYPE(value, IDDictType())) {
      auto* idDict = As<IDDictObject>(value);
      if ((idDict->flags & kBuiltInFull) != 0 || (idDict->dict == nullptr && idDict->elementKind == TableKind::None)) {
        continue;
      }
      PyObject* elements = DictOfIDDict(value);  // a lazy one is built first
      idDict->flags |= kBuiltInFull;             // a shared one is walked once, however many hold it
      if (PyDict_CheckExact(elements)) BuildValues(elements);
    }
  }
}

// Parents before their parts, in the order of the dicts: errors surface in the order of a
// conversion done in one go.
void BuildDeep(PyObject* object) {
  auto* self = As<PointedObject>(object);
  if (self->kind == TableKind::None) return;  // made by a script: not ours to walk
  BuildLevel(self);
  self->kind = TableKind::None;  // built: nothing of it is left to make
  self->frameData = nullptr;
  BuildValues(self->dict);
}

// The pointed entry. A lazy Pointed makes it alone, without the rest of its dict, as long as the
// table has the field; the dict, when built, holds that same object.
py::object Pointee(PyObject* object) {
  auto* self = As<PointedObject>(object);
  if (self->built != nullptr) BuildLevel(self);
  if (self->dict == nullptr && self->kind != TableKind::None) {
    if (self->pointee == nullptr) {
      self->token.Check();
      self->pointee = TablePointee(self->kind, self->table, self->token).release().ptr();
    }
    if (self->pointee != nullptr) return py::reinterpret_borrow<py::object>(self->pointee);
  }
  return Steal(PyObject_GetItem(DictOf(object), self->key));  // an absent field: KeyError from the dict
}

// ---- IDDict -------------------------------------------------------------------------------------

void ReleaseMade(IDDictObject* self) {
  const uint8_t count = self->madeCount;
  self->madeCount = 0;
  for (uint8_t i = 0; i < count; ++i) Py_CLEAR(self->made[i]);
}

PyObject* MadeElement(const IDDictObject* self, uint32_t id) {
  for (uint8_t i = 0; i < self->madeCount; ++i) {
    if (self->madeIds[i] == id) return self->made[i];
  }
  return nullptr;
}

// Builds the whole dict of a lazy IDDict, in vector order; a later equal id replaces the earlier
// element. The elements made so far stay the objects of their ids.
void BuildIDDict(IDDictObject* self) {
  const TableKind kind = self->elementKind;
  const size_t count = TableVectorSize(kind, self->vector);
  py::dict dict;
  for (size_t i = 0; i < count; ++i) {
    uint32_t id = 0;
    const void* table = TableVectorElement(kind, self->vector, i, id);
    py::object element;
    if (PyObject* made = MadeElement(self, id)) {
      element = py::reinterpret_borrow<py::object>(made);
    } else {
      element = MakeLazyPointed(kind, table, self->token);
    }
    const py::object key = IdInt(id);
    if (PyDict_SetItem(dict.ptr(), key.ptr(), element.ptr()) != 0) throw py::error_already_set();
  }
  self->dict = dict.release().ptr();
  self->elementKind = TableKind::None;
  ReleaseMade(self);
}

PyObject* DictOfIDDict(PyObject* object) {
  auto* self = As<IDDictObject>(object);
  if (self->dict != nullptr) return self->dict;
  if (self->elementKind == TableKind::None) throw py::type_error("IDDict object is not initialised");
  self->token.Check();  // its call has ended and nobody kept it then: the storage may be gone
  BuildIDDict(self);
  return self->dict;
}

bool IsLazy(PyObject* object) {
  const auto* self = As<IDDictObject>(object);
  return self->dict == nullptr && self->elementKind != TableKind::None;
}

// Whether the lazy IDDict's vector holds `id`; `table`: the last element with it.
bool FindElement(const IDDictObject* self, uint32_t id, const void** table) {
  self->token.Check();
  for (size_t i = TableVectorSize(self->elementKind, self->vector); i-- > 0;) {
    uint32_t elementId = 0;
    const void* element = TableVectorElement(self->elementKind, self->vector, i, elementId);
    if (elementId == id) {
      if (table != nullptr) *table = element;
      return true;
    }
  }
  return false;
}

// Item read of a lazy IDDict without building its dict; a new reference, or null with KeyError.
PyObject* LazyGetItem(PyObject* object, uint32_t id) {
  auto* self = As<IDDictObject>(object);
  if (PyObject* made = MadeElement(self, id)) return Py_NewRef(made);
  const void* table = nullptr;
  if (!FindElement(self, id, &table)) {
    const py::object key = IdInt(id);
    const py::object args = Steal(PyTuple_Pack(1, key.ptr()));
    PyErr_SetObject(PyExc_KeyError, args.ptr());  // as a dict reports a missing key
    return nullptr;
  }
  if (self->madeCount == kLazyElements) {  // read widely: the whole dict pays off
    BuildIDDict(self);
    const py::object key = IdInt(id);
    return PyObject_GetItem(self->dict, key.ptr());
  }
  py::object element = MakeLazyPointed(self->elementKind, table, self->token);
  self->madeIds[self->madeCount] = id;
  self->made[self->madeCount] = Py_NewRef(element.ptr());
  ++self->madeCount;
  return element.release().ptr();
}

py::object IdOf(py::handle key) { return IdInt(PyObjectToID(key)); }

// A missing entry's KeyError carries the key as the caller wrote it (a name, not its hash).
PyObject* WithKeyAsGiven(PyObject* result, PyObject* key) {
  if (result == nullptr && PyErr_ExceptionMatches(PyExc_KeyError)) {
    PyErr_Clear();
    const py::object args = Steal(PyTuple_Pack(1, key));
    PyErr_SetObject(PyExc_KeyError, args.ptr());
  }
  return result;
}

extern "C" PyObject* IDDictGetItem(PyObject* self, PyObject* key) {
  return Guarded<PyObject*>(nullptr, [&] {
    if (IsLazy(self)) return WithKeyAsGiven(LazyGetItem(self, PyObjectToID(key)), key);
    const py::object id = IdOf(key);
    return WithKeyAsGiven(PyObject_GetItem(DictOfIDDict(self), id.ptr()), key);
  });
}

extern "C" int IDDictSetItem(PyObject* self, PyObject* key, PyObject* value) {
  return Guarded(-1, [&] {
    const py::object id = IdOf(key);
    return value != nullptr ? PyObject_SetItem(DictOfIDDict(self), id.ptr(), value)
                            : PyObject_DelItem(DictOfIDDict(self), id.ptr());
  });
}

extern "C" int IDDictContains(PyObject* self, PyObject* key) {
  return Guarded(-1, [&] {
    if (IsLazy(self)) {
      const uint32_t id = PyObjectToID(key);
      return MadeElement(As<IDDictObject>(self), id) != nullptr || FindElement(As<IDDictObject>(self), id, nullptr) ? 1
                                                                                                                    : 0;
    }
    const py::object id = IdOf(key);
    return PySequence_Contains(DictOfIDDict(self), id.ptr());
  });
}

extern "C" PyObject* IDDictIter(PyObject* self) {
  return Guarded<PyObject*>(nullptr, [&] { return PyObject_GetIter(DictOfIDDict(self)); });
}

extern "C" int IDDictBool(PyObject* self) {
  return Guarded(-1, [&] {
    if (IsLazy(self)) {
      const auto* lazy = As<IDDictObject>(self);
      lazy->token.Check();
      return TableVectorSize(lazy->elementKind, lazy->vector) > 0 ? 1 : 0;
    }
    return PyObject_IsTrue(DictOfIDDict(self));
  });
}

extern "C" PyObject* IDDictRepr(PyObject* self) {
  return Guarded<PyObject*>(nullptr, [&] {
    const std::string text = "IDDict" + std::string(py::repr(DictOfIDDict(self)));
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

extern "C" int IDDictInit(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0) {
    PyErr_SetString(PyExc_TypeError, "IDDict() takes no keyword arguments");
    return -1;
  }
  PyObject* dict = nullptr;
  if (!PyArg_ParseTuple(args, "O!:IDDict", &PyDict_Type, &dict)) return -1;
  auto* idDict = As<IDDictObject>(self);
  Py_INCREF(dict);
  Py_XSETREF(idDict->dict, dict);
  idDict->elementKind = TableKind::None;
  ReleaseMade(idDict);
  return 0;
}

extern "C" int IDDictTraverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  auto* idDict = As<IDDictObject>(self);
  Py_VISIT(idDict->dict);
  for (uint8_t i = 0; i < idDict->madeCount; ++i) Py_VISIT(idDict->made[i]);
  return 0;
}

extern "C" int IDDictClear(PyObject* self) {
  auto* idDict = As<IDDictObject>(self);
  idDict->elementKind = TableKind::None;  // every operation then fails with a Python error
  ReleaseMade(idDict);
  Py_CLEAR(idDict->dict);
  return 0;
}

extern "C" void IDDictDealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  auto* idDict = As<IDDictObject>(self);
  if (idDict->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  ReleaseMade(idDict);
  Py_CLEAR(idDict->dict);
  idDict->token.~ViewToken();
  type->tp_free(self);
  Py_DECREF(type);
}

// ---- Pointed slots ------------------------------------------------------------------------------

// Calls the pointee's method `name`; an IDDict pointee (the common case) directly.
template <class F>
PyObject* CallPointee(PyObject* self, F&& call) {
  if (Py_EnterRecursiveCall(" while using the pointee of a Pointed") != 0) return nullptr;  // it may point at itself
  PyObject* result = Guarded<PyObject*>(nullptr, [&] {
    const py::object pointee = Pointee(self);
    return call(pointee.ptr());
  });
  Py_LeaveRecursiveCall();
  return result;
}

extern "C" PyObject* PointedGetItem(PyObject* self, PyObject* item) {
  return CallPointee(self, [item](PyObject* pointee) -> PyObject* {
    if (Py_IS_TYPE(pointee, IDDictType())) return IDDictGetItem(pointee, item);
    return PyObject_CallMethodOneArg(pointee, Names().getItem, item);
  });
}

extern "C" PyObject* PointedItemAt(PyObject* self, Py_ssize_t index) {
  PyObject* item = PyLong_FromSsize_t(index);
  if (item == nullptr) return nullptr;
  PyObject* result = PointedGetItem(self, item);
  Py_DECREF(item);
  return result;
}

extern "C" int PointedSetItem(PyObject* self, PyObject* item, PyObject* value) {
  PyObject* result = CallPointee(self, [item, value](PyObject* pointee) -> PyObject* {
    if (value == nullptr) return PyObject_CallMethodOneArg(pointee, Names().delItem, item);
    PyObject* method = PyObject_GetAttr(pointee, Names().setItem);
    if (method == nullptr) return nullptr;
    PyObject* args[] = {item, value};
    PyObject* called = PyObject_Vectorcall(method, args, 2, nullptr);
    Py_DECREF(method);
    return called;
  });
  if (result == nullptr) return -1;
  Py_DECREF(result);
  return 0;
}

extern "C" int PointedContains(PyObject* self, PyObject* item) {
  PyObject* result = CallPointee(
      self, [item](PyObject* pointee) { return PyObject_CallMethodOneArg(pointee, Names().contains, item); });
  if (result == nullptr) return -1;
  const int truth = PyObject_IsTrue(result);
  Py_DECREF(result);
  return truth;
}

// NumPy swallows the error of a failed buffer request and makes an object array of the view
// instead. It then asks for `__array_interface__`, whose lookup errors it does pass on: answer that
// lookup with the buffer's error, so that numpy.asarray of an expired view raises as memoryview
// does. When the buffer can be had, the attribute does not exist.
[[noreturn]] void RaiseBufferError(py::handle object, bool onlyRuntimeErrors) {
  Py_buffer view;
  if (PyObject_GetBuffer(object.ptr(), &view, PyBUF_FULL_RO) == 0) {
    PyBuffer_Release(&view);
    throw py::attribute_error("attribute not found");
  }
  if (onlyRuntimeErrors && !PyErr_ExceptionMatches(PyExc_RuntimeError)) {
    PyErr_Clear();
    throw py::attribute_error("attribute not found");
  }
  throw py::error_already_set();
}

// The texts of the names recently missed, by the name object (held, so that its address is not
// taken by another); with the interpreter lock held, never released. `last` is the one asked last.
struct MissTexts {
  std::array<PyObject*, 16> names{};
  std::array<PyObject*, 16> texts{};
  size_t last = 0;
  size_t next = 0;  // replaced in turn
};
MissTexts g_missTexts;

// Makes `name` the last entry of g_missTexts, its text made when it is not there; false when that fails.
[[gnu::noinline, gnu::cold]] bool EnterMissText(PyObject* name) {
  MissTexts& recent = g_missTexts;
  size_t i = 0;
  while (i < recent.names.size() && recent.names[i] != name) ++i;
  if (i == recent.names.size()) {
    PyObject* text = PyUnicode_FromFormat("%U: %R", Names().attributeNotFound, name);
    if (text == nullptr) return false;
    i = recent.next;
    recent.next = (recent.next + 1) % recent.names.size();
    Py_XDECREF(recent.names[i]);
    Py_XDECREF(recent.texts[i]);
    recent.names[i] = Py_NewRef(name);
    recent.texts[i] = text;
  }
  recent.last = i;
  return true;
}

// A missing attribute sets AttributeError directly: hasattr and getattr with a default are common
// on frames, and a C++ exception through the slot costs many times the lookup itself. The text
// names the attribute (a frame is no dict: frame.keys() is a miss too); since making it costs
// several times the lookup and a script asks for the same few names again and again, the texts of
// recent names are kept.
PyObject* AttributeMiss(PyObject* name) {
  MissTexts& recent = g_missTexts;
  if (recent.names[recent.last] != name && !EnterMissText(name)) return nullptr;
  PyErr_SetObject(PyExc_AttributeError, recent.texts[recent.last]);
  return nullptr;
}

bool SameText(PyObject* text, py::handle other) {
  return text == other.ptr() ||
         (PyUnicode_GET_LENGTH(text) == PyUnicode_GET_LENGTH(other.ptr()) && PyUnicode_Compare(text, other.ptr()) == 0);
}

// Whether `name` can be no entry of a lazy Pointed's dict, which then need not be built to say
// so: every table kind has a fixed set of fields. A frame with state changes is built all the
// same (its nested set is verified then, and a broken one must still raise), and so is an expired
// view (which must raise too).
bool KnownMiss(PyObject* object, PyObject* name) {
  const auto* self = As<PointedObject>(object);
  if (self->dict != nullptr || self->kind == TableKind::None || !PyUnicode_CheckExact(name)) return false;
  if (!self->token.IsValid() || SameText(name, Names().arrayInterface)) return false;
  const DictKeys& keys = Keys();
  if (SameText(name, PointedKey(self->kind))) return false;
  switch (self->kind) {
    case TableKind::Frame: {
      const auto* changes = static_cast<const ser::SignalFrame*>(self->table)->state_changes();
      if (changes != nullptr && changes->size() > 0) return false;
      return !SameText(name, keys.sequenceNumber) && !SameText(name, keys.timestamp) && !SameText(name, keys.tag) &&
             !SameText(name, keys.stateChanges);
    }
    case TableKind::Signal:
      return !SameText(name, keys.signalSemantic);
    case TableKind::SignalArray:
      return !SameText(name, keys.arraySemantic);
    case TableKind::ParameterSet:
      return true;
    case TableKind::Section:
    case TableKind::Parameter:
      return !SameText(name, keys.name);
    case TableKind::None:
      break;
  }
  return false;
}

// Attributes the class has come first; every other name reads the dict's entry.
extern "C" PyObject* PointedGetAttr(PyObject* self, PyObject* name) {
  PyTypeObject* type = Py_TYPE(self);
  if (type->tp_dictoffset != 0 || _PyType_Lookup(type, name) != nullptr) {
    PyObject* found = PyObject_GenericGetAttr(self, name);
    if (found != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
    PyErr_Clear();
  }
  if (KnownMiss(self, name)) return AttributeMiss(name);
  return Guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* dict = DictOf(self);
    if (PyDict_CheckExact(dict)) {
      if (PyObject* value = PyDict_GetItemWithError(dict, name)) return Py_NewRef(value);
      if (PyErr_Occurred() != nullptr) throw py::error_already_set();
    } else {
      const int found = PySequence_Contains(dict, name);
      Check(found);
      if (found != 0) return PyObject_GetItem(dict, name);
    }
    // Pointees without a buffer (lists, numbers) stay plain objects to NumPy.
    if (PyUnicode_Check(name) && PyUnicode_Compare(name, Names().arrayInterface) == 0) RaiseBufferError(self, true);
    return AttributeMiss(name);
  });
}

extern "C" int PointedSetAttr(PyObject* self, PyObject* name, PyObject* value) {
  if (value == nullptr) return PyObject_GenericSetAttr(self, name, nullptr);  // no attribute deletion
  return Guarded(-1, [&] { return PyObject_SetItem(DictOf(self), name, value); });
}

extern "C" PyObject* PointedRepr(PyObject* self) {
  return Guarded<PyObject*>(nullptr, [&] {
    const std::string text =
        "Pointed[" + std::string(py::repr(As<PointedObject>(self)->key)) + "]" + std::string(py::repr(DictOf(self)));
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

// The pointee's buffer: handed out by the value class the pointee is an instance of.
extern "C" int PointedGetBuffer(PyObject* self, Py_buffer* view, int flags) {
  if (view == nullptr) {
    PyErr_SetString(PyExc_BufferError, "Pointed buffer: no view to fill");
    return -1;
  }
  view->obj = nullptr;
  try {
    const auto* pointed = As<PointedObject>(self);
    const py::object entry = Pointee(self);
    PyObject* raw = entry.ptr();
    getbufferproc handler = nullptr;
    if (PyObject_TypeCheck(raw, VariantArrayType())) handler = VariantArrayGetBuffer;
    if (PyObject_TypeCheck(raw, PointedType())) handler = PointedGetBuffer;
    if (handler == nullptr) {
      // A Pointed stands for its entry; an entry without a buffer leaves it none either.
      throw BufferRefusal(PointedText(self) + " has no buffer: its entry " + std::string(py::repr(pointed->key)) +
                          " is " + Py_TYPE(raw)->tp_name + ", not a VariantArray");
    }
    // A Pointed may point at itself, directly or through others.
    if (Py_EnterRecursiveCall(" while getting the buffer of a Pointed") != 0) throw py::error_already_set();
    const int result = handler(raw, view, flags);  // the view holds its own reference to the pointee
    Py_LeaveRecursiveCall();
    return result;
  } catch (...) {
    RestorePythonError();
    view->obj = nullptr;
    return -1;
  }
}

extern "C" int PointedInit(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0) {
    PyErr_SetString(PyExc_TypeError, "Pointed() takes no keyword arguments");
    return -1;
  }
  PyObject* key = nullptr;
  PyObject* dict = nullptr;
  if (!PyArg_ParseTuple(args, "UO!:Pointed", &key, &PyDict_Type, &dict)) return -1;
  auto* pointed = As<PointedObject>(self);
  Py_INCREF(key);
  Py_XSETREF(pointed->key, key);
  Py_INCREF(dict);
  Py_XSETREF(pointed->dict, dict);
  Py_CLEAR(pointed->pointee);
  Py_CLEAR(pointed->built);
  pointed->kind = TableKind::None;
  pointed->origin = TableKind::None;
  pointed->frameData = nullptr;
  return 0;
}

template <class T>
PyObject* NewWithToken(PyTypeObject* type, PyObject* /*args*/, PyObject* /*kwargs*/) {
  return Guarded<PyObject*>(nullptr, [&] { return reinterpret_cast<PyObject*>(Allocate<T>(type)); });
}

extern "C" int PointedTraverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(As<PointedObject>(self)->key);
  Py_VISIT(As<PointedObject>(self)->dict);
  Py_VISIT(As<PointedObject>(self)->pointee);
  Py_VISIT(As<PointedObject>(self)->built);
  return 0;
}

extern "C" int PointedClear(PyObject* self) {
  auto* pointed = As<PointedObject>(self);
  pointed->kind = TableKind::None;  // every operation then fails with a Python error
  pointed->origin = TableKind::None;
  Py_CLEAR(pointed->pointee);
  Py_CLEAR(pointed->built);
  Py_CLEAR(pointed->dict);
  return 0;
}

extern "C" void PointedDealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  auto* pointed = As<PointedObject>(self);
  if (pointed->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  Py_CLEAR(pointed->key);
  Py_CLEAR(pointed->pointee);
  Py_CLEAR(pointed->built);
  Py_CLEAR(pointed->dict);
  pointed->token.~ViewToken();
  type->tp_free(self);
  Py_DECREF(type);
}

// ---- VariantArray slots -------------------------------------------------------------------------

extern "C" PyObject* VariantArrayArrayInterface(PyObject* self, void* /*closure*/) {
  return Guarded<PyObject*>(nullptr, [&]() -> PyObject* { RaiseBufferError(self, false); });
}

extern "C" void VariantArrayDealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* array = As<VariantArrayObject>(self);
  if (array->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  array->token.~ViewToken();
  array->exported.~shared_ptr();
  type->tp_free(self);
  Py_DECREF(type);
}

// ---- SignalFrameBuffers ------------------------------------------------------------------------

const PySignalFrameBuffers& FramesOf(PyObject* self) { return As<FrameBuffersObject>(self)->frames; }

// An index of the frames: an int (or an object with __index__) in 0 .. 2^32-1; anything else is a
// TypeError, as for an argument of the wrong type, naming the node and the indices it has.
uint32_t FrameIndex(const PySignalFrameBuffers& frames, PyObject* key) {
  py::object number;
  if (!PyLong_Check(key)) {
    number = py::reinterpret_steal<py::object>(PyNumber_Index(key));
    if (!number) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
      PyErr_Clear();
      // A name is a signal's key, given to the frames instead of a frame.
      const std::string signal = PyUnicode_Check(key) != 0
                                     ? "; a signal is read from a frame: frames[0][" + std::string(py::repr(key)) + "]"
                                     : std::string();
      throw py::type_error("SignalFrameBuffers indices must be integers, not " + std::string(Py_TYPE(key)->tp_name) +
                           " (" + frames.Indices() + signal + ")");
    }
    key = number.ptr();
  }
  int overflow = 0;
  const long long index = PyLong_AsLongLongAndOverflow(key, &overflow);
  if (index == -1 && PyErr_Occurred() != nullptr) throw py::error_already_set();
  if (overflow < 0 || (overflow == 0 && index < 0)) {
    throw py::type_error("SignalFrameBuffers index " + std::string(py::repr(key)) + " is negative (" +
                         frames.Indices() + "; they do not count from the end: the last is frames[len(frames) - 1])");
  }
  if (overflow > 0 || index > 0xFFFFFFFFll) {
    throw py::type_error("SignalFrameBuffers index " + std::string(py::repr(key)) + " is not in 0 .. 4294967295 (" +
                         frames.Indices() + ")");
  }
  return static_cast<uint32_t>(index);
}

extern "C" Py_ssize_t FrameBuffersLength(PyObject* self) {
  return Guarded<Py_ssize_t>(-1, [&] { return static_cast<Py_ssize_t>(FramesOf(self).size()); });
}

extern "C" PyObject* FrameBuffersSubscript(PyObject* self, PyObject* key) {
  return Guarded<PyObject*>(nullptr, [&] {
    const PySignalFrameBuffers& frames = FramesOf(self);
    return frames.Item(FrameIndex(frames, key), self).release().ptr();
  });
}

// Every frame made first, then iterated: a frame that cannot be read raises before the first.
extern "C" PyObject* FrameBuffersIter(PyObject* self) {
  return Guarded<PyObject*>(nullptr, [&] {
    const PySignalFrameBuffers& frames = FramesOf(self);
    const size_t count = frames.size();
    const py::object items = Steal(PyList_New(static_cast<Py_ssize_t>(count)));
    for (size_t i = 0; i < count; ++i) {
      PyList_SET_ITEM(items.ptr(), static_cast<Py_ssize_t>(i),
                      frames.Item(static_cast<uint32_t>(i), self).release().ptr());
    }
    return PyObject_GetIter(items.ptr());
  });
}

extern "C" void FrameBuffersDealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  As<FrameBuffersObject>(self)->frames.~PySignalFrameBuffers();
  type->tp_free(self);
  Py_DECREF(type);
}

// ---- type objects -------------------------------------------------------------------------------

template <class T>
PyMemberDef* WeakrefMembers() {
  static PyMemberDef members[] = {
      {"__weaklistoffset__", T_PYSSIZET, static_cast<Py_ssize_t>(offsetof(T, weakrefs)), READONLY, nullptr},
      {nullptr, 0, 0, 0, nullptr}};
  return members;
}

constexpr const char* kVariantArrayDoc = R"(An array of a frame or parameter set, seen in place: no copy.

It offers the buffer protocol (numpy.asarray(a), memoryview(a)) with the array's element type and
shape, writable. A VariantArray is valid only during the call that hands it out (the output tap,
a Python-class node's process) and raises RuntimeError afterwards; a buffer exported during the
call keeps reading that frame's values for as long as it lives. String arrays have no buffer.)";

constexpr const char* kIDDictDoc = R"(IDDict(dict): a dict keyed by 32-bit ids.

A key may be given as the id (an int) or as a name (a str, which stands for its Fnv1a32 id):
d["samples"] and d[fnv1a32("samples")] are the same entry. Frames use it for their signals and
arrays; a script makes one around a dict of its own to build a frame.)";

constexpr const char* kPointedDoc = R"(Pointed(key, dict): a frame element: a dict of its fields, one of them held.

Attributes read and write the dict's fields (frame.sequence_number); items, `in` and the buffer
protocol go to the held entry dict[key] (frame["radar"] is a signal of the frame's signals; an
array's buffer is that of its VariantArray). A str key stands for its Fnv1a32 id. The output tap
and a Python-class node get each frame as a Pointed.)";

PyTypeObject* MakeType(PyType_Spec& spec) {
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) throw py::error_already_set();
  return reinterpret_cast<PyTypeObject*>(type);  // kept for the life of the process
}

PyTypeObject* MakeVariantArrayType() {
  static PyGetSetDef getset[] = {{"__array_interface__", VariantArrayArrayInterface, nullptr, nullptr, nullptr},
                                 {nullptr, nullptr, nullptr, nullptr, nullptr}};
  static PyType_Slot slots[] = {{Py_tp_doc, const_cast<char*>(kVariantArrayDoc)},
                                {Py_tp_dealloc, reinterpret_cast<void*>(VariantArrayDealloc)},
                                {Py_tp_getset, getset},
                                {Py_tp_members, WeakrefMembers<VariantArrayObject>()},
                                {Py_bf_getbuffer, reinterpret_cast<void*>(VariantArrayGetBuffer)},
                                {Py_bf_releasebuffer, reinterpret_cast<void*>(ReleaseBuffer)},
                                {0, nullptr}};
  static PyType_Spec spec{"PyCorvane.VariantArray", sizeof(VariantArrayObject), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  return MakeType(spec);
}

PyTypeObject* MakeIDDictType() {
  static PyType_Slot slots[] = {{Py_tp_doc, const_cast<char*>(kIDDictDoc)},
                                {Py_tp_new, reinterpret_cast<void*>(NewWithToken<IDDictObject>)},
                                {Py_tp_init, reinterpret_cast<void*>(IDDictInit)},
                                {Py_tp_dealloc, reinterpret_cast<void*>(IDDictDealloc)},
                                {Py_tp_traverse, reinterpret_cast<void*>(IDDictTraverse)},
                                {Py_tp_clear, reinterpret_cast<void*>(IDDictClear)},
                                {Py_tp_repr, reinterpret_cast<void*>(IDDictRepr)},
                                {Py_tp_iter, reinterpret_cast<void*>(IDDictIter)},
                                {Py_tp_members, WeakrefMembers<IDDictObject>()},
                                {Py_mp_subscript, reinterpret_cast<void*>(IDDictGetItem)},
                                {Py_mp_ass_subscript, reinterpret_cast<void*>(IDDictSetItem)},
                                {Py_sq_contains, reinterpret_cast<void*>(IDDictContains)},
                                {Py_nb_bool, reinterpret_cast<void*>(IDDictBool)},
                                {0, nullptr}};
  static PyType_Spec spec{"PyCorvane.IDDict", sizeof(IDDictObject), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots};
  return MakeType(spec);
}

PyTypeObject* MakePointedType() {
  static PyType_Slot slots[] = {{Py_tp_doc, const_cast<char*>(kPointedDoc)},
                                {Py_tp_new, reinterpret_cast<void*>(NewWithToken<PointedObject>)},
                                {Py_tp_init, reinterpret_cast<void*>(PointedInit)},
                                {Py_tp_dealloc, reinterpret_cast<void*>(PointedDealloc)},
                                {Py_tp_traverse, reinterpret_cast<void*>(PointedTraverse)},
                                {Py_tp_clear, reinterpret_cast<void*>(PointedClear)},
                                {Py_tp_repr, reinterpret_cast<void*>(PointedRepr)},
                                {Py_tp_getattro, reinterpret_cast<void*>(PointedGetAttr)},
                                {Py_tp_setattro, reinterpret_cast<void*>(PointedSetAttr)},
                                {Py_tp_members, WeakrefMembers<PointedObject>()},
                                {Py_mp_subscript, reinterpret_cast<void*>(PointedGetItem)},
                                {Py_mp_ass_subscript, reinterpret_cast<void*>(PointedSetItem)},
                                // Python's fallback iteration reads items 0, 1, 2 ... through it.
                                {Py_sq_item, reinterpret_cast<void*>(PointedItemAt)},
                                {Py_sq_contains, reinterpret_cast<void*>(PointedContains)},
                                {Py_bf_getbuffer, reinterpret_cast<void*>(PointedGetBuffer)},
                                {0, nullptr}};
  static PyType_Spec spec{"PyCorvane.Pointed", sizeof(PointedObject), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots};
  return MakeType(spec);
}

constexpr const char* kFrameBuffersDoc =
    "The input frames of a Python-class node's process call, one per parent in input order: len(), "
    "iteration and [index], an int from 0 to len - 1 (none counts from the end). An item is the parent's "
    "frame (a Pointed), or None when the parent wrote none this pass. Valid during the call only.";

PyTypeObject* MakeFrameBuffersType() {
  static PyType_Slot slots[] = {{Py_tp_doc, const_cast<char*>(kFrameBuffersDoc)},
                                {Py_tp_dealloc, reinterpret_cast<void*>(FrameBuffersDealloc)},
                                {Py_tp_iter, reinterpret_cast<void*>(FrameBuffersIter)},
                                {Py_sq_length, reinterpret_cast<void*>(FrameBuffersLength)},
                                {Py_mp_length, reinterpret_cast<void*>(FrameBuffersLength)},
                                {Py_mp_subscript, reinterpret_cast<void*>(FrameBuffersSubscript)},
                                {0, nullptr}};
  static PyType_Spec spec{"PyCorvane.SignalFrameBuffers", sizeof(FrameBuffersObject), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  return MakeType(spec);
}

py::object DecodeStrict(const std::string& text) {
  return Steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
}

}  // namespace

// ---- the value classes' C++ face ----------------------------------------------------------------

py::object MakePointed(py::handle key, py::dict dict) {
  auto* pointed = Allocate<PointedObject>(PointedType());
  pointed->key = Py_NewRef(key.ptr());
  pointed->dict = dict.release().ptr();
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(pointed));
}

py::handle PointedKey(TableKind kind) {
  const DictKeys& keys = Keys();
  switch (kind) {
    case TableKind::Frame:
      return keys.signals;
    case TableKind::Signal:
      return keys.arrays;
    case TableKind::SignalArray:
    case TableKind::ParameterSet:
      return keys.array;
    case TableKind::Section:
      return keys.parameters;
    case TableKind::Parameter:
      return keys.values;
    case TableKind::None:
      break;
  }
  throw std::logic_error("a lazy Pointed needs a table kind");
}

py::object MakeLazyPointed(TableKind kind, const void* table, const ViewToken& token,
                           std::span<const uint8_t> frameBytes) {
  const py::handle key = PointedKey(kind);
  auto* pointed = Allocate<PointedObject>(PointedType());
  auto object = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(pointed));
  pointed->key = Py_NewRef(key.ptr());
  pointed->kind = kind;
  pointed->origin = kind;
  pointed->table = table;
  pointed->token = token;
  if (kind == TableKind::Frame && !frameBytes.empty()) {
    pointed->frameData = frameBytes.data();
    pointed->frameSize = frameBytes.size();
  }
  // Deferred so that it is settled when its call ends; a token of no running call: built now.
  if (!token.Defer(object.ptr())) BuildDeep(object.ptr());
  return object;
}

py::object MakeIDDict(py::dict dict) {
  auto* idDict = Allocate<IDDictObject>(IDDictType());
  idDict->dict = dict.release().ptr();
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(idDict));
}

py::object MakeLazyIDDict(TableKind elementKind, const void* vector, const ViewToken& token) {
  auto* idDict = Allocate<IDDictObject>(IDDictType());
  auto object = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(idDict));
  idDict->elementKind = elementKind;
  idDict->vector = vector;
  idDict->token = token;
  // Deferred so that it is settled when its call ends; a token of no running call: built now.
  if (!token.Defer(object.ptr())) {
    BuildIDDict(idDict);
    BuildValues(idDict->dict);
  }
  return object;
}

py::object IdInt(uint32_t id) {
  if (id < 256) return Steal(PyLong_FromUnsignedLong(id));  // the interpreter keeps these already
  // Direct-mapped: a frame's few ids recur tick after tick. The ints are kept for the process.
  struct Entry {
    uint32_t id;
    PyObject* number;
  };
  static Entry cache[256] = {};
  Entry& entry = cache[(id * 0x9E3779B1u) >> 24];
  if (entry.number == nullptr || entry.id != id) {
    PyObject* number = PyLong_FromUnsignedLong(id);
    if (number == nullptr) throw py::error_already_set();
    Py_XSETREF(entry.number, number);
    entry.id = id;
  }
  return py::reinterpret_borrow<py::object>(entry.number);
}

py::object MakeVariantArrayView(const ser::VariantArray* table, const ViewToken& token) {
  auto* view = Allocate<VariantArrayObject>(VariantArrayType());
  view->table = table;
  view->token = token;
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(view));
}

bool IsPointed(py::handle object) { return PyObject_TypeCheck(object.ptr(), PointedType()) != 0; }

bool IsIDDict(py::handle object) { return PyObject_TypeCheck(object.ptr(), IDDictType()) != 0; }

void MarkSharedIDDict(py::handle idDict) { As<IDDictObject>(idDict.ptr())->flags |= kShared; }

bool IsSharedIDDict(py::handle object) {
  return Py_IS_TYPE(object.ptr(), IDDictType()) && (As<IDDictObject>(object.ptr())->flags & kShared) != 0;
}

TableOrigin OriginOf(py::handle object) {
  if (!IsPointed(object)) return {};
  const auto* pointed = As<PointedObject>(object.ptr());
  if (pointed->origin == TableKind::None) return {};
  return {pointed->origin, pointed->token.IsValid() ? pointed->table : nullptr};
}

py::handle PointedKeyOf(py::handle pointed) { return As<PointedObject>(pointed.ptr())->key; }

std::string PointedText(py::handle pointed) {
  const char* name = Py_TYPE(pointed.ptr())->tp_name;
  switch (IsPointed(pointed) ? As<PointedObject>(pointed.ptr())->origin : TableKind::None) {
    case TableKind::Frame:
      return std::string("a frame (") + name + ")";
    case TableKind::Signal:
      return std::string("a signal (") + name + ")";
    case TableKind::SignalArray:
      return std::string("an array (") + name + ")";
    case TableKind::ParameterSet:
      return std::string("a parameter set (") + name + ")";
    case TableKind::Section:
      return std::string("a parameter section (") + name + ")";
    case TableKind::Parameter:
      return std::string("a parameter (") + name + ")";
    case TableKind::None:
      break;
  }
  return std::string("a ") + name;
}

py::object PointedEntry(py::handle pointed) {
  auto* self = As<PointedObject>(pointed.ptr());
  if (self->built != nullptr) BuildLevel(self);
  if (self->dict == nullptr && self->kind != TableKind::None) {
    if (self->pointee == nullptr) {
      self->token.Check();
      self->pointee = TablePointee(self->kind, self->table, self->token).release().ptr();
    }
    return py::reinterpret_borrow<py::object>(self->pointee);  // null: the table lacks the field
  }
  PyObject* value = PyObject_GetItem(DictOf(pointed.ptr()), self->key);
  if (value == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    return {};
  }
  return py::reinterpret_steal<py::object>(value);
}

const ser::VariantArray* ViewedTable(py::handle object) {
  if (!Py_IS_TYPE(object.ptr(), VariantArrayType())) return nullptr;
  const auto* view = As<VariantArrayObject>(object.ptr());
  view->token.Check();
  if (view->table == nullptr) throw BufferRefusal("VariantArray holds no array");
  return view->table;
}

py::handle PointedDict(py::handle pointed) { return DictOf(pointed.ptr()); }

py::handle IDDictDict(py::handle idDict) { return DictOfIDDict(idDict.ptr()); }

void BuildInFull(py::handle pointed) { BuildDeep(pointed.ptr()); }

void KeepBuiltFrameUntouched(py::handle pointed, std::span<const uint8_t> frameBytes) {
  auto* self = As<PointedObject>(pointed.ptr());
  if (self->dict == nullptr || self->origin != TableKind::Frame || frameBytes.empty()) return;
  self->built = std::exchange(self->dict, nullptr);
  self->kind = TableKind::Frame;
  self->frameData = frameBytes.data();
  self->frameSize = frameBytes.size();
}

const ViewToken* ViewTokenOf(py::handle object) {
  if (Py_IS_TYPE(object.ptr(), VariantArrayType())) return &As<VariantArrayObject>(object.ptr())->token;
  if (Py_IS_TYPE(object.ptr(), PointedType())) return &As<PointedObject>(object.ptr())->token;
  return nullptr;
}

std::span<const uint8_t> ForwardableFrameBytes(py::handle object) {
  if (!Py_IS_TYPE(object.ptr(), PointedType())) return {};
  const auto* pointed = As<PointedObject>(object.ptr());
  if (pointed->kind != TableKind::Frame || pointed->dict != nullptr || pointed->pointee != nullptr ||
      pointed->frameData == nullptr || !pointed->token.IsValid()) {
    return {};
  }
  return {pointed->frameData, pointed->frameSize};
}

void SettleDeferred(_object* object) noexcept {
  if (Py_IS_TYPE(object, FrameBuffersType())) {
    As<FrameBuffersObject>(object)->frames.ReleaseItems();  // it reads no frame after the call
    return;
  }
  if (Py_IS_TYPE(object, IDDictType())) {
    if (!IsLazy(object)) return;
    try {
      BuildIDDict(As<IDDictObject>(object));  // its elements are deferred in turn
    } catch (...) {
      PyErr_Clear();  // unbuilt, it reports an expired view when touched
    }
    return;
  }
  if (!Py_IS_TYPE(object, PointedType())) return;
  auto* pointed = As<PointedObject>(object);
  if (pointed->dict != nullptr || pointed->kind == TableKind::None) return;
  // Kept beyond the call: built now, while the storage is there; its parts are deferred in turn.
  try {
    BuildLevel(pointed);
  } catch (...) {
    PyErr_Clear();  // unbuilt, it reports an expired view when touched
  }
}

uint32_t PyObjectToID(py::handle key) {
  if (PyUnicode_Check(key.ptr())) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key.ptr(), &size);  // lone surrogates: UnicodeEncodeError
    if (text == nullptr) throw py::error_already_set();
    return ser::Fnv1a32(std::string_view(text, static_cast<size_t>(size)));
  }
  if (PyLong_CheckExact(key.ptr())) return IdOfInt(key, key.ptr());
  const py::object number = IntOf(key);
  if (!number) ThrowNoID(key, false);
  return IdOfInt(key, number.ptr());
}

py::object IntOf(py::handle value) {
  if (PyLong_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  // A NumPy bool has no __index__ and is still a bool.
  py::detail::make_caster<bool> flag;
  if (flag.load(value, false)) return py::bool_(static_cast<bool>(flag));
  if (PyIndex_Check(value.ptr()) == 0) return {};
  PyObject* number = PyNumber_Index(value.ptr());
  if (number == nullptr) {
    // A refusal of __index__ (a float NumPy array's) is no int; an interrupt or exhausted memory
    // stays what it is.
    if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError)) {
      throw py::error_already_set();
    }
    PyErr_Clear();
    return {};
  }
  return py::reinterpret_steal<py::object>(number);
}

py::object WrapFrameBuffers(PySignalFrameBuffers&& frames) {
  PyTypeObject* type = FrameBuffersType();
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) throw py::error_already_set();
  new (&As<FrameBuffersObject>(object)->frames) PySignalFrameBuffers(std::move(frames));
  return py::reinterpret_steal<py::object>(object);
}

size_t PySignalFrameBuffers::size() const {
  token_.Check();
  return records_.size();
}

const ser::SignalFrame* PySignalFrameBuffers::at(uint32_t index) const {
  token_.Check();
  if (index >= records_.size()) {
    throw std::out_of_range("SignalFrameBuffers index " + std::to_string(index) + " out of range (" + Indices() + ")");
  }
  FrameRecord* record = records_[index];
  // A frame only from a parent that wrote one in this pass, as the gate counts it: one that ended
  // (or broke) holds the frame of an earlier pass.
  if (record == nullptr || record->lastResult != static_cast<uint32_t>(ProcessResult::Continue)) return nullptr;
  if (record->HoldsRawBuffer()) {
    FrameRecord::ThrowRawBufferRead(std::string(reader_) + ": SignalFrameBuffers item " + std::to_string(index),
                                    record->GetBufferBytes().size());
  }
  // Its views are writable: a write into one array must change no other part of the frame, nor the
  // record before one does; they read the frame laid out apart where its values are not
  // (ViewToken::ViewedFrame). Null when no frame is held.
  return record->GetSignalFrame();
}

std::string PySignalFrameBuffers::Indices() const {
  const size_t count = size();
  const std::string last = std::to_string(count == 0 ? 0 : count - 1);
  return std::string(reader_) + " is given " + std::to_string(count) + " frame" + (count == 1 ? "" : "s") +
         ", one per parent: " +
         (count == 0   ? std::string("none to index")
          : count == 1 ? "frames[0]"
                       : "frames[0] to frames[" + last + "]");
}

py::object PySignalFrameBuffers::Item(uint32_t index, _object* self) const {
  const ser::SignalFrame* frame = at(index);
  if (frame == nullptr) return py::none();
  if (index < items_.size() && items_[index]) return items_[index];
  if (items_.empty()) {
    // Deferred before the first form is made (and deferred itself), so that a form counts as kept
    // beyond the call only when something else holds it.
    token_.Defer(self);
    items_.resize(records_.size());
  }
  py::object item;
  try {
    item = SignalFrameToDict(frame, records_[index]->GetFrameBytes(), token_, true);
  } catch (const TextBoundError& error) {
    throw TextBoundError(std::string(reader_) + ": SignalFrameBuffers item " + std::to_string(index) + ": " +
                         error.what());
  }
  items_[index] = item;
  return item;
}

void PySignalFrameBuffers::ReleaseItems() noexcept {
  // Moved out first: letting go of an item may run Python code that reads the frames again.
  std::vector<py::object> items;
  items.swap(items_);
}

void BindValueClasses(py::module_& module) {
  g_variantArrayType = MakeVariantArrayType();
  module.add_object("VariantArray", reinterpret_cast<PyObject*>(g_variantArrayType));
  g_idDictType = MakeIDDictType();
  module.add_object("IDDict", reinterpret_cast<PyObject*>(g_idDictType));
  g_pointedType = MakePointedType();
  module.add_object("Pointed", reinterpret_cast<PyObject*>(g_pointedType));
  Names();

  g_framesType = MakeFrameBuffersType();
  module.add_object("SignalFrameBuffers", reinterpret_cast<PyObject*>(g_framesType));

  py::class_<FlowContext>(module, "FlowContext", "The flow context a Python-class node's set_parameters receives.")
      .def_property_readonly(
          "rootdir", [](const FlowContext& context) { return DecodeStrict(context.rootdir); },
          "The flow's root folder (str); empty for a parameter set published during the run.");
}

}  // namespace Quillon::Corvane::Python
