"""Frames and parameter sets as Python objects, and the life of the views they hold."""
import struct

import numpy
import pytest

from PyCorvane import IDDict, Pointed, SignalFrameBuffers, VariantArray
import _corvane_testing as testing
from frame_kit import FLOAT, ID_ABC, INT32, STRING, UINT32, frame_of, numeric, strings


def convert(desc):
    """The frame's Python form, with everything but views usable after the call."""
    return testing.with_frame(desc, lambda frame: frame)[0]


def entries(pointed):
    """The dict behind a Pointed, read through its attributes only."""
    return {name: getattr(pointed, name) for name in
            ("sequence_number", "timestamp", "tag", "state_changes", "signals", "signal_semantic", "arrays",
             "array_semantic", "array", "name", "parameters", "values") if hasattr(pointed, name)}


def test_null_frame_is_none():
    assert testing.with_frame(None, lambda frame: frame)[0] is None


def test_frame_fields_come_first_in_order_and_absent_scalars_read_zero():
    frame = convert({"sequence_number": 7, "timestamp": 1000, "signals": []})
    assert isinstance(frame, Pointed)
    assert repr(frame) == "Pointed['signals']{'sequence_number': 7, 'timestamp': 1000, 'tag': 0, 'signals': IDDict{}}"
    assert convert({"timestamp": 2 ** 64 - 1}).timestamp == 2 ** 64 - 1  # unsigned 64-bit


def test_signals_absent_or_empty():
    bare = convert({"sequence_number": 1})
    with pytest.raises(KeyError):
        bare[ID_ABC]  # no "signals" entry at all
    assert not hasattr(bare, "signals")
    empty = convert({"signals": []})
    assert isinstance(empty.signals, IDDict) and not empty.signals


def test_signals_and_arrays_are_found_by_id_or_name():
    frame = convert(frame_of(numeric(INT32, [1]), tag=3))
    signal = frame["abc"]
    assert signal is frame[ID_ABC] or repr(signal) == repr(frame[ID_ABC])
    assert "abc" in frame and ID_ABC in frame and "abd" not in frame
    assert signal.signal_semantic == ID_ABC
    assert list(signal.arrays) == [5]
    array = signal[5]
    assert array.array_semantic == 5
    assert isinstance(array.array, VariantArray)
    assert frame.tag == 3


def test_keyed_vectors_keep_stored_order_and_later_duplicates_win():
    frame = convert({"signals": [{"semantic": 1, "arrays": [
        {"semantic": 9, "array": strings(["first"])},
        {"semantic": 2, "array": strings(["two"])},
        {"semantic": 9, "array": strings(["second"])}]}, {"semantic": 0}]})
    assert list(frame.signals) == [1, 0]
    assert list(frame[1].arrays) == [9, 2]
    assert frame[1][9].array == ["second"]
    assert not hasattr(frame[0], "arrays")
    assert repr(frame[0]) == "Pointed['arrays']{'signal_semantic': 0}"


def test_signal_array_without_array():
    frame = convert({"signals": [{"semantic": 1, "arrays": [{"semantic": 4}]}]})
    assert repr(frame[1][4]) == "Pointed['array']{'array_semantic': 4}"


PARAMETER_SET = {"sections": [
    {"name": 11, "parameters": [{"name": 21, "values": numeric(FLOAT, [1.5, 2.5])},
                                {"name": 22, "values": strings(["on"], shape=[])}]},
    {"name": 12}]}


def test_parameter_set_structure_without_its_semantic():
    def describe(changes):
        section = changes[11]
        return (list(changes.array), section.name, list(section.parameters), section[21].name,
                numpy.asarray(section[21]).tolist(), section[22].values, repr(changes[12]), hasattr(changes, "semantic"))

    with_semantic = testing.with_parameter_set(dict(PARAMETER_SET, semantic=5), describe)[0]
    without = testing.with_parameter_set(PARAMETER_SET, describe)[0]
    assert with_semantic == without == (
        [11, 12], 11, [21, 22], 21, [1.5, 2.5], "on", "Pointed['parameters']{'name': 12}", False)
    assert repr(testing.with_parameter_set({}, lambda s: s)[0]) == "Pointed['array']{}"


def test_state_changes_present_empty_absent_or_corrupt():
    frame = convert({"state_changes": PARAMETER_SET, "signals": []})
    assert list(frame.state_changes.array) == [11, 12]
    assert list(entries(frame)) == ["sequence_number", "timestamp", "tag", "state_changes", "signals"]
    for desc in ({"state_changes": b""}, {}):
        with pytest.raises(AttributeError, match="attribute not found"):
            convert(desc).state_changes
    for corrupt in (b"\x01\x02\x03", struct.pack("<II", 4, 0xFFFF0000), b"\xff" * 64):
        with pytest.raises(RuntimeError, match="state_changes"):
            convert({"state_changes": corrupt})


# (strings, shape, expected value)
STRING_CASES = [
    (["x"], [], "x"),
    ([], [], None),                     # empty shape and no string
    (["x", "y"], None, ["x", "y"]),     # no shape
    (["a", "b", "c", "d"], [3], ["a", "b", "c", "d"]),  # one extent is not applied
    (list("abcdef"), [2, 3], [["a", "b", "c"], ["d", "e", "f"]]),
    (list("abcdefg"), [2, 3], [["a", "b", "c"], ["d", "e", "f"]]),  # surplus row dropped
    (list("abcd"), [2, 3], [["a", "b", "c"]]),
    (list("abcdefgh"), [1, 2, 2], [[["a", "b"], ["c", "d"]], [["e", "f"], ["g", "h"]]]),
    (list("abcdef"), [3, 2, 1], [[["a"], ["b"]], [["c"], ["d"]], [["e"], ["f"]]]),
    (list("abc"), [2, 0], []),          # rows that can hold nothing
    ([], [2, 3], []),
    (["z"], [1] * 10, [[[[[[[[[["z"]]]]]]]]]]),
    (["\u00e9t\u00e9", ""], None, ["\u00e9t\u00e9", ""]),
    # a string whose bytes are not UTF-8 comes as bytes, its neighbours as str
    ([b"\xff\xfe"], None, [b"\xff\xfe"]),
    ([b"ok", b"caf\xe9", b"\xc3", b"\xed\xa0\x80", "\u00e9".encode()], [5], ["ok", b"caf\xe9", b"\xc3", b"\xed\xa0\x80", "\u00e9"]),
    ([b"\x80"], [], b"\x80"),
    ([b"a", b"\xff", b"c", b"d\x00\xfe"], [2, 2], [["a", b"\xff"], ["c", b"d\x00\xfe"]]),
]


@pytest.mark.parametrize("texts, shape, expected", STRING_CASES)
def test_string_arrays_nest_by_their_shape(texts, shape, expected):
    assert convert(frame_of(strings(texts, shape)))[ID_ABC][5].array == expected


def test_string_array_edge_forms():
    assert convert(frame_of({"type": STRING}))[ID_ABC][5].array == []            # no data vector
    assert convert(frame_of({"type": STRING, "shape": []}))[ID_ABC][5].array is None
    assert convert(frame_of({"type": STRING, "shape": [2, 2]}))[ID_ABC][5].array == []
    with pytest.raises(RuntimeError, match="11 dimensions"):
        convert(frame_of(strings(["z"], [1] * 11)))


def test_views_share_the_frame_and_expire_after_the_call():
    kept = {}

    def inside(frame):
        array = frame["abc"][5]
        kept.update(frame=frame, array=array, view=array.array)
        numpy.asarray(array)[1] = 9.0  # a write during the call reaches the frame
        return numpy.array(array)      # a copy may be kept

    copy, frame_bytes = testing.with_frame(frame_of(numeric(FLOAT, [1.0, 2.0, 3.0])), inside)
    assert copy.tolist() == [1.0, 9.0, 3.0]
    assert struct.pack("<3f", 1.0, 9.0, 3.0) in frame_bytes
    # The structure stays readable; only the views refuse, whichever way they are reached.
    assert kept["frame"].sequence_number == 0
    for attempt in (lambda: memoryview(kept["view"]), lambda: memoryview(kept["array"]),
                    lambda: numpy.asarray(kept["view"]), lambda: numpy.asarray(kept["array"]),
                    lambda: numpy.array(kept["frame"]["abc"][5])):
        with pytest.raises(RuntimeError, match="after the call that handed it out"):
            attempt()


def test_parameter_views_expire_too():
    kept = []
    testing.with_parameter_set(PARAMETER_SET, lambda s: kept.append(s[11][21]))
    with pytest.raises(RuntimeError, match="after the call"):
        memoryview(kept[0])


def test_frame_buffers_index_iterate_and_expire():
    kept = []

    def inside(buffers):
        kept.append(buffers)
        assert isinstance(buffers, SignalFrameBuffers)
        assert len(buffers) == 4
        frames = [buffers[i] for i in range(4)]
        assert [f if f is None else f.sequence_number for f in frames] == [1, None, 3, None]
        assert [f if f is None else f.sequence_number for f in buffers] == [1, None, 3, None]
        assert numpy.asarray(buffers[2]["abc"][5]).tolist() == [3]
        with pytest.raises(IndexError):
            buffers[4]
        with pytest.raises(TypeError):
            buffers[-1]
        return True

    assert testing.with_frame_buffers(
        [{"sequence_number": 1}, None, frame_of(numeric(UINT32, [3]), sequence_number=3), "unwritten"], inside)
    buffers = kept[0]
    for attempt in (lambda: len(buffers), lambda: buffers[0], lambda: list(buffers)):
        with pytest.raises(RuntimeError, match="after the call"):
            attempt()


def test_empty_frame_buffers():
    assert testing.with_frame_buffers([], lambda b: (len(b), list(b))) == (0, [])


def test_flow_context_rootdir():
    assert testing.with_flow_context(b"/data/flows", lambda c: c.rootdir) == "/data/flows"
    assert testing.with_flow_context("/d\u00e9j\u00e0".encode(), lambda c: c.rootdir) == "/d\u00e9j\u00e0"
    assert testing.with_flow_context(b"", lambda c: c.rootdir) == ""
    with pytest.raises(UnicodeDecodeError):
        testing.with_flow_context(b"/bad\xff", lambda c: c.rootdir)

    def try_write(context):
        with pytest.raises(AttributeError):
            context.rootdir = "x"
        return [n for n in dir(context) if not n.startswith("_")]

    assert testing.with_flow_context(b"/x", try_write) == ["rootdir"]


def test_view_tokens_through_the_life_of_their_source():
    assert testing.view_token_lifecycle() == [
        ("default token", False),
        ("during the call", True),
        ("inner call", True),
        ("outer after inner call", False),  # one source per call site: an inner call ends the outer's views
        ("after the call", False),
        ("issued after", True),
        ("source destroyed", False),
        ("check throws", True),
    ]

