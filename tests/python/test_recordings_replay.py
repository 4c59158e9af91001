"""Recordings written by the independent numpy/struct writer (tests/data/recordings/make_recordings.py)
replayed by a tapped fileSource: every tapped frame carries exactly the file's record."""
import importlib.util
import json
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


# Replays the flows named on standard input, one line each ("<flow> <at> <wait>"), in one process.
# At the tapped frame number <at> it prints "@@cut" for the truncating process beside it and, with
# <wait> 1, waits for its "go" before going on; with 0 it goes on at once, so the cut lands at any
# moment of the replay. After each run it prints "@@" and the frames tapped (sequence number and
# CRC-32 of every array's bytes) and what ended the run. Other lines are the run's log.
REPLAYER = r"""
import json, sys, zlib, PyCorvane
for line in sys.stdin:
    flow_path, at, wait = line.split()
    at, wait, tapped = int(at), wait == "1", []
    def tap(node_id, frame):
        crc = 0
        for signal_id in frame.signals:
            arrays = frame.signals[signal_id].arrays
            for array_id in arrays:
                crc = zlib.crc32(memoryview(arrays[array_id].array).cast("B"), crc)
        tapped.append([frame.sequence_number, crc])
        if len(tapped) == at:
            print("@@cut", flush=True)
            if wait:
                assert sys.stdin.readline() == "go\n"
        return True
    flow = PyCorvane.Flow()
    flow.load(flow_path)
    flow.set_output_tap(tap)
    try:
        flow.run()
        error = None
    except PyCorvane.RunError as e:
        error = str(e)
    print("@@" + json.dumps({"frames": tapped, "error": error}), flush=True)
"""


def start_replayer():
    # Its log shares the pipe with the messages, which are read as they come: a pipe of its own
    # left unread would fill up and stop it.
    return subprocess.Popen([sys.executable, "-c", REPLAYER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, env=child_env())


def next_message(replayer, *context):
    """The replayer's next "@@" line without the "@@"; its end (by a signal) fails naming `context`."""
    log = []
    while True:
        line = replayer.stdout.readline()
        if line.startswith("@@"):
            return line[2:].rstrip("\n")
        if not line:
            replayer.stdin.close()
            assert False, (context, "the replaying process ended with", replayer.wait(), "".join(log[-20:]))
        log.append(line)


def next_run(replayer, *context):
    return json.loads(next_message(replayer, *context))


def big_frame(i, rows, columns):
    """Frame i of the independent writer's layout with a [rows, columns] Float array."""
    fb = WRITER.Flatbuffer()
    frame, f = fb.table([(0, "I", i), (1, "Q", 1000 + 10 * i), (4, "off", None)])
    signals, slots = fb.offset_vector(1)
    fb.point(f[4], signals)
    signal, s = fb.table([(0, "I", RADAR_TARN), (1, "off", None)])
    fb.point(slots[0], signal)
    arrays, aslots = fb.offset_vector(1)
    fb.point(s[1], arrays)
    sarray, sa = fb.table([(0, "I", BBIQ_FLOAT32), (1, "off", None)])
    fb.point(aslots[0], sarray)
    varray, va = fb.table([(0, "H", 3), (1, "off", None), (5, "off", None)])
    fb.point(sa[1], varray)
    fb.point(va[1], fb.vector("H", [rows, columns]))
    fb.point(va[5], fb.vector("f", i + numpy.arange(rows * columns, dtype=numpy.float32) / 4096))
    return fb.finish(frame)


def test_a_recording_cut_at_any_moment_of_its_replay_ends_the_run_naming_it_and_never_raises_a_signal(tmp_path):
    # Records of each format, files of about 8 MiB: more than any read-ahead holds.
    signal_frames = [big_frame(i, 4, 2 ** 15) for i in range(16)]  # 512 KiB each
    recordings = {
        "signalframe": signal_frames,
        "baseband_iq": [WRITER.baseband(False, r, 2018) for r in range(520)],
        "baseband_float": [WRITER.baseband(True, r, 2018) for r in range(520)],
        "radarframe": [WRITER.radar_frame(r) for r in range(12000)],
    }
    # Name: format, extra parameters, which of the format's records reach the tap (by index).
    every = lambda i, record: True
    cases = [
        ("signalframe", "", every),
        ("signalframe", "FrameRanges = {2, 9, 11, 100};", lambda i, record: 2 <= i < 9 or i >= 11),
        ("signalframe", "SequenceNumberRanges = {4};", lambda i, record: i >= 4),
        ("signalframe", "TimeStampRanges = {0, 50};", lambda i, record: i < 5),
        ("signalframe", "SyncOffset = 0;", every),
        ("baseband_iq", "", every),
        ("baseband_float", "", every),
        ("radarframe", "", every),
    ]
    replayer = start_replayer()
    try:
        runs = 0
        for case, (format_, extra, selected) in enumerate(cases):
            records = recordings[format_]
            original = b"".join(records)
            ends = numpy.cumsum([len(r) for r in records])
            path = tmp_path / ("%s.bin" % format_)
            tapped = [i for i, r in enumerate(records) if selected(i, r)]  # record indices
            par = tmp_path / ("case%d.par" % case)
            par.write_text('[fileSource.src]\nPath = "%s";\nFormat = "%s";\n%s\n' % (path, format_, extra))
            flow = tmp_path / ("case%d.xml" % case)
            flow.write_text('<graph><processing defaultImpl="CPP"><fileSource.src tapOutput="true"><parameters>'
                            '<file>%s</file></parameters></fileSource.src></processing></graph>' % par)
            path.write_bytes(original)
            replayer.stdin.write("%s 0 1\n" % flow)
            replayer.stdin.flush()
            whole = next_run(replayer, case)
            assert whole["error"] is None, (case, whole["error"])
            frames = whole["frames"]  # [sequence number, CRC] of each tapped frame of the whole file
            assert len(frames) == len(tapped), case
            # At many moments: after `at` tapped frames, cut to nothing, into the record the tap
            # had, to the next record's end and to half; each once while the replay waits and once
            # while it runs on.
            for at in sorted({1, 2, 3, len(frames) // 3, len(frames) // 2, len(frames) - 3} - {0}):
                record = tapped[at - 1]
                for cut in sorted({0, int(ends[record]) - 7, int(ends[record + 1]), len(original) // 2}):
                    for wait in (1, 0):
                        path.write_bytes(original)
                        replayer.stdin.write("%s %d %d\n" % (flow, at, wait))
                        replayer.stdin.flush()
                        assert next_message(replayer, case, at, cut, wait) == "cut"
                        os.truncate(path, cut)
                        if wait:
                            replayer.stdin.write("go\n")
                            replayer.stdin.flush()
                        run = next_run(replayer, case, at, cut, wait)
                        runs += 1
                        # The frames before the cut and those read before it, exactly as written...
                        got = run["frames"]
                        assert len(got) >= at and got == frames[:len(got)], (case, at, cut, wait, len(got))
                        if len(got) == len(frames) and run["error"] is None:
                            # Never with a cut while the tap waits and more than any read-ahead left.
                            assert not wait or len(original) - int(ends[record]) < 2 ** 20, (case, at, cut)
                            continue  # everything was read before the cut landed
                        # ... then the error naming the file and that it shrank.
                        error = run["error"]
                        assert error is not None, (case, at, cut, wait)
                        assert ("Recording is %d bytes now, shorter than when it was opened (%d bytes)"
                                % (cut, len(original))) in error, (case, at, cut, wait, error)
                        assert str(path) in error and "Corrupt" not in error, (case, at, cut, wait, error)
        assert runs >= 200
    finally:
        replayer.stdin.close()
        rest = replayer.stdout.read()
        code = replayer.wait(timeout=120)
    # A signal (SIGBUS) would have ended the process with a negative code.
    assert code == 0, (code, rest[-2000:])


def test_a_recording_that_grows_while_replayed_is_read_as_opened(tmp_path):
    records = [WRITER.signal_frame(i) for i in range(3000)]  # about 100 bytes each: many pages
    path = tmp_path / "growing.bin"
    path.write_bytes(b"".join(records))
    flow = tmp_path / "grow.xml"
    par = tmp_path / "grow.par"
    par.write_text('[fileSource.src]\nPath = "%s";\nFormat = "signalframe";\n' % path)
    flow.write_text('<graph><processing defaultImpl="CPP"><fileSource.src tapOutput="true"><parameters>'
                    '<file>%s</file></parameters></fileSource.src></processing></graph>' % par)
    replayer = start_replayer()
    replayer.stdin.write("%s 10 1\n" % flow)
    replayer.stdin.flush()
    assert next_message(replayer, "grow") == "cut"
    with open(path, "ab") as f:
        f.write(b"".join(records))
    replayer.stdin.write("go\n")
    replayer.stdin.flush()
    run = next_run(replayer, "grow")
    replayer.stdin.close()
    assert replayer.wait(timeout=60) == 0
    assert run["error"] is None
    assert [f[0] for f in run["frames"]] == list(range(3000))
