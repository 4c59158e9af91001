"""The files a load reads and writes: every reader (flow, compiled flow, scope, augment, include fragment,
parameter files) reads regular files only, judged without waiting on the file, and refuses anything else
naming it; an output (outputCVL, outputDOT) replaces the file there only once the new one is whole; a
parameter file given to Flow.set_parameters is named by its refusals."""
import json
import os
import shutil

import pytest

import PyCorvane
from conftest import SANITIZED_RUN
from flow_kit import FLOWS, GENERATOR_ID, generator_vars, run_child

VARS = generator_vars(3, 2)
AUGMENT_NS = "urn:quillon:corvane:graph:augment:1.0"

# Each reader: how a case loads the path `p` (in the child, with `folder` the fixture folder), and
# the name, beside "real", of a regular file it reads well.
READERS = {
    "flow file": ("flow.load(p, vars=VARS)", "flow.xml"),
    "compiled flow": ("flow.load(p)", "flow.cvl"),
    "scope file": ("flow.load(os.path.join(folder, 'flow.xml'), vars=VARS, scope=p)", "scope.xml"),
    "augment file": ("flow.load(os.path.join(folder, 'flow.xml'), vars=VARS, augment=p)", "augment.xml"),
    "include fragment": ("flow.load(write_flow(folder, '<?include %s?>' % p, ''), vars=VARS)", "fragment.xml"),
    "parameter file of a node": ("flow.load(write_flow(folder, '', '<file>%s</file>' % p), vars=VARS)", "node.par"),
    "binary parameter file of a node": ("flow.load(write_flow(folder, '', '<file>%s</file>' % p), vars=VARS)",
                                        "node.parb"),
    "parameter file of set_parameters": ("loaded(folder).set_parameters(p)", "set.par"),
}

# Each kind of file a path may lead to: the refusal's reason (None: it loads).
KINDS = {
    "a character device": "Not a regular file (a character device)",  # a link to /dev/zero
    "a FIFO without a writer": "Not a regular file (a FIFO)",
    "a FIFO with a writer": "Not a regular file (a FIFO)",
    "a folder": "Is a directory",
    "a link to a regular file": None,
}

CHILD = r'''
import json, os, resource, sys
import PyCorvane

# Without the judgement a device is read until memory runs out: bounded well below the machine's
# (not under the sanitizers, whose shadow memory takes more address space than that).
if %(limit_memory)r:
    resource.setrlimit(resource.RLIMIT_AS, (3 << 30, resource.getrlimit(resource.RLIMIT_AS)[1]))
VARS = %(vars)r
folder = %(folder)r


def write_flow(folder, include, parameters):
    path = os.path.join(folder, "written.xml")
    with open(path, "w") as out:
        out.write('<graph><processing defaultImpl="CPP"><generator.g tapOutput="true"><parameters>'
                  "<file>params/generator.par</file>%%s</parameters></generator.g>%%s</processing></graph>"
                  %% (parameters, include))
    return path


def loaded(folder):
    flow = PyCorvane.Flow()
    flow.load(os.path.join(folder, "flow.xml"), vars=VARS)
    return flow


for name, call, p, writer in json.loads(os.environ["CASES"]):
    held = os.open(p, os.O_RDWR | os.O_NONBLOCK) if writer else None  # a writer that never writes
    flow = PyCorvane.Flow()
    try:
        exec(call)
        result = {"name": name, "error": None}
    except Exception as error:
        result = {"name": name, "error": type(error).__name__, "text": str(error)}
    if held is not None:
        os.close(held)
    print("RUN " + json.dumps(result), flush=True)
'''


def child_script(folder):
    return CHILD % {"vars": VARS, "folder": str(folder), "limit_memory": not SANITIZED_RUN}


@pytest.fixture
def fixture_folder(tmp_path):
    """The generator flow and a regular file of every kind a reader reads, in one folder."""
    folder = tmp_path / "flows"
    shutil.copytree(os.path.join(FLOWS, "generator"), folder)
    shutil.copy(folder / "tapped-root.xml", folder / "flow.xml")
    PyCorvane.Flow().load(str(folder / "flow.xml"), vars=VARS, outputCVL=str(folder / "flow.cvl"))
    (folder / "scope.xml").write_text('<variables><scope name="s"><variable name="v" value="1"/></scope></variables>')
    (folder / "augment.xml").write_text('<graph xmlns:aug="%s"/>' % AUGMENT_NS)
    (folder / "fragment.xml").write_text("<!-- nothing to add -->")
    (folder / "node.par").write_text("[generator.g]\nNumChannels = 2;\n")
    (folder / "node.parb").write_bytes(b"")
    (folder / "set.par").write_text("[generator.g]\nMaxFrameCount = 1;\n")
    return folder


def make_path(folder, reader, kind):
    """A path of the reader's file name leading to a file of `kind`."""
    real = READERS[reader][1]
    stem, extension = os.path.splitext(real)
    path = folder / (kind.replace(" ", "-") + "-" + stem + extension)
    if kind == "a character device":
        os.symlink("/dev/zero", path)
    elif kind.startswith("a FIFO"):
        os.mkfifo(path)
    elif kind == "a folder":
        path.mkdir()
    else:
        os.symlink(folder / real, path)
    return str(path)


def test_every_reader_reads_regular_files_only_and_never_waits(fixture_folder):
    cases = []
    for reader, (call, _) in READERS.items():
        for kind in KINDS:
            path = make_path(fixture_folder, reader, kind)
            cases.append([reader + " / " + kind, call, path, kind == "a FIFO with a writer"])
    # In a child of its own: a reader that waited on a FIFO would hold the test for ever.
    child = run_child(child_script(fixture_folder), timeout=120, CASES=json.dumps(cases))
    assert child.returncode == 0, child.stdout + child.stderr
    results = {}
    for line in child.stdout.splitlines():
        if line.startswith("RUN "):
            result = json.loads(line[4:])
            results[result.pop("name")] = result
    assert sorted(results) == sorted(case[0] for case in cases), child.stderr
    wrong = []
    for name, _, path, _ in cases:
        reason = KINDS[name.split(" / ")[1]]
        result = results[name]
        if reason is None:
            ok = result["error"] is None
        else:
            ok = result["error"] == "RuntimeError" and reason in result["text"] and path in result["text"]
        if not ok:
            wrong.append((name, result))
    assert wrong == []


def test_a_refused_flow_file_names_the_kind_of_file_and_the_reader(fixture_folder):
    path = make_path(fixture_folder, "flow file", "a FIFO without a writer")
    child = run_child(child_script(fixture_folder), timeout=120,
                      CASES=json.dumps([["fifo", "flow.load(p)", path, False]]))
    assert json.loads(child.stdout.split("RUN ", 1)[1]) == {
        "name": "fifo", "error": "RuntimeError",
        "text": "Error while opening flow file %s: Not a regular file (a FIFO)" % path}


# A load under a file-size limit smaller than what it writes: the output fails, and the file the
# output names keeps what it held.
OUTPUT_CHILD = r'''
import os, resource, sys
import PyCorvane

folder = %(folder)r
resource.setrlimit(resource.RLIMIT_FSIZE, (%(limit)d, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
flow = PyCorvane.Flow()
try:
    flow.load(os.path.join(folder, "flow.xml"), vars=%(vars)r, **{%(keyword)r: os.path.join(folder, %(output)r)})
    print("LOADED")
except Exception as error:
    print("ERROR " + type(error).__name__ + ": " + str(error))
'''


@pytest.mark.parametrize("keyword, output", [("outputCVL", "flow.cvl"), ("outputDOT", "flow.dot")])
def test_a_failed_output_leaves_the_file_there_whole(fixture_folder, keyword, output):
    target = fixture_folder / output
    if keyword == "outputDOT":
        PyCorvane.Flow().load(str(fixture_folder / "flow.xml"), vars=VARS, outputDOT=str(target))
    before = target.read_bytes()
    names = sorted(os.listdir(fixture_folder))
    limit = 64
    assert len(before) > limit
    child = run_child(OUTPUT_CHILD % {"folder": str(fixture_folder), "limit": limit, "vars": VARS,
                                      "keyword": keyword, "output": output}, timeout=120)
    assert child.returncode == 0, child.stdout + child.stderr
    if keyword == "outputCVL":
        assert child.stdout.strip() == "ERROR RuntimeError: File too large: %s" % target
    else:  # a drawing is a help only: the load goes on, and says so
        assert child.stdout.splitlines()[-1] == "LOADED"
        assert "Could not write Graphviz file %s: File too large" % target in child.stdout + child.stderr
    assert target.read_bytes() == before
    assert sorted(os.listdir(fixture_folder)) == names  # nothing left beside it
    if keyword == "outputCVL":  # and it still runs
        flow = PyCorvane.Flow()
        flow.load(str(target))
        taps = []
        flow.set_output_tap(lambda node_id, frame: taps.append(node_id) or True)
        flow.run()
        assert taps == [GENERATOR_ID] * 2


def test_an_output_through_a_link_replaces_the_file_it_leads_to(fixture_folder):
    os.symlink("flow.cvl", fixture_folder / "link.cvl")
    (fixture_folder / "flow.cvl").write_bytes(b"old")
    PyCorvane.Flow().load(str(fixture_folder / "flow.xml"), vars=VARS, outputCVL=str(fixture_folder / "link.cvl"))
    assert os.path.islink(fixture_folder / "link.cvl")
    flow = PyCorvane.Flow()
    flow.load(str(fixture_folder / "flow.cvl"))
    taps = []
    flow.set_output_tap(lambda node_id, frame: taps.append(node_id) or True)
    flow.run()
    assert taps == [GENERATOR_ID] * 2


NO_SECTION = (" holds no section: it is empty or only blanks and comments, where a [section] header and its "
              "\"key = value;\" pairs are expected")


@pytest.mark.parametrize("content, text", [
    ("[generator.g]\nDataLength = ;\n", "parameter file %s: syntax error in line 2:1\nDataLength = ;\n^- here"),
    ("[generator.g]\nMaxFrameCount = 99999999999;\n",
     "parameter file %s: syntax error in line 2:17: 99999999999 is out of range: a decimal integer is an Int32 "
     "(-2147483648 to 2147483647), and beyond UInt32 (0xFFFFFFFF) too\nMaxFrameCount = 99999999999;\n"
     "                ^- here"),
    ("[generator.g]\nFPS = 1e39;\n",
     "parameter file %s: syntax error in line 2:7: 1e39 is out of range: a real is a Float "
     "(-3.4028235e38 to 3.4028235e38); write it as 1e39d for a Double key\nFPS = 1e39;\n      ^- here"),
    ("", "parameter file %s" + NO_SECTION),
    ("  # only a comment\n\n", "parameter file %s" + NO_SECTION),
    ("MaxFrameCount = 1;\n",
     "parameter file %s: syntax error in line 1:1: expected a [section] header\nMaxFrameCount = 1;\n^- here"),
], ids=["syntax error", "integer out of range", "real out of range", "empty", "comments only", "no section header"])
def test_set_parameters_names_the_parameter_file_it_refuses(tmp_path, content, text):
    path = tmp_path / "set.par"
    path.write_text(content)
    flow = PyCorvane.Flow()
    flow.load(os.path.join(FLOWS, "generator", "tapped-root.xml"), vars=VARS)
    with pytest.raises(RuntimeError) as raised:
        flow.set_parameters(str(path))
    assert str(raised.value) == text % path
    taps = []  # refused as a whole: the flow runs as loaded
    flow.set_output_tap(lambda node_id, frame: taps.append(node_id) or True)
    flow.run()
    assert taps == [GENERATOR_ID] * 2


def test_parameter_text_without_a_section_says_so():
    flow = PyCorvane.Flow()
    flow.load(os.path.join(FLOWS, "generator", "tapped-root.xml"), vars=VARS)
    with pytest.raises(RuntimeError) as raised:
        flow.set_parameters(parameter_string=" \n")
    assert str(raised.value) == "parameter text" + NO_SECTION
