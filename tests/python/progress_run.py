"""Children that do heavy work (builds, configures) with a guard against a hang only: a child is ended
when it has stalled, never because the machine is slow. It has stalled when it wrote nothing and
changed nothing under the folders it works in for `idle` seconds: a loaded machine slows a build
down, but does not stop its output and its objects for minutes."""
import os
import signal
import subprocess
import threading
import time

# A hang, not a slow machine: no line and no new object for ten minutes.
IDLE_SECONDS = 600
# How often the folders are looked at while the child says nothing.
LOOK_SECONDS = 5


class Progress:
    """Whether a child has stalled, from the moments it showed progress (a line, a change of its
    files): stalled once more than `idle` seconds passed since the last of them (or the start)."""

    def __init__(self, idle, start):
        self.idle = idle
        self.last = start
        self._lock = threading.Lock()

    def seen(self, now):
        with self._lock:
            self.last = max(self.last, now)

    def stalled(self, now):
        with self._lock:
            return now - self.last > self.idle


def folder_state(folders):
    """(number of entries, newest modification in ns) of everything under the folders: it changes
    when a file is created, written, renamed or removed there."""
    count, newest = 0, 0
    for folder in folders:
        for path, names, files in os.walk(folder):
            for name in names + files:
                try:
                    stamp = os.lstat(os.path.join(path, name)).st_mtime_ns
                except OSError:
                    continue  # removed while we looked: the count shows it
                count += 1
                newest = max(newest, stamp)
    return count, newest


class Stalled(subprocess.TimeoutExpired):
    """The child wrote nothing and changed nothing under its folders for `idle` seconds."""

    def __init__(self, command, idle, folders, stdout, stderr):
        super().__init__(command, idle, stdout, stderr)
        self.folders = folders

    def __str__(self):
        where = " and changed nothing under " + ", ".join(self.folders) if self.folders else ""
        return "%r wrote nothing%s for %g seconds: ended as hung\n%s%s" % (
            self.cmd, where, self.timeout, self.stdout or "", self.stderr or "")


def _end_session(child):
    try:
        os.killpg(child.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def run(command, watch=(), idle=IDLE_SECONDS, input=None, clock=time.monotonic, **kwargs):
    """subprocess.run(command, capture_output=True, text=True, input=input, **kwargs), but ended
    (with every process it started) only when it stalls: no output and no file created, changed or
    removed under the `watch` folders for `idle` seconds of `clock`. Raises Stalled then, with its
    output."""
    assert "timeout" not in kwargs and "capture_output" not in kwargs
    folders = [str(folder) for folder in watch]
    if input is not None:
        kwargs["stdin"] = subprocess.PIPE
    child = subprocess.Popen(command, stdin=kwargs.pop("stdin", subprocess.DEVNULL),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             start_new_session=True, **kwargs)
    progress = Progress(idle, clock())
    output = {"stdout": [], "stderr": []}

    def read(stream, into):
        for line in iter(stream.readline, ""):
            into.append(line)
            progress.seen(clock())
        stream.close()

    readers = [threading.Thread(target=read, args=(child.stdout, output["stdout"]), daemon=True),
               threading.Thread(target=read, args=(child.stderr, output["stderr"]), daemon=True)]
    for reader in readers:
        reader.start()
    if input is not None:
        child.stdin.write(input)
        child.stdin.close()
    state = folder_state(folders)
    stalled = False
    while True:
        try:
            child.wait(timeout=LOOK_SECONDS)
            break
        except subprocess.TimeoutExpired:
            pass
        now = folder_state(folders)
        if now != state:
            state = now
            progress.seen(clock())
        if progress.stalled(clock()):
            stalled = True
            _end_session(child)
            child.wait()
            break
    # A process the child started may hold its pipes after the child ended: it gets as long as the
    # child had to say something, then ends with the rest of the child's session (the pipes close
    # when the last of them has exited).
    if not stalled:
        for reader in readers:
            reader.join(timeout=idle)
        if any(reader.is_alive() for reader in readers):
            _end_session(child)
    for reader in readers:
        reader.join()
    stdout, stderr = "".join(output["stdout"]), "".join(output["stderr"])
    if stalled:
        raise Stalled(command, idle, folders, stdout, stderr)
    return subprocess.CompletedProcess(command, child.returncode, stdout, stderr)
