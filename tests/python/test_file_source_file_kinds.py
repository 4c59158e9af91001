"""A fileSource plays regular files only: a named pipe (with no writer, whose open would wait for
ever), a device or a socket given as its Path, or found where a listed recording was, is refused at
build-up naming the node and the file; one inside a folder given as its Path is passed over.

Each case runs in a child with a bound, so that a source that waits fails the test instead of
holding it."""
import os
import socket

import pytest

from flow_kit import FLOWS, run_child
from frame_kit import fnv1a32

REPLAY_FLOW = os.path.join(FLOWS, "sink", "replay.xml")
SOURCE = "fileSource node %d (fileSource.src)" % fnv1a32("fileSource.src")
RECORDING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "recordings", "signalframe.bin")

# Loads the replay flow for argv[1]; argv[2], when given, is made a named pipe between the load and
# the run. Prints the sequence numbers played, or the error.
PLAY = """
import os, sys
import PyCorvane
flow = PyCorvane.Flow()
flow.load(%r, vars="recording=" + sys.argv[1])
if len(sys.argv) > 2:
    os.remove(sys.argv[2])
    os.mkfifo(sys.argv[2])
played = []
flow.set_output_tap(lambda node_id, frame: played.append(frame.sequence_number) or True)
try:
    flow.run()
    print("played", played)
except PyCorvane.RunError as error:
    print("refused", error)
""" % REPLAY_FLOW


def play(*arguments):
    script = "import sys\nsys.argv[1:] = %r\n" % [str(a) for a in arguments] + PLAY
    child = run_child(script, timeout=60)  # a bound only: a wait for a writer would never end
    assert child.returncode == 0, child.stderr
    return child.stdout.strip().splitlines()[-1]


def a_pipe(folder):
    os.mkfifo(folder / "live.bin")
    return folder / "live.bin", "Not a regular file but a named pipe (FIFO)"


def a_socket(folder):
    bound = socket.socket(socket.AF_UNIX)
    bound.bind(str(folder / "live.bin"))
    bound.close()  # the socket file stays
    return folder / "live.bin", "Not a regular file but a socket"


def a_device(folder):
    return "/dev/null", "Not a regular file but a character device"


@pytest.mark.parametrize("make", [a_pipe, a_socket, a_device], ids=["named pipe", "socket", "device"])
def test_a_path_that_is_no_regular_file_is_refused_at_build_up_naming_the_node_and_file(tmp_path, make):
    path, why = make(tmp_path)
    outcome = play(path)
    assert outcome.startswith("refused File error: ") and why in outcome and SOURCE in outcome, outcome
    assert outcome.endswith(": " + str(path))


def test_a_recording_replaced_by_a_named_pipe_after_the_load_is_refused(tmp_path):
    # The folder is listed at the load, the files are opened when the run builds up.
    for name in ("a.bin", "b.bin"):
        with open(RECORDING, "rb") as original, open(tmp_path / name, "wb") as copy:
            copy.write(original.read())
    outcome = play(tmp_path, tmp_path / "a.bin")
    assert "Not a regular file but a named pipe (FIFO)" in outcome and SOURCE in outcome, outcome
    assert outcome.endswith(": " + str(tmp_path / "a.bin"))


def test_a_named_pipe_inside_a_folder_is_passed_over(tmp_path):
    with open(RECORDING, "rb") as original, open(tmp_path / "a.bin", "wb") as copy:
        copy.write(original.read())
    os.mkfifo(tmp_path / "b.bin")
    assert play(tmp_path) == "played [0, 1, 2, 3, 4]"
