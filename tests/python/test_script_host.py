"""The ScriptHost plug-in ("pythonNodeHost"): in a host program without an interpreter of its own
(corvane_script_host, tests/plugins/ScriptHostRunner.cpp), which starts one inside the process, and
refused inside the module's process, which already runs one."""
import os
import subprocess
import textwrap

import numpy
import pytest

from conftest import BUILD_DIR
from frame_kit import fnv1a32
from plugin_kit import plugin_folder, requires_plugins, run_with_plugins

pytestmark = requires_plugins

MODULES = {
    "pkg/__init__.py": "",
    # module state shows whether two nodes share one interpreter
    "pkg/mod.py": """
        import PyCorvane
        INSTANCES = []
        class Cls:
            def __init__(self, name):
                INSTANCES.append(name)
                print("Cls", name, len(INSTANCES), flush=True)
            def set_parameters(self, context, parameters, sections):
                print("set_parameters", type(context).__module__, type(context).__name__, context.rootdir, sections,
                      flush=True)
            def buildup(self):
                print("buildup", INSTANCES, flush=True)
            def process(self, frames):
                return None, PyCorvane.ProcessResult.EndOfData
        class NoProcess:
            def __init__(self, name):
                pass
        """,
    "broken.py": "def Cls(:\n",
    # says which thread calls it, and whether the interpreter was finalised at exit
    "threaded.py": """
        import atexit
        import threading
        import PyCorvane
        atexit.register(lambda: print("finalised", flush=True))
        class Cls:
            def __init__(self, name):
                print("Cls", threading.current_thread() is threading.main_thread(), flush=True)
            def set_parameters(self, context, parameters, sections):
                print("set_parameters", flush=True)
            def buildup(self):
                print("buildup", flush=True)
            def process(self, frames):
                return None, PyCorvane.ProcessResult.EndOfData
            def teardown(self):
                print("teardown", flush=True)
        """,
    # found in the working directory, which is not on PYTHONPATH
    "hostnodes.py": """
        import numpy
        import PyCorvane
        class Source:
            def __init__(self, name):
                self.n = 0
            def process(self, frames):
                if self.n == 3:
                    return None, PyCorvane.ProcessResult.EndOfData
                self.n += 1
                values = numpy.linspace(-1, 1, 5, dtype=numpy.float32) * self.n
                return ({"sequence_number": self.n, "timestamp": 1000 + self.n,
                         "signals": {"py": {"values": values}}}, PyCorvane.ProcessResult.Continue)
        """,
}


def run_host(folder, commands, level=None, timeout=120):
    for name, text in MODULES.items():
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    env["CORVANE_NODE_PATH"] = plugin_folder("ScriptHost")
    env["PYTHONPATH"] = os.path.join(os.path.abspath(BUILD_DIR), "python")
    env.pop("CORVANE_REPORTING_LEVEL", None)
    if level:
        env["CORVANE_REPORTING_LEVEL"] = level
    child = subprocess.run([os.path.join(os.path.abspath(BUILD_DIR), "corvane_script_host")] + commands,
                           capture_output=True, text=True, timeout=timeout, cwd=str(folder), env=env)
    assert child.returncode == 0, child.stdout + child.stderr
    return child.stdout.splitlines()


def test_nodes_bind_their_classes_in_one_interpreter_the_plugin_starts(tmp_path):
    lines = run_host(tmp_path, ["name=pkg.mod.Cls.left", "set=pkg.mod.Cls.left", "name=pkg.mod.Cls.right",
                                "buildup=pkg.mod.Cls.right", "teardown=pkg.mod.Cls.left", "set=pkg.mod.Cls.left"])
    assert lines == [
        "name pkg.mod.Cls.left: ok",
        # the whole name, after pkg.mod.Cls was not found
        "Cls pkg.mod.Cls.left 1",
        # the module's own types are handed to Python
        "set_parameters PyCorvane FlowContext /flows [%d]" % fnv1a32("pkg.mod.Cls.left"),
        "set pkg.mod.Cls.left: ok",
        "name pkg.mod.Cls.right: ok",
        "Cls pkg.mod.Cls.right 2",  # the module state of the first node: one interpreter
        "buildup ['pkg.mod.Cls.left', 'pkg.mod.Cls.right']",
        "buildup pkg.mod.Cls.right: ok",
        "teardown pkg.mod.Cls.left: ok",
        "Cls pkg.mod.Cls.left 3",  # a new instance after the tear-down
        "set_parameters PyCorvane FlowContext /flows [%d]" % fnv1a32("pkg.mod.Cls.left"),
        "set pkg.mod.Cls.left: ok"]


def test_the_instance_suffix_is_dropped_only_after_module_not_found(tmp_path):
    lines = run_host(tmp_path, ["name=pkg.mod.Cls.left", "set=pkg.mod.Cls.left", "name=broken.Cls", "set=broken.Cls"],
                     level="Everything")
    tried = [line for line in lines if "Trying to load module" in line or "Pybind11::error when loading" in line]
    assert [line.split("Trying to load module ")[-1] for line in tried if "Trying" in line] == [
        "pkg.mod.Cls and classname left", "pkg.mod and classname Cls", "broken and classname Cls"]
    assert any("Pybind11::error when loading module pkg.mod.Cls and classname left:" in line for line in tried)
    # a module that fails while it is imported ends the binding at once
    refused = [line for line in lines if line.startswith("set broken.Cls: ")]
    assert len(refused) == 1 and "SyntaxError" in refused[0], lines


def test_names_and_classes_are_refused(tmp_path):
    lines = run_host(tmp_path, ["name=NoDot", "name=.Cls", "set=.Cls", "name=pkg.mod.NoProcess", "set=pkg.mod.NoProcess",
                                "buildup=pkg.mod.NoProcess"])
    results = [line for line in lines if line.split(" ")[0] in ("name", "set", "buildup")]
    # The texts open the same way inside a host; then they name the node and what was wrong.
    no_process = ("Python node class must have process method: class pkg.mod.NoProcess of Python node "
                  "pkg.mod.NoProcess (node %d) has no method 'process'" % fnv1a32("pkg.mod.NoProcess"))
    assert results == [
        "name NoDot: Python node name must be on the form [moduleN.]module.class[.instance]: node 'NoDot' names no "
        'module (an element with impl="PYTHON" is named module.Class)',
        "name .Cls: ok",
        "set .Cls: could not assign python module and/or class from flow node name (empty) (Python node .Cls (node %d))"
        % fnv1a32(".Cls"),
        "name pkg.mod.NoProcess: ok",
        "set pkg.mod.NoProcess: " + no_process,
        "buildup pkg.mod.NoProcess: " + no_process]


def test_a_python_nodes_frames_reach_a_cpp_sink(tmp_path):
    lines = run_host(tmp_path, ["name=hostnodes.Source.s", "flow=hostnodes.Source.s"])
    sunk = [line.split(" ")[1:] for line in lines if line.startswith("sink ")]
    assert [(int(s[0]), int(s[1])) for s in sunk] == [(n, 1000 + n) for n in (1, 2, 3)]
    for n, s in zip((1, 2, 3), sunk):
        numpy.testing.assert_allclose(numpy.float32(s[2:]), numpy.linspace(-1, 1, 5, dtype=numpy.float32) * n,
                                      rtol=1e-6)
    assert lines[-1] == "flow hostnodes.Source.s: ok"


# The host's threads: the interpreter lock is not kept by the thread that started the interpreter,
# and the interpreter is finalised by whichever thread ends the host. Before, each of these hung
# (the timeout is the safety net).
THREAD_CASES = {
    # the main thread starts the interpreter, the second thread calls the same node
    "calls_from_two_threads": (
        ["name=threaded.Cls.a", "set=threaded.Cls.a", "side:buildup=threaded.Cls.a", "name=hostnodes.Source.s",
         "side:flow=hostnodes.Source.s", "teardown=threaded.Cls.a", "side:set=threaded.Cls.a"],
        ["name threaded.Cls.a: ok", "Cls True", "set_parameters", "set threaded.Cls.a: ok",
         "buildup", "buildup threaded.Cls.a: ok", "name hostnodes.Source.s: ok",
         "sink 1", "sink 2", "sink 3", "flow hostnodes.Source.s: ok",
         "teardown", "teardown threaded.Cls.a: ok",
         "Cls False", "set_parameters", "set threaded.Cls.a: ok", "finalised"]),
    # the interpreter starts and runs on a worker thread; the main thread ends the host
    "all_python_work_on_a_worker_thread": (
        ["side:name=threaded.Cls.a", "side:set=threaded.Cls.a", "side:buildup=threaded.Cls.a",
         "side:teardown=threaded.Cls.a", "side:set=threaded.Cls.a"],
        ["name threaded.Cls.a: ok", "Cls True", "set_parameters", "set threaded.Cls.a: ok",
         "buildup", "buildup threaded.Cls.a: ok", "teardown", "teardown threaded.Cls.a: ok",
         "Cls True", "set_parameters", "set threaded.Cls.a: ok", "finalised"]),
    # the main thread starts the interpreter and holds a bound node; the second thread ends the host
    "exit_from_another_thread_than_the_starting_one": (
        ["name=threaded.Cls.a", "set=threaded.Cls.a", "side:exit"],
        ["name threaded.Cls.a: ok", "Cls True", "set_parameters", "set threaded.Cls.a: ok", "exit", "finalised"]),
}


@pytest.mark.parametrize("case", sorted(THREAD_CASES))
def test_host_threads_share_the_interpreter_and_any_thread_ends_it(tmp_path, case):
    commands, expected = THREAD_CASES[case]
    lines = run_host(tmp_path, commands, timeout=60)
    # the sink's values are checked elsewhere
    assert [" ".join(line.split(" ")[:2]) if line.startswith("sink ") else line for line in lines] == expected


REFUSED_IN_THE_MODULE = """
import PyCorvane
flow = PyCorvane.Flow()
try:
    flow.load(%r)
except RuntimeError as e:
    print(e)
"""


def test_inside_the_module_the_plugin_is_refused_unloaded(tmp_path):
    # The module runs in an interpreter: it never loads the plug-in, so a node of the type is the
    # module's own (which binds no class) and no second interpreter is ever started.
    (tmp_path / "host.par").write_text("[pythonNodeHost.h]\nAnything = 1;\n")
    (tmp_path / "host.xml").write_text(
        '<?xml version="1.0"?>\n<graph><processing defaultImpl="CPP"><pythonNodeHost.h><parameters>'
        '<file>host.par</file></parameters></pythonNodeHost.h></processing><connections/></graph>\n')
    child = run_with_plugins(REFUSED_IN_THE_MODULE % str(tmp_path / "host.xml"), [plugin_folder("ScriptHost")])
    lines = child.stdout.splitlines()
    library = os.path.join(plugin_folder("ScriptHost"), "ScriptHost.so")
    assert lines[0] == ('Failed registering flow node plugin: "%s": a plug-in for host programs without a Python '
                        'interpreter (it runs one of its own), which the module never loads' % library), lines
    assert not [line for line in lines if "The interpreter is already running" in line], lines
