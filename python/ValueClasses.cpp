#include "python/ValueClasses.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Core/Corvane.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/Schema.hpp"
#include "python/FrameConversions.hpp"

namespace Quillon::Corvane::Python {

namespace ser = Quillon::Serialization;

namespace {

[[noreturn]] void ThrowNoID(py::handle key) {
  throw std::runtime_error("couldn't convert " + std::string(py::repr(key)) + " to ID");
}

// ---- buffer protocol ----------------------------------------------------------------------------

// A buffer request refused with BufferError rather than RuntimeError.
class BufferRefusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Set once the classes are bound; the Pointed delegation recognises our buffer classes by them.
PyTypeObject* g_variantArrayType = nullptr;
PyTypeObject* g_pointedType = nullptr;

// Shape and strides of one exported buffer, freed when the buffer is released.
struct BufferLayout {
  std::vector<Py_ssize_t> shape;
  std::vector<Py_ssize_t> strides;
};

struct ArrayData {
  uint8_t* data = nullptr;  // null: the table holds no such vector
  size_t count = 0;
  Py_ssize_t itemSize = 0;
  const char* format = "";
};

template <class Vector>
ArrayData Describe(const Vector* vector, Py_ssize_t itemSize, const char* format) {
  ArrayData data{nullptr, 0, itemSize, format};
  if (vector != nullptr) {
    data.data = const_cast<uint8_t*>(vector->Data());  // views are writable: the frame changes in place
    data.count = vector->size();
  }
  return data;
}

ArrayData SelectData(const ser::VariantArray& array) {
  using ser::VariantType;
  switch (array.type()) {
    case VariantType::Bool:
      return Describe(array.data_bool(), 1, "B");
    case VariantType::UInt32:
      return Describe(array.data_uint32(), 4, "I");
    case VariantType::Int32:
      return Describe(array.data_int32(), 4, "i");
    case VariantType::Float:
      return Describe(array.data_float(), 4, "f");
    case VariantType::Double:
      return Describe(array.data_double(), 8, "d");
    case VariantType::ComplexFloat:
      return Describe(array.data_complex_float(), 8, "Zf");
    case VariantType::Binary:
      return Describe(array.data_binary(), 1, "B");
    case VariantType::String:
      throw std::runtime_error("can't make numpy stuff of string");
    case VariantType::UInt16:
      return Describe(array.data_uint16(), 2, "H");
    case VariantType::Int16:
      return Describe(array.data_int16(), 2, "h");
  }
  throw std::runtime_error("unrecognized type");
}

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
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown error while describing a buffer");
  }
}

// Row-major, contiguous layout of `data` under the table's shape (one dimension of all the data
// when the table has none). The shape must not claim more elements than the data holds: frames
// from other writers are not trusted to keep the two consistent.
std::unique_ptr<BufferLayout> MakeLayout(const ser::VariantArray& array, const ArrayData& data, Py_ssize_t& elements) {
  auto layout = std::make_unique<BufferLayout>();
  if (const auto* shape = array.shape()) {
    layout->shape.assign(shape->begin(), shape->end());
  } else {
    layout->shape.push_back(static_cast<Py_ssize_t>(data.count));
  }
  bool empty = false;
  for (Py_ssize_t extent : layout->shape) empty = empty || extent == 0;
  uint64_t product = empty ? 0 : 1;
  for (size_t i = 0; !empty && i < layout->shape.size() && product <= data.count; ++i) {
    product *= static_cast<uint64_t>(layout->shape[i]);  // at most count * 65535: no overflow
  }
  if (product > data.count) throw BufferRefusal("VariantArray shape exceeds data");  // also 0-dim, no data
  // Strides as NumPy computes them, a zero extent counting as one.
  layout->strides.resize(layout->shape.size());
  Py_ssize_t stride = data.itemSize;
  for (size_t i = layout->shape.size(); i-- > 0;) {
    layout->strides[i] = stride;
    const Py_ssize_t extent = layout->shape[i] == 0 ? 1 : layout->shape[i];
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
    const auto& array = py::cast<const NumpyVariantArray&>(py::handle(self));
    array.token.Check();
    if (array.table == nullptr) throw BufferRefusal("VariantArray holds no array");
    const ArrayData data = SelectData(*array.table);
    Py_ssize_t elements = 0;
    auto layout = MakeLayout(*array.table, data, elements);

    static uint8_t noData[8];  // the address of an empty buffer: never read, never written
    view->buf = data.data != nullptr ? data.data : noData;
    view->len = elements * data.itemSize;
    view->itemsize = data.itemSize;
    view->readonly = 0;
    view->ndim = static_cast<int>(layout->shape.size());
    view->format = (flags & PyBUF_FORMAT) == PyBUF_FORMAT ? const_cast<char*>(data.format) : nullptr;
    view->shape = layout->shape.data();
    view->strides = layout->strides.data();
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
    view->internal = layout.release();
    Py_INCREF(self);
    view->obj = self;
    return 0;
  } catch (...) {
    RestorePythonError();
    view->obj = nullptr;
    return -1;
  }
}

extern "C" void ReleaseBuffer(PyObject* /*self*/, Py_buffer* view) {
  delete static_cast<BufferLayout*>(view->internal);
  view->internal = nullptr;
}

// The pointee's buffer: handed out by the first class of the pointee's MRO bound here.
extern "C" int PointedGetBuffer(PyObject* self, Py_buffer* view, int flags) {
  if (view == nullptr) {
    PyErr_SetString(PyExc_BufferError, "Pointed buffer: no view to fill");
    return -1;
  }
  view->obj = nullptr;
  try {
    const auto& pointed = py::cast<const Pointed&>(py::handle(self));
    PyObject* raw = PyObject_GetItem(pointed.dict.ptr(), pointed.key.ptr());
    if (raw == nullptr) throw py::error_already_set();
    const auto entry = py::reinterpret_steal<py::object>(raw);
    getbufferproc handler = nullptr;
    if (PyObject* mro = Py_TYPE(raw)->tp_mro) {
      for (Py_ssize_t i = 0; handler == nullptr && i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* type = PyTuple_GET_ITEM(mro, i);
        if (type == reinterpret_cast<PyObject*>(g_variantArrayType)) handler = VariantArrayGetBuffer;
        if (type == reinterpret_cast<PyObject*>(g_pointedType)) handler = PointedGetBuffer;
      }
    }
    if (handler == nullptr) throw BufferRefusal("Pointed buffer: Internal error");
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

// ---- garbage collection of IDDict and Pointed (scripts can build cycles through them) ----------

bool IsConstructed(PyObject* self) { return py::detail::is_holder_constructed(self); }

extern "C" int IDDictTraverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (IsConstructed(self)) Py_VISIT(py::cast<IDDict&>(py::handle(self)).dict.ptr());
  return 0;
}

extern "C" int IDDictClear(PyObject* self) {
  // None rather than null: every operation then fails with a Python error instead of crashing.
  if (IsConstructed(self)) py::cast<IDDict&>(py::handle(self)).dict = py::reinterpret_borrow<py::dict>(Py_None);
  return 0;
}

extern "C" int PointedTraverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (IsConstructed(self)) {
    auto& pointed = py::cast<Pointed&>(py::handle(self));
    Py_VISIT(pointed.key.ptr());
    Py_VISIT(pointed.dict.ptr());
  }
  return 0;
}

extern "C" int PointedClear(PyObject* self) {
  if (IsConstructed(self)) {
    auto& pointed = py::cast<Pointed&>(py::handle(self));
    pointed.dict = py::reinterpret_borrow<py::dict>(Py_None);
  }
  return 0;
}

// ---- item helpers -------------------------------------------------------------------------------

py::object Steal(PyObject* result) {
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

void Check(int status) {
  if (status < 0) throw py::error_already_set();
}

py::int_ IdOf(py::handle key) { return py::int_(PyObjectToID(key)); }

py::object Pointee(const Pointed& pointed) { return Steal(PyObject_GetItem(pointed.dict.ptr(), pointed.key.ptr())); }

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

constexpr const char* kArrayInterface = "__array_interface__";

py::object DecodeStrict(const std::string& text) {
  return Steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
}

}  // namespace

uint32_t PyObjectToID(py::handle key) {
  if (PyUnicode_Check(key.ptr())) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key.ptr(), &size);  // lone surrogates: UnicodeEncodeError
    if (text == nullptr) throw py::error_already_set();
    return ser::Fnv1a32(std::string_view(text, static_cast<size_t>(size)));
  }
  PyObject* number = PyNumber_Long(key.ptr());
  if (number == nullptr) {
    // Refusals of int() become our error; an interrupt or exhausted memory stays what it is.
    if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError)) {
      throw py::error_already_set();
    }
    PyErr_Clear();
    ThrowNoID(key);
  }
  const auto owned = py::reinterpret_steal<py::object>(number);
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(number, &overflow);
  if (overflow != 0 || value < 0 || value > 0xFFFFFFFFll) ThrowNoID(key);
  return static_cast<uint32_t>(value);
}

size_t PySignalFrameBuffers::size() const {
  token_.Check();
  return records_.size();
}

const ser::SignalFrame* PySignalFrameBuffers::at(uint32_t index) const {
  token_.Check();
  if (index >= records_.size()) throw std::out_of_range("SignalFrameBuffers index out of range");
  FrameRecord* record = records_[index];
  if (record == nullptr || record->lastResult == static_cast<uint32_t>(ProcessResult::Break)) return nullptr;
  if (record->HoldsRawBuffer()) {
    FrameRecord::ThrowRawBufferRead(reader_ + ": SignalFrameBuffers item " + std::to_string(index),
                                    record->GetBufferBytes().size());
  }
  return record->GetSignalFrame();  // applies the consistency rule; null when no frame is held
}

void BindValueClasses(py::module_& module) {
  auto variantArray =
      py::class_<NumpyVariantArray>(module, "VariantArray", py::custom_type_setup([](PyHeapTypeObject* heapType) {
                                      heapType->ht_type.tp_as_buffer = &heapType->as_buffer;
                                      heapType->as_buffer.bf_getbuffer = VariantArrayGetBuffer;
                                      heapType->as_buffer.bf_releasebuffer = ReleaseBuffer;
                                    }));
  variantArray.def_property_readonly(kArrayInterface,
                                     [](py::handle self) -> py::object { RaiseBufferError(self, false); });
  g_variantArrayType = reinterpret_cast<PyTypeObject*>(variantArray.ptr());

  py::class_<IDDict>(module, "IDDict", py::custom_type_setup([](PyHeapTypeObject* heapType) {
                       heapType->ht_type.tp_flags |= Py_TPFLAGS_HAVE_GC;
                       heapType->ht_type.tp_traverse = IDDictTraverse;
                       heapType->ht_type.tp_clear = IDDictClear;
                     }))
      .def(py::init([](py::dict dict) { return IDDict{std::move(dict)}; }))
      .def("__bool__",
           [](const IDDict& self) -> py::object {
             const int truth = PyObject_IsTrue(self.dict.ptr());
             Check(truth);
             return py::bool_(truth != 0);
           })
      .def("__iter__", [](const IDDict& self) -> py::object { return Steal(PyObject_GetIter(self.dict.ptr())); })
      .def("__repr__", [](const IDDict& self) { return "IDDict" + std::string(py::repr(self.dict)); })
      .def("__contains__",
           [](const IDDict& self, py::object key) {
             const int found = PySequence_Contains(self.dict.ptr(), IdOf(key).ptr());
             Check(found);
             return found != 0;
           })
      .def("__delitem__",
           [](const IDDict& self, py::object key) { Check(PyObject_DelItem(self.dict.ptr(), IdOf(key).ptr())); })
      .def("__getitem__",
           [](const IDDict& self, py::object key) { return Steal(PyObject_GetItem(self.dict.ptr(), IdOf(key).ptr())); })
      .def("__setitem__", [](const IDDict& self, py::object key, py::object value) {
        Check(PyObject_SetItem(self.dict.ptr(), IdOf(key).ptr(), value.ptr()));
      });

  auto pointed =
      py::class_<Pointed>(module, "Pointed", py::custom_type_setup([](PyHeapTypeObject* heapType) {
                            heapType->ht_type.tp_flags |= Py_TPFLAGS_HAVE_GC;
                            heapType->ht_type.tp_traverse = PointedTraverse;
                            heapType->ht_type.tp_clear = PointedClear;
                            heapType->ht_type.tp_as_buffer = &heapType->as_buffer;
                            heapType->as_buffer.bf_getbuffer = PointedGetBuffer;
                            heapType->as_buffer.bf_releasebuffer = nullptr;  // views belong to the pointee
                          }))
          .def(py::init([](py::str key, py::dict dict) {
            return Pointed{std::move(key), std::move(dict)};
          }))
          .def("__repr__",
               [](const Pointed& self) {
                 return "Pointed[" + std::string(py::repr(self.key)) + "]" + std::string(py::repr(self.dict));
               })
          .def("__contains__",
               [](const Pointed& self, py::object item) {
                 const py::object result = Pointee(self).attr("__contains__")(item);
                 const int truth = PyObject_IsTrue(result.ptr());
                 Check(truth);
                 return truth != 0;
               })
          .def("__delitem__", [](const Pointed& self, py::object item) { Pointee(self).attr("__delitem__")(item); })
          .def("__getitem__",
               [](const Pointed& self, py::object item) -> py::object {
                 return Pointee(self).attr("__getitem__")(item);
               })
          .def("__setitem__", [](const Pointed& self, py::object item,
                                 py::object value) { Pointee(self).attr("__setitem__")(item, value); })
          .def("__getattr__",
               [](py::handle selfObject, py::str name) -> py::object {
                 const auto& self = selfObject.cast<const Pointed&>();
                 const int found = PySequence_Contains(self.dict.ptr(), name.ptr());
                 Check(found);
                 if (found == 0) {
                   // Pointees without a buffer (lists, numbers) stay plain objects to NumPy.
                   if (name.cast<std::string>() == kArrayInterface) RaiseBufferError(selfObject, true);
                   throw py::attribute_error("attribute not found");
                 }
                 return Steal(PyObject_GetItem(self.dict.ptr(), name.ptr()));
               })
          .def("__setattr__", [](const Pointed& self, py::str name, py::object value) {
            Check(PyObject_SetItem(self.dict.ptr(), name.ptr(), value.ptr()));
          });
  g_pointedType = reinterpret_cast<PyTypeObject*>(pointed.ptr());

  py::class_<PySignalFrameBuffers>(module, "SignalFrameBuffers")
      .def("__len__", &PySignalFrameBuffers::size)
      .def("__iter__",
           [](const PySignalFrameBuffers& self) -> py::object {
             py::list frames;
             for (size_t i = 0; i < self.size(); ++i) {
               frames.append(SignalFrameToDict(self.at(static_cast<uint32_t>(i)), self.Token()));
             }
             return Steal(PyObject_GetIter(frames.ptr()));
           })
      .def("__getitem__", [](const PySignalFrameBuffers& self, uint32_t index) {
        return SignalFrameToDict(self.at(index), self.Token());
      });

  py::class_<FlowContext>(module, "FlowContext").def_property_readonly("rootdir", [](const FlowContext& context) {
    return DecodeStrict(context.rootdir);
  });
}

}  // namespace Quillon::Corvane::Python
