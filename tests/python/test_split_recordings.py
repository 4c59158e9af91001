"""A splitting fileSink's files, replayed from their folder by a fileSource, come back in the order
they were recorded, also past ten files within one second; and a split file never replaces a file
that is there, whether an earlier run of the process or another process recording at the same
time made it."""
import importlib.util
import os
import subprocess
import sys

import numpy
import pytest

import PyCorvane
from flow_kit import FLOWS, child_env
from frame_kit import records_of

HERE = os.path.dirname(os.path.abspath(__file__))
RECORD_FLOW = os.path.join(HERE, "..", "data", "flows", "integration", "split_recordings", "record.xml")
REPLAY_FLOW = os.path.join(FLOWS, "sink", "replay.xml")
RECORDINGS = os.path.join(HERE, "..", "data", "recordings")

T0 = 1706745599000  # 2024-01-31T23:59:59Z, in ms
FRAMES = 40
FIRST_FILE = "x_20240131T235959[000000].bin"


def load_writer():
    desc = importlib.util.spec_from_file_location("make_recordings", os.path.join(RECORDINGS, "make_recordings.py"))
    module = importlib.util.module_from_spec(desc)
    desc.loader.exec_module(module)
    return module


WRITER = load_writer()


def recording(first_sequence):
    """FRAMES frames of 512 KiB and a little more, sequence numbers from `first_sequence`, all
    stamped T0: every second one takes a file past 1 MiB, and all files are named in one second."""
    values = numpy.arange(4 * 32768, dtype=numpy.float32)
    return b"".join(WRITER.signal_frame(first_sequence + i, values, timestamp=T0, shape=(4, 32768))
                    for i in range(FRAMES))


def record_vars(recording, out, async_):
    return "recording=%s out=%s async=%s" % (recording, out, "true" if async_ else "false")


def replayed(folder):
    """The sequence numbers a fileSource plays from `folder`, in order."""
    flow = PyCorvane.Flow()
    flow.load(REPLAY_FLOW, vars="recording=%s" % folder)
    sequences = []
    flow.set_output_tap(lambda node_id, frame: sequences.append(frame.sequence_number) or True)
    assert flow.run() is None
    return sequences


@pytest.mark.parametrize("async_", [False, True], ids=["sync", "async"])
def test_twenty_files_within_one_second_replay_in_the_order_recorded(tmp_path, async_):
    (tmp_path / "in.bin").write_bytes(recording(0))
    (tmp_path / "out").mkdir()

    PyCorvane.Flow().run(RECORD_FLOW, vars=record_vars(tmp_path / "in.bin", tmp_path / "out" / "x.bin", async_))

    names = os.listdir(tmp_path / "out")
    assert len(names) == FRAMES // 2 and FIRST_FILE in names and FIRST_FILE.replace(".bin", "_19.bin") in names
    assert replayed(tmp_path / "out") == list(range(FRAMES))


# A child that records once the test tells it to, so that two record at once.
RECORD_WHEN_TOLD = """
import sys
import PyCorvane
flow = PyCorvane.Flow()
flow.load(sys.argv[1], vars=sys.argv[2])
print("ready", flush=True)
sys.stdin.readline()
flow.run()
print("recorded", flush=True)
"""


def one_run_after_another(runs):
    for variables in runs:
        PyCorvane.Flow().run(RECORD_FLOW, vars=variables)


def two_processes_at_once(runs):
    children = [subprocess.Popen([sys.executable, "-c", RECORD_WHEN_TOLD, RECORD_FLOW, variables],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 env=child_env()) for variables in runs]
    try:
        for child in children:
            assert child.stdout.readline() == "ready\n", child.stderr.read()
        for child in children:
            child.stdin.write("go\n")
            child.stdin.flush()
        for child in children:
            out, err = child.communicate(timeout=120)  # a bound only
            assert child.returncode == 0 and out == "recorded\n", err
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait()


# Both runs record the same time stamps into the same folder: the second one's names are the first
# one's, made while the first one's files are on disk (or being written).
@pytest.mark.parametrize("runs", [one_run_after_another, two_processes_at_once])
def test_runs_within_one_second_keep_each_others_files(tmp_path, runs):
    firsts = (0, 100)
    (tmp_path / "out").mkdir()
    for first in firsts:
        (tmp_path / ("in%d.bin" % first)).write_bytes(recording(first))

    runs([record_vars(tmp_path / ("in%d.bin" % first), tmp_path / "out" / "x.bin", first == 100) for first in firsts])

    files = {name: records_of((tmp_path / "out" / name).read_bytes()) for name in os.listdir(tmp_path / "out")}
    assert len(files) == 2 * FRAMES // 2
    recorded = {first: records_of(recording(first)) for first in firsts}
    kept = sorted(record for records in files.values() for record in records)
    assert kept == sorted(recorded[0] + recorded[100])
    # Each file holds records of one run, and each run's files replay in its order.
    for name, records in files.items():
        assert any(set(records) <= set(recorded[first]) for first in firsts), name
    played = replayed(tmp_path / "out")
    for first in firsts:
        assert [n for n in played if first <= n < first + FRAMES] == list(range(first, first + FRAMES))
    if runs is one_run_after_another:
        assert played == list(range(FRAMES)) + list(range(100, 100 + FRAMES))
