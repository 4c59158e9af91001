"""A node without a parent runs as a root fed by the tick frame alone. A type that works so (a source,
a type that passes its input on such as `wait`, `zmqFlowControl` or `passthrough`, a Python class) is
never refused for lack of a parent; a type that needs its parents' frames (a sink, a buffer, every
processing node) fails the load, naming the node and whatever the load left out, with or without an
omission, and so does a node of it whose every chain of parents starts at a root that passes the
tick frame on (a zmqSink there loads with a Warning); XML and compiled flows alike. Every shape of a misplaced connection is
recorded and named, as a Warning where the load goes on. Each flow runs in a child whose files and
time are bounded: a sink left running as a root would record tick frames until the disk is full."""
import concurrent.futures
import os
import pathlib
import resource
import signal
import subprocess
import sys

import pytest

import _corvane_testing as testing
import PyCorvane
from flow_kit import RESTORE_SIGINT, child_env, rest_of_output
from plugin_kit import requires_plugins, tree_plugins
from script_kit import load_script

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
RECORDING = os.path.join(ROOT, "tests", "data", "recordings", "signalframe.bin")
FILE_LIMIT = 1 << 20  # bytes a child may write to one file
TIMEOUT = 120  # seconds, a bound against a hang only

# Loads the flow; when it loads, runs it with a tap that ends the run at the first tapped frame.
LOAD_AND_RUN = RESTORE_SIGINT + r"""
import sys
import PyCorvane
flow = PyCorvane.Flow()
try:
    flow.load(sys.argv[1])
except RuntimeError as error:
    print("REFUSED " + str(error), flush=True)
    sys.exit(0)
taps = []
flow.set_output_tap(lambda node_id, frame: taps.append(node_id) or False)
try:
    print("LOADED", flush=True)  # an interrupt may come from here on
    flow.run()
except PyCorvane.RunError as error:
    print("FAILED " + str(error).splitlines()[0], flush=True)
except KeyboardInterrupt:
    print("INTERRUPTED", flush=True)
else:
    print("RAN %d" % len(taps), flush=True)
"""


def limit_files():
    resource.setrlimit(resource.RLIMIT_FSIZE, (FILE_LIMIT, FILE_LIMIT))


def run_child(script, args, cwd, env=None, interrupt=False):
    """(status, lines written, standard error) of `script` run with `args` in a child whose files and
    time are bounded; `interrupt`: SIGINT once it has loaded (a source that waits for a peer)."""
    child = subprocess.Popen([sys.executable, "-c", script] + args, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env or child_env(), cwd=cwd,
                             preexec_fn=limit_files)
    lines = []
    try:
        if interrupt:
            for line in child.stdout:
                lines.append(line.rstrip("\n"))
                if lines[-1] == "LOADED":
                    child.send_signal(signal.SIGINT)
                    break
        out, err = rest_of_output(child, timeout=TIMEOUT)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    return child.returncode, lines + out.splitlines(), err


def load_and_run(flow_file, interrupt=False, env=None):
    """The lines the child wrote for `flow_file`."""
    status, lines, err = run_child(LOAD_AND_RUN, [flow_file], os.path.dirname(flow_file), env, interrupt)
    assert status == 0, (flow_file, lines[-40:], err[-2000:])
    return lines


def write(folder, name, text):
    path = os.path.join(str(folder), name)
    with open(path, "w") as out:
        out.write(text)
    return path


def at_line(flow_file, line):
    """How a refusal names the file and, in a flow file, the line of the node's element."""
    return "Flow file %s%s" % (flow_file, "" if line is None else ", line %d" % line)


def line_of(flow_file, node):
    """The line of the element of `node` in `flow_file`."""
    with open(flow_file) as f:
        return next(number for number, text in enumerate(f, 1) if "<%s" % node in text)


def refusal(flow_file, node, type_name, line=None):
    return ("REFUSED %s: node '%s' has no parent and would run as a root fed by the tick (a %s needs its parents' "
            "frames); the flow is not loaded" % (at_line(flow_file, line), node, type_name))


# ---- every type alone -----------------------------------------------------------------------------

# Settings that let a type that works alone run until its first frame.
SETTINGS = {
    "generator": "NumChannels = 2;\nDataLength = 4;\nMaxFrameCount = 2;\n",
    "fileSource": 'Path = "%s";\n' % RECORDING,
    "wait": 'Mode = "Continue";\nWaitMS = 1;\n',
    "zmqFlowControl": 'ControlEP = "tcp://127.0.0.1:*";\n',
}
# Types that alone make frames or pass the tick on: the run reaches the tap.
RUNS = {"generator", "fileSource", "wait", "zmqFlowControl", "passthrough", "frameDecimator", "checkSequenceNumber",
        "ProfileFrameStats", "FrameImputation"}
# Sources that wait for a peer without a time limit: interrupted once loaded.
WAIT_FOR_PEERS = {"multicastSource"}


def alone(folder, type_name):
    node = type_name + ".n"
    write(folder, "own.par", "[%s]\n%s" % (node, SETTINGS.get(type_name, "")))
    return node, write(folder, "flow.xml", '<graph><processing defaultImpl="CPP"><%s tapOutput="true"><parameters>'
                       '<file>own.par</file></parameters></%s></processing></graph>' % (node, node))


# Loads each flow in turn and says how its load ended; never runs one (a sink that loaded as a root
# would record tick frames).
LOAD_EACH = r"""
import sys
import PyCorvane
for flow_file in sys.argv[1:]:
    try:
        PyCorvane.Flow().load(flow_file)
    except RuntimeError as error:
        print("REFUSED " + str(error).replace("\n", " "), flush=True)
    else:
        print("LOADED " + flow_file, flush=True)
"""


def judge_alone(folder, type_name, frames, env=None):
    """What is wrong with a node of the type alone (None: nothing)."""
    folder.mkdir()
    node, flow_file = alone(folder, type_name)
    if frames == "sets":
        # Loaded with the one Warning and never run: it would stream tick frames until stopped.
        status, lines, _ = run_child(LOAD_EACH, [flow_file], str(folder), env)
        warning = ("%s: node '%s' has no parent and will stream tick frames (a %s forwards published sets "
                   "all the same)" % (at_line(flow_file, 1), node, type_name))
        return None if (status, lines) == (0, [warning, "LOADED " + flow_file]) else (type_name, lines)
    lines = load_and_run(flow_file, interrupt=type_name in WAIT_FOR_PEERS, env=env)
    if frames == "parents":
        return None if lines[-1:] == [refusal(flow_file, node, type_name, 1)] else (type_name, lines)
    # Refused for another reason (settings it lacks) or failing at build-up (a device it lacks) is
    # no matter here; ended it must be.
    if any("no parent" in line for line in lines) or not lines[-1].startswith(("REFUSED ", "RAN ", "FAILED ",
                                                                               "INTERRUPTED")):
        return type_name, lines
    if type_name in RUNS and lines[-1] != "RAN 1":
        return type_name, lines
    return None


def judge_refused_alone(folder, type_names, env=None):
    """What is wrong with a node of each type alone, each of which needs its parents' frames: the
    loads in one child, one after another (a child per type under the sanitizers costs a second
    each); should that child end otherwise than loading them all, each type in a child of its own,
    so that the finding names its type."""
    flows = []
    for name in type_names:
        (folder / name).mkdir(parents=True)
        flows.append(alone(folder / name, name))
    status, lines, _ = run_child(LOAD_EACH, [flow_file for _, flow_file in flows], str(folder), env)
    if status != 0 or len(lines) != len(flows):
        return [found for name in type_names
                if (found := judge_alone(folder / ("%s.alone" % name), name, "parents", env=env)) is not None]
    return [(name, line) for name, (node, flow_file), line in zip(type_names, flows, lines)
            if line != refusal(flow_file, node, name, 1)]


def test_a_node_of_every_built_in_type_alone_runs_or_is_refused_naming_it(tmp_path):
    types = sorted(set(testing.built_in_node_types()) | {"pythonNodeHost"})
    frames = {name: testing.node_type_frames(name) for name in types}
    assert None not in frames.values(), [name for name, said in frames.items() if said is None]
    refused = [name for name in types if frames[name] == "parents"]
    with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
        wrong = [found for found in pool.map(lambda name: judge_alone(tmp_path / name, name, frames[name]),
                                             [name for name in types if name not in refused])
                 if found is not None]
    wrong += judge_refused_alone(tmp_path / "refused", refused)
    assert wrong == []
    # Every kind is there: the sources and the nodes that pass the tick on run, a zmqSink loads with a
    # Warning, the rest is refused.
    assert {"wait", "zmqFlowControl", "passthrough", "generator"} <= {name for name in types
                                                                     if frames[name] in ("own", "tick")}
    assert [name for name in types if frames[name] == "sets"] == ["zmqSink"]
    assert {"fileSink", "frameBuffer", "tracker", "rangeDoppler_64"} <= {n for n in types if frames[n] == "parents"}


@requires_plugins
def test_a_node_of_every_plugin_type_of_the_tree_alone_runs_or_is_refused_naming_it(tmp_path):
    catalogue = load_script("node_catalogue")
    tables = {}
    folders = set()
    for entry in tree_plugins().values():
        tables.update(catalogue.key_tables_and_problems(pathlib.Path(ROOT), entry["source"])[0])
        folders.add(os.path.dirname(entry["library"]))
    # No real camera is probed (OpenCV's back ends keep what they allocate while probing).
    env = child_env(CORVANE_NODE_PATH=";".join(sorted(folders)), CORVANE_SIM_CAMERA="none")
    wrong = [found for name, table in sorted(tables.items()) if table["frames"] != "parents"
             if (found := judge_alone(tmp_path / name, name, table["frames"], env=env)) is not None]
    wrong += judge_refused_alone(tmp_path / "refused", sorted(n for n, t in tables.items() if t["frames"] == "parents"),
                                 env=env)
    assert wrong == []
    assert {name for name, table in tables.items() if table["frames"] == "parents"} == {
        "DepthReproject", "MarkerAnchor", "RigSurveyor", "onnxRuntime"}


# ---- what the load leaves out --------------------------------------------------------------------

GENERATOR_PAR = "[generator.g]\nNumChannels = 2;\nDataLength = 4;\nMaxFrameCount = 2;\n"
SINK_PAR = '[fileSink.rec]\nPath = "out.bin";\n'
SINK = "<generator.g/>\n<fileSink.rec/>\n"
AUGMENT = "urn:quillon:corvane:graph:augment:1.0"


def flow_of(processing, connections="", graph_attributes="", extra="", configuration=""):
    return ('<?xml version="1.0" encoding="utf-8"?>\n<graph%s>\n  <configuration><parameters><file>flow.par</file>'
            '</parameters>%s</configuration>\n  <processing defaultImpl="CPP">\n%s  </processing>\n'
            '  <connections>%s</connections>\n%s</graph>\n'
            % (graph_attributes, configuration, processing, connections, extra))


# (case, flow text, the parts of the one refusal with {flow} for the flow file (the node left without
# a parent is fileSink.rec; each part names it, as a connection of it))
SHAPES = [
    ("append without the augment namespace declared", flow_of(SINK, extra='  <append nodeId="fileSink.rec">post.xml</append>\n'),
     "Flow file {flow}, line 9: element 'append' of 'graph' is not read (no attribute of 'graph' declares the augment "
     "namespace (xmlns:aug=\"%s\" on 'graph' marks augment elements, written <aug:append>))" % AUGMENT),
    ("a misspelled augment element", flow_of(SINK, graph_attributes=' xmlns:aug="%s"' % AUGMENT,
                                             extra='  <aug:apend nodeId="fileSink.rec">post.xml</aug:apend>\n'),
     "Flow file {flow}, line 9: element 'aug:apend' of 'graph' is not read (closest: 'aug:append')"),
    ("an augment prefix declared nowhere", flow_of(SINK, extra='  <aug:append nodeId="fileSink.rec">post.xml</aug:append>\n'),
     "Flow file {flow}, line 9: element 'aug:append' of 'graph' is not read (no attribute of 'graph' declares its "
     "prefix 'aug' (xmlns:aug=\"%s\" on 'graph' marks augment elements))" % AUGMENT),
    ("a connection's target as element text", flow_of(SINK, connections="<generator.g>fileSink.rec</generator.g>"),
     "Flow file {flow}, line 8: text 'fileSink.rec' in connection element 'generator.g' is not read (a connection "
     "names its other node in an attribute to= or from=, or as a nested element (<generator.g><fileSink.rec/>"
     "</generator.g>))"),
    ("connections inside configuration",
     flow_of(SINK, configuration='<connections><generator.g to="fileSink.rec"/></connections>'),
     "Flow file {flow}, line 3: element 'connections' of 'configuration' is not read ('connections' is read in "
     "'graph')"),
    ("from= on a node element", flow_of('<generator.g/>\n<fileSink.rec from="generator.g"/>\n'),
     "Flow file {flow}, line 6: attribute from='generator.g' of node element 'fileSink.rec' is not read ('from' is "
     "read on connection elements in 'connections')"),
]


@pytest.mark.parametrize("case, text, named", SHAPES, ids=[c[0] for c in SHAPES])
def test_a_misplaced_connection_is_named_in_the_refusal(tmp_path, case, text, named):
    write(tmp_path, "flow.par", GENERATOR_PAR + SINK_PAR)
    flow_file = write(tmp_path, "flow.xml", text)
    lines = load_and_run(flow_file)
    # Said once: the refusal alone, no line before it.
    assert len(lines) == 1 and lines[0].startswith("REFUSED "), lines
    assert named.format(flow=flow_file) in lines[0]
    assert lines[0].endswith(": node 'fileSink.rec' would be left without a parent and run as a root fed by the "
                             "tick (a fileSink needs its parents' frames); the flow is not loaded"), lines[0]
    assert not (tmp_path / "out.bin").exists()


WAITS = '[w]\nMode = "Continue";\nWaitMS = 1;\n'


def waits(*names):
    return "".join('<wait.%s section="w" tapOutput="true"/>\n' % name for name in names)


# (case, flow text, the Warning or Error line it logs with {flow}): the nodes left without a parent
# work alone, the load goes on, and the run ends at the first tapped frames.
LOADS = [
    ("a wait given a misplaced from=", flow_of("<generator.g/>\n" + waits("a").replace(
        'tapOutput="true"', 'tapOutput="true" from="generator.g"')),
     "Flow file {flow}, line 6: attribute from='generator.g' of node element 'wait.a' is not read, it is ignored: "
     "'from' is read on connection elements in 'connections'"),
    ("a target as text below a wait", flow_of(waits("a", "b"), connections="<wait.a>wait.b</wait.a>"),
     "Flow file {flow}, line 8: text 'wait.b' in connection element 'wait.a' is not read, it is ignored: a "
     "connection names its other node in an attribute to= or from=, or as a nested element "
     "(<wait.a><wait.b/></wait.a>)"),
    # The flow-file format's own example: an element of an invalid direction is skipped whole, and
    # a nested one keeps the edge to its parent; the waits it leaves without a parent are roots.
    ("an invalid direction skips the element", flow_of(waits("a", "b", "c", "d", "e"), connections=(
        '<wait.a connections="both" to="wait.b"><wait.c/></wait.a><wait.b to="wait.c"/>')),
     "ignoring connection wait.a which has invalid direction 'both' specified for connections"),
    ("a nested invalid direction keeps the edge to its parent", flow_of(waits("a", "b", "c", "d", "e"), connections=(
        '<wait.a><wait.b connections="sideways" to="wait.c"><wait.c/></wait.b></wait.a>')),
     "ignoring connection wait.b which has invalid direction 'sideways' specified for connections"),
]


@pytest.mark.parametrize("case, text, logged", LOADS, ids=[c[0] for c in LOADS])
def test_a_misplaced_connection_that_leaves_only_nodes_that_work_alone_is_logged_and_the_flow_runs(
        tmp_path, case, text, logged):
    write(tmp_path, "flow.par", GENERATOR_PAR + WAITS)
    flow_file = write(tmp_path, "flow.xml", text)
    lines = load_and_run(flow_file)
    assert [line for line in lines if logged.format(flow=flow_file) in line] != [], lines
    assert "LOADED" in lines and lines[-1].startswith("RAN "), lines


def test_a_compiled_flow_whose_root_needs_its_parents_frames_is_refused(tmp_path):
    flow_file = write(tmp_path, "flow.xml", flow_of("<generator.g/>\n<passthrough.p/>\n",
                                                      connections='<generator.g to="passthrough.p"/>'))
    write(tmp_path, "flow.par", GENERATOR_PAR)
    compiled = str(tmp_path / "flow.cvl")
    PyCorvane.Flow().load(flow_file, outputCVL=compiled)
    with open(compiled, "rb") as f:
        data = f.read()
    # The root's type, and its name with it, made a type that needs its parents' frames: the same length.
    assert data.count(b"generator") == 2
    spoilt = write(tmp_path, "spoilt.cvl", "")
    with open(spoilt, "wb") as f:
        f.write(data.replace(b"generator", b"presence3"))
    with pytest.raises(RuntimeError) as raised:
        PyCorvane.Flow().load(spoilt)
    assert str(raised.value) == refusal(spoilt, "presence3.g", "presence3")[len("REFUSED "):]
    PyCorvane.Flow().load(compiled)  # as written, it loads


# ---- roots that pass the tick frame on -----------------------------------------------------------

# Settings under which a node of each type that passes its input on runs as a root (none: it needs
# none); the types themselves come from their tables.
FORWARDER_SETTINGS = {
    "wait": 'Mode = "Continue";\nWaitMS = 1;\n',
    "zmqFlowControl": 'ControlEP = "tcp://127.0.0.1:*";\n',
    "identity": "RangeBins = 4;\nRangeOffset = 0.0;\nBinLength = 1.0;\n",
    "frameConfigurator": "RangeBins = 4;\nRangeOffset = 0.0;\nBinLength = 1.0;\n",
    "syncGate": 'SyncBufferNode = "syncBuffer.none";\n',
    "SignalFrameBuffer": "BufferSizeFrames = 1;\nEnableForFrames = 1000;\n",
}
SINKS_PAR = ('[fileSink.rec]\nPath = "out.bin";\n[multicastSink.out]\nGroupAddress = "239.0.0.1";\n'
             '[zmqSink.out]\nStreamEP = "tcp://127.0.0.1:*";\n')


def forwarders():
    types = sorted(set(testing.built_in_node_types()))
    return [name for name in types if testing.node_type_frames(name) == "tick"]


def forwarder_flow(folder, root, processing, connections):
    write(folder, "flow.par", "[%s.r]\n%s%s" % (root, FORWARDER_SETTINGS.get(root, "Dummy = 1;\n"), SINKS_PAR))
    return write(folder, "flow.xml", flow_of('<%s.r/>\n%s' % (root, processing), connections=connections))


def tick_fed(flow_file, node, type_name, roots, verb="would see the tick frame alone", line=None):
    return ("%s: node '%s' %s: every chain of its parents starts at %s, which make%s no frames of %s own"
            % (at_line(flow_file, line), node, verb, roots, "s" if roots.startswith("root ") else "",
               "its" if roots.startswith("root ") else "their"))


# (case, nodes after the root, connections with {root}, the node refused, or None: the zmqSink's Warning)
TICK_FED = [
    ("a fileSink", "<fileSink.rec/>\n", '<{root} to="fileSink.rec"/>', "fileSink.rec"),
    ("a multicastSink", "<multicastSink.out/>\n", '<{root} to="multicastSink.out"/>', "multicastSink.out"),
    ("a fileSink behind a passthrough", "<passthrough.p/>\n<fileSink.rec/>\n",
     '<{root} to="passthrough.p"/><passthrough.p to="fileSink.rec"/>', "fileSink.rec"),
    ("a processing node", "<rangeDoppler_64.rd/>\n", '<{root} to="rangeDoppler_64.rd"/>', "rangeDoppler_64.rd"),
    ("a zmqSink", "<zmqSink.out/>\n", '<{root} to="zmqSink.out"/>', None),
]


@pytest.mark.parametrize("case, processing, connections, refused", TICK_FED, ids=[c[0] for c in TICK_FED])
def test_a_node_that_would_see_the_tick_frame_alone_behind_any_root_that_passes_it_on_is_judged_alike(
        tmp_path, capfd, case, processing, connections, refused):
    wrong = []
    for root in forwarders():
        folder = tmp_path / root
        folder.mkdir()
        flow_file = forwarder_flow(folder, root, processing, connections.format(root=root + ".r"))
        roots = "root '%s.r' (a %s)" % (root, root)
        capfd.readouterr()
        try:
            PyCorvane.Flow().load(flow_file)
        except RuntimeError as error:
            said = "REFUSED " + str(error)
        else:
            said = "LOADED"
        out = capfd.readouterr().out
        if refused is not None:
            type_name = refused.split(".")[0]
            expected = "REFUSED %s (a %s needs its parents' frames); the flow is not loaded" % (
                tick_fed(flow_file, refused, type_name, roots, line=line_of(flow_file, refused)), type_name)
            if said != expected:
                wrong.append((root, said))
        else:
            warning = tick_fed(flow_file, "zmqSink.out", "zmqSink", roots, "will stream tick frames",
                               line=line_of(flow_file, "zmqSink.out")) + (
                " (a zmqSink forwards published sets all the same)")
            if said != "LOADED" or [line for line in out.splitlines() if "tick" in line] != [warning]:
                wrong.append((root, said, out))
        assert not (folder / "out.bin").exists()
    assert wrong == []


def test_a_node_that_also_has_a_parent_with_frames_of_its_own_is_not_judged(tmp_path, capfd):
    flow_file = forwarder_flow(tmp_path, "wait", "<generator.g/>\n<fileSink.rec/>\n",
                               '<wait.r to="fileSink.rec"/><generator.g to="fileSink.rec"/>')
    capfd.readouterr()
    PyCorvane.Flow().load(flow_file)
    assert "tick" not in capfd.readouterr().out


# Roots that reach a tapped frame fed by the tick alone (the others wait for settings or frames).
RUNNING_ROOTS = ["wait", "zmqFlowControl", "passthrough", "frameDecimator", "checkSequenceNumber",
                 "ProfileFrameStats", "FrameImputation", "identity", "syncBuffer"]
BEHIND_ROOTS = [
    ("a Python node", '<pynodes.nodes.Echo.py impl="PYTHON" tapOutput="true"/>\n',
     '<{root} to="pynodes.nodes.Echo.py"/>'),
    ("a tapped node that passes it on", '<passthrough.tapped tapOutput="true"/>\n', '<{root} to="passthrough.tapped"/>'),
]


@pytest.mark.parametrize("case, processing, connections", BEHIND_ROOTS, ids=[c[0] for c in BEHIND_ROOTS])
def test_a_root_that_passes_the_tick_on_runs_in_front_of_a_python_node_or_a_tapped_node(
        tmp_path, case, processing, connections):
    assert set(RUNNING_ROOTS) <= set(forwarders())

    def judge(root):
        folder = tmp_path / root
        folder.mkdir()
        lines = load_and_run(forwarder_flow(folder, root, processing, connections.format(root=root + ".r")))
        return None if lines[-2:] == ["LOADED", "RAN 1"] else (root, lines)

    with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
        assert [found for found in pool.map(judge, RUNNING_ROOTS) if found is not None] == []


def test_a_compiled_flow_is_judged_as_the_flow_file_it_was_compiled_from(tmp_path, capfd):
    # wait.r -> identity.s compiles; the same length makes it wait.r -> fileSink.s, which the flow
    # file of that graph is refused for.
    flow_file = forwarder_flow(tmp_path, "wait", "<identity.s/>\n", '<wait.r to="identity.s"/>')
    compiled = str(tmp_path / "flow.cvl")
    PyCorvane.Flow().load(flow_file, outputCVL=compiled)
    with open(compiled, "rb") as f:
        data = f.read()
    assert data.count(b"identity") == 2
    with open(compiled, "wb") as f:
        f.write(data.replace(b"identity", b"fileSink"))
    (tmp_path / "sink").mkdir()
    sink_flow = forwarder_flow(tmp_path / "sink", "wait", "<fileSink.s/>\n", '<wait.r to="fileSink.s"/>')
    refusals = []
    for path in (sink_flow, compiled):
        with pytest.raises(RuntimeError) as raised:
            PyCorvane.Flow().load(path)
        refusals.append(str(raised.value).replace(path, "{flow}"))
    # The flow file names the line of the node's element; a compiled flow has no lines.
    refused = " (a fileSink needs its parents' frames); the flow is not loaded"
    assert refusals[0] == tick_fed("{flow}", "fileSink.s", "fileSink", "root 'wait.r' (a wait)",
                                   line=line_of(sink_flow, "fileSink.s")) + refused
    assert refusals[1] == tick_fed("{flow}", "fileSink.s", "fileSink", "root 'wait.r' (a wait)") + refused
    # A zmqSink there loads from both with the one Warning.
    (tmp_path / "zmq").mkdir()
    zmq_flow = forwarder_flow(tmp_path / "zmq", "wait", "<zmqSink.out/>\n", '<wait.r to="zmqSink.out"/>')
    capfd.readouterr()
    PyCorvane.Flow().load(zmq_flow, outputCVL=compiled)
    PyCorvane.Flow().load(compiled)
    out = capfd.readouterr().out
    warnings = [line.replace(zmq_flow, "{flow}").replace(compiled, "{flow}") for line in out.splitlines()
                if "tick frames" in line]
    # The flow file's names the line of the node's element, the compiled flow's the file alone.
    warned = tick_fed("{flow}", "zmqSink.out", "zmqSink", "root 'wait.r' (a wait)", "will stream tick frames",
                      line=line_of(zmq_flow, "zmqSink.out")) + " (a zmqSink forwards published sets all the same)"
    assert warnings == [warned, warned.replace(", line %d" % line_of(zmq_flow, "zmqSink.out"), "")], out
