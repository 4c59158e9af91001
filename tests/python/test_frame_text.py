"""The strings of a frame or parameter set handed to Python cost at most a constant times the bytes
that came in, whatever offsets the frame check lets them have: a string that many offsets lead to
is made once (one object, shared), and strings that overlap in the buffer (offsets into one long
run of bytes, each running to its end) make at most 4 bytes of text per byte of the buffer and
64 KiB more. Past that the buffer is refused with its size and the text its strings would make, an
error that ends the run naming the tap's node or the Python node.

Frames are written with the `flatbuffers` package. What the interpreter allocates is summed with
_corvane_testing.allocated_during (every allocation counted, also text made and let go again).
"""
import pytest

import PyCorvane
from PyCorvane import ProcessResult
import _corvane_testing as testing
from flatbuffers_frames import (overlapping_strings_frame, overlapping_strings_set, repeated_string_frame,
                                signal_frame, strings_frame)
from test_recordings_replay import REPLAY_FLOW

TEXT_PER_BYTE, TEXT_FLOOR = 4, 65536
SIGNAL, ARRAY = 8, 9  # where the frames of flatbuffers_frames keep their strings
SECTION, PARAMETER = 11, 21
# What a run of one small frame allocates beyond the frame's own text, with room to spare.
RUN_SLACK = 256 * 1024


def refusal(what, size, text):
    return ("%s of %d bytes refused: its strings would make %d bytes of text, more than the %d its size allows "
            "(4 per byte and 65536 more)" % (what, size, text, TEXT_PER_BYTE * size + TEXT_FLOOR))


def as_noted(notes):
    """What the readers got, read after the run (reading during it would count): for each list of
    strings, how many, how many distinct objects, their bytes (a string that is no UTF-8 comes as
    bytes)."""
    return [(len(strings), len({id(text) for text in strings}),
             [text if isinstance(text, bytes) else text.encode() for text in strings]) for strings in notes]


class Reader:
    """A Python-class node that keeps the strings of signal 8, array 9 of its input frame, and the
    strings of parameter 21 of section 11 of the sets it gets."""

    notes = []

    def __init__(self, name):
        pass

    def set_parameters(self, context, parameter_set, sections):
        if SECTION in parameter_set.array:
            Reader.notes.append(parameter_set.array[SECTION][PARAMETER].values)

    def process(self, frames):
        Reader.notes.append(frames[0][SIGNAL][ARRAY].array)
        return None, ProcessResult.EndOfData


def recording(tmp_path, frame):
    path = tmp_path / "in.bin"
    path.write_bytes(frame)
    return path


def run(flow):
    """Runs `flow`: (the error text or None, bytes allocated)."""
    def guarded():
        try:
            flow.run()
        except RuntimeError as error:
            return str(error)
        return None
    return testing.allocated_during(guarded)


def through_tap(tmp_path, frame):
    """(notes, error text or None, bytes allocated) of a tap on a fileSource replaying `frame`."""
    flow = PyCorvane.Flow()
    flow.load(REPLAY_FLOW, vars="recording=%s format=signalframe" % recording(tmp_path, frame))
    notes = []
    flow.set_output_tap(lambda node_id, tapped: notes.append(tapped[SIGNAL][ARRAY].array) or True)
    error, allocated = run(flow)
    return as_noted(notes), error, allocated


def reader_flow(tmp_path, frame):
    params = tmp_path / "flow.par"
    params.write_text('[fileSource.src]\nPath = "%s";\nFormat = "signalframe";\n' % recording(tmp_path, frame))
    flow = tmp_path / "flow.xml"
    flow.write_text('<graph><configuration><parameters><file>%s</file></parameters></configuration>'
                    '<processing defaultImpl="CPP"><fileSource.src/><test_frame_text.Reader.r impl="PYTHON"/>'
                    '</processing><connections><fileSource.src to="test_frame_text.Reader.r"/></connections>'
                    '</graph>' % params)
    loaded = PyCorvane.Flow()
    loaded.load(str(flow))
    return loaded


def through_node(tmp_path, frame):
    """(notes, error text or None, bytes allocated) of a Python-class node reading `frame`."""
    flow = reader_flow(tmp_path, frame)
    del Reader.notes[:]
    error, allocated = run(flow)
    return as_noted(Reader.notes), error, allocated


PATHS = {"tap": through_tap, "Python node": through_node}
NAMED = {"tap": "output tap of fileSource node", "Python node": "Python node test_frame_text.Reader.r (flow file "}


def baseline(tmp_path, path):
    """What a run of a frame with one short string allocates."""
    notes, error, allocated = PATHS[path](tmp_path, repeated_string_frame(1, b"x"))
    assert error is None and notes == [(1, 1, [b"x"])]
    return allocated


@pytest.mark.parametrize("path", PATHS)
def test_a_string_that_many_offsets_lead_to_is_made_once(tmp_path, path):
    base = baseline(tmp_path, path)
    for count, length in ((16, 1024), (256, 8192), (1024, 32768)):
        text = bytes(range(97, 123)) * (length // 26) + b"z" * (length % 26)
        frame = repeated_string_frame(count, text)
        notes, error, allocated = PATHS[path](tmp_path, frame)
        # Once per offset: count * length, 32 MB of text from a frame of 36 KB.
        assert allocated - base < 2 * len(frame) + RUN_SLACK, (count, length, allocated)
        assert error is None
        assert notes == [(count, 1, [text] * count)]


@pytest.mark.parametrize("path", PATHS)
def test_overlapping_strings_convert_within_the_bound_and_are_refused_past_it(tmp_path, path):
    base = baseline(tmp_path, path)
    for count in (64, 512, 2048):
        frame, strings = overlapping_strings_frame(count, size_prefixed=True)
        text = sum(len(string) for string in strings)  # 2 count (count - 1): quadratic in the frame's size
        notes, error, allocated = PATHS[path](tmp_path, frame)
        if text <= TEXT_PER_BYTE * len(frame) + TEXT_FLOOR:
            assert count == 64 and error is None
            assert notes == [(count, count, strings)]
        else:
            assert notes == []
            assert NAMED[path] in error and refusal("frame", len(frame), text) in error
        # The text made before the refusal, and for strings that are no UTF-8 the decoder's error
        # and the bytes made instead: a few times the text allowed. Once per offset: 8 MB of text
        # from a frame of 16 KB.
        assert allocated - base < 4 * (TEXT_PER_BYTE * len(frame) + TEXT_FLOOR) + RUN_SLACK, (count, allocated)


def test_overlapping_strings_of_state_changes_count_against_their_frame(tmp_path):
    nested, strings = overlapping_strings_set(1024)
    frame = signal_frame(sequence=1, state_changes=nested, size_prefixed=True)
    flow = PyCorvane.Flow()
    flow.load(REPLAY_FLOW, vars="recording=%s format=signalframe" % recording(tmp_path, frame))
    tapped = []
    flow.set_output_tap(lambda node_id, f: tapped.append(f.state_changes) or True)
    error, _ = run(flow)
    assert tapped == []
    assert refusal("frame", len(frame), sum(len(string) for string in strings)) in error


def test_a_parameter_set_of_overlapping_strings_is_refused_naming_the_node(tmp_path):
    flow = reader_flow(tmp_path, repeated_string_frame(1, b"x"))
    for count, refused in ((64, False), (1024, True)):
        nested, strings = overlapping_strings_set(count)
        path = tmp_path / "strings.parb"
        path.write_bytes(nested)
        del Reader.notes[:]
        if not refused:
            flow.set_parameters(parameter_file=str(path))
            assert as_noted(Reader.notes) == [(count, count, strings)]
            continue
        with pytest.raises(RuntimeError) as raised:
            flow.set_parameters(parameter_file=str(path))
        assert "Python node test_frame_text.Reader.r (flow file " in str(raised.value)
        assert refusal("parameter set", len(nested), sum(len(string) for string in strings)) in str(raised.value)
        assert Reader.notes == []


def test_strings_that_lie_apart_convert_however_much_of_their_frame_they_fill(tmp_path):
    texts = [b"L" * 200000] + [b"s%d" % i for i in range(4000)]
    notes, error, _ = through_tap(tmp_path, strings_frame(texts))
    assert error is None and notes == [(len(texts), len(texts), texts)]
