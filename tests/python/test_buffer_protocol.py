"""The buffer protocol of VariantArray views and its delegation through Pointed."""
import ctypes
import struct

import numpy
import pytest

from PyCorvane import IDDict, Pointed, VariantArray
import _corvane_testing as testing
from frame_kit import (BINARY, BOOL, COMPLEX_FLOAT, DOUBLE, FLOAT, ID_ABC, INT16, INT32, STRING, UINT16, UINT32,
                       frame_of, numeric)


def in_frame(array_spec, inspect):
    """Runs inspect(array object, view) during the call; returns (its result, frame bytes after)."""
    return testing.with_frame(frame_of(array_spec), lambda frame: inspect(frame[ID_ABC][5], frame[ID_ABC][5].array))


# type, values, format, item size, numpy dtype
TYPES = [
    (BOOL, [1, 0, 1], "B", 1, numpy.uint8),
    (UINT32, [1, 2 ** 32 - 1, 7], "I", 4, numpy.uint32),
    (INT32, [-1, 2, -3], "i", 4, numpy.int32),
    (FLOAT, [0.5, -1.25, 3.0], "f", 4, numpy.float32),
    (DOUBLE, [0.1, -2.5, 1e300], "d", 8, numpy.float64),
    (COMPLEX_FLOAT, [1.0, 2.0, -3.0, 0.5, 0.0, 1.0], "Zf", 8, numpy.complex64),
    (BINARY, [0, 255, 7], "B", 1, numpy.uint8),
    (UINT16, [65535, 1, 2], "H", 2, numpy.uint16),
    (INT16, [-32768, 1, 2], "h", 2, numpy.int16),
]


@pytest.mark.parametrize("type_, values, fmt, itemsize, dtype", TYPES)
def test_each_type_has_its_format_and_reads_without_copy(type_, values, fmt, itemsize, dtype):
    count = len(values) // (2 if type_ == COMPLEX_FLOAT else 1)

    def inspect(array, view):
        m = memoryview(view)
        a = numpy.asarray(view)
        return (m.format, m.itemsize, m.shape, m.strides, m.readonly, a.dtype, a.tolist(),
                numpy.shares_memory(a, numpy.asarray(array)))

    (fmt_, itemsize_, shape, strides, readonly, dt, got, shared), _ = in_frame(numeric(type_, values), inspect)
    assert (fmt_, itemsize_, shape, strides, readonly) == (fmt, itemsize, (count,), (itemsize,), False)
    assert dt == numpy.dtype(dtype)
    if type_ == COMPLEX_FLOAT:
        expected = [complex(values[i], values[i + 1]) for i in range(0, len(values), 2)]
    else:
        expected = numpy.array(values, dtype=dtype).tolist()
    assert got == expected
    assert shared


def test_float_2x3_shape_and_strides_and_writes_through():
    values = [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]

    def inspect(array, view):
        m = memoryview(view)
        a = numpy.asarray(array)  # through the Pointed's delegation
        a[1, 2] = 42.5
        m[0, 1] = -7.25
        assert not a.flags.owndata and a.flags.writeable and a.flags.c_contiguous
        return m.format, m.itemsize, m.shape, m.strides, a.shape, a.dtype, numpy.asarray(view).tolist()

    (fmt, itemsize, shape, strides, ashape, dtype, after), frame_bytes = in_frame(
        numeric(FLOAT, values, shape=[2, 3]), inspect)
    assert (fmt, itemsize, shape, strides) == ("f", 4, (2, 3), (12, 4))
    assert ashape == (2, 3) and dtype == numpy.float32
    assert after == [[0.0, -7.25, 2.0], [3.0, 4.0, 42.5]]
    # The frame itself changed: its bytes after the call hold the written values in place.
    assert struct.pack("<6f", 0.0, -7.25, 2.0, 3.0, 4.0, 42.5) in frame_bytes
    assert struct.pack("<6f", *values) not in frame_bytes


def test_three_dimensions_are_row_major():
    (shape, strides), _ = in_frame(numeric(INT16, list(range(24)), shape=[2, 3, 4]),
                                   lambda a, v: (memoryview(v).shape, memoryview(v).strides))
    assert shape == (2, 3, 4) and strides == (24, 8, 2)


def test_memoryview_of_pointed_equals_memoryview_of_its_view():
    (same, tolist), _ = in_frame(numeric(UINT32, [1, 2, 3, 4], shape=[2, 2]),
                                 lambda a, v: (memoryview(a) == memoryview(v), memoryview(a).tolist()))
    assert same and tolist == [[1, 2], [3, 4]]


def test_nested_pointed_delegates_twice():
    def inspect(array, view):
        outer = Pointed("inner", {"inner": array})
        return memoryview(outer).tolist()

    result, _ = in_frame(numeric(INT32, [4, 5]), inspect)
    assert result == [4, 5]


def buffer_error(pointed):
    with pytest.raises(BufferError) as raised:
        memoryview(pointed)
    return str(raised.value)


# A Pointed offers its entry's buffer, and has none when its entry is no VariantArray: the buffer
# protocol's own refusal, BufferError, saying what the Pointed is and what its entry is.
NO_BUFFER = {
    "a number": (lambda frame: Pointed("x", {"x": 5}),
                 "a PyCorvane.Pointed has no buffer: its entry 'x' is int, not a VariantArray"),
    "bytes": (lambda frame: Pointed("x", {"x": b"bytes have a buffer, but not one of ours"}),
              "a PyCorvane.Pointed has no buffer: its entry 'x' is bytes, not a VariantArray"),
    "a frame": (lambda frame: frame,
                "a frame (PyCorvane.Pointed) has no buffer: its entry 'signals' is PyCorvane.IDDict, not a "
                "VariantArray"),
    "a signal": (lambda frame: frame[ID_ABC],
                 "a signal (PyCorvane.Pointed) has no buffer: its entry 'arrays' is PyCorvane.IDDict, not a "
                 "VariantArray"),
    "a Pointed of a signal": (lambda frame: Pointed("s", {"s": frame[ID_ABC]}),
                              "a signal (PyCorvane.Pointed) has no buffer: its entry 'arrays' is PyCorvane.IDDict, "
                              "not a VariantArray"),
}


@pytest.mark.parametrize("make, text", NO_BUFFER.values(), ids=NO_BUFFER.keys())
def test_pointed_without_a_buffer_says_what_it_points_at(make, text):
    got, _ = testing.with_frame(frame_of(numeric(INT32, [4, 5])), lambda frame: buffer_error(make(frame)))
    assert got == text
    # NumPy takes such a Pointed as one object, as any other without a buffer.
    assert numpy.asarray(Pointed("x", {"x": 5})).dtype == object


def test_pointed_without_an_entry_raises_key_error():
    with pytest.raises(KeyError):
        memoryview(Pointed("x", {}))


@pytest.mark.parametrize("shape, count", [
    ([2, 3], 5),      # one element short
    ([4], 3),
    ([65535, 65535, 65535, 65535, 65535], 4),  # a product far beyond 32 bits
    ([], 0),          # a single element, no data
])
def test_shape_beyond_the_data_is_refused(shape, count):
    def inspect(array, view):
        with pytest.raises(BufferError, match="^VariantArray shape exceeds data$"):
            memoryview(view)
        with pytest.raises(BufferError):
            memoryview(array)
        return True

    assert in_frame(numeric(FLOAT, [1.0] * count, shape=shape), inspect)[0]


def test_more_data_than_shape_is_allowed():
    (shape, values), _ = in_frame(numeric(FLOAT, [1.0, 2.0, 3.0, 4.0, 5.0], shape=[2, 2]),
                                  lambda a, v: (memoryview(v).shape, numpy.asarray(v).tolist()))
    assert shape == (2, 2) and values == [[1.0, 2.0], [3.0, 4.0]]


def test_zero_dimensional_array_reads_one_element():
    (shape, value), _ = in_frame(numeric(DOUBLE, [2.5], shape=[]),
                                 lambda a, v: (memoryview(v).shape, float(numpy.asarray(v))))
    assert shape == () and value == 2.5


def test_empty_and_missing_data():
    def shape_of(desc):
        return in_frame(desc, lambda a, v: (memoryview(v).shape, numpy.asarray(v).size))[0]

    assert shape_of({"type": FLOAT}) == ((0,), 0)                      # no data vector at all
    assert shape_of({"type": FLOAT, "shape": [0, 3]}) == ((0, 3), 0)   # a zero extent needs no data
    assert shape_of(numeric(FLOAT, [])) == ((0,), 0)
    # Values written under another type than the table's: no data of the table's type.
    assert shape_of({"type": FLOAT, "field": INT32, "data": struct.pack("<2i", 1, 2)}) == ((0,), 0)
    with pytest.raises(BufferError):
        in_frame({"type": FLOAT, "shape": [2]}, lambda a, v: memoryview(v))


def test_huge_strides_of_an_empty_array_are_refused_not_wrapped():
    def inspect(array, view):
        with pytest.raises(BufferError, match="too large"):
            memoryview(view)
        return True

    assert in_frame({"type": DOUBLE, "shape": [0] + [65535] * 6}, inspect)[0]


def test_unrecognized_type_refuses_its_buffer():
    def inspect(array, view):
        assert isinstance(view, VariantArray)
        with pytest.raises(RuntimeError, match="^unrecognized type$"):
            memoryview(view)
        with pytest.raises(RuntimeError, match="^unrecognized type$"):
            numpy.asarray(view)
        return True

    assert in_frame({"type": 12, "shape": [1]}, inspect)[0]


def test_string_arrays_are_not_views():
    value, _ = in_frame({"type": STRING, "data": [b"x"]}, lambda a, v: v)
    assert value == ["x"]


def _request(obj, flags):
    """PyObject_GetBuffer with `flags`; gives (ndim, shape given, strides given, format given)."""
    view = (ctypes.c_char * 256)()  # larger than a Py_buffer
    ctypes.pythonapi.PyObject_GetBuffer.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_int]
    ctypes.pythonapi.PyBuffer_Release.argtypes = [ctypes.c_void_p]
    ctypes.pythonapi.PyObject_GetBuffer(obj, view, flags)  # raises the request's Python error
    try:
        words = (ctypes.c_void_p * 10).from_buffer(view)
        # Py_buffer: buf, obj, len, itemsize, readonly + ndim (two ints), format, shape, strides
        ndim = ctypes.c_int.from_buffer(view, 4 * 8 + 4).value
        return ndim, bool(words[6]), bool(words[7]), bool(words[5])
    finally:
        ctypes.pythonapi.PyBuffer_Release(view)


PyBUF_SIMPLE, PyBUF_FORMAT, PyBUF_ND, PyBUF_STRIDES = 0, 0x4, 0x8, 0x18
PyBUF_C_CONTIGUOUS, PyBUF_F_CONTIGUOUS, PyBUF_ANY_CONTIGUOUS = 0x38, 0x58, 0x98


def test_consumers_get_what_they_request():
    def inspect(array, view):
        results = {}
        for name, flags in [("simple", PyBUF_SIMPLE), ("format", PyBUF_FORMAT), ("nd", PyBUF_ND),
                            ("strides", PyBUF_STRIDES), ("c", PyBUF_C_CONTIGUOUS), ("any", PyBUF_ANY_CONTIGUOUS)]:
            results[name] = _request(view, flags)
        # C-ordered 2 x 2 data cannot be handed out as Fortran-contiguous.
        with pytest.raises(BufferError):
            _request(view, PyBUF_F_CONTIGUOUS)
        results["raw"] = bytes(view)
        return results

    results, _ = in_frame(numeric(UINT16, [1, 2, 3, 4], shape=[2, 2]), inspect)
    assert results["simple"] == (1, False, False, False)
    assert results["format"] == (1, False, False, True)
    assert results["nd"] == (2, True, False, False)
    assert results["strides"] == (2, True, True, False)
    assert results["c"] == (2, True, True, False)
    assert results["any"] == (2, True, True, False)
    assert results["raw"] == struct.pack("<4H", 1, 2, 3, 4)


def test_one_dimension_is_also_fortran_contiguous():
    result, _ = in_frame(numeric(UINT16, [1, 2, 3]), lambda a, v: _request(v, PyBUF_F_CONTIGUOUS))
    assert result == (1, True, True, False)
