"""Frames handed to Python are built as they are touched: what that changes and what it must not.

A frame kept beyond its call reads afterwards as it did during the call (only its array views
expire); a Python node that returns the frame it was given untouched forwards it as it came, and
one that changed it gets its change through; publishing from inside a node, while its input frames
are half built, leaves both the frames and the published set intact.
"""
import ctypes
import re

import numpy
import pytest

import PyCorvane
from PyCorvane import ProcessResult
import _corvane_testing as testing
from flow_kit import FLOWS, GENERATED_SIGNAL, RF_SAMPLES, generator_samples
from frame_kit import FLOAT, ID_ABC, INT32, fnv1a32, frame_of, numeric, strings

EXPIRED = "after the call that handed it out"


def shown(obj):
    """repr without object addresses (the array views print as objects)."""
    return re.sub(r" at 0x[0-9a-f]+", "", repr(obj))


FRAME = {"sequence_number": 3, "timestamp": 99, "tag": 4,
         "state_changes": {"sections": [{"name": 7, "parameters": [{"name": 8, "values": numeric(INT32, [5])}]}]},
         "signals": [{"semantic": ID_ABC, "arrays": [{"semantic": 5, "array": numeric(FLOAT, [1.5, 2.5], shape=[2])},
                                                     {"semantic": 6, "array": numeric(INT32, [7])}]},
                     {"semantic": 11, "arrays": []}]}


def test_a_frame_kept_untouched_reads_after_its_call_as_during_it():
    during = testing.with_frame(FRAME, lambda frame: shown(frame))[0]
    kept = testing.with_frame(FRAME, lambda frame: frame)[0]
    assert shown(kept) == during
    assert kept.sequence_number == 3 and kept.tag == 4
    assert kept.state_changes[7][8].name == 8
    assert list(kept.signals) == [ID_ABC, 11] and kept[ID_ABC][6].array_semantic == 6


def test_a_part_kept_alone_reads_after_its_call_and_its_views_expire():
    during = testing.with_frame(FRAME, lambda frame: shown(frame[ID_ABC]))[0]
    signal, array = testing.with_frame(FRAME, lambda frame: (frame[ID_ABC], frame[ID_ABC][5]))[0]
    assert shown(signal) == during
    assert array.array_semantic == 5 and signal[5] is array
    with pytest.raises(RuntimeError, match=EXPIRED):
        memoryview(array)
    with pytest.raises(RuntimeError, match=EXPIRED):
        numpy.asarray(signal[6])


def test_a_view_copied_during_the_call_keeps_its_values():
    values = testing.with_frame(FRAME, lambda frame: numpy.array(frame[ID_ABC][5]))[0]
    assert values.tolist() == [1.5, 2.5]


def test_strings_that_are_not_utf8_come_as_bytes_from_the_call_that_hands_the_frame_out():
    odd = frame_of(strings([b"\xff\xfe", b"x"], shape=[2]))
    assert testing.with_frame(odd, lambda frame: frame[ID_ABC][5].array)[0] == [b"\xff\xfe", "x"]
    good = testing.with_frame(frame_of(strings(["x", "y"])), lambda frame: frame)[0]
    assert good[ID_ABC][5].array == ["x", "y"]


# ---- keyed parts read one element at a time --------------------------------------------------

# Array ids in vector order, not ascending, with 3 twice: the mapping keeps 3 where it first came
# and the later array as its value.
SPREAD_IDS = [9, 3, 5, 3, 7, 1, 2]
SPREAD = {"signals": [{"semantic": ID_ABC, "arrays": [{"semantic": i, "array": numeric(INT32, [i, n])}
                                                      for n, i in enumerate(SPREAD_IDS)]}]}
SPREAD_ORDER = [9, 3, 5, 7, 1, 2]


def spread_contents(arrays):
    return [(key, numpy.asarray(arrays[key]).tolist()) for key in arrays]


@pytest.mark.parametrize("reads", [[], [3], [7, 7], [2, 9, 3], [1, 5, 2, 9, 3, 7]])
def test_elements_read_one_by_one_stay_the_elements_of_the_whole_mapping(reads):
    def look(frame):
        signal = frame[ID_ABC]
        first = [signal[key] for key in reads]  # before the signal's dict exists
        arrays = signal.arrays
        assert frame.signals[ID_ABC] is signal and frame[ID_ABC].arrays is arrays
        assert (3 in arrays, "abc" in arrays, 4 in arrays, bool(arrays)) == (True, False, False, True)
        with pytest.raises(KeyError) as missing:
            arrays[4]
        assert missing.value.args == (4,)
        assert all(arrays[key] is element for key, element in zip(reads, first))
        contents = spread_contents(arrays)
        assert all(arrays[key] is element for key, element in zip(reads, first))
        return contents, shown(frame)

    (contents, during), _ = testing.with_frame(SPREAD, look)
    assert [key for key, _ in contents] == SPREAD_ORDER
    assert dict(contents)[3] == [3, 3]  # the later of the two
    assert during == testing.with_frame(SPREAD, lambda frame: shown(frame))[0]


def test_a_mapping_read_in_part_and_kept_reads_in_full_after_its_call():
    arrays, element = testing.with_frame(SPREAD, lambda frame: (frame[ID_ABC].arrays, frame[ID_ABC][7]))[0]
    assert list(arrays) == SPREAD_ORDER and arrays[7] is element
    assert [arrays[key].array_semantic for key in arrays] == SPREAD_ORDER
    signals = testing.with_frame(frame_of(numeric(INT32, [1]), signal=11), lambda frame: frame.signals)[0]
    assert 11 in signals and ID_ABC not in signals and bool(signals)
    assert testing.with_frame(FRAME, lambda frame: bool(frame[11].arrays))[0] is False
    with pytest.raises(RuntimeError, match=EXPIRED):
        memoryview(arrays[3])


# ---- Python nodes behind a generator -----------------------------------------------------------


class Forward:
    """Returns its input frame; `touch` reads it first, `change` sets its tag, `replace` puts zeros in
    place of its samples through the signal alone (the frame's own fields untouched)."""

    touch = False
    change = False
    replace = False

    def __init__(self, name):
        pass

    def process(self, frames):
        frame = frames[0]
        if Forward.touch:
            numpy.asarray(frame[GENERATED_SIGNAL][RF_SAMPLES])[0, 0]
        if Forward.change:
            frame.tag = 9
        if Forward.replace:
            frame[GENERATED_SIGNAL][RF_SAMPLES] = numpy.zeros((2, 3), numpy.float32)
        return frame, ProcessResult.Continue


class Publishing:
    """Touches half its input, publishes a set to the subscriber, then reads the rest and returns it."""

    def __init__(self, name):
        pass

    def process(self, frames):
        frame = frames[0]
        signal = frame[GENERATED_SIGNAL]
        self.publish_parameters({"control": {"Gain": [float(frame.sequence_number)]}})
        numpy.asarray(signal[RF_SAMPLES])[1, 1]
        return frame, ProcessResult.Continue


class Keeper:
    """Keeps every published set it receives and reads the last one back in its next call."""

    kept = []
    read = []

    def __init__(self, name):
        pass

    def set_parameters(self, context, parameter_set, sections):
        if not sections:
            Keeper.kept.append(parameter_set)

    def process(self, frames):
        if Keeper.kept:
            section = Keeper.kept[-1]["control"]
            Keeper.read.append((section.name, "Gain" in section, section["Gain"].name))
        return None, ProcessResult.Break


def forwarding_flow(tmp_path, node, subscriber=False):
    params = "%s/generator/params/generator.par" % FLOWS
    keeper = '<test_lazy_frames.Keeper impl="PYTHON" subscribe="true"/>' if subscriber else ""
    behind = '<test_lazy_frames.%s to="test_lazy_frames.Keeper"/>' % node if subscriber else ""
    path = tmp_path / "flow.xml"
    path.write_text(
        '<?xml version="1.0" encoding="utf-8"?>\n<graph><processing defaultImpl="CPP">'
        '<generator.g tapOutput="true"><parameters><file>%s</file></parameters></generator.g>'
        '<test_lazy_frames.%s impl="PYTHON" tapOutput="true"/>%s</processing><connections>'
        '<generator.g to="test_lazy_frames.%s"/>%s</connections></graph>\n' % (params, node, keeper, node, behind))
    return str(path)


def run_tapped(path, frames=4):
    seen = []

    def tap(node_id, frame):
        seen.append((node_id, frame.sequence_number, frame.timestamp, frame.tag,
                     numpy.array(frame[GENERATED_SIGNAL][RF_SAMPLES]).tolist()))
        return True

    flow = PyCorvane.Flow()
    flow.load(path, vars="length=3 frames=%d" % frames)
    flow.set_output_tap(tap)
    flow.run()
    return seen


@pytest.mark.parametrize("touch, change, replace",
                         [(False, False, False), (True, False, False), (False, True, False), (False, False, True)])
def test_a_returned_input_frame_goes_on_unchanged_or_with_its_change(tmp_path, touch, change, replace):
    Forward.touch, Forward.change, Forward.replace = touch, change, replace
    try:
        seen = run_tapped(forwarding_flow(tmp_path, "Forward"))
    finally:
        Forward.touch = Forward.change = Forward.replace = False
    generated = seen[0::2]
    forwarded = seen[1::2]
    assert [s[0] for s in generated] == [fnv1a32("generator.g")] * 4
    assert [s[0] for s in forwarded] == [fnv1a32("test_lazy_frames.Forward")] * 4
    for n, (g, f) in enumerate(zip(generated, forwarded)):
        assert g[4] == generator_samples(n, 3)
        assert f[4] == ([[0.0] * 3] * 2 if replace else g[4])
        assert f[1:3] == g[1:3]
        assert f[3] == (9 if change else 0)


def test_publishing_while_the_input_frame_is_half_built(tmp_path):
    Keeper.kept, Keeper.read = [], []
    seen = run_tapped(forwarding_flow(tmp_path, "Publishing", subscriber=True))
    forwarded = seen[1::2]
    assert [f[4] for f in forwarded] == [generator_samples(n, 3) for n in range(4)]
    # The sets kept beyond their calls read afterwards; their numeric values were views and expired.
    assert len(Keeper.kept) == 4
    assert [r[:2] for r in Keeper.read] == [(fnv1a32("control"), True)] * len(Keeper.read) and Keeper.read
    assert all(r[2] == fnv1a32("Gain") for r in Keeper.read)
    with pytest.raises(RuntimeError, match=EXPIRED):
        numpy.asarray(Keeper.kept[0]["control"]["Gain"])


# ---- attribute misses --------------------------------------------------------------------------

_PyErr_Occurred = ctypes.pythonapi.PyErr_Occurred
_PyErr_Occurred.restype = ctypes.c_void_p  # None when no error is set


def attribute_misses(frame):
    """For the frame, its signal, its array and the array's values: what hasattr and getattr with a
    default say of a missing name, whether an error is left set after each, and the error of a
    plain read of that name; then the fields that do exist."""
    signal = frame[GENERATED_SIGNAL]
    array = signal[RF_SAMPLES]
    seen = []
    for part in (frame, signal, array, array.array):
        has = hasattr(part, "no_such_name")
        left_after_has = _PyErr_Occurred()
        default = getattr(part, "no_such_name", "default")
        left_after_get = _PyErr_Occurred()
        try:
            part.no_such_name
            error = None
        except AttributeError as e:
            error = str(e)
        seen.append((has, left_after_has, default, left_after_get, error))
    fields = (frame.sequence_number, signal.signal_semantic, array.array_semantic, hasattr(frame, "signals"),
              hasattr(array, "array"))
    return seen, fields


class Misses:
    """Looks up missing attributes on its input frame's parts and keeps what it saw."""

    seen = []

    def __init__(self, name):
        pass

    def process(self, frames):
        Misses.seen.append(attribute_misses(frames[0]))
        return None, ProcessResult.Break


def test_a_missing_attribute_reads_as_absent_and_leaves_no_error_in_taps_and_python_nodes(tmp_path):
    Misses.seen = []
    tapped = []

    def tap(node_id, frame):
        tapped.append(attribute_misses(frame))
        return True

    flow = PyCorvane.Flow()
    flow.load(forwarding_flow(tmp_path, "Misses"), vars="length=3 frames=2")
    flow.set_output_tap(tap)
    flow.run()
    assert len(tapped) == len(Misses.seen) == 2
    pointed = (False, None, "default", None, "attribute not found: 'no_such_name'")  # names what was missed
    values = (False, None, "default", None, "'PyCorvane.VariantArray' object has no attribute 'no_such_name'")
    for seen, fields in tapped + Misses.seen:
        assert seen == [pointed, pointed, pointed, values]
        assert fields[1:] == (GENERATED_SIGNAL, RF_SAMPLES, True, True)
