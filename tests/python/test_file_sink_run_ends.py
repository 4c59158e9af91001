"""A fileSink ends with its run: an interrupt ends the wait for a named pipe's reader, and a run on
a daemon thread ended at interpreter exit still leaves its recording whole.

Both run in child processes: the interrupt goes to the child, and the exit is the child's own. A
child that is signalled installs the default SIGINT handler first: a suite started as a background
job inherits SIGINT ignored, and then the interpreter would not turn the signal into
KeyboardInterrupt.
"""
import os
import signal

import numpy
import pytest

from conftest import SANITIZED_RUN
from flow_kit import (FLOWS, GENERATED_SIGNAL, RF_SAMPLES, fnv1a32, generator_samples, rest_of_output, run_child,
                      start_child)

RECORD_FLOW = os.path.join(FLOWS, "sink", "record.xml")
REPLAY_FLOW = os.path.join(FLOWS, "sink", "replay.xml")
SINK_ID = fnv1a32("fileSink.out")
TRACE = {"CORVANE_REPORTING_LEVEL": "Debug3"}


def record_vars(out, async_, fifo, length=64, frames=0):
    return "length=%d frames=%d out=%s async=%s fifo=%s" % (
        length, frames, out, "true" if async_ else "false", "true" if fifo else "false")


def records_of(data):
    """The size-prefixed records of a "signalframe" file; each must be whole."""
    records, at = [], 0
    while at < len(data):
        assert at + 4 <= len(data), "a torn length prefix at byte %d" % at
        length = int.from_bytes(data[at:at + 4], "little")
        assert at + 4 + length <= len(data), "a torn record at byte %d" % at
        records.append(data[at:at + 4 + length])
        at += 4 + length
    return records


def record_into_pipe_then_interrupt(pipe, async_):
    """Runs the endless recording flow into the FIFO `pipe` in a child, sends it SIGINT once the sink
    has logged the file it opens, and gives the child's output, the return code checked."""
    script = ("import signal\n"
              "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
              "import PyCorvane\n"
              "try:\n"
              "    result = PyCorvane.Flow().run(%r, vars=%r)\n"
              "except KeyboardInterrupt as interrupt:\n"
              "    result = type(interrupt).__name__\n"
              "print('after run', result, flush=True)\n" % (RECORD_FLOW, record_vars(pipe, async_, fifo=True)))
    child = start_child(script, **TRACE)
    try:
        lines = []
        for line in child.stdout:  # the sink logs the file it opens just before it opens it
            lines.append(line)
            if line.startswith("fileSink: recording to "):
                break
        else:
            raise AssertionError("the sink never opened the pipe: %r %r" % (lines, child.stderr.read()))
        child.send_signal(signal.SIGINT)
        out, err = rest_of_output(child)  # the run ends within a poll; the bound is a guard only
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    out = "".join(lines) + out
    assert child.returncode == 0, err
    assert err == ""
    assert "TearDown End: %d" % SINK_ID in out
    assert out.rstrip().endswith("after run KeyboardInterrupt")  # raised once the flow was torn down
    return out


@pytest.mark.parametrize("async_", [False, True], ids=["sync", "async"])
def test_interrupt_ends_the_wait_for_a_fifo_reader(tmp_path, async_):
    # The endless generator keeps the asynchronous writer's flow thread busy until the ring is full;
    # the synchronous writer waits in the first record. Nobody ever reads the pipe.
    out = record_into_pipe_then_interrupt(tmp_path / "live.pipe", async_)
    assert "fileSink: the run stopped before" in out


@pytest.mark.parametrize("async_", [False, True], ids=["sync", "async"])
def test_interrupt_ends_a_write_to_a_fifo_whose_reader_stopped_reading(tmp_path, async_):
    # The reader is there but does not read, and the pipe is full before the sink writes: its first
    # write cannot go on. The write waits in bounded steps that ask for the stop, so the interrupt
    # ends the run instead of leaving the writer in write() for good.
    pipe = tmp_path / "stalled.pipe"
    os.mkfifo(pipe)
    reader = os.open(pipe, os.O_RDONLY | os.O_NONBLOCK)
    filler = os.open(pipe, os.O_WRONLY | os.O_NONBLOCK)
    try:
        while True:
            try:
                os.write(filler, b"\0" * 4096)
            except BlockingIOError:
                break
        out = record_into_pipe_then_interrupt(pipe, async_)
    finally:
        os.close(filler)
        os.close(reader)
    assert "was not reading" in out


# The interpreter ends a daemon thread with a forced unwind from inside native code; gcc 12's
# AddressSanitizer runtime aborts on its own stack bookkeeping there (asan_thread.cpp CHECK), before
# any code of ours runs. The unsanitized pass runs it.
@pytest.mark.skipif(SANITIZED_RUN, reason="AddressSanitizer's runtime aborts when a daemon thread is ended in native code")
def test_recording_of_a_daemon_thread_flow_is_whole_after_interpreter_exit(tmp_path):
    # The interpreter ends the daemon thread inside the tap while the flow runs; the unwind must
    # pass through the run driver and the runner, and the sink, destroyed on the way, writes out
    # what its asynchronous writer holds.
    out = tmp_path / "daemon.bin"
    length, seen = 64, 50
    script = ("import threading\n"
              "import PyCorvane\n"
              "taps = []\n"
              "enough = threading.Event()\n"
              "def tap(node_id, frame):\n"
              "    taps.append(node_id)\n"
              "    if len(taps) == %d:\n"
              "        enough.set()\n"
              "    return True\n"
              "flow = PyCorvane.Flow()\n"
              "flow.load(%r, vars=%r)\n"
              "flow.set_output_tap(tap)\n"
              "threading.Thread(target=flow.run, daemon=True).start()\n"
              "enough.wait()\n"
              "print('exiting', flush=True)\n" % (seen, RECORD_FLOW, record_vars(out, True, fifo=False, length=length)))
    child = run_child(script)
    assert (child.returncode, child.stderr) == (0, "")
    assert child.stdout.endswith("exiting\n")

    records = records_of(out.read_bytes())
    # The tap sees a frame before the sink does: every frame before the tap call that was ended
    # reached the file.
    assert len(records) >= seen - 1
    import PyCorvane
    replayed = []

    def tap(node_id, frame):
        replayed.append(numpy.array(frame[GENERATED_SIGNAL][RF_SAMPLES]).tolist())
        return True

    flow = PyCorvane.Flow()
    flow.load(REPLAY_FLOW, vars="recording=%s" % out)
    flow.set_output_tap(tap)
    assert flow.run() is None
    assert replayed == [generator_samples(n, length) for n in range(len(records))]


RELAYED_FLOW = os.path.join(FLOWS, "sink", "relayed.xml")


# Runs in the sanitized pass too: there the binding layer checks that no reference count is touched
# without the interpreter lock, which the way out of the ended thread did (the child aborted with
# "FATAL: exception not rethrown").
def test_a_daemon_thread_flow_with_a_python_node_ends_at_interpreter_exit_touching_no_python(tmp_path):
    # The interpreter ends the daemon thread inside the Python node's process: the unwind passes the
    # node and the flow, the sink writes out what it holds, and no Python object is touched.
    out = tmp_path / "relayed.bin"
    length, seen = 64, 50
    script = ("import threading\n"
              "import PyCorvane\n"
              "from pynodes import keepers\n"
              "keepers.ENOUGH = %d\n"
              "flow = PyCorvane.Flow()\n"
              "flow.load(%r, vars=%r)\n"
              "threading.Thread(target=flow.run, daemon=True).start()\n"
              "keepers.ENTERED.wait()\n"
              "print('exiting', flush=True)\n" % (seen, RELAYED_FLOW, record_vars(out, True, fifo=False, length=length)))
    # What the ended call held (the node's class instance and its callables) is left to the process
    # end on purpose: giving it back needs the lock. The leak check would count it.
    no_leak_check = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"} if SANITIZED_RUN else {}
    child = run_child(script, **no_leak_check)
    assert (child.returncode, child.stderr) == (0, "")
    assert child.stdout.endswith("exiting\n")

    records = records_of(out.read_bytes())
    assert len(records) >= seen - 1
    import PyCorvane
    replayed = []

    def tap(node_id, frame):
        replayed.append(numpy.array(frame[GENERATED_SIGNAL][RF_SAMPLES]).tolist())
        return True

    flow = PyCorvane.Flow()
    flow.load(REPLAY_FLOW, vars="recording=%s" % out)
    flow.set_output_tap(tap)
    flow.run()
    assert replayed == [generator_samples(n, length) for n in range(len(records))]
