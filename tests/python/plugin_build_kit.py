"""Builds the copy-me plug-in examples/plugin against an installed plug-in kit and runs its flow in a
child interpreter that loads it through CORVANE_NODE_PATH."""
import os
import shutil
import subprocess
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
EXAMPLE_PLUGIN = os.path.join(ROOT, "examples", "plugin")


def build_example_plugin(kit_dir, build_dir):
    """Configures and builds examples/plugin with CorvanePluginKit_DIR=kit_dir; returns the folder
    holding the plug-in library. Asserts on a failed step, showing its output."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    configure = ["cmake", "-S", EXAMPLE_PLUGIN, "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release",
                 "-DCorvanePluginKit_DIR=" + str(kit_dir)]
    if shutil.which("ninja"):
        configure += ["-G", "Ninja"]
    if shutil.which("ccache"):
        configure += ["-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"]
    for command in (configure, ["cmake", "--build", str(build_dir)]):
        done = subprocess.run(command, capture_output=True, text=True, timeout=600, env=env)
        assert done.returncode == 0, " ".join(command) + "\n" + done.stdout + done.stderr
    folder = os.path.join(str(build_dir), "Nodes")
    assert os.listdir(folder) == ["example_counter.so"]
    return folder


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


def run_counter_flow(python_path, plugin_folder, env=None):
    """Runs examples/plugin/counter.xml (count=4) in a child interpreter at reporting level Info;
    returns its standard output's lines."""
    env = dict(os.environ if env is None else env)
    env["PYTHONPATH"] = str(python_path)
    env["CORVANE_NODE_PATH"] = str(plugin_folder)
    env["CORVANE_REPORTING_LEVEL"] = "Info"
    script = RUN_COUNTER_FLOW % os.path.join(EXAMPLE_PLUGIN, "counter.xml")
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120, env=env,
                           cwd=os.path.dirname(str(plugin_folder)))
    assert child.returncode == 0, child.stdout + child.stderr
    return child.stdout.splitlines()


def counter_taps(node_name="exampleCounter.c"):
    """What run_counter_flow prints last: the tap's (node id, sequence number, count) per frame."""
    from frame_kit import fnv1a32
    node_id = fnv1a32(node_name)
    return str([(node_id, n, n) for n in range(4)])
