"""Recordings written by the independent numpy/struct writer (tests/data/recordings/make_recordings.py)
replayed by a tapped fileSource: every tapped frame carries exactly the file's record."""
import importlib.util
import os
import subprocess
import sys
import time

import numpy

import PyCorvane
from flow_kit import child_env
from frame_kit import fnv1a32

HERE = os.path.dirname(os.path.abspath(__file__))
REPLAY_FLOW = os.path.join(HERE, "..", "data", "flows", "integration", "recordings_replay", "replay.xml")
SOURCE_ID = fnv1a32("fileSource.src")

RADAR_TARN = 0x5AF51478  # signal of every replayed record
BBIQ_FLOAT32 = 0x781AC48B  # its array


def load_writer():
    path = os.path.join(HERE, "..", "data", "recordings", "make_recordings.py")
    desc = importlib.util.spec_from_file_location("make_recordings", path)
    module = importlib.util.module_from_spec(desc)
    desc.loader.exec_module(module)
    return module


WRITER = load_writer()


def float_bits(count, seed):
    """`count` float32 bit patterns: random words mixed with NaNs with payloads, both zeros,
    denormals and infinities, which only a bit-exact copy keeps."""
    rng = numpy.random.default_rng(seed)
    bits = rng.integers(0, 2 ** 32, size=count, dtype=numpy.uint64).astype(numpy.uint32)
    specials = numpy.array([0x7FC12345, 0xFFA00001, 0x80000000, 0x00000000, 0x00000001, 0x807FFFFF, 0x7F800000,
                            0xFF800000], dtype=numpy.uint32)
    bits[::5] = specials[numpy.arange(len(bits[::5])) % len(specials)]
    return bits


class Taps:
    """Copies what the tap hands over (its views expire with the call): the node id, the header
    fields, every signal's arrays and the state changes' parameters."""

    def __init__(self):
        self.frames = []

    def __call__(self, node_id, frame):
        signals = {}
        for signal_id in frame.signals:
            arrays = frame.signals[signal_id].arrays
            signals[signal_id] = {array_id: numpy.array(arrays[array_id].array) for array_id in arrays}
        changes = None
        state_changes = getattr(frame, "state_changes", None)  # an attribute only when the frame has it
        if state_changes is not None:
            sections = state_changes.array
            changes = {section_id: {name: numpy.array(sections[section_id].parameters[name].values)
                                    for name in sections[section_id].parameters}
                       for section_id in sections}
        self.frames.append({"node": node_id, "sequence_number": frame.sequence_number, "timestamp": frame.timestamp,
                            "tag": frame.tag, "signals": signals, "state_changes": changes})
        return True


def replay(recording, format_):
    flow = PyCorvane.Flow()
    flow.load(REPLAY_FLOW, vars="recording=%s format=%s" % (recording, format_))
    taps = Taps()
    flow.set_output_tap(taps)
    assert flow.run() is None
    return taps.frames


def only_array(frame):
    assert list(frame["signals"]) == [RADAR_TARN]
    assert list(frame["signals"][RADAR_TARN]) == [BBIQ_FLOAT32]
    return frame["signals"][RADAR_TARN][BBIQ_FLOAT32]


def test_thousand_signalframe_records_replay_bit_for_bit(tmp_path):
    frames = 1000
    values = float_bits(8 * frames, seed=11).reshape(frames, 8)
    path = tmp_path / "thousand.bin"
    records = [WRITER.signal_frame(i, values[i].view(numpy.float32)) for i in range(frames)]
    path.write_bytes(b"".join(records))
    assert path.stat().st_size == sum(len(record) for record in records)

    tapped = replay(str(path), "signalframe")

    assert len(tapped) == frames
    for i, frame in enumerate(tapped):
        assert (frame["node"], frame["sequence_number"], frame["timestamp"], frame["tag"]) == (
            SOURCE_ID, i, 1000 + 10 * i, 0), i
        assert frame["state_changes"] is None, i
        array = only_array(frame)
        assert (array.dtype, array.shape) == (numpy.float32, (2, 4)), i
        assert array.view(numpy.uint32).ravel().tolist() == values[i].tolist(), i


def test_baseband_iq_samples_replay_bit_for_bit(tmp_path):
    # Records of 3, 3, 700, 700 and 1 range bins: the range information comes with every change.
    bins = [3, 3, 700, 700, 1]
    samples = [float_bits(2 * n, seed=100 + r) for r, n in enumerate(bins)]
    path = tmp_path / "baseband.bin"
    path.write_bytes(b"".join(WRITER.baseband(False, r, n, samples[r].view(numpy.float32))
                              for r, n in enumerate(bins)))

    before = time.time() * 1000
    tapped = replay(str(path), "baseband_iq")
    after = time.time() * 1000

    assert len(tapped) == len(bins)
    for r, (frame, n) in enumerate(zip(tapped, bins)):
        assert (frame["node"], frame["sequence_number"], frame["tag"]) == (SOURCE_ID, 7 + r, 0), r
        assert before - 1000 <= frame["timestamp"] <= after + 1000, r  # stamped when read, in ms
        array = only_array(frame)
        assert (array.dtype, array.shape) == (numpy.float32, (2, n)), r
        # I values in row 0, Q values in row 1, exactly as stored.
        assert array.view(numpy.uint32).ravel().tolist() == samples[r].tolist(), r

        changes = frame["state_changes"]
        if r > 0 and bins[r - 1] == n:
            assert changes is None, r
            continue
        assert changes is not None and len(changes) == 1, r
        (parameters,) = changes.values()
        assert parameters[fnv1a32("NumberOfBins")].tolist() == [n], r
        assert parameters[fnv1a32("BinLength")].tolist() == [numpy.float32(0.0714)], r
        assert parameters[fnv1a32("RangeOffset")].tolist() == [numpy.float32(0.25 * r)], r


# Replays argv[1] and, in the tap of frame argv[2], truncates the file to argv[3] bytes or, for
# "grow", appends a copy of its records; prints the number of tapped frames once the run ends (a
# failed run prints what ended it on standard error and raises RunError).
CHANGE_WHILE_REPLAYED = r"""
import os, sys, PyCorvane
path, at, change = sys.argv[1], int(sys.argv[2]), sys.argv[3]
count = 0
def tap(node_id, frame):
    global count
    count += 1
    if count == at:
        if change == "grow":
            with open(path, "rb") as f:
                records = f.read()
            with open(path, "ab") as f:
                f.write(records)
        else:
            os.truncate(path, int(change))
    return True
flow = PyCorvane.Flow()
flow.load(sys.argv[4], vars="recording=%s format=signalframe" % path)
flow.set_output_tap(tap)
try:
    flow.run()
except PyCorvane.RunError:
    print("run failed", flush=True)
print("frames %d" % count, flush=True)
"""


def test_a_recording_cut_short_while_replayed_is_an_error_naming_it_and_one_that_grows_is_read_as_opened(tmp_path):
    frames = 3000  # about 100 bytes each: many pages
    path = tmp_path / "changing.bin"
    records = [WRITER.signal_frame(i) for i in range(frames)]
    original = b"".join(records)
    size = len(original)
    cases = {
        "cut to nothing": str(0),  # every later page lies past the end: SIGBUS on touching one
        "cut to one page and a bit": str(4096 + 50),
        "cut to half": str(size // 2),
        "grow": "grow",
    }
    for name, change in cases.items():
        path.write_bytes(original)
        child = subprocess.run([sys.executable, "-c", CHANGE_WHILE_REPLAYED, str(path), "10", change, REPLAY_FLOW],
                               capture_output=True, text=True, env=child_env(), timeout=300)
        if change == "grow":
            assert (child.returncode, child.stderr) == (0, ""), name
            assert child.stdout.splitlines()[-1] == "frames %d" % frames, name
            continue
        # The run reports the error and ends after the records that lie whole before the cut (or
        # were read before it); never a signal.
        assert child.returncode == 0, (name, child.returncode, child.stderr)
        whole = sum(1 for end in numpy.cumsum([len(r) for r in records]) if end <= int(change))
        assert child.stdout.splitlines()[-2:] == ["run failed", "frames %d" % max(10, whole)], name
        assert "shorter than when it was opened (%d bytes)" % size in child.stderr, (name, child.stderr)
        assert "Recording is %s bytes now" % change in child.stderr, (name, child.stderr)
        assert str(path) in child.stderr, (name, child.stderr)
        assert "Corrupt" not in child.stderr, (name, child.stderr)
