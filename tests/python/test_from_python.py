"""Conversions from Python objects to frames and parameter sets (what Python-class nodes return and
publish). The conversions run alone through _corvane_pynode_testing; their bytes are verified and
read back with the generated accessors into plain values."""
import array
import types

import numpy
import pytest

from PyCorvane import IDDict, Pointed
import _corvane_pynode_testing as testing
import _corvane_testing as frames_in_cpp
from flow_kit import run_interleaved
from frame_kit import BOOL, FLOAT, ID_ABC, INT32, STRING, UINT16, fnv1a32, numeric, strings



def bad_dtype(dtype, where=""):
    """The refusal of an array of `dtype`, met `where` (the keys of the containers on the way)."""
    return ("Couldn't interpret numpy array as flatbuffer. Allowed dtype is one of bool, uint32, int32, float32, "
            "float64, complex64, uint8, uint16, and int16 (got %s%s). Strings must be lists/single literal."
            % (dtype, " in " + where if where else ""))


BAD_FIRST_LEAF = ("Could not make VariantArray from list elements of that type. Try making a numpy array? Python ints "
                  "can't be discriminated on signed or unsigned, for example, while numpy array with custom set dtypes "
                  "can.")


def variant(type_, shape, values):
    return {"type": type_, "shape": shape, "values": values}


def converted(value):
    plain = testing.variant_array(value)
    # Exactly the data vector of the type is written.
    assert len(plain["vectors"]) == 1, plain
    return {key: plain[key] for key in ("type", "shape", "values")}


def self_containing_list():
    items = [1]
    items.append(items)
    return items


def list_inside_itself():
    items = []
    items.append(items)
    return items


class FloatSubclass(float):
    pass


class ArraySubclass(numpy.ndarray):
    pass


GRID = numpy.arange(24, dtype=numpy.int32).reshape(4, 6)

# (value, written VariantArray)
ACCEPTED_VALUES = {
    "float32 2x3": (numpy.zeros((2, 3), dtype=numpy.float32), variant("Float", [2, 3], [0.0] * 6)),
    "transposed float32": (numpy.arange(6, dtype=numpy.float32).reshape(2, 3).T,
                           variant("Float", [3, 2], [0.0, 3.0, 1.0, 4.0, 2.0, 5.0])),
    "slice with step 2": (numpy.arange(10, dtype=numpy.float32)[::2], variant("Float", [5], [0.0, 2.0, 4.0, 6.0, 8.0])),
    "2-d strided view": (GRID[::2, 1::2], variant("Int32", [2, 3], [1, 3, 5, 13, 15, 17])),
    "fortran order": (numpy.asfortranarray(GRID[:2, :3]), variant("Int32", [2, 3], [0, 1, 2, 6, 7, 8])),
    "reversed": (numpy.arange(4, dtype=numpy.uint16)[::-1], variant("UInt16", [4], [3, 2, 1, 0])),
    "big-endian int32": (numpy.array([1, -2], dtype=">i4"), variant("Int32", [2], [1, -2])),
    "bool": (numpy.array([True, False, True]), variant("Bool", [3], [1, 0, 1])),
    "uint8 is binary": (numpy.zeros(3, dtype=numpy.uint8), variant("Binary", [3], [0, 0, 0])),
    "uint16": (numpy.array([65535], dtype=numpy.uint16), variant("UInt16", [1], [65535])),
    "uint32": (numpy.array([4294967295], dtype=numpy.uint32), variant("UInt32", [1], [4294967295])),
    "int16": (numpy.array([-32768], dtype=numpy.int16), variant("Int16", [1], [-32768])),
    "int32": (numpy.array([[-1]], dtype=numpy.int32), variant("Int32", [1, 1], [-1])),
    "float64": (numpy.array([0.1]), variant("Double", [1], [0.1])),
    "complex64": (numpy.array([1 + 2j, -3j], dtype=numpy.complex64), variant("ComplexFloat", [2], [1 + 2j, -3j])),
    "0-dim float64": (numpy.array(5.0), variant("Double", [], [5.0])),
    "empty 0x3": (numpy.zeros((0, 3), dtype=numpy.float32), variant("Float", [0, 3], [])),
    "largest extent": (numpy.ones(65535, dtype=numpy.uint8), variant("Binary", [65535], [1] * 65535)),
    "ndarray subclass": (numpy.arange(2, dtype=numpy.float32).view(ArraySubclass), variant("Float", [2], [0.0, 1.0])),
    "bytes": (b"ab", variant("Binary", [2], [0x61, 0x62])),
    "bytearray": (bytearray(b"\x01\xff"), variant("Binary", [2], [1, 255])),
    "array.array double": (array.array("d", [1.5, 2.5]), variant("Double", [2], [1.5, 2.5])),
    "array.array short": (array.array("h", [-1, 7]), variant("Int16", [2], [-1, 7])),
    "strided memoryview": (memoryview(numpy.arange(6, dtype=numpy.float32))[::3], variant("Float", [2], [0.0, 3.0])),
    "numpy float32 scalar": (numpy.float32(1.5), variant("Float", [], [1.5])),
    "numpy uint16 scalar": (numpy.uint16(7), variant("UInt16", [], [7])),
    "numpy float64 scalar": (numpy.float64(2.5), variant("Double", [], [2.5])),
    "list of bool and int": ([True, 2], variant("Bool", [2], [1, 2])),
    "list of float and int": ([1.5, 2], variant("Float", [2], [1.5, 2.0])),
    "NumPy ints and bools in lists": ([[1, numpy.int64(2)], [numpy.True_, 4]], variant("Int32", [2, 2], [1, 2, 1, 4])),
    "NumPy bool after a bool": ([True, numpy.False_], variant("Bool", [2], [1, 0])),
    "nested int lists": ([[1, 2], [3, 4]], variant("Int32", [2, 2], [1, 2, 3, 4])),
    "three levels": ([[[1.0], [2.0]], [[3.0], [4.0]]], variant("Float", [2, 2, 1], [1.0, 2.0, 3.0, 4.0])),
    "list of str": (["a", "\u2260"], variant("String", [2], ["a", "\u2260"])),
    "nested str lists": ([["a"], ["b"]], variant("String", [2, 1], ["a", "b"])),
    "float subclass first": ([FloatSubclass(0.5), 1], variant("Float", [2], [0.5, 1.0])),
    "int scalar": (7, variant("Int32", [], [7])),
    "float scalar": (2.5, variant("Float", [], [2.5])),
    "bool scalar": (True, variant("Bool", [], [1])),
    "str scalar": ("x", variant("String", [], ["x"])),
    "largest int32": ([2147483647, -2147483648], variant("Int32", [2], [2147483647, -2147483648])),
}

# (value, exception type, start of the text: the refusal's own words and what was met where; what to
# do follows)
REFUSED_VALUES = {
    "int64": (numpy.zeros(3, dtype=numpy.int64), RuntimeError, bad_dtype("int64")),
    "int8": (numpy.zeros(3, dtype=numpy.int8), RuntimeError, bad_dtype("int8")),
    "uint64": (numpy.zeros(3, dtype=numpy.uint64), RuntimeError, bad_dtype("uint64")),
    "float16": (numpy.zeros(3, dtype=numpy.float16), RuntimeError, bad_dtype("float16")),
    "complex128": (numpy.zeros(3, dtype=numpy.complex128), RuntimeError, bad_dtype("complex128")),
    "numpy str": (numpy.array(["a"]), RuntimeError, bad_dtype("<U1")),
    "numpy object": (numpy.array([None]), RuntimeError, bad_dtype("object")),
    "datetime64": (numpy.zeros(1, dtype="datetime64[s]"), RuntimeError, bad_dtype("datetime64[s]")),
    "array.array int64": (array.array("q", [1]), RuntimeError, bad_dtype("int64")),
    "extent 65536": (numpy.zeros(65536, dtype=numpy.uint8), RuntimeError,
                     "array extent exceeds 65535: dimension 0 has 65536"),
    "inner extent 70000": (numpy.zeros((1, 70000), dtype=numpy.uint8), RuntimeError,
                           "array extent exceeds 65535: dimension 1 has 70000"),
    "list of 65536": ([0] * 65536, RuntimeError, "array extent exceeds 65535: dimension 0 has 65536"),
    "float after int": ([1, 2.5], RuntimeError,
                        "Unable to cast Python instance of type <class 'float'> to C++ type 'int32_t' "
                        "(element 1 of a List[int] VariantArray)"),
    "int beyond int32": (2147483648, RuntimeError,
                         "Unable to cast Python instance of type <class 'int'> to C++ type 'int32_t' "
                         "(element 0 of a List[int] VariantArray)"),
    "NumPy float after int": ([1, numpy.float32(2.5)], RuntimeError,
                              "Unable to cast Python instance of type <class 'numpy.float32'> to C++ type 'int32_t' "
                              "(element 1 of a List[int] VariantArray): got numpy.float32"),
    "NumPy float after bool": ([True, numpy.float32(0.5)], RuntimeError,
                               "Unable to cast Python instance of type <class 'numpy.float32'> to C++ type 'uint8_t' "
                               "(element 1 of a List[bool] VariantArray): got numpy.float32"),
    "byte beyond 255": ([True, 256], RuntimeError,
                        "Unable to cast Python instance of type <class 'int'> to C++ type 'uint8_t' "
                        "(element 1 of a List[bool] VariantArray)"),
    "int after str": (["a", 1], RuntimeError,
                      "Unable to cast Python instance of type <class 'int'> to C++ type 'std::string' "
                      "(element 1 of a List[str] VariantArray)"),
    "ragged int": ([[1, 2], [3]], RuntimeError, "List[int] VariantArray dimensions did not add up."),
    "ragged bool": ([[True], [False, True]], RuntimeError, "List[bool] VariantArray dimensions did not add up."),
    "ragged float": ([[1.5], [2.5, 3.5]], RuntimeError, "List[float] VariantArray dimensions did not add up."),
    "ragged str": ([["a"], ["b", "c"]], RuntimeError, "List[str] VariantArray dimensions did not add up."),
    "empty list": ([], IndexError, "list index out of range (got an empty list)"),
    "empty inner list": ([[]], IndexError, "list index out of range (got an empty list)"),
    "tuple": ((1, 2), RuntimeError, BAD_FIRST_LEAF + " (got tuple)"),
    "None": (None, RuntimeError, BAD_FIRST_LEAF + " (got None)"),
    "list of None": ([None], RuntimeError, BAD_FIRST_LEAF + " (got a list of None)"),
    "dict": ({"a": 1}, RuntimeError, BAD_FIRST_LEAF + " (got dict)"),
    "numpy int64 scalar in a list": ([numpy.int64(1)], RuntimeError, BAD_FIRST_LEAF + " (got a list of numpy.int64)"),
    "list containing itself": (self_containing_list(), RuntimeError, "lists nested deeper than 64 levels"),
    "list inside itself": (list_inside_itself(), RuntimeError, "lists nested deeper than 64 levels"),
}


@pytest.mark.parametrize("value, expected", ACCEPTED_VALUES.values(), ids=ACCEPTED_VALUES.keys())
def test_array_values_convert_by_element_type(value, expected):
    assert converted(value) == expected


@pytest.mark.parametrize("value, error, text", REFUSED_VALUES.values(), ids=REFUSED_VALUES.keys())
def test_array_values_refused_with_their_error(value, error, text):
    with pytest.raises(error) as raised:
        testing.variant_array(value)
    assert str(raised.value).startswith(text)


def test_float_and_str_lists_keep_their_element_values():
    assert converted([0.1])["values"] == [numpy.float32(0.1)]
    assert converted(["a\u00e9"])["values"] == ["a\u00e9"]


# ---- frames ------------------------------------------------------------------------------------


def frame(signals=None, sequence_number=0, timestamp=0, tag=0, state_changes=None):
    return {"sequence_number": sequence_number, "timestamp": timestamp, "tag": tag, "state_changes": state_changes,
            "signals": signals}


def signal(id_, arrays):
    return {"id": id_, "arrays": arrays}


def array_of(id_, type_, shape, values):
    return {"id": id_, "type": type_, "shape": shape, "values": values, "vectors": [VECTORS[type_]]}


VECTORS = {"Bool": "data_bool", "Float": "data_float", "Int32": "data_int32", "Binary": "data_binary",
           "Double": "data_double", "String": "data_string", "UInt16": "data_uint16"}
ID_GAIN = fnv1a32("Gain")


def read(value):
    return testing.read_frame(testing.signal_frame_bytes(value))


ACCEPTED_FRAMES = {
    "scalar fields": ({"sequence_number": 1, "timestamp": 2, "tag": 3}, frame(None, 1, 2, 3)),
    "empty dict": ({}, frame()),
    "None": (None, frame()),
    "any other object": (5, frame()),
    "largest timestamp": ({"timestamp": 2 ** 64 - 1}, frame(timestamp=2 ** 64 - 1)),
    "integer-like numbers": ({"sequence_number": numpy.uint32(5), "tag": True}, frame(None, 5, 0, 1)),
    "NumPy integers and bools": ({"sequence_number": numpy.int64(6), "timestamp": numpy.uint64(2 ** 64 - 1),
                                  "tag": numpy.True_, "signals": {numpy.int64(7): {numpy.uint16(8): [1]},
                                                                  numpy.True_: [{"array_semantic": numpy.int8(2),
                                                                                  "array": [1]}]}},
                                 frame([signal(i, [array_of(j, "Int32", [1], [1])]) for i, j in ((1, 2), (7, 8))],
                                       6, 2 ** 64 - 1, 1)),
    "other entries ignored": ({"tag": 1, "foo": "bar"}, frame(tag=1)),
    "keyed by name": ({"signals": {"abc": {"arrays": {1: [1.0, 2.0]}}}},
                      frame([signal(ID_ABC, [array_of(1, "Float", [2], [1.0, 2.0])])])),
    "lists with own ids": ({"signals": [{"signal_semantic": 9, "arrays": [{"array_semantic": 2,
                                                                            "array": [[1, 2], [3, 4]]}]}]},
                           frame([signal(9, [array_of(2, "Int32", [2, 2], [1, 2, 3, 4])])])),
    "flat signal": ({"signals": [{"signal_semantic": 9, 4: [1.0]}]},
                    frame([signal(9, [array_of(4, "Float", [1], [1.0])])])),
    "empty containers": ({"signals": {}}, frame([])),
    "signal without arrays": ({"signals": {3: {"arrays": []}}}, frame([signal(3, [])])),
    "ascending ids": ({"signals": {3: {1: [1]}, 1: {1: [1]}, 2: {1: [1]}}},
                      frame([signal(i, [array_of(1, "Int32", [1], [1])]) for i in (1, 2, 3)])),
    "largest id last": ({"signals": {2 ** 32 - 1: {1: [1]}, 1: {1: [1]}}},
                        frame([signal(i, [array_of(1, "Int32", [1], [1])]) for i in (1, 2 ** 32 - 1)])),
    "name and id of one signal": ({"signals": {"abc": {"arrays": {1: [1]}}, ID_ABC: {"arrays": {2: [2]}}}},
                                  frame([signal(ID_ABC, [array_of(2, "Int32", [1], [2])])])),
    "equal ids in a list": ({"signals": [{"signal_semantic": 5, 1: [1]}, {"signal_semantic": 5, 2: [2]}]},
                            frame([signal(5, [array_of(2, "Int32", [1], [2])])])),
    "IDDict containers": ({"signals": IDDict({7: {"arrays": IDDict({8: numpy.array([1], dtype=numpy.uint16)})}})},
                          frame([signal(7, [array_of(8, "UInt16", [1], [1])])])),
    "Pointed frame and signal": (Pointed("signals", {"tag": 4, "signals": {5: Pointed("arrays", {"arrays": {6: [1]}})}}),
                                 frame([signal(5, [array_of(6, "Int32", [1], [1])])], tag=4)),
    "array entry with own id": ({"signals": {5: {6: {"array_semantic": 6, "array": [True]}}}},
                                frame([signal(5, [array_of(6, "Bool", [1], [1])])])),
    "state changes": ({"state_changes": {"s": {"Gain": [1.5]}}},
                      frame(state_changes={"semantic": 0, "sections": [
                          {"id": fnv1a32("s"), "parameters": [
                              {"id": ID_GAIN, "has_name": True, "type": "Float", "shape": [1], "values": [1.5],
                               "vectors": ["data_float"]}]}]})),
}

NOT_EQUAL = " \u2260 "

# (frame, exception type, start of the text, as above)
REFUSED_FRAMES = {
    "ids differ": ({"signals": {"abc": {"signal_semantic": 5, "arrays": {}}}}, RuntimeError,
                   "Dict and object had different IDs: 'abc'" + NOT_EQUAL + "5"),
    "array ids differ": ({"signals": {1: {"arrays": {2: {"array_semantic": 3, "array": [1]}}}}}, RuntimeError,
                         "Dict and object had different IDs: 2" + NOT_EQUAL + "3"),
    "signal without id": ({"signals": [{"arrays": {}}]}, RuntimeError,
                          "No signal semantic found or inferred for {'arrays': {}}"),
    "signal id 0": ({"signals": {0: {"arrays": {}}}}, RuntimeError,
                    "No signal semantic found or inferred for {'arrays': {}}"),
    "array without id": ({"signals": [{"signal_semantic": 1, "arrays": [{"array": [1]}]}]}, RuntimeError,
                         "No array semantic found or inferred for {'array': [1]}"),
    "value error before missing id": ({"signals": [{"signal_semantic": 1, "arrays": [{"array": (1, 2)}]}]},
                                      RuntimeError, BAD_FIRST_LEAF),
    "signals not a container": ({"signals": 5}, RuntimeError, "unknown object (got int as the signals)"),
    "signals a tuple": ({"signals": ({"signal_semantic": 1},)}, RuntimeError,
                        "unknown object (got tuple as the signals)"),
    "arrays a str": ({"signals": {1: {"arrays": "x"}}}, RuntimeError,
                     "unknown object (got str as the arrays in signal 1)"),
    "state changes None": ({"state_changes": None}, RuntimeError,
                           "unknown object (got None as the sections in state_changes)"),
    "section of state changes not a container": ({"state_changes": {"s": 5}}, RuntimeError,
                                                 "unknown object (got int as the parameters in state_changes, section "
                                                 "'s')"),
    "float timestamp": ({"timestamp": 1.5}, RuntimeError,
                        "Unable to cast Python instance of type <class 'float'> to C++ type 'uint64_t' (timestamp)"),
    "negative sequence number": ({"sequence_number": -1}, RuntimeError,
                                 "Unable to cast Python instance of type <class 'int'> to C++ type 'uint32_t' "
                                 "(sequence_number)"),
    "tag beyond 32 bits": ({"tag": 2 ** 32}, RuntimeError,
                           "Unable to cast Python instance of type <class 'int'> to C++ type 'uint32_t' (tag)"),
    "str signal semantic": ({"signals": [{"signal_semantic": "abc", "arrays": {}}]}, RuntimeError,
                            "Unable to cast Python instance of type <class 'str'> to C++ type 'uint32_t' "
                            "(signal_semantic in signal at list index 0)"),
    "key without id": ({"signals": {None: {"arrays": {}}}}, RuntimeError,
                       "couldn't convert None to ID: a key is a name (str) or an int id in 0 .. 4294967295, "
                       "not NoneType"),
    "float signal key": ({"signals": {2.9: {"arrays": {}}}}, RuntimeError,
                         "couldn't convert 2.9 to ID: a key is a name (str) or an int id in 0 .. 4294967295, "
                         "not float"),
    "NumPy float array key": ({"signals": {2: {numpy.float32(7.5): [1]}}}, RuntimeError,
                              "couldn't convert %r to ID: a key is a name (str) or an int id in 0 .. 4294967295, "
                              "not numpy.float32 (in signal 2)" % numpy.float32(7.5)),
    "NumPy float sequence number": ({"sequence_number": numpy.float32(3.7)}, RuntimeError,
                                    "Unable to cast Python instance of type <class 'numpy.float32'> to C++ type "
                                    "'uint32_t' (sequence_number)"),
    "NumPy float signal semantic": ({"signals": [{"signal_semantic": numpy.float32(3.0), "arrays": {}}]}, RuntimeError,
                                    "Unable to cast Python instance of type <class 'numpy.float32'> to C++ type "
                                    "'uint32_t' (signal_semantic in signal at list index 0)"),
    "refused dtype inside": ({"signals": {1: {2: numpy.zeros(2, dtype=numpy.int64)}}}, RuntimeError,
                             bad_dtype("int64", "signal 1, array 2")),
    "refused dtype in lists": ({"signals": [{"signal_semantic": 5, "arrays": [{"array_semantic": 3, "array": [1]},
                                                                           numpy.zeros(2, "f2")]}]},
                               RuntimeError, bad_dtype("float16", "signal at list index 0, array at list index 1")),
}


@pytest.mark.parametrize("value, expected", ACCEPTED_FRAMES.values(), ids=ACCEPTED_FRAMES.keys())
def test_frames_convert(value, expected):
    assert read(value) == expected


@pytest.mark.parametrize("value, error, text", REFUSED_FRAMES.values(), ids=REFUSED_FRAMES.keys())
def test_frames_refused_with_their_error(value, error, text):
    with pytest.raises(error) as raised:
        testing.signal_frame_bytes(value)
    assert str(raised.value).startswith(text)


def test_different_ids_text_carries_the_not_equal_sign_in_utf8():
    with pytest.raises(RuntimeError) as raised:
        testing.signal_frame_bytes({"signals": {"abc": {"signal_semantic": 5, "arrays": {}}}})
    assert str(raised.value).encode("utf-8").endswith(b"'abc' \xe2\x89\xa0 5")


def test_flat_forms_remove_the_id_from_the_callers_object():
    flat_signal = {"signal_semantic": 9, 4: [1.0]}
    flat_section = {"name": 7, "Gain": 1.0}
    testing.signal_frame_bytes({"signals": [flat_signal]})
    testing.parameter_set_bytes([flat_section])
    assert flat_signal == {4: [1.0]}
    assert flat_section == {"Gain": 1.0}


def test_flat_form_removal_stays_when_the_conversion_fails():
    flat_signal = {"signal_semantic": 9, 4: (1, 2)}
    with pytest.raises(RuntimeError):
        testing.signal_frame_bytes({"signals": [flat_signal]})
    assert flat_signal == {4: (1, 2)}


# ---- frames received by a node and returned ----------------------------------------------------


def returned_unchanged(description):
    """Bytes of the frame `description` as a Python node receives it and returns it unchanged, and
    the original frame's bytes."""
    result, original = frames_in_cpp.with_frame(description, testing.signal_frame_bytes)
    return result, original


def test_received_frame_returned_unchanged_keeps_its_content():
    state_changes = {"semantic": 77, "sections": [{"name": 5, "parameters": [{"name": 6, "values": numeric(INT32, [3])}]}]}
    description = {
        "sequence_number": 11, "timestamp": 2 ** 40, "tag": 13, "state_changes": state_changes,
        "signals": [
            {"semantic": 12, "arrays": []},
            {"semantic": ID_ABC, "arrays": [
                {"semantic": 1, "array": numeric(FLOAT, [1.0, 2.0, 3.0, 4.0], shape=[2, 2])},
                {"semantic": 2, "array": numeric(BOOL, [1, 0, 1], shape=[3])},
                {"semantic": 3, "array": numeric(UINT16, [7, 8])},  # no shape vector
                {"semantic": 4, "array": strings(["x", "y"], shape=[2])},
            ]},
        ],
    }
    returned, original = returned_unchanged(description)
    got, before = testing.read_frame(returned), testing.read_frame(original)
    assert before["state_changes"]["semantic"] == 77
    before["state_changes"]["semantic"] = 0  # the set's semantic is not written back
    before["state_changes"]["sections"][0]["parameters"][0]["shape"] = [1]
    arrays = before["signals"][1]["arrays"]
    arrays[1].update(type="Binary", vectors=["data_binary"])  # a Bool array reads as unsigned bytes
    arrays[2]["shape"] = [2]  # no shape vector: the shape of its n values
    assert got == before


def test_received_parameter_set_returned_unchanged_keeps_its_content():
    description = {"semantic": 9, "sections": [
        {"name": 5, "parameters": [{"name": 6, "values": numeric(FLOAT, [0.5], shape=[1])},
                                   {"name": 7, "values": strings(["on"], shape=[1])}]},
        {"name": 8, "parameters": []}]}
    returned, original = frames_in_cpp.with_parameter_set(description, testing.parameter_set_bytes)
    got, before = testing.read_parameter_set(returned), testing.read_parameter_set(original)
    before["semantic"] = 0
    assert got == before


# ---- parameter sets ----------------------------------------------------------------------------


def parameter(id_, type_, shape, values, has_name=True):
    return {"id": id_, "has_name": has_name, "type": type_, "shape": shape, "values": values,
            "vectors": [VECTORS[type_]]}


def parameter_set(*sections):
    return {"semantic": 0, "sections": list(sections)}


def section(id_, *parameters):
    return {"id": id_, "parameters": list(parameters)}


class Record:
    """A mapping-like record: membership test and items, no attributes."""

    def __init__(self, content):
        self.content = content

    def __contains__(self, key):
        return key in self.content

    def __getitem__(self, key):
        return self.content[key]


ACCEPTED_SETS = {
    "flat section in a list": ([{"name": 7, "Gain": 1.0}], parameter_set(section(7, parameter(ID_GAIN, "Float", [], [1.0])))),
    "values item of a dict": ({"s": [{"name": 3, "values": [1, 2]}]},
                              parameter_set(section(fnv1a32("s"), parameter(3, "Int32", [2], [1, 2])))),
    "keyed by name": ({"s": {"Gain": [1.5]}}, parameter_set(section(fnv1a32("s"), parameter(ID_GAIN, "Float", [1], [1.5])))),
    "array member": ({"array": {"s": {"Gain": 1}}}, parameter_set(section(fnv1a32("s"), parameter(ID_GAIN, "Int32", [], [1])))),
    "ids 0 allowed": ([{"name": 0, "parameters": [{"name": 0, "values": [1]}]}],
                      parameter_set(section(0, parameter(0, "Int32", [1], [1], has_name=False)))),
    "attributes": (types.SimpleNamespace(array=[types.SimpleNamespace(name=5, parameters={"G": ["on"]})]),
                   parameter_set(section(5, parameter(fnv1a32("G"), "String", [1], ["on"])))),
    "membership and items": ([Record({"name": 4, "parameters": [Record({"name": 2, "values": 0.5})]})],
                             parameter_set(section(4, parameter(2, "Float", [], [0.5])))),
    "text values holding member names": ({"s": {"Mode": ["name", "values"]}},
                                         parameter_set(section(fnv1a32("s"),
                                                               parameter(fnv1a32("Mode"), "String", [2],
                                                                         ["name", "values"])))),
    "ascending section ids": ({3: {}, 1: {}}, parameter_set(section(1), section(3))),
    "empty": ({}, parameter_set()),
}

REFUSED_SETS = {
    "str parameter name": ({"s": [{"name": "Gain", "values": [1]}]}, RuntimeError,
                           "Unable to cast Python instance of type <class 'str'> to C++ type 'uint32_t' "
                           "(parameter name in section 's', parameter at list index 0)"),
    "float section name": ([{"name": 1.5, "parameters": {}}], RuntimeError,
                           "Unable to cast Python instance of type <class 'float'> to C++ type 'uint32_t' "
                           "(section name in section at list index 0)"),
    "not a container": (5, RuntimeError, "unknown object"),
    "section not a container": ({"s": 5}, RuntimeError, "unknown object"),
    "ids differ": ({"s": {"name": 4, "parameters": {}}}, RuntimeError,
                   "Dict and object had different IDs: 's'" + NOT_EQUAL + "4"),
    "refused dtype": ({"control": {"Gain": numpy.zeros(1, numpy.int8)}}, RuntimeError,
                      bad_dtype("int8", "section 'control', parameter 'Gain'")),
}


@pytest.mark.parametrize("value, expected", ACCEPTED_SETS.values(), ids=ACCEPTED_SETS.keys())
def test_parameter_sets_convert(value, expected):
    assert testing.read_parameter_set(testing.parameter_set_bytes(value)) == expected


@pytest.mark.parametrize("value, error, text", REFUSED_SETS.values(), ids=REFUSED_SETS.keys())
def test_parameter_sets_refused_with_their_error(value, error, text):
    with pytest.raises(error) as raised:
        testing.parameter_set_bytes(value)
    assert str(raised.value).startswith(text)


def test_flat_section_object_loses_its_name_attribute():
    flat = types.SimpleNamespace(name=5, G=1)
    with pytest.raises(RuntimeError, match="unknown object"):  # the object itself is no container
        testing.parameter_set_bytes([flat])
    assert not hasattr(flat, "name")


# ---- one builder per conversion ----------------------------------------------------------------


class ConvertingDict(dict):
    """A dict that runs another whole conversion whenever an item is read."""

    nested = []

    def __getitem__(self, key):
        ConvertingDict.nested.append(testing.read_parameter_set(testing.parameter_set_bytes({"s": {"Gain": [2.5]}})))
        return dict.__getitem__(self, key)


def test_conversion_started_from_inside_a_conversion_leaves_both_intact():
    ConvertingDict.nested.clear()
    value = {"sequence_number": 3, "signals": {"abc": {"arrays": ConvertingDict({1: [1.0, 2.0], 2: ["t"]})}}}
    expected = frame([signal(ID_ABC, [array_of(1, "Float", [2], [1.0, 2.0]), array_of(2, "String", [1], ["t"])])],
                     sequence_number=3)
    assert read(value) == expected
    assert ConvertingDict.nested == [parameter_set(section(fnv1a32("s"), parameter(ID_GAIN, "Float", [1], [2.5])))] * 2


class YieldingDict(dict):
    """Item reads run enough Python code for the interpreter to switch threads meanwhile."""

    def __getitem__(self, key):
        total = 0
        for i in range(300):
            total += i
        return dict.__getitem__(self, key)


def test_conversions_on_two_threads_give_correct_frames():
    def expected(seed):
        return frame([signal(seed, [array_of(i, "Int32", [3], [seed, i, seed * i]) for i in range(1, 9)])],
                     sequence_number=seed)

    failures = []

    def convert(seed):
        for _ in range(30):
            value = {"sequence_number": seed,
                     "signals": {seed: YieldingDict({i: [seed, i, seed * i] for i in range(1, 9)})}}
            got = read(value)
            if got != expected(seed):
                failures.append((seed, got))

    run_interleaved(convert, (11, 22, 33))
    assert failures == []
