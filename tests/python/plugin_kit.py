"""Node plug-ins in the Python tests: the plug-ins of the build tree (plugins/<Name>/, built into
<build>/plugins/<Name>/), the copy-me plug-in examples/plugin, and child interpreters that load them.

The module loads plug-ins once, at import, from the folders of CORVANE_NODE_PATH, and the module of
the test run loads none: a test that needs a plug-in runs its flow in a child interpreter with the
plug-in's folder on that path (`run_with_plugins`). Every such test carries `requires_plugins`
(skipped in a tree configured with -DCORVANE_PLUGINS=OFF); the sanitizer tree builds the plug-ins
too, so they run under the sanitizers in that run. The copy-me example is built in build/ only: its
tests carry `requires_example_plugin` as well."""
import contextlib
import json
import os
import shutil
import socket
import subprocess
import sys

import pytest

from conftest import BUILD_DIR, SANITIZED_RUN, SANITIZER_PRELOAD
from frame_kit import fnv1a32
import progress_run

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
EXAMPLE_PLUGIN = os.path.join(ROOT, "examples", "plugin")
# The example as the build tree builds it (tests/CMakeLists.txt) and its library's name.
EXAMPLE_NODES_DIR = os.path.join(os.path.abspath(BUILD_DIR), "examples", "plugin", "Nodes")  # children run elsewhere
EXAMPLE_LIBRARY = "example_nodes.so"


def cached(name, build_dir=BUILD_DIR):
    """A value of a build tree's CMake cache, or None."""
    with open(os.path.join(build_dir, "CMakeCache.txt")) as cache:
        for line in cache:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    return None


def cache_results(log_path):
    """(objects taken from the cache, objects compiled) by the compiles that a ccache log
    (CCACHE_LOGFILE) recorded."""
    taken = compiled = 0
    with open(log_path, errors="replace") as log:
        for line in log:
            if line.endswith(("Result: direct_cache_hit\n", "Result: preprocessed_cache_hit\n")):
                taken += 1
            elif line.endswith("Result: cache_miss\n"):
                compiled += 1
    return taken, compiled


def _plugins_skipped():
    if (cached("CORVANE_PLUGINS") or "ON").upper() in ("OFF", "FALSE", "0", "NO"):
        return "%s is configured with -DCORVANE_PLUGINS=OFF" % BUILD_DIR
    return None


requires_plugins = pytest.mark.skipif(_plugins_skipped() is not None, reason=_plugins_skipped() or "")
# The copy-me example and the checks of how plug-ins are built: build/ only (tests/CMakeLists.txt).
requires_example_plugin = pytest.mark.skipif(SANITIZED_RUN, reason="the example plug-in is built in build/ only "
                                                                   "(sanitizer run)")


def tree_plugins():
    """The plug-ins the build tree builds, from <build>/plugins/plugins.txt (cmake/plugin_kit.cmake):
    {name: {"install": folder under the package, "library": path, "source": folder}}."""
    plugins = {}
    listing_path = os.path.join(BUILD_DIR, "plugins", "plugins.txt")
    if not os.path.isfile(listing_path):
        return plugins
    with open(listing_path) as listing:
        for line in listing.read().splitlines():
            name, install, library, source = line.split("\t")
            plugins[name] = {"install": install, "library": library, "source": source}
    return plugins


def plugin_folder(name):
    """The folder of the build tree's plug-in `name`, for CORVANE_NODE_PATH (the test carries
    `requires_plugins`); fails when the tree has no such plug-in."""
    plugins = tree_plugins()
    assert name in plugins, "no plug-in %s in %s (plugins: %s)" % (name, BUILD_DIR, sorted(plugins))
    return os.path.dirname(plugins[name]["library"])


def run_with_plugins(script, folders, python_path=None, env=None, level=None, cwd=None, timeout=120, args=(),
                     command_prefix=None):
    """Runs `script` in a child interpreter whose module loads the plug-ins of `folders`; asserts that
    it exited with 0 and gives the finished process (text output). `python_path`: where the module is
    (default: the build tree's); `level`: CORVANE_REPORTING_LEVEL (default: unset); `args`: the
    script's sys.argv[1:]; `command_prefix`: a program that runs the interpreter (such as xvfb-run)."""
    env = dict(os.environ if env is None else env)
    env.pop("LD_PRELOAD", None)
    here = os.path.dirname(os.path.abspath(__file__))
    module = str(python_path) if python_path else os.path.join(os.path.abspath(BUILD_DIR), "python")
    env["PYTHONPATH"] = os.pathsep.join([module, here])
    env["CORVANE_NODE_PATH"] = ";".join(str(folder) for folder in folders)
    env.pop("CORVANE_REPORTING_LEVEL", None)
    if level:
        env["CORVANE_REPORTING_LEVEL"] = level
    # In the sanitizer run the interpreter gets the runtimes (the module and the plug-ins are
    # sanitized), a program that runs it (xvfb-run) does not.
    interpreter = ["env", "LD_PRELOAD=" + SANITIZER_PRELOAD] if SANITIZER_PRELOAD else []
    interpreter.append(sys.executable)
    command = list(command_prefix or []) + interpreter + ["-c", script] + [str(arg) for arg in args]
    child = subprocess.run(command, capture_output=True, text=True, timeout=timeout, env=env,
                           cwd=cwd or os.path.dirname(str(folders[0])))
    assert child.returncode == 0, child.stdout + child.stderr
    return child


@contextlib.contextmanager
def displays_that_do_not_answer():
    """Environments whose X display does not answer, each with the display's name: a display number
    nobody listens on, and one whose (abstract) socket takes connections and never replies. Other
    display variables are removed."""
    # Both numbers are held by sockets of this process (bound, only the second listening), so that
    # runs side by side (pytest-xdist workers, a second pass) never pick the same ones.
    held = []
    for number in range(7301, 7400):
        if len(held) == 2:
            break
        if os.path.exists("/tmp/.X11-unix/X%d" % number):
            continue
        probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            probe.bind("\0/tmp/.X11-unix/X%d" % number)
            held.append((number, probe))
        except OSError:
            probe.close()
    numbers = [number for number, _ in held]
    held[1][1].listen(8)
    try:
        cases = []
        for number, platform in ((numbers[0], None), (numbers[1], None), (numbers[0], "xcb")):
            env = dict(os.environ)
            for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
                env.pop(name, None)
            env["DISPLAY"] = ":%d" % number
            if platform:
                env["QT_QPA_PLATFORM"] = platform
            cases.append((env, env["DISPLAY"]))
        yield cases
    finally:
        for _, held_socket in held:
            held_socket.close()


def build_plugin_project(source_dir, kit_dir, build_dir, defines=()):
    """Configures and builds the CMake project `source_dir` with CorvanePluginKit_DIR=kit_dir (Release,
    Ninja and ccache where there are); `defines`: more -D arguments. Asserts on a failed step,
    showing its output."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    configure = ["cmake", "-S", str(source_dir), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release",
                 "-DCorvanePluginKit_DIR=" + str(kit_dir)] + ["-D" + define for define in defines]
    if shutil.which("ninja"):
        configure += ["-G", "Ninja"]
    if shutil.which("ccache"):
        configure += ["-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"]
    for command in (configure, ["cmake", "--build", str(build_dir)]):
        # Ended only when it stalls, never for the time a loaded machine takes (progress_run).
        done = progress_run.run(command, watch=[build_dir], env=env)
        assert done.returncode == 0, " ".join(command) + "\n" + done.stdout + done.stderr
        assert "CMake Warning" not in done.stderr, done.stderr


def build_example_plugin(kit_dir, build_dir):
    """Configures and builds examples/plugin with CorvanePluginKit_DIR=kit_dir; returns the folder
    holding the plug-in library. Asserts on a failed step, showing its output."""
    build_plugin_project(EXAMPLE_PLUGIN, kit_dir, build_dir)
    folder = os.path.join(str(build_dir), "Nodes")
    assert os.listdir(folder) == [EXAMPLE_LIBRARY]
    return folder


def install_kit(prefix):
    """The build tree's plug-in kit installed below `prefix`; gives the kit's folder."""
    done = subprocess.run(["cmake", "--install", BUILD_DIR, "--component", "plugin_kit", "--prefix", str(prefix)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    return os.path.join(str(prefix), "PyCorvane", "PluginKit")


def check_node_path_rules(python_path, module_folder, host_nodes_folder, scratch, env=None):
    """Against the module of `python_path` (None: the build tree's), whose own folder is
    `module_folder`: a plug-in folder holding a link to the module's folder, with an empty part after
    it, loads nothing (the link leads out of the folder, the empty part names no folder); the folder
    of the host-only ScriptHost gets it refused by name at the default level."""
    searched = scratch / "searched"
    searched.mkdir()
    (searched / "up").symlink_to(module_folder, target_is_directory=True)
    lines = run_with_plugins("import PyCorvane", [searched, ""], python_path, env, level="Debug").stdout.splitlines()
    assert not [line for line in lines if line.startswith("Peeking into ")], lines
    assert '"%s" leads to "%s", outside "%s": not searched for plugins.' % (
        searched / "up", os.path.realpath(module_folder), os.path.realpath(searched)) in lines, lines
    assert "An empty part of CORVANE_NODE_PATH names no folder: skipped." in lines, lines
    script_host = os.path.join(str(host_nodes_folder), "ScriptHost.so")
    refused = ('Failed registering flow node plugin: "%s": a plug-in for host programs without a Python '
               'interpreter (it runs one of its own), which the module never loads' % script_host)
    lines = run_with_plugins("import PyCorvane", [host_nodes_folder], python_path, env).stdout.splitlines()
    assert lines == [refused], lines
    # The module's folder named outright: its own libraries are no plug-ins, judged from their files
    # and never opened; the host-only plug-in is refused unopened (not mapped into the process).
    mapped = ("import PyCorvane\nprint(sorted({line.split()[-1] for line in open('/proc/self/maps')"
              " if line.rstrip().endswith('ScriptHost.so')}))")
    lines = run_with_plugins(mapped, [module_folder], python_path, env, level="Debug").stdout.splitlines()
    modules = [name for name in os.listdir(module_folder) if name.startswith("PyCorvane") and name.endswith(".so")]
    assert len(modules) == 1, modules
    module = os.path.join(str(module_folder), modules[0])
    assert '"%s" is not a plugin.' % module in lines, lines
    assert lines[-1] == "[]" and not [line for line in lines if "ScriptHost.so" in line and line != refused
                                      and not line.startswith("Peeking into ")], lines


# --- the example's flows ---------------------------------------------------------------------------

RUN_COUNTER_FLOW = """
import numpy
import PyCorvane
taps = []
flow = PyCorvane.Flow()
flow.load(%r, vars="count=4")
flow.set_output_tap(lambda node_id, frame: taps.append(
    (node_id, frame.sequence_number, int(numpy.asarray(frame["counter"]["count"])[0]))) or True)
flow.run()
print(taps)
"""


def run_counter_flow(plugin_folder, python_path=None, env=None):
    """Runs examples/plugin/counter.xml (count=4) at reporting level Info; returns the child's lines."""
    script = RUN_COUNTER_FLOW % os.path.join(EXAMPLE_PLUGIN, "counter.xml")
    return run_with_plugins(script, [plugin_folder], python_path, env, level="Info").stdout.splitlines()


def counter_taps(node_name="exampleCounter.c"):
    """What run_counter_flow prints last: the tap's (node id, sequence number, count) per frame."""
    node_id = fnv1a32(node_name)
    return str([(node_id, n, n) for n in range(4)])


SCALE_LENGTH, SCALE_FRAMES, SCALE_GAIN, SCALE_OFFSET = 5, 3, 2.5, -0.25

RUN_SCALE_FLOW = """
import json
import numpy
import PyCorvane
taps = []
def tap(node_id, frame):
    signal, array = ("scaled", "samples") if node_id == %d else ("generated", "rf_float32")
    samples = numpy.asarray(frame[signal][array])
    taps.append({"node": node_id, "sequence": frame.sequence_number, "timestamp": frame.timestamp,
                 "shape": list(samples.shape), "samples": samples.ravel().tolist()})
    return True
flow = PyCorvane.Flow()
flow.load(%r, vars=%r)
flow.set_output_tap(tap)
flow.run()
print(json.dumps(taps))
"""


def run_scale_flow(plugin_folder, python_path=None, env=None):
    """Runs examples/plugin/scale.xml (generator -> exampleScale, both tapped) with the SCALE_ values;
    returns the taps as dicts with node, sequence, timestamp, shape and samples (flat)."""
    flow_vars = "length=%d frames=%d gain=%r offset=%r" % (SCALE_LENGTH, SCALE_FRAMES, SCALE_GAIN, SCALE_OFFSET)
    script = RUN_SCALE_FLOW % (fnv1a32("exampleScale.s"), os.path.join(EXAMPLE_PLUGIN, "scale.xml"), flow_vars)
    return json.loads(run_with_plugins(script, [plugin_folder], python_path, env).stdout.splitlines()[-1])


def check_scale_taps(taps):
    """Each exampleScale frame is Gain * x + Offset of the generator frame before it (numpy, float32),
    with its sequence number and timestamp; the generator frame is the generator's formula."""
    import numpy
    generator, scaled = fnv1a32("generator.g"), fnv1a32("exampleScale.s")
    assert [tap["node"] for tap in taps] == [generator, scaled] * SCALE_FRAMES
    for n in range(SCALE_FRAMES):
        parent, own = taps[2 * n], taps[2 * n + 1]
        x = numpy.float32(n + numpy.arange(2 * SCALE_LENGTH, dtype=numpy.float32)) * numpy.float32(0.01)
        numpy.testing.assert_array_equal(numpy.float32(parent["samples"]), x)
        expected = numpy.float32(SCALE_GAIN) * x + numpy.float32(SCALE_OFFSET)
        assert own["shape"] == parent["shape"] == [2, SCALE_LENGTH]
        numpy.testing.assert_allclose(numpy.float32(own["samples"]), expected, rtol=1e-6, atol=1e-7)
        assert (own["sequence"], own["timestamp"]) == (parent["sequence"], parent["timestamp"])
