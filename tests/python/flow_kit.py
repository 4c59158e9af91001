"""Flow fixtures of the Python tests and a runner for scripts that must run in a process of their own."""
import json
import os
import shutil
import signal
import subprocess
import sys
import threading

from conftest import interpreter_env
from frame_kit import fnv1a32

FLOWS = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", "data", "flows", "python"))

MAIN_FLOW = os.path.join(FLOWS, "main", "flow.xml")
MAIN_SCOPE = os.path.join(FLOWS, "main", "scope.xml")
MAIN_VARS = "mode=Continue wait=1"
WAIT_ID = fnv1a32("wait.w")

GENERATOR_FLOW = os.path.join(FLOWS, "generator", "tapped-root.xml")


def graph_text(nodes, connections, default_impl="CPP"):
    """A flow file's text: the node elements (a list, or their text) and the connections' text."""
    if not isinstance(nodes, str):
        nodes = "\n    ".join(nodes)
    return ("<graph>\n  <processing defaultImpl=\"%s\">\n    %s\n  </processing>\n"
            "  <connections>%s</connections>\n</graph>\n" % (default_impl, nodes, connections))
FORWARDED_FLOW = os.path.join(FLOWS, "generator", "forwarded.xml")
GENERATOR_ID = fnv1a32("generator.g")
PASSTHROUGH_ID = fnv1a32("passthrough.p")
GENERATED_SIGNAL = fnv1a32("generated")
RF_SAMPLES = fnv1a32("rf_float32")

BUILDUP_FAILURE_FLOW = os.path.join(FLOWS, "failures", "buildup-failure.xml")
MISSING_RECORDING_FLOW = os.path.join(FLOWS, "failures", "missing-recording.xml")
BAD_MODE_FLOW = os.path.join(FLOWS, "failures", "bad-mode.xml")


def generator_sample(n, i):
    """Element i of the generator's frame n: float(n + i) * 0.01, in float arithmetic as the node computes it."""
    import numpy
    return numpy.float32(n + i) * numpy.float32(0.01)


def generator_samples(n, length):
    """The RF samples of the generator's frame n as nested lists, [2, length]."""
    return [[float(generator_sample(n, row * length + i)) for i in range(length)] for row in range(2)]


def generator_vars(length, frames):
    return "length=%d frames=%d" % (length, frames)


def copy_flows(name, destination):
    """A copy of one fixture folder, for tests that write next to the flow file."""
    target = os.path.join(str(destination), name)
    shutil.copytree(os.path.join(FLOWS, name), target)
    return target


def module_dir():
    import PyCorvane
    return os.path.dirname(PyCorvane.__file__)


def child_env(**variables):
    env = interpreter_env()
    here = os.path.dirname(os.path.abspath(__file__))
    env["PYTHONPATH"] = os.pathsep.join([module_dir(), here] + [p for p in [env.get("PYTHONPATH")] if p])
    env.update(variables)
    return env


def run_child(script, timeout=60, **variables):
    """Runs `script` in a fresh interpreter that imports the module under test; gives the finished process."""
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=timeout,
                          env=child_env(**variables))


LOAD_AND_RUN = r"""
import json, sys
import PyCorvane
flow = PyCorvane.Flow()
try:
    flow.load(sys.argv[1], **json.loads(sys.argv[2]))
except RuntimeError as error:
    print("REFUSED " + str(error))
    raise SystemExit(0)
print("LOADED", flush=True)
flow.run()
print("RAN")
"""


def load_and_run_in_child(flow_file, keywords=None, timeout=60):
    """The lines a fresh interpreter prints loading `flow_file` (with the load's `keywords`) and running
    it: "REFUSED <text>" for a refused load, else "LOADED" and, once the run ends, "RAN". A run that
    does not end within `timeout` seconds fails the test instead of holding it up."""
    import pytest
    script = LOAD_AND_RUN.replace("sys.argv[1]", repr(str(flow_file))).replace(
        "sys.argv[2]", repr(json.dumps(keywords or {})))
    try:
        child = run_child(script, timeout=timeout)
    except subprocess.TimeoutExpired as expired:
        pytest.fail("the flow was taken and its run did not end: %s" % (expired.stdout or b"").decode(errors="replace"))
    assert child.returncode == 0, child.stdout + child.stderr
    return child.stdout.splitlines()


def named_runs_in_child(module, runs_variable, runs, timeout=600, **variables):
    """Runs `module`.main() in a fresh interpreter with the names of `runs` in the variable
    `runs_variable`; each run prints a line "RUN <json>" holding its "name". Gives ({name: result},
    the finished process), after checking that the child ended well and every run reported."""
    child = run_child("import %s\n%s.main()\n" % (module, module), timeout=timeout,
                      **{runs_variable: " ".join(runs)}, **variables)
    assert child.returncode == 0, child.stdout + child.stderr
    results = {}
    for line in child.stdout.splitlines():
        if line.startswith("RUN "):
            result = json.loads(line[4:])
            results[result["name"]] = result
    assert sorted(results) == sorted(runs), child.stdout + child.stderr
    return results, child


def rest_of_output(child, timeout=60):
    """What `child` still writes to its stdout and stderr pipes until it ends: (out, err).

    Use it instead of communicate() once lines have been read from child.stdout: reading a line
    takes more of the pipe into the file object's buffer, and communicate() reads the pipe around
    that buffer, so the lines waiting there would be lost. A child still running after `timeout`
    seconds (a safety bound only) is killed and subprocess.TimeoutExpired raised."""
    streams = {"out": child.stdout, "err": child.stderr}
    read = {}

    def drain(name):
        with streams[name]:
            read[name] = streams[name].read()
    readers = [threading.Thread(target=drain, args=(name,), daemon=True) for name in streams]
    for reader in readers:
        reader.start()
    for reader in readers:
        reader.join(timeout)  # each stream ends when the child does: one bound covers both
    try:
        if any(reader.is_alive() for reader in readers):
            raise subprocess.TimeoutExpired(child.args, timeout)
        child.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()
        raise
    return read["out"], read["err"]


# A process started where SIGINT is ignored (a background job of a non-interactive shell, nohup)
# passes that on to its children, and an interpreter that starts with SIGINT ignored installs no
# KeyboardInterrupt handler: an interrupt sent to it would be dropped. Children that a test
# interrupts put the handler back first.
RESTORE_SIGINT = "import signal\nsignal.signal(signal.SIGINT, signal.default_int_handler)\n"


def start_child(script, **variables):
    """Starts `script` like run_child without waiting for it; the child takes SIGINT as KeyboardInterrupt
    whatever the disposition the test run was started with."""
    return subprocess.Popen([sys.executable, "-c", RESTORE_SIGINT + script], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=child_env(**variables))


def interrupt_at(child, marker, waited_for):
    """Reads `child`'s stdout up to the line `marker`, sends SIGINT, and returns all it wrote, (out, err);
    a child that ends before it writes the line fails the test naming `waited_for`. The child is
    killed if anything goes wrong on the way."""
    try:
        lines = []
        for line in child.stdout:
            lines.append(line)
            if line.strip() == marker:
                break
        else:
            raise AssertionError("%s: %r %r" % (waited_for, lines, child.stderr.read()))
        child.send_signal(signal.SIGINT)
        out, err = rest_of_output(child)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    return "".join(lines) + out, err


def run_interleaved(target, seeds):
    """Runs target(seed) for every seed, each on a thread of its own, all at once, with the interpreter
    switching between threads as often as it can; returns when every thread has ended."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=target, args=(seed,)) for seed in seeds]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(interval)
