"""The guard of the children that do heavy work (progress_run): a child is ended when it stalls, with
every process it started, and never for the time it takes while it shows progress."""
import itertools
import os
import select
import sys
import threading

import pytest

import progress_run


@pytest.mark.parametrize("moments, stalled_at", [
    # A build that takes an hour on a loaded machine, a line every two minutes: never stalled.
    ([120 * n for n in range(31)], None),
    # Files that change every nine minutes of a 4-hour run.
    ([540 * n for n in range(27)], None),
    # Output, then nothing for more than ten minutes.
    ([0, 10, 20], 621),
    # Nothing from the start.
    ([], 601),
])
def test_a_child_has_stalled_only_after_ten_minutes_without_progress(moments, stalled_at):
    progress = progress_run.Progress(progress_run.IDLE_SECONDS, start=0)
    end = (moments[-1] if moments else 0) + progress_run.IDLE_SECONDS
    for at in moments:
        # Seen out of order (the readers and the folder look run apart): the latest counts.
        progress.seen(at)
        progress.seen(at - 5)
        assert not progress.stalled(at)
    assert not progress.stalled(end)
    if stalled_at is None:
        return
    assert progress.stalled(stalled_at)
    assert not progress.stalled(stalled_at - 1)


def test_a_finished_child_gives_what_subprocess_run_gives(tmp_path):
    script = "import sys\nprint(sys.stdin.read().upper())\nprint('to stderr', file=sys.stderr)\nsys.exit(3)"
    done = progress_run.run([sys.executable, "-c", script], input="some input\n", cwd=str(tmp_path),
                            watch=[tmp_path])
    assert (done.returncode, done.stdout, done.stderr) == (3, "SOME INPUT\n\n", "to stderr\n")


def test_a_change_under_a_watched_folder_is_progress(tmp_path):
    before = progress_run.folder_state([tmp_path])
    (tmp_path / "a").mkdir()
    created = progress_run.folder_state([tmp_path])
    (tmp_path / "a" / "object.o").write_bytes(b"1")
    written = progress_run.folder_state([tmp_path])
    os.utime(tmp_path / "a" / "object.o", ns=(0, 4 * 10**18))
    touched = progress_run.folder_state([tmp_path])
    (tmp_path / "a" / "object.o").unlink()
    removed = progress_run.folder_state([tmp_path])
    states = [before, created, written, touched, removed]
    assert len(set(states)) == len(states)


def test_a_hung_child_and_what_it_started_are_ended_with_their_output(tmp_path, monkeypatch):
    monkeypatch.setattr(progress_run, "LOOK_SECONDS", 0.1)
    # The child starts a grandchild that holds the pipes too, says it is ready on a pipe of its own,
    # and then both wait for input that never comes. The guard's clock stands still until the child
    # is ready and then moves past the idle time at every look, so the child stalls once it waits.
    ready_read, ready_write = os.pipe()
    input_read, input_write = os.pipe()
    script = ("import os, subprocess, sys\n"
              "grandchild = subprocess.Popen([sys.executable, '-c', 'import sys; sys.stdin.read()'])\n"
              "print(grandchild.pid, flush=True)\n"
              "print('working', file=sys.stderr, flush=True)\n"
              "os.write(%d, b'r')\n"
              "os.read(0, 1)\n" % ready_write)
    ready = threading.Event()
    waiter = threading.Thread(target=lambda: os.read(ready_read, 1) and ready.set(), daemon=True)
    waiter.start()
    moments = itertools.count(0, 11)

    def clock():
        return next(moments) if ready.is_set() else 0

    try:
        with pytest.raises(progress_run.Stalled) as stalled:
            progress_run.run([sys.executable, "-c", script], watch=[tmp_path], idle=10, clock=clock,
                             stdin=input_read, pass_fds=[ready_write])
    finally:
        for fd in (ready_read, ready_write, input_read, input_write):
            os.close(fd)
    grandchild = int(stalled.value.stdout.split()[0])
    assert stalled.value.stderr == "working\n"
    assert "wrote nothing and changed nothing under %s for 10 seconds: ended as hung" % tmp_path in str(stalled.value)
    # Ended: its pipes closed, so it is exiting. A process closes its files before it becomes a zombie,
    # so its state may still read as running for a moment: wait for the end itself on a pidfd, which
    # turns readable once the process has terminated (the bound is for a grandchild never ended).
    try:
        pidfd = os.pidfd_open(grandchild)
    except ProcessLookupError:
        return  # gone and reaped already
    try:
        assert select.select([pidfd], [], [], 120)[0], "the grandchild %d is still running" % grandchild
    finally:
        os.close(pidfd)
