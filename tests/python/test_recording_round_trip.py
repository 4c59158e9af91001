"""fileSource -> fileSink through PyCorvane's Flow: recordings come back byte for byte with each
writer, and split commands published by a Python node steer the sink's files."""
import importlib.util
import os
import pathlib
import stat
import subprocess
import sys
import time

import numpy
import pytest

import PyCorvane
from frame_kit import records_of

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "data", "flows", "integration", "recording_round_trip")
RECORD_FLOW = os.path.join(FIXTURES, "record.xml")
RECORDINGS = os.path.join(HERE, "..", "data", "recordings")
COMMITTED_RECORDING = os.path.join(RECORDINGS, "signalframe.bin")

T0 = 1706745599000  # 2024-01-31T23:59:59Z, in ms

# name: (WriteAsync, ApproxBufferSize, ApproxNumBuffers); the small ring holds about two records.
WRITERS = {
    "sync": ("false", 0x10000, 16),
    "async": ("true", 0x10000, 16),
    "async small ring": ("true", 0x100, 2),
}


def load_writer():
    desc = importlib.util.spec_from_file_location(
        "make_recordings", os.path.join(RECORDINGS, "make_recordings.py"))
    module = importlib.util.module_from_spec(desc)
    desc.loader.exec_module(module)
    return module


WRITER = load_writer()


@pytest.fixture
def commander(monkeypatch):
    monkeypatch.syspath_prepend(FIXTURES)
    import corvane_split_commander as module
    module.SCHEDULE.clear()
    module.CALLS.clear()
    yield module
    module.SCHEDULE.clear()
    module.CALLS.clear()


def frame_records(count):
    """Records i = 0 .. count - 1: time stamp T0 + 1000 i, values that differ per record."""
    values = numpy.arange(8 * count, dtype=numpy.float32).reshape(count, 8) * numpy.float32(0.25)
    return [WRITER.signal_frame(i, values[i], timestamp=T0 + 1000 * i) for i in range(count)]


def plain(frame):
    """A tapped frame as plain values, arrays as (dtype, shape, bytes); copied while the views last."""
    def array(view):
        value = numpy.array(view)
        return value.dtype.str, value.shape, value.tobytes()

    signals = {signal_id: {array_id: array(frame.signals[signal_id].arrays[array_id].array)
                           for array_id in frame.signals[signal_id].arrays}
               for signal_id in frame.signals}
    changes = getattr(frame, "state_changes", None)
    if changes is not None:
        changes = {section_id: {name: array(changes.array[section_id].parameters[name].values)
                                for name in changes.array[section_id].parameters}
                   for section_id in changes.array}
    return frame.sequence_number, frame.timestamp, frame.tag, signals, changes


def record(recording, out, writer="sync", manual=False, format_="signalframe", fifo=False):
    """Runs record.xml; gives the source's frames as plain values."""
    async_, ring_bytes, rings = WRITERS[writer]
    flow = PyCorvane.Flow()
    flow.load(RECORD_FLOW, vars=(
        "recording=%s format=%s out=%s async=%s ringbytes=0x%x rings=0x%x manual=%s fifo=%s" % (
            recording, format_, out, async_, ring_bytes, rings, "true" if manual else "false",
            "true" if fifo else "false")))
    frames = []
    flow.set_output_tap(lambda node_id, frame: frames.append(plain(frame)) or True)
    assert flow.run() is None
    return frames


def files_in(folder):
    return {name: (folder / name).read_bytes() for name in sorted(os.listdir(folder))}


# ---- round trip ----------------------------------------------------------------------------------


@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("recording", ["committed", "thousand frames"])
def test_replayed_recording_is_written_byte_for_byte(tmp_path, commander, writer, recording):
    if recording == "committed":
        source = pathlib.Path(COMMITTED_RECORDING)
    else:
        source = tmp_path / "thousand.bin"
        source.write_bytes(b"".join(frame_records(1000)))
    original = source.read_bytes()
    assert original

    (tmp_path / "out").mkdir()
    record(source, tmp_path / "out" / "copy.bin", writer)

    assert files_in(tmp_path / "out") == {"copy.bin": original}
    assert len(commander.CALLS) == len(records_of(original))


# The reader is another process: a run holds the interpreter lock, so a reader thread of the same
# interpreter would not get to open the pipe the sink waits on.
PIPE_READER = """
import os, sys, time
pipe, out = sys.argv[1], sys.argv[2]
while not os.path.exists(pipe):  # the sink makes the pipe when the flow is built up
    time.sleep(0.001)
with open(pipe, "rb") as stream, open(out, "wb") as copy:
    copy.write(stream.read())
"""


@pytest.mark.parametrize("writer", ["sync", "async"])
def test_recording_into_a_named_pipe_reaches_its_reader(tmp_path, commander, writer):
    source = tmp_path / "in.bin"
    source.write_bytes(b"".join(frame_records(300)))
    pipe, copy = tmp_path / "live.pipe", tmp_path / "copy.bin"
    reader = subprocess.Popen([sys.executable, "-c", PIPE_READER, str(pipe), str(copy)])
    try:
        record(source, pipe, writer, fifo=True)
        assert reader.wait(timeout=60) == 0
    finally:
        reader.kill()
    assert stat.S_ISFIFO(os.stat(pipe).st_mode)
    assert copy.read_bytes() == source.read_bytes()


@pytest.mark.parametrize("format_", ["baseband_iq", "baseband_float", "radarframe"])
def test_frames_converted_from_other_formats_are_recorded_and_replay_unchanged(tmp_path, commander, format_):
    (tmp_path / "out").mkdir()
    converted = record(os.path.join(RECORDINGS, format_ + ".bin"), tmp_path / "frames.bin", "async", format_=format_)
    assert converted and all(frame[3] for frame in converted)

    replayed = record(tmp_path / "frames.bin", tmp_path / "out" / "again.bin")

    assert replayed == converted  # time stamps, range information and samples included
    assert files_in(tmp_path / "out") == {"again.bin": (tmp_path / "frames.bin").read_bytes()}


# ---- published split commands --------------------------------------------------------------------

FRAMES = 8


def split_name(start_ms, now_ms):
    """rec_<start as %Y%m%dT%H%M%S UTC>[<elapsed HHMMSS>].bin"""
    elapsed = (now_ms - start_ms) // 1000
    return "rec_%s[%02d%02d%02d].bin" % (time.strftime("%Y%m%dT%H%M%S", time.gmtime(start_ms // 1000)),
                                        elapsed // 3600, elapsed // 60 % 60, elapsed % 60)


def stamped(k):
    """The time-stamped split name of a file starting with record k."""
    return split_name(T0, T0 + 1000 * k)


def split_now(value, section="commands"):
    return {section: {"SplitNow": [value]}}


def split_name_set(name, now=None, section="commands"):
    commands = {"SplitName": [name]}
    if now is not None:
        commands["SplitNow"] = [now]
    return {section: commands}


# what: (SplitManual, {call: [published sets]}, {file: (first record, end record)})
COMMANDS = {
    "a name with a split request": (True, {2: [split_name_set("takeA", 1)]}, {stamped(0): (0, 2), "takeA.bin": (2, 8)}),
    "a name, a split request later": (True, {2: [split_name_set("takeA")], 5: [split_now(1)]},
                                      {stamped(0): (0, 5), "takeA.bin": (5, 8)}),
    "a split request alone": (True, {5: [split_now(1)]}, {stamped(0): (0, 5), stamped(5): (5, 8)}),
    "a second split under the same name": (True, {2: [split_name_set("takeA", 1)], 5: [split_now(1)]},
                                           {stamped(0): (0, 2), "takeA.bin": (2, 5), "takeA_1.bin": (5, 8)}),
    "a request withdrawn before the next record": (True, {3: [split_now(1), split_now(0)]}, {stamped(0): (0, 8)}),
    "a name alone names the first file": (True, {0: [split_name_set("takeA")]}, {"takeA.bin": (0, 8)}),
    "manual splitting off": (False, {2: [split_name_set("takeA", 1)], 5: [split_now(1)]}, {"rec.bin": (0, 8)}),
}


@pytest.mark.parametrize("writer", ["sync", "async"])
@pytest.mark.parametrize("manual, schedule, expected", COMMANDS.values(), ids=COMMANDS.keys())
def test_published_split_commands_take_effect_only_with_manual_splitting(tmp_path, commander, writer, manual,
                                                                        schedule, expected):
    records = frame_records(FRAMES)
    (tmp_path / "in.bin").write_bytes(b"".join(records))
    (tmp_path / "out").mkdir()
    commander.SCHEDULE.update(schedule)

    record(tmp_path / "in.bin", tmp_path / "out" / "rec.bin", writer, manual)

    assert commander.CALLS == list(range(FRAMES))
    assert files_in(tmp_path / "out") == {name: b"".join(records[first:end]) for name, (first, end) in expected.items()}


# Names that would leave the folder or are no single file name (with ".bin", 256 bytes is too long).
ESCAPING = ["../escape", "{outside}", "a/b", "..", ".", "a\\b", "", "n" * 252, "a\0b"]


@pytest.mark.parametrize("name", ESCAPING)
def test_split_name_leaving_the_folder_is_refused_and_the_split_still_happens(tmp_path, commander, capfd, name):
    outside = str(tmp_path / "outside")
    name = name.format(outside=outside)
    records = frame_records(6)
    (tmp_path / "in.bin").write_bytes(b"".join(records))
    (tmp_path / "out").mkdir()
    commander.SCHEDULE[3] = [split_name_set(name, 1)]

    record(tmp_path / "in.bin", tmp_path / "out" / "rec.bin", manual=True)

    captured = capfd.readouterr()
    printed = name.replace("\0", "?")  # the log shows unprintable bytes as '?'
    assert 'fileSink: SplitName "%s" refused' % printed in captured.out + captured.err
    assert files_in(tmp_path / "out") == {stamped(0): b"".join(records[:3]), stamped(3): b"".join(records[3:])}
    assert sorted(os.listdir(tmp_path)) == ["in.bin", "out"]  # nothing beside the folder, "escape" or "outside"
    assert not os.path.exists(outside + ".bin")
